#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string>

#include "platform/handle.hpp"
#include "platform/zip_reader.hpp"

namespace orbel::platform {
namespace {

std::string zip_error_text(zip_error_t* error) {
  std::string text = ::zip_error_strerror(error);
  return text;
}

class LibzipEntry final : public ZipEntryReader {
 public:
  explicit LibzipEntry(zip_file_t* file) : file_(file) {}
  ~LibzipEntry() override { ::zip_fclose(file_); }
  LibzipEntry(const LibzipEntry&) = delete;
  LibzipEntry& operator=(const LibzipEntry&) = delete;

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    zip_int64_t n = ::zip_fread(file_, buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_text(::zip_file_get_error(file_)));
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
};

class LibzipArchive final : public ZipArchive {
 public:
  explicit LibzipArchive(zip_t* archive) : archive_(archive) {}
  ~LibzipArchive() override { ::zip_discard(archive_); }
  LibzipArchive(const LibzipArchive&) = delete;
  LibzipArchive& operator=(const LibzipArchive&) = delete;

  std::unique_ptr<ZipEntryReader> open_entry(std::string_view name) override {
    // A name with a NUL in it cannot be stored, and the lookup takes a C text.
    if (name.find('\0') != std::string_view::npos) return nullptr;
    const std::string key(name);
    // Raw bytes compared exactly: no case folding, no name-encoding guesses.
    zip_int64_t index = ::zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return nullptr;
    zip_file_t* file = ::zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) return nullptr;
    return std::make_unique<LibzipEntry>(file);
  }

 private:
  zip_t* archive_;
};

}  // namespace

Result<std::unique_ptr<ZipArchive>> open_zip_archive(const std::filesystem::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error("open " + path.string(), errno));
  int code = 0;
  zip_t* archive = ::zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (archive) (void)fd.release();  // the archive owns it now
  if (!archive) {
    zip_error_t error;
    ::zip_error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    ::zip_error_fini(&error);
    return fail(std::move(text));
  }
  return std::unique_ptr<ZipArchive>(std::make_unique<LibzipArchive>(archive));
}

}  // namespace orbel::platform
