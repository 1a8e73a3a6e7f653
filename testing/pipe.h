// Connections for tests and benchmarks: an in-memory Conn pair with short reads and
// optional back-pressure, socket pairs (AF_UNIX and loopback TCP), a raw frame peer that
// speaks the multiplexer's wire format by hand, and a bounded runner for test coroutines.
//
//   asio::io_context ioc;
//   auto [a, b] = vorlen::testing::MakePipe(ioc.get_executor(), {.maxRead = 1});
//   auto session = tunnelmux::Session::Client(std::move(a));
//   vorlen::testing::RawPeer peer(std::move(b));
//   auto r = vorlen::testing::RunFor(ioc, body(), 5s);   // r.finished, r.drained
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"

namespace vorlen::testing {

using ConnPair = std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>;

struct PipeOptions {
  // Most bytes one ReadSome hands out; 1 makes every read short.
  std::size_t maxRead = std::numeric_limits<std::size_t>::max();
  // Most bytes queued in one direction before Write waits for the reader.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  // Whether CloseWrite half-closes, as on a socket: the peer's reads then end with
  // IoErrc::kEOF once the queued bytes are read, this end's later writes fail with
  // broken_pipe and its reads go on. Without it CloseWrite is not supported.
  bool halfClose = false;
};

// Two connected in-memory ends. Write returns once every byte is queued to the peer;
// Close (or destroying an end) makes the peer's reads end with IoErrc::kEOF once the
// queued bytes are read, its writes fail with broken_pipe, and this end's pending and
// later operations fail with IoErrc::kClosedPipe.
ConnPair MakePipe(const asio::any_io_executor& ex, PipeOptions opts = {});

// A connected AF_UNIX stream socket pair. A bufferSize above 0 shrinks the kernel's send
// and receive buffers, so that writers feel back-pressure early.
ConnPair MakeSocketPair(const asio::any_io_executor& ex, int bufferSize = 0);

// A connected loopback TCP pair on 127.0.0.1 with TCP_NODELAY set on both ends.
std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> MakeTcpPair(
    const asio::any_io_executor& ex);
// The same, with each end on an executor of its own (for example two io_contexts run by
// two threads, as two processes would be).
std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> MakeTcpPair(
    const asio::any_io_executor& exA, const asio::any_io_executor& exB);

// A named way of making connection pairs, for tests that run over several kinds.
struct ConnKind {
  std::string name;
  std::function<ConnPair(const asio::any_io_executor&)> make;
};
// Test parameters print as their name (GoogleTest would print the bytes).
inline void PrintTo(const ConnKind& kind, std::ostream* os) { *os << kind.name; }
// In-memory with 1-byte reads, in-memory with 7-byte reads and little capacity, an AF_UNIX
// socket pair with small buffers.
const std::vector<ConnKind>& ConnKinds();

// One frame of the multiplexer's wire format, as a raw peer sees it.
struct Frame {
  std::uint32_t id = 0;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Speaks the frame format by hand over one end of a connection, so that tests can feed a
// session exact bytes and look at exactly what it sends.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<Conn> conn);

  asio::awaitable<ErrorCode> WriteFrame(std::uint32_t id, std::uint8_t type,
                                        std::span<const std::uint8_t> payload = {});
  asio::awaitable<ErrorCode> WriteFrame(std::uint32_t id, std::uint8_t type,
                                        std::string_view payload);
  // A header announcing `length` payload bytes, and nothing else.
  asio::awaitable<ErrorCode> WriteHeader(std::uint32_t id, std::uint8_t type, std::uint32_t length);
  asio::awaitable<ErrorCode> WriteRaw(std::span<const std::uint8_t> bytes);
  // The next whole frame. A clean end before it is IoErrc::kEOF.
  asio::awaitable<std::pair<Frame, ErrorCode>> ReadFrame();
  // Sends a ping and reads up to the pong that answers it; returns the frames that came
  // before. Since the session handles frames in order, everything sent earlier has then
  // been handled, and everything the session had written by then has been read.
  asio::awaitable<std::pair<std::vector<Frame>, ErrorCode>> Sync();
  void Close() { conn_->Close(); }

 private:
  asio::awaitable<ErrorCode> readFull(std::uint8_t* dst, std::size_t n);

  std::unique_ptr<Conn> conn_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
};

// Text of a byte sequence and the reverse, for short payloads in tests.
std::vector<std::uint8_t> Bytes(std::string_view s);
std::string Text(std::span<const std::uint8_t> b);

struct RunResult {
  bool finished = false;  // the body completed within the limit
  bool drained = false;   // afterwards, every task it left behind ended within the limit
};
// Runs `body` on ioc until it completes or `limit` passes, rethrowing an exception it
// throws; then, if it completed, runs ioc until it is out of work (again at most `limit`).
// A body that did not finish is never resumed again.
RunResult RunFor(asio::io_context& ioc, asio::awaitable<void> body,
                 std::chrono::steady_clock::duration limit);

}  // namespace vorlen::testing
