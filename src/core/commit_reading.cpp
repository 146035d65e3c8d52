/*
 * Finds the commit of a checkout in two separate ways: by parsing HEAD and the refs under .git
 * without starting a program, or by running git rev-parse. Either way a text is returned only once
 * is_commit_id accepts it, and a failure along the way comes back as none. The file route tries
 * HEAD itself, then the loose ref, then packed-refs, and stops at the first id. A third check
 * tells whether a folder holds the application's entry file.
 */
#include "core/commit_reading.hpp"

#include <string_view>
#include <system_error>

#include "base/exit_status.hpp"
#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace orbel {

namespace {

constexpr std::string_view kRefPrefix = "ref: ";
constexpr std::string_view kAppEntry = "packages/desktop-tesk/host/main.tsx";

// A name that, joined to the .git folder, stays inside its refs folder: it
// starts with "refs/" and has no "." or ".." component. Other names (HEAD
// could say "ref: ../../somewhere") are only looked up in packed-refs.
bool is_loose_ref_name(std::string_view name) {
  if (!name.starts_with("refs/")) return false;
  // Checks the name piece by piece: "refs/heads/../x" gives "refs", "heads" and "..", and is
  // refused at the third. Setting start one past the end of the name is what ends the loop.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Expects "id name" on each line. A header line fails because "#" is no commit id, and a peeled
// "^id" line because it has no space.
std::optional<std::string> packed_ref_commit(const std::filesystem::path& git_dir, std::string_view name) {
  const auto packed = read_file_bytes(git_dir / "packed-refs");
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the last line would be read forever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    if (line.substr(space + 1) == name && is_commit_id(line.substr(0, space))) {
      return std::string(line.substr(0, space));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_head_commit(const std::filesystem::path& checkout) {
  const std::filesystem::path git_dir = checkout / ".git";
  std::error_code ec;
  if (!std::filesystem::is_directory(git_dir, ec)) return std::nullopt;

  const auto head_bytes = read_file_bytes(git_dir / "HEAD");
  if (!head_bytes) return std::nullopt;
  const std::string_view head = trim_whitespace(*head_bytes);
  // A detached HEAD holds the id itself.
  if (is_commit_id(head)) return std::string(head);
  if (!head.starts_with(kRefPrefix)) return std::nullopt;

  const std::string_view name = head.substr(kRefPrefix.size());
  if (is_loose_ref_name(name)) {
    // The loose file goes first because git updates it and can leave an older id in packed-refs.
    // If it is missing or holds no id, the packed entry decides.
    if (const auto loose = read_file_bytes(git_dir / std::filesystem::path(std::string(name)))) {
      const std::string_view id = trim_whitespace(*loose);
      if (is_commit_id(id)) return std::string(id);
    }
  }
  return packed_ref_commit(git_dir, name);
}

std::optional<std::string> git_head_commit(const std::filesystem::path& git_exe,
                                           const std::filesystem::path& checkout) {
  platform::ChildSpec spec;
  // The ^{commit} suffix makes git resolve HEAD to a commit object, and --verify makes it fail
  // unless exactly one object is named.
  spec.argv = {git_exe.string(), "rev-parse", "--verify", "HEAD^{commit}"};
  spec.env = platform::environment_entries();
  spec.cwd = checkout;
  spec.out.kind = platform::ChildOutput::kCapture;
  spec.err.kind = platform::ChildOutput::kDiscard;
  const auto result = platform::run_child(spec);
  // Output counts only after a normal exit with code 0; what a timed-out or killed git printed is
  // dropped.
  if (!result || result->timed_out || result->status.kind != ExitStatus::kExited || result->status.code != 0) {
    return std::nullopt;
  }
  const std::string text = lossy_utf8(result->out);
  const std::string_view id = trim_whitespace(text);
  if (!is_commit_id(id)) return std::nullopt;
  // The id is a view into text, so it is copied before text goes.
  return std::string(id);
}

bool is_app_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  // Follows links, so a link to a file passes and a dangling one does not.
  const auto status = std::filesystem::status(folder / kAppEntry, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_directory(status);
}

}  // namespace orbel
