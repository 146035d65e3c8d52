#pragma once
// The way down to the launcher's log for the layers below it: the log
// installs itself here when it opens, so the seam can report a line without
// knowing the log.

#include <string_view>

namespace orbel {

using LogSink = void (*)(std::string_view message);

// Lines reported before a sink is installed (or after `nullptr`) go to
// standard error as they are.
void set_log_sink(LogSink sink);

void report_log_line(std::string_view message);

}  // namespace orbel
