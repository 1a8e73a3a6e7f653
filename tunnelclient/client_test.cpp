// Connect against the fake service: validation, the request on the wire, every kind of
// answer, TLS verification, limits and cancellation.
#include "tunnelclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdlib>
#include <optional>
#include <string>

#include "testing/co_assert.h"
#include "testing/fake_service.h"
#include "testing/pipe.h"
#include "testing/tls_certs.h"

namespace tunnelclient {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using vorlen::Error;
using vorlen::ErrorCode;
using vorlen::IoErrc;
using vorlen::testing::FakeService;
using vorlen::testing::FakeServiceOptions;
using vorlen::testing::Reply;

using ConnectResult = std::pair<std::shared_ptr<Tunnel>, Error>;

// Short limits, so that the silent and stalled services fail fast.
constexpr ConnectLimits kShortLimits{.dial = 400ms, .handshake = 400ms};

// Runs a test body on the io_context, bounded, and checks that it left nothing running.
void RunBody(asio::io_context& ioc, asio::awaitable<void> body) {
  // The 10 s bound sits far above kShortLimits' 400 ms, so a case that is meant to run into the
  // dial or exchange limit ends through Connect's own deadline long before the whole run is cut
  // off.
  vorlen::testing::RunBody(ioc, std::move(body), 10s);
}

// Suspends only the calling coroutine on a steady timer. The polling and cancelling helpers below
// wait with it, so they never block the io_context that also drives Connect and the fake service.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Every test gets a fresh io_context, a Context and a fake service, all on that io_context's one
// executor, so Connect, the service and any spawned helpers take turns on the thread RunBody
// drives. Members are built in declaration order, so ioc_ exists before ctx_ and api_ take its
// executor.
class ConnectTest : public ::testing::Test {
 public:
  // These options pass every check in Connect: a port in range, a non-empty token and the fake
  // service's own URL. Each case then changes one field from this baseline.
  Options Opts() const {
    Options o;
    o.API = api_.URL();
    o.Token = "vlt_secret";
    o.Port = 3000;
    return o;
  }

