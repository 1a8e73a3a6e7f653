#include "tunnelclient/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string_view>

#include "platform/deadline.h"
#include "platform/http_read.h"
#include "platform/quote.h"
#include "platform/replay_conn.h"
#include "platform/tls_conn.h"
#include "tunnelclient/dial.h"
#include "tunnelclient/forward.h"
#include "tunnelclient/handshake.h"

namespace tunnelclient {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using vorlen::Error;
using vorlen::ErrorCode;
using vorlen::TlsConn;

struct Tunnel::Token {};

Tunnel::Tunnel(const Token&, std::string url, std::string id, Options opts,
               std::shared_ptr<tunnelmux::Session> session)
    : URL(std::move(url)),
      ID(std::move(id)),
      opts_(std::move(opts)),
      session_(std::move(session)),
      pingPeriod_(pingPeriod) {}

void Tunnel::Close() { session_->Close(); }
const Options& Tunnel::opts() const { return opts_; }
const std::shared_ptr<tunnelmux::Session>& Tunnel::session() const { return session_; }
void Tunnel::SetPingPeriod(std::chrono::steady_clock::duration period) { pingPeriod_ = period; }

namespace {

// Most bytes of an answer's status line and header block.
constexpr std::size_t answerHeaderLimit = 64 * 1024;

void setKeepAlive(tcp::socket& socket) {
  ErrorCode ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  const int secs = static_cast<int>(apiKeepAlive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  // Without it, data the service never acknowledges is retransmitted for a quarter of an
  // hour before the connection counts as lost.
  const unsigned int ms = static_cast<unsigned int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(apiUserTimeout).count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// A TLS client context: TLS 1.2 or later, peers verified against the system's trusted
// roots (which honour SSL_CERT_FILE and SSL_CERT_DIR), no client certificate.
std::shared_ptr<ssl::context> newTLSContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ErrorCode ignored;  // without roots every handshake fails verification, with its own error
  ctx->set_default_verify_paths(ignored);
  ctx->set_verify_mode(ssl::verify_peer, ignored);
  return ctx;
}

}  // namespace

Error setPeerName(SSL* h, const APIAddress& addr) {
  // Each call's failure is checked: a name the checks were never given would let any
  // trusted certificate pass for the service.
  bool ok = false;
  if (addr.ipLiteral) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), addr.name.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(h, addr.name.c_str()) == 1 &&
         SSL_set1_host(h, addr.name.c_str()) == 1;
  }
  if (!ok) return Error::New("tls: cannot check the service's certificate for " + addr.name);
  return Error();
}

namespace {

// Opens the API connection: TCP, then TLS unless the scheme is "http", all within
// `limit` and given up as soon as ctx is done.
asio::awaitable<std::pair<std::unique_ptr<vorlen::Conn>, Error>> dialAPI(
    const APIAddress& addr, std::chrono::steady_clock::duration limit, vorlen::Context& ctx) {
  const auto deadline = vorlen::Deadline(limit);
  tcp::socket socket(co_await asio::this_coro::executor);
  if (ErrorCode err = co_await dialTCP(socket, addr.name, addr.dialPort(), deadline, &ctx)) {
    co_return std::pair{nullptr, Error(err)};
  }
  setKeepAlive(socket);
  if (addr.plain)
    co_return std::pair{std::make_unique<vorlen::TcpConn>(std::move(socket)), Error()};

  auto tls = std::make_unique<TlsConn>(newTLSContext(), std::move(socket));
  tls->KeepBuffers();  // the one connection every tunnelled byte crosses
  SSL* h = tls->Native();
  if (Error err = setPeerName(h, addr)) {
    tls->Close();
    co_return std::pair{nullptr, err};
  }
  static constexpr unsigned char alpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(h, alpn, sizeof alpn - 1);
  ErrorCode err =
      co_await vorlen::WithDeadline(tls->Handshake(TlsConn::Role::kClient), deadline, &ctx);
  if (err) {
    const long verify = SSL_get_verify_result(h);
    tls->Close();
    if (verify != X509_V_OK) {
      co_return std::pair{nullptr, Error::Wrap(std::string("tls: certificate verify failed: ") +
                                                   X509_verify_cert_error_string(verify),
                                               err)};
    }
    co_return std::pair{nullptr, Error(err)};
  }
  co_return std::pair{std::move(tls), Error()};
}

// Passes reads through to the API connection and keeps a copy of the bytes they gave, so
// that the answer's status line can be quoted as sent after the parser has taken it in.
class recordingConn : public vorlen::Conn {
 public:
  explicit recordingConn(vorlen::Conn& c) : c_(c) {}

  asio::any_io_executor Executor() override { return c_.Executor(); }
  asio::awaitable<vorlen::IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto r = co_await c_.ReadSome(buf);
    seen_.append(static_cast<const char*>(buf.data()), r.n);
    co_return r;
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    return c_.Write(bufs);
  }
  void Close() override { c_.Close(); }
  // Every byte read so far, from the first.
  const std::string& Seen() const { return seen_; }

 private:
  vorlen::Conn& c_;
  std::string seen_;
};

