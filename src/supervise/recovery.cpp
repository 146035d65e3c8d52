/*
 * Turns the recovery record into JSON and back, keeps it behind a cache, and holds the rules for
 * counting exit-75 ends and listing commits. A caller loads a copy, changes it with functions such
 * as note_exit75 and add_fled_commit, then saves it; until then neither the cache nor the file has
 * the change. Reading is all or nothing: one member of the wrong type refuses the whole text, and
 * load_recovery falls back to the default record.
 */
#include "supervise/recovery.hpp"

#include <algorithm>
#include <mutex>

#include "core/files.hpp"
#include "core/install_root.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace orbel {
namespace {

// The position of a key here is its case number in read_member and its place in the array form, so
// the three must change together.
constexpr const char* kKeys[] = {"format", "tried", "fled", "exit75Window", "lastFailure",
                                 "updatedAt"};

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// May leave `out` half filled when it returns false; parse_recovery then drops the whole record,
// so the partial window is not seen.
bool read_window(const Json& v, Exit75Window& out) {
  if (!v.is_object() || !v.contains("commit") || !v.contains("times")) return false;
  if (!read_text(v["commit"], out.commit)) return false;
  const Json& times = v["times"];
  if (!times.is_array()) return false;
  out.times.clear();
  for (const auto& t : times) {
    if (!json_is_i64(t)) return false;
    out.times.push_back(t.get<std::int64_t>());
  }
  return true;
}

// Null means no failure is noted. Otherwise all four texts must be there; they gather in a local
// note, so `out` changes only on success.
bool read_failure(const Json& v, std::optional<FailureNote>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  FailureNote note;
  for (auto [key, field] : {std::pair{"commit", &note.commit}, {"termination", &note.termination},
                            {"phase", &note.phase}, {"at", &note.at}}) {
    if (!v.contains(key) || !read_text(v[key], *field)) return false;
  }
  out = std::move(note);
  return true;
}

// One of the six members by its position in the key order.
bool read_member(std::size_t index, const Json& v, Recovery& r) {
  switch (index) {
    case 0:
      if (!json_is_u32(v)) return false;
      r.format = v.get<std::uint32_t>();
      return true;
    case 1:
      if (!v.is_object()) return false;
      r.tried.clear();
      for (const auto& [commit, count] : v.items()) {
        if (!json_is_u32(count)) return false;
        r.tried[commit] = count.get<std::uint32_t>();
      }
      return true;
    case 2:
      if (!v.is_array()) return false;
      r.fled.clear();
      for (const auto& commit : v) {
        std::string text;
        if (!read_text(commit, text)) return false;
        r.fled.push_back(std::move(text));
      }
      return true;
    case 3:
      return read_window(v, r.exit75_window);
    case 4:
      return read_failure(v, r.last_failure);
    case 5:
      if (!json_is_i64(v)) return false;
      r.updated_at = v.get<std::int64_t>();
      return true;
  }
  return false;
}

Json to_json(const Recovery& r) {
  Json doc = Json::object();
  doc["format"] = r.format;
  Json tried = Json::object();
  for (const auto& [commit, count] : r.tried) tried[commit] = count;
  doc["tried"] = std::move(tried);
  doc["fled"] = r.fled.empty() ? Json::array() : Json(r.fled);
  Json window = Json::object();
  window["commit"] = r.exit75_window.commit;
  window["times"] = r.exit75_window.times.empty() ? Json::array() : Json(r.exit75_window.times);
  doc["exit75Window"] = std::move(window);
  if (r.last_failure) {
    Json note = Json::object();
    note["commit"] = r.last_failure->commit;
    note["termination"] = r.last_failure->termination;
    note["phase"] = r.last_failure->phase;
    note["at"] = r.last_failure->at;
    doc["lastFailure"] = std::move(note);
  } else {
    doc["lastFailure"] = nullptr;
  }
  doc["updatedAt"] = r.updated_at;
  return doc;
}

}  // namespace

