/*
 * Carries the launcher's state into the view and the user's actions back out. show_view builds a
 * UiModel and asks the window to repaint; a separate action thread sleeps until the window counts
 * input or a close, then pops the view's queued actions and handles them. ask_choice joins the two
 * directions: it shows the failed screen and blocks its caller until the action thread stores an
 * answer or a stop is requested, so it must not run on the action thread. The shared ui_lock
 * guards the view while both the window and this bridge use it.
 */
#include "ui/view_bridge.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "ui/ui_window.hpp"
#include "view/view.h"

namespace orbel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::int32_t kHostKindLauncher = 2;
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

// The pointer borrows from `text`, which must outlive its use; an empty string becomes null.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Openers of the logs folder still running; each reaps its child.
struct Openers {
  // Guards both lists. A thread can't join itself, so it notes its id in `finished` as its last
  // step and the next call joins it.
  std::mutex mutex;
  std::vector<std::jthread> threads;
  std::vector<std::thread::id> finished;
};

Openers& openers() {
  static Openers o;
  return o;
}

}  // namespace

std::string text_for_view(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The view takes C strings, which would end at an embedded zero byte.
    if (c == '\0') {
      out += kReplacement;
    } else {
      out.push_back(c);
    }
  }
  // The size is checked after the replacement, which can make the text longer. With a limit of 10,
  // at most 7 bytes of text stay before the 3-byte ellipsis, fewer when a character would be
  // split. A limit smaller than the ellipsis leaves the text uncut.
  if (out.size() > max_bytes && max_bytes >= kEllipsis.size()) {
    out = std::string(cut_at_char_boundary(out, max_bytes - kEllipsis.size())) + std::string(kEllipsis);
  }
  return out;
}

void open_folder_with_desktop(const std::filesystem::path& folder) {
  auto& o = openers();
  std::lock_guard lock(o.mutex);
  std::erase_if(o.threads, [&o](std::jthread& t) {
    if (std::find(o.finished.begin(), o.finished.end(), t.get_id()) == o.finished.end()) return false;
    // The id is dropped together with its thread, as a later thread may get the same one. This
    // comes before the join, after which get_id no longer names the thread.
    std::erase(o.finished, t.get_id());
    t.join();
    return true;
  });
  // The folder is captured by value because the thread outlives this call.
  o.threads.emplace_back([folder] {
    platform::ChildSpec spec;
    spec.argv = {kXdgOpen, folder.string()};
    spec.env = platform::environment_entries();
    spec.out.kind = platform::ChildOutput::kDiscard;
    spec.err.kind = platform::ChildOutput::kDiscard;
    // The file manager it opens is the user's, and stays.
    spec.outlives_launcher = true;
    (void)platform::run_child(spec);
    auto& self = openers();
    std::lock_guard done(self.mutex);
    self.finished.push_back(std::this_thread::get_id());
  });
}

// Takes over `view`, which the destructor frees.
ViewBridge::ViewBridge(std::shared_ptr<UiWindowShared> window, UiState* view, std::filesystem::path logs_folder,
                       FolderOpener open_folder)
    : window_(std::move(window)),
      view_(view),
      logs_folder_(std::move(logs_folder)),
      open_folder_(std::move(open_folder)) {
  window_->view.store(view_);
  post_window_message(*window_, {WindowMessage::kTheme, 0, 0});
  // Started last, since the loop uses the window and the view at once.
  actions_ = std::jthread([this](std::stop_token stop) { action_loop(std::move(stop)); });
}

// The order matters. The action thread is joined first, because it pops from the view. The shared
// pointer is then cleared under ui_lock, which waits for a call in progress on another thread, and
// only then is the view freed.
ViewBridge::~ViewBridge() {
  actions_.request_stop();
  window_->input_seen.notify_all();
  if (actions_.joinable()) actions_.join();
  auto& shared = *window_;
  {
    std::lock_guard lock(shared.ui_lock);
    shared.view.store(nullptr);
  }
  ui_state_free(view_);
}

