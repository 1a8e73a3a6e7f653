// A Conn over TLS on a TCP socket, for either side of the connection (the tunnel client,
// the edge, and the fake service in tests).
//
//   auto conn = std::make_unique<TlsConn>(sslContext, std::move(socket));
//   SSL_set_tlsext_host_name(conn->Native(), "example.com");   // set-up before the handshake
//   if (ErrorCode err = co_await conn->Handshake(TlsConn::Role::kClient)) ...
//   auto [n, err] = co_await conn->ReadSome(buf);   // a clean end is IoErrc::kEOF
//
// OpenSSL works on the socket itself: it reads records straight from the socket, several
// at a time, and the records a write makes are collected and sent with one system call.
// Every byte is thus copied once fewer each way than through a pair of memory buffers, and a
// frame larger than a record still costs one send rather than one per record.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/async.h"
#include "platform/conn.h"

namespace vorlen {

namespace asio = boost::asio;

class TlsConn : public Conn {
 public:
  enum class Role { kClient, kServer };

  // The context stays alive as long as the connection made from it.
  TlsConn(std::shared_ptr<asio::ssl::context> ctx, asio::ip::tcp::socket socket);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The connection's OpenSSL object: names to check, ALPN and the like are set on it before
  // the handshake, and the results read from it after.
  SSL* Native() const { return ssl_; }
  asio::ip::tcp::socket& Socket() { return socket_; }

  // For a connection that is seldom idle (an API connection): OpenSSL's read and write
  // buffers stay allocated. By default they are given back whenever they empty, so that an
  // idle connection holds none, at the price of an allocation (often a brk) per read.
  void KeepBuffers() { SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS); }

  // Runs the handshake in the given role; on failure the alert OpenSSL made is sent first.
  asio::awaitable<ErrorCode> Handshake(Role role);

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  // A peer that closes without close_notify ends the stream as well as one that sends it.
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<void> WaitReadable() override;
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override;
  // Closes the socket without a close_notify: pending operations fail at once.
  void Close() override;

  // The most a TLS record carries.
  static constexpr std::size_t recordSize = 16 * 1024;

 private:
  // What one OpenSSL call asks for next.
  enum class Next { kDone, kRead, kFailed };
  Next outcome(int ret, ErrorCode& err) const;
  // Encrypts n bytes into records waiting in out_.
  ErrorCode encrypt(const char* data, std::size_t n);
  // Sends every record waiting in out_.
  asio::awaitable<ErrorCode> flush();
  static int collect(BIO* b, const char* data, int len);
  static long control(BIO* b, int cmd, long num, void* ptr);
  // Notes whether OpenSSL's last read from the socket emptied it (got less than it asked).
  static long afterRead(BIO* b, int oper, const char* argp, std::size_t len, int argi, long argl,
                        int ret, std::size_t* processed);
  static const BIO_METHOD* outputMethod();

  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::vector<char> out_;      // records made and not yet handed to a send
  std::vector<char> sending_;  // records of the send in progress
  bool flushing_ = false;
  bool drained_ = false;  // the last socket read got less than it asked for
  Cond flushed_;
};

}  // namespace vorlen
