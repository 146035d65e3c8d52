#pragma once
// What kind of failure a file operation's system error is.

#include "core/error.hpp"

namespace orbel::platform {

// True for a file that does not exist, or whose folder does not.
bool is_not_found_error(const Error& error);

}  // namespace orbel::platform
