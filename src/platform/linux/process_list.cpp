/*
 * Reads processes from /proc and ends those left behind in a folder by a launcher that is gone.
 * read_process() builds one entry from the stat file and the exe link, and list_processes() does
 * so for each numeric folder name. end_processes_in() narrows that list by sparing rules, owner,
 * location and the launcher tag in the environment. It then kills through handles bound to pid and
 * start time, and waits for them under one shared deadline.
 */
#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/child_process.hpp"
#include "platform/fs.hpp"
#include "platform/job.hpp"
#include "platform/linux/launcher_child_tag.hpp"
#include "platform/process_handle.hpp"

namespace orbel::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The fields after the command name, which may itself hold spaces and ")".
bool parse_stat(std::string_view stat, ProcessInfo& info, char& state) {
  auto open = stat.find('(');
  // Searching from the right copes with a name holding ")": in "12 (a) b) S 1" the name is "a) b"
  // and the rest starts at the state.
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  info.comm = std::string(stat.substr(open + 1, close - open - 1));
  std::string rest(stat.substr(close + 1));
  // Field 3 (state) is the first after the name; start time is field 22.
  std::vector<std::string_view> fields;
  std::string_view view(rest);
  std::size_t pos = 0;
  // Twenty fields suffice, since index 0 is field 3 and index 19 is therefore field 22.
  while (pos < view.size() && fields.size() < 20) {
    while (pos < view.size() && view[pos] == ' ') ++pos;
    auto end = view.find(' ', pos);
    if (end == std::string_view::npos) end = view.size();
    if (end > pos) fields.push_back(view.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 20 || fields[0].empty()) return false;
  state = fields[0][0];
  auto number = [](std::string_view text) { return std::strtoull(std::string(text).c_str(), nullptr, 10); };
  // An index here is the field number less three: parent is field 4, session field 6 and terminal
  // field 7.
  info.ppid = static_cast<std::uint32_t>(number(fields[1]));
  info.session = static_cast<std::uint32_t>(number(fields[3]));
  info.tty = static_cast<std::uint32_t>(number(fields[4]));
  info.start_time = number(fields[19]);
  return true;
}

std::string read_exe(const std::string& dir) {
  char buffer[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buffer, sizeof buffer);
  // A result that fills the buffer may have been cut short, so it is treated as unreadable rather
  // than used as a wrong path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this mark once the file has been unlinked. Removing it lets "/opt/app/tool
  // (deleted)" still match by folder and by name.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool inside(const std::string& path, const std::string& folder) {
  // The slash test keeps "/opt/app2/x" out of "/opt/app". The folder must come without a trailing
  // slash.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool owned_by_this_user(std::uint32_t pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// Whether the process was started by the child runner of a launcher that
// has ended (or descends from such a child): its environment carries the
// runner's variable naming that launcher. Children of a launcher that still
// runs, this one or another, are that launcher's to end.
bool child_of_ended_launcher(std::uint32_t pid) {
  // The entries are separated by NULs. A process whose environment can't be read counts as not
  // tagged, and so is left running.
  const auto environment = read_small_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environment) return false;
  const std::string tag = std::string(kLauncherChildVariable) + "=";
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    // The first entry with the tag decides, and later ones aren't looked at.
    if (entry.starts_with(tag)) return tagging_launcher_ended(entry.substr(tag.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// This process and every process above it.
std::vector<std::uint32_t> this_process_and_ancestors() {
  std::vector<std::uint32_t> line{static_cast<std::uint32_t>(::getpid())};
  while (line.back() > 1) {
    auto process = read_process(line.back());
    // The search for a repeated pid guarantees an end: parents are read one at a time, and a pid
    // reused in between could otherwise close a loop.
    if (!process || process->ppid == 0 || std::find(line.begin(), line.end(), process->ppid) != line.end()) break;
    line.push_back(process->ppid);
  }
  return line;
}

}  // namespace

// Falls back to the kernel's short command name, which is cut to 15 bytes, when the exe link
// couldn't be read.
std::string ProcessInfo::image_name() const {
  if (exe.empty()) return comm;
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(pid);
  auto stat = read_small_file(dir + "/stat");
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  char state = 0;
  // Zombies and dead processes still have a stat file but run nothing, so they are reported as no
  // process.
  if (!parse_stat(*stat, info, state) || state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  info.exe = read_exe(dir);
  return info;
}

std::optional<std::filesystem::path> process_working_folder(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto folder = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec || folder.empty()) return std::nullopt;
  return folder;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> result;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return result;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Skips the entries of /proc that aren't processes; the check after strtoul() then demands
    // digits to the end of the name.
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || pid > UINT32_MAX) continue;
    // A process may end between the folder read and this call; it is then just left out.
    if (auto info = read_process(static_cast<std::uint32_t>(pid))) result.push_back(std::move(*info));
  }
  ::closedir(dir);
  std::sort(result.begin(), result.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return result;
}


std::vector<ProcessInfo> end_processes_in(const std::filesystem::path& folder, const std::vector<std::uint32_t>& spared,
                                          std::chrono::milliseconds limit) {
  std::error_code ec;
  // The exe and cwd links give resolved paths, so the folder is resolved too, or a symlink in it
  // would prevent a match.
  const std::string root = std::filesystem::weakly_canonical(folder, ec).string();
  std::vector<ProcessInfo> ended;
  // An empty root would make inside() accept every absolute path, and "/" would match each process
  // working in the root folder.
  if (ec || root.empty() || root == "/") return ended;
  const auto line = this_process_and_ancestors();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto this_program = read_process(self);
  // Spares direct children, processes with a controlling terminal, job keepers, those sharing this
  // program's image name, this process with its ancestors, and the pids the caller named.
  auto is_spared = [&](const ProcessInfo& p) {
    return p.ppid == self || p.tty != 0 || p.comm == kJobKeeperRole ||
           (this_program && p.image_name() == this_program->image_name()) ||
           std::find(line.begin(), line.end(), p.pid) != line.end() ||
           std::find(spared.begin(), spared.end(), p.pid) != spared.end();
  };
  std::vector<ProcessHandle> ending;
  for (const auto& p : list_processes()) {
    if (is_spared(p) || !owned_by_this_user(p.pid)) continue;
    const auto cwd = process_working_folder(p.pid);
    // Either place is enough: a tool installed elsewhere counts if it works inside the folder, as
    // does a program from the folder that works elsewhere.
    if (!inside(p.exe, root) && !(cwd && inside(cwd->string(), root))) continue;
    // What the user or the application runs there stays: only what the
    // child runner of an earlier launcher that has ended started is its to
    // end.
    if (!child_of_ended_launcher(p.pid)) continue;
    // Bound to the process listed: a later one with its id is never hit.
    auto handle = ProcessHandle::open(p.pid, p.start_time);
    if (!handle || !handle->send(ProcessSignal::kKill)) continue;
    // Recorded once the kill is sent, so the returned list can include a process that hasn't ended
    // by the limit.
    ended.push_back(p);
    ending.push_back(std::move(*handle));
  }
  // All kills go out before the first wait, and the waits share the limit: with 500 ms, a first
  // wait of 200 ms leaves 300 ms for the rest. Past the deadline the remaining handles are just
  // polled.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& handle : ending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)handle.wait_ended(std::max(left, std::chrono::milliseconds(0)));
  }
  return ended;
}

}  // namespace orbel::platform
