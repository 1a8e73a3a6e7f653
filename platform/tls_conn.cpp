#include "platform/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vorlen {

namespace {

using tcp = asio::ip::tcp;

// How much OpenSSL reads from the socket at a time: several full records per system call.
constexpr int readBufferSize = 64 * 1024;

// A sent buffer larger than this is given back after the send rather than kept for the next.
constexpr std::size_t keptSendBuffer = 64 * 1024;

// The most a record adds to what it carries: header, content type, nonce and tag (TLS 1.2's
// AES-GCM adds 29 bytes, TLS 1.3's 22).
constexpr std::size_t recordOverhead = 32;

ErrorCode sslError(unsigned long code) {
  return ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
}

}  // namespace

TlsConn::TlsConn(std::shared_ptr<asio::ssl::context> ctx, tcp::socket socket)
    : ctx_(std::move(ctx)), socket_(std::move(socket)), flushed_(socket_.get_executor()) {
  ssl_ = SSL_new(ctx_->native_handle());
  BIO* in = ssl_ ? BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE) : nullptr;
  BIO* out = in ? BIO_new(outputMethod()) : nullptr;
  if (!out) {
    const ErrorCode err = sslError(ERR_get_error());
    BIO_free(in);
    SSL_free(ssl_);
    throw boost::system::system_error(err, "tls");
  }
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  BIO_set_callback_ex(in, &TlsConn::afterRead);
  BIO_set_callback_arg(in, reinterpret_cast<char*>(this));
  SSL_set_bio(ssl_, in, out);
  // Buffers are given back while the connection is idle; reads take what has arrived, up
  // to several records; a peer cannot start a renegotiation in the middle of the data.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, readBufferSize);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  // OpenSSL's reads must not block the thread: it is told to retry, and we wait for the
  // socket instead.
  ErrorCode ignored;
  socket_.non_blocking(true, ignored);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

// The records OpenSSL writes land in out_; flush sends them.
int TlsConn::collect(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
  self->out_.insert(self->out_.end(), data, data + len);
  return len;
}

long TlsConn::afterRead(BIO* b, int oper, const char* /*argp*/, std::size_t len, int /*argi*/,
                        long /*argl*/, int ret, std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* self = reinterpret_cast<TlsConn*>(BIO_get_callback_arg(b));
    self->drained_ = ret > 0 && processed != nullptr && *processed < len;
  }
  return ret;
}

long TlsConn::control(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // flush is ours to do, after OpenSSL's call returns
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->out_.size());
    default:
      return 0;
  }
}

const BIO_METHOD* TlsConn::outputMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records");
    if (m) {
      BIO_meth_set_write(m, &TlsConn::collect);
      BIO_meth_set_ctrl(m, &TlsConn::control);
    }
    return m;
  }();
  return method;
}

TlsConn::Next TlsConn::outcome(int ret, ErrorCode& err) const {
  const int sysErr = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_NONE:
      return Next::kDone;
    case SSL_ERROR_WANT_READ:
      return Next::kRead;
    case SSL_ERROR_ZERO_RETURN:  // close_notify
      err = asio::error::eof;
      return Next::kFailed;
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long code = ERR_get_error()) {
        err = sslError(code);
      } else if (ret < 0 && sysErr != 0) {
        err = ErrorCode(sysErr, boost::system::system_category());
      } else {
        err = asio::ssl::error::stream_truncated;  // the socket ended without close_notify
      }
      return Next::kFailed;
    }
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_get_error();
      err = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                ? ErrorCode(asio::ssl::error::stream_truncated)
                : sslError(code);
      return Next::kFailed;
    }
    default:  // WANT_WRITE cannot happen: output is collected, never refused
      err = asio::ssl::error::unexpected_result;
      return Next::kFailed;
  }
}

asio::awaitable<ErrorCode> TlsConn::flush() {
  while (flushing_) co_await flushed_.Wait();
  ErrorCode err;
  flushing_ = true;
  while (!out_.empty() && !err) {
    // A read may add records (an alert, a key update) while the send is under way, so the
    // send goes from a buffer of its own.
    std::swap(out_, sending_);
    auto [e, n] = co_await asio::async_write(socket_, asio::buffer(sending_),
                                             asio::as_tuple(asio::use_awaitable));
    err = e;
    sending_.clear();
    if (sending_.capacity() > keptSendBuffer) std::vector<char>().swap(sending_);
  }
  flushing_ = false;
  flushed_.NotifyAll();
  co_return err;
}

