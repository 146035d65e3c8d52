// What git and a clone's configuration hand the install, on any input: the
// output of `git --version` and a remote's address. A version is read only
// from "git version {major}{separator}{minor}" and keeps the trimmed text; an owner is
// one plain path segment of the address, and the C form writes it into a
// buffer of exactly its size and never past a smaller one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "core/text.hpp"
#include "install/app_source.hpp"
#include "install/git_toolkit.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

bool is_owner_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string output = input.ConsumeRandomLengthString(256);
  const std::string address = input.ConsumeRemainingBytesAsString();

  if (auto version = orbel::parse_git_version(output)) {
    check(version->text == orbel::trim_whitespace(orbel::lossy_utf8(output)));
    check(version->text.starts_with("git version "));
    // The numbers are runs of digits (leading zeros aside) after the prefix.
    const std::string_view rest = std::string_view(version->text).substr(12);
    check(rest.find(std::to_string(version->major)) != std::string_view::npos &&
          rest.find(std::to_string(version->minor)) != std::string_view::npos);
  }

  const auto owner = orbel::remote_owner(address);
  if (!owner) return 0;
  check(!owner->empty() && owner->size() <= 95 && *owner != "." && *owner != "..");
  for (char c : *owner) check(is_owner_char(c));
  const std::string trimmed(orbel::trim_whitespace(address));
  check(trimmed.starts_with(*owner) || trimmed.find("/" + *owner) != std::string::npos ||
        trimmed.find("\\" + *owner) != std::string::npos);

  // The same address through the C form, into heap buffers of exact sizes.
  auto exact = std::make_unique<char[]>(owner->size() + 1);
  check(git_remote_owner(trimmed.c_str(), exact.get(), owner->size() + 1) == 1 && exact.get() == *owner);
  auto short_buffer = std::make_unique<char[]>(owner->size());
  check(git_remote_owner(trimmed.c_str(), short_buffer.get(), owner->size()) == 0 && short_buffer[0] == '\0');
  return 0;
}
