#include "core/slots_lock.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnerFile = "owner";
constexpr std::string_view kAtomicTempPrefix = ".slots.json.tmp-";
constexpr std::string_view kOtherTempPrefix = "slots.json.";
constexpr std::string_view kOtherTempSuffix = ".tmp";
constexpr std::size_t kOtherTempMinLength = 15;

struct LockJudgement {
  bool stale_by_age = false;
  bool owner_gone = false;
  bool breakable() const { return stale_by_age || owner_gone; }
};

bool older_than(const fs::path& folder, double seconds) {
  std::error_code ec;
  const auto modified = fs::last_write_time(folder, ec);
  if (ec) return false;
  const auto age = fs::file_time_type::clock::now() - modified;
  return age > std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(seconds));
}

LockJudgement judge_lock(const fs::path& folder, std::uint32_t self, const SlotsLockTiming& timing) {
  LockJudgement j;
  j.stale_by_age = older_than(folder, timing.stale_seconds);
  const auto owner = read_slots_lock_owner(folder);
  j.owner_gone = owner && *owner != self && !platform::is_process_alive(*owner);
  return j;
}

// Moves a stale lock folder aside and removes it; false when it was not
// stale (any more) or could not be moved.
bool break_stale_lock(const fs::path& folder, std::uint32_t self, const SlotsLockTiming& timing) {
  const auto judged_folder = platform::file_identity(folder);
  const LockJudgement judged = judge_lock(folder, self, timing);
  if (!judged_folder || !judged.breakable()) return false;
  const fs::path aside(folder.native() + ".stale-" + std::to_string(self) + "-" + std::to_string(unix_time_ms()));
  if (!rename_no_replace(folder, aside)) return false;
  // A holder judged by age may have let go, and another writer taken the
  // lock, between the judgement and the move: then the fresh folder goes back.
  if (platform::file_identity(aside) != judged_folder) {
    if (rename_no_replace(aside, folder)) return true;
    log_line("slots: " + folder.string() +
             " was taken by another writer while it was being moved aside; that lock is lost");
  } else {
    log_line("slots: " + folder.string() + " was left by a writer that " +
             (judged.owner_gone ? "is gone" : "held it over 60 s") + "; moved aside");
  }
  remove_path(aside);
  return true;
}

constexpr int kPlaceAttempts = 16;

// Makes the lock folder whole under a temporary name beside it (the owner
// inside and on disk) and renames it into place without replacing anything,
// so the folder at the lock's name always names its writer: a writer killed
// at any point leaves no lock, or one whose owner can be judged gone, and at
// most a temporary folder that a later writer sweeps. Fails of the exists
// kind while another writer's folder stands there.
Result<void> place_lock_folder(const fs::path& folder, std::uint32_t self) {
  // A writer waiting for a held lock makes nothing until it is gone.
  if (platform::file_identity(folder)) return fail(ErrorKind::kExists, folder.string() + " exists");
  for (int attempt = 1;; ++attempt) {
    const fs::path made = temp_path_beside(folder);
    std::error_code ec;
    if (!fs::create_directory(made, ec)) {
      // A name left by an earlier process of the same id: take a fresh one.
      if (!ec && attempt < kPlaceAttempts) continue;
      return fail(system_error(folder.string(), ec ? ec.value() : static_cast<int>(std::errc::file_exists)));
    }
    auto placed = platform::write_new_file_synced(made / kOwnerFile, std::to_string(self) + "\n");
    if (placed) {
      platform::sync_directory(made);
      placed = rename_no_replace(made, folder);
    }
    if (placed) {
      platform::sync_directory(folder.parent_path());
      return {};
    }
    platform::remove_tree(made);
    // A plain rename, where the no-replace one is missing, refuses a folder
    // with content this way.
    const bool held = placed.error().is(ErrorKind::kExists) ||
                      placed.error().code == static_cast<int>(std::errc::directory_not_empty);
    if (held) return fail(ErrorKind::kExists, folder.string() + " exists");
    return fail(system_error(folder.string(), placed.error().code));
  }
}

