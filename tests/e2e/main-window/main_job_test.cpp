// The whole main job with the built Orbel: a first start installs the carried
// demo application with its progress window up, runs the demo engine and
// supervises it; a second start hands over; the ways a run ends (the demo's
// window closed, SIGINT, SIGTERM, kill -9 of the launcher); an engine that
// crashes before it is ready, with and without a window; under a window
// manager that prevents focus stealing, a second start brings the launcher's
// question forward as of the time the desktop gave it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e/entry/orbel_run.hpp"
#include "platform/child_process.hpp"
#include "platform/draw.hpp"
#include "platform/hold_window.hpp"
#include "platform/job.hpp"
#include "platform/linux/launcher_child_tag.hpp"
#include "platform/process_list.hpp"
#include "integration/window/window_manager.hpp"
#include "integration/window/x_server.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
constexpr std::uint32_t kDarkBackground = 0x1D1C1D;
constexpr std::uint32_t kAccent = 0xFFCF58;

fs::path crash_variant() { return fs::path(ORBEL_EXE).parent_path() / "Orbel-crash-before-ready"; }

std::string log_of(const OrbelHome& home) { return read_text(home.log()); }
bool logged(const OrbelHome& home, const std::string& text) {
  return log_of(home).find(text) != std::string::npos;
}

// The demo engine's processes: the engine placed under the root's runtimes,
// and every process of its session.
std::vector<platform::ProcessInfo> engine_tree(const OrbelHome& home) {
  const std::string runtimes = (home.root() / "runtimes").string();
  std::set<std::uint32_t> sessions;
  const auto all = platform::list_processes();
  for (const auto& p : all) {
    if (p.exe.starts_with(runtimes) && p.image_name() == "pelora-engine") sessions.insert(p.session);
  }
  std::vector<platform::ProcessInfo> tree;
  for (const auto& p : all) {
    if (sessions.contains(p.session)) tree.push_back(p);
  }
  return tree;
}

std::map<std::string, std::string> environment_of(std::uint32_t pid) {
  std::map<std::string, std::string> env;
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    const std::string entry = text.substr(start, end - start);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return env;
}

// The question's primary button, at a point that its label and the screen's
// slide-in leave inside it.
std::uint32_t button_pixel(XClient& client, Window w) {
  const auto a = client.attributes(w);
  return client.pixel(a.x + 95, a.y + 364);
}

// The can't-start question fully drawn and taking clicks: its button shows
// the plain accent colour only once the screen has faded in, and not while
// the details panel covers it.
bool question_drawn(XClient& client, Window w) { return button_pixel(client, w) == kAccent; }

// The window shows the launcher's mark at a small and a large size, and its
// icon property lists whole images only.
void expect_launcher_icon(XClient& client, Window w) {
  const std::vector<long> sides = client.icon_sizes(w);
  EXPECT_NE(std::ranges::find(sides, 16), sides.end()) << ::testing::PrintToString(sides);
  EXPECT_NE(std::ranges::find(sides, 48), sides.end()) << ::testing::PrintToString(sides);
  EXPECT_EQ(std::ranges::find(sides, -1), sides.end()) << ::testing::PrintToString(sides);
}

// The desktop entry of a first start names an icon that the user's icon
// theme holds at every size, each the view's mark as the render tool draws it.
void expect_icon_in_theme(const OrbelHome& home) {
  const std::string entry = read_text(home.data() / "applications" / "Orbel.desktop");
  const auto at = entry.find("\nIcon=");
  ASSERT_NE(at, std::string::npos) << entry;
  const std::string name = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  ASSERT_FALSE(name.empty());
  const fs::path drawn = home.dir() / "mark-256.png";
  platform::ChildSpec render;
  render.argv = {ORBEL_BINARY_DIR "/orbel-render", "--mark", "256", drawn.string()};
  auto rendered = platform::run_child(render);
  ASSERT_TRUE(rendered && rendered->status.kind == ExitStatus::kExited && rendered->status.code == 0);
  auto mark = platform::ImageCanvas::read_png(drawn);
  ASSERT_TRUE(mark.has_value()) << mark.error().text;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const fs::path file = home.data() / "icons" / "hicolor" / size / "apps" / (name + ".png");
    auto image = platform::ImageCanvas::read_png(file);
    ASSERT_TRUE(image.has_value()) << file << ": " << image.error().text;
    EXPECT_EQ(image->width(), side) << file;
    EXPECT_EQ(image->height(), side) << file;
    if (side != 256) continue;
    long different = 0;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) different += image->pixel(x, y) != mark->pixel(x, y);
    EXPECT_EQ(different, 0) << file << " is the mark the render tool draws";
  }
}

