// Serving a connected tunnel: the accept loop, the keepalive pinger and the forwarding
// of each stream to the local port.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async.h"
#include "platform/conn.h"
#include "platform/copy.h"
#include "platform/spawn.h"
#include "tunnelclient/client.h"
#include "tunnelclient/dial.h"
#include "tunnelclient/forward.h"
#include "tunnelmux/stream_conn.h"

namespace tunnelclient {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using vorlen::Error;
using vorlen::ErrorCode;

namespace {

using clock = std::chrono::steady_clock;

// Periods of silence from the service after which the session counts as dead: a peer
// that answers sends a pong to every ping, so three periods without a single frame mean
// the connection is gone even though no FIN or RST ever came (a sleeping laptop, a NAT
// that forgot the flow).
constexpr int deadPeerPeriods = 3;

// Starts a task working on the session; if it throws, the session ends with the failure
// instead of going on half-alive.
void spawn(const std::shared_ptr<tunnelmux::Session>& s, asio::awaitable<void> task) {
  vorlen::Spawn(s->Executor(), std::move(task), [s](const std::exception_ptr& e) { s->Fail(e); });
}

// Sends one ping; `inFlight` is cleared once the write is over.
asio::awaitable<void> sendPing(std::shared_ptr<tunnelmux::Session> s,
                               std::shared_ptr<bool> inFlight) {
  co_await s->Ping();  // the result is ignored: a failed write ends the session by itself
  *inFlight = false;
}

// The keepalive pinger: a ping every period until the session ends; closes the session
// when the context is done, and ends it with a timeout as soon as nothing at all has come
// from the service for deadPeerPeriods periods. Each ping is sent by a task of its own,
// so a connection that has stopped taking data never keeps the pinger from seeing the
// context; a tick that comes while the previous ping is still being written is skipped.
asio::awaitable<void> keepalive(vorlen::Context& ctx, std::shared_ptr<tunnelmux::Session> s,
                                clock::duration period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next = clock::now() + period;
  auto inFlight = std::make_shared<bool>(false);
  for (;;) {
    // The wall clock, as LastActivity keeps it, also counts the time a laptop slept.
    const auto heard = s->LastActivity();
    const auto deadAt =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           deadPeerPeriods * period - (std::chrono::system_clock::now() - heard));
    // Wakes for the next ping, or earlier when the silence reaches its bound first.
    ticker.expires_at(std::min(next, deadAt));
    auto r = co_await (ctx.Wait() || s->Closed().Wait() ||
                       ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      s->Close();
      break;
    }
    if (r.index() == 1) break;
    const auto now = clock::now();
    if (now >= deadAt && s->LastActivity() == heard) {
      s->Abort(asio::error::timed_out);
      break;
    }
    if (now < next) continue;  // woken to look at the silence, which has been broken
    if (!*inFlight) {
      *inFlight = true;
      spawn(s, sendPing(s, inFlight));
    }
    // Like a ticker: the next tick stays on the period's grid, dropping missed ones.
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

// Runs the pinger and raises `stopped` however it ends; a pinger that throws also ends
// the session.
asio::awaitable<void> runKeepalive(vorlen::Context& ctx, std::shared_ptr<tunnelmux::Session> s,
                                   clock::duration period, std::shared_ptr<vorlen::Event> stopped) {
  struct raise {
    vorlen::Event& e;
    ~raise() { e.Set(); }
  } guard{*stopped};
  co_await keepalive(ctx, std::move(s), period);
}

// What the forwarding task shares with its two copy tasks.
struct forwarding {
  forwarding(std::unique_ptr<vorlen::TcpConn> l, std::shared_ptr<tunnelmux::Stream> s)
      : local(std::move(l)), stream(std::move(s)), done(local->Executor(), 2) {}
  std::unique_ptr<vorlen::TcpConn> local;  // the connection to the local port
  tunnelmux::StreamConn stream;            // the stream, seen as a connection
  statusSniffer sniffer;                   // used by the service-bound copy only
  vorlen::BoundedQueue<int> done;          // one message per finished copy
};

// Local server to service, through the status sniffer; ends with the stream's FIN.
asio::awaitable<void> copyToService(std::shared_ptr<forwarding> f) {
  const vorlen::CopyObserver sniff = [&sniffer = f->sniffer](std::span<const char> chunk,
                                                             bool ended) {
    sniffer.observe(chunk, ended);
  };
  co_await vorlen::Copy(*f->local, f->stream, sniff);
  f->done.TryPush(1);
}

// Service to local server; ends with a half-close of the local connection. Once the
// stream fails (a reset, the session's end), before or after its end, the local
// connection is closed outright: a local server that ignores half-close (an idle
// WebSocket, a long poll) would otherwise keep the other copy, its descriptor and the
// dead session waiting. The forwarding task's own Close of the stream ends the watch.
asio::awaitable<void> copyToLocal(std::shared_ptr<forwarding> f) {
  co_await vorlen::Copy(f->stream, *f->local);
  f->done.TryPush(1);
  co_await f->stream.Get().Failed().Wait();
  f->local->Close();
}

// Starts one copy of a forwarding: if it throws, the session ends with the failure and
// the copy still counts as finished, so the forwarding task does not wait for ever.
void spawnCopy(const std::shared_ptr<tunnelmux::Session>& s, const std::shared_ptr<forwarding>& f,
               asio::awaitable<void> copy) {
  vorlen::Spawn(s->Executor(), std::move(copy), [s, f](const std::exception_ptr& e) {
    f->local->Close();
    f->done.TryPush(1);
    s->Fail(e);
  });
}

// Forwards one stream to the local port and reports it.
asio::awaitable<void> handle(std::shared_ptr<tunnelmux::Session> session, std::string localHost,
                             std::int64_t port, std::shared_ptr<tunnelmux::Stream> stream,
                             RequestCallback onRequest) {
  const auto start = clock::now();
  const streamMeta meta = decodeStreamMeta(stream->Meta());
  const std::string host = localHost.empty() ? std::string(defaultLocalHost) : localHost;
  auto ex = co_await asio::this_coro::executor;

  tcp::socket socket(ex);
  const ErrorCode dialErr =
      co_await dialTCP(socket, host, std::to_string(port), start + localDialTimeout, nullptr);
  if (dialErr) {
    co_await stream->Write(asio::buffer(gatewayErrorResponse.data(), gatewayErrorResponse.size()));
    co_await stream->CloseWrite();
    co_await stream->Close();
    if (onRequest) {
      onRequest(
          Request{meta.Method, meta.Path, 502, clock::now() - start,
                  Error::New("nothing is listening on " + host + ":" + std::to_string(port))});
    }
    co_return;
  }

  auto f =
      std::make_shared<forwarding>(std::make_unique<vorlen::TcpConn>(std::move(socket)), stream);
  spawnCopy(session, f, copyToService(f));
  spawnCopy(session, f, copyToLocal(f));
  co_await f->done.Pop();
  co_await f->done.Pop();
  f->local->Close();
  co_await stream->Close();
  if (onRequest)
    onRequest(Request{meta.Method, meta.Path, f->sniffer.status(), clock::now() - start, {}});
}

}  // namespace

asio::awaitable<Error> Tunnel::Serve(vorlen::Context& ctx, RequestCallback onRequest) {
  auto self = shared_from_this();  // the tunnel outlives this call even if dropped meanwhile
  auto ex = session_->Executor();
  // A frame write may take as long as the service may stay silent, and no longer.
  session_->SetWriteTimeout(deadPeerPeriods * pingPeriod_);
  auto pingerStopped = std::make_shared<vorlen::Event>(ex);
  spawn(session_, runKeepalive(ctx, session_, pingPeriod_, pingerStopped));
  for (;;) {
    auto [stream, err] = co_await session_->Accept();
    if (err) break;
    spawn(session_, handle(session_, opts_.LocalHost, opts_.Port, std::move(stream), onRequest));
  }
  // The pinger refers to ctx, which the caller may destroy once this returns; it stops as
  // soon as it sees the session's end, which has come since Accept failed.
  co_await pingerStopped->Wait();

  if (ctx.Done()) co_return Error(ctx.Err());
  const ErrorCode sessionErr = session_->Err();
  if (sessionErr == tunnelmux::Errc::kTaskFailed) {
    co_return Error::Wrap("internal error: " + session_->Failure(), sessionErr);
  }
  if (sessionErr && sessionErr != tunnelmux::ErrSessionClosed) co_return Error(sessionErr);
  co_return Error(tunnelmux::ErrSessionClosed);
}

}  // namespace tunnelclient
