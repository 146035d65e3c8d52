/*
 * Reads the system clock for timestamps and the steady clock for waits, and turns seconds held as
 * doubles into durations, time points and millisecond counts that clamp at a limit instead of
 * overflowing. Timestamp text comes from integer arithmetic alone, so it depends on no time zone
 * setting.
 */
#include "core/time.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/utf8.hpp"
#include "core/text.hpp"

namespace orbel {

std::uint64_t unix_time_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A negative count cast to unsigned would wrap to a date far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string utc_time_text(std::uint64_t unix_ms) {
  // Days to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
  std::uint64_t days = unix_ms / 86'400'000;
  std::uint64_t in_day = unix_ms % 86'400'000;
  // Days are counted from 0000-03-01, so that a leap day falls at the end of its year. For unix_ms
  // 86'400'000, days is 1 and z 719469; era 4, doe 135081, yoe 369 and doy 307 follow, then mp 10,
  // d 2 and m 1, which moves y from 1969 to 1970: 1970-01-02.
  std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%03lluZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<unsigned long long>(in_day / 3'600'000),
                static_cast<unsigned long long>(in_day / 60'000 % 60),
                static_cast<unsigned long long>(in_day / 1000 % 60),
                static_cast<unsigned long long>(in_day % 1000));
  return text;
}

std::string utc_timestamp_text() { return utc_time_text(unix_time_ms()); }

double seconds_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double env_seconds(std::initializer_list<std::string_view> names, double fallback) {
  for (std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    // An unusable value passes the turn to the next name, so it can't hide a good one later in the
    // list.
    if (!value || !is_valid_utf8(value)) continue;
    auto seconds = parse_finite_decimal(value);
    if (seconds && *seconds > 0) return *seconds;
  }
  return fallback;
}

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
  using Duration = std::chrono::steady_clock::duration;
  if (!(seconds > 0)) return Duration::zero();  // negative and NaN
  const double max_seconds = std::chrono::duration<double>(Duration::max()).count();
  // Compared as doubles before the cast, since converting a value too large for the tick count is
  // undefined. Infinity ends here too.
  if (seconds >= max_seconds) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  auto now = std::chrono::steady_clock::now();
  auto span = seconds_to_duration(seconds);
  // Comparing with the room left avoids computing a sum that overflows.
  if (span > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + span;
}

std::int64_t seconds_to_ms_saturating(double seconds) {
  if (!(seconds > 0)) return 0;
  constexpr double kMax = 9.0e15;  // far beyond any wait, well inside int64
  // Rounding up keeps a short wait from becoming none: 0.0004 s gives 1 ms.
  double ms = std::ceil(seconds * 1000.0);
  return ms >= kMax ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(ms);
}

}  // namespace orbel
