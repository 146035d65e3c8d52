// Laying out an engine's megabyte-long error line with no spaces for the
// settings panel's details box, with fixed font metrics (every character
// half its size wide), so the figure is the layout's own cost.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_main.hpp"
#include "view/text_layout.h"
#include "view/view.h"

namespace {

constexpr size_t kLineBytes = 1 << 20;

void no_rect(void*, float, float, float, float, float, Rgba) {}
void no_stroke_rect(void*, float, float, float, float, float, float, Rgba) {}
void no_fill_path(void*, const PathCommand*, int32_t, const Paint*) {}
void no_stroke_path(void*, const PathCommand*, int32_t, float, Rgba) {}
void fixed_metrics(void*, TextStyle style, float* ascent, float* descent) {
    *ascent = 0.8f * style.size;
    *descent = 0.2f * style.size;
}
constexpr char kZeroWidth[] = "\xE2\x80\x8B";

// Every character is half the size wide, the zero-width space 0.
float fixed_measure(void*, TextStyle style, const char* text, int32_t length) {
    float width = 0.0f;
    for (int32_t i = 0; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        const bool zero = i + 3 <= length && std::string_view(text + i, 3) == kZeroWidth;
        width += (zero ? 0.0f : style.size / 2.0f) + style.tracking;
    }
    return width;
}
void no_text(void*, TextStyle, float, float, Rgba, const char*, int32_t) {}
void no_clip(void*, float, float, float, float) {}
void no_pop(void*) {}

const DrawOps kFixedOps{nullptr,       no_rect,       no_stroke_rect, no_fill_path, no_stroke_path,
                        fixed_metrics, fixed_measure, no_text,        no_clip,      no_pop};

// A new model with the long line, then the frame that lays it out.
void BM_DetailsPanelMegabyteLine(benchmark::State& state) {
    const std::string line(kLineBytes, 'x');
    UiState* view = ui_state_new(2);
    UiModel model{};
    model.screen = SCREEN_FAILED;
    model.recovery_offer = 1;
    model.message = line.c_str();
    double now = 1.0;
    ui_set_model(view, &model, now);
    now += 5.0;
    ui_paint(view, &kFixedOps, now);
    for (const HitBox* b = view->hit_boxes; b < view->hit_boxes + view->hit_count; ++b)
        if (b->id == 5) {
            ui_pointer_down(view, b->x + 1, b->y + 1, now);
            ui_pointer_up(view, b->x + 1, b->y + 1, now);
        }
    now += 5.0;
    ui_paint(view, &kFixedOps, now);
    for (auto _ : state) {
        now += 1.0;
        ui_set_model(view, &model, now);
        ui_paint(view, &kFixedOps, now + 5.0);
        benchmark::DoNotOptimize(view->details_layout.line_count);
    }
    state.counters["lines"] = view->details_layout.line_count;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLineBytes));
    ui_state_free(view);
}
BENCHMARK(BM_DetailsPanelMegabyteLine)->Unit(benchmark::kMillisecond);

// The line breaking alone, at the details box's width and style; with the
// argument 1 the line ends in a zero-width character, which a negative
// tracking makes take width away.
void BM_BreakLinesMegabyteLine(benchmark::State& state) {
    std::string line(kLineBytes, 'x');
    if (state.range(0) == 1) line.replace(line.size() - 3, 3, kZeroWidth);
    std::vector<UiLine> lines(kLineBytes + 2);
    const TextStyle details{5, 11.0f, -0.065f};
    for (auto _ : state) {
        int32_t stop = 0;
        const int32_t n = break_lines(&kFixedOps, details, line.data(), static_cast<int32_t>(line.size()), 316.0f, 1,
                                      lines.data(), static_cast<int32_t>(lines.size()), &stop);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLineBytes));
}
BENCHMARK(BM_BreakLinesMegabyteLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orbel::bench::run_benchmarks(argc, argv); }
