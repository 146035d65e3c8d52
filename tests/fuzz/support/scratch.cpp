/*
 * Gives fuzz targets one temporary folder per process and whole-file writes and reads, and aborts
 * with a message on stderr when the file system fails them.
 */
#include "support/scratch.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace orbel::fuzz {

const std::filesystem::path& scratch_folder() {
  // Never destroyed, so the exit handler can still read it.
  static const std::filesystem::path* const folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbel-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* made = new std::filesystem::path(pattern);
    // abort() runs no exit handlers, so a run stopped by a finding leaves its folder behind.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return made;
  }();
  return *folder;
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  // A failure here surfaces below: the file then can't be opened and the flush reports it.
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) {
    std::perror(path.c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace orbel::fuzz
