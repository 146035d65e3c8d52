#pragma once
// Files of a test's own folder: whole-file writes and reads, counting a
// text's occurrences, and the launcher log sent into the folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.hpp"

namespace orbel::testing {

// Replaces the file's bytes, making the folders on its way.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The names in the folder, sorted; none when it cannot be listed.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Sends this process's log lines to "launcher.log" in `folder`.
class CapturedLog {
 public:
  explicit CapturedLog(const std::filesystem::path& folder) : path_(folder / "launcher.log") {
    init_log(path_, false);
  }
  std::string text() const { return read_file(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace orbel::testing
