/*
 * The launcher's half turns a JSON description into a target window and a child process; the hold
 * process's half turns that child's arguments and environment back into a HoldCover for the
 * platform code. The picture's path and the rectangle travel on the command line, the rest in
 * PELORA_HOLD_ variables, so the two halves must agree on each name and number format. On the
 * launcher's side a hold that can't be shown gives an empty HoldShown, not an error. The process
 * id in that result is what close_update_hold later takes.
 */
#include "ui/update_hold.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/quiet_mode.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "ui/launcher_icon.hpp"

namespace orbel {
namespace {

// Both bounds are inclusive. They check the description's frame in DIP, but a candidate window and
// the hold process's rectangle in pixels.
constexpr double kMinFrame = 64;
constexpr double kMaxFrame = 16384;
constexpr std::size_t kMaxLabelBytes = 512;
// The DPI at which one DIP is one pixel.
constexpr double kBaseDpi = 96;
// How long a killed hold process may take to be gone before it is left to
// end on its own.
constexpr auto kHoldEndWait = std::chrono::seconds(5);

// `out` is written before the range check, so after false it may hold a refused number; the caller
// then drops the whole description. A NaN fails the comparison too.
bool frame_side(const Json& frame, const char* key, double& out) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_number()) return false;
  out = it->get<double>();
  return out >= kMinFrame && out <= kMaxFrame;
}

// The fallback serves for a variable that is unset or not UTF-8. One that is set but empty comes
// back empty.
std::string env_text(const char* name, std::string_view fallback = {}) {
  std::optional<std::string> value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::string(fallback);
  return *value;
}

// The launcher that started this hold process, when it still runs. A
// process that started after this one can't be it, so a reused id is
// never watched.
std::optional<platform::ProcessHandle> open_parent(std::int64_t pid) {
  // Checked before the narrowing cast, so a large number can't wrap round to some other process's
  // id. A missing variable arrives here as 0 and means no parent.
  if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  const auto parent = platform::read_process(static_cast<std::uint32_t>(pid));
  const auto self = platform::read_process(platform::current_pid());
  // Only a strictly later start rules the parent out; equal start times pass, as both may fall on
  // the same clock step.
  if (!parent || !self || parent->start_time > self->start_time) return std::nullopt;
  auto handle = platform::ProcessHandle::open(parent->pid, parent->start_time);
  if (!handle) return std::nullopt;
  return std::move(*handle);
}

}  // namespace

// The image and both frame sides are required. Label, mark and dark are optional, and a value of
// the wrong type leaves the default in place instead of failing the description.
std::optional<HoldDescription> read_hold_description(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  HoldDescription d;
  auto image = value.find("image");
  if (image == value.end() || !image->is_string() || image->get_ref<const std::string&>().empty()) return std::nullopt;
  d.image = image->get<std::string>();
  auto frame = value.find("frame");
  if (frame == value.end() || !frame->is_object()) return std::nullopt;
  if (!frame_side(*frame, "width", d.width) || !frame_side(*frame, "height", d.height)) return std::nullopt;
  d.label = std::string(kDefaultHoldLabel);
  if (auto label = value.find("label"); label != value.end() && label->is_string()) {
    const std::string& text = label->get_ref<const std::string&>();
    // The limit counts bytes, not characters. A label of 600 bytes is replaced by the default, not
    // cut.
    if (!text.empty() && text.size() <= kMaxLabelBytes) d.label = text;
  }
  if (auto mark = value.find("mark"); mark != value.end() && mark->is_string()) d.mark = mark->get<std::string>();
  if (auto dark = value.find("dark"); dark != value.end() && dark->is_boolean()) d.dark = dark->get<bool>();
  return d;
}

