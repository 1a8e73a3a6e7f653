// The edge in process: an Edge, the real client library forwarding to a local origin, and
// visitors on raw loopback sockets, all on one io_context. Timeouts of the edge are short
// where a test waits for them and long where only a fault would reach them.
#include "tunneledge/edge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/co_assert.h"
#include "testing/origins.h"
#include "testing/pipe.h"
#include "tunnelclient/client.h"
#include "tunneledge/tokens.h"

namespace tunneledge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using tunnelclient::APIError;
using vorlen::Error;
using vorlen::ErrorCode;
using vorlen::testing::Origin;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;

// Bound of every single wait in a test body: far above what a step takes, so only a
// fault reaches it, and a fault fails that step instead of hanging the test.
constexpr auto kStep = 5s;

// Waits d on a timer of the calling coroutine's own executor. Taking the result as a tuple means a
// cancelled or failed wait returns quietly instead of throwing, and the result is dropped.
asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls cond until it holds, at most kStep; whether it came to hold.
asio::awaitable<bool> Eventually(std::function<bool()> cond) {
  // The deadline is fixed once, before the first check. cond is tried first and the clock second,
  // with a 5 ms pause between tries, so a condition that comes true after about 12 ms passes on
  // the third or fourth try. A condition that is already true returns at once without sleeping.
  const auto end = Clock::now() + kStep;
  while (!cond()) {
    if (Clock::now() >= end) co_return false;
    co_await Sleep(5ms);
  }
  co_return true;
}

// ---- Local origins ----------------------------------------------------------------------

using AnswerFn = std::function<std::string(const Request&)>;

// Keeps every byte the edge sends to this origin peer until the read fails, end of stream
// included. The r.n bytes of each read are appended before the error is checked, so bytes that
// arrive with the last read are kept too.
asio::awaitable<void> readToEnd(std::shared_ptr<Origin::Peer> p) {
  std::array<char, 4096> b;
  for (;;) {
    auto r = co_await p->conn.ReadSome(asio::buffer(b));
    p->received.append(b.data(), r.n);
    if (r.err) co_return;
  }
}

// Reads one whole request through Beast's parser (writing `interim` once its head is in),
// keeps it as parsed (head, then body) as the peer's record, writes answer(request),
// half-closes and reads on to the end.
asio::awaitable<void> answering(AnswerFn answer, std::string interim,
                                std::shared_ptr<Origin::Peer> p) {
  // One buffer serves both the header read and the body read. Body bytes that came in the same
  // segment as the head therefore stay in it for the second read.
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  // Lifts Beast's default body limit, so a request body of any size is read whole instead of
  // failing the parse.
  parser.body_limit(boost::none);
  // The head is read alone first so that `interim` can be written before the body is awaited. A
  // visitor that sends Expect: 100-continue holds its body back until that interim answer reaches
  // it.
  auto [herr, hn] = co_await http::async_read_header(p->conn.Socket(), buf, parser,
                                                     asio::as_tuple(asio::use_awaitable));
  // On a failed head the peer's record stays empty, which is what the tests' Eventually checks on
  // Received() wait to see change.
  if (herr) co_return;
  if (!interim.empty()) {
    const std::array bufs{asio::const_buffer(interim.data(), interim.size())};
    co_await p->conn.Write(bufs);
  }
  // Goes on with the same parser and buffer from where the header read stopped, until the whole
  // body is in, however it is framed.
  auto [berr, bn] =
      co_await http::async_read(p->conn.Socket(), buf, parser, asio::as_tuple(asio::use_awaitable));
  if (berr) co_return;
  // The record is the head as Beast serializes the parsed message, followed by the decoded body.
  // It shows what the origin understood rather than the raw bytes: a chunked body shows up
  // unchunked, for example.
  std::ostringstream head;
  head << parser.get().base();
  p->received = head.str() + parser.get().body();
  // The answer is built from the parsed request. With Reflection, a POST to /up with body "hello"
  // gets the body "POST /up\nhello".
  const std::string out = answer(parser.get());
  const std::array bufs{asio::const_buffer(out.data(), out.size())};
  co_await p->conn.Write(bufs);
  ErrorCode ignored;
  // The half-close lets the edge see where an answer ends when it is framed only by the close.
  // Reading on until the edge ends its side keeps this peer alive as long as the edge holds the
  // stream.
  p->conn.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_await readToEnd(p);
}

// Wraps `answer` and `interim` into a handler that is called once per accepted local connection.
// answering takes both by value, so each connection works on copies of its own.
Origin::Handler Answering(AnswerFn answer, std::string interim = "") {
  return [answer = std::move(answer), interim = std::move(interim)](auto p) {
    return answering(answer, interim, std::move(p));
  };
}

