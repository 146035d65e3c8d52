#pragma once
// The one way the launcher ends itself.

namespace orbel {

// Takes the log's lock so no line is cut, then ends the process without
// running destructors under threads that may still be running.
[[noreturn]] void exit_process(int code);

}  // namespace orbel
