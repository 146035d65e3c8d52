#include "supervise/engine_output.hpp"

#include <algorithm>
#include <iterator>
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

namespace {

// The copies of this process, each with its state; finished ones are
// joined when the next one starts.
struct OutputCopies {
  struct Entry {
    std::jthread thread;
    std::shared_ptr<OutputCopyState> state;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

OutputCopies& output_copies() {
  static auto* copies = new OutputCopies();  // lives until the process ends
  return *copies;
}

bool has_ended(OutputCopyState& state) {
  std::lock_guard lock(state.mutex);
  return state.ended;
}

}  // namespace

void capture_engine_output(std::stop_token stop, std::filesystem::path log_path, platform::OutputPipe pipe,
                           std::shared_ptr<OutputTail> tail, std::shared_ptr<OutputCopyState> state) {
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
  const platform::WaitEvent* wake = state && state->wake ? &*state->wake : nullptr;
  std::stop_callback wake_at_stop(stop, [wake] {
    if (wake) wake->set();
  });
  while (!stop.stop_requested()) {
    if (wake) {
      {
        // An empty pipe now holds nothing of what was there when the
        // catch-ups so far were asked: every one of them is answered.
        std::lock_guard lock(state->mutex);
        if (state->answered != state->asked && !pipe.readable_now()) {
          state->answered = state->asked;
          state->caught_up_signal.notify_all();
        }
      }
      if (!pipe.wait_readable(*wake)) {
        wake->reset();
        continue;
      }
    }
    auto got = pipe.read(buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    pending.append(buffer.data(), *got);
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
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
  if (state) {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->caught_up_signal.notify_all();
  }
}

void capture_engine_output(std::filesystem::path log_path, platform::OutputPipe pipe,
                           std::shared_ptr<OutputTail> tail) {
  capture_engine_output(std::stop_token(), std::move(log_path), std::move(pipe), std::move(tail), nullptr);
}

bool OutputCopy::catch_up(std::chrono::milliseconds limit) {
  if (!state_ || !state_->wake) return false;
  std::unique_lock lock(state_->mutex);
  if (state_->ended) return true;
  const std::uint64_t ticket = ++state_->asked;
  state_->wake->set();
  return state_->caught_up_signal.wait_for(lock, limit,
                                           [&] { return state_->ended || state_->answered >= ticket; });
}

OutputCopy start_engine_output_copy(std::filesystem::path log_path, platform::OutputPipe pipe,
                                    std::shared_ptr<OutputTail> tail) {
  auto state = std::make_shared<OutputCopyState>();
  if (auto wake = platform::WaitEvent::create()) state->wake.emplace(std::move(*wake));
  auto& copies = output_copies();
  std::vector<OutputCopies::Entry> finished;
  {
    std::lock_guard lock(copies.mutex);
    // Copies whose stream ended are joined here, so relaunches never pile
    // up threads.
    auto done = std::partition(copies.entries.begin(), copies.entries.end(),
                               [](const OutputCopies::Entry& e) { return !has_ended(*e.state); });
    finished.assign(std::make_move_iterator(done), std::make_move_iterator(copies.entries.end()));
    copies.entries.erase(done, copies.entries.end());
    try {
      copies.entries.push_back(
          {std::jthread(
               [log_path = std::move(log_path), pipe = std::move(pipe), tail = std::move(tail), state](
                   std::stop_token stop) mutable {
                 capture_engine_output(stop, std::move(log_path), std::move(pipe), std::move(tail), state);
               }),
           state});
    } catch (...) {
      fail_fast("the engine's output copy could not be started");
    }
  }
  return OutputCopy(state);
}

void stop_engine_output_copies() {
  auto& copies = output_copies();
  std::vector<OutputCopies::Entry> all;
  {
    std::lock_guard lock(copies.mutex);
    all.swap(copies.entries);
  }
  for (auto& entry : all) entry.thread.request_stop();
  all.clear();  // joins each
}

}  // namespace orbel