// Answers 200 with "<method> <target>\n<body>".
std::string Reflection(const Request& req) {
  // A GET to /via-fixed with no body gives "GET /via-fixed\n", 15 bytes, so the answer carries
  // Content-Length: 15. Tests compare the visitor's body with this text to prove that method,
  // target and body crossed the tunnel intact.
  const std::string body =
      std::string(req.method_string()) + " " + std::string(req.target()) + "\n" + req.body();
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one whole request through Beast's parser, keeps it as parsed, and answers it in
// pieces, a short pause before each, so that each piece arrives on its own.
asio::awaitable<void> answeringInPieces(std::vector<std::string> pieces,
                                        std::shared_ptr<Origin::Peer> p) {
  // Unlike answering, this reads head and body in one call with no interim answer, and keeps
  // Beast's default body limit.
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  auto [err, n] =
      co_await http::async_read(p->conn.Socket(), buf, parser, asio::as_tuple(asio::use_awaitable));
  if (err) co_return;
  std::ostringstream head;
  head << parser.get().base();
  p->received = head.str() + parser.get().body();
  for (const std::string& piece : pieces) {
    // The pause comes before every piece, the first one included, so each write goes out on its
    // own. The edge then receives, for example, a chunk's size line apart from its data.
    co_await Sleep(20ms);
    const std::array bufs{asio::const_buffer(piece.data(), piece.size())};
    co_await p->conn.Write(bufs);
  }
  ErrorCode ignored;
  // After the last piece the send side is closed, and the peer reads on until the edge lets go of
  // the stream.
  p->conn.Socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_await readToEnd(p);
}

// Takes the request in and never answers.
Origin::Handler Stall() {
  // Reads whatever comes and never writes. An edge request sent here waits until answerTimeout,
  // the end of the tunnel, or Shutdown.
  return [](auto p) { return readToEnd(std::move(p)); };
}

// Answers 101 and then sends back every byte until the peer half-closes.
asio::awaitable<void> upgradeEcho(std::shared_ptr<Origin::Peer> p) {
  // Buffers until the blank line that ends the request head. The search runs over everything
  // received so far, so a CRLF pair split across two reads is still found.
  while (p->received.find("\r\n\r\n") == std::string::npos) {
    std::array<char, 4096> b;
    auto r = co_await p->conn.ReadSome(asio::buffer(b));
    p->received.append(b.data(), r.n);
    if (r.err) co_return;
  }
  const std::string yes =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  // Bytes the visitor sent right behind its head (for example "early") go back in the same write
  // as the 101. This proves that bytes following an upgrade request are forwarded, not dropped.
  std::string out = yes + p->received.substr(p->received.find("\r\n\r\n") + 4);
  // Each turn first writes back what the previous read brought, then reads again. The loop ends
  // when a read fails, which is also how the visitor's half-close shows up here.
  for (;;) {
    if (!out.empty()) {
      const std::array bufs{asio::const_buffer(out.data(), out.size())};
      // When a write fails the handler returns without half-closing.
      if (co_await p->conn.Write(bufs)) co_return;
    }
    std::array<char, 4096> b;
    auto r = co_await p->conn.ReadSome(asio::buffer(b));
    out.assign(b.data(), r.n);
    if (r.err) break;
  }
  // Closing the send side passes the end on to the visitor through the edge, which is what the
  // upgrade test's Ended() waits for.
  ErrorCode ignored;
  p->conn.Socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// ---- Visitors and raw API clients -------------------------------------------------------

struct Answer {
  // -1 takes precedence over 0: a read cut by the watch also fails, and Read checks the watch
  // first.
  int status = 0;  // 0: the connection ended before an answer; -1: none within kStep
  http::response<http::string_body> msg;
  // A field that is absent comes back as an empty string. The tests compare with "" to assert that
  // a header is not there.
  std::string Field(std::string_view name) const { return std::string(msg[name]); }
};

// One connection on a raw loopback socket. Every wait is cut at kStep by closing the
// socket.
class Raw {
 public:
  // The socket starts unopened; Dial opens it.
  explicit Raw(const asio::any_io_executor& ex) : socket_(ex) {}

  // The connect is bounded by a watch like every other wait, and only loopback ports are dialled.
  // Returns whether the connection was made.
  asio::awaitable<bool> Dial(std::uint16_t port) {
    auto w = watch();
    auto [ec] = co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                               asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // async_write keeps going until every byte is written. It returns false when the write fails,
  // including when the watch has closed the socket.
  asio::awaitable<bool> Send(std::string_view bytes) {
    auto w = watch();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // The next answer; a 1xx is an answer of its own. `head`: the answer to a HEAD request.
  asio::awaitable<Answer> Read(bool head = false) {
    // A new parser for each answer, while buf_ stays. Bytes of a second answer that arrived along
    // with the first are therefore kept for the next Read.
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    // With `head` set, the parser expects no body. The 1000-byte Content-Length in an answer to
    // HEAD is then not waited for.
    p.skip(head);
    auto w = watch();
    auto [ec, n] = co_await http::async_read(socket_, buf_, p, asio::as_tuple(asio::use_awaitable));
    Answer a;
    // The watch closes the socket on timeout, which also makes the read fail. Checking `fired`
    // first tells a timeout (-1) apart from the edge ending the connection (0).
    if (*w.fired) {
      a.status = -1;
    } else if (!ec) {
      a.status = p.get().result_int();
      a.msg = p.release();
    }
    co_return a;
  }
  // Reads until the peer ends the connection; true when it did within kStep with no bytes
  // left unread (any bytes when `anyBytes`).
  asio::awaitable<bool> Ended(bool anyBytes = false) {
    // Bytes already left in buf_ from an earlier answer count against a clean end unless anyBytes
    // is set. Reads go on until any error, end of stream included. A watch timeout turns the
    // result false, because then the peer never ended the connection.
    auto w = watch();
    bool clean = anyBytes || buf_.size() == 0;
    for (;;) {
      std::array<char, 4096> b;
      auto [ec, n] = co_await readSome(asio::buffer(b));
      if (n > 0 && !anyBytes) clean = false;
      if (ec) break;
    }
    co_return clean && !*w.fired;
  }
  // Reads exactly n raw bytes (after what the last answer left over).
  asio::awaitable<std::string> ReadBytes(std::size_t n) {
    // Uses what buf_ already holds first. After the 101, for example, "early" may already be
    // buffered and then no read happens at all. On a read error it returns what it has, which can
    // be fewer than n bytes. It always hands over the whole buffer, so the result holds more than
    // n bytes when buf_ held more to begin with.
    auto w = watch();
    while (buf_.size() < n) {
      auto [ec, got] = co_await readSome(buf_.prepare(n - buf_.size()));
      buf_.commit(got);
      if (ec) break;
    }
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    co_return out;
  }
  // Writes at once, without yielding to the io_context.
  bool SendNow(std::string_view bytes) {
    // A blocking write with no co_await. Two SendNow calls in a row both complete before the
    // io_context runs any of the edge's handlers, which is what the race test relies on.
    ErrorCode ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Only the send side closes. The edge sees the end of the stream while this socket can still
  // read the answer.
  void HalfClose() {
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // One read. Asio does not try a read at once after one that met the end of the stream
  // with the same readiness event (it waits for a new event, which never comes), so a
  // read that follows Beast's is tried without waiting first.
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer b) {
    // The first read is a synchronous non-blocking try. It picks up an end of stream that Beast's
    // read already met, without waiting for another readiness event.
    ErrorCode ec;
    socket_.non_blocking(true, ec);
    const std::size_t n = socket_.read_some(b, ec);
    // A real byte count or any error other than would_block, end of stream included, returns at
    // once. Only "nothing there yet" falls through to an asynchronous wait.
    if (ec != asio::error::would_block) co_return std::tuple{ec, n};
    co_return co_await socket_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  }

  // The flags are shared with the timer's handler, so they stay valid even if that handler runs
  // after this Watch is gone.
  struct Watch {
    std::shared_ptr<bool> done, fired;
    std::shared_ptr<asio::steady_timer> timer;
    // Marking done before cancelling covers a handler that is already queued with a success code:
    // it sees done and leaves the socket alone.
    ~Watch() {
      *done = true;
      timer->cancel();
    }
  };
  // Arms a kStep timer for one operation. If it expires first, it closes the socket, which ends
  // the pending connect, read or write with an error, and it records that in `fired`.
  Watch watch() {
    Watch w{std::make_shared<bool>(false), std::make_shared<bool>(false),
            std::make_shared<asio::steady_timer>(socket_.get_executor(), kStep)};
    // The handler returns at once on cancellation (e is set) or once the Watch that armed it has
    // been destroyed.
    w.timer->async_wait([done = w.done, fired = w.fired, s = &socket_](ErrorCode e) {
      if (e || *done) return;
      *fired = true;
      ErrorCode ignored;
      s->close(ignored);
    });
    return w;
  }

  // Every operation of a Raw runs on this one socket. Its executor is the fixture's io_context.
  tcp::socket socket_;
  // Holds bytes read past one answer for the next Read, Ended or ReadBytes.
  beast::flat_buffer buf_;
};

// The JSON members of a refusal as the raw socket sees them.
struct Refused {
  // status copies Answer's, so -1 and 0 keep their meanings here.
  int status = 0;
  std::string error, code;
};

// Parsing with exceptions turned off yields a discarded value for a body that is not JSON. That
// value is not an object, so error and code stay empty and the case's checks fail on their
// contents instead of throwing.
Refused RefusedFrom(const Answer& a) {
  Refused r{a.status, {}, {}};
  const auto j = nlohmann::json::parse(a.msg.body(), nullptr, false);
  if (j.is_object()) {
    // value() gives "" for a missing member, so a refusal that lacks "error" fails the non-empty
    // check.
    r.error = j.value("error", "");
    r.code = j.value("code", "");
  }
  return r;
}

// ---- The fixture ------------------------------------------------------------------------

class EdgeTest : public ::testing::Test {
 public:
  // mkdtemp fills in the X's in place, giving each test a directory of its own.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "edge_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    TokenStore store;
    // The file stores only token hashes. Tokens A and B share the workspace "acme", while Z is in
    // "zeta", so tests can tell the same token apart from the same workspace and from another
    // workspace.
    store.Add({HashToken(tokenA_), "acme"});
    store.Add({HashToken(tokenB_), "acme"});
    store.Add({HashToken(tokenZ_), "zeta"});
    // SaveTokens returns an Error that is false on success. The file must exist before Listen,
    // whose first reloadTokens fails when it cannot read the file.
    ASSERT_FALSE(SaveTokens(dir_ + "/tokens", store));
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored, so a failed removal cannot fail a test that has already passed.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Port 0 lets the system pick free ports, which are read back through APIPort and HTTPPort.
  // Tests that wait on a timer shorten it from these defaults.
  EdgeOptions Opts() const {
    EdgeOptions o;
    o.apiAddr = "127.0.0.1:0";
    o.httpAddr = "127.0.0.1:0";
    o.tokensPath = dir_ + "/tokens";
    // 30 s outlasts any test body, so a reservation never runs out unless a test shortens grace
    // itself.
    o.grace = 30s;
    o.pingPeriod = 100ms;
    o.deadPeer = 3s;
    o.headerTimeout = 2s;
    o.idleTimeout = 3s;
    o.answerTimeout = 60s;  // beyond every bound here: only a fault would wait for it
    return o;
  }

  void Start(const EdgeOptions& o, Origin::Handler origin = Answering(Reflection)) {
    // The origin comes first because Client reads its port. The edge logs into log_, which
    // LogLines and Logged search.
    origin_ = std::make_unique<Origin>(ioc_.get_executor(), std::move(origin));
    edge_ = std::make_unique<Edge>(ioc_.get_executor(), o, log_);
    const Error err = edge_->Listen();
    // An ASSERT in a void helper only leaves the helper, so callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_FALSE(err) << err.Text();
    edge_->Start();
    port_ = std::to_string(edge_->HTTPPort());
  }

  // Runs a test body; it must finish and leave nothing behind.
  void Run(asio::awaitable<void> body) {
    // `finished` says whether the body returned within 30 s. `drained` says whether the io_context
    // then ran out of work, which is why every body ends with Finish.
    auto r = vorlen::testing::RunFor(ioc_, std::move(body), 30s);
    EXPECT_TRUE(r.finished) << "the test body did not finish";
    EXPECT_TRUE(r.drained) << "tasks or sockets were left behind";
  }
  // Ends the edge and the origin; the io_context then runs out of work.
  void Finish() {
    // Shutdown closes the listeners, the sessions and the open connections. Closing the origin
    // ends its accept loop. Without both, the io_context keeps work and `drained` fails.
    edge_->Shutdown();
    origin_->Close();
  }

  // API comes from APIURL, so it uses https whenever the edge has TLS. An empty name asks for a
  // random address, and an empty resume asks to resume nothing.
  tunnelclient::Options Client(const std::string& token, std::string name = "",
                               std::string resume = "") const {
    tunnelclient::Options o;
    o.API = edge_->APIURL();
    o.Token = token;
    o.Port = origin_->Port();
    o.LocalHost = "127.0.0.1";
    o.Name = std::move(name);
    o.Resume = std::move(resume);
    return o;
  }
  asio::awaitable<std::pair<std::shared_ptr<tunnelclient::Tunnel>, Error>> Connect(
      tunnelclient::Options o) {
    // Both of the client's connect waits are bounded by kStep, so a refused or hung upgrade shows
    // up as an error inside the step.
    co_return co_await tunnelclient::Connect(ctx_, std::move(o),
                                             tunnelclient::ConnectLimits{kStep, kStep});
  }
  // Connects and serves; null (and a failure) when refused.
  asio::awaitable<std::shared_ptr<tunnelclient::Tunnel>> Up(tunnelclient::Options o) {
    // A refusal is a test failure here. Tests that expect a refusal call Connect instead.
    auto [tunnel, err] = co_await Connect(std::move(o));
    if (err) {
      ADD_FAILURE() << "refused: " << err.Text();
      co_return nullptr;
    }
    // Serve runs detached. Its completion reports only an exception, and the Error it returns once
    // the tunnel ends is dropped.
    asio::co_spawn(ioc_, tunnel->Serve(ctx_, nullptr), [](std::exception_ptr e, Error) {
      if (e) ADD_FAILURE() << "Serve threw";
    });
    co_return tunnel;
  }
  // Waits until the edge has seen `n` tunnels go down.
  asio::awaitable<bool> Downs(std::size_t n) {
    // (A named condition: as a temporary lambda in `co_return co_await`, g++ 12 freed its
    // captures twice.)
    std::function<bool()> cond = [this, n] { return LogLines("tunnel down") >= n; };
    // The edge writes "tunnel down" only at the end of runTunnel, after the address is reserved.
    // Counting n such lines means n sessions have been fully handled.
    const bool held = co_await Eventually(std::move(cond));
    co_return held;
  }

  // Unconnected; the caller dials the API port or the visitor port.
  std::unique_ptr<Raw> NewRaw() { return std::make_unique<Raw>(ioc_.get_executor()); }
  // A new connection to the visitors' port; null when it could not connect.
  asio::awaitable<std::unique_ptr<Raw>> NewVisitor() {
    // A failed dial returns null instead of a Raw that would fail on each later call.
    auto v = NewRaw();
    const bool dialled = co_await v->Dial(edge_->HTTPPort());
    if (!dialled) v.reset();
    co_return v;
  }
  // One request on a new visitor connection.
  asio::awaitable<Answer> Visit(std::string request, bool head = false) {
    // A failed dial reports -1, the same as a timeout.
    auto v = co_await NewVisitor();
    if (!v) co_return Answer{-1, {}};
    co_await v->Send(request);
    co_return co_await v->Read(head);
  }
  // Connection: close makes the edge end the connection after the answer, so no visitor socket is
  // left open when Finish runs.
  asio::awaitable<Answer> Get(const std::string& host, const std::string& path = "/") {
    std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const Answer a = co_await Visit(std::move(request));
    co_return a;
  }
  // The host of a tunnel's public URL.
  static std::string HostOf(const std::string& url) { return url.substr(url.find("//") + 2); }

  // Each field in `fields` must end in CRLF. The CRLF appended last ends the head, so with
  // "X-Vorlen-Tunnel-Port: 9\r\n" the request ends "...Bearer <token>\r\nX-Vorlen-Tunnel-Port:
  // 9\r\n\r\n".
  std::string UpgradeRequest(const std::string& token, const std::string& fields) const {
    return "GET /tunnel/v1/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
           "Upgrade: vorlen-tunnel/1\r\nAuthorization: Bearer " +
           token + "\r\n" + fields + "\r\n";
  }
  // A client that does the upgrade by hand and then does whatever the test makes it do.
  // Returns its connection (null when refused) and its public URL.
  asio::awaitable<std::pair<std::unique_ptr<Raw>, std::string>> RawTunnel(const std::string& token,
                                                                          const std::string& name) {
    // The port only has to fall in 1..65535 to pass the edge's check. The name may be empty, which
    // asks for a random address.
    auto c = NewRaw();
    const bool dialled = co_await c->Dial(edge_->APIPort());
    if (!dialled) co_return std::pair<std::unique_ptr<Raw>, std::string>{};
    co_await c->Send(
        UpgradeRequest(token, "X-Vorlen-Tunnel-Port: 9\r\nX-Vorlen-Tunnel-Name: " + name + "\r\n"));
    // After the 101 the socket carries the multiplexer's frames. The test then drives it by hand,
    // by staying silent or by sending bytes that are not frames.
    const Answer a = co_await c->Read();
    EXPECT_EQ(a.status, 101);
    if (a.status != 101) co_return std::pair<std::unique_ptr<Raw>, std::string>{};
    co_return std::pair{std::move(c), a.Field("X-Vorlen-Tunnel-Url")};
  }

  // Each line counts at most once, however often `text` appears in it.
  std::size_t LogLines(std::string_view text) const {
    std::istringstream in(log_.str());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits for a console line naming `text`: the edge is done with that exchange.
  asio::awaitable<bool> Logged(std::string text) {
    // A named std::function, like in Downs, is passed to Eventually.
    std::function<bool()> cond = [this, text] { return LogLines(text) > 0; };
    const bool held = co_await Eventually(std::move(cond));
    co_return held;
  }

  // Removed in TearDown.
  std::string dir_;
  // Made with the default tokenPrefix, so they pass the edge's prefix test, and the tokens file
  // stores only their hashes.
  const std::string tokenA_ = NewToken("vlt_"), tokenB_ = NewToken("vlt_"),
                    tokenZ_ = NewToken("vlt_");
  // One line per event, so a count of matching lines is a count of events.
  std::ostringstream log_;
  // Declared before ctx_, origin_ and edge_: members are built in declaration order, and ctx_
  // needs the executor. In reverse, edge_ and origin_ are destroyed before the io_context they run
  // on.
  asio::io_context ioc_;
  vorlen::Context ctx_{ioc_.get_executor()};
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Edge> edge_;
  // Expected public URLs end in ":" and this text, since publicPort is 0 and the edge then uses
  // its visitor port.
  std::string port_;  // the visitor port, as text
};

// ---- The API ----------------------------------------------------------------------------

TEST_F(EdgeTest, RefusesUpgradesWithStatusAndReason) {
  // With a limit of two, the two tunnels token A opens below reach it, and a third request from A
  // gets 429.
  EdgeOptions o = Opts();
  o.tunnelsPerToken = 2;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  struct Case {
    const char* name;
    std::string raw;  // a request on a raw socket; empty: the client library with these:
    std::string token;
    std::string tunnelName;
    int status;
    std::string code;
  };
  // The right prefix but not in the file, so only the token lookup refuses it.
  const std::string unknown = NewToken("vlt_");
  const auto upgrade = [&](const std::string& token, const std::string& fields) {
    return UpgradeRequest(token, fields);
  };
  // The edge checks, in this order: path, then upgrade fields, then bearer token, port, auth and
  // name; so each raw case is wrong in just one place and passes the checks before it. The raw
  // cases use token B, which holds no tunnel, so the per-token limit never decides them. "no port"
  // fails because an empty field does not parse as a number.
  const Case cases[] = {
      {"unknown token", "", unknown, "", 401, "unauthorized"},
      {"token of another prefix", "", "xyz_" + tokenA_.substr(4), "", 401, "unauthorized"},
      {"missing token",
       "GET /tunnel/v1/connect HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
       "Upgrade: vorlen-tunnel/1\r\nX-Vorlen-Tunnel-Port: 80\r\n\r\n",
       "", "", 401, "unauthorized"},
      {"wrong path",
       "GET /tunnel/v2/connect HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
       "Upgrade: vorlen-tunnel/1\r\nAuthorization: Bearer " +
           tokenB_ + "\r\nX-Vorlen-Tunnel-Port: 80\r\n\r\n",
       "", "", 404, "not_found"},
      {"not an upgrade",
       "GET /tunnel/v1/connect HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokenB_ +
           "\r\nX-Vorlen-Tunnel-Port: 80\r\n\r\n",
       "", "", 400, "not_upgrade"},
      {"Upgrade without Connection: Upgrade",
       "GET /tunnel/v1/connect HTTP/1.1\r\nHost: x\r\nUpgrade: vorlen-tunnel/1\r\n"
       "Authorization: Bearer " +
           tokenB_ + "\r\nX-Vorlen-Tunnel-Port: 80\r\n\r\n",
       "", "", 400, "not_upgrade"},
      {"port 0", upgrade(tokenB_, "X-Vorlen-Tunnel-Port: 0\r\n"), "", "", 400, "bad_port"},
      {"port too large", upgrade(tokenB_, "X-Vorlen-Tunnel-Port: 65536\r\n"), "", "", 400,
       "bad_port"},
      {"port with a sign", upgrade(tokenB_, "X-Vorlen-Tunnel-Port: +80\r\n"), "", "", 400,
       "bad_port"},
      {"port not a number", upgrade(tokenB_, "X-Vorlen-Tunnel-Port: http\r\n"), "", "", 400,
       "bad_port"},
      {"no port", upgrade(tokenB_, ""), "", "", 400, "bad_port"},
      {"auth without a colon",
       upgrade(tokenB_, "X-Vorlen-Tunnel-Port: 80\r\nX-Vorlen-Tunnel-Auth: nocolon\r\n"), "", "",
       400, "bad_auth"},
      {"bad name", "", tokenB_, "-bad-", 400, "bad_name"},
      {"name held by a live tunnel of another token", "", tokenB_, "taken", 409, "name_taken"},
      {"more tunnels than the token may have", "", tokenA_, "", 429, "too_many_tunnels"},
  };
  // The coroutine lambda takes its inputs as parameters, not captures. Parameters are copied into
  // the coroutine frame, while captures would live in a temporary lambda that is gone once the
  // first suspension returns.
  Run([](EdgeTest& t, const Case* begin, const Case* end,
         std::string unknown) -> asio::awaitable<void> {
    // Token A holds two live tunnels, one of them named "taken".
    auto taken = co_await t.Up(t.Client(t.tokenA_, "taken"));
    // A random-named tunnel: with "taken" it brings token A to its limit of two.
    auto other = co_await t.Up(t.Client(t.tokenA_));
    // CO_ASSERT leaves the coroutine early when the check fails.
    CO_ASSERT(taken && other);
    std::vector<std::string> texts;
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      Refused got;
      if (c->raw.empty()) {
        // The client library turns a refusal into an APIError carrying the status, the message and
        // the code from the JSON body.
        auto [tunnel, err] = co_await t.Connect(t.Client(c->token, c->tunnelName));
        EXPECT_FALSE(tunnel);
        const auto* refusal = err.As<APIError>();
        if (refusal == nullptr) {
          ADD_FAILURE() << "not a refusal: " << err.Text();
          continue;
        }
        // Status is widened or narrowed to int to match Refused.
        got = {static_cast<int>(refusal->Status), refusal->Message, refusal->Code};
      } else {
        // Raw requests that the library would never send are checked on the wire: JSON content
        // type, and the connection ended after the refusal.
        auto c2 = t.NewRaw();
        const bool dialled = co_await c2->Dial(t.edge_->APIPort());
        EXPECT_TRUE(dialled);
        co_await c2->Send(c->raw);
        const Answer a = co_await c2->Read();
        EXPECT_EQ(a.Field("Content-Type"), "application/json");
        got = RefusedFrom(a);
        // With anyBytes off, any byte after the refusal also fails this check.
        EXPECT_TRUE(co_await c2->Ended()) << "the connection stays open after a refusal";
      }
      EXPECT_EQ(got.status, c->status);
      EXPECT_EQ(got.code, c->code);
      EXPECT_FALSE(got.error.empty());
      texts.push_back(got.error);
    }
    // No refusal created or dropped a tunnel: the two of token A are still the only ones.
    EXPECT_EQ(t.edge_->Tunnels(), 2u);
    // The tunnels still serve.
    const Answer a = co_await t.Get(HostOf(taken->URL), "/still");
    EXPECT_EQ(a.status, 200);
    // The console is read after Finish so that what the edge logged on the way down is searched as
    // well.
    t.Finish();
    // No token, nor the hash that stands for it, shows in a refusal or on the console.
    texts.push_back(t.log_.str());
    // Each token is checked whole, without its four-character prefix, and as the hash the tokens
    // file keeps.
    for (const std::string& token : {t.tokenA_, t.tokenB_, unknown}) {
      for (const std::string& text : texts) {
        EXPECT_THAT(text, Not(HasSubstr(token)));
        EXPECT_THAT(text, Not(HasSubstr(token.substr(4))));
        EXPECT_THAT(text, Not(HasSubstr(HashToken(token))));
      }
    }
  }(*this, std::begin(cases), std::end(cases), unknown));
}

// ---- Public addresses -------------------------------------------------------------------

TEST_F(EdgeTest, AddressesAreFixedRandomOrResumedAndReservedForTheirToken) {
  // Default options: grace is 30 s, so every reservation below lasts the whole test.
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    // "Demo" is lowered before use, so it becomes the host "demo-acme.localhost"; the port comes
    // from the visitor listener because publicPort is 0.
    auto fixed = co_await t.Up(t.Client(t.tokenA_, "Demo"));
    auto random = co_await t.Up(t.Client(t.tokenA_));
    CO_ASSERT(fixed && random);
    EXPECT_EQ(fixed->URL, "http://demo-acme.localhost:" + t.port_);
    // The edge adds a number to a random name only from its ninth attempt on: attempt 8 adds
    // "-296", since 8*37 is 296.
    EXPECT_THAT(random->URL, ::testing::MatchesRegex("http://[a-z]+-[a-z]+(-[0-9]+)?-acme\\."
                                                     "localhost:" +
                                                     t.port_));
    // The fixed address routes to the origin, which echoes the method and target back.
    const Answer a = co_await t.Get(HostOf(fixed->URL), "/via-fixed");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.msg.body(), "GET /via-fixed\n");
    const Answer b = co_await t.Get(HostOf(random->URL), "/via-random");
    EXPECT_EQ(b.status, 200);

    // Both drop: within the grace their addresses stay with token A.
    fixed->Close();
    // Both clients close their sessions; the edge notices when each session ends.
    random->Close();
    // Each "tunnel down" line comes after ReserveOnDrop, so the addresses are already reserved
    // when this returns.
    CO_ASSERT(co_await t.Downs(2));
    EXPECT_EQ(t.edge_->Tunnels(), 0u);
    // A reserved address answers 502 with an offline page, not 404.
    const Answer offline = co_await t.Get(HostOf(random->URL));
    EXPECT_EQ(offline.status, 502);
    EXPECT_THAT(offline.msg.body(), HasSubstr("offline"));

    // Another token of the workspace gets neither.
    auto [taken, err] = co_await t.Connect(t.Client(t.tokenB_, "demo"));
    // B's claim on "demo" fails because the host is reserved for A's token hash, which gives 409.
    const auto* refusal = err.As<APIError>();
    CO_ASSERT(refusal != nullptr);
    EXPECT_EQ(refusal->Status, 409);
    // B asks to resume A's random address. No live tunnel holds it, so nothing is replaced, and
    // B's claim on it fails against A's reservation. The edge then falls back to a new random name
    // in the same workspace.
    auto otherToken = co_await t.Up(t.Client(t.tokenB_, "", random->URL));
    CO_ASSERT(otherToken);
    EXPECT_NE(otherToken->URL, random->URL);
    EXPECT_THAT(otherToken->URL, HasSubstr("-acme.localhost:"));
    // A resume URL of another workspace is ignored.
    auto zeta = co_await t.Up(t.Client(t.tokenZ_, "", random->URL));
    CO_ASSERT(zeta);
    EXPECT_NE(zeta->URL, random->URL);
    EXPECT_THAT(zeta->URL, HasSubstr("-zeta.localhost:"));
    // The reverse case: token A's resume of zeta's live address gets a new acme address instead.
    auto foreign = co_await t.Up(t.Client(t.tokenA_, "", zeta->URL));
    CO_ASSERT(foreign);
    EXPECT_NE(foreign->URL, zeta->URL);
    EXPECT_THAT(foreign->URL, HasSubstr("-acme.localhost:"));

    // Token A gets both back.
    auto resumed = co_await t.Up(t.Client(t.tokenA_, "", random->URL));
    // Lower case this time, which gives the same host as "Demo" did.
    auto fixedAgain = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(resumed && fixedAgain);
    EXPECT_EQ(resumed->URL, random->URL);
    EXPECT_EQ(fixedAgain->URL, fixed->URL);
    const Answer c = co_await t.Get(HostOf(resumed->URL), "/back");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.msg.body(), "GET /back\n");
    t.Finish();
  }(*this));
}

// The grace is short enough to wait out inside one test.
TEST_F(EdgeTest, AReservedAddressIsFreeOnceTheGraceIsOver) {
  EdgeOptions o = Opts();
  // 200 ms, so Sleep(grace + 50ms) below passes it easily.
  o.grace = 200ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Run([](EdgeTest& t, Clock::duration grace) -> asio::awaitable<void> {
    auto fixed = co_await t.Up(t.Client(t.tokenA_, "demo"));
    auto random = co_await t.Up(t.Client(t.tokenA_));
    CO_ASSERT(fixed && random);
    fixed->Close();
    random->Close();
    CO_ASSERT(co_await t.Downs(2));
    // Waiting 250 ms after the console line leaves both reservations expired.
    co_await Sleep(grace + 50ms);  // the reservation began before the console line
    // Token B now claims both addresses, which within the grace were refused.
    auto named = co_await t.Up(t.Client(t.tokenB_, "demo"));
    auto resumed = co_await t.Up(t.Client(t.tokenB_, "", random->URL));
    CO_ASSERT(named && resumed);
    EXPECT_EQ(named->URL, fixed->URL);
    EXPECT_EQ(resumed->URL, random->URL);
    t.Finish();
  }(*this, o.grace));
}

// ---- Malformed visitor input ------------------------------------------------------------

TEST_F(EdgeTest, MalformedVisitorInputIsAnsweredOrClosedAndTheEdgeServesOn) {
  // A 4096-byte header limit makes the 5000-byte X-Big field overflow it and get 431. At 400 ms,
  // the trickle case runs out of time: its head is about 70 bytes at 20 ms each, over a second.
  EdgeOptions o = Opts();
  o.headerLimit = 4096;
  o.headerTimeout = 400ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  // How each case's bytes reach the edge.
  enum How {
    kSend,       // the bytes at once
    kHalfClose,  // the bytes, then the visitor ends its side
    kTrickle,    // one byte every 20 ms, well past headerTimeout
  };
  struct Case {
    const char* name;
    std::string request;        // "{host}" stands for the tunnel's host
    // More than one status is accepted where either is a correct answer, for example 408 or a
    // plain close for the slow head.
    std::vector<int> statuses;  // accepted answers; 0 for a close without one
    How how;
    std::string originGets;  // for a request that is served: in what the origin got
  };
  // 5000 bytes, on its own larger than the 4096-byte limit.
  const std::string big(5000, 'a');
  // Only the first "{host}" in each request is replaced, so "two Hosts" keeps its second Host
  // literal. Every case except the last must be refused or closed without reaching the origin.
  const Case cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00 hello\r\n\r\n", 15), {400}, kSend, ""},
      {"no version", "GET /\r\nHost: {host}\r\n\r\n", {400}, kSend, ""},
      {"unknown version", "GET / HTTP/9.9\r\nHost: {host}\r\n\r\n", {400, 505}, kSend, ""},
      {"lower-case version", "GET / http/1.1\r\nHost: {host}\r\n\r\n", {400}, kSend, ""},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : {host}\r\n\r\n", {400}, kSend, ""},
      {"header block over the limit",
       "GET / HTTP/1.1\r\nHost: {host}\r\nX-Big: " + big + "\r\n\r\n",
       {431},
       kSend,
       ""},
      {"bad chunk size",
       "POST /chunks HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"
       "0\r\n\r\n",
       {400},
       kSend,
       ""},
      {"chunk size too large",
       "POST /chunks HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffff\r\nhello\r\n0\r\n\r\n",
       {400},
       kSend,
       ""},
      {"chunked, identity",
       "POST /te HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       {400},
       kSend,
       ""},
      {"gzip alone",
       "POST /te HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip\r\n\r\nhello",
       {400},
       kSend,
       ""},
      {"Content-Length and Transfer-Encoding",
       "POST /both HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {400},
       kSend,
       ""},
      {"differing Content-Lengths",
       "POST /cl HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       {400},
       kSend,
       ""},
      {"Content-Length not a number",
       "POST /cl HTTP/1.1\r\nHost: {host}\r\nContent-Length: -5\r\n\r\nhello",
       {400},
       kSend,
       ""},
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", {400}, kSend, ""},
      {"two Hosts",
       "GET / HTTP/1.1\r\nHost: {host}\r\nHost: other-acme.localhost\r\n\r\n",
       {400},
       kSend,
       ""},
      {"early close in the header block",
       "GET / HTTP/1.1\r\nHost: {host}\r\nX-A",
       {0},
       kHalfClose,
       ""},
      {"early close in the body",
       "POST /cut HTTP/1.1\r\nHost: {host}\r\nContent-Length: 10\r\n\r\nabc",
       {0},
       kHalfClose,
       ""},
      {"slow header block",
       "GET /slow HTTP/1.1\r\nHost: {host}\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
       {408, 0},
       kTrickle,
       ""},
      {"obs-fold is unfolded",
       "GET /fold HTTP/1.1\r\nHost: {host}\r\nX-Fold: a\r\n  b\r\nConnection: close\r\n\r\n",
       {200},
       kSend,
       "X-Fold: a b\r\n"},
  };
  // Uses the same parameter-passing pattern as the other tests, for the same reason.
  Run([](EdgeTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    // A fixed name, so every case targets the same host.
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    const std::string host = HostOf(tunnel->URL);
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      std::string request = c->request;
      // replace(at, 6, ...) removes exactly the six characters of "{host}".
      if (const auto at = request.find("{host}"); at != std::string::npos) {
        request.replace(at, 6, host);
      }
      // The count before the case. The served case then checks that exactly one new local
      // connection was made.
      const std::size_t served = t.origin_->Accepted();
      auto v = co_await t.NewVisitor();
      CO_ASSERT(v);
      // One byte per send with a 20 ms pause. The loop stops early when a send fails because the
      // edge has already closed.
      if (c->how == kTrickle) {
        for (const char ch : request) {
          const bool sent = co_await v->Send(std::string_view(&ch, 1));
          if (!sent) break;
          co_await Sleep(20ms);
        }
      } else {
        co_await v->Send(request);
      }
      // The visitor ends its side partway through the head or the body, which should end the
      // exchange without an answer (status 0).
      if (c->how == kHalfClose) v->HalfClose();
      const Answer a = co_await v->Read();
      EXPECT_THAT(a.status, ::testing::AnyOfArray(c->statuses));
      // After any answer the edge must close the connection, with nothing else sent. The served
      // case asks for that with Connection: close.
      if (a.status > 0) {
        EXPECT_TRUE(co_await v->Ended()) << "the connection stays open";
      }
      if (!c->originGets.empty()) {
        CO_ASSERT(t.origin_->Accepted() == served + 1);
        // answering fills the record only after the whole request is read, so the test waits for
        // it before checking it.
        CO_ASSERT(co_await Eventually([&] { return !t.origin_->Received().back().empty(); }));
        EXPECT_THAT(t.origin_->Received().back(), HasSubstr(c->originGets));
      }
      // After each case, a fresh connection must still be served: no malformed input can stop the
      // edge.
      const Answer good = co_await t.Get(host, "/good");
      EXPECT_EQ(good.status, 200);
      EXPECT_EQ(good.msg.body(), "GET /good\n");
    }
    t.Finish();
  }(*this, std::begin(cases), std::end(cases)));
}

