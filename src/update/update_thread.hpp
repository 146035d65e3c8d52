#pragma once
// The update thread: one release check at start (after an optional delay)
// and then every interval, for as long as its owner keeps it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/install_root.hpp"
#include "update/release_check.hpp"
#include "update/update_settings.hpp"

namespace orbel {

struct UpdateStatus {
  std::mutex lock;
  std::condition_variable_any changed;
  std::uint64_t completed = 0;
  UpdateCheckResult first = UpdateCheckResult::kNone;
  UpdateCheckResult last = UpdateCheckResult::kNone;
  bool check_now = false;
};

// The process-wide status the update thread writes.
UpdateStatus& update_status();

inline constexpr double kDefaultUpdateIntervalSeconds = 21600;
inline constexpr double kMinUpdateIntervalSeconds = 5;
inline constexpr double kRetryAfterFailureSeconds = 3600;
inline constexpr double kUpdateWaitSliceSeconds = 300;
// Beyond this a given interval or delay is taken for a mistake.
inline constexpr double kMaxUpdateSeconds = 366.0 * 24 * 3600;

// The interval and first delay from the variables' texts (none: unset).
double update_interval_seconds(const UpdateSettings& settings);
double update_delay_seconds(const UpdateSettings& settings);
// Seconds from the end of a check to the next one.
double next_check_after(double interval, UpdateCheckResult result);

// The base address: the variable's value without trailing "/", else the
// built-in "{}/launcher/stable". `given` tells which.
struct UpdateBase {
  std::string url;
  bool given = false;
};
UpdateBase update_base_address(const UpdateSettings& settings);

// The loop's body; returns once `stop` is requested.
void update_loop(std::stop_token stop, const std::string& base_url, const InstallLayout& layout,
                 const UpdateSettings& settings, UpdateStatus& status);

// Starts the process's update thread unless the self-test flag is set, the
// version is 0, the built-in address would serve a private install, or one
// was started before. The thread is stopped and joined when the process's
// owner is destroyed (at exit) or by stop_update_thread.
void start_update_thread(const InstallLayout& layout, bool self_test, UpdateSettings settings = default_update_settings());

// Stops and joins the thread and lets a later call start one again; for tests
// and an orderly end.
void stop_update_thread();

}  // namespace orbel
