// The edge's HTTP rules on their own: hop-by-hop fields, the request head sent down a
// tunnel, the answer head sent to the visitor, Basic credentials and the edge's own pages.
#include "tunneledge/http_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tunneledge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The message of `text`, parsed by Beast as the edge parses what it reads. Fails the test
// when the text is not one whole message.
http::request<http::string_body> ParseRequest(const std::string& text) {
  // A fresh parser for each call, so each text must be exactly one request.
  http::request_parser<http::string_body> p;
  // Eager parsing lets the single put read the body as well as the head; without it put may stop
  // once the head is done, and the is_done check would fail.
  p.eager(true);
  boost::system::error_code ec;
  // put reports how many bytes it used; comparing this with the text size catches a second message
  // or stray bytes after the first.
  const std::size_t n = p.put(boost::asio::buffer(text), ec);
  EXPECT_FALSE(ec) << ec.message() << " in:\n" << text;
  EXPECT_TRUE(p.is_done()) << "not one whole request:\n" << text;
  EXPECT_EQ(n, text.size()) << "bytes behind the request:\n" << text;
  return p.release();
}

// The head of a request whose body is not in `text`.
http::request_header<> ParseHead(const std::string& text) {
  // empty_body means only the head is read; the forwarded heads checked here end at the blank
  // line, with no body behind them.
  http::request_parser<http::empty_body> p;
  boost::system::error_code ec;
  const std::size_t n = p.put(boost::asio::buffer(text), ec);
  // need_more is accepted because a head announcing a chunked body or a length is complete while
  // its body is still to come.
  EXPECT_TRUE(!ec || ec == http::error::need_more) << ec.message() << " in:\n" << text;
  EXPECT_TRUE(p.is_header_done()) << "not one whole head:\n" << text;
  EXPECT_EQ(n, text.size()) << "bytes behind the head:\n" << text;
  // base() slices the header out of the released message.
  return p.release().base();
}

http::response<http::string_body> ParseResponse(const std::string& text, bool head = false) {
  http::response_parser<http::string_body> p;
  p.eager(true);
  // skip(true) tells the parser the answer is to a HEAD request, so no body is read whatever the
  // length says.
  p.skip(head);
  boost::system::error_code ec;
  const std::size_t n = p.put(boost::asio::buffer(text), ec);
  if (ec == http::error::need_more) p.put_eof(ec);  // a body that ends with the connection
  EXPECT_FALSE(ec) << ec.message() << " in:\n" << text;
  EXPECT_EQ(n, text.size()) << "bytes behind the answer:\n" << text;
  return p.release();
}