// Leftover temporary files of slots.json: the atomic writer's
// ".slots.json.tmp-{pid}-..." and other writers' "slots.json.{pid}[.x].tmp".
std::optional<std::string_view> temp_file_pid_text(std::string_view name) {
  if (name.starts_with(kAtomicTempPrefix)) {
    const std::string_view rest = name.substr(kAtomicTempPrefix.size());
    return rest.substr(0, rest.find('-'));
  }
  if (name.size() >= kOtherTempMinLength && name.starts_with(kOtherTempPrefix) && name.ends_with(kOtherTempSuffix)) {
    const std::string_view middle =
        name.substr(kOtherTempPrefix.size(), name.size() - kOtherTempPrefix.size() - kOtherTempSuffix.size());
    return middle.substr(0, middle.find('.'));
  }
  return std::nullopt;
}

void sweep_temp_files(const fs::path& root, std::uint32_t self) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const auto pid_text = temp_file_pid_text(name);
    if (!pid_text) continue;
    const auto pid = parse_u32(*pid_text);
    if (!pid || *pid == self || platform::is_process_alive(*pid)) continue;
    std::error_code kind_ec;
    if (fs::is_directory(it->symlink_status(kind_ec))) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::int64_t now_for_record() {
  const std::uint64_t ms = unix_time_ms();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

// What a writer makes of the current record: a new record to write, or none
// when there is nothing to do.
using SlotsBuilder = std::function<Result<std::optional<Slots>>(const std::optional<Slots>& current)>;

// The one write protocol: lock, read, build, skip an unchanged record, stamp,
// validate, replace atomically, read back. Gives the record in the file
// afterwards (none when there was none and nothing was written).
Result<std::optional<Slots>> write_slots(const fs::path& root, const SlotsLockTiming& timing,
                                         const SlotsBuilder& build) {
  std::error_code ignored;
  fs::create_directories(root, ignored);

  auto lock = lock_slots(root, timing);
  if (!lock) return std::unexpected(lock.error());

  auto current = read_slots(root);
  if (!current) return fail("slots.json is unreadable: " + current.error().text, current.error().code);

  auto next = build(*current);
  if (!next) return std::unexpected(next.error());
  if (!next->has_value()) return *current;
  Slots& record = **next;
  if (*current && slots_equal(record, **current)) return *current;

  record.format = kSlotsFormat;
  record.updatedAt = now_for_record();
  if (auto rule = validate_slots(record)) return fail("refusing to write slots.json: " + *rule);

  if (auto written = write_file_atomic(InstallLayout{root}.slots_json(), slots_to_json(record) + "\n"); !written) {
    return std::unexpected(written.error());
  }

  auto back = read_slots(root);
  if (!back || !back->has_value()) return fail("slots.json didn't read back");
  return *back;
}

}  // namespace

