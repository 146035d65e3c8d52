#pragma once
// SHA-256 of files taken ahead of need. A start knows early which big files it
// will hash (its own launcher and the copy in bin, the pinned runtimes); each
// is hashed on a thread of its own once named, side by side with the others
// and with the git runs that come first, instead of one after another later.
//
// A digest taken ahead is handed out once, and only while the file still has
// the stamp it had both before and after it was read; otherwise the file is
// hashed again on the spot. One thread uses an object.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/answers_ahead.hpp"
#include "platform/fs.hpp"

namespace orbel {

class FileDigests {
 public:
  // Starts hashing each file that is not being hashed ahead already.
  void prefetch(std::span<const std::filesystem::path> files);

  // What sha256_file_hex gives for the file now.
  std::optional<std::string> sha256_file_hex(const std::filesystem::path& file);

  // Files hashed ahead whose digests were not asked for yet.
  std::size_t pending() const { return ahead_.pending(); }

 private:
  struct Hashed {
    std::optional<platform::FileStamp> before;
    std::optional<std::string> digest;
    std::optional<platform::FileStamp> after;
  };
  AnswersAhead<Hashed> ahead_;
};

}  // namespace orbel
