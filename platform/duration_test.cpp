/*
 * Table tests for FormatDuration and RoundToMillisecond, covering millisecond truncation, the unit
 * and decimal switching points, negatives and both int64 extremes. A final test chains the two
 * functions in the order used before a duration is printed.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDurationTest, CompactText) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // INT64_MIN differs from INT64_MAX by one nanosecond, which truncation drops, so the two print
  // the same digits apart from the "-".
  const Case cases[] = {
      {0ns, "0s"},
      {999'999ns, "0s"},  // below the text's resolution
      {1ms, "1ms"},
      {12ms, "12ms"},
      {12'900'000ns, "12ms"},  // finer parts are dropped, not rounded
      {999ms, "999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1050ms, "1.05s"},
      {1001ms, "1.001s"},
      {1s + 999'999ns, "1s"},
      {32s, "32s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {2min + 3250ms, "2m3.25s"},
      {59min + 59s, "59m59s"},
      {1h, "1h0m0s"},
      {1h + 1ms, "1h0m0.001s"},
      {25h + 2min + 3s, "25h2m3s"},
      {-12ms, "-12ms"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(RoundToMillisecondTest, NearestHalfAwayFromZero) {
  // The largest whole millisecond an int64 holds, computed the same way as the saturation bound in
  // duration.cpp.
  constexpr auto kMaxMs =
      nanoseconds(std::numeric_limits<std::int64_t>::max() / 1'000'000 * 1'000'000);
  struct Case {
    const char* name;
    nanoseconds in;
    nanoseconds want;
  };
  // Rounding works on the magnitude, so -1'499'999ns goes toward zero to -1ms, while -1'500'000ns
  // goes away from it to -2ms.
  const Case cases[] = {
      {"zero", 0ns, 0ns},
      {"0.4ms down to zero", 400'000ns, 0ns},
      {"just below half", 499'999ns, 0ns},
      {"exactly half up", 500'000ns, 1ms},
      {"1.5ms up", 1'500'000ns, 2ms},
      {"12.4ms down", 12'400'000ns, 12ms},
      {"whole stays", 7ms, 7ms},
      {"negative half away from zero", -1'500'000ns, -2ms},
      {"negative below half", -1'499'999ns, -1ms},
      {"largest saturates", nanoseconds(std::numeric_limits<std::int64_t>::max()), kMaxMs},
      {"smallest saturates", nanoseconds(std::numeric_limits<std::int64_t>::min()), -kMaxMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundToMillisecond(c.in), c.want);
  }
}

TEST(RoundToMillisecondTest, FeedsTheLogText) {
  EXPECT_EQ(FormatDuration(RoundToMillisecond(400'000ns)), "0s");
  EXPECT_EQ(FormatDuration(RoundToMillisecond(1'500'000ns)), "2ms");
  // 999'500'000ns rounds up to 1000ms, which crosses from the "ms" form into the seconds form.
  EXPECT_EQ(FormatDuration(RoundToMillisecond(999'500'000ns)), "1s");
  // A remainder of 567'890ns is past half, so the result rounds to 1235ms and prints as "1.235s".
  EXPECT_EQ(FormatDuration(RoundToMillisecond(1'234'567'890ns)), "1.235s");
}

}  // namespace
}  // namespace vorlen
