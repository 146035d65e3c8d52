// Any bytes as a ZIP archive, with the names the install looks up: a member
// comes out whole or not at all. When the extraction succeeds the file is in
// place, no partial file is left, and reading the member again in odd-sized
// pieces gives the same bytes; when it fails nothing is under the name.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "install/zip_member.hpp"
#include "platform/zip_reader.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;
namespace fs = std::filesystem;

namespace {

// The whole member through the reader, in pieces of 1 to 7 bytes and then
// larger ones, so every buffer boundary of the reader is crossed.
std::string read_in_pieces(const fs::path& archive, std::string_view name) {
  auto opened = orbel::platform::open_zip_archive(archive);
  check(opened.has_value());
  auto reader = (*opened)->open_entry(name);
  check(reader != nullptr);
  std::string bytes;
  std::byte buffer[4096];
  for (std::size_t piece = 1;; piece = piece % 7 + 1) {
    const std::size_t want = bytes.size() < 64 ? piece : sizeof buffer;
    auto got = reader->read(std::span(buffer, want));
    check(got.has_value() && *got <= want);
    if (*got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = orbel::fuzz::scratch_folder();
  const fs::path archive = folder / "archive.zip";
  orbel::fuzz::put_file(archive, {reinterpret_cast<const char*>(data), size});

  for (const std::string_view name : {"bin/payload", "Tool"}) {
    const fs::path destination = folder / "member";
    const fs::path partial = folder / "member.partial";
    std::error_code ignored;
    fs::remove(destination, ignored);
    fs::remove(partial, ignored);

    auto extracted = orbel::extract_zip_member(archive, name, destination);
    if (!extracted) {
      check(!extracted.error().text.empty());
      check(!fs::exists(destination));
      continue;
    }
    check(!fs::exists(partial));
    struct stat info{};
    check(::stat(destination.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0);
    std::string placed = orbel::fuzz::read_file(destination);
    check(read_in_pieces(archive, name) == placed);
  }
  return 0;
}
