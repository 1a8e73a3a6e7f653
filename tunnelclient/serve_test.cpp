// Serve end to end: the fake service opens streams that the client forwards to real local
// origins on loopback, and the reports that come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async.h"
#include "testing/co_assert.h"
#include "testing/fake_service.h"
#include "testing/origins.h"
#include "testing/pipe.h"
#include "tunnelclient/client.h"
#include "tunnelclient/forward.h"

namespace tunnelclient {
namespace {

using namespace std::chrono_literals;
using tunnelmux::Session;
using vorlen::Error;
using vorlen::IoErrc;
using vorlen::testing::Bytes;
using vorlen::testing::FakeService;
using vorlen::testing::Origin;
using vorlen::testing::RawPeer;
using vorlen::testing::Reply;

// Every test body goes through this wrapper, which hands it to the shared runner together with a
// 15-second bound, so all tests here share one limit on how long a body may run.
void RunBody(asio::io_context& ioc, asio::awaitable<void> body) {
  vorlen::testing::RunBody(ioc, std::move(body), 15s);
}

// Collects the reports of the request callback.
struct Reports {
  // The condition lives on the test's executor; `got` is filled only by the callback that Collect
  // builds.
  explicit Reports(const asio::any_io_executor& ex) : cond(ex) {}
  std::vector<Request> got;
  vorlen::Cond cond;

