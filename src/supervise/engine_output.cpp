#include "supervise/engine_output.hpp"

#include <thread>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "platform/std_streams.hpp"

namespace orbel {
namespace {

// Length of the Unicode White_Space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view t) {
  if (t.empty()) return 0;
  const auto last = static_cast<unsigned char>(t.back());
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  auto ends_with = [&](std::string_view suffix) { return t.ends_with(suffix); };
  if (ends_with("\xC2\x85") || ends_with("\xC2\xA0")) return 2;
  if (ends_with("\xE1\x9A\x80") || ends_with("\xE2\x80\xA8") || ends_with("\xE2\x80\xA9") ||
      ends_with("\xE2\x80\xAF") || ends_with("\xE2\x81\x9F") || ends_with("\xE3\x80\x80")) {
    return 3;
  }
  if (t.size() >= 3 && t[t.size() - 3] == '\xE2' && t[t.size() - 2] == '\x80' &&
      last >= 0x80 && last <= 0x8A) {
    return 3;  // U+2000 to U+200A
  }
  return 0;
}

}  // namespace

void OutputTail::push(std::string line) {
  std::lock_guard lock(mutex);
  lines.push_back(std::move(line));
  while (lines.size() > kOutputTailLines) lines.pop_front();
}

std::vector<std::string> OutputTail::copy() {
  std::lock_guard lock(mutex);
  return {lines.begin(), lines.end()};
}

std::string output_tail_text(std::string_view line) {
  std::string text = lossy_utf8(line);
  while (std::size_t n = trailing_space_length(text)) text.resize(text.size() - n);
  return text;
}

void capture_engine_output(std::filesystem::path log_path, platform::OutputPipe pipe,
                           std::shared_ptr<OutputTail> tail) {
  trim_log(log_path);
  // Close-on-exec, so no program started meanwhile keeps the log open.
  auto opened = platform::AppendFile::open(log_path);
  platform::AppendFile log = opened ? std::move(*opened) : platform::AppendFile();
  if (log.is_open()) log.write("\n===== launch " + utc_timestamp_text() + " =====\n");
  std::string pending;
  std::string buffer(kOutputReadBufferBytes, '\0');
  auto take_line = [&](std::string_view line) {
    if (log.is_open()) log.write(line);
    tail->push(output_tail_text(line));
  };
  for (;;) {
    auto got = pipe.read(buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    pending.append(buffer.data(), *got);
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // An engine line that never ends would otherwise grow without bound:
    // past the limit its bytes go to the file as they are and to the tail
    // as a piece of their own.
    if (pending.size() >= kOutputMaxPendingBytes) {
      take_line(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) take_line(pending);
}

void start_engine_output_copy(std::filesystem::path log_path, platform::OutputPipe pipe,
                              std::shared_ptr<OutputTail> tail) {
  try {
    std::thread(capture_engine_output, std::move(log_path), std::move(pipe), std::move(tail))
        .detach();
  } catch (...) {
    fail_fast("the engine's output copy could not be started");
  }
}

}  // namespace orbel
