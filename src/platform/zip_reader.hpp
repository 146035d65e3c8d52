#pragma once
// Reading one entry of a ZIP archive: the central directory (single disk,
// with or without ZIP64 records), lookup by exact name, and the entry's bytes
// (stored or deflated) with its CRC-32 checked at the end of the data.
// Encrypted entries are never opened: no password is ever given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace orbel::platform {

class ZipEntryReader {
 public:
  virtual ~ZipEntryReader() = default;
  // The uncompressed size the central directory gives for the entry.
  virtual std::uint64_t declared_size() const = 0;
  // Bytes read; 0 at the end of the entry, after its CRC-32 matched. A
  // mismatch or damaged data is an error with the reader's text.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

class ZipArchive {
 public:
  virtual ~ZipArchive() = default;
  // The entry whose stored name is exactly `name`, byte for byte; none when
  // there is no such entry or it cannot be read (encrypted, an unsupported
  // method, a local header that cannot be read).
  virtual std::unique_ptr<ZipEntryReader> open_entry(std::string_view name) = 0;
};

// Opening the file fails with the system error (its code set); reading the
// central directory fails with the reader's text (code 0).
Result<std::unique_ptr<ZipArchive>> open_zip_archive(const std::filesystem::path& path);

}  // namespace orbel::platform
