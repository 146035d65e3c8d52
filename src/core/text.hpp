#pragma once
// Small text operations shared by every subsystem.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbel {

// Exactly 40 or 64 characters of 0-9 or a-f.
bool is_commit_id(std::string_view text);

// The first 12 characters (the whole text when shorter), cut back to a
// character boundary.
std::string short_commit(std::string_view text);

// A NUL-terminated heap text returned by a C module, taken over: copied as
// lossy UTF-8, then released with free(). A null pointer gives none.
std::optional<std::string> take_c_string(char* text);

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Trimmed of ASCII and Unicode whitespace at both ends.
std::string_view trim_whitespace(std::string_view text);

// Drops "." components and removes the previous component for each "..";
// nothing is removed past the start; no file system access.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// Appends one argument to a command line with the quoting rules of the
// Microsoft C run-time's argument parser.
void append_quoted_arg(std::string& line, std::string_view arg);

// A finite decimal number ("2.5", " 3 " trimmed, "1e2"); none for anything
// else, including inf and nan.
std::optional<double> parse_finite_decimal(std::string_view text);

// Decimal unsigned integers with an optional leading "+"; none on overflow or
// any other character.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Optional "+" or "-", digits only, no overflow.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace orbel