  // Loops because NotifyAll wakes every waiter on each report; returns at once when `n` reports
  // are already in. Nothing here clears `got`, so a test that reuses one Reports across cases
  // clears it itself.
  asio::awaitable<void> WaitFor(std::size_t n) {
    while (got.size() < n) co_await cond.Wait();
  }
};

// The callback holds `reports` by shared_ptr, so the collector stays alive as long as any
// forwarding task still has the callback. The report is pushed before waiters are woken, so
// WaitFor sees the larger size when it checks again.
RequestCallback Collect(const std::shared_ptr<Reports>& reports) {
  return [reports](Request r) {
    reports->got.push_back(std::move(r));
    reports->cond.NotifyAll();
  };
}

// Serve running as a task of its own; `done` is raised with its result.
struct Serving {
  // `done` starts unset; `result` only has meaning once `done` is raised.
  explicit Serving(const asio::any_io_executor& ex) : done(ex) {}
  vorlen::Event done;
  Error result;
};

// Serve runs as a separate task on the session's executor. The handler stores the Error in
// `result` before raising `done`, so a waiter on `done` always reads the final result. If Serve
// throws, the throw counts as a test failure and `result` takes the default Error that co_spawn
// passes along with the exception.
std::shared_ptr<Serving> StartServe(const std::shared_ptr<Tunnel>& tunnel, vorlen::Context& ctx,
                                    RequestCallback onRequest) {
  auto s = std::make_shared<Serving>(tunnel->session()->Executor());
  asio::co_spawn(tunnel->session()->Executor(), tunnel->Serve(ctx, std::move(onRequest)),
                 [s](std::exception_ptr e, Error err) {
                   if (e) ADD_FAILURE() << "Serve threw";
                   s->result = std::move(err);
                   s->done.Set();
                 });
  return s;
}

// Opens a stream with the metadata, sends the request (then FIN when `finish`), and reads
// the answer up to the client's FIN or the first error.
asio::awaitable<std::string> Exchange(std::shared_ptr<Session> server, std::string meta,
                                      std::string request, bool finish = true) {
  // `meta` goes out as the stream's metadata, which handle decodes into the report's Method and
  // Path. An open failure comes back as text, so the caller's comparison of the answer shows it.
  auto [stream, err] = co_await server->Open(Bytes(meta));
  if (err) co_return "open failed: " + Error(err).Text();
  if (!request.empty()) co_await stream->Write(asio::buffer(request));
  if (finish) co_await stream->CloseWrite();
  std::string answer;
  std::vector<char> buf(16 * 1024);
  // Bytes that come with an error are appended before the loop checks the error, so the last chunk
  // before the client's FIN is kept. The loop ends on the first error, EOF included.
  for (;;) {
    auto r = co_await stream->Read(asio::buffer(buf));
    answer.append(buf.data(), r.n);
    if (r.err) break;
  }
  // Closing after the read loop ends the stream on the service side once the answer is complete.
  co_await stream->Close();
  co_return answer;
}

// Waits on a timer on the caller's executor; Serve and the session keep running meanwhile.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A TCP port on loopback where nothing listens.
std::uint16_t ClosedPort(asio::io_context& ioc) {
  // Port 0 lets the system pick a free port. The acceptor closes when it goes out of scope on
  // return, so afterwards nothing listens on the port it held.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The tests compare whole strings, so a dropped, repeated or reordered chunk shows up. Each byte
// is (i*131 + seed*7) % 251: with seed 1 the first bytes are 7, 138 and 18 (131*2 + 7 = 269, minus
// 251). A different seed shifts every byte, so request and answer never look alike.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

class ServeTest : public ::testing::Test {
 public:
  // Port and LocalHost are what handle dials for each stream. An empty `localHost` makes handle
  // dial defaultLocalHost, and that is also the name shown in a failed dial's message.
  static Options Opts(const FakeService& api, std::string localHost, std::int64_t port) {
    Options o;
    o.API = api.URL();
    o.Token = "vlt_secret";
    o.Port = port;
    o.LocalHost = std::move(localHost);
    return o;
  }

  // The executor, context and collector are shared by all cases of a test; each test runs its own
  // bodies on `ioc_`.
  asio::io_context ioc_;
  vorlen::Context ctx_{ioc_.get_executor()};
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>(ioc_.get_executor());
};

// The reported status comes from the sniffer on the local server's answer. An answer with no
// status line, a non-numeric status or no answer at all gives 0. Empty or malformed metadata still
// forwards the bytes and reports an empty Method and Path.
TEST_F(ServeTest, ForwardsToTheLocalServerAndReportsItsStatus) {
  struct Case {
    const char* name;
    std::string meta;
    Origin::Handler origin;
    std::string answer;     // what the origin sends, and the visitor should get
    std::string address;    // where the origin listens
    std::string localHost;  // Options.LocalHost
    std::string method, path;
    std::int64_t status;
  };
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  const std::string spaced = "\r\n \t HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string words = "hello world, this is not HTTP";
  const std::string noNumber = "HTTP/1.1 abc def\r\nContent-Length: 0\r\n\r\n";
  const std::string meta = R"({"m":"GET","p":"/health"})";
  const std::string v4 = "127.0.0.1";
  const Case cases[] = {
      {"status line", meta, Origin::Canned(notFound), notFound, v4, v4, "GET", "/health", 404},
      {"white space before the status line", R"({"m":"GET","p":"/health","x":[1]})",
       Origin::Canned(spaced), spaced, v4, v4, "GET", "/health", 200},
      {"no status line", meta, Origin::Canned(words), words, v4, v4, "GET", "/health", 0},
      {"status that is not a number", meta, Origin::Canned(noNumber), noNumber, v4, v4, "GET",
       "/health", 0},
      {"local server closes at once", meta, Origin::CloseAtOnce(), "", v4, v4, "GET", "/health", 0},
      {"empty metadata", "", Origin::Canned(ok), ok, v4, v4, "", "", 200},
      {"malformed metadata", R"({"m":"GET","p":)", Origin::Canned(ok), ok, v4, v4, "", "", 200},
      {"IPv6 origin", meta, Origin::Canned(ok), ok, "::1", "::1", "GET", "/health", 200},
      {"localhost by default", meta, Origin::Canned(ok), ok, v4, "", "GET", "/health", 200},
  };
  // Each case gets a fresh origin and service but shares `ctx_` and `reports_`, so `got` is
  // cleared at the end of every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(ioc_.get_executor(), c.origin, c.address);
    FakeService api(ioc_.get_executor());
    RunBody(
        ioc_,
        [](ServeTest& t, const Case& c, Origin& origin, FakeService& api) -> asio::awaitable<void> {
          auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, c.localHost, origin.Port()));
          CO_ASSERT(!err);
          auto served = StartServe(tunnel, t.ctx_, Collect(t.reports_));
          auto server = co_await api.WaitSession();
          CO_ASSERT(server != nullptr);
          const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
          EXPECT_EQ(co_await Exchange(server, c.meta, request), c.answer);
          // handle reports only after both copies have finished and it has closed the stream, so
          // the answer has already arrived by the time the report does.
          co_await t.reports_->WaitFor(1);
          const Request& r = t.reports_->got.at(0);
          EXPECT_EQ(r.Method, c.method);
          EXPECT_EQ(r.Path, c.path);
          EXPECT_EQ(r.Status, c.status);
          EXPECT_FALSE(r.Err);
          // Duration runs from the start of handle, before the dial, so it is always above zero.
          EXPECT_GT(r.Duration.count(), 0);
          // Each stream dials the local port once, so one exchange means exactly one accepted
          // connection.
          EXPECT_EQ(origin.Accepted(), 1u);
          // Closing the tunnel makes Accept fail. Serve waits for the pinger, finds the context
          // still live and the session closed without another error, and returns ErrSessionClosed.
          tunnel->Close();
          co_await served->done.Wait();
          EXPECT_EQ(served->result.Code(), tunnelmux::ErrSessionClosed);
          origin.Close();
          api.Close();
          t.reports_->got.clear();
        }(*this, c, origin, api));
  }
}

