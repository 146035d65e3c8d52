#pragma once
// The file operations the shell module works through, made of the seam's
// own file functions.

#include "shell/shell.h"

namespace orbel {

// Operations on the real file system; `pid` and `ticks` are this process's
// id and the monotonic clock in milliseconds at the call.
shell_fs_ops shell_fs_ops_for_this_process();

}  // namespace orbel