// Every value of a field, in order.
template <class Fields>
std::vector<std::string> Values(const Fields& m, std::string_view name) {
  std::vector<std::string> out;
  // Every field is walked instead of using operator[], which gives one value, so a duplicated
  // field shows up as two entries and ElementsAre(value) can insist on exactly one.
  for (const auto& f : m) {
    if (boost::beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
  }
  return out;
}

TEST(HttpRulesTest, HopByHopFields) {
  struct Case {
    const char* name;
    const char* connection;
    bool hop;
  };
  // The fixed names come in mixed case, and the Connection cases check whole-token,
  // case-insensitive matching: "X-Session-Id" must not cover "X-Session", and the option "close"
  // must not cover Authorization.
  const Case cases[] = {
      {"Connection", "", true},
      {"Keep-Alive", "", true},
      {"TE", "", true},
      {"Trailer", "", true},
      {"transfer-encoding", "", true},
      {"Upgrade", "", true},
      {"Proxy-Authorization", "", true},
      {"Proxy-Connection", "", true},
      {"X-Session", "keep-alive, X-Session", true},
      {"x-session", "X-SESSION", true},
      {"X-Session", "X-Session-Id", false},
      {"Content-Length", "", false},
      {"Host", "", false},
      {"Authorization", "close", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with its case, since all cases share one EXPECT.
    SCOPED_TRACE(std::string(c.name) + " / Connection: " + c.connection);
    EXPECT_EQ(IsHopByHop(c.name, c.connection), c.hop);
  }
}

TEST(HttpRulesTest, OriginFormAndAbsoluteAuthority) {
  struct Case {
    const char* target;
    const char* origin;     // "" when unusable
    const char* authority;  // "" for an origin-form target
  };
  // The "ftp" case tells the two functions apart: OriginForm refuses the scheme while
  // AbsoluteAuthority still reads "h". "h:80" has no "://" and gives empty text from both.
  const Case cases[] = {
      {"/a/b?c=1", "/a/b?c=1", ""},
      {"http://demo-acme.localhost:8080/a?b=1", "/a?b=1", "demo-acme.localhost:8080"},
      {"HTTP://Demo-Acme.localhost", "/", "Demo-Acme.localhost"},
      {"http://h?x=1", "/?x=1", "h"},
      {"https://user:pw@h:1/p", "/p", "h:1"},
      {"*", "", ""},
      {"ftp://h/x", "", "h"},
      {"h:80", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(OriginForm(c.target), c.origin);
    EXPECT_EQ(AbsoluteAuthority(c.target), c.authority);
  }
}

// Each case parses a visitor request with Beast, forwards its head, then parses that head again,
// so the checks see the fields as a server down the tunnel would.
TEST(HttpRulesTest, ForwardedRequestHead) {
  struct Case {
    const char* name;
    std::string request;
    ForwardInfo info;
    std::string requestLine;                                  // of the forwarded head
    std::vector<std::pair<std::string, std::string>> fields;  // each value, exactly once
    std::vector<std::string> absent;
  };
  // Every other ForwardInfo is copied from plain and changes one or two members, so each case
  // differs from the plain forward only in what it checks.
  const ForwardInfo plain{.target = "/a?b=1",
                          .host = "localhost:3000",
                          .clientIP = "127.0.0.1",
                          .proto = "http",
                          .publicHost = "demo-acme.localhost:8080"};
  ForwardInfo upgrade = plain;
  upgrade.target = "/ws";
  upgrade.upgrade = true;
  ForwardInfo chunked = plain;
  chunked.target = "/up";
  chunked.chunked = true;
  ForwardInfo checked = plain;
  checked.stripAuthorization = true;
  // The second case splits X-Forwarded-For over two lines, the second with a trailing blank, to
  // check joining and trimming; the Proxy-Authorization and checked Authorization values are there
  // only to be dropped.
  const Case cases[] = {
      {"absolute form goes on in origin form with the Host set",
       "GET http://demo-acme.localhost:8080/a?b=1 HTTP/1.1\r\nHost: demo-acme.localhost:8080\r\n"
       "Accept: */*\r\n\r\n",
       plain,
       "GET /a?b=1 HTTP/1.1",
       {{"Host", "localhost:3000"},
        {"Accept", "*/*"},
        {"X-Forwarded-For", "127.0.0.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "demo-acme.localhost:8080"},
        {"Connection", "close"}},
       {}},
      {"X-Forwarded-For is appended to, the visitor's proto and host are replaced",
       "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\n"
       "X-Forwarded-For: 10.0.0.2 \r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: evil\r\n\r\n",
       plain,
       "GET /a?b=1 HTTP/1.1",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 127.0.0.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "demo-acme.localhost:8080"}},
       {}},
      {"hop-by-hop fields and the ones Connection names are dropped; keep-alive becomes close",
       "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: timeout=5\r\nTE: trailers\r\nProxy-Authorization: Basic eA==\r\n"
       "Proxy-Connection: keep-alive\r\nUpgrade: websocket\r\nX-End: 2\r\n\r\n",
       plain,
       "GET /a?b=1 HTTP/1.1",
       {{"Connection", "close"}, {"X-End", "2"}},
       {"X-Hop", "Keep-Alive", "TE", "Proxy-Authorization", "Proxy-Connection", "Upgrade"}},
      {"fields named by a second Connection field are dropped too",
       "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: X-Secret\r\n"
       "X-Secret: 1\r\n\r\n",
       plain,
       "GET /a?b=1 HTTP/1.1",
       {{"Connection", "close"}},
       {"X-Secret"}},
      {"an HTTP/1.0 request goes on as HTTP/1.1",
       "GET /a?b=1 HTTP/1.0\r\nHost: x\r\n\r\n",
       plain,
       "GET /a?b=1 HTTP/1.1",
       {{"Connection", "close"}},
       {}},
      {"an upgrade keeps Connection: Upgrade and the Upgrade field",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: k\r\n\r\n",
       upgrade,
       "GET /ws HTTP/1.1",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}},
       {}},
      {"a chunked body stays chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       chunked,
       "POST /up HTTP/1.1",
       {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}},
       {"Content-Length"}},
      {"a coding before chunked is kept, since the body stays encoded",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       chunked,
       "POST /up HTTP/1.1",
       {{"Transfer-Encoding", "gzip, chunked"}},
       {}},
      {"a length is kept",
       "POST /a?b=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       plain,
       "POST /a?b=1 HTTP/1.1",
       {{"Content-Length", "3"}},
       {"Transfer-Encoding"}},
      {"credentials the edge checked itself stay at the edge",
       "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpw\r\n\r\n",
       checked,
       "GET /a?b=1 HTTP/1.1",
       {},
       {"Authorization"}},
      {"other credentials go on",
       "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer abc\r\n\r\n",
       plain,
       "GET /a?b=1 HTTP/1.1",
       {{"Authorization", "Bearer abc"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto req = ParseRequest(c.request);
    const std::string head = ForwardedRequestHead(req.base(), c.info);
    // The head must end with its blank line, or a body sent after it would be read as more fields.
    ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // The request line is checked on the raw text, before reparsing, so the exact spelling of
    // method, target and version is compared.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine);
    // Reparsing with Beast also proves the head is well formed.
    const auto out = ParseHead(head);
    for (const auto& [name, value] : c.fields) {
      // ElementsAre with one element fails both on a missing field and on a duplicate.
      EXPECT_THAT(Values(out, name), ::testing::ElementsAre(value)) << name << " in\n" << head;
    }
    for (const auto& name : c.absent) {
      EXPECT_THAT(Values(out, name), ::testing::IsEmpty()) << name << " in\n" << head;
    }
  }
}

// Each case is a POST head with the given Transfer-Encoding lines, parsed by Beast first, so only
// combinations Beast itself accepts reach TransferEncodingOK.
TEST(HttpRulesTest, TransferEncodingOK) {
  struct Case {
    const char* fields;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: chunked, identity\r\n", false},
      {"Transfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    http::request_parser<http::empty_body> p;
    // No body follows the head, hence need_more is allowed below.
    const std::string text = std::string("POST / HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n";
    boost::system::error_code ec;
    p.put(boost::asio::buffer(text), ec);
    ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message();
    ASSERT_TRUE(p.is_header_done());
    // p.get() is the whole message; it binds to the header parameter through its base.
    EXPECT_EQ(TransferEncodingOK(p.get()), c.ok);
  }
}

// Each local server head is parsed, rewritten for the visitor with the case's version, framing and
// keep-alive, then parsed again so its fields can be counted.
TEST(HttpRulesTest, VisitorResponseHead) {
  struct Case {
    const char* name;
    std::string answer;  // the local server's head
    unsigned version;    // the visitor's
    BodyFraming framing;
    bool keepAlive;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> fields;  // each value, exactly once
    std::vector<std::string> absent;
  };
  // The cases cover each framing: kLength keeps Content-Length, kChunked swaps it for
  // Transfer-Encoding, kClose sends neither, and kNone keeps the length for a HEAD answer; the 1xx
  // cases show that no Connection field is added before a final status.
  const Case cases[] = {
      {"a length is kept and the connection stays",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n",
       11,
       BodyFraming::kLength,
       true,
       "HTTP/1.1 200 OK",
       {{"Content-Length", "5"}, {"Content-Type", "text/plain"}},
       {"Connection", "Transfer-Encoding"}},
      {"re-framed as chunked: the length goes",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       11,
       BodyFraming::kChunked,
       true,
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "chunked"}},
       {"Content-Length", "Connection"}},
      {"chunked stays chunked once",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       11,
       BodyFraming::kChunked,
       true,
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "chunked"}},
       {}},
      {"codings before chunked stay on a re-chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       11,
       BodyFraming::kChunked,
       true,
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "gzip, chunked"}},
       {}},
      {"a coded body up to the close, re-chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       11,
       BodyFraming::kChunked,
       true,
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "gzip, chunked"}},
       {}},
      {"HTTP/1.0 visitor that keeps the connection",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       10,
       BodyFraming::kLength,
       true,
       "HTTP/1.0 200 OK",
       {{"Connection", "keep-alive"}, {"Content-Length", "5"}},
       {}},
      {"HTTP/1.0 visitor, body up to the close",
       "HTTP/1.1 200 OK\r\n\r\n",
       10,
       BodyFraming::kClose,
       false,
       "HTTP/1.0 200 OK",
       {{"Connection", "close"}},
       {"Content-Length", "Transfer-Encoding"}},
      {"the local server's hop-by-hop fields stay behind",
       "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
       "Content-Length: 0\r\nX-End: 2\r\n\r\n",
       11,
       BodyFraming::kLength,
       true,
       "HTTP/1.1 200 OK",
       {{"X-End", "2"}},
       {"Connection", "X-Hop", "Keep-Alive"}},
      {"fields named by a second Connection field stay behind too",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
       "Content-Length: 0\r\n\r\n",
       11,
       BodyFraming::kLength,
       false,
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       {"X-Hop"}},
      {"HEAD: the length of the body not sent is kept",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       11,
       BodyFraming::kNone,
       true,
       "HTTP/1.1 200 OK",
       {{"Content-Length", "1000"}},
       {"Transfer-Encoding"}},
      {"101 keeps its Connection and Upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       11,
       BodyFraming::kNone,
       false,
       "HTTP/1.1 101 Switching Protocols",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {}},
      {"100 Continue gets no Connection field",
       "HTTP/1.1 100 Continue\r\n\r\n",
       11,
       BodyFraming::kNone,
       true,
       "HTTP/1.1 100 Continue",
       {},
       {"Connection"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::response_parser<http::empty_body> p;
    boost::system::error_code ec;
    // Only is_header_done is checked: a head announcing a body leaves the parser wanting more,
    // which is expected here.
    p.put(boost::asio::buffer(c.answer), ec);
    ASSERT_TRUE(p.is_header_done()) << ec.message();
    // base() passes only the head, as the edge does with what it read from the local server.
    const std::string head = VisitorResponseHead(p.get().base(), c.version, c.framing, c.keepAlive);
    ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // The status line is checked on the raw text, so the version chosen for the visitor is seen
    // exactly.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.statusLine);
    // A second parser reads the rewritten head back; ec is reused, since only is_header_done
    // decides.
    http::response_parser<http::empty_body> out;
    out.put(boost::asio::buffer(head), ec);
    ASSERT_TRUE(out.is_header_done()) << ec.message() << " in\n" << head;
    for (const auto& [name, value] : c.fields) {
      EXPECT_THAT(Values(out.get(), name), ::testing::ElementsAre(value)) << name << " in\n"
                                                                          << head;
    }
    for (const auto& name : c.absent) {
      EXPECT_THAT(Values(out.get(), name), ::testing::IsEmpty()) << name << " in\n" << head;
    }
  }
}

