/*
 * Turns phase names, exit codes and recorded version texts into a small set of static labels, and
 * keeps one process-wide run number. The C functions that give a name return pointers to literals
 * or null, so a result outlives the argument it came from and is never freed. start_kind_name only
 * adapts C strings for start_kind_of_bytes, which does the comparing.
 */
#include "supervise/run_names.hpp"

#include <atomic>
#include <cstring>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace {

constexpr const char* kPhaseNames[] = {"bootstrap", "bundle", "bun",      "engine",
                                       "git",       "source", "sign",     "packages",
                                       "start",     "after_update", "ordinary"};

struct ExitKind {
  std::uint32_t code;
  const char* name;
};

constexpr ExitKind kExitKinds[] = {
    {0, "exit-0"},
    {1, "exit-1"},
    {126, "exit-126"},
    {127, "exit-127"},
    {0xC0000005u, "windows-access-violation"},
    {0xC000001Du, "windows-illegal-instruction"},
    {0xC00000FDu, "windows-stack-overflow"},
    {0xC0000135u, "windows-dll-not-found"},
    {0xC000013Au, "windows-control-c"},
    {0xC0000142u, "windows-dll-init"},
    {0xC0000409u, "windows-fast-fail"},
};

constexpr std::uint32_t kFirstStatusCode = 0xC0000000u;

// 0 means none stored; a run number of 0 is stored as such but reads the same.
std::atomic<std::uint32_t> g_run_id{0};
std::atomic<bool> g_run_id_set{false};

std::string_view without_trailing_newlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" {

const char* canonical_phase_name(const char* phase) {
  if (phase == nullptr) return "other";
  for (const char* name : kPhaseNames) {
    // Gives back the table's pointer, not the caller's, so the result stays valid when the
    // argument was a temporary.
    if (std::strcmp(name, phase) == 0) return name;
  }
  return "other";
}

const char* exit_kind_name(std::int32_t code) {
  // The table is unsigned, so a negative code is matched by its bit pattern: -1073741819 becomes
  // 0xC0000005 and gives "windows-access-violation".
  const auto unsigned_code = static_cast<std::uint32_t>(code);
  for (const auto& kind : kExitKinds) {
    if (kind.code == unsigned_code) return kind.name;
  }
  // Reached only by codes not in the table: 75 gives "exit-other", while -1 becomes 0xFFFFFFFF and
  // gives "windows-other-exception".
  return unsigned_code >= kFirstStatusCode ? "windows-other-exception" : "exit-other";
}

const char* start_kind_name(const char* recorded, const char* current) {
  if (recorded == nullptr) return nullptr;
  return orbel::start_kind_of_bytes(recorded, current == nullptr ? "" : current);
}

void set_run_id_once(std::uint32_t run_number) {
  bool expected = false;
  // The separate flag lets the first caller win even when its number is 0; later calls change
  // nothing.
  if (g_run_id_set.compare_exchange_strong(expected, true)) g_run_id.store(run_number);
}
}

namespace orbel {

const char* start_kind_of_bytes(const std::string& recorded, const std::string& current) {
  const std::string_view kept = without_trailing_newlines(recorded);
  if (kept.empty()) return nullptr;
  // Only the recorded side is trimmed: "1.4\r\n" against "1.4" is "ordinary", but a current text
  // ending in a newline can't match.
  return kept == current ? "ordinary" : "after_update";
}

std::string c_string_from_str(const std::string& text) {
  if (text.find('\0') != std::string::npos) fail_fast("a name handed to the name tables holds a NUL byte");
  return text;
}

std::string string_from_c_name(const char* name) {
  if (name == nullptr) return {};
  return lossy_utf8(name);
}

std::string exit_kind_text(std::int32_t code) { return string_from_c_name(exit_kind_name(code)); }

std::string other_kind_text() { return "other"; }

std::uint32_t stored_run_id_for_tests() { return g_run_id.load(); }

}  // namespace orbel
