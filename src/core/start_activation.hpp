#pragma once
// How this start may come forward on the desktop (its startup id and its
// activation token), used once: by the launcher's own window when that is
// the first to appear, else by the first engine it starts. A token is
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
  // engine took the start's own.
  std::string take_for_window();

  // The window system's time of a user's input in the launcher's window.
  void note_input(std::uint32_t time);

  // What the engine started as `generation` receives. The first taker gets
  // the start's own; later ones get an id of the launcher's own making when
  // a user asked for the start (`asked_by_user`) and a time is known, else
  // nothing.
  platform::ActivationContext for_engine(std::uint32_t pid, std::uint64_t generation, bool asked_by_user);

 private:
  std::mutex mutex_;
  platform::ActivationContext given_;
  bool used_ = false;
  std::optional<std::uint32_t> last_input_;
};

// Takes this start's startup id and activation token out of the process
// environment, so no child inherits them: only the first thread, before
// other threads exist. A value that is not a plain activation field counts
// as none.
platform::ActivationContext take_activation_from_environment();

}  // namespace orbel
