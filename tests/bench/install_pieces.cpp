// The install pieces next to the plain tools doing the same work, in one run
// with the pairs interleaved (--benchmark_enable_random_interleaving=true):
//   a pinned download of a 100 MB file from the local HTTPS server next to a
//   plain curl of the same file;
//   the reusing ensure_bun + ensure_engine next to `openssl dgst -sha256` of
//   the same two executables.

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "install/runtimes.hpp"
#include "platform/job.hpp"
#include "support/install_peers.hpp"
#include "bench/job_keeper_main.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

// What the two downloads share: the file to fetch, its SHA-256 and the HTTPS server that offers
// it. Members are destroyed in reverse order, so dir stands first: the server ends before the
// folder it serves from goes away.
struct Served {
  test::TempFolder dir;
  std::string pin;
  std::unique_ptr<test::HttpsServer> server;
  Served() {
    std::ofstream big;
    fs::create_directories(dir / "www");
    big.open(dir / "www/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      // Marks one byte in every 64 with the low byte of i + j, so neighbouring blocks differ: at
      // offset 64, block 0 holds 64 and block 1 holds 65. The 100 blocks of 1 MiB make 104,857,600
      // bytes.
      for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
      big << block;
    }
    // Must come before the digest: bytes still in the stream's buffer would be missing from the
    // pin.
    big.close();
    pin = test::file_sha256(dir / "www/big.bin");
    fs::create_directories(dir / "cert");
    server = std::make_unique<test::HttpsServer>(dir / "www", dir / "cert");
  }
};

// Built by whichever download benchmark runs first. Both call it ahead of their loop, so writing
// and hashing the file is not timed.
Served& served() {
  // Destroyed at exit: the server is ended and its folder removed.
  static Served s;
  return s;
}

void BM_FetchPinned100MB(benchmark::State& state) {
  Served& s = served();
  FetchSettings settings;
  settings.environment = s.server->curl_environment();
  for (auto _ : state) {
    auto fetched = fetch_pinned(s.server->url("big.bin"), s.dir / "fetched.bin", s.pin, settings);
    if (!fetched) state.SkipWithError(fetched.error().text.c_str());
  }
}
BENCHMARK(BM_FetchPinned100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();

void BM_PlainCurl100MB(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    platform::ChildSpec curl;
    // -q has to be the first option to keep a user's curlrc out of the run; -f turns an HTTP error
    // into a non-zero exit code, which the check below relies on.
    curl.argv = {"/usr/bin/curl", "-q", "-fsSL", "-o", (s.dir / "curled.bin").string(), s.server->url("big.bin")};
    curl.env = s.server->curl_environment();
    auto ran = platform::run_child(curl);
    if (!ran || ran->status.code != 0) state.SkipWithError("curl failed");
  }
}
// Wall time, because curl works in a child process whose CPU time is not this thread's.
BENCHMARK(BM_PlainCurl100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();

// Both runtimes placed from local ZIPs through a pins file written here. The constructor makes the
// first ensure calls, so the timed ones find the executables in place.
struct Placed {
  test::TempFolder dir;
  InstallContext state;
  // Initialised from dir, so it must stay declared after it.
  fs::path tree = dir / "tree";
  fs::path bun, engine;
  Placed() {
    const fs::path bun_zip = ORBEL_BINARY_DIR "/payload/bun-linux-x64.zip";
    const fs::path engine_zip = ORBEL_BINARY_DIR "/payload/pelora-engine-linux-x64.zip";
    state.layout.root = dir / "Orbel";
    test::write_file(tree / "packages/desktop-tesk/host/main.tsx", "");
    Json pins;
    // The bun entry pins the archive and also the executable inside it; that second digest is
    // taken from build/tools/bun, not from the ZIP.
    pins["bun"] = {{"version", "1"},
                   {"assets",
                    {{"linux-x64",
                      {{"url", bun_zip.string()},
                       {"sha256", test::file_sha256(bun_zip)},
                       {"member", "bun"},
                       {"memberSha256", test::file_sha256(ORBEL_SOURCE_DIR "/build/tools/bun")}}}}}};
    pins["peloraEngine"] = {
        {"version", "1"},
        {"assets", {{"linux-x64", {{"url", engine_zip.string()}, {"sha256", test::file_sha256(engine_zip)}}}}}};
    test::write_file(launcher_pins_path(tree), pins.dump());
    init_log(dir / "launcher.log", false);
    bun = ensure_bun(state, tree).value();
    engine = ensure_engine(state, tree).value().exe;
  }
};

Placed& placed() {
  static Placed p;
  return p;
}

void BM_ReusedRuntimes(benchmark::State& state) {
  Placed& p = placed();
  for (auto _ : state) {
    auto bun = ensure_bun(p.state, p.tree);
    auto engine = ensure_engine(p.state, p.tree);
    if (!bun || !engine) state.SkipWithError("not reused");
  }
}
BENCHMARK(BM_ReusedRuntimes)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

void BM_OpensslDigestOfTheSameFiles(benchmark::State& state) {
  Placed& p = placed();
  for (auto _ : state) {
    platform::ChildSpec dgst;
    // One openssl process hashes both files, so its start is paid once per iteration.
    dgst.argv = {"/usr/bin/openssl", "dgst", "-sha256", p.bun.string(), p.engine.string()};
    dgst.env = {"PATH=/usr/bin:/bin"};
    auto ran = platform::run_child(dgst);
    if (!ran || ran->status.code != 0) state.SkipWithError("openssl failed");
  }
}
BENCHMARK(BM_OpensslDigestOfTheSameFiles)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

}  // namespace
}  // namespace orbel

int main(int argc, char** argv) { return orbel::bench::run_benchmarks_as_job_maker(argc, argv); }
