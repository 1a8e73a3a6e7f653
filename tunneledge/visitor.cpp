// The visitor side of the edge: HTTP/1.1 requests routed by Host to a tunnel, one stream
// per request, the answer streamed back; upgrades become raw two-way streams.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <nlohmann/json.hpp>

#include "platform/async.h"
#include "platform/copy.h"
#include "platform/deadline.h"
#include "platform/duration.h"
#include "platform/http_read.h"
#include "platform/quote.h"
#include "platform/replay_conn.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "tunneledge/edge_state.h"
#include "tunneledge/http_rules.h"
#include "tunneledge/names.h"
#include "tunnelmux/stream_conn.h"

namespace tunneledge {

namespace beast = boost::beast;
using vorlen::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

using requestParser = http::request_parser<http::buffer_body>;
using responseParser = http::response_parser<http::buffer_body>;

// Bytes of body moved per read.
constexpr std::size_t bodyChunk = vorlen::copyBufferSize;

asio::awaitable<ErrorCode> writeAll(vorlen::Conn& c, std::string_view bytes) {
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_return co_await c.Write(bufs);
}

// One chunk of a chunked body: size in hex, the data, CRLF; an empty one ends the body.
asio::awaitable<ErrorCode> writeChunk(vorlen::Conn& c, const char* data, std::size_t n) {
  char size[24];
  const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
  const std::array bufs{asio::const_buffer(size, static_cast<std::size_t>(len)),
                        asio::const_buffer(data, n), asio::const_buffer("\r\n", 2)};
  co_return co_await c.Write(bufs);
}

// An identity body of `length` bytes, moved without a parser (which would copy every byte
// once more): first what the header's read left in `pending`, then reads straight into
// `chunk`. Bytes past the body stay in `pending` (the visitor's next request). A source
// that ends early gives http::error::partial_message, as the parser would.
struct relayed {
  std::uint64_t bytes = 0;
  ErrorCode readErr, writeErr;
};
asio::awaitable<relayed> relayLength(vorlen::Conn& from, beast::flat_buffer& pending,
                                     std::uint64_t length, vorlen::Conn& to, char* chunk,
                                     std::string_view head = {}) {
  // `head` goes out in one write with the first part of the body (the caller passes one
  // only when that part is already in `pending`, so it is not held back).
  relayed r;
  while (r.bytes < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - r.bytes, bodyChunk));
    std::string_view part;
    if (pending.size() > 0) {
      part = {static_cast<const char*>(pending.data().data()), std::min(want, pending.size())};
    } else {
      const vorlen::IoResult got = co_await from.ReadSome(asio::buffer(chunk, want));
      if (got.n == 0) {  // a failure that came with data is seen on the next read
        r.readErr =
            got.err == vorlen::IoErrc::kEOF ? ErrorCode(http::error::partial_message) : got.err;
        break;
      }
      part = {chunk, got.n};
    }
    const std::array bufs{asio::const_buffer(head.data(), head.size()),
                          asio::const_buffer(part.data(), part.size())};
    if ((r.writeErr = co_await to.Write(bufs))) break;
    head = {};
    if (part.data() != chunk) pending.consume(part.size());
    r.bytes += part.size();
  }
  co_return r;
}

// The request body, visitor to stream, in the request's own framing (re-chunked when it
// came chunked). Runs beside the reading of the answer, so an answer that comes before
// the body is over (an early 413, a 100 Continue) is not held up.
struct upload {
  upload(const asio::any_io_executor& ex) : done(ex) {}
  vorlen::Event done;
  bool ok = false;    // the whole body was read from the visitor and sent
  ErrorCode readErr;  // why reading the body from the visitor failed, when it did
};

asio::awaitable<void> sendBody(std::shared_ptr<upload> u, vorlen::Conn& visitor,
                               beast::flat_buffer& buf, requestParser& p, vorlen::Conn& stream,
                               bool chunked) {
  auto chunk = std::make_unique_for_overwrite<char[]>(bodyChunk);
  bool ok = true;
  if (!chunked) {  // the only other body a request has is one with a Content-Length
    const relayed r = co_await relayLength(visitor, buf, p.content_length_remaining().value_or(0),
                                           stream, chunk.get());
    u->readErr = r.readErr;
    ok = !r.readErr && !r.writeErr;
  } else {  // re-chunked as it is parsed
    while (!p.is_done()) {
      p.get().body().data = chunk.get();
      p.get().body().size = bodyChunk;
      if (const ErrorCode readErr = co_await vorlen::ReadSome(visitor, buf, p)) {
        u->readErr = readErr;
        ok = false;
        break;
      }
      const std::size_t n = bodyChunk - p.get().body().size;
      if (n > 0 && co_await writeChunk(stream, chunk.get(), n)) {
        ok = false;
        break;
      }
    }
    if (ok) ok = !co_await writeAll(stream, "0\r\n\r\n");
  }
  // A body that broke off must not look like a slow one to the local server, which would
  // wait for the rest while the edge waits for its answer: the stream is reset, and that
  // ends both waits.
  if (!ok) stream.Close();
  u->ok = ok;
  u->done.Set();
}

