/*
 * Shares out one start's activation fields between a window and engine starts. Two flags, guarded
 * with the other state by one mutex, record who has come first, and that order decides whether the
 * given id, the given token or a newly made id is returned.
 */
#include "core/start_activation.hpp"

#include "platform/process.hpp"
#include "platform/startup_id.hpp"

namespace orbel {

std::string StartActivation::take_for_window() {
  std::lock_guard lock(mutex_);
  if (window_took_ || engine_took_) return {};
  window_took_ = true;
  // A toolkit's launch context gives one activation under both names.
  if (!given_.startup_id.empty() && given_.activation_token == given_.startup_id) token_spent_ = true;
  return given_.startup_id;
}

void StartActivation::note_input(std::uint32_t time) {
  // Zero is the window system's "now", which names no moment.
  if (time == 0) return;
  std::lock_guard lock(mutex_);
  last_input_ = time;
}

platform::ActivationContext StartActivation::for_engine(std::uint32_t pid, std::uint64_t generation,
                                                         bool asked_by_user) {
  std::lock_guard lock(mutex_);
  if (!engine_took_) {
    engine_took_ = true;
    if (!window_took_) return given_;
    // The window returned only the id, so a token that differs from it is still unused and goes
    // out with the id field empty. A spent or empty token falls through to the made id.
    if (!token_spent_ && !given_.activation_token.empty()) return {{}, given_.activation_token};
  }
  if (!asked_by_user) return {};
  // A noted input takes precedence over the time carried in the start's own id.
  const std::optional<std::uint32_t> time =
      last_input_ ? last_input_ : platform::startup_id_time(given_.startup_id);
  if (!time) return {};
  return {platform::own_startup_id(pid, generation, *time), {}};
}

platform::ActivationContext take_activation_from_environment() {
  auto take = [](const char* name) {
    std::string value = platform::get_env(name).value_or(std::string());
    platform::unset_env(name);
    return platform::is_activation_field(value) ? value : std::string();
  };
  platform::ActivationContext context;
  context.startup_id = take("DESKTOP_STARTUP_ID");
  context.activation_token = take("XDG_ACTIVATION_TOKEN");
  return context;
}

}  // namespace orbel
