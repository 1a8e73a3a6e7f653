/*
 * Runs small loopback TCP servers for tests. The constructor binds to port 0, records the port the
 * system chose and spawns an accept loop. Each accepted socket gets the next index and an empty
 * slot in the received list. A detached coroutine then wraps the socket in a Peer, runs the
 * handler and stores what the peer received in that slot. Origin and every coroutine share one
 * State through a shared_ptr, so the coroutines can finish after the Origin is gone. Close stops
 * accepting and closes every connection whose handler is still running.
 */
#include "testing/origins.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

namespace vorlen::testing {

using asio::ip::tcp;

struct Origin::State {
  State(const asio::any_io_executor& ex, Handler h) : acceptor(ex), handler(std::move(h)) {}
  tcp::acceptor acceptor;
  Handler handler;
  std::uint16_t port = 0;
  std::size_t accepted = 0;
  std::vector<std::string> received;
  // These are the connections whose handler is still running, so that Close can reach them. A list
  // keeps each iterator valid while other entries come and go, and serve uses its own iterator to
  // erase its entry.
  std::list<TcpConn*> live;
  bool closed = false;
};

namespace {

// The index names the slot that acceptLoop reserved, so results stay in acceptance order even when
// handlers end out of order. For example, if connection 1 ends before connection 0, it fills
// received[1] first.
asio::awaitable<void> serve(std::shared_ptr<Origin::State> st, tcp::socket socket,
                            std::size_t index) {
  // The Peer is shared, so a handler may hand it to further coroutines. serve reads its bytes only
  // after the handler returns.
  auto peer = std::make_shared<Origin::Peer>(TcpConn(std::move(socket)));
  auto it = st->live.insert(st->live.end(), &peer->conn);
  co_await st->handler(peer);
  st->received[index] = peer->received;
  st->live.erase(it);
  peer->conn.Close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Origin::State> st) {
  for (;;) {
    auto [err, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) {
      // Close shuts the acceptor, and the pending accept then ends with an error, which ends the
      // loop. Any other accept error while still open is skipped, and the loop accepts again.
      if (st->closed || err == asio::error::operation_aborted) co_return;
      continue;
    }
    // The slot is added before the spawn, so every accepted connection has an entry even while its
    // handler runs. serve stores an index rather than a reference because later emplace_back calls
    // may reallocate the vector.
    const std::size_t index = st->accepted++;
    st->received.emplace_back();
    asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(socket), index),
                   asio::detached);
  }
}

// Reads once, appending what came to `record`.
asio::awaitable<IoResult> readInto(TcpConn& c, std::string& record) {
  std::array<char, 16 * 1024> chunk;
  auto r = co_await c.ReadSome(asio::buffer(chunk));
  // r.n bytes are appended even when r.err is set, so bytes that arrive with the final read are
  // kept.
  record.append(chunk.data(), r.n);
  co_return r;
}

asio::awaitable<ErrorCode> writeAll(TcpConn& c, std::string_view bytes) {
  // Write takes a span of buffers, so the single buffer is wrapped in an array.
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_return co_await c.Write(bufs);
}

// Reads until the peer ends its side or the connection fails.
asio::awaitable<void> readToEnd(std::shared_ptr<Origin::Peer> p) {
  for (;;) {
    auto r = co_await readInto(p->conn, p->received);
    if (r.err) co_return;
  }
}

// The peer sees the end of the stream while this side can still read. The error is ignored because
// the connection may already be gone.
void halfClose(TcpConn& c) {
  ErrorCode ignored;
  c.Socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A read error stops the header loop early, and the response is still written. The write result is
// ignored too.
asio::awaitable<void> canned(std::string response, std::shared_ptr<Origin::Peer> p) {
  // (co_await stays out of loop conditions and && operands: g++ 12 miscompiles those.)
  while (p->received.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await readInto(p->conn, p->received);
    if (r.err) break;
  }
  co_await writeAll(p->conn, response);
  halfClose(p->conn);
  co_await readToEnd(p);
}

// Returning at once lets serve close the connection with nothing read or written.
asio::awaitable<void> closeAtOnce(std::shared_ptr<Origin::Peer>) { co_return; }

asio::awaitable<void> echo(std::shared_ptr<Origin::Peer> p) {
  for (;;) {
    // before marks where this read's bytes begin, so only they are echoed. For example, with 5
    // bytes held and 3 more read, the 3 bytes from offset 5 are written back.
    const std::size_t before = p->received.size();
    auto r = co_await readInto(p->conn, p->received);
    if (r.n > 0) {
      const ErrorCode werr =
          co_await writeAll(p->conn, std::string_view(p->received).substr(before));
      if (werr) break;
    }
    // The error is checked after the echo, so bytes delivered together with the end are still sent
    // back.
    if (r.err) break;
  }
  halfClose(p->conn);
}

asio::awaitable<void> answerAfterEOF(std::string response, std::shared_ptr<Origin::Peer> p) {
  co_await readToEnd(p);
  co_await writeAll(p->conn, response);
}

}  // namespace

Origin::Origin(const asio::any_io_executor& ex, Handler handler, std::string_view address)
    : state_(std::make_shared<State>(ex, std::move(handler))) {
  // Port 0 lets the system pick a free port. make_address, open, bind and listen all throw on
  // failure.
  const tcp::endpoint ep(asio::ip::make_address(address), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(ex, acceptLoop(state_), asio::detached);
}

Origin::~Origin() { Close(); }

std::uint16_t Origin::Port() const { return state_->port; }
std::size_t Origin::Accepted() const { return state_->accepted; }
const std::vector<std::string>& Origin::Received() const { return state_->received; }

// The closed flag makes repeated calls, including the one in the destructor, do nothing. Closing
// the acceptor aborts the pending accept. Closing each live connection makes the I/O its handler
// is waiting on fail.
void Origin::Close() {
  if (state_->closed) return;
  state_->closed = true;
  ErrorCode ignored;
  state_->acceptor.close(ignored);
  for (TcpConn* c : state_->live) c->Close();
}

Origin::Handler Origin::Canned(std::string response) {
  // The response is captured once. canned takes its string by value, so each connection gets its
  // own copy.
  return [response = std::move(response)](std::shared_ptr<Peer> p) {
    return canned(response, std::move(p));
  };
}
Origin::Handler Origin::CloseAtOnce() { return closeAtOnce; }
Origin::Handler Origin::Echo() { return echo; }
Origin::Handler Origin::AnswerAfterEOF(std::string response) {
  return [response = std::move(response)](std::shared_ptr<Peer> p) {
    return answerAfterEOF(response, std::move(p));
  };
}

}  // namespace vorlen::testing
