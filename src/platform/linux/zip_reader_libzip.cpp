#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "platform/handle.hpp"
#include "platform/zip_reader.hpp"

namespace orbel::platform {
namespace {

// libzip is loaded with the first archive rather than with the launcher: only
// an install reads archives, and loading it (and the libcrypto and libbz2 it
// brings) with every start cost a second start a fifth of its time.
struct Libzip {
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_get_error) file_get_error = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  std::string failure;  // why it could not be loaded; empty when it was
};

// Loaded once for the process and never unloaded.
const Libzip& libzip() {
  static const Libzip loaded = [] {
    Libzip zip;
    void* library = ::dlopen(ORBEL_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      zip.failure = ::dlerror();
      return zip;
    }
    const auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      if (!function && zip.failure.empty()) zip.failure = std::string(ORBEL_LIBZIP_SONAME) + " has no " + name;
    };
    bind(zip.fdopen, "zip_fdopen");
    bind(zip.discard, "zip_discard");
    bind(zip.name_locate, "zip_name_locate");
    bind(zip.fopen_index, "zip_fopen_index");
    bind(zip.stat_index, "zip_stat_index");
    bind(zip.fread, "zip_fread");
    bind(zip.fclose, "zip_fclose");
    bind(zip.file_get_error, "zip_file_get_error");
    bind(zip.error_init_with_code, "zip_error_init_with_code");
    bind(zip.error_strerror, "zip_error_strerror");
    bind(zip.error_fini, "zip_error_fini");
    return zip;
  }();
  return loaded;
}

std::string zip_error_text(zip_error_t* error) {
  std::string text = libzip().error_strerror(error);
  return text;
}

class LibzipEntry final : public ZipEntryReader {
 public:
  LibzipEntry(zip_file_t* file, std::uint64_t declared_size) : file_(file), declared_size_(declared_size) {}
  ~LibzipEntry() override { libzip().fclose(file_); }
  LibzipEntry(const LibzipEntry&) = delete;
  LibzipEntry& operator=(const LibzipEntry&) = delete;

  std::uint64_t declared_size() const override { return declared_size_; }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    zip_int64_t n = libzip().fread(file_, buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_text(libzip().file_get_error(file_)));
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
  std::uint64_t declared_size_;
};

class LibzipArchive final : public ZipArchive {
 public:
  explicit LibzipArchive(zip_t* archive) : archive_(archive) {}
  ~LibzipArchive() override { libzip().discard(archive_); }
  LibzipArchive(const LibzipArchive&) = delete;
  LibzipArchive& operator=(const LibzipArchive&) = delete;

  std::unique_ptr<ZipEntryReader> open_entry(std::string_view name) override {
    // A name with a NUL in it cannot be stored, and the lookup takes a C text.
    if (name.find('\0') != std::string_view::npos) return nullptr;
    const std::string key(name);
    // Raw bytes compared exactly: no case folding, no name-encoding guesses.
    zip_int64_t index = libzip().name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return nullptr;
    zip_stat_t stat;
    if (libzip().stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return nullptr;
    }
    zip_file_t* file = libzip().fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) return nullptr;
    return std::make_unique<LibzipEntry>(file, stat.size);
  }

 private:
  zip_t* archive_;
};

}  // namespace

Result<std::unique_ptr<ZipArchive>> open_zip_archive(const std::filesystem::path& path) {
  const Libzip& zip = libzip();
  if (!zip.failure.empty()) return fail("ZIP archives can't be read here: " + zip.failure);
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error("open " + path.string(), errno));
  int code = 0;
  zip_t* archive = zip.fdopen(fd.get(), ZIP_RDONLY, &code);
  if (archive) (void)fd.release();  // the archive owns it now
  if (!archive) {
    zip_error_t error;
    zip.error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    zip.error_fini(&error);
    return fail(std::move(text));
  }
  return std::unique_ptr<ZipArchive>(std::make_unique<LibzipArchive>(archive));
}

}  // namespace orbel::platform
