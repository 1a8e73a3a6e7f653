/*
 * Checks Quote on a table of inputs spanning ASCII escapes, printable and unprintable code points
 * and malformed UTF-8, probes IsPrint on both sides of its range edges, and checks that
 * EscapeControls rewrites only controls and invalid bytes.
 */
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlen {
namespace {

TEST(QuoteTest, EscapesLikeGoStrconvQuote) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Malformed UTF-8 is escaped one byte at a time, even when a cut-short sequence is followed by a
  // valid one, which is then kept as text; escapes use lower-case hex, and code points above
  // U+FFFF take the eight-digit \U form.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "3000/tcp", R"("3000/tcp")"},
      {"space is printable", "a b", R"("a b")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string("\0", 1), R"("\x00")"},
      {"other control", "\x1b[0m", R"("\x1b[0m")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"Latin letter", "café", R"("café")"},
      {"CJK", "日本", R"("日本")"},
      {"emoji outside the BMP", "\U0001F600", "\"\U0001F600\""},
      {"combining mark", "e\u0301", "\"e\u0301\""},
      {"encoded U+FFFD is printable", "\uFFFD", "\"\uFFFD\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero-width space", "\u200b", R"("\u200b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"format character outside the BMP", "\U000E0001", R"("\U000e0001")"},
      {"unassigned last code point", "\U0010FFFF", R"("\U0010ffff")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"stray continuation byte", "a\x80z", R"("a\x80z")"},
      {"cut-short sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"cut short before a valid one", "\xe2\x82\xe2\x82\xac", "\"\\xe2\\x82\u20ac\""},
      {"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lead byte F5", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, IsPrintAtRangeEdges) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Each pair straddles a boundary: 0x1f/0x20 at the ASCII controls, 0x7e/0x7f at DEL, 0xa0/0xa1
  // and 0xac/0xad/0xae around the no-break space and soft hyphen, and 0x10ffff/0x110000 at the top
  // of Unicode.
  const Case cases[] = {
      {0x1f, false},     {0x20, true},    {0x7e, true},    {0x7f, false},    {0x9f, false},
      {0xa0, false},     {0xa1, true},    {0xac, true},    {0xad, false},    {0xae, true},
      {0x0378, false},   {0xd7ff, false}, {0xd800, false}, {0xfffd, true},   {0xfffe, false},
      {0x1f600, true},   {0x20000, true}, {0xe0100, true}, {0xf0000, false}, {0x10ffff, false},
      {0x110000, false},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print the code point as a number.
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

TEST(EscapeControlsTest, EscapesWhatCouldDriveATerminalAndNothingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Unlike Quote, every control becomes a \x.. escape (CR is \x0d, not \r) and a UTF-8 C1
  // character is escaped as its two bytes; the bare C1 case splits its literal so that the hex
  // escape does not swallow the following 2.
  const Case cases[] = {
      {"plain path", "/api/v1/users?id=3&x=a%20b", "/api/v1/users?id=3&x=a%20b"},
      {"quotes and backslashes stay", R"(/a"b\c)", R"(/a"b\c)"},
      {"non-ASCII text stays", "/café/日本/\U0001F600", "/café/日本/\U0001F600"},
      {"title change (OSC)", "/\x1b]0;owned\x07", R"(/\x1b]0;owned\x07)"},
      {"cursor movement (CSI)", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"carriage return and line feed", "GET\r\n", R"(GET\x0d\x0a)"},
      {"tab and NUL", std::string("a\tb\0c", 5), R"(a\x09b\x00c)"},
      {"DEL", "a\x7f", R"(a\x7f)"},
      {"C1 CSI as UTF-8, byte by byte", "\u009b2J", R"(\xc2\x9b2J)"},
      {"C1 range ends at U+009F", "\u009f\u00a0", "\\xc2\\x9f\u00a0"},
      {"bare C1 byte is not UTF-8",
       "\x9b"
       "2J",
       R"(\x9b2J)"},
      {"invalid and cut-short UTF-8", "\xff\xc3", R"(\xff\xc3)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
  };
  // Each case's name is streamed into the failure message in place of a trace.
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace vorlen
