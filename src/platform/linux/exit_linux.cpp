#include <unistd.h>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace orbel::platform {

void exit_process(int code) {
  // Detached threads may still run: take the log's lock so no line is cut,
  // then end without running destructors under their feet.
  log_quiesce();
  ::_exit(code);
}

}  // namespace orbel::platform
