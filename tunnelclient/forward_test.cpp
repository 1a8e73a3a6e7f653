/*
 * Table-driven tests of the stream metadata decoder, the fixed gateway-error response and the
 * status sniffer. Each table runs in a loop under SCOPED_TRACE, so a failing case is named by its
 * payload or its name.
 */
#include "tunnelclient/forward.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnelclient {
namespace {

// Copies the text into a byte vector, which converts to the span that decodeStreamMeta takes.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DecodeStreamMeta, NeverFails) {
  struct Case {
    std::string payload, method, path;
  };
  // Upper-case "M" and "P" still match. A member of the wrong type, or a truncated, non-object or
  // empty payload, gives empty fields. Members other than "m" and "p" are ignored.
  const Case cases[] = {
      {R"({"m":"GET","p":"/health"})", "GET", "/health"},
      {R"({"m":"POST","p":"/a?b=c","extra":{"x":1}})", "POST", "/a?b=c"},
      {R"({"M":"PUT","P":"/up"})", "PUT", "/up"},
      {R"({"m":7,"p":"/only-path"})", "", "/only-path"},
      {"", "", ""},
      {"not json", "", ""},
      {R"({"m":"GET")", "", ""},
      {R"(["GET","/"])", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const streamMeta m = decodeStreamMeta(Bytes(c.payload));
    EXPECT_EQ(m.Method, c.method);
    EXPECT_EQ(m.Path, c.path);
  }
}

TEST(GatewayErrorResponse, IsTheFixed149Bytes) {
  // The six lines take 26 + 41 + 42 + 19 + 19 + 2 bytes, so any edit to a header changes this
  // count.
  EXPECT_EQ(gatewayErrorResponse.size(), 149u);
  EXPECT_TRUE(gatewayErrorResponse.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_TRUE(gatewayErrorResponse.ends_with("Content-Length: 0\r\n\r\n"));
}

TEST(StatusSniffer, FindsTheFirstStatusLine) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::int64_t status;
    bool ended = true;  // the connection ends after the reads
  };
  // A read past the 64-byte limit is still appended whole: with 63 bytes held, the next 15-byte
  // read is split together with them and gives 200. A 20-digit code does not parse and leaves 0,
  // while a leading plus sign is accepted.
  const Case cases[] = {
      {"one read", {"HTTP/1.1 404 Not Found\r\n\r\n"}, 404},
      {"split across reads", {"HT", "TP/1.1 2", "01 Created\r\n"}, 201},
      {"code not complete yet", {"HTTP/1.1 20"}, 0, false},
      {"code complete at the end", {"HTTP/1.1 20", "4"}, 204},
      {"leading white space", {"\r\n \t\v\fHTTP/1.1 200 OK\r\n"}, 200},
      {"Unicode white space",
       {"\xc2\xa0HTTP/1.1\xe2\x80\x83"
        "302 Found"},
       302},
      {"signed number", {"HTTP/1.0 +204 x"}, 204},
      {"not HTTP", {"hello world"}, 0},
      {"second field not a number", {"HTTP/1.1 abc"}, 0},
      {"number too large", {"HTTP/1.1 99999999999999999999 x"}, 0},
      {"nothing", {}, 0},
      {"empty reads", {"", ""}, 0},
      // Sniffing goes on after a zero status until 64 bytes have been seen; the head is
      // then split whole again, so a later read cannot make a status out of the first field.
      {"keeps looking while under 64 bytes", {"HTTP/1.1", " ", "500 x"}, 500},
      {"stops at 64 bytes", {std::string(64, 'x'), " HTTP/1.1 200 OK"}, 0},
      {"one read past 64 bytes counts whole", {std::string(63, ' '), "HTTP/1.1 200 OK"}, 200},
      {"first status wins", {"HTTP/1.1 100 Continue\r\n", "HTTP/1.1 200 OK\r\n"}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statusSniffer s;
    for (const std::string& r : c.reads) s.observe({r.data(), r.size()}, false);
    // The empty final chunk with ended set is what completes a code left at the end of the head,
    // so "HTTP/1.1 20" then "4" gives 204.
    if (c.ended) s.observe({}, true);
    EXPECT_EQ(s.status(), c.status);
  }
}

}  // namespace
}  // namespace tunnelclient
