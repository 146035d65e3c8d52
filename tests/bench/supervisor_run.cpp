// What supervising an engine costs: how soon the supervisor notices the
// engine's end, and the launcher's own CPU time and peak memory while it
// watches an idle engine. Needs the stand-in engine built beside this
// program (target standin-engine).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/pending_activation.hpp"
#include "core/time.hpp"
#include "platform/process.hpp"
#include "supervise/engine_output.hpp"
#include "supervise/setup_counts.hpp"
#include "support/files.hpp"
#include "supervise/supervisor.hpp"
#include "bench/job_keeper_main.hpp"

namespace {

namespace fs = std::filesystem;
using orbel::RunConfig;
using orbel::SupervisorState;
using orbel::testing::read_file;

struct Setup {
  fs::path root;
  SupervisorState state;
  RunConfig config;

  explicit Setup(const std::string& script) {
    root = fs::temp_directory_path() /
           ("orbel-bench-supervisor-" + std::to_string(orbel::platform::current_pid()));
    fs::remove_all(root);
    fs::create_directories(root / "logs");
    fs::create_directories(root / "app");
    orbel::init_log(root / "launcher.log", false);
    orbel::use_setup_counts_folder(root);
    const fs::path engine = root / "engine" / "pelora-engine";
    fs::create_directories(engine.parent_path());
    fs::copy_file(orbel::platform::running_exe_path().parent_path() / "standin-engine", engine,
                  fs::copy_options::overwrite_existing);
    std::string text = script;
    for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@")) {
      text.replace(at, 6, root.string());
    }
    std::ofstream(engine.string() + ".script") << text;
    state.layout.root = root;
    state.run_id = "1-1";
    state.options.stable_seconds = 3600;  // no known-good mark inside a measurement
    state.engine_base_environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    config.tree_folder = root / "app";
    config.tree_ref = "app";
    config.commit = std::string(40, 'a');
    config.engine_exe = engine;
    config.engine_version = "1.0.0";
    config.bun_exe = "/bin/true";
  }
  ~Setup() {
    orbel::stop_engine_output_copies();
    fs::remove_all(root);
  }
};

// Unix ms of the last log line holding `what` (the log's own time stamp).
std::uint64_t last_logged_at(const fs::path& log, const std::string& what) {
  const std::string text = read_file(log);
  const auto at = text.rfind(" " + what);
  if (at == std::string::npos || at < 24) return 0;
  const std::string stamp = text.substr(at - 24, 24);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::tm tm{};
  tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(stamp.substr(8, 2));
  tm.tm_hour = std::stoi(stamp.substr(11, 2));
  tm.tm_min = std::stoi(stamp.substr(14, 2));
  tm.tm_sec = std::stoi(stamp.substr(17, 2));
  return static_cast<std::uint64_t>(::timegm(&tm)) * 1000 + std::stoul(stamp.substr(20, 3));
}

double mean_of(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// From the kill of a ready engine to run_engine_once returning (the time;
// it includes the end-of-run handling), and to the supervisor's line that it
// saw the end (the counters, from the log's millisecond stamps). Beside it,
// the floor: a thread of this program that does nothing but wait on the same
// engine's pidfd, stamped on the same clock. Stamps are whole milliseconds,
// so the means (over many kills) are what to compare, not single values.
void BM_EngineEndNoticed(benchmark::State& bench) {
  Setup setup("connect\nsend {\"op\":\"ready\"}\npidfile @ROOT@/pid\nhang\n");
  std::vector<double> noticed;
  std::vector<double> kernel;
  for (auto _ : bench) {
    fs::remove(setup.root / "pid");
    std::chrono::steady_clock::time_point killed;
    std::uint64_t killed_ms = 0;
    std::thread killer([&] {
      std::uint32_t pid = 0;
      while (pid == 0) {
        std::istringstream(read_file(setup.root / "pid")) >> pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      // Let the supervisor settle into its idle wait first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      killed = std::chrono::steady_clock::now();
      killed_ms = orbel::unix_time_ms();
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        kernel.push_back(static_cast<double>(orbel::unix_time_ms() - killed_ms));
        ::close(pidfd);
      }
    });
    orbel::run_engine_once(setup.state, setup.config);
    const auto returned = std::chrono::steady_clock::now();
    killer.join();
    bench.SetIterationTime(std::chrono::duration<double>(returned - killed).count());
    const auto seen = last_logged_at(setup.root / "launcher.log", "supervisor: pelora-engine exited");
    noticed.push_back(seen >= killed_ms ? static_cast<double>(seen - killed_ms) : 0.0);
  }
  bench.counters["notice_mean_ms"] = mean_of(noticed);
  bench.counters["notice_max_ms"] = noticed.empty() ? 0 : *std::ranges::max_element(noticed);
  bench.counters["pidfd_mean_ms"] = mean_of(kernel);
  bench.counters["pidfd_max_ms"] = kernel.empty() ? 0 : *std::ranges::max_element(kernel);
}
BENCHMARK(BM_EngineEndNoticed)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A ready engine left alone for a minute under the default timings.
void BM_IdleSupervisionMinute(benchmark::State& bench) {
  Setup setup("connect\nsend {\"op\":\"ready\"}\nstatus {\"pid\":{pid},\"phase\":\"ready\"}\n"
              "sleep 60000\nexit 0\n");
  for (auto _ : bench) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    orbel::run_engine_once(setup.state, setup.config);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    bench.counters["launcher_cpu_ms"] = (cpu_seconds(after) - cpu_seconds(before)) * 1000.0;
    bench.counters["peak_rss_kib"] = static_cast<double>(after.ru_maxrss);
  }
}
BENCHMARK(BM_IdleSupervisionMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return orbel::bench::run_benchmarks_as_job_maker(argc, argv); }