void ViewBridge::show_view(const ViewUpdate& update) {
  const std::string stage = text_for_view(update.stage);
  const std::string message = text_for_view(update.message);
  const std::string title = text_for_view(update.title);
  const std::string version = std::to_string(launcher_config().version);
  std::vector<std::string> lines;
  lines.reserve(update.detail_lines.size());
  for (const std::string& line : update.detail_lines) lines.push_back(text_for_view(line, kMaxDetailLineBytes));
  // Pointers are taken only once `lines` is complete, as a growing vector would move its strings.
  // The model borrows from these locals, which live until the call returns.
  std::vector<const char*> line_pointers;
  line_pointers.reserve(lines.size());
  for (const std::string& line : lines) line_pointers.push_back(line.c_str());

  UiModel model{};
  model.screen = update.screen;
  model.stage = or_null(stage);
  model.message = or_null(message);
  model.title = or_null(title);
  model.version = version.c_str();
  model.progress_from = update.progress_from;
  model.progress_to = update.progress_to;
  model.recovery_offer = update.screen == kFailedScreen ? 1 : 0;
  model.repair_offer = 0;
  model.has_working_version = update.has_working_version;
  model.detail_lines = line_pointers.empty() ? nullptr : line_pointers.data();
  model.detail_count = static_cast<std::int32_t>(line_pointers.size());
  {
    std::lock_guard lock(window_->ui_lock);
    ui_set_model(view_, &model, seconds_since_start());
  }
  // Posted after ui_lock is released, since that lock is to be held alone.
  post_window_message(*window_, {WindowMessage::kRepaint, 0, 0});
}

void ViewBridge::show_launcher_window(bool activate) { ::orbel::show_launcher_window(*window_, activate); }

void ViewBridge::hide_launcher_window() { ::orbel::hide_launcher_window(*window_); }

ChoiceAnswer ViewBridge::ask_choice(const ChoiceQuestion& question) {
  {
    std::lock_guard lock(answer_mutex_);
    // Clears an answer left from an earlier question, which would otherwise settle this one at
    // once.
    answer_ = kNoAnswer;
  }
  // Set before the screen is shown, so a click made as soon as it appears already counts as an
  // answer.
  choice_pending_.store(true);
  ViewUpdate failed;
  failed.screen = kFailedScreen;
  failed.message = question.message;
  failed.title = question.title;
  failed.detail_lines = question.detail_lines;
  failed.has_working_version = question.has_working_version;
  show_view(failed);
  // A close action hides the window only while this flag is set.
  window_shown_flag().store(true);
  show_launcher_window(true);

  std::unique_lock lock(answer_mutex_);
  while (true) {
    if (answer_ != kNoAnswer) {
      const auto value = static_cast<ChoiceAnswer>(std::exchange(answer_, kNoAnswer));
      choice_pending_.store(false);
      return value;
    }
    // A stop request comes from a signal handler, which can't notify: it is
    // looked for on every interval.
    if (stop_requested()) {
      choice_pending_.store(false);
      return ChoiceAnswer::kQuit;
    }
    // Waiting releases the mutex, so answer() can store its value. A wake without an answer only
    // goes round the loop again.
    answered_.wait_for(lock, kChoiceLookInterval);
  }
}

// Storing under the mutex means a waiter between its check and its wait can't miss the
// notification. If two answers arrive before it wakes, the later one counts.
void ViewBridge::answer(ChoiceAnswer value) {
  {
    std::lock_guard lock(answer_mutex_);
    answer_ = static_cast<std::uint8_t>(value);
  }
  answered_.notify_all();
}

