// The window while the progress animation runs: frames copied to the screen
// per second and the process's CPU over that time, then the same hidden and
// idle. Needs a display (run under xvfb-run); prints one line per phase.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/default/tests/bench_window_frames [seconds]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ui/ui_window.hpp"
#include "ui/view_bridge.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void measure(const char* phase, double seconds) {
  const auto window = orbel::current_ui_window();
  if (window == nullptr) return;
  auto& shared = *window;
  const auto frames_before = shared.frames_drawn.load();
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto frames = shared.frames_drawn.load() - frames_before;
  const double cpu = cpu_seconds() - cpu_before;
  std::printf("%-10s %6.2f s  frames %5llu  %6.1f frames/s  (%5.1f ms apart)  CPU %6.3f s = %5.1f %% of one core\n",
              phase, wall, static_cast<unsigned long long>(frames), static_cast<double>(frames) / wall,
              frames ? wall * 1000.0 / static_cast<double>(frames) : 0.0, cpu, cpu / wall * 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  // The window serves second starts from a socket in its root.
  std::string folder = (std::filesystem::temp_directory_path() / "orbel-bench-window-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::filesystem::path root = folder;
  orbel::LaunchContext context;
  context.layout.root = root;
  bool had_window = false;
  orbel::run_ui_thread(std::move(context), [&](orbel::LaunchContext worker) {
    orbel::UiHandle handle = orbel::start_ui(worker.layout.root, [](const std::filesystem::path&) {});
    had_window = handle.enabled();
    if (!had_window) return;
    orbel::show_progress(handle, "Unpacking Orbel\xE2\x80\xA6", 0.1, 0.9);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the window's first frames
    measure("animating", seconds);
    orbel::show_running(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measure("hidden", seconds);
  });
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (!had_window) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return 0;
}
