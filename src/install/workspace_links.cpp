/*
 * Recreates the links listed in a prebuilt tree's marker. Each entry is checked as text, then as a
 * normalized path, then with the links on disk resolved, and only after that is anything created.
 * Entries are handled in order, so a link made for one entry counts when the next is resolved.
 * Running it again is harmless to finished entries: correct links and anything that is not a link
 * are left as they are.
 */
#include "install/workspace_links.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A colon anywhere is refused, which covers drive prefixes such as "C:x". A ".." passes here and
// is judged once the path is joined and normalized.
bool is_relative_text(std::string_view text) {
  return !text.empty() && text.front() != '/' && text.front() != '\\' &&
         text.find(':') == std::string_view::npos;
}

// `inner` is `outer` or lies below it, by whole components.
bool at_or_below(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps "/a/bc" from counting as below "/a/b", which a comparison of text
  // prefixes would allow.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

bool strictly_below(const fs::path& inner, const fs::path& outer) {
  return at_or_below(inner, outer) && normalize_lexically(inner) != normalize_lexically(outer);
}

// The path with every link in its existing part resolved; the path itself
// when that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : normalize_lexically(out);
}

}  // namespace

Result<void> apply_prebuilt_links(const fs::path& tree) {
  auto marker = read_json_file(tree / kPrebuiltMarkerName);
  if (!marker) return {};
  return make_workspace_junctions(tree, *marker);
}

Result<void> make_workspace_junctions(const fs::path& tree, const Json& marker) {
  if (!marker.is_object()) return {};
  auto links = marker.find("links");
  if (links == marker.end() || !links->is_array() || links->empty()) return {};

  std::error_code ec;
  // The root must be free of links itself: the checks below compare it with resolved paths, which
  // would all seem outside if the tree were reached through a link.
  fs::path root = fs::canonical(tree, ec);
  root = normalize_lexically(ec ? tree : root);
  int made = 0;

  for (const Json& element : *links) {
    auto path_it = element.is_object() ? element.find("path") : element.end();
    auto target_it = element.is_object() ? element.find("target") : element.end();
    if (!element.is_object() || path_it == element.end() || !path_it->is_string() ||
        target_it == element.end() || !target_it->is_string()) {
      return fail("a link in the bundle marker has no path or target");
    }
    const std::string path_text = path_it->get<std::string>();
    const std::string target_text = target_it->get<std::string>();
    const std::string quoted = path_text + " -> " + target_text;
    if (!is_relative_text(path_text) || !is_relative_text(target_text)) {
      return fail("the bundle link " + quoted + " isn't relative");
    }

    const fs::path link = normalize_lexically(root / slashes(path_text));
    const fs::path base = link.has_parent_path() ? link.parent_path() : root;
    // The target is relative to the link's own folder, not the root: "node_modules/@x/y" with
    // "../../packages/y" leads to "packages/y" in the tree.
    const fs::path target = normalize_lexically(base / slashes(target_text));
    // The link may not be the root itself, but a target may.
    if (!strictly_below(link, root) || !at_or_below(target, root)) {
      return fail("the bundle link " + quoted + " leaves the bundle");
    }
    // The names alone can be inside while a link on the way leads out.
    if (!at_or_below(resolved(link.parent_path()), root) || !at_or_below(resolved(target), root)) {
      return fail("the bundle link " + quoted + " leaves the bundle");
    }

    const auto existing = fs::symlink_status(link, ec);
    if (!ec && existing.type() != fs::file_type::not_found) {
      // A real file or folder under the link's name is kept, including a file copied here by an
      // earlier run.
      if (existing.type() != fs::file_type::symlink) continue;
      fs::path stored = fs::read_symlink(link, ec);
      // Links are stored with the full target path, so after the tree has moved they no longer
      // compare equal and are made anew.
      if (!ec && normalize_lexically(stored) == target && fs::is_directory(target, ec)) continue;
      // Removes the link alone, not what it points at.
      fs::remove(link, ec);
    }

    if (auto parent = platform::create_directories(link.parent_path()); !parent) {
      return fail(lossy_utf8(link.parent_path().string()) + ": " + system_error_text(parent.error().code),
                  parent.error().code);
    }
    // Follows links, so a target that is a link is judged by what it leads to; a missing one ends
    // in the last branch.
    const auto kind = fs::status(target, ec).type();
    if (kind == fs::file_type::directory) {
      fs::create_directory_symlink(target, link, ec);
      if (ec) return fail("could not link " + path_text + " to " + target_text + ": " +
                          system_error_text(ec.value()), ec.value());
    } else if (kind == fs::file_type::regular) {
      fs::copy_file(target, link, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("could not copy " + target_text + " to " + path_text + ": " + system_error_text(ec.value()),
                          ec.value());
    } else {
      return fail("the bundle link " + path_text + " points at " + target_text + ", which the bundle doesn't have");
    }
    ++made;
  }
  if (made > 0) log_line("install: made " + std::to_string(made) + " workspace link(s) as symbolic links");
  return {};
}

}  // namespace orbel
