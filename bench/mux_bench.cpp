// Throughput and stream rate of a client and a server session talking over loopback TCP,
// beside raw loopback TCP doing the same work in the same run. Each benchmark runs in two
// layouts (the `threads` argument):
//   1: everything on one io_context in the benchmark thread, as the tunnel client runs;
//   2: the remote side (the server session, or the raw baseline's reader and echo server)
//      on an io_context of its own in a second thread, so that each side has a core to
//      itself as two processes would.
//
//   build-rel/bench/mux_bench                      # all of them
//   build-rel/bench/mux_bench --benchmark_filter=OneWay
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async.h"
#include "platform/conn.h"
#include "testing/pipe.h"
#include "tunnelmux/mux.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tunnelmux::Session;
using tunnelmux::Stream;

constexpr std::size_t kWriteChunk = 256 * 1024;  // bytes per Write call of a sender
constexpr std::size_t kReadChunk = 64 * 1024;    // bytes per Read call of a receiver

// Runs work on ioc until it completes; the benchmark fails if it does not.
void RunToEnd(asio::io_context& ioc, asio::awaitable<void> work) {
  auto done = std::make_shared<bool>(false);
  auto error = std::make_shared<std::exception_ptr>();
  asio::co_spawn(ioc, std::move(work), [done, error, &ioc](std::exception_ptr e) {
    *done = true;
    *error = e;
    ioc.stop();
  });
  ioc.restart();
  ioc.run();
  if (*error) std::rethrow_exception(*error);
  if (!*done) throw std::runtime_error("benchmark work did not finish");
}

// Counts tasks down and raises an event on its own executor when the last one is done.
// Tasks on any thread may count down: each count is posted to that executor.
struct Join {
  Join(const asio::any_io_executor& ex, std::size_t n) : ex(ex), left(n), done(ex) {}
  asio::any_io_executor ex;
  std::size_t left;  // only touched on ex
  vorlen::Event done;
};
void One(const std::shared_ptr<Join>& join) {
  asio::post(join->ex, [join] {
    if (--join->left == 0) join->done.Set();
  });
}

// Where the remote side runs: on the benchmark thread's io_context (threads = 1), or on an
// io_context of its own run by a second thread (threads = 2).
class RemoteSide {
 public:
  RemoteSide(asio::io_context& local, std::int64_t threads) : local_(local) {
    if (threads == 2) {
      own_.emplace();
      work_.emplace(own_->get_executor());
      thread_ = std::thread([this] { own_->run(); });
    }
  }
  ~RemoteSide() { Stop(); }
  RemoteSide(const RemoteSide&) = delete;
  RemoteSide& operator=(const RemoteSide&) = delete;