// Takes an object or an array. In an object, a missing key keeps its default and an unknown key is
// ignored.
std::optional<Recovery> parse_recovery(std::string_view text) {
  auto doc = parse_json(text, JsonReadOptions{.refuse_duplicate_keys = true});
  if (!doc) return std::nullopt;
  Recovery r;
  if (doc->is_object()) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      auto it = doc->find(kKeys[i]);
      if (it != doc->end() && !read_member(i, *it, r)) return std::nullopt;
    }
    return r;
  }
  // The array form holds the members by position, and a shorter one leaves the rest at their
  // defaults: [1, {"abc": 2}] gives format 1 and a tried count of 2 for abc. More than six entries
  // are refused.
  if (doc->is_array() && doc->size() <= std::size(kKeys)) {
    for (std::size_t i = 0; i < doc->size(); ++i) {
      if (!read_member(i, (*doc)[i], r)) return std::nullopt;
    }
    return r;
  }
  return std::nullopt;
}

std::string recovery_file_text(const Recovery& record) {
  // Commit ids that are not UTF-8 are written with replacement characters
  // rather than losing the whole record to an exception.
  return to_json(record).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The lock is held through the file read, so threads that load at the same time cause one read. A
// missing or refused file caches the default record too, and is not tried again.
Recovery load_recovery(RecoveryCache& cache, const std::filesystem::path& root) {
  std::lock_guard lock(cache.slot_->mutex);
  std::optional<Recovery>& cached = cache.slot_->record;
  if (!cached) {
    Recovery record;
    if (auto bytes = read_file_bytes(InstallLayout{root}.supervisor_recovery_json())) {
      if (auto parsed = parse_recovery(*bytes)) record = std::move(*parsed);
    }
    cached = std::move(record);
  }
  return *cached;
}

Result<void> save_recovery(RecoveryCache& cache, Recovery& record, const std::filesystem::path& root) {
  record.format = 1;
  record.updated_at = static_cast<std::int64_t>(unix_time_ms());
  {
    // The lock covers only the change of the cache, so a load in another thread does not wait for
    // the disk write below.
    std::lock_guard lock(cache.slot_->mutex);
    cache.slot_->record = record;
  }
  const auto path = InstallLayout{root}.supervisor_recovery_json();
  auto written = write_file_atomic(path, recovery_file_text(record));
  if (!written) {
    log_line("recovery: could not write " + path.string() + ": " + written.error().text);
    return written;
  }
  return {};
}

// Counts the earlier ends still inside the window, then adds this one. With ends at 0, 20000 and
// 40000 ms, one at 59999 finds all three and is a storm; one at 60000 has lost the first and is
// not. Another commit starts an empty window, so its first end is not a storm. The caller has to
// save the record.
bool note_exit75(Recovery& record, std::string_view commit, std::int64_t now_ms) {
  auto& window = record.exit75_window;
  std::size_t kept = 0;
  if (window.commit != commit) {
    window.commit = std::string(commit);
    window.times.clear();
  } else {
    std::erase_if(window.times, [now_ms](std::int64_t t) {
      // Saturating difference: a time far in the past or future must not
      // overflow into the opposite verdict.
      std::int64_t age;
      // When the difference does not fit, the order of the two times decides: one before now is
      // too old and goes, one after now stays, just as a negative age does below.
      if (__builtin_sub_overflow(now_ms, t, &age)) return t < now_ms;
      return age > kExit75WindowMs;
    });
    kept = window.times.size();
  }
  window.times.push_back(now_ms);
  return kept >= kExit75StormEarlierEnds;
}

bool note_exit75(Recovery& record, std::string_view commit) {
  return note_exit75(record, commit, static_cast<std::int64_t>(unix_time_ms()));
}

// The list is in order of arrival, so the front is the oldest entry and makes room when 32 are
// held. A commit already listed keeps its place.
void add_fled_commit(Recovery& record, std::string_view commit) {
  if (std::ranges::find(record.fled, commit) != record.fled.end()) return;
  if (record.fled.size() >= kMaxFledCommits) record.fled.erase(record.fled.begin());
  record.fled.emplace_back(commit);
}

Recovery clone_recovery(const Recovery& record) { return record; }

}  // namespace orbel
