/*
 * Writes whole buffers to standard output, standard error or a file opened for appending. The two
 * stream writers drop any failure, while AppendFile::write() reports it as false.
 */
#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.hpp"
#include "platform/linux/descriptor_io.hpp"

namespace orbel::platform {

void write_standard_output(std::string_view bytes) { (void)write_fully(STDOUT_FILENO, bytes.data(), bytes.size()); }
void write_standard_error(std::string_view bytes) { (void)write_fully(STDERR_FILENO, bytes.data(), bytes.size()); }

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, even with several writers. A newly
  // created file is accessible to its owner alone.
  OwnedHandle fd(
      retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }));
  if (!fd) return std::unexpected(system_error(path.string(), errno));
  return AppendFile(std::move(fd));
}

bool AppendFile::write(std::string_view bytes) {
  return fd_.valid() && write_fully(fd_.get(), bytes.data(), bytes.size()) == 0;
}

}  // namespace orbel::platform