void ViewBridge::handle_action(std::int32_t code) {
  // Read once, so the whole action is judged by one state. A choice made while no question is open
  // is dropped.
  const bool pending = choice_pending_.load();
  auto answer_if_pending = [&](ChoiceAnswer value) {
    if (pending) answer(value);
  };
  switch (code) {
    case UI_ACTION_START:
      answer_if_pending(ChoiceAnswer::kStart);
      break;
    case UI_ACTION_REPAIR:
      answer_if_pending(ChoiceAnswer::kRepair);
      break;
    case UI_ACTION_RETURN:
      answer_if_pending(ChoiceAnswer::kReturn);
      break;
    case UI_ACTION_REINSTALL:
      answer_if_pending(ChoiceAnswer::kReinstall);
      break;
    case UI_ACTION_START_ANYWAY:
      answer_if_pending(ChoiceAnswer::kStartAnyway);
      break;
    case UI_ACTION_SHUT_DOWN:
      // Set whether or not a question is open, so the wish to quit is kept even when there is
      // nobody to answer.
      window_asks_quit_flag().store(true);
      answer_if_pending(ChoiceAnswer::kQuit);
      break;
    case UI_ACTION_OPEN_LOGS:
      if (open_folder_) open_folder_(logs_folder_);
      break;
    case UI_ACTION_CLOSE:
      if (pending) {
        // With a question open, closing means quit and the window is not hidden here. Without one,
        // the exchange below lets only the first close hide it.
        answer(ChoiceAnswer::kQuit);
      } else if (window_shown_flag().exchange(false)) {
        ::orbel::hide_launcher_window(*window_);
      }
      break;
    case UI_ACTION_REVEAL_FILE:
      window_shown_flag().store(true);
      ::orbel::show_launcher_window(*window_, true);
      break;
    case UI_ACTION_DISMISS:
      break;
    case UI_ACTION_COPY_DETAILS: {
      std::string details;
      {
        std::lock_guard lock(window_->ui_lock);
        const char* text = ui_details_text(view_);
        // Copied while ui_lock is held, so the text can't change midway; the copy is posted after
        // the lock is released.
        if (text != nullptr) details = text;
      }
      set_last_error_text(*window_, details);
      break;
    }
    default:
      log_line("launcher: window action " + std::to_string(code) + " has no handler");
      break;
  }
}

void ViewBridge::action_loop(std::stop_token stop) {
  auto& shared = *window_;
  while (!stop.stop_requested()) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(shared.input_mutex);
      // The count is read before the queue is drained. If it is 7 here and a click makes it 8
      // during the drain, the wait below returns at once and the click is not missed.
      seen = shared.input_count;
    }
    // The exchange consumes the close, so it is handled once. An open question is then answered
    // with quit.
    if (shared.window_closed.exchange(false)) {
      window_shown_flag().store(false);
      if (choice_pending_.load()) answer(ChoiceAnswer::kQuit);
    }
    // A burst of queued actions is drained before a close is looked at again.
    while (true) {
      UiAction action{};
      bool popped = false;
      {
        std::lock_guard lock(shared.ui_lock);
        popped = ui_pop_action(view_, &action) != 0;
      }
      if (!popped) break;
      // Runs without ui_lock, because copying the details takes that lock itself and it is not
      // recursive.
      handle_action(action.code);
    }
    // Actions are queued only by input, and the window counts every input
    // and every close: wait until it counts again.
    std::unique_lock lock(shared.input_mutex);
    // A stop request ends the wait too, and the loop's condition then ends the thread.
    shared.input_seen.wait(lock, stop, [&] { return shared.input_count != seen; });
  }
}

// Gives an empty handle when there is no window or the view can't be made, so callers must expect
// one. A null opener is replaced by the desktop's.
UiHandle start_ui(const std::filesystem::path& root, FolderOpener open_folder) {
  std::shared_ptr<UiWindowShared> window = current_ui_window();
  if (!window) return {};
  UiState* view = ui_state_new(kHostKindLauncher);
  if (view == nullptr) return {};
  if (!open_folder) open_folder = open_folder_with_desktop;
  return UiHandle{
      std::make_shared<ViewBridge>(std::move(window), view, InstallLayout{root}.logs_dir(), std::move(open_folder))};
}

}  // namespace orbel
