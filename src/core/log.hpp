#pragma once
// The launcher's one log: "{utc time} {message}\n" to launcher.log and to
// standard error, under one lock. Logging never fails its caller.

#include <filesystem>
#include <string_view>

namespace orbel {

// Opens (creating) the log for appending. `trim` first cuts a log above
// 5 MiB to its last MiB; a start that does not hold launcher.lock opens
// without trimming, so a running launcher's file is never replaced under it.
// From then on, lines the layers below report (`report_log_line`) come here.
void init_log(const std::filesystem::path& path, bool trim = true);

// Cuts a file above 5,242,880 bytes to the last 1,048,576 bytes from the
// first line start in them, replaced atomically. Failures leave it as it was.
void trim_log(const std::filesystem::path& path);

void log_line(std::string_view message);

// Flushes nothing (every line is one write) but takes the lock, so a line
// being written is complete before the process exits.
void log_quiesce();

}  // namespace orbel
