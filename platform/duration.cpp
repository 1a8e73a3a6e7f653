/*
 * Turns nanosecond durations into compact text and rounds them to whole milliseconds. Both
 * functions work on the unsigned magnitude and put the sign back afterwards, so the most negative
 * int64 needs no special case.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>

namespace vorlen {

namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;

// |ns| without overflow, also for the most negative value.
std::uint64_t magnitude(std::int64_t ns) {
  // Unsigned negation wraps modulo 2^64. For INT64_MIN the cast gives 2^63, and 0 - 2^63 is again
  // 2^63, which uint64 holds.
  return ns < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(ns)
                : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const std::uint64_t ms = magnitude(ns) / kNanosPerMilli;
  // This return comes before the sign is added, so anything under 1ms, negative or not, prints as
  // "0s".
  if (ms == 0) return "0s";

  std::string out = ns < 0 ? "-" : "";
  if (ms < 1000) return out + std::to_string(ms) + "ms";

  // For example, 123250ms gives 123 seconds, so 0 hours, 2 minutes and 3 seconds, and the
  // remaining 250ms becomes the fraction.
  const std::uint64_t totalSeconds = ms / 1000;
  const std::uint64_t hours = totalSeconds / 3600;
  const std::uint64_t minutes = totalSeconds / 60 % 60;
  const std::uint64_t seconds = totalSeconds % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  // frac 250 prints as "250" and is trimmed to ".25". frac 50 is padded to "050" and then trimmed
  // to ".05". Since frac is non-zero, trimming always stops before the digits run out.
  if (std::uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const std::uint64_t abs = magnitude(ns);
  std::uint64_t rounded = abs / kNanosPerMilli * kNanosPerMilli;
  // For example, 1'500'000ns truncates to 1'000'000ns, and its remainder of 500'000 reaches half,
  // so the result is 2'000'000ns.
  if (abs % kNanosPerMilli >= kNanosPerMilli / 2) rounded += kNanosPerMilli;

  // The largest whole millisecond either sign can hold.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) /
                        kNanosPerMilli * kNanosPerMilli;
  // kMax never exceeds INT64_MAX, so the cast and the negation below cannot overflow. This covers
  // INT64_MAX and INT64_MIN, whose rounded magnitudes both exceed kMax.
  if (rounded > kMax) rounded = kMax;
  const auto value = static_cast<std::int64_t>(rounded);
  return std::chrono::nanoseconds(ns < 0 ? -value : value);
}

}  // namespace vorlen