// --- Under X -----------------------------------------------------------------

TEST(MainJob, FirstStartInstallsWithItsProgressRunsTheDemoAndEndsWithItsWindow) {
  OrbelHome home;
  XServer x;
  ASSERT_FALSE(x.display().empty());
  XClient client(x.display());
  // Started from the desktop's menu, with a startup id.
  const std::string startup_id = "desk-3-host-Orbel-0_TIME777";
  OrbelProcess orbel(home, {}, {{"DISPLAY", x.display()}, {"DESKTOP_STARTUP_ID", startup_id}});

  // The progress window, drawn.
  std::optional<Window> launcher;
  ASSERT_TRUE(wait_for([&] {
    launcher = client.find("PeloraLauncherWindow");
    return launcher && client.viewable(*launcher);
  }, kInstallLimit)) << log_of(home);
  const auto a = client.attributes(*launcher);
  EXPECT_TRUE(wait_for([&] { return client.pixel(a.x + 4, a.y + 4) == kDarkBackground; }));
  // The progress screen's title and bar are lighter than the background.
  bool drawn = false;
  for (int y = a.y; y < a.y + a.height && !drawn; y += 2) {
    for (int dx = 0; dx < a.width && !drawn; dx += 4) drawn = client.pixel(a.x + dx, y) != kDarkBackground;
  }
  EXPECT_TRUE(drawn) << "the progress screen is painted";
  expect_launcher_icon(client, *launcher);
  // The first window is the start's: it names the start's id.
  EXPECT_EQ(client.text_property(*launcher, XInternAtom(client.dpy(), "_NET_STARTUP_ID", False)),
            std::optional<std::string>(startup_id));

  // The demo's window appears and the launcher's is withdrawn.
  std::optional<Window> demo;
  ASSERT_TRUE(wait_for([&] {
    demo = client.find("pelora-engine");
    return demo && client.viewable(*demo);
  }, kInstallLimit)) << log_of(home);
  EXPECT_TRUE(wait_for([&] { return !client.viewable(*launcher); })) << log_of(home);
  ASSERT_TRUE(wait_for([&] { return logged_ready(log_of(home)); })) << log_of(home);
  expect_icon_in_theme(home);

  // The engine's environment: an install whose source is the carried bundle.
  const auto tree = engine_tree(home);
  ASSERT_FALSE(tree.empty());
  std::uint32_t engine_pid = 0;
  for (const auto& p : tree) {
    if (p.image_name() == "pelora-engine") engine_pid = p.pid;
  }
  auto env = environment_of(engine_pid);
  const std::string root = home.root().string();
  EXPECT_EQ(env["PELORA_LAUNCHER"], "1");
  EXPECT_EQ(env["PELORA_LAUNCHER_ROOT"], root);
  EXPECT_EQ(env["PELORA_LAUNCHER_DATA_DIR"], root);
  EXPECT_EQ(env["PELORA_APP_ROOT"], root);
  EXPECT_EQ(env["PELORA_SOURCE_DIR"], root + "/app");
  EXPECT_EQ(env["PELORA_LAUNCHER_VERSION"], "321");
  EXPECT_EQ(env["PELORA_LAUNCHER_SPAWN_GEN"], "1");
  EXPECT_EQ(env["PELORA_LAUNCHER_ENGINE"], "tesk");
  EXPECT_EQ(env["PELORA_TESK_ROOT"], root + "/app/packages/desktop-tesk");
  EXPECT_EQ(env["PELORA_DATA_DIR"], root + "/pelora-home");
  EXPECT_FALSE(env["PELORA_GIT_BIN"].empty());
  EXPECT_TRUE(env["PELORA_BUN_PATH"].starts_with(root + "/runtimes/")) << env["PELORA_BUN_PATH"];
  EXPECT_FALSE(env.contains("PELORA_LAUNCHER_UPSTREAM_BRANCH")) << "belongs to a launch without a source";
  EXPECT_FALSE(env.contains("PELORA_PREBUILT_RELEASE")) << "the tree is app";
  // The launcher's window used the start's id: the engine comes forward
  // with one of the launcher's own, timed by the start.
  EXPECT_TRUE(env["DESKTOP_STARTUP_ID"].starts_with("orbel-")) << env["DESKTOP_STARTUP_ID"];
  EXPECT_TRUE(env["DESKTOP_STARTUP_ID"].ends_with("-1_TIME777")) << env["DESKTOP_STARTUP_ID"];

  // A second start hands over and ends with 0; the engine is brought forward
  // with the startup id the desktop gave that start, the launcher's window
  // stays hidden.
  OrbelResult second =
      run_orbel(home, {}, {{"DISPLAY", x.display()}, {"DESKTOP_STARTUP_ID", "desk-9-host-Orbel-0_TIME1234"}});
  EXPECT_EQ(second.code, 0);
  EXPECT_TRUE(wait_for([&] {
    return logged(home, "ui: Orbel was opened again; bringing it forward (with its activation token)\n");
  })) << log_of(home);
  EXPECT_FALSE(client.viewable(*launcher));

  client.ask_to_close(*demo);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0) << log_of(home);
  EXPECT_EQ(logged_exit_code(log_of(home)), 0) << "\"launcher: exit 0\" is the last line";
}

