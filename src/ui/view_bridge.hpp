#pragma once
// The bridge between the launcher's work and its window: the models the
// worker pushes into the view, the blocking question, and the window-action
// thread that turns the user's clicks and keys into answers, flags, window
// requests, an opened folder or a clipboard copy.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "supervise/ui_handle.hpp"

struct UiState;

namespace orbel {

struct UiWindowShared;

// A details line longer than this is cut (the whole line stays in the
// engine's log).
inline constexpr std::size_t kMaxDetailLineBytes = 4096;
inline constexpr std::chrono::milliseconds kChoiceLookInterval{30};
inline constexpr std::uint8_t kNoAnswer = 255;

// A text as the view can take it: each zero byte shown as U+FFFD, and at
// most `max_bytes` bytes, cut on a character boundary and ended with "…".
std::string text_for_view(std::string_view text, std::size_t max_bytes = std::string::npos);

// Opens a folder in the desktop's file manager.
using FolderOpener = std::function<void(const std::filesystem::path& folder)>;

class ViewBridge final : public UiSink {
 public:
  // `view` is published for `window` and owned from here on.
  ViewBridge(std::shared_ptr<UiWindowShared> window, UiState* view, std::filesystem::path logs_folder,
             FolderOpener open_folder);
  ~ViewBridge() override;
  ViewBridge(const ViewBridge&) = delete;
  ViewBridge& operator=(const ViewBridge&) = delete;

  void show_view(const ViewUpdate& update) override;
  void show_launcher_window(bool activate) override;
  void hide_launcher_window() override;
  ChoiceAnswer ask_choice(const ChoiceQuestion& question) override;

  bool choice_pending() const { return choice_pending_.load(); }

  // What the window-action thread does with one action the view queued.
  void handle_action(std::int32_t code);

 private:
  void action_loop(std::stop_token stop);
  void answer(ChoiceAnswer value);

  std::shared_ptr<UiWindowShared> window_;
  UiState* view_;
  std::filesystem::path logs_folder_;
  FolderOpener open_folder_;
  std::mutex answer_mutex_;
  std::condition_variable answered_;
  std::uint8_t answer_ = kNoAnswer;
  std::atomic<bool> choice_pending_{false};
  std::jthread actions_;  // last: it uses everything above
};

// Makes the view and the window-action thread. Disabled (every call a no-op,
// every question answered quit) when no window exists or no view can be made.
UiHandle start_ui(const std::filesystem::path& root, FolderOpener open_folder = {});

// Opens the folder with xdg-open, without a shell, on a thread that reaps it.
void open_folder_with_desktop(const std::filesystem::path& folder);

}  // namespace orbel