  asio::io_context ioc_;
  vorlen::Context ctx_{ioc_.get_executor()};
  FakeService api_{ioc_.get_executor()};
};

// Connect checks the port, then the token, then parses the API address, all before it dials. So
// each case must fail with its exact message, carry no cause, and leave the service with no
// connection.
TEST_F(ConnectTest, RefusesBadOptionsWithoutConnecting) {
  struct Case {
    const char* name;
    std::int64_t port;
    std::string token;
    std::optional<std::string> api;  // nullopt: the fake service's address
    std::string want;
  };
  const std::string portMsg = "the local port must be between 1 and 65535";
  const std::string tokenMsg = "no tunnel token: run `vorlen login` or set VORLEN_TOKEN";
  // The case "port wins over token" has both port 0 and an empty token and expects the port
  // message, which pins down the order of the first two checks. The address cases expect the
  // address as written, quoted in double quotes.
  const Case cases[] = {
      {"port 0", 0, "t", std::nullopt, portMsg},
      {"negative port", -1, "t", std::nullopt, portMsg},
      {"port 65536", 65536, "t", std::nullopt, portMsg},
      {"empty token", 3000, "", std::nullopt, tokenMsg},
      {"port wins over token", 0, "", std::nullopt, portMsg},
      {"empty address", 3000, "t", "", R"(bad API address "")"},
      {"bare host", 3000, "t", "api.example.com", R"(bad API address "api.example.com")"},
      {"host and port", 3000, "t", "localhost:8080", R"(bad API address "localhost:8080")"},
      {"port not a number", 3000, "t", "https://api.example.com:abc",
       R"(bad API address "https://api.example.com:abc")"},
      {"slashes kept in the message", 3000, "t", "https:///", R"(bad API address "https:///")"},
  };
  // The fixture and the case range are passed as arguments, so the coroutine frame holds them. The
  // array they point into lives until RunBody returns.
  RunBody(ioc_, [](ConnectTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      Options o = t.Opts();
      o.Port = c->port;
      o.Token = c->token;
      if (c->api) o.API = *c->api;
      auto [tunnel, err] = co_await Connect(t.ctx_, o);
      EXPECT_EQ(tunnel, nullptr);
      EXPECT_EQ(err.Text(), c->want);
      EXPECT_FALSE(err.Cause()) << "validation errors carry nothing attached";
    }
    // A count of zero shows that every bad option was caught before dialAPI. Closing the service
    // ends its accept loop, so RunBody finds nothing left running.
    EXPECT_EQ(t.api_.Connections(), 0u);
    t.api_.Close();
  }(*this, std::begin(cases), std::end(cases)));
}

// Compares the request byte for byte: the fixed request line, Host taken from the address,
// User-Agent, then only the fields whose option is non-empty, in alphabetical order of their names
// as the expected strings list them.
TEST_F(ConnectTest, WritesTheUpgradeRequestExactly) {
  struct Case {
    const char* name;
    std::string Name, Auth, HostHeader, Resume;
    std::string fields;  // what follows User-Agent
  };
  // "every field" shows HostHeader lower-cased ("PreServe" becomes "preserve") and Auth sent with
  // its space and @ unchanged. The third case shows CR and LF each turned into a space and the
  // ends trimmed (" a\r\nb\t" becomes "a  b"). It also shows that "rewrite" sends no Host-Header
  // field at all.
  const Case cases[] = {
      {"minimal", "", "", "", "",
       "Authorization: Bearer vlt_secret\r\nConnection: Upgrade\r\nUpgrade: vorlen-tunnel/1\r\n"
       "X-Vorlen-Tunnel-Port: 3000\r\n"},
      {"every field", "demo", "user:p@ss word", "PreServe", "https://demo.vorlen.app",
       "Authorization: Bearer vlt_secret\r\nConnection: Upgrade\r\nUpgrade: vorlen-tunnel/1\r\n"
       "X-Vorlen-Tunnel-Auth: user:p@ss word\r\nX-Vorlen-Tunnel-Host-Header: preserve\r\n"
       "X-Vorlen-Tunnel-Name: demo\r\nX-Vorlen-Tunnel-Port: 3000\r\n"
       "X-Vorlen-Tunnel-Resume: https://demo.vorlen.app\r\n"},
      {"rewrite mode and line breaks", " a\r\nb\t", "", "rewrite", "",
       "Authorization: Bearer vlt_secret\r\nConnection: Upgrade\r\nUpgrade: vorlen-tunnel/1\r\n"
       "X-Vorlen-Tunnel-Name: a  b\r\nX-Vorlen-Tunnel-Port: 3000\r\n"},
  };
  RunBody(ioc_, [](ConnectTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      Options o;
      o.Name = c->Name;
      o.Auth = c->Auth;
      o.HostHeader = c->HostHeader;
      o.Resume = c->Resume;
      o.API = t.api_.URL() + "/some/path?q=1//";  // path, query and slashes are ignored
      o.Token = "vlt_secret";
      o.Port = 3000;
      auto [tunnel, err] = co_await Connect(t.ctx_, o);
      // Each case needs a successful upgrade so that its request is recorded. The tunnel is closed
      // at once, which ends its session before the next case dials.
      CO_ASSERT(!err);
      tunnel->Close();
      // The recorded requests pile up across the cases, so the last one belongs to the current
      // case.
      const auto reqs = t.api_.Requests();
      CO_ASSERT(!reqs.empty());
      EXPECT_EQ(reqs.back().raw, "GET /tunnel/v1/connect HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(t.api_.Port()) +
                                     "\r\nUser-Agent: vorlen-cli/0.1.0\r\n" + c->fields + "\r\n");
    }
    t.api_.Close();
  }(*this, std::begin(cases), std::end(cases)));
}

// Any status but 101 is a refusal. readUpgradeAnswer reads at most errorBodyLimit bytes of the
// body and decodes its "error" and "code" members. When "error" is missing it falls back to the
// status line as it was received.
TEST_F(ConnectTest, TurnsEveryOtherAnswerIntoAPIError) {
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t status;
    std::string code;
    std::string message;
  };
  // At 70000 bytes the body passes the limit and is cut inside the "error" string. Decoding then
  // yields neither member, so Code is empty even though "code" came first, and the message is the
  // fallback.
  const std::string longValue(70000, 'x');
  // Member names match without regard to case, and text after the JSON is ignored. A 200 or a 100
  // is still a refusal. The reason phrase keeps its runs of spaces, and an empty one is kept,
  // because statusText reads the bytes recordingConn saw, not the parsed phrase. Chunked bodies
  // and bodies that end with the connection are both decoded.
  const Case cases[] = {
      {"401 with a JSON body",
       Reply::Refuse(401, "Unauthorized",
                     R"({"error":"invalid token","code":"auth_invalid","x":1})"),
       401, "auth_invalid", "invalid token"},
      {"members matched without case",
       Reply::Refuse(429, "Too Many Requests", R"({"Error":"slow down","CODE":"rate"} trailing)"),
       429, "rate", "slow down"},
      {"200 is no success", Reply::Refuse(200, "OK", R"({"ok":true})"), 200, "",
       "the API refused the tunnel (200 OK)"},
      {"403 with a body that is not JSON",
       Reply::Refuse(403, "Forbidden", "<h1>nope</h1>", "text/html"), 403, "",
       "the API refused the tunnel (403 Forbidden)"},
      {"empty body", Reply::Refuse(404, "Not Found", ""), 404, "",
       "the API refused the tunnel (404 Not Found)"},
      {"value cut by the body limit",
       Reply::Refuse(400, "Bad Request", R"({"code":"c","error":")" + longValue + "\"}"), 400, "",
       "the API refused the tunnel (400 Bad Request)"},
      {"reason phrase as sent",
       Reply::Raw("HTTP/1.1 503   Gone  Fishing\r\nContent-Length: 0\r\n\r\n"), 503, "",
       "the API refused the tunnel (503   Gone  Fishing)"},
      {"chunked body",
       Reply::Raw("HTTP/1.1 402 Payment Required\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "7\r\n{\"error\r\n11\r\n\":\"pay up\",\"x\":1}\r\n0\r\n\r\n"),
       402, "", "pay up"},
      {"body up to the end of the connection",
       Reply::Raw("HTTP/1.1 409 Conflict\r\n\r\n{\"error\":\"name taken\"}"), 409, "",
       "name taken"},
      {"another 1xx", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n"), 100, "",
       "the API refused the tunnel (100 Continue)"},
      {"a body that stalls counts up to the deadline",
       Reply::Silence("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n"
                      R"({"error":"slow down"})"),
       503, "", "slow down"},
      {"empty reason phrase kept as sent", Reply::Raw("HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n"),
       404, "", "the API refused the tunnel (404 )"},
  };
  // The replies are queued before the run in case order, so the nth Connect in the loop meets the
  // nth reply.
  for (const Case& c : cases) api_.Script(c.reply);
  RunBody(ioc_, [](ConnectTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      // With kShortLimits, the stalled body that promises 100 bytes ends at the 400 ms exchange
      // deadline. That read fails quietly, and the 21 bytes that did arrive still decode to "slow
      // down".
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts(), kShortLimits);
      EXPECT_EQ(tunnel, nullptr);
      const APIError* refusal = err.As<APIError>();
      CO_ASSERT(refusal != nullptr);
      EXPECT_FALSE(err.Cause()) << "the refusal comes unwrapped";
      EXPECT_EQ(refusal->Status, c->status);
      EXPECT_EQ(refusal->Code, c->code);
      EXPECT_EQ(refusal->Message, c->message);
      EXPECT_EQ(err.Text(), c->message);
    }
    t.api_.Close();
  }(*this, std::begin(cases), std::end(cases)));
}

