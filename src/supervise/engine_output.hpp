#pragma once
// The engine's output: copied into logs/electron.log under a launch banner,
// with its last lines kept for the run's result.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine_process.hpp"

namespace orbel {

inline constexpr std::size_t kOutputTailLines = 40;
inline constexpr std::size_t kOutputReadBufferBytes = 8 * 1024;
// The most bytes of one unfinished output line held in memory.
inline constexpr std::size_t kOutputMaxPendingBytes = 64 * 1024;

struct OutputTail {
  std::mutex mutex;
  std::deque<std::string> lines;  // oldest first

  void push(std::string line);
  std::vector<std::string> copy();
};

// `line` decoded with replacement of invalid UTF-8 and without trailing
// Unicode white space.
std::string output_tail_text(std::string_view line);

// What a run and its output copy share: the run asks the copy to catch up
// with the pipe, the copy answers once it has read everything that was in
// the pipe when it was asked.
struct OutputCopyState {
  // Wakes the copy's wait on the pipe; none when no event could be made
  // (the copy then only reads, and nobody can ask it to catch up).
  std::optional<platform::WaitEvent> wake;
  std::mutex mutex;
  std::condition_variable caught_up_signal;
  std::uint64_t asked = 0;     // catch-ups asked for
  std::uint64_t answered = 0;  // the last one the copy has caught up with
  bool ended = false;          // the copy has ended (end of stream, error or stop)
};

// Thread body: runs until every writer of the pipe has closed it, a read
// fails, or `stop` is asked for.
void capture_engine_output(std::stop_token stop, std::filesystem::path log_path, platform::OutputPipe pipe,
                           std::shared_ptr<OutputTail> tail, std::shared_ptr<OutputCopyState> state);
// The same, without a way to stop or ask it (for a caller's own thread).
void capture_engine_output(std::filesystem::path log_path, platform::OutputPipe pipe,
                           std::shared_ptr<OutputTail> tail);

// A run's hold on its output copy, which may outlive the run (the engine's
// descendants keep the pipe open).
class OutputCopy {
 public:
  OutputCopy() = default;
  explicit OutputCopy(std::shared_ptr<OutputCopyState> state) : state_(std::move(state)) {}

  // Waits until the copy has read everything that was in the pipe when
  // this was called (it found the pipe empty, or the stream ended), at most
  // `limit`. True when it got there.
  bool catch_up(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<OutputCopyState> state_;
};

// Starts the copy on a thread owned by this process's set of output copies;
// a thread that cannot start ends the process.
OutputCopy start_engine_output_copy(std::filesystem::path log_path, platform::OutputPipe pipe,
                                    std::shared_ptr<OutputTail> tail);

// Stops every output copy still running and waits for each to end (at the
// process's end, or a test's).
void stop_engine_output_copies();

}  // namespace orbel
