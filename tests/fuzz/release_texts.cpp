// The release host's texts on any input: the published version, the
// checksum list and the publisher's name. A version is read only from its own
// decimal form; a digest found is the lower-case form of a 64-digit line
// ending in the name, and a list that lacks the name finds it once a
// sha256sum line for it leads the list. A name's comparison form is plain
// (no "," or ".", single spaces inside only) and compares as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "update/release_check.hpp"
#include "update/release_verify.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name that a sha256sum line can carry: one line, not starting with the
// separator's characters, not ending in the CR that CR LF lines lose.
bool is_listable(std::string_view name) {
  return !name.empty() && name.find('\n') == std::string_view::npos && name.front() != ' ' &&
         name.front() != '*' && name.back() != '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string version_text = input.ConsumeRandomLengthString(64);
  const std::string name = input.ConsumeRandomLengthString(128);
  const std::string digest = input.ConsumeBytesAsString(64);
  const std::string marker = input.ConsumeBool() ? " *" : "  ";
  const std::string publisher = input.ConsumeRandomLengthString(96);
  const std::string sums = input.ConsumeRemainingBytesAsString();

  if (auto version = orbel::parse_published_version(version_text)) {
    check(*version >= 1 && *version <= 2147483647u);
    check(std::to_string(*version) == orbel::trim_whitespace(version_text));
  }

  const std::string form = orbel::normalize_publisher(publisher);
  check(orbel::normalize_publisher(form) == form);
  check(form.find_first_of(",.") == std::string::npos && form.find("  ") == std::string::npos &&
        !form.starts_with(' ') && !form.ends_with(' '));

  const auto found = orbel::find_sha256sums_entry(sums, name);
  if (found) {
    check(found->size() == 64 && is_lower_hex(*found));
    check(lower(sums).find(*found) != std::string::npos);
    check(sums.find(name) != std::string::npos);
  }

  if (!found && is_listable(name) && digest.size() == 64) {
    std::string hex;
    for (unsigned char c : digest) hex += "0123456789abcdefABCDEF"[c % 22];
    const std::string listed = hex + marker + name + "\r\n" + sums;
    const auto added = orbel::find_sha256sums_entry(listed, name);
    check(added && *added == lower(hex));
  }
  return 0;
}
