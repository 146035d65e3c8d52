/*
 * Keeps small bookkeeping files in one folder: a file per setup step, a file of waiting events and
 * the label that last reached ready. Callers change step slots and files directly, then wake a
 * background thread whose flush deletes the waiting events. These parts share one state object,
 * created on first use. Where locks nest, counts_mutex or flush_mutex comes first, then the
 * counts-file lock, then folder_mutex; another order could deadlock. The launch record functions
 * at the end touch only the record passed in.
 */
#include "supervise/setup_counts.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/install_root.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/process.hpp"
#include "supervise/run_names.hpp"

namespace orbel {
namespace {

// While another launcher holds setup-counts.lock we wait for it, as a
// blocking lock would, looking again this often.
constexpr std::chrono::milliseconds kFileLockRetry{10};

// Indexed by the SetupStep values, so the order here must follow that enum.
constexpr std::array<const char*, 3> kStepNames = {"install", "hydrate", "start"};

struct SetupStepSlot {
  std::string phase;
  std::string event_id;
  std::string generation;
  std::uint64_t started_at_ms = 0;
  bool open = false;
};

struct SetupCountsState {
  std::mutex folder_mutex;
  std::optional<std::filesystem::path> folder;

  std::mutex counts_mutex;
  std::array<SetupStepSlot, 3> steps;

  std::mutex flusher_mutex;
  std::condition_variable_any flusher_wake;
  std::jthread flusher;
  bool wake_flag = false;
  std::uint64_t wake_counter = 0;

  std::mutex counts_file_mutex;
  std::mutex flush_mutex;
};

SetupCountsState& state() {
  // Never deleted, so a flusher still running at process exit can't reach destroyed mutexes, and
  // no destructor waits to join it.
  static SetupCountsState* s = new SetupCountsState();  // lives until the process ends
  return *s;
}

// The counts' files lie in the install root.
InstallLayout counts_layout() { return InstallLayout{setup_counts_folder()}; }

std::filesystem::path step_file(int step) { return counts_layout().setup_step_json(kStepNames[step]); }

std::string setup_event_line(const SetupStepSlot& slot, std::uint64_t at_ms) {
  // The "step" field carries the slot's phase, such as "bun", not the step's own name. Values go
  // in unescaped, so they must hold no quotes or backslashes.
  return std::string("{\"step\":\"") + slot.phase + "\",\"startedAtMs\":" +
         std::to_string(slot.started_at_ms) + ",\"atMs\":" + std::to_string(at_ms) +
         ",\"pid\":" + std::to_string(platform::current_pid()) + ",\"eventId\":\"" + slot.event_id +
         "\",\"gen\":\"" + slot.generation + "\"}\n";
}

// The flush of this edition: no counts are sent, so waiting events are
// deleted. Gives no delay: the flusher sleeps until the next wake.
std::optional<std::uint64_t> flush_setup_counts() {
  auto& s = state();
  std::lock_guard flush_lock(s.flush_mutex);
  set_run_id_once(static_cast<std::uint32_t>(unix_time_ms()) ^ platform::current_pid());
  {
    auto guard = lock_setup_counts();
    const auto waiting = counts_layout().setup_counts_jsonl();
    // Only a file that reads as text is taken; anything else stays.
    if (auto text = read_file_bytes(waiting); text && is_valid_utf8(*text)) {
      std::error_code ignored;
      std::filesystem::remove(waiting, ignored);
      log_line("counts: anonymous counts are off; removed the waiting setup events");
    }
  }
  return std::nullopt;
}

void run_counts_flusher(std::stop_token stop) {
  auto& s = state();
  while (!stop.stop_requested()) {
    const auto delay = flush_setup_counts();
    std::unique_lock lock(s.flusher_mutex);
    // No delay means sleep until a wake, 0 means flush again at once, and another number is the
    // longest wait in milliseconds. A stop request ends either wait.
    if (delay != std::optional<std::uint64_t>(0)) {
      if (delay) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*delay);
        s.flusher_wake.wait_until(lock, stop, deadline, [&] { return s.wake_flag; });
      } else {
        s.flusher_wake.wait(lock, stop, [&] { return s.wake_flag; });
      }
    }
    // Cleared under the mutex before the next flush, so a wake arriving during that flush sets it
    // again and isn't lost. Several wakes before this point merge into one flush.
    s.wake_flag = false;
  }
}

}  // namespace

void use_setup_counts_folder(const std::filesystem::path& folder) {
  auto& s = state();
  std::lock_guard lock(s.folder_mutex);
  s.folder = folder;
}

std::filesystem::path setup_counts_folder() {
  auto& s = state();
  std::lock_guard lock(s.folder_mutex);
  // Looked up once and kept; without an install root the folder becomes the empty path until
  // use_setup_counts_folder replaces it.
  if (!s.folder) s.folder = launcher_root_dir().value_or(std::filesystem::path());
  return *s.folder;
}

SetupCountsGuard lock_setup_counts() {
  auto& s = state();
  // Threads of this process queue on the mutex first, so only one of them at a time polls the file
  // lock.
  std::unique_lock mutex_lock(s.counts_file_mutex);
  const auto path = counts_layout().setup_counts_lock();
  for (;;) {
    auto locked = platform::try_lock_file(path);
    if (locked) return SetupCountsGuard(std::move(mutex_lock), std::move(*locked));
    if (!locked.error().held_by_other) break;  // unopenable: go on without the file lock
    std::this_thread::sleep_for(kFileLockRetry);
  }
  return SetupCountsGuard(std::move(mutex_lock), platform::FileLock());
}

