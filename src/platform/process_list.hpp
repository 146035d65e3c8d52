#pragma once
// A listing of the machine's processes, taken in one pass, with what the
// engine's job and its containment need to know about each one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orbel::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t session = 0;
  // Clock ticks after boot; with the pid it names one process for good.
  std::uint64_t start_time = 0;
  // The controlling terminal's device number; 0 for none.
  std::uint32_t tty = 0;
  std::string exe;   // the executable's full path; empty when it can't be read
  std::string comm;  // the kernel's short name of the process
  // The executable's file name, or the short name when the path is unknown.
  std::string image_name() const;
};

// Every live process, zombies left out, sorted by pid.
std::vector<ProcessInfo> list_processes();

// One process, read the same way; none when it is gone or a zombie.
std::optional<ProcessInfo> read_process(std::uint32_t pid);

// The folder a process works in; none when it is gone or can't be read.
std::optional<std::filesystem::path> process_working_folder(std::uint32_t pid);

// Ends every process of this user whose executable or working folder lies
// in `folder` and that the child runner of a launcher that has ended started
// (its environment says so; see kLauncherChildVariable), from one listing, and
// waits up to `limit` for them to be gone: what an earlier owner of the
// folder left running there. Processes the application or the user run there
// are never touched. Also spared are this
// process, its ancestors and its children, other copies of this program (one
// that passes a start on to this one, or a window it shows), job keepers (a
// keeper ends its members and itself), processes with a controlling terminal
// (a user's shell working there) and `spared`. Gives the processes it ended.
std::vector<ProcessInfo> end_processes_in(const std::filesystem::path& folder, const std::vector<std::uint32_t>& spared,
                                          std::chrono::milliseconds limit);

}  // namespace orbel::platform