// When the dial fails, handle writes the gateway answer, sends FIN and closes the stream, then
// reports status 502 with an error that names the host and port.
TEST_F(ServeTest, AnswersWithTheGatewayErrorWhenNothingListens) {
  struct Case {
    const char* name;
    std::string localHost;
    // Decides whether closing the stream resets it: a stream the service never finished is not
    // finished either way, so the close shows up as a reset frame.
    bool serviceFinished;  // the service sent its FIN before the client gave up
    bool callback;
    bool wantReset;
    std::string shownHost;
  };
  const Case cases[] = {
      {"request complete", "127.0.0.1", true, true, false, "127.0.0.1"},
      {"request still open", "127.0.0.1", false, true, true, "127.0.0.1"},
      {"empty host", "", true, true, false, "localhost"},
      {"IPv6 host shown without brackets", "::1", true, true, false, "::1"},
      {"no callback", "127.0.0.1", false, false, true, ""},
  };
  // The same closed port serves every case.
  const std::uint16_t port = ClosedPort(ioc_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService api(ioc_.get_executor());
    // With the raw upgrade scripted, the test takes the connection from NextRawConn and reads and
    // writes the frames itself through RawPeer.
    api.Script(Reply::UpgradeRaw());
    RunBody(ioc_,
            [](ServeTest& t, const Case& c, std::uint16_t port,
               FakeService& api) -> asio::awaitable<void> {
              auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, c.localHost, port));
              CO_ASSERT(!err);
              auto served =
                  StartServe(tunnel, t.ctx_, c.callback ? Collect(t.reports_) : RequestCallback());
              RawPeer peer(co_await api.NextRawConn());
              // The service opens stream 2 with metadata, which handle decodes for the report.
              co_await peer.WriteFrame(2, tunnelmux::frameOpen, R"({"m":"POST","p":"/form"})");
              if (c.serviceFinished) co_await peer.WriteFrame(2, tunnelmux::frameFin);

              // The gateway answer must come as one data frame followed by FIN, both on stream 2.
              auto [data, derr] = co_await peer.ReadFrame();
              CO_ASSERT(!derr);
              EXPECT_EQ(data.id, 2u);
              EXPECT_EQ(data.type, tunnelmux::frameData);
              EXPECT_EQ(vorlen::testing::Text(data.payload), gatewayErrorResponse);
              EXPECT_EQ(data.payload.size(), 149u);
              auto [fin, ferr] = co_await peer.ReadFrame();
              CO_ASSERT(!ferr);
              EXPECT_EQ(fin.type, tunnelmux::frameFin);
              EXPECT_EQ(fin.id, 2u);
              // Whatever else the client sent before answering a ping.
              auto [rest, serr] = co_await peer.Sync();
              CO_ASSERT(!serr);
              if (c.wantReset) {
                CO_ASSERT(rest.size() == 1u);
                EXPECT_EQ(rest[0].type, tunnelmux::frameReset);
                EXPECT_EQ(rest[0].id, 2u);
              } else {
                EXPECT_TRUE(rest.empty());
              }

              // The message shows the host as given; "::1" keeps no brackets, and an empty host
              // shows as the default name.
              if (c.callback) {
                co_await t.reports_->WaitFor(1);
                const Request& r = t.reports_->got.at(0);
                EXPECT_EQ(r.Method, "POST");
                EXPECT_EQ(r.Path, "/form");
                EXPECT_EQ(r.Status, 502);
                EXPECT_EQ(r.Err.Text(),
                          "nothing is listening on " + c.shownHost + ":" + std::to_string(port));
                // handle builds the error with Error::New from the message alone, so the dial's
                // own ErrorCode is not its cause.
                EXPECT_FALSE(r.Err.Cause()) << "the dial error is not passed on";
                t.reports_->got.clear();
              }
              tunnel->Close();
              co_await served->done.Wait();
              peer.Close();
              api.Close();
            }(*this, c, port, api));
  }
  // Every case that collects a report clears it, and the case with no callback adds none, so
  // nothing is left here.
  EXPECT_TRUE(reports_->got.empty());
}

