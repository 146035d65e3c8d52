/*
 * Gives curl and tar by absolute path, so PATH plays no part.
 */
#include "platform/tool_paths.hpp"

namespace orbel::platform {

ToolPaths system_tool_paths() { return ToolPaths{"/usr/bin/curl", "/usr/bin/tar"}; }

}  // namespace orbel::platform
