// Desktop entries of other applications and an Orbel.desktop already in
// place, on any input, through file operations held in memory. The handler
// search answers 0 or 1 for any tree and finds a real handler entry added to
// it; the launcher's own entry, written for any launcher path, is found
// again for that path only, and an entry in place is never changed but for
// the lines that an entry of this launcher gains once, in the file a link
// there names.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

struct Node {
  int kind = SHELL_ENTRY_FILE;
  std::string bytes;
};

// Paths to nodes; a folder's children are the paths one segment below it.
struct Tree {
  std::map<std::string, Node> nodes;
  int writes = 0;
};

Tree& tree_of(void* ctx) { return *static_cast<Tree*>(ctx); }

int list_folder(void* ctx, const char* folder, shell_visit_fn visit, void* visit_ctx) {
  const Tree& tree = tree_of(ctx);
  auto found = tree.nodes.find(folder);
  if (found == tree.nodes.end()) return SHELL_LIST_MISSING;
  if (found->second.kind != SHELL_ENTRY_FOLDER) return SHELL_LIST_FAILED;
  const std::string prefix = std::string(folder) + "/";
  for (auto it = tree.nodes.lower_bound(prefix); it != tree.nodes.end() && it->first.starts_with(prefix); ++it) {
    const std::string name = it->first.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    if (visit(visit_ctx, name.c_str(), it->second.kind) != 0) break;
  }
  return SHELL_LIST_OK;
}

char* read_file(void* ctx, const char* path, size_t* length) {
  const Tree& tree = tree_of(ctx);
  auto found = tree.nodes.find(path);
  if (found == tree.nodes.end() || found->second.kind != SHELL_ENTRY_FILE) return nullptr;
  const std::string& bytes = found->second.bytes;
  char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  *length = bytes.size();
  return copy;
}

int path_kind(void* ctx, const char* path) {
  const Tree& tree = tree_of(ctx);
  auto found = tree.nodes.find(path);
  return found == tree.nodes.end() ? -1 : found->second.kind;
}

// A link's bytes are the path it names.
char* resolve_link(void* ctx, const char* path) {
  const Tree& tree = tree_of(ctx);
  std::string at = path;
  for (int hops = 0; hops < 8; ++hops) {
    auto found = tree.nodes.find(at);
    if (found == tree.nodes.end()) return nullptr;
    if (found->second.kind != SHELL_ENTRY_LINK) return strdup(at.c_str());
    at = found->second.bytes;
  }
  return nullptr;
}

int make_folders(void* ctx, const char* folder) {
  Tree& tree = tree_of(ctx);
  auto [it, made] = tree.nodes.try_emplace(folder, Node{SHELL_ENTRY_FOLDER, {}});
  return it->second.kind == SHELL_ENTRY_FOLDER ? 0 : -1;
}

int create_new_file(void* ctx, const char* path, const char* bytes, size_t length) {
  Tree& tree = tree_of(ctx);
  ++tree.writes;
  return tree.nodes.try_emplace(path, Node{SHELL_ENTRY_FILE, std::string(bytes, length)}).second ? 0 : -1;
}

int rename_no_replace(void* ctx, const char* from, const char* to) {
  Tree& tree = tree_of(ctx);
  auto source = tree.nodes.find(from);
  if (source == tree.nodes.end() || tree.nodes.contains(to)) return -1;
  Node node = std::move(source->second);
  tree.nodes.erase(source);
  tree.nodes.emplace(to, std::move(node));
  return 0;
}

int rename_replace(void* ctx, const char* from, const char* to) {
  Tree& tree = tree_of(ctx);
  auto source = tree.nodes.find(from);
  if (source == tree.nodes.end()) return -1;
  Node node = std::move(source->second);
  tree.nodes.erase(source);
  tree.nodes.insert_or_assign(to, std::move(node));
  return 0;
}

int remove_file(void* ctx, const char* path) { return tree_of(ctx).nodes.erase(path) == 1 ? 0 : -1; }

shell_fs_ops ops_for(Tree& tree) {
  return {&tree, list_folder, read_file, path_kind, resolve_link, make_folders, create_new_file, rename_no_replace,
          rename_replace, remove_file, 42, 7};
}

