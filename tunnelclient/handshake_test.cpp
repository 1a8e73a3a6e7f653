/*
 * Tests of the handshake's pure helpers: parsing the API address, composing the upgrade request,
 * cleaning header values, decoding refusals and reading the status text. Expected strings are
 * compared byte for byte, so they pin down the wire format.
 */
#include "tunnelclient/handshake.h"

#include <gtest/gtest.h>

#include "tunnelclient/options.h"

namespace tunnelclient {
namespace {

TEST(ParseAPIAddress, UsesOnlySchemeHostAndPort) {
  struct Case {
    std::string api;
    bool ok;
    bool plain;
    std::string hostPort;  // for "Host" and messages
    std::string name;      // dialled and verified
    std::string dialPort;
  };
  const Case cases[] = {
      {"https://api.vorlen.dev", true, false, "api.vorlen.dev", "api.vorlen.dev", "443"},
      {"https://api.vorlen.dev:8443/", true, false, "api.vorlen.dev:8443", "api.vorlen.dev",
       "8443"},
      {"http://127.0.0.1", true, true, "127.0.0.1", "127.0.0.1", "80"},
      {"HTTP://Example.COM:80///", true, true, "Example.COM:80", "Example.COM", "80"},
      {"wss://api.example", true, false, "api.example", "api.example", "443"},
      {"https://u:p@api.example/x?y#z", true, false, "api.example", "api.example", "443"},
      {"https://[::1]:9000", true, false, "[::1]:9000", "::1", "9000"},
      {"https://h:0", true, false, "h:0", "h", "0"},
      {"", false, false, "", "", ""},
      {"api.example.com", false, false, "", "", ""},
      {"localhost:8080", false, false, "", "", ""},
      {"https://", false, false, "", "", ""},
      {"https:///path", false, false, "", "", ""},
      {"https://api.example:abc", false, false, "", "", ""},
      {"https://api.example:65536", false, false, "", "", ""},
      {"https://api%2eexample", false, false, "", "", ""},
      {"https://[v1.x]", false, false, "", "", ""},
      {"://x", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    auto a = parseAPIAddress(c.api);
    // ASSERT ends the whole test at the first case whose success differs, since the checks below
    // need a value.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->plain, c.plain);
    EXPECT_EQ(a->hostPort(), c.hostPort);
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->dialPort(), c.dialPort);
  }
}

TEST(ComposeUpgradeRequest, FieldOrderAndValueCleanUp) {
  auto addr = parseAPIAddress("https://api.vorlen.dev");
  ASSERT_TRUE(addr);
  Options o;
  // The bearer value is cleaned as a whole. "Bearer " plus this token becomes "Bearer  \tvlt_x  "
  // once CR and LF turn into spaces, and trimming then removes only the trailing pair, so the
  // inner space and tab stay.
  o.Token = " \tvlt_x\r\n";
  o.Port = 8080;
  o.Name = "my\napp";
  o.Auth = "a:b";
  // Matched without regard to case, but always sent as lower-case "preserve".
  o.HostHeader = "PRESERVE";
  o.Resume = "https://x.vorlen.app";
  EXPECT_EQ(composeUpgradeRequest(*addr, o),
            "GET /tunnel/v1/connect HTTP/1.1\r\n"
            "Host: api.vorlen.dev\r\n"
            "User-Agent: vorlen-cli/0.1.0\r\n"
            "Authorization: Bearer  \tvlt_x\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: vorlen-tunnel/1\r\n"
            "X-Vorlen-Tunnel-Auth: a:b\r\n"
            "X-Vorlen-Tunnel-Host-Header: preserve\r\n"
            "X-Vorlen-Tunnel-Name: my app\r\n"
            "X-Vorlen-Tunnel-Port: 8080\r\n"
            "X-Vorlen-Tunnel-Resume: https://x.vorlen.app\r\n"
            "\r\n");
  Options minimal;
  minimal.Token = "t";
  minimal.Port = 1;
  minimal.HostHeader = "preserved";  // only the exact word, in any case, asks for it
  // Empty Auth, Name and Resume drop their fields, while the port field is always present.
  EXPECT_EQ(composeUpgradeRequest(*addr, minimal),
            "GET /tunnel/v1/connect HTTP/1.1\r\nHost: api.vorlen.dev\r\n"
            "User-Agent: vorlen-cli/0.1.0\r\nAuthorization: Bearer t\r\nConnection: Upgrade\r\n"
            "Upgrade: vorlen-tunnel/1\r\nX-Vorlen-Tunnel-Port: 1\r\n\r\n");
}

TEST(CleanHeaderValue, LineBreaksBecomeSpacesAndEndsAreTrimmed) {
  // "  a\r\nb\t " becomes "  a  b\t " and is then trimmed at both ends. A tab inside the value is
  // left alone.
  EXPECT_EQ(cleanHeaderValue("  a\r\nb\t "), "a  b");
  EXPECT_EQ(cleanHeaderValue("\r\n"), "");
  EXPECT_EQ(cleanHeaderValue("x\ty"), "x\ty");
}

TEST(DecodeRefusal, TakesTheFirstValueAndIgnoresFailures) {
  struct Case {
    std::string body, error, code;
  };
  // An exact member name wins over a case-folded one, "error2" matches neither, and only the first
  // of two concatenated values is read.
  const Case cases[] = {
      {R"({"error":"bad token","code":"auth"})", "bad token", "auth"},
      {R"({"ERROR":"upper","Code":"c","error2":1})", "upper", "c"},
      {R"({"Error":"folded","error":"exact"})", "exact", ""},
      {R"({"error":"first"} {"error":"second"})", "first", ""},
      {R"({"error":42,"code":"c"})", "", "c"},
      {R"(["error"])", "", ""},
      {R"({"error":"cut)", "", ""},
      {"", "", ""},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const refusalBody b = decodeRefusal(c.body);
    EXPECT_EQ(b.Error, c.error);
    EXPECT_EQ(b.Code, c.code);
  }
}

TEST(StatusText, IsTheStatusLineAfterTheVersion) {
  EXPECT_EQ(statusText("HTTP/1.1 401 Unauthorized\r\nX: y\r\n\r\n"), "401 Unauthorized");
  // Only the blanks after the version are dropped. Those inside and at the end of the text stay,
  // and just the CR is removed.
  EXPECT_EQ(statusText("HTTP/1.0    503  Busy \r\n"), "503  Busy ");
  EXPECT_EQ(statusText("HTTP/1.1 418\r\n"), "418");
}

}  // namespace
}  // namespace tunnelclient
