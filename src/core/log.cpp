#include "core/log.hpp"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "base/log_sink.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "platform/std_streams.hpp"

namespace orbel {
namespace {

constexpr std::uintmax_t kTrimAboveBytes = 5 * 1024 * 1024;
constexpr std::uintmax_t kTrimKeepBytes = 1024 * 1024;

struct LogState {
  std::mutex lock;
  platform::AppendFile file;  // not open: lines go to standard error only
};

LogState& state() {
  // Never destroyed: detached threads may still log while the process ends.
  static LogState* const instance = new LogState();
  return *instance;
}

}  // namespace

void trim_log(const std::filesystem::path& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= kTrimAboveBytes) return;

  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(size - kTrimKeepBytes));
  if (!in) return;
  std::string tail;
  tail.resize(kTrimKeepBytes);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (in.bad()) return;
  tail.resize(static_cast<std::size_t>(in.gcount()));

  // Keep whole lines: a line cut at the front would be unreadable.
  std::size_t newline = tail.find('\n');
  std::string_view kept = tail;
  if (newline != std::string::npos) kept.remove_prefix(newline + 1);
  (void)write_file_atomic(path, kept);
}

void init_log(const std::filesystem::path& path, bool trim) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (trim) trim_log(path);
  auto opened = platform::AppendFile::open(path);
  platform::AppendFile file = opened ? std::move(*opened) : platform::AppendFile();

  {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.file = std::move(file);
  }
  // The layers below the log report through the sink from now on.
  set_log_sink(&log_line);
}

void log_line(std::string_view message) {
  std::string line = utc_timestamp_text();
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';

  LogState& s = state();
  std::lock_guard guard(s.lock);
  if (s.file.is_open()) (void)s.file.write(line);
  platform::write_standard_error(line);
}

void log_quiesce() {
  LogState& s = state();
  std::lock_guard guard(s.lock);
}

}  // namespace orbel