SlotsLock::SlotsLock(SlotsLock&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

SlotsLock& SlotsLock::operator=(SlotsLock&& other) noexcept {
  if (this != &other) {
    release_slots_lock(*this);
    folder_ = std::move(other.folder_);
    other.folder_.clear();
  }
  return *this;
}

SlotsLock::~SlotsLock() { release_slots_lock(*this); }

fs::path slots_lock_folder(const fs::path& root) {
  return InstallLayout{root}.slots_lock_dir();
}

std::optional<std::uint32_t> read_slots_lock_owner(const fs::path& lock_folder) {
  const auto bytes = read_file_bytes(lock_folder / kOwnerFile);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  const auto pid = parse_u32(trim_whitespace(*bytes));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

void release_slots_lock(SlotsLock& lock) {
  if (lock.folder_.empty()) return;
  const fs::path folder = std::move(lock.folder_);
  lock.folder_.clear();
  const std::uint32_t self = platform::current_pid();
  // A writer that held the lock past the stale age may have lost it to
  // another writer, whose folder now stands at the same path.
  if (read_slots_lock_owner(folder) != self) return;
  // The folder leaves the lock's name in one step, with its owner still
  // inside, so no kill during the release leaves an ownerless lock behind;
  // what a kill leaves under the temporary name is swept with the others.
  const fs::path aside = temp_path_beside(folder);
  if (!rename_no_replace(folder, aside)) return;
  if (read_slots_lock_owner(aside) != self) {
    // Taken over between the look and the move: it goes back to its holder.
    (void)rename_no_replace(aside, folder);
    return;
  }
  platform::remove_tree(aside);
}

Result<SlotsLock> lock_slots(const fs::path& root, const SlotsLockTiming& timing) {
  const fs::path folder = slots_lock_folder(root);
  const std::uint32_t self = platform::current_pid();
  const double deadline = seconds_since_start() + timing.wait_seconds;

  for (;;) {
    auto placed = place_lock_folder(folder, self);
    if (placed) break;
    if (!placed.error().is(ErrorKind::kExists)) return std::unexpected(placed.error());

    if (judge_lock(folder, self, timing).breakable()) {
      // One writer at a time breaks a lock (a lock on the root folder, which
      // ends with its holder): two breakers judging the same stale folder
      // would otherwise move aside the fresh one the first had just made.
      auto breaking = platform::try_lock_folder(root);
      if ((breaking || !breaking.error().held_by_other) && break_stale_lock(folder, self, timing)) continue;
    }

    // Also bounds a stale folder that no rename can move.
    if (seconds_since_start() > deadline) return fail(ErrorKind::kBusy, folder.string() + " is held by another writer");
    sleep_ms(timing.pause_ms);
  }

  sweep_temp_files(root, self);
  remove_temporaries_of_ended_writers(folder);
  return SlotsLock(folder);
}

Result<Slots> set_active_slot(const fs::path& root, std::string_view commit, std::string_view tree_path,
                              const SlotsLockTiming& timing) {
  auto written = write_slots(root, timing, [&](const std::optional<Slots>& current) -> Result<std::optional<Slots>> {
    Slots next = current ? clone_slots(*current) : Slots{};
    next.mode = "slot";
    next.active = std::string(commit);
    next.activePath = std::string(tree_path);
    next.customFallbackFrom.reset();
    return next;
  });
  if (!written) return std::unexpected(written.error());
  if (!written->has_value()) return fail("slots.json didn't read back");
  return std::move(**written);
}

Result<Slots> record_active_slot(const fs::path& root, std::string_view commit, std::string_view tree_path) {
  return set_active_slot(root, commit, tree_path);
}

Result<void> write_known_good_slot(const fs::path& root, std::string_view commit, const SlotsLockTiming& timing) {
  const auto already_marked = [](const Slots& s) {
    return s.knownGood == s.active && s.knownGoodPath == s.activePath;
  };
  // Most runs find the mark already in place; that needs no lock.
  if (auto unlocked = read_slots(root); unlocked && unlocked->has_value()) {
    const Slots& s = **unlocked;
    if (s.active != commit || already_marked(s)) return {};
  }
  auto written = write_slots(root, timing, [&](const std::optional<Slots>& current) -> Result<std::optional<Slots>> {
    if (!current || current->active != commit || already_marked(*current)) return std::optional<Slots>();
    Slots next = clone_slots(*current);
    next.knownGood = next.active;
    next.knownGoodPath = next.activePath;
    return next;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<Slots> switch_active_slot(const fs::path& root, std::string_view commit, std::string_view tree_path,
                                 const SlotsLockTiming& timing) {
  auto written = write_slots(root, timing, [&](const std::optional<Slots>& current) -> Result<std::optional<Slots>> {
    if (!current) return fail("slots.json");
    Slots next = clone_slots(*current);
    next.active = std::string(commit);
    next.activePath = std::string(tree_path);
    if (tree_path != "app") next.mode = "slot";
    return next;
  });
  if (!written) return std::unexpected(written.error());
  if (!written->has_value()) return fail("slots.json didn't read back");
  return std::move(**written);
}

}  // namespace orbel