// Every case is checked against "user:pass"; the failures cover each step BasicAuthOK takes: the
// scheme, the base64, then the compared bytes and the length.
TEST(HttpRulesTest, BasicAuthOK) {
  struct Case {
    const char* name;
    const char* authorization;
    bool ok;
  };
  // "user:pass" is dXNlcjpwYXNz.
  const Case cases[] = {
      {"right", "Basic dXNlcjpwYXNz", true},
      {"scheme in any case, blanks around", "  basic   dXNlcjpwYXNz ", true},
      {"wrong password", "Basic dXNlcjpwYXNx", false},                 // user:pasq
      {"wrong user", "Basic dXNlcTpwYXNz", false},                     // useq:pass
      {"prefix of the right one", "Basic dXNlcjpwYXM=", false},        // user:pas
      {"longer than the right one", "Basic dXNlcjpwYXNzeA==", false},  // user:passx
      {"bad base64", "Basic dXNlcjpw!XNz", false},
      {"blank inside the base64", "Basic dXNl cjpwYXNz", false},
      {"not a multiple of four", "Basic dXNlcjpwYXN", false},
      {"not Basic", "Bearer dXNlcjpwYXNz", false},
      {"no credentials", "Basic ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks case passes because the value is trimmed, the scheme matches in any case, and
    // spaces after it are skipped; "Basic " trims to "Basic", too short for the scheme check.
    EXPECT_EQ(BasicAuthOK(c.authorization, "user:pass"), c.ok);
  }
  // BasicAuthOK never splits the credentials at a colon; the whole decoded text is compared with
  // expected, so colons in the password need no handling.
  EXPECT_TRUE(BasicAuthOK("Basic dTpwOmE6Yg==", "u:p:a:b")) << "a colon in the password";
}

// Title and message carry every character htmlEscape replaces, and an extra WWW-Authenticate field
// exercises the optional field.
TEST(HttpRulesTest, PageIsEscapedAndComplete) {
  const std::string page = Page(404, "No <tunnel> here", "at \"x\" & 'y' <script>alert(1)</script>",
                                false, "WWW-Authenticate", "Basic realm=\"r\"");
  // ParseResponse reads the whole answer, so a wrong Content-Length would leave bytes behind or
  // cut the body, and fail there.
  const auto res = ParseResponse(page);
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_EQ(res["WWW-Authenticate"], "Basic realm=\"r\"");
  // The Content-Length from prepare_payload must match the body Beast actually read.
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  EXPECT_THAT(res.body(), HasSubstr("No &lt;tunnel&gt; here"));
  EXPECT_THAT(res.body(), HasSubstr("at &quot;x&quot; &amp; &#39;y&#39; &lt;script&gt;"));
  // No raw markup may survive anywhere in the body.
  EXPECT_THAT(res.body(), Not(HasSubstr("<script>")));
  EXPECT_THAT(res.body(), Not(HasSubstr("<tunnel>")));

  // With keepAlive the page has no Connection field at all, and operator[] gives empty text for a
  // missing field.
  const auto kept = ParseResponse(Page(503, "Busy", "m", true));
  EXPECT_EQ(kept[http::field::connection], "");
}

// The message holds a quote and a newline, so the body must escape them and still parse back to
// the same text.
TEST(HttpRulesTest, RefusalIsJSONWithItsLength) {
  const std::string text = Refusal(409, "the name \"demo\" is\nin use", "name_taken");
  const auto res = ParseResponse(text);
  EXPECT_EQ(res.result_int(), 409);
  // Refusal sets no reason, so this is the phrase Beast writes for 409.
  EXPECT_EQ(res.reason(), "Conflict");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  // nlohmann::json::parse throws on malformed JSON, which fails the test.
  const auto j = nlohmann::json::parse(res.body());
  EXPECT_EQ(j.at("error"), "the name \"demo\" is\nin use");
  EXPECT_EQ(j.at("code"), "name_taken");
  // Exactly the two keys, nothing more.
  EXPECT_EQ(j.size(), 2u);
}

}  // namespace
}  // namespace tunneledge
