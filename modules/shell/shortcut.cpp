// The launcher's desktop entry and the search for another application's
// notification handler among the desktop entries.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace {

constexpr std::string_view kAppUserModelKey = "X-AppUserModelID";
constexpr std::string_view kToastActivatorKey = "X-ToastActivatorCLSID";
constexpr std::string_view kPeloraAppId = "com.pelora.app";
constexpr std::string_view kOrbelAppId = "com.quorend.orbel";
constexpr std::string_view kShortcutName = SHELL_ENTRY_NAME;
constexpr std::string_view kShortcutComment = "Orbel for Jaxo";
// The launcher's window class, so the desktop groups its windows under the entry.
constexpr std::string_view kWindowClass = "Orbel";
constexpr std::string_view kEntryExtension = ".desktop";
// Folders more than this many levels below the top are not entered.
constexpr unsigned kMaxDepth = 4;
constexpr std::size_t kTempNameCapacity = 96;
// ".Orbel-{pid}-{ticks}.desktop": the entry while it is written.
constexpr std::string_view kTempPrefix = ".Orbel-";
constexpr std::string_view kTempSuffix = ".desktop";

// The decimal number at the start of `text`, taken off it; false when there
// is none or it does not fit.
bool take_number(std::string_view& text, unsigned long long& value) {
  std::size_t digits = 0;
  value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const unsigned digit = static_cast<unsigned>(text[digits] - '0');
    if (value > (~0ULL - digit) / 10) return false;
    value = value * 10 + digit;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

char* heap_copy(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) std::abort();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The Desktop Entry escapes of a string value: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += value[i]; break;
    }
  }
  return out;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

constexpr std::string_view kEntryGroup = "[Desktop Entry]";

// The keys of the [Desktop Entry] group; the value of `key`, unescaped, or
// false when the group has no such key.
bool desktop_entry_value(std::string_view text, std::string_view key, std::string& value) {
  bool in_entry = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == kEntryGroup;
      continue;
    }
    if (!in_entry) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != key) continue;
    value = unescape_value(trim_blanks(line.substr(eq + 1)));
    return true;
  }
  return false;
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A GUID in its registry form, with or without braces, that is not all zeros.
bool is_nonzero_guid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!hex_digit(text[i])) {
      return false;
    } else if (text[i] != '0') {
      nonzero = true;
    }
  }
  return nonzero;
}

bool is_handler_entry(std::string_view text) {
  std::string app_id, activator;
  return desktop_entry_value(text, kAppUserModelKey, app_id) && !app_id.empty() &&
         equals_nocase(app_id, kPeloraAppId) &&
         desktop_entry_value(text, kToastActivatorKey, activator) && is_nonzero_guid(activator);
}

bool has_entry_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && equals_nocase(name.substr(dot), kEntryExtension);
}

struct Entry {
  std::string name;
  int kind;
};

int collect_entry(void* ctx, const char* name, int kind) {
  auto* entries = static_cast<std::vector<Entry>*>(ctx);
  entries->push_back({name, kind});
  return 0;
}

// The lines a desktop entry of this launcher carries and an earlier one may
// lack: each key with its value, gained only where the key is missing.
constexpr std::string_view kIconLine = "Icon=" SHELL_ICON_NAME "\n";
// The launcher ends its start's startup sequence, so desktops may show that
// a menu start is under way and hand it an id.
constexpr std::string_view kStartupNotifyLine = "StartupNotify=true\n";

// `lines` as the first keys of the text's [Desktop Entry] group; the rest
// stays as it was.
std::string with_lines(std::string_view text, std::string_view lines) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (trim_blanks(text.substr(at, end - at)) == kEntryGroup) {
      std::string out(text.substr(0, end));
      out += '\n';
      out += lines;
      if (nl != std::string_view::npos) out += text.substr(nl + 1);
      return out;
    }
    at = end + 1;
  }
  return std::string(text);
}

