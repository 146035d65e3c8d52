#pragma once
// How this start may come forward on the desktop (its startup id and its
// activation token), each used once. The launcher's own window, when it is
// the first to appear, can use only the startup id (an X11 window has no use
// for a Wayland token); what it did not use goes to the first engine
// unchanged, and a warm start hands both to the first engine. A token is
// single-use and a startup id ends its sequence on the desktop, so later
// engine starts get an id of the launcher's own making, timed by the user's
// last input in the launcher's window, or none when no user asked for them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/launcher_window.hpp"

namespace orbel {

class StartActivation {
 public:
  StartActivation() = default;
  explicit StartActivation(platform::ActivationContext given) : given_(std::move(given)) {}

  // The launcher's window is about to appear: the startup id it carries the
  // first time (empty without one); empty every later time, and once an
  // engine took the start's own. A token of the same value is the same
  // activation and is spent with the id; another token stays for the engine.
  std::string take_for_window();

  // The window system's time of a user's input in the launcher's window.
  void note_input(std::uint32_t time);

  // What the engine started as `generation` receives. The first engine gets
  // what the start gave that no window used: both when no window came first,
  // else a token the window left (without an id). Otherwise, and for every
  // later engine, an id of the launcher's own making when a user asked for
  // the start (`asked_by_user`) and a time is known, else nothing.
  platform::ActivationContext for_engine(std::uint32_t pid, std::uint64_t generation, bool asked_by_user);

 private:
  std::mutex mutex_;
  platform::ActivationContext given_;
  bool window_took_ = false;
  bool engine_took_ = false;
  // The window's use of the id spent a token of the same value with it.
  bool token_spent_ = false;
  std::optional<std::uint32_t> last_input_;
};

// Takes this start's startup id and activation token out of the process
// environment, so no child inherits them: only the first thread, before
// other threads exist. A value that is not a plain activation field counts
// as none.
platform::ActivationContext take_activation_from_environment();

}  // namespace orbel