// Tests half-close: the service's FIN must reach the origin as EOF while the answer is still
// flowing back through the stream.
TEST_F(ServeTest, HalfCloseReachesTheLocalServerWhileItsAnswerFlows) {
  // The origin answers only after the request side has ended; the answer is large, so
  // it flows through many frames after the service's FIN.
  const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + Pattern(300000, 1);
  // The origin reads the whole request up to EOF before it sends the answer.
  Origin origin(ioc_.get_executor(), Origin::AnswerAfterEOF(answer));
  FakeService api(ioc_.get_executor());
  RunBody(ioc_,
          [](ServeTest& t, Origin& origin, std::string answer,
             FakeService& api) -> asio::awaitable<void> {
            auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", origin.Port()));
            CO_ASSERT(!err);
            auto served = StartServe(tunnel, t.ctx_, Collect(t.reports_));
            auto server = co_await api.WaitSession();
            // A request of about 100000 bytes takes many data frames before the FIN.
            const std::string request = "POST /upload HTTP/1.1\r\n\r\n" + Pattern(100000, 2);
            const std::string got =
                co_await Exchange(server, R"({"m":"POST","p":"/upload"})", request);
            EXPECT_EQ(got.size(), answer.size());
            // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two 300000-byte
            // strings.
            EXPECT_TRUE(got == answer);
            co_await t.reports_->WaitFor(1);
            EXPECT_EQ(t.reports_->got[0].Status, 200);
            // The origin got the whole request as one piece before it answered.
            EXPECT_TRUE(origin.Received().at(0) == request);
            tunnel->Close();
            co_await served->done.Wait();
            origin.Close();
            api.Close();
          }(*this, origin, answer, api));
}

// Each stream sends 65536 + i bytes with its own seed, so i = 3 sends 65539 bytes. Streams differ
// in both length and content, and a stream that got another's echo would not match.
asio::awaitable<void> EchoOne(std::shared_ptr<Session> server, unsigned i, int* matched) {
  const std::string data = Pattern(64 * 1024 + i, i);
  const std::string meta = R"({"m":"PUT","p":"/)" + std::to_string(i) + R"("})";
  const std::string echoed = co_await Exchange(server, meta, data);
  if (echoed == data) ++*matched;
}

// The echo origin returns pattern bytes, not a status line, so every report has status 0. Each of
// the 40 streams dials its own local connection.
TEST_F(ServeTest, ForwardsManyConcurrentStreams) {
  Origin origin(ioc_.get_executor(), Origin::Echo());
  FakeService api(ioc_.get_executor());
  RunBody(ioc_, [](ServeTest& t, Origin& origin, FakeService& api) -> asio::awaitable<void> {
    constexpr unsigned kStreams = 40;
    auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", origin.Port()));
    CO_ASSERT(!err);
    auto served = StartServe(tunnel, t.ctx_, Collect(t.reports_));
    auto server = co_await api.WaitSession();
    auto ex = co_await asio::this_coro::executor;
    int matched = 0;
    for (unsigned i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, EchoOne(server, i, &matched), asio::detached);
    co_await t.reports_->WaitFor(kStreams);
    EXPECT_EQ(matched, static_cast<int>(kStreams));
    std::vector<std::string> paths;
    for (const Request& r : t.reports_->got) {
      EXPECT_EQ(r.Method, "PUT");
      EXPECT_EQ(r.Status, 0);
      EXPECT_FALSE(r.Err);
      paths.push_back(r.Path);
    }
    std::sort(paths.begin(), paths.end());
    // After sorting, std::unique returns end() only when no two paths are equal, so each stream
    // was reported exactly once.
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "one report per stream";
    EXPECT_EQ(origin.Accepted(), kStreams);
    tunnel->Close();
    co_await served->done.Wait();
    origin.Close();
    api.Close();
  }(*this, origin, api));
}

