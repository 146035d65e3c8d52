// Any bytes as the trial record's file: no crash, every field read is 0 or
// within its bounds, and what was read is written and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/trial_record.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orbel::InstallLayout layout{.root = orbel::fuzz::scratch_folder()};
  orbel::fuzz::put_file(layout.launcher_trial_json(), {reinterpret_cast<const char*>(data), size});
  const orbel::TrialRecord record = orbel::read_trial_record(layout);
  for (const std::uint64_t field : {record.candidate, record.attempts, record.refused}) {
    check(field < 1'000'000'000);
  }
  orbel::write_trial_record(layout, record);
  check(orbel::read_trial_record(layout) == record);
  return 0;
}
