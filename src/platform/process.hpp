#pragma once
// This process and other processes, by id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::platform {

// Appended to an executable's name ("Orbel", "bun"); this system has none.
inline constexpr std::string_view kExecutableSuffix = "";

std::uint32_t current_pid();

// Opens /dev/null on each of standard input, output and error that is not
// open, so no file opened later takes its number and receives what is
// written to that stream. First thing at start, before other threads exist.
void ensure_standard_descriptors();

// False for 0; a process that exists but can't be inspected counts as alive.
bool is_process_alive(std::uint32_t pid);

// The running executable's path; else argv[0] as recorded by
// `set_program_args`; else the empty path.
std::filesystem::path running_exe_path();

// Kept once at start so `running_exe_path` has its fallback.
void set_program_args(int argc, char** argv);

// The process environment as "NAME=value" entries, in their order.
std::vector<std::string> environment_entries();
std::optional<std::string> get_env(const std::string& name);
// Only on the first thread before other threads exist. Failures are fatal.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Ends the process at once with `code`, running no destructors and no exit
// handlers: threads may still be running under them. The launcher's own exit
// path quiesces its log first and then comes here.
[[noreturn]] void end_process(int code);

}  // namespace orbel::platform
