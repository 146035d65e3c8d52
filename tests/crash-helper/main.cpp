// Runs one install operation and kills itself, with everything it started,
// by SIGKILL the moment a watched path shows the operation is under way: a
// launcher ended at the worst time, for the tests of what it leaves behind.
//
//   install-crash-helper WATCH MIN_BYTES fetch SOURCE DEST PIN
//   install-crash-helper WATCH MIN_BYTES fetch-leaving-children SOURCE DEST PIN
//   install-crash-helper WATCH MIN_BYTES extract ARCHIVE ENTRY DEST
//   install-crash-helper WATCH MIN_BYTES toolkit ROOT
//
// WATCH is a file that must hold at least MIN_BYTES, or a folder that must
// exist. Exit 0 when the operation ended first, 1 when it failed. With
// "fetch-leaving-children" only this process is killed, as kill -9 of a
// launcher leaves its curl running.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "install/git_toolkit.hpp"
#include "install/pinned_download.hpp"
#include "install/zip_member.hpp"

namespace {

bool under_way(const std::string& watch, long long min_bytes) {
  struct stat st;
  if (::stat(watch.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || st.st_size >= min_bytes;
}

// Every process this one started, each in its own process group.
void kill_children_and_self() {
  const std::string self = std::to_string(::getpid());
  if (DIR* tasks = ::opendir(("/proc/" + self + "/task").c_str())) {
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream children("/proc/" + self + "/task/" + task->d_name + "/children");
      for (long pid; children >> pid;) {
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    ::closedir(tasks);
  }
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string watch = argv[1];
  const long long min_bytes = std::stoll(argv[2]);
  const std::string op = argv[3];
  std::vector<std::string> args(argv + 4, argv + argc);

  const bool leave_children = op == "fetch-leaving-children";
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (under_way(watch, min_bytes)) {
        if (leave_children) ::kill(::getpid(), SIGKILL);
        kill_children_and_self();
      }
      std::this_thread::yield();
    }
  });

  orbel::Result<void> result;
  if ((op == "fetch" || leave_children) && args.size() == 3) {
    result = orbel::fetch_pinned(args[0], args[1], args[2]);
  } else if (op == "extract" && args.size() == 3) {
    result = orbel::extract_zip_member(args[0], args[1], args[2]);
  } else if (op == "toolkit" && args.size() == 1) {
    orbel::InstallContext context;
    context.layout.root = args[0];
    if (!orbel::ensure_git_toolkit(context)) result = orbel::fail("no git");
  } else {
    return 2;
  }
  watcher.request_stop();
  watcher.join();
  if (!result) std::fprintf(stderr, "%s\n", result.error().text.c_str());
  return result ? 0 : 1;
}
