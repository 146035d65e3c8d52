/*
 * Keeps one process-wide mode behind a mutex: set_quiet_mode reduces its text to an accepted word
 * or none, compares that with the stored value, and logs a change before storing it.
 */
#include "core/quiet_mode.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"

namespace orbel {
namespace {
std::mutex quiet_lock;
std::optional<std::string> quiet_value;

std::optional<std::string> accepted_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view word = trim_whitespace(*text);
  // The match is exact after trimming: " hidden " is accepted, "Hidden" gives none.
  if (word == "minimized" || word == "behind" || word == "hidden") return std::string(word);
  return std::nullopt;
}
}  // namespace

std::optional<std::string> quiet_mode() {
  std::lock_guard guard(quiet_lock);
  return quiet_value;
}

void set_quiet_mode(std::optional<std::string> mode) {
  std::optional<std::string> next = accepted_mode(mode);
  std::lock_guard guard(quiet_lock);
  // on_focus_request clears the mode on every request, so without this test each one would log an
  // ending.
  if (next == quiet_value) return;
  // The log lock is always the last one taken, so logging here is safe.
  if (!next) {
    log_line("supervisor: the quiet relaunch is over");
  } else {
    log_line("supervisor: quiet relaunch (" + *next + "): nothing comes forward until Pelora is ready");
  }
  log_quiet_relaunch(next.value_or(""));
  quiet_value = std::move(next);
}

void log_quiet_relaunch(const std::string& mode) {
  log_line("ui: quiet relaunch " + (mode.empty() ? std::string("over") : mode));
}

}  // namespace orbel
