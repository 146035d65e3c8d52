#pragma once
// A private folder for one test, removed with everything in it when the
// guard goes, also when an assertion ended the test early.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orbel::testing {

class TempFolder {
 public:
  // "orbel-{tag}-XXXXXX" under the system's temporary folder, by its real
  // path (a test compares it with paths the product resolved).
  explicit TempFolder(std::string_view tag = "test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("orbel-" + std::string(tag) + "-XXXXXX")).string();
    // A test without its folder would write where it runs: it stops here.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder from " + pattern);
    std::error_code ec;
    path_ = std::filesystem::canonical(pattern, ec);
    if (ec) path_ = pattern;
  }
  ~TempFolder() { remove(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& part) const { return path_ / part; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may leave a folder without write or search rights; its
    // contents must go all the same.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }

  std::filesystem::path path_;
};

}  // namespace orbel::testing
