/*
 * Turns errno values into kinds and texts for Error, and ends the process when an invariant is
 * broken.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orbel {

// Numbers not listed, 0 among them, give kOther.
ErrorKind error_kind_of(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EEXIST:
      return ErrorKind::kExists;
    case EBUSY:
#ifdef ETXTBSY
    // Guarded because not every platform defines this number.
    case ETXTBSY:
#endif
      return ErrorKind::kBusy;
    case EACCES:
    case EPERM:
      return ErrorKind::kDenied;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return ErrorKind::kDiskFull;
    case EFBIG:
      return ErrorKind::kTooLarge;
    case EPIPE:
      return ErrorKind::kBrokenPipe;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kOther;
  }
}

std::string system_error_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text ? std::string(text) : "error " + std::to_string(err);
}

// With "open x" and ENOENT the text starts "open x: " and the kind is kNotFound. `err` is a copy,
// so later changes to errno do not matter.
Error system_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += system_error_text(err);
  return Error(std::move(text), err);
}

// Writes straight to stderr, bypassing the log sink; abort runs no destructors.
void fail_fast(const char* why) {
  std::fputs("fatal: ", stderr);
  std::fputs(why, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace orbel