// Every failure before a complete header block becomes "the API didn't answer: " plus the read
// error's text, with the read error kept as the cause. No APIError is made.
TEST_F(ConnectTest, ReportsAnAnswerThatNeverComes) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    ErrorCode attached;  // empty: only the text is checked
  };
  // Both a close after the request and a header block cut short become unexpected EOF through
  // readAnswerHead's mapping. Silence runs into the exchange deadline and reads as a timeout. A
  // non-HTTP line fails the parser. The 70000-byte header trips the 64 KiB header_limit set on the
  // parser.
  const Case cases[] = {
      {"silence", Reply::Silence(), "the API didn't answer: Connection timed out",
       asio::error::timed_out},
      {"closed after the request", Reply::CloseAfterRequest(),
       "the API didn't answer: unexpected EOF", IoErrc::kUnexpectedEOF},
      {"half a header block", Reply::Raw("HTTP/1.1 101 Switching Protocols\r\nX-Vorlen-Tu"),
       "the API didn't answer: unexpected EOF", IoErrc::kUnexpectedEOF},
      {"not HTTP", Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "the API didn't answer: ", {}},
      {"header block over 64 KiB",
       Reply::Raw("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(70000, 'x') +
                  "\r\n\r\n"),
       "the API didn't answer: header limit exceeded", boost::beast::http::error::header_limit},
  };
  for (const Case& c : cases) api_.Script(c.reply);
  RunBody(ioc_, [](ConnectTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts(), kShortLimits);
      EXPECT_EQ(tunnel, nullptr);
      EXPECT_THAT(err.Text(), StartsWith(c->want));
      EXPECT_TRUE(err.Cause()) << "the read error stays attached";
      // An empty code means only the text prefix is checked, as for the non-HTTP answer, whose
      // parser error is not named here.
      if (c->attached) {
        EXPECT_TRUE(err.Is(c->attached));
      }
    }
    t.api_.Close();
  }(*this, std::begin(cases), std::end(cases)));
}

