#pragma once
// How starts of each commit went, kept across launcher restarts in
// supervisor-recovery.json in the install root.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orbel {

inline constexpr std::size_t kMaxFledCommits = 32;
// An exit-75 end counts toward a storm while it is at most this old.
inline constexpr std::int64_t kExit75WindowMs = 59'999;
// This many earlier exit-75 ends inside the window make the next one a storm.
inline constexpr std::size_t kExit75StormEarlierEnds = 3;

struct Exit75Window {
  std::string commit;
  std::vector<std::int64_t> times;  // Unix ms, oldest first
  bool operator==(const Exit75Window&) const = default;
};

struct FailureNote {
  std::string commit;
  std::string termination;
  std::string phase;
  std::string at;
  bool operator==(const FailureNote&) const = default;
};

struct Recovery {
  std::uint32_t format = 1;
  // std::map keeps the commits in ascending byte order, the order they are
  // written in.
  std::map<std::string, std::uint32_t> tried;
  std::vector<std::string> fled;
  Exit75Window exit75_window;
  std::optional<FailureNote> last_failure;
  std::int64_t updated_at = 0;
  bool operator==(const Recovery&) const = default;
};

// The record as this process knows it: empty until the first load fills it,
// replaced by every save (even one whose write fails), never emptied. The one
// who runs the starts owns it for the life of the process, so the file is
// read at most once and another process's change of it is not seen after the
// first load. Load and save may come from any thread.
class RecoveryCache {
 public:
  RecoveryCache() = default;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<Recovery> record;
  };
  // Held apart so the owner's state can move.
  std::unique_ptr<Slot> slot_ = std::make_unique<Slot>();

  friend Recovery load_recovery(RecoveryCache& cache, const std::filesystem::path& root);
  friend Result<void> save_recovery(RecoveryCache& cache, Recovery& record, const std::filesystem::path& root);
};

// The cached record, or (first load) the file's; the default record when the
// file is missing or does not fit. Never fails.
Recovery load_recovery(RecoveryCache& cache, const std::filesystem::path& root);

// Stamps format 1 and now into `record`, makes it the cached record, then
// writes the file. The error keeps the system's error number.
Result<void> save_recovery(RecoveryCache& cache, Recovery& record, const std::filesystem::path& root);

// Records an exit-75 end of `commit` at `now_ms`; true when it makes a storm.
bool note_exit75(Recovery& record, std::string_view commit, std::int64_t now_ms);
bool note_exit75(Recovery& record, std::string_view commit);

void add_fled_commit(Recovery& record, std::string_view commit);

Recovery clone_recovery(const Recovery& record);

// The file's text (with its final line feed), and its reading.
std::string recovery_file_text(const Recovery& record);
std::optional<Recovery> parse_recovery(std::string_view text);

}  // namespace orbel
