/*
 * Trims, compares, quotes and parses text by fixed rules that do not depend on the C locale. The
 * number parsers accept a text only when all of it is consumed, and return none instead of a
 * partial value. The decimal parser trims its input first, while the integer parsers do not, so
 * their callers must strip surrounding spaces. Trimming returns a view into the caller's text,
 * which must outlive it.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/utf8.hpp"

namespace orbel {
namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Bytes outside the ASCII letters pass through unchanged, so multi-byte UTF-8 sequences survive a
// case change.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool is_commit_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string short_commit(std::string_view text) {
  // Twelve characters, not bytes: walk the sequences.
  std::size_t i = 0;
  for (int chars = 0; chars < 12 && i < text.size(); ++chars) {
    std::size_t len = utf8_sequence_length(text, i);
    // A byte that begins no valid sequence counts as one character, so the walk still advances on
    // malformed text.
    i += len ? len : 1;
  }
  return std::string(text.substr(0, i));
}

std::optional<std::string> take_c_string(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string owned = lossy_utf8(text);
  std::free(text);
  return owned;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  // The size test comes first, so a text shorter than the prefix gives false.
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = utf8_sequence_length(text, begin);
    if (len == 0 || !is_unicode_space(decode_utf8_sequence(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The sequence found by stepping back must end exactly at the current end. For U+3000 (E3 80
    // 80) the start moves back two bytes and the length 3 matches; a stray continuation byte does
    // not match and ends the trimming.
    std::size_t len = utf8_sequence_length(text, start);
    if (len != end - start || !is_unicode_space(decode_utf8_sequence(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  std::filesystem::path head = path.root_path();
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part == ".") continue;
    if (part == "..") {
      // With no component left to remove, the ".." itself is dropped: "a/../../b" gives "b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (part.empty()) continue;  // a trailing separator
    parts.push_back(part);
  }
  for (const auto& part : parts) head /= part;
  return head;
}

void append_quoted_arg(std::string& line, std::string_view arg) {
  // An empty argument has to be quoted, or it would vanish from the line. No separating space is
  // added in either case.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are held back until the next character is known, because their number matters
    // only before a quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two stand for the backslash itself and one
      // escapes the quote.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // A run at the end is doubled because the closing quote follows it and would otherwise be
  // escaped.
  line.append(backslashes * 2, '\\');
  line.push_back('"');
}

std::optional<double> parse_finite_decimal(std::string_view text) {
  std::string_view t = trim_whitespace(text);
  // std::from_chars accepts no leading plus, so one is removed here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // "2.5x" stops short of the end and is refused; "inf" and "nan" do parse, so the finite test is
  // what rejects them.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  // 4294967296 fits 64 bits and is refused here instead of wrapping to 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // std::from_chars would take a minus of its own, so without this test "--5" would come out as 5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // The 64-bit magnitude lets "-2147483648" through, as 2147483648 is negated before the range
  // test; the same digits without the minus are refused.
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace orbel