// A single stream per tunnel: if the abandoned request kept its stream, /next would get 503
// instead of 200.
TEST_F(EdgeTest, AVisitorThatLeavesMidBodyFreesItsStream) {
  EdgeOptions o = Opts();
  o.streamsPerTunnel = 1;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    const std::string host = HostOf(tunnel->URL);
    {
      auto v = co_await t.NewVisitor();
      CO_ASSERT(v);
      // Content-Length promises 100 bytes but only 14 are sent. The edge has forwarded the head
      // and waits for the rest.
      co_await v->Send("POST /gone HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Length: 100\r\n\r\nonly the start");
      // Once the origin has a connection, the request holds the tunnel's only stream.
      CO_ASSERT(co_await Eventually([&] { return t.origin_->Accepted() == 1; }));
    }  // the visitor is gone
    // The visitor's socket closed at the end of the block. A console line naming /gone shows that
    // the edge has finished with that request.
    EXPECT_TRUE(co_await t.Logged("/gone")) << "the edge still waits on the abandoned request";
    const Answer a = co_await t.Get(host, "/next");
    EXPECT_EQ(a.status, 200);
    t.Finish();
  }(*this));
}

// Twenty rounds give the race between a claim and the session that follows it many chances to
// show.
TEST_F(EdgeTest, AVisitorWhoseTunnelIsStillComingUpIsAnswered) {
  // A fixed name routes from the moment the edge claims it for a new tunnel, which is
  // before that tunnel's session exists: a visitor in between must get an answer.
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    // There is no tunnel named "race" before the first round. Each round claims the name and then
    // drops it.
    const std::string host = "race-acme.localhost:" + t.port_;
    for (std::size_t i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      auto api = t.NewRaw();
      auto v = t.NewRaw();
      // Each round opens a new connection to each listener.
      const bool dialledAPI = co_await api->Dial(t.edge_->APIPort());
      const bool dialled = co_await v->Dial(t.edge_->HTTPPort());
      CO_ASSERT(dialledAPI && dialled);
      // The first line of each, and time for the edge to take both connections and wait
      // for the rest; then the rest of both in one turn, so the edge finds them ready
      // together.
      const std::string upgrade =
          t.UpgradeRequest(t.tokenA_, "X-Vorlen-Tunnel-Port: 9\r\nX-Vorlen-Tunnel-Name: race\r\n");
      const std::string visit = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      const std::size_t line = upgrade.find("\r\n") + 2, vline = visit.find("\r\n") + 2;
      // Only the first line of each request goes at first. The 20 ms pause lets the edge accept
      // both and start waiting for the rest of each head.
      CO_ASSERT(api->SendNow(upgrade.substr(0, line)) && v->SendNow(visit.substr(0, vline)));
      co_await Sleep(20ms);
      // The rest of both requests goes out with no yield between them, so the edge finds both
      // heads complete in the same turn.
      CO_ASSERT(api->SendNow(upgrade.substr(line)));
      CO_ASSERT(v->SendNow(visit.substr(vline)));
      const Answer up = co_await api->Read();
      CO_ASSERT(up.status == 101);
      // The raw client never serves the stream, so the visitor's answer comes only when the
      // session ends.
      api.reset();  // the tunnel drops: a request that reached it ends too
      const Answer a = co_await v->Read();
      // Any real answer passes. A close without one (0) or a timeout (-1) fails.
      EXPECT_THAT(a.status, ::testing::AnyOf(404, 502));
      // The next round claims "race" with the same token A. The reservation left by this round's
      // drop belongs to that token, so it does not block that claim.
      CO_ASSERT(co_await t.Downs(i + 1));
    }
    t.Finish();
  }(*this));
}