// Reads the answer's status line and header block. A connection that ends before the
// block is complete is IoErrc::kUnexpectedEOF.
asio::awaitable<ErrorCode> readAnswerHead(vorlen::Conn& conn, beast::flat_buffer& buf,
                                          http::response_parser<http::buffer_body>& p) {
  ErrorCode err = co_await vorlen::ReadHeader(conn, buf, p);
  if (err == vorlen::IoErrc::kEOF || err == http::error::partial_message) {
    err = vorlen::IoErrc::kUnexpectedEOF;
  }
  co_return err;
}

// Reads a refusal's body into the parser's body buffer until the body ends or the buffer
// is full. What arrived before a failure stays in the buffer.
asio::awaitable<ErrorCode> readRefusalBody(vorlen::Conn& conn, beast::flat_buffer& buf,
                                           http::response_parser<http::buffer_body>& p) {
  while (!p.is_done() && p.get().body().size > 0) {
    if (ErrorCode err = co_await vorlen::ReadSome(conn, buf, p)) co_return err;
  }
  co_return ErrorCode{};
}

}  // namespace

asio::awaitable<std::pair<std::shared_ptr<Tunnel>, Error>> Connect(vorlen::Context& ctx,
                                                                   Options opts) {
  return Connect(ctx, std::move(opts), ConnectLimits{});
}

asio::awaitable<std::pair<std::shared_ptr<Tunnel>, Error>> Connect(vorlen::Context& ctx,
                                                                   Options opts,
                                                                   ConnectLimits limits) {
  using Result = std::pair<std::shared_ptr<Tunnel>, Error>;
  if (opts.Port < 1 || opts.Port > 65535) {
    co_return Result{nullptr, Error::New("the local port must be between 1 and 65535")};
  }
  if (opts.Token.empty()) {
    co_return Result{nullptr,
                     Error::New("no tunnel token: run `vorlen login` or set VORLEN_TOKEN")};
  }
  const auto addr = parseAPIAddress(opts.API);
  if (!addr) co_return Result{nullptr, Error::New("bad API address " + vorlen::Quote(opts.API))};

  auto [conn, dialErr] = co_await dialAPI(*addr, limits.dial, ctx);
  if (dialErr) {
    co_return Result{
        nullptr,
        Error::Wrap("could not reach " + addr->hostPort() + ": " + dialErr.Text(), dialErr)};
  }

  const std::string request = composeUpgradeRequest(*addr, opts);

  // One deadline bounds the whole exchange: the request written, the answer's header
  // block read and, for a refusal, its body. A step that it cuts short is cancelled, and
  // on any failure the connection is closed. Cancelling ctx does not cut it short.
  const auto deadline = vorlen::Deadline(limits.handshake);

  const std::array request_bufs{asio::const_buffer(request.data(), request.size())};
  if (ErrorCode err = co_await vorlen::WithDeadline(conn->Write(request_bufs), deadline)) {
    conn->Close();
    co_return Result{nullptr, Error(err)};
  }

  co_return co_await readUpgradeAnswer(std::move(conn), std::move(opts), deadline);
}

asio::awaitable<std::pair<std::shared_ptr<Tunnel>, Error>> readUpgradeAnswer(
    std::unique_ptr<vorlen::Conn> conn, Options opts,
    std::chrono::steady_clock::time_point deadline) {
  using Result = std::pair<std::shared_ptr<Tunnel>, Error>;
  // The answer's status line and header block. Bytes read past the block stay in buf.
  beast::flat_buffer buf(answerHeaderLimit + vorlen::httpReadSize);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(answerHeaderLimit);
  recordingConn recorder(*conn);
  if (ErrorCode err =
          co_await vorlen::WithDeadline(readAnswerHead(recorder, buf, parser), deadline)) {
    conn->Close();
    co_return Result{nullptr, Error::Wrap("the API didn't answer: " + Error(err).Text(), err)};
  }

  const auto& answer = parser.get();
  if (answer.result_int() == 101) {
    const std::string url(answer["X-Vorlen-Tunnel-Url"]);
    const std::string id(answer["X-Vorlen-Tunnel-Id"]);
    // The session's first input is whatever arrived behind the header block.
    std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
    auto session = tunnelmux::Session::Client(
        std::make_unique<vorlen::ReplayConn>(std::move(rest), std::move(conn)));
    co_return Result{
        std::make_shared<Tunnel>(Tunnel::Token{}, url, id, std::move(opts), std::move(session)),
        Error()};
  }

  // At most errorBodyLimit bytes of the body; a failure or the deadline ends the read
  // quietly, keeping what arrived before it.
  std::string body(errorBodyLimit, '\0');
  parser.get().body().data = body.data();
  parser.get().body().size = body.size();
  co_await vorlen::WithDeadline(readRefusalBody(*conn, buf, parser), deadline);
  body.resize(body.size() - parser.get().body().size);
  conn->Close();
  refusalBody refusal = decodeRefusal(body);
  auto apiErr = std::make_shared<APIError>();
  apiErr->Status = answer.result_int();
  apiErr->Code = std::move(refusal.Code);
  apiErr->Message = refusal.Error.empty()
                        ? "the API refused the tunnel (" + statusText(recorder.Seen()) + ")"
                        : std::move(refusal.Error);
  co_return Result{nullptr, Error::Of(std::move(apiErr))};
}

}  // namespace tunnelclient