// A text without NUL bytes, which the C interface cannot carry.
std::string c_text(FuzzedDataProvider& input, std::size_t max) {
  std::string text = input.ConsumeRandomLengthString(max);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// `after` is `before` (or `before` and a line end, when it ended without
// one) with the icon line, the startup notification line, or both in that
// order, put in at one place.
bool added_one_block(const std::string& before, const std::string& after) {
  const std::string icon = "Icon=" SHELL_ICON_NAME "\n";
  const std::string notify = "StartupNotify=true\n";
  for (const std::string& base : {before, before + "\n"}) {
    for (const std::string& block : {icon, notify, icon + notify}) {
      if (after.size() != base.size() + block.size()) continue;
      std::size_t same = 0;
      while (same < base.size() && after[same] == base[same]) ++same;
      for (std::size_t at = same + 1; at-- > 0;) {
        if (after.compare(at, block.size(), block) == 0 &&
            after.compare(at + block.size(), std::string::npos, base, at) == 0) {
          return true;
        }
      }
    }
  }
  return false;
}

constexpr const char* kHandler =
    "[Desktop Entry]\nType=Application\nX-AppUserModelID=com.pelora.app\n"
    "X-ToastActivatorCLSID={2A1D5B0E-1F7C-4E7B-9C61-0D8C6F3B2A11}\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  // Any tree of entries under /apps: each new node goes below a folder made
  // before it.
  Tree search;
  std::vector<std::string> folders = {"/apps"};
  search.nodes["/apps"] = {SHELL_ENTRY_FOLDER, {}};
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& parent = folders[input.ConsumeIntegralInRange<std::size_t>(0, folders.size() - 1)];
    std::string name = c_text(input, 24);
    std::erase(name, '/');
    if (name.empty() || name == "." || name == "..") continue;
    const int kind = input.ConsumeIntegralInRange<int>(SHELL_ENTRY_FILE, SHELL_ENTRY_OTHER);
    const std::string path = parent + "/" + name;
    if (!search.nodes.try_emplace(path, Node{kind, input.ConsumeRandomLengthString(400)}).second) continue;
    if (kind == SHELL_ENTRY_FOLDER) folders.push_back(path);
  }
  shell_fs_ops ops = ops_for(search);
  const int found = find_app_shortcut(&ops, "/apps", 0);
  check(found == 0 || found == 1);
  if (search.nodes.try_emplace("/apps/~handler~.desktop", Node{SHELL_ENTRY_FILE, kHandler}).second) {
    check(find_app_shortcut(&ops, "/apps", 0) == 1);
  }

  // An entry in place with any text, or a link to a file with it: judged,
  // never changed, except that one of this launcher gains the lines it
  // lacks in one write and is then found again. A link stays the same link.
  const std::string launcher = c_text(input, 300);
  const std::string working_folder = c_text(input, 100);
  const bool linked = input.ConsumeBool();
  const std::string file = linked ? "/dots/orbel.desktop" : "/menu/Orbel.desktop";
  Tree existing;
  existing.nodes["/menu"] = {SHELL_ENTRY_FOLDER, {}};
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (linked) {
    existing.nodes["/dots"] = {SHELL_ENTRY_FOLDER, {}};
    existing.nodes["/menu/Orbel.desktop"] = {SHELL_ENTRY_LINK, file};
  }
  existing.nodes[file] = {SHELL_ENTRY_FILE, text};
  const std::size_t node_count = existing.nodes.size();
  ops = ops_for(existing);
  int error = -5;
  const int judged = ensure_start_menu_shortcut(&ops, "/menu", launcher.c_str(), working_folder.c_str(), &error);
  check((judged == 0 || judged == 1) && error == 0 && existing.nodes.size() == node_count);
  check(!linked || (existing.nodes["/menu/Orbel.desktop"].kind == SHELL_ENTRY_LINK &&
                    existing.nodes["/menu/Orbel.desktop"].bytes == file));
  const std::string after = existing.nodes[file].bytes;
  if (existing.writes == 0) {
    check(after == text);
  } else {
    check(judged == 0 && existing.writes == 1 && added_one_block(text, after));
    check(ensure_start_menu_shortcut(&ops, "/menu", launcher.c_str(), working_folder.c_str(), nullptr) == 0);
    check(existing.writes == 1 && existing.nodes[file].bytes == after);
  }

  // The launcher's own entry for this path: written once, then found.
  if (launcher.empty()) return 0;
  Tree fresh;
  ops = ops_for(fresh);
  check(ensure_start_menu_shortcut(&ops, "/menu", launcher.c_str(), working_folder.c_str(), nullptr) == 0);
  check(fresh.writes == 1 && fresh.nodes.size() == 2 && fresh.nodes.contains("/menu/Orbel.desktop"));
  check(ensure_start_menu_shortcut(&ops, "/menu", launcher.c_str(), working_folder.c_str(), nullptr) == 0);
  const std::string other = launcher + "x";
  check(ensure_start_menu_shortcut(&ops, "/menu", other.c_str(), working_folder.c_str(), nullptr) == 1);
  check(fresh.writes == 1);

  // The command form alone: one argument, the program itself.
  char* exec = desktop_exec_value(launcher.c_str());
  char** args = nullptr;
  const int parsed = parse_desktop_exec(exec, &args);
  check(parsed == 1 && launcher == args[0]);
  free_exec_args(args, parsed);
  std::free(exec);
  return 0;
}