// The score is the difference in width plus the difference in height, both in DIP. A window of
// 1500 x 900 pixels at 144 DPI counts as 1000 x 600, so against a wanted 1000 x 620 it scores 20.
// There is no upper limit on the score: a lone candidate is taken however far off its size is.
std::optional<HoldTarget> pick_app_window(const std::vector<platform::TopLevelWindow>& windows,
                                          const std::vector<std::uint32_t>& pids, double width, double height) {
  if (pids.empty()) return std::nullopt;
  double best = std::numeric_limits<double>::max();
  std::optional<HoldTarget> found;
  for (const platform::TopLevelWindow& w : windows) {
    const bool candidate = std::find(pids.begin(), pids.end(), w.pid) != pids.end();
    // The zero DPI test must come before the score, which divides by it.
    if (!candidate || !w.visible || w.minimized || w.owned || w.tool || w.dpi == 0) continue;
    // Widened to double before subtracting, so far-apart 32-bit coordinates can't overflow.
    const double cw = static_cast<double>(w.right) - w.left;
    const double ch = static_cast<double>(w.bottom) - w.top;
    if (cw < kMinFrame || cw > kMaxFrame || ch < kMinFrame || ch > kMaxFrame) continue;
    const double score = std::fabs(ch * kBaseDpi / w.dpi - height) + std::fabs(cw * kBaseDpi / w.dpi - width);
    // A tie keeps the window met first, and a NaN score never wins.
    if (!(score < best)) continue;
    best = score;
    found = HoldTarget{w.id,       w.above, w.left, w.top, w.right, w.bottom, w.dpi, w.affinity, w.pid,
                       w.maximized || w.fills_monitor};
  }
  return found;
}

// The sign is taken off by hand and the digits are read as an unsigned number, which leaves room
// for the lowest int64. Callers can't tell a real 0 from a refused value, so 0 has to be a
// harmless answer for each variable read this way.
std::int64_t env_int(const std::string& name) {
  std::optional<std::string> value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return 0;
  std::string_view text = trim_whitespace(*value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign; only digits may follow.
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops at the first character that is no digit: "12x" ends before the text does and
  // gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return 0;
    // The negative range reaches one further than the positive. 9223372036854775808 has no
    // positive int64 to negate, so that one case is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude > kMax ? 0 : static_cast<std::int64_t>(magnitude);
}

// The checks run before anything is started, so an early return leaves no process behind. On
// success the caller owns the handle in the result.
HoldShown show_update_hold(const Json& description, const HoldSettings& settings) {
  if (quiet_mode()) {
    log_line("ui: update hold skipped (quiet relaunch)");
    return {};
  }
  std::optional<HoldDescription> d = read_hold_description(description);
  if (!d) return {};
  std::optional<HoldTarget> target =
      settings.app_pids ? pick_app_window(platform::list_top_level_windows(), settings.app_pids(), d->width, d->height)
                        : std::nullopt;
  if (!target) {
    log_line("ui: update hold: Pelora's window wasn't found");
    return {};
  }
  // Read before the hold process starts, so it tells whether the application was in front without
  // the cover.
  const bool cover = platform::foreground_window_pid() == target->pid;

  const std::filesystem::path exe = settings.executable.empty() ? platform::running_exe_path() : settings.executable;
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), settings.leading_args.begin(), settings.leading_args.end());
  // The order is flag, picture, left, top, width, height. The last two are sizes, not edges: a
  // window from x 100 to 1380 passes 100 and 1280.
  argv.insert(argv.end(), {"--hold-window", d->image, std::to_string(target->left), std::to_string(target->top),
                           std::to_string(target->right - target->left), std::to_string(target->bottom - target->top)});
  std::vector<std::string> env = settings.environment ? *settings.environment : platform::environment_entries();
  const std::pair<const char*, std::string> hold_env[] = {
      {"PELORA_HOLD_LABEL", d->label},
      {"PELORA_HOLD_MARK", d->mark.value_or("")},
      {"PELORA_HOLD_DARK", d->dark ? "1" : "0"},
      {"PELORA_HOLD_SQUARE", target->square ? "1" : "0"},
      {"PELORA_HOLD_COVER", cover ? "1" : "0"},
      {"PELORA_HOLD_WINDOW", std::to_string(target->window)},
      {"PELORA_HOLD_ABOVE", std::to_string(target->above)},
      {"PELORA_HOLD_DPI", std::to_string(target->dpi)},
      {"PELORA_HOLD_AFFINITY", std::to_string(target->affinity)},
      {"PELORA_HOLD_OUTGOING", std::to_string(target->pid)},
      {"PELORA_HOLD_PARENT", std::to_string(platform::current_pid())},
  };
  for (const auto& [name, value] : hold_env) {
    const std::string prefix = std::string(name) + "=";
    // An inherited entry is removed first, so each hold variable occurs once and with this value.
    // The prefix includes the equals sign, so a longer name that starts the same is kept.
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  auto started = platform::start_hold_process(argv, env);
  if (!started) {
    log_line("ui: update hold could not be shown: " + started.error().text);
    return {};
  }
  // Read now because the handle is moved into the result below.
  const std::uint32_t pid = started->pid();
  log_line("ui: update hold shown (" + std::string(cover ? "foreground" : "background") + ", pid " +
           std::to_string(pid) + ")");
  return {true, pid, std::move(*started)};
}

