/*
 * Loads and saves a small set of counters as one JSON object, reading anything missing or out of
 * range as 0 so that callers need no error path.
 */
#include "core/trial_record.hpp"

#include <cmath>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace orbel {
namespace {

// Versions and counts stay far below this; anything at or above it is taken
// for damage rather than a value.
constexpr double kTrialFieldLimit = 1'000'000'000.0;

// The number is fetched as a double so that its sign and size can be judged before the cast to
// unsigned. 3.7 gives 3, while 0.5, -1 and 1e9 all give 0.
std::uint64_t read_field(const Json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  // Written as negated comparisons so that NaN, which fails both, is refused as well.
  if (!(value > 0.0) || !(value < kTrialFieldLimit)) return 0;
  return static_cast<std::uint64_t>(std::trunc(value));
}

}  // namespace

TrialRecord read_trial_record(const InstallLayout& layout) {
  const auto document = read_json_file(layout.launcher_trial_json());
  if (!document || !document->is_object()) return {};
  return {.candidate = read_field(*document, "candidate"),
          .attempts = read_field(*document, "attempts"),
          .refused = read_field(*document, "refused")};
}

void write_trial_record(const InstallLayout& layout, const TrialRecord& record) {
  Json document = Json::object();
  document["attempts"] = record.attempts;
  document["candidate"] = record.candidate;
  document["refused"] = record.refused;
  const auto path = layout.launcher_trial_json();
  if (auto written = write_file_atomic(path, json_compact(document) + "\n"); !written) {
    log_line("update: could not write " + path.string() + ": " + written.error().text);
  }
}

}  // namespace orbel