// What a first start was given that its progress window could not use goes
// to the first engine: an X11 window has no use for a Wayland token, which
// reaches the engine unchanged; a token that is the startup id under its
// other name was spent with the id, and the engine comes forward with an id
// of the launcher's own. A launcher that another launcher's child runner
// started passes that runner's tag to no engine.
TEST(MainJob, TheFirstEngineGetsWhatTheWindowCouldNotUseAndNoOtherLaunchersTag) {
  struct Case {
    const char* name;
    std::string startup_id;  // empty: none given
    std::string token;       // empty: none given
    std::string engine_token;
    bool engine_own_id;  // else the engine gets no startup id
  };
  const std::string one_value = "desk-5-host-Orbel-0_TIME888";
  const Case cases[] = {
      {"a token alone", "", "wl-token-5", "wl-token-5", false},
      {"one value under both names", one_value, one_value, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbelHome home;
    XServer x;
    ASSERT_FALSE(x.display().empty());
    XClient client(x.display());
    // Started by this process's child runner, as a launcher hands over to
    // another.
    std::map<std::string, std::string> env = {{"DISPLAY", x.display()},
                                              {platform::kLauncherChildVariable, platform::this_launcher_child_tag()}};
    if (!c.startup_id.empty()) env["DESKTOP_STARTUP_ID"] = c.startup_id;
    if (!c.token.empty()) env["XDG_ACTIVATION_TOKEN"] = c.token;
    OrbelProcess orbel(home, {}, env);

    // The progress window comes first and names the startup id, when given.
    std::optional<Window> launcher;
    ASSERT_TRUE(wait_for([&] {
      launcher = client.find("PeloraLauncherWindow");
      return launcher && client.viewable(*launcher);
    }, kInstallLimit)) << log_of(home);
    EXPECT_EQ(client.text_property(*launcher, XInternAtom(client.dpy(), "_NET_STARTUP_ID", False)),
              c.startup_id.empty() ? std::nullopt : std::optional<std::string>(c.startup_id));

    std::optional<Window> demo;
    ASSERT_TRUE(wait_for([&] {
      demo = client.find("pelora-engine");
      return demo && client.viewable(*demo);
    }, kInstallLimit)) << log_of(home);
    ASSERT_TRUE(wait_for([&] { return logged(home, "supervisor: ready ("); })) << log_of(home);
    std::uint32_t engine_pid = 0;
    for (const auto& p : engine_tree(home)) {
      if (p.image_name() == "pelora-engine") engine_pid = p.pid;
    }
    ASSERT_NE(engine_pid, 0u);
    auto engine_env = environment_of(engine_pid);
    EXPECT_EQ(engine_env.contains("XDG_ACTIVATION_TOKEN") ? engine_env["XDG_ACTIVATION_TOKEN"] : "", c.engine_token);
    const std::string id = engine_env.contains("DESKTOP_STARTUP_ID") ? engine_env["DESKTOP_STARTUP_ID"] : "";
    if (c.engine_own_id) {
      EXPECT_TRUE(id.starts_with("orbel-") && id.ends_with("-1_TIME888")) << id;
    } else {
      EXPECT_EQ(id, "");
    }
    EXPECT_FALSE(engine_env.contains(platform::kLauncherChildVariable)) << engine_env[platform::kLauncherChildVariable];

    client.ask_to_close(*demo);
    EXPECT_EQ(orbel.wait(kInstallLimit), 0) << log_of(home);
  }
}

TEST(MainJob, AnEngineThatCrashesBeforeReadyAsksAndReinstallCopyAndCloseWork) {
  OrbelHome home;
  XServer x;
  ASSERT_FALSE(x.display().empty());
  XClient client(x.display());
  OrbelProcess orbel(home, {}, {{"DISPLAY", x.display()}}, {crash_variant().string()});

  auto question_shown = [&](int times) {
    std::optional<Window> w;
    const bool ok = wait_for([&] {
      w = client.find("PeloraLauncherWindow");
      std::string l = log_of(home);
      std::size_t n = 0;
      for (auto at = l.find("recovery: rung 6: "); at != std::string::npos; at = l.find("recovery: rung 6: ", at + 1)) ++n;
      return w && client.viewable(*w) && n >= static_cast<std::size_t>(times);
    }, kInstallLimit);
    return ok ? w : std::nullopt;
  };
  auto w = question_shown(1);
  ASSERT_TRUE(w) << log_of(home);
  expect_launcher_icon(client, *w);

  // Copy: the details panel, then Ctrl+C; a second client reads the clipboard.
  // The window maps before the question's first frame, and a click only
  // reaches what a drawn frame holds, so it waits for the screen first.
  ASSERT_TRUE(wait_for([&] { return question_drawn(client, *w); })) << std::hex << button_pixel(client, *w);
  client.click(*w, 190, 404);
  client.key(*w, XK_c, ControlMask);
  ASSERT_TRUE(wait_for([&] { return logged(home, "ui: copied the last error"); })) << log_of(home);
  const auto copied = client.clipboard();
  ASSERT_TRUE(copied.has_value());
  EXPECT_NE(copied->find("told to crash before it is ready"), std::string::npos) << *copied;

  // Reinstall: the packages' lock hash is forgotten and the start runs again.
  const fs::path state = home.root() / "launcher-state.json";
  ASSERT_NE(read_text(state).find("bunLockHash"), std::string::npos);
  const std::size_t installs_before = [&] {
    std::string l = log_of(home);
    std::size_t n = 0;
    for (auto at = l.find("prepare: bun install --frozen-lockfile"); at != std::string::npos;
         at = l.find("prepare: bun install --frozen-lockfile", at + 1))
      ++n;
    return n;
  }();
  // The question comes back from under the panel before its button takes a
  // click: first a frame with the panel, then one without it again.
  ASSERT_TRUE(wait_for([&] { return !question_drawn(client, *w); }));
  client.key(*w, XK_Escape, 0);
  ASSERT_TRUE(wait_for([&] { return question_drawn(client, *w); })) << std::hex << button_pixel(client, *w);
  client.click(*w, 190, 361);
  ASSERT_TRUE(wait_for([&] {
    std::string l = log_of(home);
    std::size_t n = 0;
    for (auto at = l.find("prepare: bun install --frozen-lockfile"); at != std::string::npos;
         at = l.find("prepare: bun install --frozen-lockfile", at + 1))
      ++n;
    return n > installs_before;
  }, kInstallLimit)) << log_of(home);

  // The same failure asks again; closing the window answers quit.
  w = question_shown(2);
  ASSERT_TRUE(w) << log_of(home);
  client.ask_to_close(*w);
  EXPECT_EQ(orbel.wait(kInstallLimit), 1) << log_of(home);
  EXPECT_EQ(logged_exit_code(log_of(home)), 1);
}

// --- Under metacity ------------------------------------------------------------

// The fault a desktop with focus-stealing prevention shows: the launcher's
// question is up, the user has since worked in another window, and opening
// Orbel again from the desktop must bring the question forward. The start's
// startup id carries the time the desktop took when the user asked; a start
// without one is taken as asked now; an id older than the user's last work
// elsewhere leaves that work in front and only marks the launcher.
TEST(MainJobUnderMetacity, ASecondStartBringsTheQuestionForwardAsOfTheTimeItsDesktopGaveIt) {
  OrbelHome home;
  XServer x;
  ASSERT_FALSE(x.display().empty());
  WindowManager wm(x.display(), WindowManagerKind::kMetacity, home.dir() / "wm");
  ASSERT_TRUE(wm.installed()) << "metacity is not installed; scripts/setup installs it";
  ASSERT_TRUE(wm.ready());
  XClient client(x.display());
  OrbelProcess orbel(home, {}, {{"DISPLAY", x.display()}}, {crash_variant().string()});
  std::optional<Window> launcher;
  ASSERT_TRUE(wait_for([&] {
    launcher = client.find("PeloraLauncherWindow");
    return launcher && client.viewable(*launcher) && logged(home, "recovery: rung 6: ");
  }, kInstallLimit)) << log_of(home);
  // The launcher's window has had input of its own, whose time is older
  // than anything below: the pointer came into it.
  int inside_x = 0, inside_y = 0;
  Window child = 0;
  XTranslateCoordinates(client.dpy(), *launcher, client.root(), 20, 20, &inside_x, &inside_y, &child);
  client.move_pointer(inside_x, inside_y);

  // Another window of the user's, covering the launcher's.
  Display* dpy = client.dpy();
  const Window other = map_user_window(client);
  ASSERT_TRUE(wait_for([&] { return client.viewable(other); }));
  XSelectInput(dpy, client.root(), PropertyChangeMask);
  std::map<Window, std::string> partial;

  auto work_in_other = [&] {
    const Time now = work_in(client, other);
    EXPECT_TRUE(wait_for([&] { return active_window(client) == other; }));
    return now;
  };

  enum class Id { kOlderThanTheWork, kCurrent, kNone };
  for (Id id : {Id::kOlderThanTheWork, Id::kCurrent, Id::kNone}) {
    SCOPED_TRACE(static_cast<int>(id));
    const Time work = work_in_other();
    std::string startup_id;
    if (id != Id::kNone) {
      const Time time = id == Id::kCurrent ? server_time(client, other) : work - 1;
      startup_id = "orbel-test-" + std::to_string(static_cast<int>(id)) + "-host-Orbel-0_TIME" + std::to_string(time);
    }
    std::map<std::string, std::string> env = {{"DISPLAY", x.display()}};
    if (!startup_id.empty()) env["DESKTOP_STARTUP_ID"] = startup_id;
    EXPECT_EQ(run_orbel(home, {}, env).code, 0);

    if (id == Id::kOlderThanTheWork) {
      EXPECT_TRUE(wait_for([&] { return demands_attention(client, *launcher); })) << log_of(home);
      EXPECT_EQ(active_window(client), other);
    } else {
      EXPECT_TRUE(wait_for([&] { return active_window(client) == launcher; })) << log_of(home);
    }
    if (startup_id.empty()) continue;
    EXPECT_EQ(client.text_property(*launcher, XInternAtom(dpy, "_NET_STARTUP_ID", False)), startup_id);
    std::vector<std::string> ended;
    EXPECT_TRUE(wait_for([&] {
      for (std::string& m : startup_messages(client, partial)) ended.push_back(std::move(m));
      return !ended.empty();
    }));
    EXPECT_EQ(ended, std::vector<std::string>{"remove: ID=" + startup_id}) << "the desktop's busy cursor stops";
  }

  client.ask_to_close(*launcher);
  EXPECT_EQ(orbel.wait(kInstallLimit), 1) << log_of(home);
}

// --- Without a display ---------------------------------------------------------

TEST(MainJobHeadless, SigintAndSigtermEndTheEngineAndTheLauncherWithZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    OrbelHome home;
    OrbelProcess orbel(home, {});
    ASSERT_TRUE(wait_for([&] { return logged_ready(log_of(home)); }, kInstallLimit))
        << log_of(home);
    EXPECT_TRUE(logged(home, "ui: no display ("));
    orbel.signal(sig);
    EXPECT_EQ(orbel.wait(kInstallLimit), 0) << log_of(home);
    const std::string l = log_of(home);
    EXPECT_NE(l.find("supervisor: a quit signal asks Pelora to quit"), std::string::npos) << l;
    EXPECT_NE(read_text(home.root() / "logs" / "electron.log").find("demo engine: asked to quit"),
              std::string::npos);
    EXPECT_EQ(logged_exit_code(l), 0);
    EXPECT_TRUE(engine_tree(home).empty());
  }
}

