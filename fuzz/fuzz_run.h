// Shared by the fuzz targets that drive coroutines: runs one input's work on a fresh
// io_context to its end and turns "did not end" into a crash that libFuzzer records.
//
//   asio::io_context ioc;
//   vorlen::fuzz::RunToEnd(ioc, body(ioc.get_executor(), data, size));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testing/pipe.h"

namespace vorlen::fuzz {

// Everything a target does runs in memory, so one input takes milliseconds; a body or a
// task it left behind that is still waiting after this long waits for something that
// never comes.
inline constexpr std::chrono::seconds runLimit{5};

// Runs body, then every task it left behind, to completion; aborts when either is still
// waiting after runLimit (so that the input is kept as a hang).
inline void RunToEnd(boost::asio::io_context& ioc, boost::asio::awaitable<void> body) {
  const auto r = vorlen::testing::RunFor(ioc, std::move(body), runLimit);
  if (!r.finished || !r.drained) {
    std::fprintf(stderr, "fuzz: the input's %s still waiting after %lld s\n",
                 r.finished ? "leftover tasks were" : "work was",
                 static_cast<long long>(runLimit.count()));
    std::abort();
  }
}

}  // namespace vorlen::fuzz

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <utility>

#include "platform/conn.h"

namespace vorlen::fuzz {

// One end of an AF_UNIX stream socket pair that can half-close, so that a target can send
// its whole input, say it has finished, and still read everything the other side answers.
class HalfCloseConn : public Conn {
 public:
  explicit HalfCloseConn(asio::local::stream_protocol::socket s) : socket_(std::move(s)) {}

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [err, n] = co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{n, NormalizeEOF(err)};
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    auto [err, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return err;
  }
  asio::awaitable<ErrorCode> CloseWrite() override {
    ErrorCode err;
    socket_.shutdown(asio::socket_base::shutdown_send, err);
    co_return err;
  }
  void Close() override {
    ErrorCode ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

inline std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> MakeHalfClosePair(
    const asio::any_io_executor& ex) {
  asio::local::stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::make_unique<HalfCloseConn>(std::move(a)),
          std::make_unique<HalfCloseConn>(std::move(b))};
}

}  // namespace vorlen::fuzz
