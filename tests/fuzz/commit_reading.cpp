// A checkout's .git folder made from the input (HEAD, one loose reference and
// packed-refs, split at NUL bytes): no crash, and whatever is read is a
// commit id.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/commit_reading.hpp"
#include "core/text.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

std::string_view next_part(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view head = next_part(rest);
  const std::string_view loose = next_part(rest);
  const std::string_view packed = rest;

  const auto checkout = orbel::fuzz::scratch_folder() / "checkout";
  const auto git = checkout / ".git";
  std::error_code ignored;
  std::filesystem::remove_all(git, ignored);
  orbel::fuzz::put_file(git / "HEAD", head);
  if (!loose.empty()) orbel::fuzz::put_file(git / "refs" / "heads" / "main", loose);
  if (!packed.empty()) orbel::fuzz::put_file(git / "packed-refs", packed);

  if (const auto commit = orbel::read_head_commit(checkout)) check(orbel::is_commit_id(*commit));
  return 0;
}