void close_update_hold(std::uint32_t pid, platform::ProcessHandle own, const std::filesystem::path& launcher) {
  platform::ProcessHandle handle;
  // The caller's handle counts only when it is for this pid. Otherwise one is opened with the
  // start time just read, and a process that is already gone leaves nothing to do.
  if (own.valid() && own.pid() == pid) {
    handle = std::move(own);
  } else {
    std::optional<platform::ProcessInfo> info = platform::read_process(pid);
    if (!info) return;
    auto opened = platform::ProcessHandle::open(pid, info->start_time);
    if (!opened) return;
    handle = std::move(*opened);
  }
  // A copy of this launcher is known by its file, whatever its path says.
  const std::filesystem::path self = launcher.empty() ? platform::running_exe_path() : launcher;
  const auto image = platform::process_image_identity(pid);
  const auto own_file = platform::file_identity(self);
  // Still running after the read, so the id still named the process the
  // handle holds when its file was read.
  if (!image || !own_file || *image != *own_file || handle.has_ended()) return;
  (void)handle.send(platform::ProcessSignal::kKill);
  (void)handle.wait_ended(kHoldEndWait);
  log_line("ui: update hold closed");
}

// Returns 1 when it refuses to show a cover, otherwise the platform call's own code. The size is
// checked again here because it comes from the command line.
int run_hold_window(const HoldWindow& args, std::chrono::milliseconds limit) {
  if (args.width < kMinFrame || args.width > kMaxFrame || args.height < kMinFrame || args.height > kMaxFrame) return 1;
  // A window that asked not to be captured is never shown as a picture: this
  // system can't give the cover the same protection.
  if (env_int("PELORA_HOLD_AFFINITY") != 0) return 1;
  platform::HoldCover cover;
  cover.image = args.screenshot;
  cover.x = args.x;
  cover.y = args.y;
  cover.width = args.width;
  cover.height = args.height;
  cover.label = env_text("PELORA_HOLD_LABEL", kDefaultHoldLabel);
  cover.mark = env_text("PELORA_HOLD_MARK");
  cover.dark = env_int("PELORA_HOLD_DARK") == 1;
  cover.square = env_int("PELORA_HOLD_SQUARE") == 1;
  cover.cover = env_int("PELORA_HOLD_COVER") == 1;
  cover.window = static_cast<std::uint64_t>(env_int("PELORA_HOLD_WINDOW"));
  cover.above = static_cast<std::uint64_t>(env_int("PELORA_HOLD_ABOVE"));
  const std::int64_t dpi = env_int("PELORA_HOLD_DPI");
  // 144 DPI gives 1.5. Anything up to 96 gives 1.0, and so does a missing variable, which reads as
  // 0.
  cover.scale = dpi <= kBaseDpi ? 1.0 : static_cast<double>(dpi) / kBaseDpi;
  cover.outgoing_pid = static_cast<std::uint32_t>(env_int("PELORA_HOLD_OUTGOING"));
  // Empty when the launcher has ended or its id is not usable; the cover is run all the same.
  cover.parent = open_parent(env_int("PELORA_HOLD_PARENT"));
  cover.limit = limit;
  cover.icon = launcher_window_icon();
  return platform::run_hold_cover(cover);
}

int enter_hold_window(const HoldWindow& args) { return run_hold_window(args); }

}  // namespace orbel
