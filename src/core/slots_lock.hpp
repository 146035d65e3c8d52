#pragma once
// Writes of slots.json. Writers in several processes exclude each other with
// a lock folder beside the file ("slots.json.lock") holding the holder's
// process id in "owner"; a folder left by a writer that died is broken once
// its owner is gone or it is over a minute old. The folder appears and goes
// with its owner inside, so only a writer of another kind leaves one without.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/slots.hpp"

namespace orbel {

inline constexpr double kSlotsLockWaitSeconds = 10.0;
inline constexpr double kSlotsLockStaleSeconds = 60.0;
inline constexpr std::uint64_t kSlotsLockPauseMs = 50;

struct SlotsLockTiming {
  double wait_seconds = kSlotsLockWaitSeconds;
  // A lock folder last modified longer ago than this is broken whoever owns it.
  double stale_seconds = kSlotsLockStaleSeconds;
  std::uint64_t pause_ms = kSlotsLockPauseMs;
};

// Held while a writer works on slots.json; dropping it releases the lock.
class SlotsLock {
 public:
  explicit SlotsLock(std::filesystem::path folder) : folder_(std::move(folder)) {}
  SlotsLock(SlotsLock&& other) noexcept;
  SlotsLock& operator=(SlotsLock&& other) noexcept;
  SlotsLock(const SlotsLock&) = delete;
  SlotsLock& operator=(const SlotsLock&) = delete;
  ~SlotsLock();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend void release_slots_lock(SlotsLock& lock);
  std::filesystem::path folder_;  // empty once released
};

// The lock folder of the slots file in `root`.
std::filesystem::path slots_lock_folder(const std::filesystem::path& root);

// Takes the lock, breaking a stale one, then sweeps leftover temporary files
// of slots.json, and temporary lock folders, whose writers are gone.
Result<SlotsLock> lock_slots(const std::filesystem::path& root, const SlotsLockTiming& timing = {});

// The process id in the lock folder's owner file; none when the file is
// missing, unreadable, not a decimal number or 0.
std::optional<std::uint32_t> read_slots_lock_owner(const std::filesystem::path& lock_folder);

// Moves the lock folder aside and removes it while the folder is still this
// process's; a lock that another writer has broken and taken stays theirs.
void release_slots_lock(SlotsLock& lock);

// Makes `commit` in `tree_path` the active tree in mode "slot" and drops any
// custom fallback. Gives the record now in the file.
Result<Slots> set_active_slot(const std::filesystem::path& root, std::string_view commit,
                              std::string_view tree_path, const SlotsLockTiming& timing = {});

Result<Slots> record_active_slot(const std::filesystem::path& root, std::string_view commit,
                                 std::string_view tree_path);

// Marks the active tree as known-good when `commit` is still the active
// commit; nothing to do is success.
Result<void> write_known_good_slot(const std::filesystem::path& root, std::string_view commit,
                                   const SlotsLockTiming& timing = {});

// Moves the active tree of an existing record to `commit` in `tree_path`; a
// switch to "app" keeps the record's mode.
Result<Slots> switch_active_slot(const std::filesystem::path& root, std::string_view commit,
                                 std::string_view tree_path, const SlotsLockTiming& timing = {});

}  // namespace orbel
