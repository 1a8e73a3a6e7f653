// A reliable, ordered byte connection seen through a small awaitable interface, so the
// same code runs over TCP, TLS, a buffered handshake reader and in-memory test pipes.
//
//   auto [n, err] = co_await conn.ReadSome(asio::buffer(buf));
//   std::array bufs{asio::buffer(header), asio::buffer(payload)};
//   ErrorCode err = co_await conn.Write(bufs);      // all bytes, or an error
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "platform/error.h"

namespace vorlen {

namespace asio = boost::asio;

// The result of a read or write: how many bytes moved, and the error that stopped it.
struct IoResult {
  std::size_t n = 0;
  ErrorCode err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Reads at least one byte unless it fails; a clean end of the stream is IoErrc::kEOF.
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Returns once a ReadSome would not wait: bytes have arrived, or the end or an error
  // (which ReadSome then reports). A reader that needs a buffer only while bytes move waits
  // here first, so that an idle connection holds none. Connections that cannot tell return
  // at once, and their ReadSome waits as before.
  virtual asio::awaitable<void> WaitReadable();
  // Writes every byte of the buffers, in order, or fails.
  virtual asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) = 0;
  // Half-closes: tells the peer this side will write no more, while reads go on. A
  // connection that cannot half-close reports asio::error::operation_not_supported.
  virtual asio::awaitable<ErrorCode> CloseWrite();
  // Closes the connection; pending reads and writes then fail. Safe to call twice.
  virtual void Close() = 0;
};

// A Conn over a TCP socket.
class TcpConn : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<void> WaitReadable() override;
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override;
  asio::awaitable<ErrorCode> CloseWrite() override;
  void Close() override;
  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  bool finSent_ = false;  // CloseWrite has shut the write side
};

// Maps Asio's end-of-stream code to IoErrc::kEOF and leaves every other code as it is.
ErrorCode NormalizeEOF(ErrorCode err);

}  // namespace vorlen
