/*
 * Does case mapping, UTF-8 to UTF-16 conversion and the white space test through ICU. The string
 * case functions use the root locale, so results don't change with the user's language.
 */
#include "platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace orbel::platform {

// The result can differ in length from the input: "ß" becomes "SS".
std::string unicode_upper(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

char16_t unicode_lower_unit(char16_t unit) {
  constexpr int32_t kRoom = 4;
  const UChar in[1] = {unit};
  UChar out[kRoom];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(out, kRoom, in, 1, "", &status);
  // A mapping that needs more than one unit can't be returned here, so such a unit comes back
  // unchanged.
  if (U_FAILURE(status) || length != 1) return unit;
  return out[0];
}

std::u16string utf8_to_utf16(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This first pass has no room and just measures, so a buffer overflow status is the expected
  // outcome. The second pass fills a string of exactly that length.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  // Invalid UTF-8 becomes U+FFFD in both passes, which keeps the measured length right.
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool is_unicode_white_space(char32_t code_point) {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

}  // namespace orbel::platform