// ---- Limits and health ------------------------------------------------------------------

TEST_F(EdgeTest, RequestsBeyondTheStreamsPerTunnelGet503) {
  // With one stream and an origin that never answers, the first request holds the stream for the
  // whole test.
  EdgeOptions o = Opts();
  o.streamsPerTunnel = 1;
  ASSERT_NO_FATAL_FAILURE(Start(o, Stall()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    const std::string host = HostOf(tunnel->URL);
    auto first = co_await t.NewVisitor();
    CO_ASSERT(first);
    co_await first->Send("GET /slow HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // The stream is taken once the origin has accepted the first request's connection.
    CO_ASSERT(co_await Eventually([&] { return t.origin_->Accepted() == 1; }));
    const Answer busy = co_await t.Get(host, "/second");
    EXPECT_EQ(busy.status, 503);
    // The refused request never reached the origin.
    EXPECT_EQ(t.origin_->Accepted(), 1u);
    // Shutdown closes the first visitor's connection without an answer, so its Read gets 0.
    t.Finish();
    const Answer ended = co_await first->Read();
    EXPECT_EQ(ended.status, 0);
  }(*this));
}

// Pings every 50 ms and a 300 ms silence limit. The drop comes within about 350 ms, well inside
// kStep.
TEST_F(EdgeTest, AClientThatFallsSilentIsDroppedAndItsVisitorsGet502) {
  EdgeOptions o = Opts();
  o.pingPeriod = 50ms;
  o.deadPeer = 300ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    // A client that takes its address and then never reads again: no pong comes back.
    auto [silent, url] = co_await t.RawTunnel(t.tokenA_, "quiet");
    CO_ASSERT(silent);
    EXPECT_EQ(url, "http://quiet-acme.localhost:" + t.port_);
    // The request's stream goes to a client that never answers. It gets 502 once the edge drops
    // the session for silence.
    const Answer inFlight = co_await t.Get(HostOf(url), "/waiting");
    EXPECT_EQ(inFlight.status, 502);
    CO_ASSERT(co_await t.Downs(1));
    EXPECT_EQ(t.edge_->Tunnels(), 0u);
    // runTunnel picks this reason when the last activity is older than deadPeer. Exactly one line
    // means it fired once.
    EXPECT_EQ(t.LogLines("no word from the client"), 1u) << t.log_.str();
    // anyBytes: the edge may have sent frames, such as pings, before it closed.
    EXPECT_TRUE(co_await silent->Ended(true));

    // Within the grace the address shows as offline; an unknown one as not there.
    const Answer offline = co_await t.Get(HostOf(url));
    EXPECT_EQ(offline.status, 502);
    EXPECT_THAT(offline.msg.body(), HasSubstr("Tunnel offline"));
    // A host no tunnel ever held gets 404.
    const Answer unknown = co_await t.Get("nobody-acme.localhost:" + t.port_);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_THAT(unknown.msg.body(), HasSubstr("No tunnel here"));
    t.Finish();
  }(*this));
}

