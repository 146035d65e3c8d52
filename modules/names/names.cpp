#include "names/names.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kMaxSafeNameBytes = 63;

bool is_plain_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

extern "C" int is_safe_name(const char* text) {
  if (!text) return 0;
  // Measured only up to the limit: the text need not end soon after it.
  const std::size_t length = ::strnlen(text, kMaxSafeNameBytes + 1);
  if (length == 0 || length > kMaxSafeNameBytes) return 0;
  const std::string_view name(text, length);
  if (name.front() == '.') return 0;
  for (char c : name) {
    if (!is_plain_name_byte(static_cast<unsigned char>(c))) return 0;
  }
  return name.find("..") == std::string_view::npos ? 1 : 0;
}
