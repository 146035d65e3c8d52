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
// "fetch-leaving-children" the job keeper of this process's children is
// killed first and then only this process, so its curl runs on, as one left
// by a launcher whose keeper was killed too.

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
#include "platform/job.hpp"
#include "install/pinned_download.hpp"
#include "install/zip_member.hpp"

namespace {

bool under_way(const std::string& watch, long long min_bytes) {
  struct stat st;
  if (::stat(watch.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || st.st_size >= min_bytes;
}

std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  if (DIR* tasks = ::opendir(("/proc/" + self + "/task").c_str())) {
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream listed("/proc/" + self + "/task/" + task->d_name + "/children");
      for (long pid; listed >> pid;) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(tasks);
  }
  return found;
}

// Every process this one started, each in a group of its own, at once: the
// test goes on knowing that nothing of the operation still runs.
void kill_children_and_self() {
  for (pid_t pid : children()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  ::kill(::getpid(), SIGKILL);
}

void kill_keeper_and_self() {
  for (pid_t pid : children()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == orbel::platform::kJobKeeperRole) ::kill(pid, SIGKILL);
  }
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  orbel::platform::run_job_keeper_if_started_as_one(argc, argv);
  if (argc < 5) return 2;
  const std::string watch = argv[1];
  const long long min_bytes = std::stoll(argv[2]);
  const std::string op = argv[3];
  std::vector<std::string> args(argv + 4, argv + argc);

  const bool leave_children = op == "fetch-leaving-children";
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (under_way(watch, min_bytes)) {
        if (leave_children) kill_keeper_and_self();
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
