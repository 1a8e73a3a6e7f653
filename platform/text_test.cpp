/*
 * Table-driven tests pin down the ASCII-only text helpers: case-insensitive comparison,
 * lowercasing, trimming, and parsing of signed 64-bit integers and of bounded decimals. Each parse
 * case expects an exact value or std::nullopt, so any looser input fails a case.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vorlen {
namespace {

// Only the 26 letter pairs may match across case; the rows also show that length counts and that
// an embedded NUL is compared like any other byte rather than ending the string.
TEST(EqualFoldTest, FoldsOnlyASCIILetters) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"PRESERVE", "preserve", true},
      {"", "", true},
      {"token", "tokens", false},  // a prefix is not equal
      {"tokens", "token", false},
      {"a", "b", false},
      // '@' and '`' sit just outside A-Z and a-z: folding by bit tricks would match them.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes outside ASCII compare exactly: "É" and "é" in UTF-8 are not folded.
      {"\xc3\x89", "\xc3\xa9", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Both argument orders are checked, so a comparison that folds or measures only one side is
    // caught.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(ToLowerASCIITest, MapsUpperCaseLettersOnly) {
  // Only A-Z change: the punctuation on either side of both letter ranges, and the multibyte bytes
  // below, pass through unchanged.
  EXPECT_EQ(ToLowerASCII("X-Vorlen-Tunnel-ID: AbZ@[`{"), "x-vorlen-tunnel-id: abz@[`{");
  EXPECT_EQ(ToLowerASCII("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(TrimSpaceTest, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fvlt_a b\r\n"), "vlt_a b");
  // UTF-8 spaces are trimmed too (no-break, ideographic, line separator, next line), while the
  // next case keeps a non-space letter outside ASCII whole at the end.
  EXPECT_EQ(TrimSpace("\u00a0\u3000vlt_a\u2028\u0085"), "vlt_a");
  EXPECT_EQ(TrimSpace("vlt_\u00e9"), "vlt_\u00e9");
  EXPECT_EQ(TrimSpace(" \u2003 "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(ParseIntegerTest, SignAndDigitsOnlyWithinSigned64Bits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // One optional sign, then ASCII digits only; leading zeros stay decimal ("0200" is 200), "-0" is
  // 0, and each 64-bit bound parses exactly while one past it fails.
  const Case cases[] = {
      {"3000", 3000},
      {"+3000", 3000},
      {"03000", 3000},
      {"0200", 200},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},  // wraps to 0 in 64 unsigned bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"2x", std::nullopt},
      {"3000/tcp", std::nullopt},
      {"3e3", std::nullopt},
      {" 3000", std::nullopt},
      {"3000 ", std::nullopt},
      {"3_000", std::nullopt},
      {"3,000", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInteger(c.in), c.want);
  }
}

TEST(ParseDecimalTest, DigitsOnlyWithinTheRange) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1", 1},
      {"65535", 65535},
      {"0080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"8 0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The bounds 1 and 65535 are inclusive, so "0" and "65536" fail; unlike ParseInteger no sign
    // is taken, not even "+".
    EXPECT_EQ(ParseDecimal(c.in, 1, 65535), c.want);
  }
}

}  // namespace
}  // namespace vorlen
