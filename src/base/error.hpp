#pragma once
// Results of operations that can fail: the kind of failure a caller can act
// on, the text a user or the log needs, and the system error number when the
// OS gave one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orbel {

// What a caller may need to tell apart; everything else is kOther and only
// its text matters.
enum class ErrorKind : std::uint8_t {
  kOther,
  kNotFound,    // the file, or a folder on its way, does not exist
  kExists,      // the name is taken
  kBusy,        // in use by someone else for now; a later try may succeed
  kDenied,      // not permitted
  kDiskFull,    // no space or quota left
  kTooLarge,    // more bytes than the file may hold, or than a limit allows
  kBrokenPipe,  // the reading side went away
  kTimedOut,
  kClosed,      // the peer closed the connection, or a stop ended the wait
  kTransfer,    // bytes from elsewhere did not arrive whole and right
};

// The kind a system error number stands for.
ErrorKind error_kind_of(int code);

struct Error {
  Error() = default;
  // The kind follows from `code` (an errno value, or 0).
  explicit Error(std::string text_, int code_ = 0) : text(std::move(text_)), code(code_), kind(error_kind_of(code_)) {}
  Error(ErrorKind kind_, std::string text_, int code_ = 0) : text(std::move(text_)), code(code_), kind(kind_) {}

  bool is(ErrorKind k) const { return kind == k; }

  std::string text;
  int code = 0;  // errno, or 0 when the failure is not a system error
  ErrorKind kind = ErrorKind::kOther;
};

// std::expected whose value must be looked at: a dropped result is a
// compile error, and a deliberate one is spelled `(void)`.
template <class T = void, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error(std::move(text), code));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// "{what}: {strerror(err)}", the form the log uses for system errors.
Error system_error(std::string_view what, int err);

// The text of a system error number alone.
std::string system_error_text(int err);

// A broken internal invariant: end the process at once; nothing catches it.
[[noreturn]] void fail_fast(const char* why);

}  // namespace orbel
