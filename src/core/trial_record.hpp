#pragma once
// The record of a launcher on trial, kept in launcher-trial.json in the root.

#include <cstdint>

#include "core/install_root.hpp"

namespace orbel {

// 0 in any field means none.
struct TrialRecord {
  std::uint64_t candidate = 0;  // the version on trial
  std::uint64_t attempts = 0;
  std::uint64_t refused = 0;  // a version refused after a failed trial; release checks skip it

  bool operator==(const TrialRecord&) const = default;
};

// Never fails: a missing, unreadable or malformed file, and any field that is
// not a number in (0, 1e9), read as 0.
TrialRecord read_trial_record(const InstallLayout& layout);

// Replaces the file atomically; a failure is logged and otherwise ignored.
void write_trial_record(const InstallLayout& layout, const TrialRecord& record);

}  // namespace orbel
