#include "platform/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vorlen {

ErrorCode NormalizeEOF(ErrorCode err) {
  if (err == asio::error::eof) return IoErrc::kEOF;
  return err;
}

asio::awaitable<IoResult> TcpConn::ReadSome(asio::mutable_buffer buf) {
  auto [err, n] = co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, NormalizeEOF(err)};
}

asio::awaitable<void> Conn::WaitReadable() { co_return; }

asio::awaitable<void> TcpConn::WaitReadable() {
  // Readiness covers the end and errors too; a closed socket ends the wait at once.
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                              asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<ErrorCode> TcpConn::Write(std::span<const asio::const_buffer> bufs) {
  auto [err, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
  co_return err;
}

asio::awaitable<ErrorCode> Conn::CloseWrite() { co_return asio::error::operation_not_supported; }

asio::awaitable<ErrorCode> TcpConn::CloseWrite() {
  ErrorCode err;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, err);
  finSent_ = !err;
  co_return err;
}

void TcpConn::Close() {
  ErrorCode ignored;
  // The shutdown sends the FIN even where the descriptor is shared (a child process); once
  // CloseWrite has sent it, the close alone finishes the job.
  if (!finSent_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace vorlen
