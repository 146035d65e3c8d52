// Helpers of the fuzz targets whose code under test reads files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace orbel::fuzz {

// A private folder for this process, made on first use under $TMPDIR and
// removed when the process exits normally.
const std::filesystem::path& scratch_folder();

// Replaces the file's bytes (the folders on its way are made).
void put_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes; a file that cannot be read stops the run.
std::string read_file(const std::filesystem::path& path);

// Stops the run with a finding: libFuzzer reports the input that led here.
[[noreturn]] inline void finding() { std::abort(); }
inline void check(bool holds) {
  if (!holds) finding();
}

}  // namespace orbel::fuzz
