#pragma once
// A private folder per test and the launcher log written into it; shared
// by the instance and slots tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.hpp"
#include "support/temp_folder.hpp"

namespace orbel::testing_support {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Sends this process's log lines to a file of the test's own folder.
class CapturedLog {
 public:
  explicit CapturedLog(const std::filesystem::path& folder) : path_(folder / "launcher.log") { init_log(path_, false); }
  std::string text() const { return read_text(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace orbel::testing_support
