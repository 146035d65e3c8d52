/*
 * Runs the release checks on one background thread per process. start_update_thread settles the
 * address and whether to start; update_loop then alternates between waiting for a deadline and
 * checking. The loop and its observers share an UpdateStatus under its lock: setting check_now and
 * notifying `changed` ends a wait early, and each finished check is announced the same way.
 */
#include "update/update_thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace orbel {
namespace {

// One extra millisecond so a wake-up never comes just before the deadline.
constexpr auto kWakeMargin = std::chrono::milliseconds(1);

double seconds_variable(const UpdateSettings& settings, const char* name, double fallback) {
  std::optional<std::string> text = update_variable(settings, name);
  if (!text) return fallback;
  std::optional<double> value = parse_finite_decimal(*text);
  // Zero, negative and too large values give the fallback and are not clamped.
  if (!value || !(*value > 0) || *value > kMaxUpdateSeconds) return fallback;
  return *value;
}

struct UpdateThreadOwner {
  std::mutex lock;
  std::atomic<bool> started{false};
  std::jthread thread;
};

UpdateThreadOwner& owner() {
  static UpdateThreadOwner instance;
  return instance;
}

}  // namespace

UpdateStatus& update_status() {
  static UpdateStatus status;
  return status;
}

double update_interval_seconds(const UpdateSettings& settings) {
  // A given 2 becomes 5, while a given 0 is rejected first and becomes 21600.
  return std::max(seconds_variable(settings, "PELORA_LAUNCHER_UPDATE_INTERVAL_SECONDS", kDefaultUpdateIntervalSeconds),
                  kMinUpdateIntervalSeconds);
}

double update_delay_seconds(const UpdateSettings& settings) {
  return seconds_variable(settings, "PELORA_LAUNCHER_UPDATE_DELAY_SECONDS", 0);
}

double next_check_after(double interval, UpdateCheckResult result) {
  // Only shortens the wait: after a failure 21600 becomes 3600, but 600 stays 600.
  if (result == UpdateCheckResult::kFailed && interval > kRetryAfterFailureSeconds) return kRetryAfterFailureSeconds;
  return interval;
}

UpdateBase update_base_address(const UpdateSettings& settings) {
  std::optional<std::string> given = update_variable(settings, "PELORA_LAUNCHER_UPDATE_URL");
  if (given && !given->empty()) {
    std::string url = *given;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return {url, true};
  }
  return {settings.release_base_url + "/launcher/stable", false};
}

void update_loop(std::stop_token stop, const std::string& base_url, const InstallLayout& layout,
                 const UpdateSettings& settings, UpdateStatus& status) {
  using Clock = std::chrono::steady_clock;
  const double interval = update_interval_seconds(settings);
  Clock::time_point deadline = deadline_after(update_delay_seconds(settings));
  const auto slice = seconds_to_duration(kUpdateWaitSliceSeconds);
  while (!stop.stop_requested()) {
    {
      std::unique_lock guard(status.lock);
      // Waits at most 300 s at a time and reads the clock again after each slice; a stop request
      // ends the wait at once.
      while (!status.check_now && Clock::now() < deadline) {
        const auto wait = std::min<Clock::duration>(deadline - Clock::now(), slice);
        status.changed.wait_for(guard, stop, std::chrono::ceil<std::chrono::milliseconds>(wait) + kWakeMargin,
                                [&] { return status.check_now; });
        if (stop.stop_requested()) return;
      }
      // Cleared before the check, so a request made while it runs leads to another one right after
      // it.
      status.check_now = false;
    }
    log_line("update: checking " + base_url);
    // Runs without the status lock, so observers aren't blocked meanwhile.
    const UpdateCheckResult result = check_for_update(layout, base_url, settings);
    {
      std::lock_guard guard(status.lock);
      if (status.first == UpdateCheckResult::kNone) status.first = result;
      status.last = result;
      ++status.completed;
    }
    status.changed.notify_all();
    deadline = deadline_after(next_check_after(interval, result));
  }
}

void start_update_thread(const InstallLayout& layout, bool self_test, UpdateSettings settings) {
  const UpdateBase base = update_base_address(settings);
  if (self_test || settings.running_version == 0 || (!base.given && layout.private_data != 0)) return;
  UpdateThreadOwner& o = owner();
  // Comes after the conditions above, so a call they turn away doesn't use up the one start.
  if (o.started.exchange(true)) return;
  {
    UpdateStatus& status = update_status();
    std::lock_guard guard(status.lock);
    status.first = UpdateCheckResult::kNone;
  }
  std::lock_guard guard(o.lock);
  o.thread = std::jthread([url = base.url, layout, settings = std::move(settings)](std::stop_token stop) {
    update_loop(stop, url, layout, settings, update_status());
  });
}

void stop_update_thread() {
  UpdateThreadOwner& o = owner();
  std::jthread thread;
  {
    std::lock_guard guard(o.lock);
    thread = std::move(o.thread);
  }
  if (thread.joinable()) {
    // The loop looks at the stop request between checks, so the join waits for a check under way.
    // `started` is reset only afterwards, which keeps two loops from overlapping.
    thread.request_stop();
    thread.join();
  }
  o.started.store(false);
}

}  // namespace orbel
