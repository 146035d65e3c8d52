#pragma once
// Wall-clock time for records, the monotonic clock for deadlines.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orbel {

// Milliseconds since 1970-01-01T00:00:00Z; 0 for a clock before 1970.
std::uint64_t unix_time_ms();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for now, and for a given Unix millisecond.
std::string utc_timestamp_text();
std::string utc_time_text(std::uint64_t unix_ms);

// Seconds on the monotonic clock since the first call in this process.
double seconds_since_start();

// The first listed variable whose trimmed value is a finite decimal number
// above 0; else `fallback`.
double env_seconds(std::initializer_list<std::string_view> names, double fallback);

void sleep_ms(std::uint64_t ms);

// A duration in seconds as a steady-clock duration, saturating instead of
// overflowing for huge, negative or non-finite values (negative and NaN give 0).
std::chrono::steady_clock::duration seconds_to_duration(double seconds);

// now + seconds, saturating at the clock's largest time point.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// Milliseconds as a 64-bit count from seconds, saturating; for poll timeouts.
std::int64_t seconds_to_ms_saturating(double seconds);

}  // namespace orbel
