/*
 * Copies one archive entry to a partial file beside the destination, syncs it, and renames it into
 * place, so the destination's name shows either the old file or the complete new one. The order
 * matters: contents reach the disk before the name does.
 */
#include "install/zip_member.hpp"

#include <algorithm>
#include <array>

#include "core/files.hpp"
#include "platform/file_write.hpp"
#include "platform/fs.hpp"
#include "platform/zip_reader.hpp"

namespace orbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 17;

Result<void> system_failure(const Error& error) {
  // Without a system error number the error's own text is the only cause known, so it is passed on
  // unchanged.
  if (error.code == 0) return std::unexpected(error);
  return fail(system_error_text(error.code), error.code);
}

}  // namespace

Result<void> extract_zip_member(const fs::path& archive_path, std::string_view entry, const fs::path& destination,
                                unsigned mode) {
  auto archive = platform::open_zip_archive(archive_path);
  if (!archive) return system_failure(archive.error());

  auto reader = (*archive)->open_entry(entry);
  if (!reader) return fail("the archive has no " + std::string(entry));

  const fs::path partial = destination.string() + ".partial";
  platform::NewFile out;
  if (auto made = out.create(partial, mode); !made) return system_failure(made.error());

  // The entry is read at most one byte past its declared size: data that
  // inflates beyond it is refused before it can fill the disk, not after.
  const std::uint64_t declared = reader->declared_size();
  std::uint64_t copied = 0;
  std::array<std::byte, kCopyChunk> buffer;
  for (;;) {
    // With 10 bytes declared the first read asks for 11. Once 10 are copied the next asks for 1,
    // which returns nothing at a proper end. copied never exceeds declared here, so the
    // subtraction can't wrap.
    const std::uint64_t ask = std::min<std::uint64_t>(declared - copied, buffer.size() - 1) + 1;
    auto got = reader->read(std::span(buffer.data(), static_cast<std::size_t>(ask)));
    if (!got) return system_failure(got.error());
    if (*got == 0) break;
    copied += *got;
    if (copied > declared) {
      out = platform::NewFile();  // closed before its name is removed
      remove_path(partial);
      return fail(std::string(entry) + " in the archive is larger than its declared " + std::to_string(declared) +
                  " bytes");
    }
    if (auto written = out.write(std::span(buffer.data(), *got)); !written) return system_failure(written.error());
  }
  if (auto closed = out.sync_and_close(); !closed) return system_failure(closed.error());

  if (auto moved = rename_with_retry(partial, destination); !moved) return system_failure(moved.error());
  fs::path folder = destination.parent_path();
  // Makes the rename itself durable. A bare file name has an empty parent, meaning the working
  // folder.
  platform::sync_directory(folder.empty() ? fs::path(".") : folder);
  return {};
}

}  // namespace orbel