TEST_F(ServeTest, ReportsStreamsStillInFlightAfterTheConnectionDrops) {
  Origin origin(ioc_.get_executor(), Origin::Echo());
  FakeService api(ioc_.get_executor());
  RunBody(ioc_, [](ServeTest& t, Origin& origin, FakeService& api) -> asio::awaitable<void> {
    auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", origin.Port()));
    CO_ASSERT(!err);
    auto served = StartServe(tunnel, t.ctx_, Collect(t.reports_));
    auto server = co_await api.WaitSession();
    auto [stream, oerr] = co_await server->Open(Bytes(R"({"m":"GET","p":"/stream"})"));
    CO_ASSERT(!oerr);
    co_await stream->Write(asio::buffer(std::string_view("hello")));
    char buf[5];
    // The echoed "hello" proves that both copies are running before the connection is dropped.
    auto r = co_await stream->Read(asio::buffer(buf));  // forwarding is under way
    EXPECT_EQ(std::string(buf, r.n), "hello");

    // The dropped connection ends the session with EOF, and Serve passes that code on unchanged.
    // The stream in flight is still reported, with no error, because the forwarding path always
    // reports an empty error.
    api.DropConnection();
    co_await served->done.Wait();
    EXPECT_TRUE(served->result.Is(IoErrc::kEOF)) << served->result.Text();
    EXPECT_EQ(served->result.Code(), tunnel->session()->Err());
    co_await t.reports_->WaitFor(1);
    EXPECT_EQ(t.reports_->got[0].Path, "/stream");
    EXPECT_FALSE(t.reports_->got[0].Err);
    co_await stream->Close();
    origin.Close();
    api.Close();
  }(*this, origin, api));
}

