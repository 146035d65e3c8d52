// The settings panel's first frame with a one-megabyte details line that has
// no spaces: the details layout plus the whole frame through Cairo.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_main.hpp"
#include "core/log.hpp"
#include "platform/draw.hpp"
#include "ui/view_draw.hpp"
#include "view/view.h"

namespace {

constexpr int kHostLauncher = 2;

std::unique_ptr<UiState, decltype(&ui_state_free)> failed_view_with_panel(const char* details) {
  std::unique_ptr<UiState, decltype(&ui_state_free)> state(ui_state_new(kHostLauncher), &ui_state_free);
  const char* lines[] = {details};
  UiModel model{};
  model.screen = SCREEN_FAILED;
  model.message = "The engine stopped before it was ready.";
  model.version = "1.4.2";
  model.recovery_offer = 1;
  model.detail_lines = lines;
  model.detail_count = 1;
  ui_set_model(state.get(), &model, 0.0);
  (void)orbel::render_view(state.get(), 0.0, 1.0);  // registers the settings button
  ui_pointer_down(state.get(), 353, 433, 0.1);
  ui_pointer_up(state.get(), 353, 433, 0.15);
  return state;
}

void BM_PanelFirstFrameWithMegabyteDetails(benchmark::State& bench) {
  const std::string details(1 << 20, 'x');
  const double scale = bench.range(0) / 100.0;
  for (auto _ : bench) {
    bench.PauseTiming();
    // The panel has not been drawn yet, so the frame below lays out the details.
    auto state = failed_view_with_panel(details.c_str());
    bench.ResumeTiming();
    auto image = orbel::render_view(state.get(), 30.0, scale);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_PanelFirstFrameWithMegabyteDetails)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);

void BM_PanelLaterFrame(benchmark::State& bench) {
  const std::string details(1 << 20, 'x');
  auto state = failed_view_with_panel(details.c_str());
  (void)orbel::render_view(state.get(), 30.0, 1.0);
  for (auto _ : bench) {
    auto image = orbel::render_view(state.get(), 30.0, 1.0);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_PanelLaterFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Log lines (a font fallback) go to standard error only.
  orbel::init_log({}, false);
  return orbel::bench::run_benchmarks(argc, argv);
}
