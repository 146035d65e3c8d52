#pragma once
// Results of operations that can fail: the text a user or the log needs, and
// the system error number when the OS gave one.

#include <expected>
#include <string>
#include <string_view>

namespace orbel {

struct Error {
  std::string text;
  int code = 0;  // errno, or 0 when the failure is not a system error
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error{std::move(text), code});
}

// "{what}: {strerror(err)}", the form the log uses for system errors.
Error system_error(std::string_view what, int err);

// The text of a system error number alone.
std::string system_error_text(int err);

// A broken internal invariant: end the process at once; nothing catches it.
[[noreturn]] void fail_fast(const char* why);

}  // namespace orbel