// The origin stalls, so the request is still in flight when the client closes.
TEST_F(EdgeTest, AnInFlightRequestGets502WhenTheClientSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts(), Stall()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    auto v = co_await t.NewVisitor();
    CO_ASSERT(v);
    co_await v->Send("GET /slow HTTP/1.1\r\nHost: " + HostOf(tunnel->URL) + "\r\n\r\n");
    // Once the origin has accepted, the request is inside the tunnel.
    CO_ASSERT(co_await Eventually([&] { return t.origin_->Accepted() == 1; }));
    tunnel->Close();
    const Answer a = co_await v->Read();
    EXPECT_EQ(a.status, 502);
    // The 502 also ends the visitor's connection: Connection is close and the socket ends with
    // nothing left unread.
    EXPECT_EQ(a.Field("Connection"), "close");
    EXPECT_TRUE(co_await v->Ended());
    t.Finish();
  }(*this));
}

// Token B's tunnel goes first so that it is live when A's raw client breaks its own session.
TEST_F(EdgeTest, AClientThatBreaksTheFrameProtocolLosesOnlyItsOwnSession) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto good = co_await t.Up(t.Client(t.tokenB_, "good"));
    CO_ASSERT(good);
    auto [bad, url] = co_await t.RawTunnel(t.tokenA_, "bad");
    CO_ASSERT(bad);
    // Bytes that are not frames end that session.
    co_await bad->Send("this is not a stream of frames at all\r\n");
    EXPECT_TRUE(co_await bad->Ended(true));
    // One down, and the good tunnel still counts as live.
    CO_ASSERT(co_await t.Downs(1));
    EXPECT_EQ(t.edge_->Tunnels(), 1u);
    const Answer a = co_await t.Get(HostOf(good->URL), "/fine");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.msg.body(), "GET /fine\n");
    // The broken tunnel's address is reserved, so it gets the offline 502, not 404.
    const Answer gone = co_await t.Get(HostOf(url));
    EXPECT_EQ(gone.status, 502);
    t.Finish();
  }(*this));
}