// The lines of this launcher's entry that `text` lacks.
std::string missing_lines(std::string_view text) {
  std::string value, lines;
  if (!desktop_entry_value(text, "Icon", value)) lines += kIconLine;
  if (!desktop_entry_value(text, "StartupNotify", value)) lines += kStartupNotifyLine;
  return lines;
}

int record_error(int* error, int failed) {
  if (error != nullptr) *error = failed > 0 ? failed : 0;
  return failed;
}

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// `bytes` in place at `path` through a temporary file beside it, which never
// stays behind; without `replace`, never over an entry that appeared
// meanwhile. 0, or what the failing operation gave (EEXIST when the
// temporary's name is taken: what is there is someone else's and stays).
int write_through_temporary(const shell_fs_ops* ops, const std::string& path, const std::string& bytes,
                            bool replace) {
  char temp_name[kTempNameCapacity];
  std::snprintf(temp_name, sizeof temp_name, "%.*s%lu-%llu%.*s", static_cast<int>(kTempPrefix.size()),
                kTempPrefix.data(), ops->pid, ops->ticks, static_cast<int>(kTempSuffix.size()), kTempSuffix.data());
  std::string temp = joined(folder_of(path), temp_name);
  if (ops->path_kind(ops->ctx, temp.c_str()) >= 0) return EEXIST;
  if (int failed = ops->create_new_file(ops->ctx, temp.c_str(), bytes.data(), bytes.size()); failed != 0) {
    // A name taken meanwhile is someone else's file.
    if (failed != EEXIST) ops->remove_file(ops->ctx, temp.c_str());
    return failed;
  }
  int moved = replace ? ops->rename_replace(ops->ctx, temp.c_str(), path.c_str())
                      : ops->rename_no_replace(ops->ctx, temp.c_str(), path.c_str());
  if (moved != 0) ops->remove_file(ops->ctx, temp.c_str());
  return moved;
}

// The file's text, or false when it cannot be read.
bool read_text(const shell_fs_ops* ops, const std::string& path, std::string& text) {
  std::size_t length = 0;
  char* bytes = ops->read_file(ops->ctx, path.c_str(), &length);
  if (bytes == nullptr) return false;
  text.assign(bytes, length);
  std::free(bytes);
  return true;
}

}  // namespace

