/*
 * Checks focus requests and parks them in process-wide state until a consumer collects them.
 * on_focus_request queues the links, ends quiet mode and then, by the engine flag, either stores
 * the token or calls the window callback. take_pending_activation removes at most one link per
 * call, so draining a longer queue takes repeated calls. focus_request_line turns what was taken
 * into one JSON line, and requeue_link takes back a link that could not be delivered.
 */
#include "core/pending_activation.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/quiet_mode.hpp"
#include "core/single_instance.hpp"

namespace orbel {
namespace {

// The token slot and the link queue have separate locks and are never held
// together, so the UI thread and the worker never wait on each other for long.
std::mutex g_token_mutex;
// Empty text means an activation without a usable token, which still counts as pending. A newer
// request overwrites an older one.
std::optional<std::string> g_token;  // none: no activation pending

std::mutex g_queue_mutex;
std::deque<std::string> g_links;

std::atomic<bool> g_engine_running{false};

bool is_usable_token(const std::string& token) {
  if (token.empty() || token.size() > kMaxActivationTokenBytes) return false;
  for (unsigned char c : token) {
    // Leaves printable ASCII without space, quote or backslash, so an accepted token reads the
    // same inside a JSON string.
    if (c < 0x21 || c > 0x7E || c == '\\' || c == '"') return false;
  }
  return true;
}

}  // namespace

void on_focus_request(bool from_second_start, std::optional<std::string> token,
                      const std::vector<std::string>& links,
                      const std::function<void()>& show_launcher_window) {
  std::vector<std::string> kept = filter_pelora_links(links);
  if (!kept.empty()) {
    log_line("ui: Orbel was opened again with " + std::to_string(kept.size()) +
             " pelora:// link" + (kept.size() == 1 ? "" : "s"));
    std::lock_guard lock(g_queue_mutex);
    for (auto& link : kept) {
      // With 15 queued and 3 new links, only the first new one gets in. The test is >= because
      // requeue_link may push the queue past the limit.
      if (g_links.size() >= kMaxQueuedLinks) break;
      g_links.push_back(std::move(link));
    }
  }
  set_quiet_mode(std::nullopt);

  // Only the token is dropped here; the request itself goes on.
  if (token && !is_usable_token(*token)) token.reset();

  if (from_second_start && engine_running()) {
    log_line(std::string("ui: Orbel was opened again; bringing it forward") +
             (token ? " (with its activation token)" : ""));
    std::lock_guard lock(g_token_mutex);
    g_token = token.value_or(std::string());
    return;
  }
  log_line("ui: another launcher asked for the window");
  if (show_launcher_window) show_launcher_window();
}

std::optional<TakenActivation> take_pending_activation(bool allow_link) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(g_token_mutex);
    // Emptying the slot under the lock hands each activation out once, even when links are not
    // allowed.
    token = std::exchange(g_token, std::nullopt);
  }
  std::optional<std::string> link;
  if (allow_link) {
    std::lock_guard lock(g_queue_mutex);
    if (!g_links.empty()) {
      link = std::move(g_links.front());
      g_links.pop_front();
    }
  }
  if (!token && !link) return std::nullopt;
  return TakenActivation{token.value_or(std::string()), std::move(link)};
}

void requeue_link(std::string link) {
  std::lock_guard lock(g_queue_mutex);
  g_links.push_front(std::move(link));
}

std::string focus_request_line(const std::optional<std::string>& token,
                               const std::optional<std::string>& link) {
  Json line = Json::object();
  line["op"] = "focus";
  if (token && !token->empty()) line["token"] = *token;
  if (link) line["url"] = *link;
  // Invalid UTF-8 in a link must not throw out of the supervisor's loop.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool set_engine_running(bool running) { return g_engine_running.exchange(running); }

bool engine_running() { return g_engine_running.load(); }

}  // namespace orbel