// Connect hands ctx only to the dial. The exchange's WithDeadline is given no context, so a cancel
// that comes once the request has arrived leaves the answer read running until its 400 ms
// deadline.
TEST_F(ConnectTest, CancellationAfterTheDialDoesNotCutTheExchangeShort) {
  api_.Script(Reply::Silence());
  RunBody(ioc_, [](ConnectTest& t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnectTest& t) -> asio::awaitable<void> {
          while (t.api_.Requests().empty()) co_await Sleep(5ms);
          t.ctx_.Cancel();
        }(t),
        asio::detached);
    auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts(), kShortLimits);
    // ctx is done by now, yet the error is the deadline's timeout, not a cancellation.
    EXPECT_TRUE(t.ctx_.Done());
    EXPECT_EQ(err.Text(), "the API didn't answer: Connection timed out");
    t.api_.Close();
  }(*this));
}

// The dial error names addr->hostPort(): the port appears only when the address writes it, IPv6
// literals keep their brackets, and an upper-case scheme is accepted.
TEST_F(ConnectTest, FailedDialNamesTheHostAsWritten) {
  RunBody(ioc_, [](ConnectTest& t) -> asio::awaitable<void> {
    const std::string port = std::to_string(t.api_.Port());
    t.api_.Close();  // nothing listens there any more
    struct Case {
      std::string api;
      std::string host;  // as the message names it
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port, "127.0.0.1:" + port},
        {"HTTP://localhost", "localhost"},  // port 80, not shown
        {"http://[::1]:" + port + "/", "[::1]:" + port},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.api);
      Options o = t.Opts();
      o.API = c.api;
      auto [tunnel, err] = co_await Connect(t.ctx_, o);
      EXPECT_EQ(err.Text(), "could not reach " + c.host + ": Connection refused");
      EXPECT_TRUE(err.Is(asio::error::connection_refused));
    }
    // A context that is already done fails the dial at once.
    t.ctx_.Cancel();
    // dialTCP gets &ctx, so a context that is already done fails the dial before any connect. It
    // is wrapped with the host like any other dial error.
    auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts());
    EXPECT_EQ(err.Text(), "could not reach 127.0.0.1:" + port + ": context canceled");
    EXPECT_TRUE(err.Is(IoErrc::kCanceled));
  }(*this));
}

