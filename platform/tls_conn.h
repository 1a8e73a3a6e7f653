// A Conn over a TLS stream whose handshake is already done, for either side of the
// connection (the tunnel client, the edge, and the fake service in tests).
//
//   auto conn = std::make_unique<TlsConn>(sslContext, std::move(stream));
//   auto [n, err] = co_await conn->ReadSome(buf);   // a clean end is IoErrc::kEOF
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <span>
#include <utility>

#include "platform/conn.h"

namespace vorlen {

namespace asio = boost::asio;

class TlsConn : public Conn {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  // The context stays alive as long as the stream that was made from it.
  TlsConn(std::shared_ptr<asio::ssl::context> ctx, std::unique_ptr<Stream> stream)
      : ctx_(std::move(ctx)), stream_(std::move(stream)) {}

  asio::any_io_executor Executor() override { return stream_->get_executor(); }

  asio::awaitable<vorlen::IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [err, n] = co_await stream_->async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    // A peer that closes without close_notify ends the stream as well as one that sends it.
    if (err == asio::ssl::error::stream_truncated) err = vorlen::IoErrc::kEOF;
    co_return vorlen::IoResult{n, vorlen::NormalizeEOF(err)};
  }

  // The SSL stream makes a record of each buffer it is given, and sends each record by a
  // system call of its own: a frame's 9-byte header alone would cost a record (header and
  // tag) and a send. Several buffers that fit one record together are gathered first and go
  // out as one; a larger write goes as it is, since its records are full anyway.
  asio::awaitable<vorlen::ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    const std::size_t total = asio::buffer_size(bufs);
    if (bufs.size() > 1 && total <= maxGather) {
      auto joined = std::make_unique_for_overwrite<char[]>(total);
      asio::buffer_copy(asio::buffer(joined.get(), total), bufs);
      auto [err, n] = co_await asio::async_write(*stream_, asio::buffer(joined.get(), total),
                                                 asio::as_tuple(asio::use_awaitable));
      co_return err;
    }
    auto [err, n] = co_await asio::async_write(*stream_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return err;
  }

  // Closes the socket without a close_notify: pending operations fail at once.
  void Close() override {
    vorlen::ErrorCode ignored;
    auto& socket = stream_->next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  Stream& Tls() { return *stream_; }

  // The most a TLS record carries.
  static constexpr std::size_t maxGather = 16 * 1024;

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace vorlen
