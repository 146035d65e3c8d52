#pragma once
// The one runner of child programs (git, curl, tar, bun): explicit argv,
// environment and working folder; standard input from /dev/null or a file;
// output captured concurrently or sent to files; a time limit that ends the
// child's whole process group, and a stop request of the launcher that ends
// it too (SIGTERM, then SIGKILL after a short grace). A child and everything
// it starts end with the launcher, however the launcher ends: they run in a
// session of their own that the job of the launcher's children holds, armed
// for the life of the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

// Every child run below inside the job (all but those that outlive the
// launcher) carries this variable, naming the launcher by its process id and
// start time, and passes it on to what it starts: a later launcher tells by
// it what an earlier one that has ended left running, and ends only that.
inline constexpr const char* kLauncherChildVariable = "ORBEL_LAUNCHER_CHILD";

struct ChildOutput {
  enum Kind : std::uint8_t { kDiscard, kCapture, kFile, kAppendFile, kHandle } kind = kCapture;
  std::filesystem::path file;  // for kFile / kAppendFile
  // kHandle: an open file of the caller's, which stays the caller's. The
  // child writes into that file and no other, whatever appears under its name.
  NativeHandle handle = kNoHandle;
  // kHandle: the most bytes the file may hold; 0 means no limit. A child that
  // makes it larger has its process group killed, like at the time limit.
  std::uint64_t size_limit = 0;
};

struct ChildSpec {
  std::vector<std::string> argv;          // argv[0] is the program path
  std::vector<std::string> env;           // "NAME=value" entries, exactly these (and the runner's variable)
  std::filesystem::path cwd;              // empty: the launcher's working folder
  std::optional<std::filesystem::path> stdin_file;  // none: /dev/null
  ChildOutput out;
  ChildOutput err;
  bool merge_err_into_out = false;        // 2>&1
  // 0 means no limit. At the limit the child's process group is killed.
  std::chrono::milliseconds time_limit{0};
  // Most bytes kept of each captured stream; 0 means no limit. A child that
  // writes more has its process group killed, like at the time limit.
  std::size_t capture_limit = 0;
  // A program handed to the desktop (a file manager) that may stay after the
  // launcher: it runs in a process group of its own, outside the job.
  bool outlives_launcher = false;
};

struct ChildResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  bool overflowed = false;  // a captured stream or an output file passed its limit
  bool stopped = false;     // the launcher's stop request ended it
};

// Runs the child to its end (or its limit, or a stop request). Fails when the
// child could not be started, "{program}: {system error}" (also when the job
// of the launcher's children can't be made: no child runs outside it), or
// could not be waited for, "{program}: wait: {system error}" (it was ended
// first).
Result<ChildResult> run_child(const ChildSpec& spec);

// The pid of the keeper of the job the children run in; 0 before the first
// child made it.
std::uint32_t children_job_keeper_pid();

}  // namespace orbel::platform
