// Any text read as the recovery record: no crash; a record that was read is
// written and read back equal.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string_view>

#include "supervise/recovery.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = orbel::parse_recovery(text);
  if (!record) return 0;
  const auto again = orbel::parse_recovery(orbel::recovery_file_text(*record));
  check(again.has_value() && *again == *record);
  // Updating a record read from any file stays within its bounds.
  constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
  (void)orbel::note_exit75(*record, kCommit, record->updated_at);
  check(record->exit75_window.commit == kCommit && record->exit75_window.times.back() == record->updated_at);
  const bool was_fled = std::ranges::find(record->fled, kCommit) != record->fled.end();
  orbel::add_fled_commit(*record, kCommit);
  check(was_fled || (record->fled.back() == kCommit && record->fled.size() <= std::max(again->fled.size() + 1,
                                                                                        orbel::kMaxFledCommits)));
  return 0;
}