// A short answer timeout turns the stalling origin into a 504 quickly.
TEST_F(EdgeTest, FailuresBehindTheTunnelGetGatewayPages) {
  EdgeOptions o = Opts();
  o.answerTimeout = 300ms;
  // The fixture's origin is not used here; each case starts its own origin and points its tunnel
  // at it.
  ASSERT_NO_FATAL_FAILURE(Start(o, Stall()));
  struct Case {
    const char* name;
    Origin::Handler origin;  // null: nothing listens on the local port
    int status;
    std::string page;  // words of the edge's page
  };
  const Case cases[] = {
      {"nothing listens on the local port", nullptr, 502, "nothing answers on its local port"},
      {"the local server answers with something else than HTTP",
       Origin::Canned("hello, this is not HTTP\r\n\r\n"), 502, "did not answer with valid HTTP"},
      {"the local server closes at once", Origin::CloseAtOnce(), 502,
       "closed the connection without answering"},
      {"the local server does not answer in time", Stall(), 504, "did not answer in time"},
  };
  Run([](EdgeTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      // For the null case a stalling origin still gives a free port, which is then closed, so
      // nothing listens there when the tunnel connects.
      auto origin = std::make_unique<Origin>(ex, c->origin ? c->origin : Stall());
      auto opts = t.Client(t.tokenA_);
      opts.Port = origin->Port();
      if (!c->origin) origin.reset();  // the port is closed again
      auto tunnel = co_await t.Up(opts);
      CO_ASSERT(tunnel);
      const Answer a = co_await t.Get(HostOf(tunnel->URL));
      EXPECT_EQ(a.status, c->status);
      EXPECT_THAT(a.msg.body(), HasSubstr(c->page));
      // The edge's gateway pages carry no X-Vorlen-Tunnel-Error field for the visitor.
      EXPECT_EQ(a.Field("X-Vorlen-Tunnel-Error"), "");
      // Each case closes its tunnel and its origin so that the io_context can drain at the end.
      tunnel->Close();
      if (origin) origin->Close();
    }
    t.Finish();
  }(*this, std::begin(cases), std::end(cases)));
}