asio::awaitable<ErrorCode> TlsConn::Handshake(Role role) {
  if (role == Role::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    ErrorCode err;
    const Next next = outcome(SSL_do_handshake(ssl_), err);
    // Whatever the step made goes out first: the next flight, or the alert of a failure.
    const ErrorCode sent = co_await flush();
    if (next == Next::kFailed) co_return err;
    if (sent) co_return sent;
    if (next == Next::kDone) co_return ErrorCode();
    auto [werr] =
        co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (werr) co_return werr;
  }
}

asio::awaitable<IoResult> TlsConn::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  for (;;) {
    // Checked after every wait: once closed, the descriptor number may belong to another
    // connection.
    if (!socket_.is_open()) co_return IoResult{0, asio::error::bad_descriptor};
    if (drained_ && !SSL_has_pending(ssl_)) {
      // The last read emptied the socket and OpenSSL holds nothing: a read now would only
      // find nothing, so wait for more first.
      drained_ = false;
      auto [werr] =
          co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (werr) co_return IoResult{0, werr};
      continue;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf.data(), want);
    ErrorCode err;
    const Next next = outcome(n, err);
    if (!out_.empty()) {  // a reply the read made (a key update, an alert)
      if (ErrorCode sent = co_await flush(); sent && next != Next::kFailed) {
        co_return IoResult{0, sent};
      }
    }
    if (next == Next::kDone) co_return IoResult{static_cast<std::size_t>(n), {}};
    if (next == Next::kFailed) {
      if (err == asio::ssl::error::stream_truncated) err = asio::error::eof;
      co_return IoResult{0, NormalizeEOF(err)};
    }
    auto [werr] =
        co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (werr) co_return IoResult{0, werr};
  }
}

asio::awaitable<void> TlsConn::WaitReadable() {
  // Records already read from the socket count as arrived.
  if (!socket_.is_open() || SSL_has_pending(ssl_)) co_return;
  co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

ErrorCode TlsConn::encrypt(const char* data, std::size_t n) {
  while (n > 0) {
    const int part = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    ERR_clear_error();
    const int done = SSL_write(ssl_, data, part);
    ErrorCode err;
    if (outcome(done, err) != Next::kDone) {
      return err ? err : ErrorCode(asio::ssl::error::unexpected_result);
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return ErrorCode();
}

asio::awaitable<ErrorCode> TlsConn::Write(std::span<const asio::const_buffer> bufs) {
  if (!socket_.is_open()) co_return asio::error::bad_descriptor;
  // Buffers are packed into full records: a frame's short header travels in one record with
  // the start of its payload, not in a record (header and tag) of its own. Whole records of
  // a large buffer are encrypted from the buffer itself; only the pieces that share a record
  // are copied, into a staging record used by one write at a time (nothing waits between
  // filling it and encrypting it).
  thread_local std::array<char, recordSize> stage;
  std::size_t staged = 0;
  // The records of the whole write go into out_ without it growing (and copying) on the way.
  const std::size_t total = asio::buffer_size(bufs);
  out_.reserve(out_.size() + total + (total / recordSize + 1) * recordOverhead);
  ErrorCode err;
  for (std::size_t i = 0; i < bufs.size() && !err; ++i) {
    const char* p = static_cast<const char*>(bufs[i].data());
    std::size_t n = bufs[i].size();
    const bool last = i + 1 == bufs.size();
    while (n > 0 && !err) {
      if (staged == 0 && n >= recordSize) {
        const std::size_t direct = last ? n : n - n % recordSize;
        err = encrypt(p, direct);
        p += direct;
        n -= direct;
        continue;
      }
      const std::size_t k = std::min(n, recordSize - staged);
      std::memcpy(stage.data() + staged, p, k);
      staged += k;
      p += k;
      n -= k;
      if (staged == recordSize) {
        err = encrypt(stage.data(), staged);
        staged = 0;
      }
    }
  }
  if (!err && staged > 0) err = encrypt(stage.data(), staged);
  if (err) co_return err;
  co_return co_await flush();
}

void TlsConn::Close() {
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  flushed_.NotifyAll();
}

}  // namespace vorlen
