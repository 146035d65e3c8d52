// Any bytes as the engine's status file, read for a generation, a clock and a
// group taken from the input: no crash, and a status is only given for a
// process of the group. The time fields are read at any place and width.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/scratch.hpp"
#include "supervise/status_file.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint64_t generation = input.ConsumeIntegralInRange<std::uint64_t>(0, 4);
  // The clock reads a time of this era, never one near 2^63.
  const std::uint64_t now_ms = input.ConsumeIntegralInRange<std::uint64_t>(0, 400'000'000'000'000);
  const std::uint32_t group_odd = input.ConsumeBool() ? 1 : 0;
  const std::size_t pos = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::size_t width = input.ConsumeIntegralInRange<std::size_t>(0, 32);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const auto path = orbel::fuzz::scratch_folder() / "start-1-1.json";
  orbel::fuzz::put_file(path, text);
  const orbel::ProcessTest in_group = [group_odd](std::uint32_t pid) { return pid % 2 == group_odd; };
  if (const auto status = orbel::read_status_file(path, generation, in_group, now_ms)) {
    check(status->pid % 2 == group_odd);
  }
  (void)orbel::parse_time_field(text, pos, width);
  if (auto document = orbel::parse_json(text); document && document->is_object()) {
    (void)orbel::is_fresh_time(*document, "at", now_ms);
  }
  return 0;
}
