// Compact duration text for console messages ("0s", "12ms", "1.5s", "2m3.25s", "1h0m0s")
// and the millisecond rounding used before printing a request's duration.
//
//   FormatDuration(std::chrono::seconds(32));              // "32s"
//   FormatDuration(RoundToMillisecond(12'400'000ns));      // "12ms"
#pragma once

#include <chrono>
#include <string>

namespace vorlen {

// Writes a duration at millisecond resolution (finer parts are dropped): zero as "0s";
// under one second as whole milliseconds ("12ms"); from one second on as hours (only
// when there are any), minutes (when hours are shown or there are any) and seconds with
// up to three decimals, trailing zeros and a bare decimal point dropped ("1h0m0s",
// "2m3.25s", "32s"). A negative duration gets a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Rounds to the nearest whole millisecond; a value exactly halfway rounds away from zero.
// Results beyond the representable range saturate at the largest whole millisecond.
std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d);

}  // namespace vorlen