// The visitor's view of an exchange, for the access log.
struct exchange {
  std::string method, target, host;
  int status = 0;
  std::uint64_t bytes = 0;  // answer body bytes sent to the visitor
  Clock::time_point start = Clock::now();
};

}  // namespace

asio::awaitable<void> Edge::State::serveVisitor(std::unique_ptr<vorlen::Conn> conn,
                                                std::string remote) {
  auto self = shared_from_this();
  ConnTracker tracked(*this, conn.get());
  beast::flat_buffer buf(opts.headerLimit + vorlen::httpReadSize);
  bool first = true;

  const auto log = [&](const exchange& x) {
    logLine(remote + "  " + vorlen::Quote(x.host) + "  " +
            vorlen::Quote(x.method + " " + x.target) + "  " + std::to_string(x.status) + "  " +
            std::to_string(x.bytes) + "B  " +
            vorlen::FormatDuration(vorlen::RoundToMillisecond(Clock::now() - x.start)));
  };
  // Answers with one of the edge's own pages and ends the connection.
  const auto fail = [&](exchange& x, int status, std::string_view title, std::string_view message,
                        std::string_view extraName = {},
                        std::string_view extraValue = {}) -> asio::awaitable<void> {
    x.status = status;
    const std::string page = Page(status, title, message, false, extraName, extraValue);
    co_await vorlen::WithDeadline(writeAll(*conn, page), vorlen::Deadline(opts.headerTimeout));
    conn->Close();
    if (!x.method.empty()) log(x);
  };

  while (!stopped) {
    exchange x;
    // Between requests the connection may idle; once a request has begun, its header
    // block must arrive within headerTimeout.
    if (!first && buf.size() == 0) {
      auto waitFirstByte = [&]() -> asio::awaitable<vorlen::IoResult> {
        auto r = co_await conn->ReadSome(buf.prepare(vorlen::httpReadSize));
        buf.commit(r.n);
        co_return r;
      };
      auto r = co_await vorlen::WithDeadline(waitFirstByte(), vorlen::Deadline(opts.idleTimeout));
      if (!r.value || r.value->n == 0) break;
    }
    first = false;
    x.start = Clock::now();
    auto p = std::make_unique<requestParser>();
    p->header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    p->body_limit(boost::none);
    const ErrorCode readErr = co_await vorlen::WithDeadline(vorlen::ReadHeader(*conn, buf, *p),
                                                            vorlen::Deadline(opts.headerTimeout));
    if (readErr) {
      if (readErr == http::error::header_limit) {
        co_await fail(x, 431, "Request header too large",
                      "The request's header block is larger than this service accepts.");
      } else if (readErr == asio::error::timed_out && p->got_some()) {
        co_await fail(x, 408, "Request timeout", "The request's header block came too slowly.");
      } else if (isParseError(readErr) && readErr != http::error::partial_message) {
        co_await fail(x, 400, "Bad request", "The request is not valid HTTP/1.1.");
      }
      break;
    }
    const auto& req = p->get();
    x.method = std::string(req.method_string());
    x.target = std::string(req.target());

    if (!TransferEncodingOK(req)) {
      co_await fail(x, 400, "Bad request", "The request's Transfer-Encoding is not supported.");
      break;
    }
    std::string authority = AbsoluteAuthority(req.target());
    if (authority.empty()) authority = std::string(req[http::field::host]);
    x.host = RoutingHost(authority);
    const std::string target = OriginForm(req.target());
    if (x.host.empty() || target.empty() || req.count(http::field::host) > 1) {
      co_await fail(x, 400, "Bad request",
                    "The request names no host, more than one, or no usable path.");
      break;
    }
    const auto found = registry->Lookup(x.host, Clock::now());
    // A tunnel holds its address from before its upgrade answer is written, but has a
    // session only after: until then it is not up.
    if (!found.live || !found.live->session) {
      if (found.reserved || found.live) {
        co_await fail(
            x, 502, "Tunnel offline",
            "The tunnel at " + x.host + " is not connected right now. It may be back in a moment.");
      } else {
        co_await fail(x, 404, "No tunnel here", "No tunnel is connected at " + x.host + ".");
      }
      break;
    }
    auto t = found.live;
    if (!t->auth.empty() && !BasicAuthOK(req[http::field::authorization], t->auth)) {
      co_await fail(x, 401, "Authentication required",
                    "This tunnel asks for a user name and password.", "WWW-Authenticate",
                    "Basic realm=\"vorlen tunnel\", charset=\"UTF-8\"");
      break;
    }
    if (t->inFlight >= opts.streamsPerTunnel) {
      co_await fail(x, 503, "Tunnel busy",
                    "The tunnel has too many requests in flight. Try again shortly.");
      break;
    }

    const bool isUpgrade = req.count(http::field::upgrade) > 0 &&
                           http::token_list(req[http::field::connection]).exists("upgrade");
    const bool chunked = req.chunked();
    nlohmann::json meta = {{"m", x.method}, {"p", target}};
    const std::string metaText =
        meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ++t->inFlight;
    struct inFlightGuard {
      std::shared_ptr<EdgeTunnel> t;
      ~inFlightGuard() { --t->inFlight; }
    } guard{t};
    auto [stream, openErr] =
        co_await t->session->Open(std::vector<std::uint8_t>(metaText.begin(), metaText.end()));
    if (openErr) {
      co_await fail(x, 502, "Tunnel offline",
                    "The tunnel at " + x.host + " dropped before the request could be sent.");
      break;
    }
    auto sc = std::make_unique<tunnelmux::StreamConn>(stream);

    ForwardInfo info;
    info.target = target;
    info.host = t->preserveHost ? std::string(req[http::field::host])
                                : "localhost:" + std::to_string(t->port);
    if (info.host.empty()) info.host = authority;
    info.clientIP = remote;
    info.proto = scheme();
    info.publicHost = authority;
    info.upgrade = isUpgrade;
    info.chunked = chunked;
    info.stripAuthorization = !t->auth.empty();
    if (co_await writeAll(*sc, ForwardedRequestHead(req, info))) {
      sc->Close();
      co_await fail(x, 502, "Tunnel offline",
                    "The tunnel at " + x.host + " dropped before the request could be sent.");
      break;
    }
    auto up = std::make_shared<upload>(ex);
    if (isUpgrade || p->is_done()) {
      up->ok = true;
      up->done.Set();
    } else {
      // A body task that throws counts as a broken body; the exchange then ends as for one.
      vorlen::Spawn(
          ex, sendBody(up, *conn, buf, *p, *sc, chunked), [self, up](const std::exception_ptr& e) {
            self->logLine("internal error in a request body: " + vorlen::DescribeException(e));
            up->ok = false;
            up->done.Set();
          });
    }
    // Waits for the body's task before anything it uses goes away.
    const auto finishUpload = [&]() -> asio::awaitable<void> {
      if (!up->done.IsSet()) {
        conn->Close();
        sc->Close();
        co_await up->done.Wait();
      }
    };

    // The answer: informational ones are relayed until the final one arrives.
    beast::flat_buffer sbuf(opts.headerLimit + vorlen::httpReadSize);
    std::unique_ptr<responseParser> rp;
    ErrorCode answerErr;
    for (;;) {
      rp = std::make_unique<responseParser>();
      rp->header_limit(static_cast<std::uint32_t>(opts.headerLimit));
      rp->body_limit(boost::none);
      if (req.method() == http::verb::head) rp->skip(true);
      answerErr = co_await vorlen::WithDeadline(vorlen::ReadHeader(*sc, sbuf, *rp),
                                                vorlen::Deadline(opts.answerTimeout));
      if (answerErr) break;
      const int status = rp->get().result_int();
      if (status >= 200 || (status == 101 && isUpgrade)) break;
      if (status == 101) {
        answerErr = http::error::bad_status;  // an upgrade nobody asked for
        break;
      }
      // An HTTP/1.0 visitor knows no interim answers and would take one for the answer.
      // (An if, not `continue`: g++ 12 turns that `continue` into a `break` here when
      // built with the sanitizers.)
      if (req.version() >= 11) {
        const ErrorCode werr = co_await writeAll(
            *conn, VisitorResponseHead(rp->get().base(), req.version(), BodyFraming::kNone, true));
        if (werr) {
          answerErr = asio::error::connection_reset;
          break;
        }
      }
    }
    if (answerErr) {
      sc->Close();
      co_await finishUpload();
      if (up->readErr) {
        // The visitor's body was malformed or broke off, and the stream was reset for it.
        if (isParseError(up->readErr) && up->readErr != http::error::partial_message) {
          co_await fail(x, 400, "Bad request", "The request's body is not valid HTTP/1.1.");
        } else {
          conn->Close();
          log(x);
        }
      } else if (answerErr == asio::error::timed_out) {
        co_await fail(x, 504, "Tunnel timeout",
                      "The tunnel's local service did not answer in time.");
      } else if (isParseError(answerErr)) {
        co_await fail(x, 502, "Bad answer",
                      "The tunnel's local service did not answer with valid HTTP.");
      } else if (answerErr == vorlen::IoErrc::kEOF && !t->session->Closed().IsSet()) {
        co_await fail(x, 502, "No answer",
                      "The tunnel's local service closed the connection without answering.");
      } else {
        co_await fail(x, 502, "Tunnel offline",
                      "The tunnel at " + x.host + " dropped before its local service answered.");
      }
      break;
    }
    const auto& res = rp->get();
    x.status = res.result_int();
    if (res["X-Vorlen-Tunnel-Error"] == "local-unreachable") {
      sc->Close();
      co_await finishUpload();
      co_await fail(x, 502, "Local service unreachable",
                    "The tunnel is connected, but nothing answers on its local port.");
      break;
    }

    if (x.status == 101) {
      // An upgrade: relay the answer, then bytes both ways until both sides have finished.
      if (!co_await writeAll(
              *conn, VisitorResponseHead(res.base(), req.version(), BodyFraming::kNone, false))) {
        const auto vleft = buf.data();
        const auto sleft = sbuf.data();
        tracked.Forget();
        vorlen::ReplayConn visitorSide(
            std::string(static_cast<const char*>(vleft.data()), vleft.size()), std::move(conn));
        vorlen::ReplayConn streamSide(
            std::string(static_cast<const char*>(sleft.data()), sleft.size()), std::move(sc));
        ConnTracker spliced(*this, &visitorSide);
        co_await vorlen::Splice(visitorSide, streamSide);
        visitorSide.Close();
        streamSide.Close();
      } else {
        sc->Close();
        conn->Close();
      }
      log(x);
      co_return;
    }

    // The answer's framing towards the visitor.
    BodyFraming framing;
    if (req.method() == http::verb::head || x.status == 204 || x.status == 304) {
      framing = BodyFraming::kNone;
    } else if (rp->content_length()) {
      framing = BodyFraming::kLength;
    } else if (req.version() >= 11) {
      framing = BodyFraming::kChunked;  // chunked, or up to the end of the stream
    } else {
      framing = BodyFraming::kClose;
    }
    bool keepAlive = req.keep_alive() && framing != BodyFraming::kClose && !isUpgrade &&
                     up->done.IsSet() && up->ok;
    const std::string head = VisitorResponseHead(res.base(), req.version(), framing, keepAlive);
    const std::uint64_t length = rp->content_length_remaining().value_or(0);
    // A small answer has usually come whole: its head and body then leave in one write.
    const bool headWithBody = framing == BodyFraming::kLength && length > 0 && sbuf.size() > 0;
    if (!headWithBody && co_await writeAll(*conn, head)) {
      sc->Close();
      co_await finishUpload();
      conn->Close();
      log(x);
      break;
    }
    bool bodyOK = true;
    if (framing == BodyFraming::kLength) {
      auto chunk = std::make_unique_for_overwrite<char[]>(bodyChunk);
      const relayed r = co_await relayLength(*sc, sbuf, length, *conn, chunk.get(),
                                             headWithBody ? std::string_view(head) : "");
      x.bytes += r.bytes;
      bodyOK = !r.readErr && !r.writeErr;
    } else if (framing != BodyFraming::kNone) {
      auto chunk = std::make_unique_for_overwrite<char[]>(bodyChunk);
      while (!rp->is_done()) {
        rp->get().body().data = chunk.get();
        rp->get().body().size = bodyChunk;
        if (co_await vorlen::ReadSome(*sc, sbuf, *rp)) {
          bodyOK = false;
          break;
        }
        const std::size_t n = bodyChunk - rp->get().body().size;
        if (n == 0) continue;
        const ErrorCode err = framing == BodyFraming::kChunked
                                  ? co_await writeChunk(*conn, chunk.get(), n)
                                  : co_await writeAll(*conn, {chunk.get(), n});
        if (err) {
          bodyOK = false;
          break;
        }
        x.bytes += n;
      }
      if (bodyOK && framing == BodyFraming::kChunked)
        bodyOK = !co_await writeAll(*conn, "0\r\n\r\n");
    }
    // The exchange is over for the stream: FIN, then release it (a reset only when the
    // client has not finished its side).
    co_await sc->CloseWrite();
    sc->Close();
    if (!up->done.IsSet()) keepAlive = false;
    co_await finishUpload();
    log(x);
    if (!bodyOK || !keepAlive || !up->ok) break;
  }
  conn->Close();
}

}  // namespace tunneledge