  asio::any_io_executor Executor() { return own_ ? own_->get_executor() : local_.get_executor(); }
  // Runs f on the remote side's executor (at once when that is the local one).
  template <class F>
  void Run(F f) {
    if (own_) {
      asio::post(*own_, std::move(f));
    } else {
      f();
    }
  }
  // Lets the second thread end once its tasks have ended, and waits for it.
  void Stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context& local_;
  std::optional<asio::io_context> own_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// A client session on the benchmark thread and a server session on the remote side, over
// one loopback TCP connection.
struct SessionPair {
  SessionPair(asio::io_context& ioc, std::int64_t threads) : ioc(ioc), remote(ioc, threads) {
    auto [a, b] = vorlen::testing::MakeTcpPair(ioc.get_executor(), remote.Executor());
    client = Session::Client(std::move(a));
    server = Session::Server(std::move(b));
  }
  ~SessionPair() {
    client->Close();
    remote.Run([s = server] { s->Close(); });
    remote.Stop();
    ioc.restart();
    ioc.run();  // lets the readers and any leftover task end
  }
  asio::io_context& ioc;
  RemoteSide remote;
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

// ---- Bulk transfer ------------------------------------------------------------------------

asio::awaitable<void> SendStream(std::shared_ptr<Session> s, std::size_t bytes,
                                 std::shared_ptr<Join> join) {
  auto [st, err] = co_await s->Open({});
  if (err) throw std::runtime_error("open: " + err.message());
  std::vector<std::uint8_t> chunk(kWriteChunk, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    auto r = co_await st->Write(asio::buffer(chunk.data(), n));
    if (r.err) throw std::runtime_error("write: " + r.err.message());
    sent += n;
  }
  co_await st->CloseWrite();
  One(join);
}

asio::awaitable<void> SinkStream(std::shared_ptr<Stream> st, std::size_t want,
                                 std::shared_ptr<Join> join) {
  std::vector<std::uint8_t> buf(kReadChunk);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await st->Read(asio::buffer(buf));
    got += r.n;
    if (r.err) break;
  }
  if (got != want) throw std::runtime_error("sink: short stream");
  co_await st->Close();
  One(join);
}

asio::awaitable<void> AcceptSinks(std::shared_ptr<Session> s, std::size_t streams,
                                  std::size_t bytes, std::shared_ptr<Join> join) {
  for (std::size_t i = 0; i < streams; ++i) {
    auto [st, err] = co_await s->Accept();
    if (err) throw std::runtime_error("accept: " + err.message());
    asio::co_spawn(s->Executor(), SinkStream(st, bytes, join), asio::detached);
  }
}

asio::awaitable<void> MuxTransfer(SessionPair& p, std::size_t streams, std::size_t bytes) {
  auto ex = p.client->Executor();
  auto join = std::make_shared<Join>(ex, 2 * streams);
  asio::co_spawn(p.server->Executor(), AcceptSinks(p.server, streams, bytes, join), asio::detached);
  for (std::size_t i = 0; i < streams; ++i) {
    asio::co_spawn(ex, SendStream(p.client, bytes, join), asio::detached);
  }
  co_await join->done.Wait();
}

// Streams × bytes each, one way, from the client session to the server session.
void BM_MuxOneWay(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1)) << 20;
  asio::io_context ioc;
  SessionPair p(ioc, state.range(2));
  for (auto _ : state) RunToEnd(ioc, MuxTransfer(p, streams, bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * bytes));
}
BENCHMARK(BM_MuxOneWay)
    ->ArgNames({"streams", "MiB_each", "threads"})
    ->ArgsProduct({{1}, {1024}, {1, 2}})
    ->ArgsProduct({{64}, {16}, {1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

asio::awaitable<void> RawSend(vorlen::Conn& c, std::size_t bytes, std::size_t writeSize) {
  std::vector<std::uint8_t> chunk(writeSize, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    const std::array<asio::const_buffer, 1> bufs{asio::buffer(chunk.data(), n)};
    if (auto err = co_await c.Write(bufs)) throw std::runtime_error("write: " + err.message());
    sent += n;
  }
}

asio::awaitable<void> RawReceive(vorlen::Conn& c, std::size_t bytes, std::shared_ptr<Join> join) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (std::size_t got = 0; got < bytes;) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    if (r.err) throw std::runtime_error("read: " + r.err.message());
    got += r.n;
  }
  One(join);
}

asio::awaitable<void> RawTransfer(vorlen::Conn& a, vorlen::Conn& b, std::size_t bytes,
                                  std::size_t writeSize) {
  auto join = std::make_shared<Join>(a.Executor(), 1);
  asio::co_spawn(b.Executor(), RawReceive(b, bytes, join), asio::detached);
  co_await RawSend(a, bytes, writeSize);
  co_await join->done.Wait();
}

// The same bytes over one raw loopback TCP connection, read in the same pieces. Writes are
// either the multiplexer's user writes (256 KiB) or the size of its frames on the wire
// (32768 + 9 bytes, one write each).
void BM_RawTcpOneWay(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const auto writeSize = static_cast<std::size_t>(state.range(1));
  asio::io_context ioc;
  RemoteSide remote(ioc, state.range(2));
  auto [a, b] = vorlen::testing::MakeTcpPair(ioc.get_executor(), remote.Executor());
  for (auto _ : state) RunToEnd(ioc, RawTransfer(*a, *b, bytes, writeSize));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  remote.Run([&b = *b] { b.Close(); });
  remote.Stop();
}
BENCHMARK(BM_RawTcpOneWay)
    ->ArgNames({"MiB", "write_bytes", "threads"})
    ->ArgsProduct({{1024},
                   {static_cast<std::int64_t>(kWriteChunk),
                    tunnelmux::maxPayload + tunnelmux::headerSize},
                   {1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Stream rate: open, echo one byte, close ----------------------------------------------

// Server side of one exchange: the byte comes back after the opener's FIN, then both
// directions are finished and Close sends nothing.
asio::awaitable<void> EchoOne(std::shared_ptr<Stream> st) {
  std::array<std::uint8_t, 16> buf{};
  std::size_t got = 0;
  for (;;) {
    auto r = co_await st->Read(asio::buffer(buf));
    got += r.n;
    if (r.err) break;
  }
  if (got == 1) co_await st->Write(asio::buffer(buf.data(), 1));
  co_await st->CloseWrite();
  co_await st->Close();
}

asio::awaitable<void> AcceptEchoes(std::shared_ptr<Session> s) {
  for (;;) {
    auto [st, err] = co_await s->Accept();
    if (err) co_return;
    asio::co_spawn(s->Executor(), EchoOne(st), asio::detached);
  }
}

// One worker: `count` exchanges one after another.
asio::awaitable<void> EchoWorker(std::shared_ptr<Session> s, std::size_t count,
                                 std::shared_ptr<Join> join) {
  const std::uint8_t one = '1';
  std::array<std::uint8_t, 16> buf{};
  for (std::size_t i = 0; i < count; ++i) {
    auto [st, err] = co_await s->Open({});
    if (err) throw std::runtime_error("open: " + err.message());
    co_await st->Write(asio::buffer(&one, 1));
    co_await st->CloseWrite();
    std::size_t got = 0;
    for (;;) {
      auto r = co_await st->Read(asio::buffer(buf));
      got += r.n;
      if (r.err) break;
    }
    if (got != 1) throw std::runtime_error("echo: lost the byte");
    co_await st->Close();
  }
  One(join);
}

asio::awaitable<void> MuxEchoes(SessionPair& p, std::size_t workers, std::size_t each) {
  auto ex = p.client->Executor();
  auto join = std::make_shared<Join>(ex, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(ex, EchoWorker(p.client, each, join), asio::detached);
  }
  co_await join->done.Wait();
}

constexpr std::size_t kExchanges = 32768;  // per iteration, split over the workers

void BM_MuxStreamEcho(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  asio::io_context ioc;
  SessionPair p(ioc, state.range(1));
  asio::co_spawn(p.server->Executor(), AcceptEchoes(p.server), asio::detached);
  for (auto _ : state) RunToEnd(ioc, MuxEchoes(p, workers, kExchanges / workers));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kExchanges));
}
BENCHMARK(BM_MuxStreamEcho)
    ->ArgNames({"at_a_time", "threads"})
    ->ArgsProduct({{1, 64}, {1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The raw baseline of the same exchange: a loopback TCP connection per exchange.
asio::awaitable<void> RawEchoOne(tcp::socket s) {
  std::array<std::uint8_t, 16> buf{};
  auto [err, n] =
      co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (!err)
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
  // The server closes first, so TIME_WAIT lands on its side and not on client ports.
}

asio::awaitable<void> RawAcceptEchoes(tcp::acceptor& acc) {
  for (;;) {
    auto [err, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), RawEchoOne(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> RawEchoWorker(tcp::endpoint ep, std::size_t count,
                                    std::shared_ptr<Join> join) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint8_t one = '1';
  std::array<std::uint8_t, 16> buf{};
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket s(ex);
    auto [cerr] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cerr) throw std::runtime_error("connect: " + cerr.message());
    s.set_option(tcp::no_delay(true));
    co_await asio::async_write(s, asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    std::size_t got = 0;
    for (;;) {
      auto [err, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got += n;
      if (err) break;
    }
    if (got != 1) throw std::runtime_error("echo: lost the byte");
  }
  One(join);
}

asio::awaitable<void> RawEchoes(tcp::endpoint ep, std::size_t workers, std::size_t each) {
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(ex, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(ex, RawEchoWorker(ep, each, join), asio::detached);
  }
  co_await join->done.Wait();
}

constexpr std::size_t kRawExchanges = 8192;  // fewer: each one leaves a TIME_WAIT socket

void BM_RawTcpConnEcho(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  asio::io_context ioc;
  RemoteSide remote(ioc, state.range(1));
  tcp::acceptor acc(remote.Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acc.listen(1024);
  const tcp::endpoint ep = acc.local_endpoint();  // read before the acceptor's thread uses it
  asio::co_spawn(acc.get_executor(), RawAcceptEchoes(acc), asio::detached);
  for (auto _ : state) RunToEnd(ioc, RawEchoes(ep, workers, kRawExchanges / workers));
  remote.Run([&acc] { acc.close(); });
  remote.Stop();
  ioc.restart();
  ioc.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRawExchanges));
}
BENCHMARK(BM_RawTcpConnEcho)
    ->ArgNames({"at_a_time", "threads"})
    ->ArgsProduct({{1, 64}, {1, 2}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
