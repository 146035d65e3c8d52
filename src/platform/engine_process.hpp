#pragma once
// Starting the engine held at its first instruction: the process exists (and
// its id is known, to be put in a job) but runs none of its own code until
// `release` is called.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/engine_socket.hpp"
#include "platform/handle.hpp"
#include "platform/process_handle.hpp"

namespace orbel::platform {

// The read end of the pipe that carries the engine's standard output and
// standard error.
class OutputPipe {
 public:
  OutputPipe() = default;
  explicit OutputPipe(OwnedHandle fd) : fd_(std::move(fd)) {}

  bool valid() const { return fd_.valid(); }
  // Bytes read; 0 at the end of the stream (every writer closed it).
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Waits until a read would not block (bytes, or the end of the stream);
  // false when `wake` came first.
  bool wait_readable(const WaitEvent& wake) const;
  // Whether a read would return at once: bytes wait, or the stream ended.
  bool readable_now() const;

 private:
  OwnedHandle fd_;
};

struct EngineLaunch {
  std::filesystem::path program;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value", exactly these
  std::filesystem::path cwd;
};

// A started engine waiting for `release`. Dropping it unreleased ends the
// waiting process without running the program.
class HeldEngine {
 public:
  HeldEngine() = default;
  ~HeldEngine();
  HeldEngine(HeldEngine&& other) noexcept;
  HeldEngine& operator=(HeldEngine&& other) noexcept;
  HeldEngine(const HeldEngine&) = delete;
  HeldEngine& operator=(const HeldEngine&) = delete;

  std::uint32_t pid() const { return process.pid(); }
  // The session the engine runs in (its own).
  std::uint32_t session() const { return process.pid(); }

  // Lets the program run. Fails when the held process is already gone.
  Result<void> release();

  ProcessHandle process;
  OutputPipe output;

 private:
  friend Result<HeldEngine> start_held_engine(const EngineLaunch& launch);
  // Ends an unreleased process and waits for it, so the handle reaps it.
  void abandon();
  OwnedHandle go_;
};

// The engine in a session of its own, standard input from /dev/null,
// standard output and error into one pipe, default signal dispositions,
// an empty signal mask and no other descriptor.
Result<HeldEngine> start_held_engine(const EngineLaunch& launch);

}  // namespace orbel::platform
