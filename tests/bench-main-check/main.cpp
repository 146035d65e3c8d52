// Two benchmarks under the benchmarks' shared main, for its test
// (check.py): one that measures and one that reports an error.
#include "bench/bench_main.hpp"

namespace {

void Measures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}

void ReportsAnError(benchmark::State& state) {
  for (auto _ : state) {
    state.SkipWithError("the release did not verify");
    break;
  }
}

BENCHMARK(Measures);
BENCHMARK(ReportsAnError);

}  // namespace

int main(int argc, char** argv) { return orbel::bench::run_benchmarks(argc, argv); }
