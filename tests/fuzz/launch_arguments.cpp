// Any command line (arguments cut at NUL bytes): reading it never fails
// outright, and what it decides holds together. Every link kept is a link,
// an outcome that ends the start says why, and the same line read again
// decides the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

bool same(const orbel::LaunchOptions& a, const orbel::LaunchOptions& b) {
  auto trial = [](const orbel::LaunchOptions& o) {
    return o.trial ? std::vector<std::uint64_t>{o.trial->lock_handle, o.trial->pipe_handle, o.trial->previous_pid}
                   : std::vector<std::uint64_t>{};
  };
  return a.links == b.links && a.source == b.source && a.source_ref == b.source_ref && a.backend == b.backend &&
         a.bun == b.bun && a.engine == b.engine && a.engine_bin == b.engine_bin && a.capture_dir == b.capture_dir &&
         a.hold_window == b.hold_window && a.hold_description == b.hold_description && trial(a) == trial(b) &&
         a.hold_seconds == b.hold_seconds && a.after_pid == b.after_pid && a.self_test == b.self_test &&
         a.start == b.start && a.show == b.show && a.recovery == b.recovery &&
         a.recovery_choice == b.recovery_choice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }

  orbel::LaunchOptions options;
  const orbel::ArgumentOutcome outcome = orbel::parse_launch_arguments(args, options);
  if (outcome.exit_code) {
    check(*outcome.exit_code == 0 ? !outcome.standard_output.empty() : !outcome.standard_error.empty());
  }
  check(options.links.size() <= args.size());
  for (const std::string& link : options.links) check(orbel::is_pelora_link(link));
  check(std::isfinite(options.hold_seconds));
  if (options.trial) check(options.trial->lock_handle != 0 && options.trial->pipe_handle != 0);

  orbel::LaunchOptions again;
  const orbel::ArgumentOutcome second = orbel::parse_launch_arguments(args, again);
  check(same(options, again) && second.exit_code == outcome.exit_code &&
        second.log_messages == outcome.log_messages);
  return 0;
}