// 200 ms of idle time after an answer closes a kept-alive connection, well inside kStep.
TEST_F(EdgeTest, AnIdleVisitorConnectionIsClosed) {
  EdgeOptions o = Opts();
  o.idleTimeout = 200ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    auto v = co_await t.NewVisitor();
    CO_ASSERT(v);
    // No Connection field: an HTTP/1.1 request stays open after its answer.
    co_await v->Send("GET /once HTTP/1.1\r\nHost: " + HostOf(tunnel->URL) + "\r\n\r\n");
    const Answer a = co_await v->Read();
    EXPECT_EQ(a.status, 200);
    // The answer has no Connection field, so the edge kept the connection for a next request.
    EXPECT_EQ(a.Field("Connection"), "");
    // Ended() succeeds only if the edge closes within kStep, which here comes from the idle
    // timeout.
    EXPECT_TRUE(co_await v->Ended()) << "an idle keep-alive connection stays open";
    t.Finish();
  }(*this));
}

// The edge compares the file's modification time in nanoseconds, its size and its inode. A change
// in any of them makes the next upgrade request read the file again.
TEST_F(EdgeTest, TheTokensFileIsReadAgainWhenItChanges) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    const std::string added = NewToken("vlt_");
    // The new token is not in the file yet, so it is refused.
    auto [before, err] = co_await t.Connect(t.Client(added));
    CO_ASSERT(err.As<APIError>() != nullptr);
    EXPECT_EQ(err.As<APIError>()->Status, 401);

    // The token is added and token A removed, as `vorlen-edge token` does it.
    auto [store, lerr] = TokenStore::Load(t.dir_ + "/tokens");
    CO_ASSERT(!lerr);
    // RemoveByID returns how many entries it removed. One means token A's entry was found.
    EXPECT_EQ(store.RemoveByID(TokenID(HashToken(t.tokenA_))), 1u);
    store.Add({HashToken(added), "acme"});
    CO_ASSERT(!SaveTokens(t.dir_ + "/tokens", store));

    // The very next upgrade sees the new file, without a restart.
    auto after = co_await t.Up(t.Client(added));
    EXPECT_TRUE(after);
    // Token A is refused now, although it was valid when the edge started.
    auto [removed, rerr] = co_await t.Connect(t.Client(t.tokenA_));
    CO_ASSERT(rerr.As<APIError>() != nullptr);
    EXPECT_EQ(rerr.As<APIError>()->Status, 401);
    t.Finish();
  }(*this));
}

// ---- Answers ----------------------------------------------------------------------------

TEST_F(EdgeTest, AnswersAreFramedForTheVisitor) {
  // Each case has a canned local answer and the framing the visitor must see for it.
  struct Case {
    const char* name;
    std::string answer;   // what the local server sends before it ends its side
    std::string request;  // the visitor's, sent twice on one connection when it stays open
    bool head;
    int status;
    std::string body;
    std::string transferEncoding, contentLength, connection;  // as the visitor sees them
    // When true, the request is sent a second time on the same connection. A second good answer
    // proves the first was framed exactly.
    bool stays;  // the connection stays open for the next request
  };
  // The origin says Connection: close, but an HTTP/1.1 visitor still keeps its connection: that
  // field is not passed through.
  const std::string lengthOK =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  // No length and no chunking, so the body ends only when the local server closes.
  const std::string untilClose = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end";
  const Case cases[] = {
      {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       "HEAD / HTTP/1.1\r\nHost: {host}\r\n\r\n", true, 200, "", "", "1000", "", true},
      {"204 without a body", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       "DELETE /x HTTP/1.1\r\nHost: {host}\r\n\r\n", false, 204, "", "", "", "", true},
      {"304 without a body", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: {host}\r\nIf-None-Match: \"v1\"\r\n\r\n", false, 304, "", "", "",
       "", true},
      {"a length, though the local server closes", lengthOK,
       "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", false, 200, "hello", "", "5", "", true},
      {"chunked stays chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", false, 200, "hello world", "chunked", "", "",
       true},
      {"up to the close, to HTTP/1.1: re-framed as chunked", untilClose,
       "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", false, 200, "until the end", "chunked", "", "",
       true},
      {"up to the close, to HTTP/1.0", untilClose, "GET / HTTP/1.0\r\nHost: {host}\r\n\r\n", false,
       200, "until the end", "", "", "close", false},
      {"HTTP/1.0 keep-alive with a length", lengthOK,
       "GET / HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n\r\n", false, 200, "hello", "",
       "5", "keep-alive", true},
      {"HTTP/1.0 without keep-alive", lengthOK, "GET / HTTP/1.0\r\nHost: {host}\r\n\r\n", false,
       200, "hello", "", "5", "close", false},
      {"bytes past the length are dropped",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more",
       "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", false, 200, "hello", "", "5", "", true},
      // The visitor gets the head and what came, then the end: no whole answer.
      {"an answer cut short of its length ends the connection",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n",
       false, 0, "", "", "", "", false},
  };
  // The fixture's origin stalls but is unused: each case points its tunnel at a canned origin of
  // its own.
  ASSERT_NO_FATAL_FAILURE(Start(Opts(), Stall()));
  Run([](EdgeTest& t, const Case* begin, const Case* end) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      // A stack origin for each case, closed at the end of the turn together with its tunnel.
      Origin origin(ex, Origin::Canned(c->answer));
      auto opts = t.Client(t.tokenA_);
      opts.Port = origin.Port();
      auto tunnel = co_await t.Up(opts);
      CO_ASSERT(tunnel);
      std::string request = c->request;
      // Every request here has exactly one "{host}".
      request.replace(request.find("{host}"), 6, HostOf(tunnel->URL));
      auto v = co_await t.NewVisitor();
      CO_ASSERT(v);
      // Two rounds only for connections that must stay open.
      const int rounds = c->stays ? 2 : 1;
      for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        co_await v->Send(request);
        // For the HEAD case the parser takes no body, so Content-Length 1000 is reported but not
        // read.
        const Answer a = co_await v->Read(c->head);
        EXPECT_EQ(a.status, c->status);
        EXPECT_EQ(a.msg.body(), c->body);
        EXPECT_EQ(a.Field("Transfer-Encoding"), c->transferEncoding);
        EXPECT_EQ(a.Field("Content-Length"), c->contentLength);
        EXPECT_EQ(a.Field("Connection"), c->connection);
      }
      // A connection that must not stay has to end with nothing unread, past the answer.
      if (!c->stays) {
        EXPECT_TRUE(co_await v->Ended());
      }
      tunnel->Close();
      origin.Close();
    }
    t.Finish();
  }(*this, std::begin(cases), std::end(cases)));
}

