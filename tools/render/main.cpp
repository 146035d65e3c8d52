// orbel-render: paints one frame of the launcher window into a PNG file,
// without a display, for looking at a screen at any scale; or the mark alone
// on a transparent square, which is how the build makes the launcher's icon.
//
//   orbel-render --screen N [--panel] [--light] [--scale S] [--time T]
//                [--stage TEXT] [--message TEXT] [--title TEXT] [--version TEXT]
//                [--details TEXT] [--file PATH[:KIND]]... [--more N]
//                [--offer N] [--repair] [--working-version] OUTPUT.png
//   orbel-render --mark PIXELS OUTPUT.png

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "platform/draw.hpp"
#include "ui/view_draw.hpp"
#include "view/view.h"

namespace {

constexpr int kHostLauncher = 2;
// The window's own 30 ms animations have long settled by then.
constexpr double kDefaultTime = 30.0;
// Where the settings icon button sits (its 30 DIP box starts at 338, 418).
constexpr float kSettingsButtonX = 353;
constexpr float kSettingsButtonY = 433;

int usage(const char* why) {
  std::fprintf(stderr,
               "orbel-render: %s\n"
               "usage: orbel-render --screen N [--panel] [--light] [--scale S] [--time T]\n"
               "       [--stage TEXT] [--message TEXT] [--title TEXT] [--version TEXT] [--details TEXT]\n"
               "       [--file PATH[:KIND]]... [--more N] [--offer N] [--repair] [--working-version]\n"
               "       OUTPUT.png\n"
               "       orbel-render --mark PIXELS OUTPUT.png\n",
               why);
  return 2;
}

bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// The largest icon the desktops ask for is 256 px; a little more room for a look.
constexpr int kMaxMarkPixels = 1024;

int write_image(const orbel::Result<orbel::platform::ImageCanvas>& image, const std::string& output) {
  if (!image) {
    std::fprintf(stderr, "orbel-render: %s\n", image.error().text.c_str());
    return 1;
  }
  if (auto written = image->write_png(output); !written) {
    std::fprintf(stderr, "orbel-render: %s\n", written.error().text.c_str());
    return 1;
  }
  return 0;
}

// What the command line asks for. The model's texts and files are set from
// the fields below when the screen is drawn.
struct Request {
  UiModel model{};
  bool panel = false;
  bool light = false;
  double scale = 1.0;
  double now = kDefaultTime;
  std::optional<double> mark_pixels;
  std::string stage, message, title, version, details, output;
  std::vector<std::string> file_paths, file_kinds;
};

// Reads the options into `r`: 0, or the exit code of the usage shown for a
// wrong one.
int read_arguments(int argc, char** argv, Request& r) {
  r.model.screen = -1;
  r.model.progress_from = 0.2;
  r.model.progress_to = 0.6;
  r.model.recovery_offer = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    double number = 0;
    if (arg == "--panel") {
      r.panel = true;
    } else if (arg == "--light") {
      r.light = true;
    } else if (arg == "--repair") {
      r.model.repair_offer = 1;
    } else if (arg == "--working-version") {
      r.model.has_working_version = 1;
    } else if (arg == "--screen" || arg == "--scale" || arg == "--time" || arg == "--more" || arg == "--offer" ||
               arg == "--mark") {
      const char* v = value();
      if (v == nullptr || !parse_number(v, number)) return usage("a number must follow the option");
      if (arg == "--mark") r.mark_pixels = number;
      if (arg == "--screen") r.model.screen = static_cast<int32_t>(number);
      if (arg == "--scale") r.scale = number;
      if (arg == "--time") r.now = number;
      if (arg == "--more") r.model.more_files = static_cast<int32_t>(number);
      if (arg == "--offer") r.model.recovery_offer = static_cast<int32_t>(number);
    } else if (arg == "--stage" || arg == "--message" || arg == "--title" || arg == "--version" ||
               arg == "--details" || arg == "--file") {
      const char* v = value();
      if (v == nullptr) return usage("a text must follow the option");
      if (arg == "--stage") r.stage = v;
      if (arg == "--message") r.message = v;
      if (arg == "--title") r.title = v;
      if (arg == "--version") r.version = v;
      if (arg == "--details") r.details = v;
      if (arg == "--file") {
        const std::string entry = v;
        const auto colon = entry.rfind(':');
        r.file_paths.push_back(colon == std::string::npos ? entry : entry.substr(0, colon));
        r.file_kinds.push_back(colon == std::string::npos ? "modified" : entry.substr(colon + 1));
      }
    } else if (!arg.empty() && arg[0] != '-' && r.output.empty()) {
      r.output = arg;
    } else {
      return usage("unknown option");
    }
  }
  if (r.output.empty()) return usage("no output file");
  return 0;
}

int draw_mark(const Request& r) {
  if (r.model.screen != -1) return usage("--mark draws the mark alone, without a screen");
  const double pixels = *r.mark_pixels;
  if (!(pixels >= 1 && pixels <= kMaxMarkPixels) || pixels != static_cast<int>(pixels)) {
    return usage("--mark takes a whole number of pixels from 1 to 1024");
  }
  return write_image(orbel::render_mark(static_cast<int>(pixels)), r.output);
}

int draw_screen(Request& r) {
  UiModel& model = r.model;
  if (model.screen < 0 || model.screen > 5) return usage("--screen takes 0 to 5");
  if (!(r.scale > 0 && r.scale <= 8)) return usage("--scale takes a value above 0 and up to 8");

  std::vector<UiFileEntry> files;
  for (std::size_t i = 0; i < r.file_paths.size(); ++i) {
    files.push_back({r.file_paths[i].c_str(), r.file_kinds[i].c_str()});
  }
  const char* detail_lines[] = {r.details.c_str()};
  model.stage = r.stage.c_str();
  model.message = r.message.c_str();
  model.title = r.title.c_str();
  model.version = r.version.c_str();
  model.detail_lines = r.details.empty() ? nullptr : detail_lines;
  model.detail_count = r.details.empty() ? 0 : 1;
  model.files = files.data();
  model.file_count = static_cast<int32_t>(files.size());

  std::unique_ptr<UiState, decltype(&ui_state_free)> state(ui_state_new(kHostLauncher), &ui_state_free);
  if (!state) return usage("out of memory");
  ui_set_dark(state.get(), r.light ? 0 : 1);
  ui_set_model(state.get(), &model, 0.0);
  if (r.panel) {
    // Open the panel as a user would: the first frame registers its button.
    (void)orbel::render_view(state.get(), 0.0, 1.0);
    ui_pointer_down(state.get(), kSettingsButtonX, kSettingsButtonY, 0.05);
    ui_pointer_up(state.get(), kSettingsButtonX, kSettingsButtonY, 0.1);
    ui_pointer_leave(state.get(), 0.1);
  }
  return write_image(orbel::render_view(state.get(), r.now, r.scale), r.output);
}

}  // namespace

int main(int argc, char** argv) {
  orbel::init_log({}, false);
  Request request;
  if (const int code = read_arguments(argc, argv, request); code != 0) return code;
  if (request.mark_pixels) return draw_mark(request);
  return draw_screen(request);
}
