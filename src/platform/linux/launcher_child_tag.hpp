#pragma once
// The value of kLauncherChildVariable: the launcher whose child runner
// started a process, named by its process id and its start time. A later
// launcher ends only the children of a launcher that has ended; one that
// still runs keeps its own (a launcher on trial runs beside the one that
// started it), and a process that took over an ended launcher's id is not
// taken for it.

#include <cstdint>
#include <string>
#include <string_view>

namespace orbel::platform {

// The tag naming the launcher with this id that started at `start_time`
// (clock ticks after boot, as the process listing gives it).
std::string launcher_child_tag(std::uint32_t pid, std::uint64_t start_time);

// The tag naming this process.
std::string this_launcher_child_tag();

// Whether the launcher a tag names has ended: no process has its id, or the
// one that has started at another time. A value that names no launcher this
// way tells nothing, and counts as not ended.
bool tagging_launcher_ended(std::string_view tag);

}  // namespace orbel::platform