TEST(MainJobHeadless, KillNineLeavesNoEngineAndTheNextStartBecomesTheRunningLauncher) {
  OrbelHome home;
  {
    OrbelProcess first(home, {});
    ASSERT_TRUE(wait_for([&] { return logged_ready(log_of(home)); }, kInstallLimit))
        << log_of(home);
    ASSERT_FALSE(engine_tree(home).empty());
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
  }
  EXPECT_TRUE(wait_for([&] { return engine_tree(home).empty(); })) << "the engine's tree is ended with its launcher";

  const std::size_t before = log_of(home).size();
  OrbelProcess next(home, {});
  ASSERT_TRUE(wait_for([&] { return logged_ready(log_of(home), before); },
                       kInstallLimit))
      << log_of(home).substr(before);
  EXPECT_EQ(log_of(home).find("another launcher owns", before), std::string::npos);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(kInstallLimit), 0);
}

// The keeper of the engine's job is the launcher's file started again in the
// keeper's role, not a copy of the launcher forked from it: its command line
// is the role's alone.
TEST(MainJobHeadless, TheJobKeepersAreTheLauncherStartedInTheKeepersRole) {
  OrbelHome home;
  OrbelProcess orbel(home, {});
  ASSERT_TRUE(wait_for([&] { return logged_ready(log_of(home)); }, kInstallLimit)) << log_of(home);
  const auto launcher = static_cast<std::uint32_t>(orbel.pid());
  auto cmdline = [](std::uint32_t pid) { return read_text("/proc/" + std::to_string(pid) + "/cmdline"); };
  const std::string role = std::string(platform::kJobKeeperRole) + '\0';
  std::vector<std::uint32_t> keepers;
  for (const auto& p : platform::list_processes()) {
    if (p.ppid == launcher && cmdline(p.pid) == role) keepers.push_back(p.pid);
  }
  // The engine's job and the job of the install's children.
  ASSERT_EQ(keepers.size(), 2u) << "the launcher's children run no keeper in its role";
  EXPECT_NE(cmdline(launcher), role);
  for (const std::uint32_t keeper : keepers) {
    const auto keeper_image = platform::process_image_identity(keeper);
    ASSERT_TRUE(keeper_image);
    EXPECT_EQ(keeper_image, platform::process_image_identity(launcher)) << "the keeper runs another program";
    EXPECT_EQ(read_text("/proc/" + std::to_string(keeper) + "/comm"), role.substr(0, role.size() - 1) + "\n");
  }

  orbel.signal(SIGTERM);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0) << log_of(home);
  for (const std::uint32_t keeper : keepers) {
    EXPECT_TRUE(wait_for([&] { return cmdline(keeper) != role; })) << "the keeper outlived its launcher";
  }
}

TEST(MainJobHeadless, AFailureThatNeedsTheQuestionEndsWithOne) {
  OrbelHome home;
  OrbelProcess orbel(home, {}, {}, {crash_variant().string()});
  EXPECT_EQ(orbel.wait(kInstallLimit), 1) << log_of(home);
  const std::string l = log_of(home);
  EXPECT_NE(l.find("recovery: rung 1: starting "), std::string::npos) << l;
  EXPECT_NE(l.find("recovery: rung 6: "), std::string::npos) << l;
  EXPECT_EQ(logged_exit_code(l), 1);
}

}  // namespace
}  // namespace orbel::testing
