#pragma once
// The process's standard output and error, and a file kept open for
// appending (the launcher log).

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

// Each writes all bytes with as few system calls as the stream allows;
// errors, a closed stream and a process without the stream are ignored.
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);

// A file opened for appending, created when missing; other processes may
// read, write, rename and delete it meanwhile. Closed on destruction.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&&) noexcept = default;
  AppendFile& operator=(AppendFile&&) noexcept = default;

  static Result<AppendFile> open(const std::filesystem::path& path);

  bool is_open() const { return fd_.valid(); }
  // Appends all bytes; false when any could not be written.
  bool write(std::string_view bytes);

 private:
  explicit AppendFile(OwnedHandle fd) : fd_(std::move(fd)) {}
  OwnedHandle fd_;
};

}  // namespace orbel::platform
