/*
 * Quiets the log first, then ends the process with code.
 */
#include "core/exit.hpp"

#include "core/log.hpp"
#include "platform/process.hpp"

namespace orbel {

void exit_process(int code) {
  log_quiesce();
  platform::end_process(code);
}

}  // namespace orbel
