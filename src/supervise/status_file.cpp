/*
 * Builds the path of the engine's status file and turns its content into an EngineStatus the
 * launcher can act on. A read passes through checks of rising cost: UTF-8, JSON object, unsigned
 * pid, matching generation, then the caller's process test, and the first check that fails gives
 * none. The time helpers beneath it turn fixed byte positions of a timestamp into milliseconds
 * since 1970, so that a claimed running turn counts only while its time is fresh. No state is kept
 * between calls.
 */
#include "supervise/status_file.hpp"

#include <limits>

#include "base/utf8.hpp"
#include "core/files.hpp"

namespace orbel {

namespace {

bool is_char_boundary(std::string_view text, std::size_t at) {
  // The end of the text counts as a boundary. Inside it, a byte of the form 10xxxxxx continues a
  // UTF-8 character and is none.
  if (at >= text.size()) return at == text.size();
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Days from 1970-01-01 to the given proleptic Gregorian date. Month and day
// are taken as they come, out of range or not.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years are counted from March, so a leap day falls at the end of its year. For 1970-01-01 the
  // year becomes 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::filesystem::path status_file_path(const std::filesystem::path& run_folder, std::string_view run_id,
                                       std::uint64_t generation) {
  std::string name = "start-";
  name += run_id;
  name += '-';
  name += std::to_string(generation);
  name += ".json";
  return run_folder / name;
}

std::optional<std::int64_t> parse_time_field(std::string_view text, std::size_t pos, std::size_t width) {
  // The width is compared with what is left after pos, so pos + width cannot wrap around for huge
  // arguments.
  if (pos > text.size() || width > text.size() - pos) return std::nullopt;
  if (!is_char_boundary(text, pos) || !is_char_boundary(text, pos + width)) return std::nullopt;
  std::string_view field = text.substr(pos, width);
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::int64_t digit = c - '0';
    // Accumulate towards the sign so the most negative value still fits.
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

bool is_fresh_time(const Json& object, std::string_view key, std::uint64_t now_ms) {
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  // The seconds field takes bytes 17 and 18, so 19 bytes is the shortest text that holds all six
  // fields.
  if (text.size() <= 18) return false;

  const auto year = parse_time_field(text, 0, 4);
  const auto month = parse_time_field(text, 5, 2);
  const auto day = parse_time_field(text, 8, 2);
  const auto hour = parse_time_field(text, 11, 2);
  const auto minute = parse_time_field(text, 14, 2);
  const auto second = parse_time_field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return false;
  std::int64_t millis = 0;
  // The three digits after the dot need 23 bytes; without them, or when they are not a number, the
  // time counts as a whole second.
  if (text.size() > 22 && text[19] == '.') millis = parse_time_field(text, 20, 3).value_or(0);

  // Separators and a zone suffix are not looked at: the fields are taken as UTC.
  const std::int64_t days = days_from_civil(*year, *month, *day);
  const std::int64_t instant = ((days * 86400) + *hour * 3600 + *minute * 60 + *second) * 1000 + millis;
  const std::int64_t now = static_cast<std::int64_t>(now_ms);
  return now - instant < kStatusFreshMs;
}

std::optional<EngineStatus> read_status_file(const std::filesystem::path& path, std::uint64_t generation,
                                             const ProcessTest& is_in_group, std::uint64_t now_ms) {
  auto bytes = read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto doc = parse_json(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;

  auto pid = doc->find("pid");
  if (pid == doc->end() || !pid->is_number_unsigned()) return std::nullopt;
  EngineStatus status;
  status.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());

  // A file left by another run of this launcher must not speak for this one;
  // a generation written as anything but a number is not looked at.
  auto gen = doc->find("spawnGen");
  if (gen != doc->end() && gen->is_number_unsigned() && gen->get<std::uint64_t>() != generation) {
    return std::nullopt;
  }
  // Without a process test no file is believed.
  if (!is_in_group || !is_in_group(status.pid)) return std::nullopt;

  auto turn = doc->find("turn");
  // A turn flag alone is not enough, since the file outlives the moment it was written: either
  // "turnAt" or "at" must still be fresh.
  status.turn_running = turn != doc->end() && turn->is_boolean() && turn->get<bool>() &&
                        (is_fresh_time(*doc, "turnAt", now_ms) || is_fresh_time(*doc, "at", now_ms));
  auto phase = doc->find("phase");
  if (phase != doc->end() && phase->is_string()) status.phase = phase->get<std::string>();
  return status;
}

}  // namespace orbel
