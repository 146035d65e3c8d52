#pragma once
// The engine's output: copied into logs/electron.log under a launch banner,
// with its last lines kept for the run's result.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Thread body: runs until every writer of the pipe has closed it.
void capture_engine_output(std::filesystem::path log_path, platform::OutputPipe pipe,
                           std::shared_ptr<OutputTail> tail);

// Starts the copy on a thread of its own that is never joined (it may outlive
// the run); a thread that cannot start ends the process.
void start_engine_output_copy(std::filesystem::path log_path, platform::OutputPipe pipe,
                              std::shared_ptr<OutputTail> tail);

}  // namespace orbel
