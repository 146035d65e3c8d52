#pragma once
// Files the launcher owns: atomic replacement, retried renames, link-safe
// removal, and whole-file reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/json.hpp"

namespace orbel {

namespace fs = std::filesystem;

// Writes `bytes` to a new temporary file beside `target` (".{name}.tmp-{pid}-{ms}"),
// flushes it and moves it over the target. Readers see the old content or the
// new, never a part. Creates missing parent folders.
Result<void> write_file_atomic(const fs::path& target, std::string_view bytes);

// A fresh name for a temporary file or folder beside `target`:
// ".{name}.tmp-{pid}-{ms}", unique within this process.
fs::path temp_path_beside(const fs::path& target);

// The process id in a temporary name that `temp_path_beside` made for a
// target named `target_name`; none for any other name.
std::optional<std::uint32_t> temp_writer_pid(std::string_view entry, std::string_view target_name);

// The process id in any temporary name that `temp_path_beside` makes; none
// for any other name.
std::optional<std::uint32_t> atomic_write_temp_owner(std::string_view file_name);

// Removes, beside `target`, whatever `temp_path_beside` named for it (a file
// or a whole folder, never followed if a link) whose writing process has
// ended: what a writer killed before its rename left.
void remove_temporaries_of_ended_writers(const fs::path& target);

// rename() over the target, retried on transient errors with pauses of
// 50, 100, 150, 200 and 250 ms (six attempts at most).
Result<void> rename_with_retry(const fs::path& from, const fs::path& to);

// rename() that fails with EEXIST instead of replacing what is at `to`.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to);

// The error of a step that wrote into `folder` and failed without a system
// error of its own (a child program reports only text): of the disk-full
// kind when the text (the child's own words) says no space or quota was
// left, or when the file system there has no room left, since a writer that
// ran out of room leaves it so.
Error failure_writing_in(const fs::path& folder, std::string text);

// Sets a child's environment ("NAME=value" entries) so that the child says
// what went wrong untranslated, as `failure_writing_in` reads it, whatever
// the user's language: LC_ALL=C.UTF-8, and no LANGUAGE, which gettext
// prefers to LC_ALL for every locale but "C". For children whose words are
// read for a cause; their words reach the log as they wrote them.
void use_untranslated_messages(std::vector<std::string>& env);

// Removes whatever is at `path`; a link is removed, never followed; never
// crosses into another mount. Best effort: errors are ignored.
void remove_path(const fs::path& path);

// The whole file; the error says why not (of the not-found kind when the
// file is missing).
Result<std::string> read_file_bytes(const fs::path& path);

// The document; the error says why not: the file is missing or unreadable
// (the read's own error), or its bytes are not JSON (the error names the file).
Result<Json> read_json_file(const fs::path& path, JsonReadOptions options = {});

// True when the path itself (not following a link) is a symbolic link.
bool is_link(const fs::path& path);

// True when something is at the path, following links.
bool path_exists(const fs::path& path);

}  // namespace orbel
