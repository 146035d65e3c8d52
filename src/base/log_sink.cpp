/*
 * Passes lines to one process-wide sink, or to stderr without one.
 */
#include "base/log_sink.hpp"

#include <atomic>
#include <cstdio>

namespace orbel {
namespace {

std::atomic<LogSink> installed_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) { installed_sink.store(sink, std::memory_order_release); }

void report_log_line(std::string_view message) {
  // Loaded once, so a concurrent reset cannot fall between test and call.
  if (LogSink sink = installed_sink.load(std::memory_order_acquire)) {
    sink(message);
    return;
  }
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace orbel