// Three upgrades in script order: one whose first frame comes in the same write as the header
// block, one without the URL and ID headers, and the default answer.
TEST_F(ConnectTest, UpgradeHandsTheConnectionToASession) {
  // An open frame for stream 1 that arrives in the same write as the end of the header.
  const std::string meta = R"({"m":"GET","p":"/early"})";
  // The frame is laid out by hand: four bytes of stream id 1, the frameOpen type, then four bytes
  // of length. The length fits the last byte because the metadata is 24 bytes.
  std::string frame = {0, 0, 0, 1, tunnelmux::frameOpen, 0, 0, 0, static_cast<char>(meta.size())};
  frame += meta;
  api_.Script(Reply::Upgrade("https://early.vorlen.app", "tun_1", frame));
  api_.Script(Reply::Upgrade(std::nullopt, std::nullopt));
  api_.Script(Reply::Upgrade());
  RunBody(ioc_, [](ConnectTest& t, std::string meta) -> asio::awaitable<void> {
    {
      // The frame was left in buf behind the header block. readUpgradeAnswer passes those bytes to
      // the session through ReplayConn, so Accept must yield stream 1 with exactly this metadata.
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts());
      CO_ASSERT(!err);
      EXPECT_EQ(tunnel->URL, "https://early.vorlen.app");
      EXPECT_EQ(tunnel->ID, "tun_1");
      EXPECT_EQ(tunnel->opts().Token, "vlt_secret");
      auto [stream, aerr] = co_await tunnel->session()->Accept();
      CO_ASSERT(!aerr);
      EXPECT_EQ(stream->ID(), 1u);
      EXPECT_EQ(vorlen::testing::Text(stream->Meta()), meta);
      co_await stream->Close();
      tunnel->Close();
    }
    {
      // Missing URL and ID headers are not an error. Looking up an absent field gives an empty
      // string, so both fields come out empty.
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts());
      CO_ASSERT(!err);
      EXPECT_EQ(tunnel->URL, "");
      EXPECT_EQ(tunnel->ID, "");
      tunnel->Close();
    }
    {
      // The default answer; the session carries streams the service opens both ways.
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts());
      CO_ASSERT(!err);
      EXPECT_EQ(tunnel->URL, "https://demo-ws.vorlen.app");
      auto server = co_await t.api_.WaitSession(3);
      CO_ASSERT(server != nullptr);
      // Here the service side opens the stream and writes first. This shows that the client
      // session accepts streams the service starts and carries data on them.
      auto [out, oerr] = co_await server->Open(vorlen::testing::Bytes("{}"));
      CO_ASSERT(!oerr);
      co_await out->Write(asio::buffer(std::string_view("ping")));
      auto [in, aerr] = co_await tunnel->session()->Accept();
      CO_ASSERT(!aerr);
      char buf[4];
      auto r = co_await in->Read(asio::buffer(buf));
      EXPECT_EQ(std::string(buf, r.n), "ping");
      tunnel->Close();
      tunnel->Close();  // a second close does nothing more
      // After Close the session reports ErrSessionClosed, and a second Close leaves that
      // unchanged.
      EXPECT_EQ(tunnel->session()->Err(), tunnelmux::ErrSessionClosed);
      co_await in->Close();
      co_await out->Close();
    }
    t.api_.Close();
  }(*this, meta));
}

// ---- TLS ------------------------------------------------------------------------------

