// The install of the carried payload, next to the plain cost of its bytes:
//   FirstInstall       a fresh root: launcher copy, model, bundle, clone, bun
//                      from its pinned ZIP, packages, slots
//   CopyAndHash        cp of the same three files (launcher, model, bundle)
//                      and `openssl dgst -sha256` of them, as one shell run
//   WarmStart          ensure_installed + ensure_bun + ensure_engine on an
//                      installed root
//   HashWarmFiles      `openssl dgst -sha256` of what a warm start must hash
//                      (the placed bun and engine executables)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "install/ensure_installed.hpp"
#include "install/runtimes.hpp"
#include "platform/job.hpp"
#include "platform/running_image.hpp"
#include "support/install_peers.hpp"
#include "bench/job_keeper_main.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbel;

// The benchmark's own folder with the launcher log, an install root and the
// shortcut folder; removed however the benchmark ends.
struct BenchRoot {
  explicit BenchRoot(const std::string& tag) : folder("bench-" + tag) {
    init_log(folder / "launcher.log", false);
    fs::create_directories(root());
    // Where a start points bun's package cache; without it bun would use the
    // one in the user's home.
    ::setenv("BUN_INSTALL_CACHE_DIR", (root() / "cache/bun").c_str(), 1);
  }
  fs::path root() const { return folder / "root"; }
  fs::path app() const { return root() / "app"; }

  InstallContext state() const {
    InstallContext state;
    state.layout.root = root();
    return state;
  }

  Result<Slots> install(InstallContext& state) const {
    InstallServices services = default_install_services();
    test::use_data_folder(services, folder.path());
    return ensure_installed(state, carried_install_payload(), services);
  }

  // Installed with both runtimes placed, as every later start finds it: the
  // paths of bun and the engine, or nothing once the benchmark was told.
  std::optional<std::pair<fs::path, fs::path>> install_with_runtimes(benchmark::State& bench) const {
    InstallContext state = this->state();
    if (install(state)) {
      auto bun = ensure_bun(state, app());
      auto engine = ensure_engine(state, app());
      if (bun && engine) return std::pair{*bun, engine->exe};
    }
    bench.SkipWithError("install failed");
    return std::nullopt;
  }

  orbel::testing::TempFolder folder;
};

void FirstInstall(benchmark::State& bench) {
  BenchRoot base("install");
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(base.root());
    fs::remove_all(base.folder / "applications");
    fs::create_directories(base.root());
    InstallContext state = base.state();
    bench.ResumeTiming();
    auto installed = base.install(state);
    if (!installed) bench.SkipWithError(installed.error().text.c_str());
  }
}

void CopyAndHash(benchmark::State& bench) {
  const orbel::testing::TempFolder base("bench-copy");
  const fs::path payload_dir = fs::path(ORBEL_BINARY_DIR) / "payload" / "default";
  const std::string to = (base / "to").string();
  const std::string files = "'" + platform::running_image_path().string() + "' '" +
                            (payload_dir / "model.vmdl").string() + "' '" + (payload_dir / "Orbel.bundle").string() + "'";
  const std::string command = "rm -rf '" + to + "' && mkdir '" + to + "' && cp " + files + " '" + to +
                              "' && openssl dgst -sha256 " + files + " '" + to + "'/* > /dev/null";
  for (auto _ : bench) {
    if (std::system(command.c_str()) != 0) bench.SkipWithError("cp or openssl failed");
  }
}

void WarmStart(benchmark::State& bench) {
  const BenchRoot base("warm");
  if (!base.install_with_runtimes(bench)) return;
  for (auto _ : bench) {
    InstallContext state = base.state();
    auto installed = base.install(state);
    auto bun = ensure_bun(state, base.app());
    auto engine = ensure_engine(state, base.app());
    if (!installed || !bun || !engine) bench.SkipWithError("warm start failed");
  }
}

void HashWarmFiles(benchmark::State& bench) {
  const BenchRoot base("hash");
  const auto runtimes = base.install_with_runtimes(bench);
  if (!runtimes) return;
  const std::string command =
      "openssl dgst -sha256 '" + runtimes->first.string() + "' '" + runtimes->second.string() + "' > /dev/null";
  for (auto _ : bench) {
    if (std::system(command.c_str()) != 0) bench.SkipWithError("openssl failed");
  }
}

BENCHMARK(FirstInstall)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(CopyAndHash)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(HashWarmFiles)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return orbel::bench::run_benchmarks_as_job_maker(argc, argv); }
