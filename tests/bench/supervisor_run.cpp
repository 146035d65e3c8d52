// What supervising an engine costs: how soon the supervisor notices the
// engine's end, and the launcher's own CPU time and peak memory while it
// watches an idle engine. Needs the stand-in engine built beside this
// program (target standin-engine).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/pending_activation.hpp"
#include "platform/process.hpp"
#include "supervise/supervisor.hpp"

namespace {

namespace fs = std::filesystem;
using orbel::RunConfig;
using orbel::SupervisorState;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  ~Setup() { fs::remove_all(root); }
};

// From the kill of a ready engine to run_engine_once returning (which
// includes the end-of-run handling, so it bounds the noticing from above).
void BM_EngineEndNoticed(benchmark::State& bench) {
  Setup setup("connect\nsend {\"op\":\"ready\"}\npidfile @ROOT@/pid\nhang\n");
  for (auto _ : bench) {
    fs::remove(setup.root / "pid");
    std::chrono::steady_clock::time_point killed;
    std::thread killer([&] {
      std::uint32_t pid = 0;
      while (pid == 0) {
        std::istringstream(read_text(setup.root / "pid")) >> pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Let the supervisor settle into its idle wait first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      killed = std::chrono::steady_clock::now();
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    orbel::run_engine_once(setup.state, setup.config);
    const auto returned = std::chrono::steady_clock::now();
    killer.join();
    bench.SetIterationTime(std::chrono::duration<double>(returned - killed).count());
  }
}
BENCHMARK(BM_EngineEndNoticed)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