// Throwaway CAs, made once: `trusted` through SSL_CERT_FILE, `untrusted` nowhere.
class TLSConnectTest : public ::testing::Test {
 public:
  // Runs once before the suite. SSL_CERT_FILE points at the trusted CA's PEM and SSL_CERT_DIR is
  // cleared, so the default verify paths that newTLSContext loads on each dial trust only that CA.
  static void SetUpTestSuite() {
    trusted_ = new vorlen::testing::TestCA(vorlen::testing::TestCA::Make("vorlen test CA"));
    untrusted_ = new vorlen::testing::TestCA(vorlen::testing::TestCA::Make("someone else"));
    trust_ = new vorlen::testing::TempFile(trusted_->CertPEM());
    ::setenv("SSL_CERT_FILE", trust_->Path().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  // Clears the variable and frees what SetUpTestSuite made with new. The static pointers let one
  // pair of CAs serve every test in the suite.
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete trust_;
    delete untrusted_;
    delete trusted_;
  }

  // Takes the service as an argument because each TLS case runs its own service on its own port.
  Options Opts(const FakeService& api) const {
    Options o;
    o.API = api.URL();
    o.Token = "vlt_secret";
    o.Port = 3000;
    return o;
  }

  static vorlen::testing::TestCA* trusted_;
  static vorlen::testing::TestCA* untrusted_;
  static vorlen::testing::TempFile* trust_;
  asio::io_context ioc_;
  vorlen::Context ctx_{ioc_.get_executor()};
};

vorlen::testing::TestCA* TLSConnectTest::trusted_ = nullptr;
vorlen::testing::TestCA* TLSConnectTest::untrusted_ = nullptr;
vorlen::testing::TempFile* TLSConnectTest::trust_ = nullptr;

// setPeerName sends SNI and sets a host-name check for names, but for an IP literal it only sets
// an address check. So the "by address" case expects the service to see no server name.
TEST_F(TLSConnectTest, VerifiesTheServiceAndOffersHTTP11) {
  struct Case {
    const char* name;
    const vorlen::testing::TestCA* ca;
    std::vector<std::string> dns, ips;
    std::string host;        // host in the API address
    std::string wantError;   // empty: success
    std::string serverName;  // SNI the service should see
  };
  // A certificate that lists only DNS names fails an address check, and one without the dialled
  // name fails the name check. The verify result is turned into text after the handshake fails.
  const Case cases[] = {
      {"trusted, by name", trusted_, {"localhost"}, {"127.0.0.1"}, "localhost", "", "localhost"},
      {"trusted, by address", trusted_, {"localhost"}, {"127.0.0.1"}, "127.0.0.1", "", ""},
      {"untrusted CA",
       untrusted_,
       {"localhost"},
       {"127.0.0.1"},
       "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate",
       ""},
      {"wrong name",
       trusted_,
       {"api.example.com"},
       {},
       "localhost",
       "tls: certificate verify failed: hostname mismatch",
       ""},
      {"wrong address",
       trusted_,
       {"localhost"},
       {},
       "127.0.0.1",
       "tls: certificate verify failed: IP address mismatch",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own service with a certificate issued by that case's CA for its names
    // and addresses, so RunBody runs once per case.
    FakeService api(ioc_.get_executor(), FakeServiceOptions{.tls = c.ca->Issue(c.dns, c.ips)});
    RunBody(ioc_, [](TLSConnectTest& t, const Case& c, FakeService& api) -> asio::awaitable<void> {
      Options o = t.Opts(api);
      const std::string hostPort = c.host + ":" + std::to_string(api.Port());
      o.API = "https://" + hostPort;
      auto [tunnel, err] = co_await Connect(t.ctx_, o);
      if (c.wantError.empty()) {
        CO_ASSERT(!err);
        EXPECT_EQ(tunnel->URL, "https://demo-ws.vorlen.app");
        const auto reqs = api.Requests();
        CO_ASSERT(reqs.size() == 1u);
        EXPECT_EQ(reqs[0].serverName, c.serverName);
        // This is the ALPN offer in wire form: a length byte of 8, then "http/1.1". These are the
        // bytes dialAPI passes to SSL_set_alpn_protos, without the closing NUL.
        EXPECT_EQ(reqs[0].alpnOffer, std::string("\x08http/1.1"));
        EXPECT_EQ(reqs[0].Get("Host"), hostPort);
        tunnel->Close();
      } else {
        // A rejected certificate fails inside dialAPI, so the message carries the dial prefix and
        // the service records no request.
        EXPECT_EQ(err.Text(), "could not reach " + hostPort + ": " + c.wantError);
        EXPECT_TRUE(err.Cause()) << "the TLS error stays attached";
        EXPECT_TRUE(api.Requests().empty());
      }
      api.Close();
    }(*this, c, api));
  }
}

// Three scripted TLS failures, one for each Connect below, in script order.
TEST_F(TLSConnectTest, DialFailuresOfTLS) {
  FakeService api(ioc_.get_executor(),
                  FakeServiceOptions{.tls = trusted_->Issue({"localhost"}, {})});
  api.Script(Reply::StallHandshake());
  api.Script(Reply::CloseAtOnce());
  api.Script(Reply::StallHandshake());
  RunBody(ioc_, [](TLSConnectTest& t, FakeService& api) -> asio::awaitable<void> {
    const std::string host = "localhost:" + std::to_string(api.Port());
    {
      // A service that never finishes the handshake: the dial limit covers it.
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts(api), kShortLimits);
      // The TLS handshake shares the dial's 400 ms deadline with the TCP connect, so a stalled
      // handshake is reported as a dial timeout.
      EXPECT_EQ(err.Text(), "could not reach " + host + ": Connection timed out");
      EXPECT_TRUE(err.Is(asio::error::timed_out));
    }
    {
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts(api), kShortLimits);
      // A service that closes at once ends the handshake with an error whose exact text is not
      // fixed here, so only the prefix and an attached cause are checked.
      EXPECT_THAT(err.Text(), StartsWith("could not reach " + host + ": "));
      EXPECT_TRUE(err.Cause());
    }
    {
      // Cancellation ends a dial at once, long before its limit.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](TLSConnectTest& t) -> asio::awaitable<void> {
            co_await Sleep(50ms);
            t.ctx_.Cancel();
          }(t),
          asio::detached);
      // Default limits apply here, so finishing within 5 s shows the cancel ended the stalled
      // handshake. The error is the context's, not a timeout.
      const auto start = std::chrono::steady_clock::now();
      auto [tunnel, err] = co_await Connect(t.ctx_, t.Opts(api));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_EQ(err.Text(), "could not reach " + host + ": context canceled");
      EXPECT_TRUE(err.Is(IoErrc::kCanceled));
    }
    api.Close();
  }(*this, api));
}

