/*
 * Ends the process immediately through _exit, without atexit handlers or stdio flushing.
 */
#include <unistd.h>

#include "platform/process.hpp"

namespace orbel::platform {

void end_process(int code) { ::_exit(code); }

}  // namespace orbel::platform
