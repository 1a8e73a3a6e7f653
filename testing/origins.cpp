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
  std::list<TcpConn*> live;
  bool closed = false;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<Origin::State> st, tcp::socket socket,
                            std::size_t index) {
  TcpConn conn(std::move(socket));
  auto it = st->live.insert(st->live.end(), &conn);
  std::string record;
  co_await st->handler(conn, record);
  st->received[index] = std::move(record);
  st->live.erase(it);
  conn.Close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Origin::State> st) {
  for (;;) {
    auto [err, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) {
      if (st->closed || err == asio::error::operation_aborted) co_return;
      continue;
    }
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
  record.append(chunk.data(), r.n);
  co_return r;
}

asio::awaitable<ErrorCode> writeAll(TcpConn& c, std::string_view bytes) {
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_return co_await c.Write(bufs);
}

void halfClose(TcpConn& c) {
  ErrorCode ignored;
  c.Socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> canned(std::string response, TcpConn& c, std::string& record) {
  while (record.find("\r\n\r\n") == std::string::npos) {
    if ((co_await readInto(c, record)).err) break;
  }
  co_await writeAll(c, response);
  halfClose(c);
  while (!(co_await readInto(c, record)).err) {
  }
}

asio::awaitable<void> closeAtOnce(TcpConn&, std::string&) { co_return; }

asio::awaitable<void> echo(TcpConn& c, std::string& record) {
  for (;;) {
    const std::size_t before = record.size();
    auto r = co_await readInto(c, record);
    if (r.n > 0 && co_await writeAll(c, std::string_view(record).substr(before))) break;
    if (r.err) break;
  }
  halfClose(c);
}

asio::awaitable<void> answerAfterEOF(std::string response, TcpConn& c, std::string& record) {
  while (!(co_await readInto(c, record)).err) {
  }
  co_await writeAll(c, response);
}

}  // namespace

Origin::Origin(const asio::any_io_executor& ex, Handler handler, std::string_view address)
    : state_(std::make_shared<State>(ex, std::move(handler))) {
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

void Origin::Close() {
  if (state_->closed) return;
  state_->closed = true;
  ErrorCode ignored;
  state_->acceptor.close(ignored);
  for (TcpConn* c : state_->live) c->Close();
}

Origin::Handler Origin::Canned(std::string response) {
  return [response = std::move(response)](TcpConn& c, std::string& record) {
    return canned(response, c, record);
  };
}
Origin::Handler Origin::CloseAtOnce() { return closeAtOnce; }
Origin::Handler Origin::Echo() { return echo; }
Origin::Handler Origin::AnswerAfterEOF(std::string response) {
  return [response = std::move(response)](TcpConn& c, std::string& record) {
    return answerAfterEOF(response, c, record);
  };
}

}  // namespace vorlen::testing