void sweep_setup_events() {
  {
    // The inner scope gives the lock back before the flusher is woken, since its flush takes the
    // same lock.
    auto guard = lock_setup_counts();
    for (int step = 0; step < static_cast<int>(kStepNames.size()); ++step) {
      const auto path = step_file(step);
      auto text = read_file_bytes(path);
      if (!text || !is_valid_utf8(*text)) continue;  // unreadable or not text: it stays
      (void)parse_json(*text);  // what it held no longer matters
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
  wake_counts_flusher();
}

void wake_counts_flusher() {
  auto& s = state();
  std::lock_guard lock(s.flusher_mutex);
  // A new thread flushes before it looks at the flag, and the flag set below then lets it through
  // once more, so the wake that starts the thread leads to two flushes unless a stop comes first.
  if (!s.flusher.joinable()) {
    try {
      s.flusher = std::jthread(run_counts_flusher);
    } catch (...) {
      fail_fast("the counts flusher thread could not be started");
    }
  }
  s.wake_flag = true;
  ++s.wake_counter;
  s.flusher_wake.notify_one();
}

void stop_counts_flusher() {
  auto& s = state();
  std::jthread flusher;
  {
    std::lock_guard lock(s.flusher_mutex);
    // Moving the handle out leaves the field not joinable, which is how the next wake knows to
    // start a thread.
    flusher = std::move(s.flusher);
  }
  // Joined outside the mutex: the flusher takes it between flushes.
  if (flusher.joinable()) {
    // The waits take the stop token, so this also rouses a sleeping flusher without touching
    // wake_flag.
    flusher.request_stop();
    flusher.join();
  }
}

void flush_setup_counts_once() { (void)flush_setup_counts(); }

bool is_setup_step_open(int step) {
  if (step < 0 || step >= static_cast<int>(kStepNames.size())) return false;
  auto& s = state();
  std::lock_guard lock(s.counts_mutex);
  return s.steps[step].open;
}

void end_setup_step(int step, std::string_view /*outcome*/) {
  if (step < 0 || step >= static_cast<int>(kStepNames.size())) return;
  auto& s = state();
  {
    std::lock_guard lock(s.counts_mutex);
    // Ending a closed step does nothing: no file is removed and the flusher isn't woken.
    if (!s.steps[step].open) return;
    s.steps[step].open = false;
    auto guard = lock_setup_counts();
    std::error_code ignored;
    std::filesystem::remove(step_file(step), ignored);
  }
  wake_counts_flusher();
}

void record_step_phase(std::string_view phase) {
  auto& s = state();
  std::lock_guard lock(s.counts_mutex);
  int step;
  // Hydrate wins when both steps are open; an open start step alone records nothing.
  if (s.steps[kHydrateStep].open) {
    step = kHydrateStep;
  } else if (s.steps[kInstallStep].open) {
    step = kInstallStep;
  } else {
    return;
  }
  const std::string canonical = canonical_phase_name(std::string(phase).c_str());
  auto& slot = s.steps[step];
  // Repeating a phase skips the write, so the file's atMs isn't moved forward.
  if (slot.phase == canonical) return;
  slot.phase = canonical;
  (void)write_file_atomic(step_file(step), setup_event_line(slot, unix_time_ms()));
}

void record_start_ready(std::string_view label) {
  const auto path = counts_layout().start_ready();
  const std::string current(label);
  const auto recorded = read_file_bytes(path);
  // Bytes that are not text are recorded anew.
  const char* kind = recorded && is_valid_utf8(*recorded) ? start_kind_of_bytes(*recorded, current) : nullptr;
  // Null covers a missing, empty or non-text file. With "1.4\n" on file, the label "1.4" writes
  // nothing, while "1.5" gives "after_update" and replaces it with "1.5\n".
  if (kind == nullptr || std::string_view(kind) != "ordinary") {
    if (!write_file_atomic(path, current + "\n")) {
      log_line("counts: could not save which version reached ready");
    }
  }
  end_setup_step(kStartStep);
}

LaunchMilestones begin_launch_record(const std::optional<std::string>& commit, std::string_view second_id) {
  constexpr std::size_t kSecondIdLength = 12;
  LaunchMilestones record;
  record.short_id = commit && is_commit_id(*commit) ? commit->substr(0, 12) : other_kind_text();
  const bool second_ok =
      second_id.size() == kSecondIdLength &&
      second_id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  record.second_id = second_ok ? std::string(second_id) : other_kind_text();
  return record;
}

// Keeps a late "host-connected" from hiding a painted window: after "window-painted" it is
// ignored, while after "spawned" it is taken.
void set_launch_stage(LaunchMilestones& record, std::string_view stage) {
  if (stage == "spawned" || stage == "window-painted") {
    record.stage = std::string(stage);
  } else if (stage == "host-connected" && (record.stage == "launching" || record.stage == "spawned")) {
    record.stage = std::string(stage);
  }
}

void set_launch_outcome(LaunchMilestones& record, std::string_view outcome) { record.outcome = std::string(outcome); }

}  // namespace orbel