// Calls setPeerName directly on a bare SSL handle. An "IP literal" that does not parse, or a
// 300-byte name longer than the 255 bytes SNI allows, must give an error rather than leave the
// certificate checked against no name.
TEST(SetPeerNameTest, ANameTheChecksCannotTakeFailsInsteadOfCheckingNothing) {
  struct Case {
    const char* name;
    APIAddress addr;
    bool ok;
  };
  const auto named = [](std::string name, bool ip) {
    APIAddress a;
    a.name = std::move(name);
    a.ipLiteral = ip;
    return a;
  };
  const Case cases[] = {
      {"host name", named("api.example.com", false), true},
      {"IPv4 literal", named("127.0.0.1", true), true},
      {"IPv6 literal", named("::1", true), true},
      {"IP literal that does not parse", named("not-an-address", true), false},
      {"name too long for the server name", named(std::string(300, 'a'), false), false},
  };
  // One client context serves all cases. Each case gets a fresh SSL, so a name set in one case
  // does not carry into the next, and the raw handles are freed by hand.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSL* h = SSL_new(ctx);
    ASSERT_NE(h, nullptr);
    const vorlen::Error err = setPeerName(h, c.addr);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "tls: cannot check the service's certificate for " + c.addr.name);
    }
    SSL_free(h);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace tunnelclient
