/*
 * Treats ENOENT and ENOTDIR alike, as a path that leads nowhere.
 */
#include "platform/file_errors.hpp"

#include <cerrno>

namespace orbel::platform {

bool is_not_found_error(const Error& error) { return error.code == ENOENT || error.code == ENOTDIR; }

}  // namespace orbel::platform
