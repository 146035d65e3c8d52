#pragma once
// What a second start leaves for the running engine: a pending activation
// and a queue of pelora:// links. The UI thread fills both; the supervisor
// on the worker thread drains them into focus lines on the engine channel.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orbel {

inline constexpr std::size_t kMaxQueuedLinks = 16;
inline constexpr std::size_t kMaxActivationTokenBytes = 255;

// What `take_pending_activation` hands out. `token` is the empty text when
// only a link was waiting or the activation carried no token.
struct TakenActivation {
  std::string token;
  std::optional<std::string> link;
};

// A second start reached this launcher. `show_launcher_window` is called
// (with activation) when no engine runs to take the request.
void on_focus_request(bool from_second_start, std::optional<std::string> token,
                      const std::vector<std::string>& links,
                      const std::function<void()>& show_launcher_window);

// None when nothing was taken; a link is taken only when `allow_link`.
std::optional<TakenActivation> take_pending_activation(bool allow_link);

// Puts a link whose delivery failed back at the front, whatever the count.
void requeue_link(std::string link);

// {"op":"focus"[,"token":...][,"url":...]} followed by "\n".
std::string focus_request_line(const std::optional<std::string>& token,
                               const std::optional<std::string>& link);

// Returns the previous value.
bool set_engine_running(bool running);
bool engine_running();

}  // namespace orbel
