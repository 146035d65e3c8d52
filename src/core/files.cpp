#include "core/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

constexpr int kRenameAttempts = 6;
constexpr std::uint64_t kRenamePauseStepMs = 50;  // 50, 100, 150, 200, 250
constexpr int kTempNameAttempts = 16;
// Less room than this left for an ordinary writer counts as a full disk: a
// write that ran out of room leaves less than a block or two.
constexpr std::uint64_t kNoRoomBelowBytes = 1 << 20;
// ".{name}.tmp-{pid}-{ms}": the writer's id in the name lets a later start
// tell a file whose writer died from one still being written.
constexpr std::string_view kTempInfix = ".tmp-";

// A millisecond stamp for temporary names that never repeats within this
// process, so two writes in one millisecond get different names.
std::uint64_t unique_stamp() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = unix_time_ms();
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return folder / ("." + target.filename().string() + std::string(kTempInfix) +
                   std::to_string(platform::current_pid()) + "-" + std::to_string(unique_stamp()));
}

std::optional<std::uint32_t> temp_writer_pid(std::string_view entry, std::string_view target_name) {
  const std::string prefix = "." + std::string(target_name) + std::string(kTempInfix);
  if (!entry.starts_with(prefix)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  const std::size_t dash = entry.find('-');
  if (dash == std::string_view::npos || !all_digits(entry.substr(0, dash)) || !all_digits(entry.substr(dash + 1))) {
    return std::nullopt;
  }
  auto pid = parse_u32(entry.substr(0, dash));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (auto made = platform::create_directories(folder); !made) return made;

  for (int attempt = 0;; ++attempt) {
    fs::path temp = temp_path_beside(target);
    auto written = platform::write_new_file_synced(temp, bytes);
    if (!written) {
      // A name left by an earlier process of the same id: take a fresh one.
      const bool taken = written.error().is(ErrorKind::kExists);
      if (taken && attempt + 1 < kTempNameAttempts) continue;
      if (!taken) platform::remove_tree(temp);
      return written;
    }
    if (auto moved = rename_with_retry(temp, target); !moved) {
      platform::remove_tree(temp);
      return moved;
    }
    platform::sync_directory(folder);
    return {};
  }
}

std::optional<std::uint32_t> atomic_write_temp_owner(std::string_view file_name) {
  // The last infix ends the target's name, which may hold one itself.
  const std::size_t infix = file_name.rfind(kTempInfix);
  if (infix == std::string_view::npos || infix < 2 || !file_name.starts_with('.')) return std::nullopt;
  return temp_writer_pid(file_name, file_name.substr(1, infix - 1));
}

void remove_temporaries_of_ended_writers(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto writer = temp_writer_pid(it->path().filename().string(), target_name);
    if (writer && !platform::is_process_alive(*writer)) platform::remove_tree(it->path());
  }
}

Result<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    auto moved = platform::rename_replace(from, to);
    if (moved || attempt == kRenameAttempts || !moved.error().is(ErrorKind::kBusy)) return moved;
    sleep_ms(kRenamePauseStepMs * static_cast<std::uint64_t>(attempt));
  }
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  return platform::rename_noreplace(from, to);
}

Error failure_writing_in(const fs::path& folder, std::string text) {
  // A quota is out of sight of the free space, so the child's words count
  // first: the system's text of the error, or its name as runtimes print it.
  for (const std::string& words :
       {system_error_text(ENOSPC), system_error_text(EDQUOT), std::string("ENOSPC"), std::string("EDQUOT")}) {
    if (text.find(words) != std::string::npos) return Error(ErrorKind::kDiskFull, std::move(text));
  }
  const auto room = platform::free_space_bytes(folder);
  if (room && *room < kNoRoomBelowBytes) return Error(ErrorKind::kDiskFull, std::move(text));
  return Error(std::move(text));
}

void use_untranslated_messages(std::vector<std::string>& env) {
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=");
  });
  env.push_back("LC_ALL=C.UTF-8");
}

void remove_path(const fs::path& path) { platform::remove_tree(path); }

Result<std::string> read_file_bytes(const fs::path& path) { return platform::read_whole_file(path); }

Result<Json> read_json_file(const fs::path& path, JsonReadOptions options) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto doc = parse_json(*bytes, options);
  if (!doc) return fail(Error(doc.error().kind, path.string() + ": " + doc.error().text, doc.error().code));
  return doc;
}

bool is_link(const fs::path& path) { return platform::is_symlink(path); }

bool path_exists(const fs::path& path) { return platform::exists_following(path); }

}  // namespace orbel