// Serve checks the context first, then a task failure, then the session's own error, falling back
// to ErrSessionClosed.
TEST_F(ServeTest, ResultSaysWhyTheSessionEnded) {
  enum class End { kCancel, kClose, kDropThenCancel };
  struct Case {
    const char* name;
    End end;
    vorlen::ErrorCode want;
  };
  const Case cases[] = {
      {"context cancelled", End::kCancel, IoErrc::kCanceled},
      {"tunnel closed", End::kClose, tunnelmux::ErrSessionClosed},
      {"context done by the time Accept fails", End::kDropThenCancel, IoErrc::kCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case either cancels its context or may do so, so every case builds its own rather than
    // using `ctx_`.
    vorlen::Context ctx(ioc_.get_executor());
    FakeService api(ioc_.get_executor());
    RunBody(ioc_,
            [](const Case& c, vorlen::Context& ctx, FakeService& api) -> asio::awaitable<void> {
              // No stream is opened in these cases, so port 1 is never dialled.
              auto [tunnel, err] = co_await Connect(ctx, Opts(api, "127.0.0.1", 1));
              CO_ASSERT(!err);
              auto served = StartServe(tunnel, ctx, nullptr);
              auto server = co_await api.WaitSession();
              // Gives Serve time to start before the session is ended.
              co_await Sleep(10ms);
              switch (c.end) {
                case End::kCancel:
                  ctx.Cancel();
                  break;
                case End::kClose:
                  tunnel->Close();
                  break;
                // The session ends first, but the context is cancelled before Serve resumes. Serve
                // checks ctx.Done() before the session's error, so the result is still Canceled.
                case End::kDropThenCancel:
                  tunnel->session()->Close();
                  ctx.Cancel();
                  break;
              }
              co_await served->done.Wait();
              EXPECT_EQ(served->result.Code(), c.want);
              EXPECT_EQ(served->result.Text(), vorlen::Error(c.want).Text());
              co_await server->Closed().Wait();  // the service sees the connection end
              // The tunnel is closed a second time after the session has already ended.
              tunnel->Close();                   // closing an ended tunnel does nothing more
              api.Close();
            }(c, ctx, api));
  }
}

TEST_F(ServeTest, PingsEveryPeriod) {
  FakeService api(ioc_.get_executor());
  api.Script(Reply::UpgradeRaw());
  RunBody(ioc_, [](ServeTest& t, FakeService& api) -> asio::awaitable<void> {
    auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", 1));
    CO_ASSERT(!err);
    constexpr auto period = 50ms;
    // Set before Serve starts: Serve reads the period once for the write timeout and the pinger.
    tunnel->SetPingPeriod(period);
    const auto start = std::chrono::steady_clock::now();
    auto served = StartServe(tunnel, t.ctx_, nullptr);
    RawPeer peer(co_await api.NextRawConn());
    // Past the three silent periods that would end the session: a service that answers
    // its pings keeps it.
    for (int i = 1; i <= 5; ++i) {
      auto [f, ferr] = co_await peer.ReadFrame();
      CO_ASSERT(!ferr);
      EXPECT_EQ(f.type, tunnelmux::framePing);
      EXPECT_EQ(f.id, 0u);
      EXPECT_TRUE(f.payload.empty());
      // Timers never fire early: ping i comes no sooner than i periods after the start.
      EXPECT_GE(std::chrono::steady_clock::now() - start, i * period);
      co_await peer.WriteFrame(0, tunnelmux::framePong);
    }
    EXPECT_FALSE(served->done.IsSet());
    // The context wins the pinger's wait, the pinger closes the session, Accept fails, and Serve
    // returns the context's error.
    t.ctx_.Cancel();  // the pinger closes the session
    co_await served->done.Wait();
    EXPECT_TRUE(served->result.Is(IoErrc::kCanceled));
    auto [f, ferr] = co_await peer.ReadFrame();
    EXPECT_EQ(ferr, IoErrc::kEOF) << "the session closed the connection";
    peer.Close();
    api.Close();
  }(*this, api));
}

// With a 30ms period, pings go out at about 30ms and 60ms. Around 90ms the silence bound is
// reached no later than the next tick, nothing has been heard, and the pinger aborts the session
// with timed_out, so at most two pings are sent.
TEST_F(ServeTest, AServiceSilentForThreePingPeriodsEndsTheSession) {
  FakeService api(ioc_.get_executor());
  api.Script(Reply::UpgradeRaw());
  RunBody(ioc_, [](ServeTest& t, FakeService& api) -> asio::awaitable<void> {
    auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", 1));
    CO_ASSERT(!err);
    constexpr auto period = 30ms;
    tunnel->SetPingPeriod(period);
    const auto start = std::chrono::steady_clock::now();
    auto served = StartServe(tunnel, t.ctx_, nullptr);
    // The service reads the pings but never answers: no FIN, no RST, just silence.
    RawPeer peer(co_await api.NextRawConn());
    int pings = 0;
    for (;;) {
      auto [f, ferr] = co_await peer.ReadFrame();
      if (ferr) {
        EXPECT_EQ(ferr, IoErrc::kEOF) << "the client closed the connection";
        break;
      }
      EXPECT_EQ(f.type, tunnelmux::framePing);
      ++pings;
    }
    co_await served->done.Wait();
    EXPECT_TRUE(served->result.Is(asio::error::timed_out)) << served->result.Text();
    EXPECT_LE(pings, 2) << "pings at one and two periods; the third tick ends the session";
    // The silence bound counts from the last frame heard, which comes no earlier than the start,
    // so the end comes at least three periods after it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * period);
    peer.Close();
    api.Close();
  }(*this, api));
}

// The origin ignores half-close, so only the client closing the local connection outright lets the
// forwarding task finish and report.
TEST_F(ServeTest, ALocalConnectionOutlivesNoStreamThatFails) {
  // The local server reads the request and then neither answers nor closes, as an idle
  // WebSocket or a long poll would; it ignores half-close.
  enum class End { kReset, kConnectionDropped };
  for (End end : {End::kReset, End::kConnectionDropped}) {
    SCOPED_TRACE(end == End::kReset ? "stream reset" : "connection dropped");
    auto release = std::make_shared<vorlen::Event>(ioc_.get_executor());
    auto reading = std::make_shared<vorlen::Event>(ioc_.get_executor());
    Origin origin(ioc_.get_executor(),
                  [release, reading](std::shared_ptr<Origin::Peer> p) -> asio::awaitable<void> {
                    char buf[256];
                    auto r = co_await p->conn.ReadSome(asio::buffer(buf));
                    p->received.append(buf, r.n);
                    reading->Set();
                    co_await release->Wait();
                  });
    FakeService api(ioc_.get_executor());
    auto reports = std::make_shared<Reports>(ioc_.get_executor());
    RunBody(ioc_,
            [](ServeTest& t, End end, Origin& origin, FakeService& api,
               std::shared_ptr<Reports> reports, std::shared_ptr<vorlen::Event> reading,
               std::shared_ptr<vorlen::Event> release) -> asio::awaitable<void> {
              auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", origin.Port()));
              CO_ASSERT(!err);
              auto served = StartServe(tunnel, t.ctx_, Collect(reports));
              auto server = co_await api.WaitSession();
              auto [stream, oerr] = co_await server->Open(Bytes(R"({"m":"GET","p":"/live"})"));
              CO_ASSERT(!oerr);
              co_await stream->Write(asio::buffer(std::string_view("GET /live HTTP/1.1\r\n\r\n")));
              co_await reading->Wait();
              if (end == End::kReset) {
                // Closing an unfinished stream resets it. The stream's failure makes copyToLocal
                // close the local connection, which ends the other copy, so handle can report.
                co_await stream->Close();  // not finished either way: a reset
              } else {
                // The session's end fails the stream as well and takes the same path.
                api.DropConnection();
              }
              co_await reports->WaitFor(1);  // the forwarding task has let go of everything
              EXPECT_EQ(reports->got[0].Path, "/live");
              // Status is 0 because the origin never answered.
              EXPECT_EQ(reports->got[0].Status, 0);
              release->Set();
              // After the drop Serve has already ended on its own, so this waits for that end
              // before closing the tunnel.
              if (end == End::kConnectionDropped) co_await served->done.Wait();
              tunnel->Close();
              co_await served->done.Wait();
              origin.Close();
              api.Close();
            }(*this, end, origin, api, reports, reading, release));
  }
}

TEST_F(ServeTest, AForwardingTaskThatThrowsEndsServeWithTheFailure) {
  Origin origin(ioc_.get_executor(), Origin::Canned("HTTP/1.1 200 OK\r\n\r\n"));
  FakeService api(ioc_.get_executor());
  RunBody(ioc_, [](ServeTest& t, Origin& origin, FakeService& api) -> asio::awaitable<void> {
    auto [tunnel, err] = co_await Connect(t.ctx_, Opts(api, "127.0.0.1", origin.Port()));
    CO_ASSERT(!err);
    // The callback runs inside handle, a task started by spawn. Its throw fails the session, and
    // Serve turns kTaskFailed into "internal error: " followed by the failure's text.
    auto served =
        StartServe(tunnel, t.ctx_, [](Request) { throw std::runtime_error("report failed"); });
    auto server = co_await api.WaitSession();
    const std::string answer =
        co_await Exchange(server, R"({"m":"GET","p":"/"})", "GET / HTTP/1.1\r\n\r\n");
    // The answer arrives whole because the callback runs only after both copies are done and the
    // stream is closed.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
    co_await served->done.Wait();
    EXPECT_TRUE(served->result.Is(tunnelmux::Errc::kTaskFailed));
    EXPECT_EQ(served->result.Text(), "internal error: report failed");
    // The failure ends the session, so the service sees the connection close.
    co_await server->Closed().Wait();  // the service sees the connection end
    origin.Close();
    api.Close();
  }(*this, origin, api));
}

}  // namespace
}  // namespace tunnelclient
