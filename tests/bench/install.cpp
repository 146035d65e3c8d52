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
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "core/log.hpp"
#include "install/ensure_installed.hpp"
#include "install/runtimes.hpp"
#include "platform/running_image.hpp"
#include "support/install_peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbel;

fs::path scratch(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string("orbel-bench-") + tag + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

InstallServices services(const fs::path& base) {
  InstallServices s = default_install_services();
  test::use_applications_folder(s, base / "applications");
  return s;
}

SupervisorState state_for(const fs::path& root) {
  SupervisorState state;
  state.layout.root = root;
  return state;
}

void FirstInstall(benchmark::State& bench) {
  const fs::path base = scratch("install");
  init_log(base / "launcher.log", false);
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(base / "root");
    fs::remove_all(base / "applications");
    fs::create_directories(base / "root");
    SupervisorState state = state_for(base / "root");
    bench.ResumeTiming();
    auto installed = ensure_installed(state, carried_install_payload(), services(base));
    if (!installed) bench.SkipWithError(installed.error().text.c_str());
  }
  fs::remove_all(base);
}

void CopyAndHash(benchmark::State& bench) {
  const fs::path base = scratch("copy");
  const InstallPayload payload = carried_install_payload();
  const fs::path payload_dir = fs::path(ORBEL_BINARY_DIR) / "payload" / "default";
  const std::string files = "'" + platform::running_image_path().string() + "' '" +
                            (payload_dir / "model.vmdl").string() + "' '" + (payload_dir / "Orbel.bundle").string() + "'";
  const std::string command = "rm -rf '" + (base / "to").string() + "' && mkdir '" + (base / "to").string() +
                              "' && cp " + files + " '" + (base / "to").string() + "' && openssl dgst -sha256 " + files +
                              " '" + (base / "to").string() + "'/* > /dev/null";
  for (auto _ : bench) {
    if (std::system(command.c_str()) != 0) bench.SkipWithError("cp or openssl failed");
  }
  fs::remove_all(base);
}

void WarmStart(benchmark::State& bench) {
  const fs::path base = scratch("warm");
  init_log(base / "launcher.log", false);
  fs::create_directories(base / "root");
  {
    SupervisorState state = state_for(base / "root");
    if (!ensure_installed(state, carried_install_payload(), services(base)) ||
        !ensure_engine(state, base / "root" / "app")) {
      bench.SkipWithError("install failed");
      return;
    }
  }
  for (auto _ : bench) {
    SupervisorState state = state_for(base / "root");
    auto installed = ensure_installed(state, carried_install_payload(), services(base));
    auto bun = ensure_bun(state, base / "root" / "app");
    auto engine = ensure_engine(state, base / "root" / "app");
    if (!installed || !bun || !engine) bench.SkipWithError("warm start failed");
  }
  fs::remove_all(base);
}

void HashWarmFiles(benchmark::State& bench) {
  const fs::path base = scratch("hash");
  init_log(base / "launcher.log", false);
  fs::create_directories(base / "root");
  SupervisorState state = state_for(base / "root");
  if (!ensure_installed(state, carried_install_payload(), services(base))) {
    bench.SkipWithError("install failed");
    return;
  }
  auto bun = ensure_bun(state, base / "root" / "app");
  auto engine = ensure_engine(state, base / "root" / "app");
  if (!bun || !engine) {
    bench.SkipWithError("runtimes failed");
    return;
  }
  const std::string command = "openssl dgst -sha256 '" + bun->string() + "' '" + engine->exe.string() + "' > /dev/null";
  for (auto _ : bench) {
    if (std::system(command.c_str()) != 0) bench.SkipWithError("openssl failed");
  }
  fs::remove_all(base);
}

BENCHMARK(FirstInstall)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(CopyAndHash)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(HashWarmFiles)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