extern "C" {

char* join_path(const char* folder, const char* name) noexcept {
  return heap_copy(joined(folder, name));
}

int find_app_shortcut(const shell_fs_ops* ops, const char* folder, unsigned depth) noexcept {
  std::vector<Entry> entries;
  int listed = ops->list_folder(ops->ctx, folder, collect_entry, &entries);
  if (listed == SHELL_LIST_MISSING) return 0;
  if (listed != SHELL_LIST_OK) return -1;
  for (const Entry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    std::string path = joined(folder, entry.name);
    if (entry.kind == SHELL_ENTRY_FOLDER) {
      if (depth >= kMaxDepth) continue;
      int found = find_app_shortcut(ops, path.c_str(), depth + 1);
      if (found != 0) return found;
    } else if (entry.kind == SHELL_ENTRY_FILE && has_entry_extension(entry.name)) {
      std::string text;
      if (read_text(ops, path, text) && is_handler_entry(text)) return 1;
    }
  }
  return 0;
}

int app_shortcut_present(const shell_fs_ops* ops, const char* user_applications,
                         const char* const* system_applications, size_t system_count) noexcept {
  if (user_applications == nullptr) return -1;
  int found = find_app_shortcut(ops, user_applications, 0);
  for (size_t i = 0; found == 0 && i < system_count; ++i) {
    found = find_app_shortcut(ops, system_applications[i], 0);
  }
  return found;
}

char* desktop_exec_value(const char* program) noexcept {
  std::string quoted = "\"";
  for (const char* p = program; *p != '\0'; ++p) {
    if (*p == '"' || *p == '`' || *p == '$' || *p == '\\') quoted += '\\';
    if (*p == '%') quoted += '%';
    quoted += *p;
  }
  quoted += '"';
  return heap_copy(quoted);
}

int parse_desktop_exec(const char* value, char*** args) noexcept {
  std::vector<std::string> parts;
  std::string current;
  bool in_word = false;
  bool quoted = false;
  for (const char* p = value; *p != '\0'; ++p) {
    char c = *p;
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        char next = p[1];
        if (next != '"' && next != '`' && next != '$' && next != '\\') return -1;
        current += next;
        ++p;
      } else if (c == '%' && p[1] == '%') {
        current += '%';
        ++p;
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) parts.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c == '%' && p[1] == '%') {
      current += '%';
      in_word = true;
      ++p;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (quoted) return -1;
  if (in_word) parts.push_back(std::move(current));
  char** out = static_cast<char**>(std::calloc(parts.size() + 1, sizeof(char*)));
  if (out == nullptr) std::abort();
  for (std::size_t i = 0; i < parts.size(); ++i) out[i] = heap_copy(parts[i]);
  *args = out;
  return static_cast<int>(parts.size());
}

void free_exec_args(char** args, int count) noexcept {
  if (args == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(args[i]);
  std::free(args);
}

int ensure_start_menu_shortcut(const shell_fs_ops* ops, const char* applications,
                               const char* launcher, const char* working_folder, int* error) noexcept {
  record_error(error, 0);
  if (applications == nullptr || launcher == nullptr || working_folder == nullptr) return -1;
  if (int failed = ops->make_folders(ops->ctx, applications); failed != 0) {
    record_error(error, failed);
    return -1;
  }
  std::string shortcut = joined(applications, kShortcutName);

  if (const int kind = ops->path_kind(ops->ctx, shortcut.c_str()); kind >= 0) {
    // Anything but exactly this launcher with no arguments is a different
    // entry, left as it is. Ours made before it had all its lines gains
    // them; a link (a dotfiles manager's) stays a link, and the file it
    // names is the one that changes.
    std::string file = shortcut;
    if (kind == SHELL_ENTRY_LINK) {
      char* target = ops->resolve_link(ops->ctx, shortcut.c_str());
      if (target == nullptr) return 1;
      file = target;
      std::free(target);
    }
    if (ops->path_kind(ops->ctx, file.c_str()) != SHELL_ENTRY_FILE) return 1;
    std::string text, exec;
    if (!read_text(ops, file, text) || !desktop_entry_value(text, "Exec", exec)) return 1;
    char** args = nullptr;
    int count = parse_desktop_exec(exec.c_str(), &args);
    bool same = count == 1 && std::strcmp(args[0], launcher) == 0;
    free_exec_args(args, count);
    if (!same) return 1;
    if (const std::string lines = missing_lines(text); !lines.empty()) {
      record_error(error, write_through_temporary(ops, file, with_lines(text, lines), true));
    }
    return 0;
  }

  char* exec = desktop_exec_value(launcher);
  std::string entry = "[Desktop Entry]\nType=Application\nName=Orbel\nComment=";
  entry += kShortcutComment;
  entry += "\nExec=" + escape_value(exec);
  entry += "\nPath=" + escape_value(working_folder);
  entry += "\nIcon=" SHELL_ICON_NAME;
  entry += "\nTerminal=false\nStartupNotify=true\nStartupWMClass=";
  entry += kWindowClass;
  entry += "\nX-AppUserModelID=";
  entry += kOrbelAppId;
  entry += "\n";
  std::free(exec);
  return record_error(error, write_through_temporary(ops, shortcut, entry, false)) == 0 ? 0 : -1;
}

unsigned long shortcut_temp_writer(const char* name) SHELL_NOEXCEPT {
  std::string_view text = name;
  if (!text.starts_with(kTempPrefix) || !text.ends_with(kTempSuffix)) return 0;
  text = text.substr(kTempPrefix.size(), text.size() - kTempPrefix.size() - kTempSuffix.size());
  unsigned long long pid = 0;
  unsigned long long ticks = 0;
  if (!take_number(text, pid) || text.empty() || text.front() != '-') return 0;
  text.remove_prefix(1);
  if (!take_number(text, ticks) || !text.empty() || pid > ~0UL) return 0;
  return static_cast<unsigned long>(pid);
}

}  // extern "C"