// Chunk sizes and data come in separate writes in both directions. The answer also has a chunk
// extension, ";ext=1".
TEST_F(EdgeTest, BodiesThatComeInPiecesArriveWhole) {
  // Each chunk's size line comes apart from its data, in both directions.
  const std::vector<std::string> answer = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                           "5\r\n",
                                           "hello\r\n",
                                           "6;ext=1\r\n",
                                           " world\r\n",
                                           "0\r\n",
                                           "\r\n"};
  // The piece list is copied into the handler, which copies it again for each connection.
  ASSERT_NO_FATAL_FAILURE(
      Start(Opts(), [answer](auto p) { return answeringInPieces(answer, std::move(p)); }));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    auto v = co_await t.NewVisitor();
    CO_ASSERT(v);
    const std::vector<std::string> request = {"POST /up HTTP/1.1\r\nHost: " + HostOf(tunnel->URL) +
                                                  "\r\nTransfer-Encoding: chunked\r\n\r\n",
                                              "3\r\n",
                                              "abc\r\n",
                                              "2\r\n",
                                              "de\r\n",
                                              "0\r\n\r\n"};
    // A 20 ms pause after each piece, so the edge gets each piece on its own.
    for (const std::string& piece : request) {
      co_await v->Send(piece);
      co_await Sleep(20ms);
    }
    const Answer a = co_await v->Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.msg.body(), "hello world");
    // The origin's record holds the decoded body, so "abcde" ends it whatever framing the edge
    // used.
    CO_ASSERT(co_await Eventually([&] { return !t.origin_->Received().at(0).empty(); }));
    EXPECT_THAT(t.origin_->Received()[0], ::testing::EndsWith("\r\n\r\nabcde"));
    t.Finish();
  }(*this));
}

// The origin writes "100 Continue" as soon as it has the head, before it reads the body.
TEST_F(EdgeTest, A100ContinueIsRelayedBeforeTheFinalAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts(), Answering(Reflection, "HTTP/1.1 100 Continue\r\n\r\n")));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    auto v = co_await t.NewVisitor();
    CO_ASSERT(v);
    co_await v->Send("POST /up HTTP/1.1\r\nHost: " + HostOf(tunnel->URL) +
                     "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // Read returns the 100 as an answer of its own. The body is sent only after it arrives, as a
    // client that sent Expect would do.
    const Answer interim = co_await v->Read();
    EXPECT_EQ(interim.status, 100);
    co_await v->Send("hello");
    const Answer final = co_await v->Read();
    // The final answer comes on the same connection after the interim one.
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(final.msg.body(), "POST /up\nhello");

    // An HTTP/1.0 visitor would take an interim answer for the answer: it gets none.
    const Answer old = co_await t.Visit("POST /old HTTP/1.0\r\nHost: " + HostOf(tunnel->URL) +
                                        "\r\nContent-Length: 5\r\n\r\nhello");
    // The origin still sends its interim answer, but the HTTP/1.0 visitor's first answer is the
    // 200.
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.msg.body(), "POST /old\nhello");
    t.Finish();
  }(*this));
}

// Both requests arrive in one write. The edge must split them, forward each on its own stream and
// answer them in order.
TEST_F(EdgeTest, ForwardsRequestsOverOneVisitorConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    const std::string host = HostOf(tunnel->URL);
    auto v = co_await t.NewVisitor();
    CO_ASSERT(v);
    // Two requests in one write, the second with a chunked body.
    co_await v->Send("POST /one?x=1 HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: 3\r\nX-Forwarded-For: 10.1.2.3\r\n\r\nabc"
                     "PUT /two HTTP/1.1\r\nHost: " +
                     host +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2\r\n!!\r\n0\r\n\r\n");
    // Answers come back in request order on the one connection.
    const Answer one = co_await v->Read();
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.msg.body(), "POST /one?x=1\nabc");
    const Answer two = co_await v->Read();
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(two.msg.body(), "PUT /two\nxyz!!");
    // The second record fills only after its body is read, so both are awaited before checking.
    CO_ASSERT(co_await Eventually(
        [&] { return t.origin_->Received().size() == 2 && !t.origin_->Received()[1].empty(); }));
    const std::string& first = t.origin_->Received()[0];
    // Without preserve the Host becomes localhost with the client's local port. The visitor's
    // X-Forwarded-For gets the loopback address appended, and X-Forwarded-Proto is http because
    // this edge has no TLS.
    EXPECT_THAT(first, HasSubstr("Host: localhost:" + std::to_string(t.origin_->Port()) + "\r\n"));
    EXPECT_THAT(first, HasSubstr("X-Forwarded-For: 10.1.2.3, 127.0.0.1\r\n"));
    EXPECT_THAT(first, HasSubstr("X-Forwarded-Host: " + host + "\r\n"));
    EXPECT_THAT(first, HasSubstr("X-Forwarded-Proto: http\r\n"));
    EXPECT_THAT(t.origin_->Received()[1], HasSubstr("Transfer-Encoding: chunked\r\n"));

    // A tunnel that keeps the visitor's Host.
    auto opts = t.Client(t.tokenA_, "kept");
    // "preserve" is sent as X-Vorlen-Tunnel-Host-Header, and the edge keeps the visitor's Host for
    // this tunnel.
    opts.HostHeader = "preserve";
    auto kept = co_await t.Up(opts);
    CO_ASSERT(kept);
    const Answer three = co_await t.Get(HostOf(kept->URL), "/three");
    EXPECT_EQ(three.status, 200);
    CO_ASSERT(co_await Eventually(
        [&] { return t.origin_->Received().size() == 3 && !t.origin_->Received()[2].empty(); }));
    // The third local connection saw the public host as the visitor sent it.
    EXPECT_THAT(t.origin_->Received()[2], HasSubstr("Host: " + HostOf(kept->URL) + "\r\n"));
    t.Finish();
  }(*this));
}

// Credentials given as user:password make the edge ask each visitor for them before anything is
// forwarded.
TEST_F(EdgeTest, ATunnelWithCredentialsAsksVisitorsForThem) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto opts = t.Client(t.tokenA_, "locked");
    opts.Auth = "user:pass";
    auto tunnel = co_await t.Up(opts);
    CO_ASSERT(tunnel);
    const std::string host = HostOf(tunnel->URL);
    const Answer none = co_await t.Get(host);
    EXPECT_EQ(none.status, 401);
    // The 401 carries a Basic challenge, so browsers ask for the password.
    EXPECT_THAT(none.Field("WWW-Authenticate"), HasSubstr("Basic realm="));
    const Answer wrong = co_await t.Visit("GET / HTTP/1.1\r\nHost: " + host +
                                          "\r\nAuthorization: Basic dXNlcjpwYXNx\r\n\r\n");
    // Wrong credentials get the same 401.
    EXPECT_EQ(wrong.status, 401);
    const Answer right = co_await t.Visit("GET /in HTTP/1.1\r\nHost: " + host +
                                          "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
                                          "Connection: close\r\n\r\n");
    EXPECT_EQ(right.status, 200);
    // Exactly one local connection: the two refused requests never reached the origin.
    EXPECT_EQ(t.origin_->Accepted(), 1u);
    CO_ASSERT(co_await Eventually([&] { return !t.origin_->Received()[0].empty(); }));
    // The visitor's Authorization field is taken out before forwarding.
    EXPECT_THAT(t.origin_->Received()[0], Not(HasSubstr("Authorization")));
    t.Finish();
  }(*this));
}

// The origin echoes everything after its 101, so bytes in both directions can be checked end to
// end.
TEST_F(EdgeTest, AnUpgradeBecomesATwoWayStream) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts(), upgradeEcho));
  Run([](EdgeTest& t) -> asio::awaitable<void> {
    auto tunnel = co_await t.Up(t.Client(t.tokenA_, "demo"));
    CO_ASSERT(tunnel);
    auto v = co_await t.NewVisitor();
    CO_ASSERT(v);
    co_await v->Send("GET /ws HTTP/1.1\r\nHost: " + HostOf(tunnel->URL) +
                     "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
    const Answer a = co_await v->Read();
    EXPECT_EQ(a.status, 101);
    EXPECT_EQ(a.Field("Upgrade"), "echo");
    // The bytes sent right behind the upgrade head come back first. They may already sit in the
    // buffer after the 101 was parsed.
    EXPECT_EQ(co_await v->ReadBytes(5), "early");
    co_await v->Send("ping");
    // Bytes sent after the 101 reach the origin and come back, proving the stream carries both
    // directions.
    EXPECT_EQ(co_await v->ReadBytes(4), "ping");
    v->HalfClose();
    // The half-close travels to the origin, which then closes its side. The edge passes that end
    // on with nothing left unread.
    EXPECT_TRUE(co_await v->Ended());
    t.Finish();
  }(*this));
}

}  // namespace
}  // namespace tunneledge
