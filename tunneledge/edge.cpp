// The edge's lifecycle and its API side: listeners, the upgrade exchange, and the life of
// each tunnel's session.
#include "tunneledge/edge.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <ctime>

#include "platform/deadline.h"
#include "platform/http_read.h"
#include "platform/quote.h"
#include "platform/replay_conn.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "platform/tls_conn.h"
#include "tunneledge/edge_state.h"
#include "tunneledge/http_rules.h"
#include "tunneledge/names.h"

namespace tunneledge {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using vorlen::Error;
using vorlen::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

// An error's text with its first letter in lower case, as every message here is written.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "host:port", ":port" (every interface) or "[v6]:port" as an endpoint. Host names other
// than "localhost" are not looked up: a listener is bound to an address.
std::optional<tcp::endpoint> parseListenAddr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const auto port = vorlen::ParseDecimal(addr.substr(colon + 1), 0, 65535);
  if (!port) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  ErrorCode ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(*port));
}

Error listenOn(std::optional<tcp::acceptor>& acc, const asio::any_io_executor& ex,
               const std::string& addr) {
  const auto ep = parseListenAddr(addr);
  if (!ep) return Error::New("bad listen address " + vorlen::Quote(addr) + " (want host:port)");
  acc.emplace(ex);
  ErrorCode ec;
  acc->open(ep->protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.reset();
    return Error::Wrap("listen tcp " + addr + ": " + lowerFirst(ec.message()), ec);
  }
  return {};
}

}  // namespace

bool isParseError(const ErrorCode& err) {
  return err.category() == http::make_error_code(http::error::bad_target).category() &&
         err != http::error::end_of_stream;
}

namespace {

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::abort();  // without randomness ids would be guessable; nothing sensible is left
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Logs a task that ended by an exception: a bug, but one that must not pass unseen.
struct logFailure {
  std::shared_ptr<Edge::State> st;
  const char* what;
  void operator()(const std::exception_ptr& e) const {
    if (!e) return;
    st->logLine(std::string("internal error in ") + what + ": " + vorlen::DescribeException(e));
  }
};

}  // namespace

// ---- Edge -------------------------------------------------------------------------------

Edge::Edge(const asio::any_io_executor& ex, EdgeOptions opts, std::ostream& log)
    : st_(std::make_shared<State>(ex, std::move(opts), log)) {}

Edge::~Edge() { Shutdown(); }

Error Edge::Listen() {
  State& st = *st_;
  if (Error err = st.reloadTokens()) return err;
  if (!st.opts.tlsCert.empty() || !st.opts.tlsKey.empty()) {
    if (st.opts.tlsCert.empty() || st.opts.tlsKey.empty()) {
      return Error::New("--tls-cert and --tls-key go together");
    }
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // Of the TLS 1.3 suites a client offers, AES-128-GCM first: the suite every TLS 1.3
    // peer must have, and the cheapest per byte with the processor's AES instructions, which
    // every tunnelled byte pays on both sides.
    SSL_CTX_set_ciphersuites(ctx->native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    ErrorCode ec;
    ctx->use_certificate_chain_file(st.opts.tlsCert, ec);
    if (ec)
      return Error::Wrap("tls certificate " + st.opts.tlsCert + ": " + lowerFirst(ec.message()),
                         ec);
    ctx->use_private_key_file(st.opts.tlsKey, ssl::context::pem, ec);
    if (ec) return Error::Wrap("tls key " + st.opts.tlsKey + ": " + lowerFirst(ec.message()), ec);
    st.tls = std::move(ctx);
  }
  if (Error err = listenOn(st.api, st.ex, st.opts.apiAddr)) return err;
  if (Error err = listenOn(st.http, st.ex, st.opts.httpAddr)) {
    st.api.reset();
    return err;
  }
  return {};
}

void Edge::Start() {
  auto st = st_;
  asio::co_spawn(
      st->ex, [st] { return st->acceptLoop(true); }, logFailure{st, "API listener"});
  asio::co_spawn(
      st->ex, [st] { return st->acceptLoop(false); }, logFailure{st, "visitor listener"});
}

void Edge::Shutdown() {
  State& st = *st_;
  if (st.stopped) return;
  st.stopped = true;
  ErrorCode ignored;
  if (st.api) st.api->close(ignored);
  if (st.http) st.http->close(ignored);
  // Closing ends every pending read and write; the handlers then unwind by themselves.
  const auto conns = st.conns;
  for (auto* c : conns) c->Close();
  const auto tunnels = st.tunnels;
  for (const auto& t : tunnels) {
    st.registry->Release(t->host, t.get());
    t->session->Close();
  }
}

std::uint16_t Edge::APIPort() const { return st_->api ? st_->api->local_endpoint().port() : 0; }
std::uint16_t Edge::HTTPPort() const { return st_->http ? st_->http->local_endpoint().port() : 0; }
std::string Edge::APIURL() const {
  const auto ep = st_->api->local_endpoint();
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  if (ep.address().is_unspecified()) host = "127.0.0.1";
  return st_->scheme() + "://" + host + ":" + std::to_string(ep.port());
}
std::size_t Edge::Tunnels() const { return st_->tunnels.size(); }

// ---- State ------------------------------------------------------------------------------

void Edge::State::logLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  log << (std::string(stamp) + "  " + text + "\n") << std::flush;
}

Error Edge::State::reloadTokens() {
  if (opts.tokensPath.empty()) return {};
  struct stat now {};
  const bool exists = ::stat(opts.tokensPath.c_str(), &now) == 0;
  if (tokensLoaded && exists && now.st_mtim.tv_sec == tokensStamp.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == tokensStamp.st_mtim.tv_nsec && now.st_size == tokensStamp.st_size &&
      now.st_ino == tokensStamp.st_ino) {
    return {};
  }
  auto [store, err] = TokenStore::Load(opts.tokensPath);
  if (err) {
    if (tokensLoaded) {
      logLine("tokens: " + err.Text() + " (keeping the tokens read before)");
      tokensStamp = now;  // say it once per change of the file
      return {};
    }
    return Error::Wrap("tokens: " + err.Text(), err);
  }
  tokens = std::move(store);
  tokensStamp = now;
  tokensLoaded = true;
  return {};
}

asio::awaitable<void> Edge::State::acceptLoop(bool apiSide) {
  auto self = shared_from_this();
  auto& acc = apiSide ? *api : *http;
  asio::steady_timer pause(ex);
  while (!stopped) {
    auto [ec, socket] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped) break;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a little
      // instead of spinning, and go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(
        ex,
        [self, s = std::move(socket), apiSide]() mutable {
          return self->serveConn(std::move(s), apiSide);
        },
        logFailure{self, apiSide ? "API connection" : "visitor connection"});
  }
}

asio::awaitable<void> Edge::State::serveConn(tcp::socket socket, bool apiSide) {
  auto self = shared_from_this();
  ErrorCode ec;
  const auto ep = socket.remote_endpoint(ec);
  const std::string remote = ec ? "unknown" : ep.address().to_string();
  socket.set_option(tcp::no_delay(true), ec);
  std::unique_ptr<vorlen::Conn> conn;
  // Without visitor TLS a proxy in front has already ended the visitors' TLS.
  if (tls && (apiSide || opts.visitorTLS)) {
    auto tlsConn = std::make_unique<vorlen::TlsConn>(tls, std::move(socket));
    if (apiSide) tlsConn->KeepBuffers();  // a tunnel's connection carries all its traffic
    ConnTracker tracked(*this, tlsConn.get());
    if (co_await vorlen::WithDeadline(tlsConn->Handshake(vorlen::TlsConn::Role::kServer),
                                      vorlen::Deadline(opts.headerTimeout))) {
      tlsConn->Close();
      co_return;
    }
    conn = std::move(tlsConn);
  } else {
    conn = std::make_unique<vorlen::TcpConn>(std::move(socket));
  }
  if (stopped) co_return;
  if (apiSide) {
    co_await serveAPI(std::move(conn), remote);
  } else {
    co_await serveVisitor(std::move(conn), remote);
  }
}

// ---- The upgrade exchange ---------------------------------------------------------------

namespace {

// The outcome of an upgrade request: a refusal (status, message, code), or the settings of
// a new tunnel.
struct upgradeDecision {
  int status = 0;
  std::string message, code;
  std::shared_ptr<EdgeTunnel> tunnel;
};

// Sends one ping; `inFlight` is cleared once the write is over.
asio::awaitable<void> sendPing(std::shared_ptr<tunnelmux::Session> s,
                               std::shared_ptr<bool> inFlight) {
  co_await s->Ping();  // a failed write ends the session by itself
  *inFlight = false;
}

upgradeDecision refuse(int status, std::string message, std::string code) {
  return {status, std::move(message), std::move(code), nullptr};
}

}  // namespace

asio::awaitable<void> Edge::State::serveAPI(std::unique_ptr<vorlen::Conn> conn,
                                            std::string remote) {
  auto self = shared_from_this();
  ConnTracker tracked(*this, conn.get());
  beast::flat_buffer buf(opts.headerLimit + vorlen::httpReadSize);
  http::request_parser<http::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
  const ErrorCode readErr = co_await vorlen::WithDeadline(vorlen::ReadHeader(*conn, buf, p),
                                                          vorlen::Deadline(opts.headerTimeout));
  const auto send = [&](const std::string& bytes) -> asio::awaitable<ErrorCode> {
    const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
    co_return co_await vorlen::WithDeadline(conn->Write(bufs),
                                            vorlen::Deadline(opts.headerTimeout));
  };
  if (readErr) {
    if (readErr == http::error::header_limit) {
      co_await send(Refusal(431, "the request's header block is too large", "header_too_large"));
    } else if (isParseError(readErr)) {
      co_await send(Refusal(400, "malformed HTTP request", "bad_request"));
    }
    conn->Close();
    co_return;
  }

  const auto& req = p.get();
  const auto decide = [&]() -> upgradeDecision {
    const std::string target(req.target());
    if (target.substr(0, target.find('?')) != "/tunnel/v1/connect") {
      return refuse(404, "no such API endpoint: " + vorlen::Quote(target), "not_found");
    }
    if (req.method() != http::verb::get ||
        !vorlen::EqualFold(req[http::field::upgrade], "vorlen-tunnel/1") ||
        !http::token_list(req[http::field::connection]).exists("upgrade")) {
      return refuse(400,
                    "not a tunnel upgrade: send GET with Connection: Upgrade and "
                    "Upgrade: vorlen-tunnel/1",
                    "not_upgrade");
    }
    const std::string_view authz(req[http::field::authorization].data(),
                                 req[http::field::authorization].size());
    if (authz.size() < 7 || !vorlen::EqualFold(authz.substr(0, 7), "bearer ")) {
      return refuse(401, "no tunnel token given: run `vorlen login` with a token from this service",
                    "unauthorized");
    }
    std::string_view token = authz.substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    reloadTokens();
    const auto entry = tokens.Find(token);
    if (!entry) {
      return refuse(401,
                    "this tunnel token is not valid here: ask the operator of this service "
                    "for a token and run `vorlen login`",
                    "unauthorized");
    }
    const std::string portText(req["X-Vorlen-Tunnel-Port"]);
    const auto port = vorlen::ParseDecimal(portText, 1, 65535);
    if (!port) {
      return refuse(400,
                    "bad X-Vorlen-Tunnel-Port " + vorlen::Quote(portText) +
                        ": want a port between 1 and 65535",
                    "bad_port");
    }
    const std::string auth(req["X-Vorlen-Tunnel-Auth"]);
    if (!auth.empty() && auth.find(':') == std::string::npos) {
      return refuse(400, "bad X-Vorlen-Tunnel-Auth: want user:password", "bad_auth");
    }
    const auto now = Clock::now();
    const std::string name = vorlen::ToLowerASCII(req["X-Vorlen-Tunnel-Name"]);
    if (!name.empty() && !ValidName(name)) {
      return refuse(400,
                    "bad tunnel name " + vorlen::Quote(name) +
                        ": use up to 40 letters, digits and inner hyphens",
                    "bad_name");
    }
    const std::string wanted =
        name.empty() ? std::string() : TunnelHost(name, entry->Workspace, opts.domain);
    // A client that lost its connection may reconnect before this side has noticed the
    // loss. When it asks for its address back and the tunnel still holding it is one of
    // the same token, that old tunnel is the client's own dead one: it is replaced.
    const auto resume = ResumeHost(req["X-Vorlen-Tunnel-Resume"], entry->Workspace, opts.domain);
    std::shared_ptr<EdgeTunnel> replaced;
    if (resume && (wanted.empty() || wanted == *resume)) {
      const auto holder = registry->Lookup(*resume, now).live;
      if (holder && holder->owner == entry->Hash) replaced = holder;
    }
    if (!replaced && registry->LiveCount(entry->Hash) >= opts.tunnelsPerToken) {
      return refuse(429,
                    "too many tunnels for this token (at most " +
                        std::to_string(opts.tunnelsPerToken) + " at once)",
                    "too_many_tunnels");
    }
    if (replaced) {
      registry->Release(replaced->host, replaced.get());
      replaced->replaced = true;
      if (replaced->session) replaced->session->Close();
    }

    auto t = std::make_shared<EdgeTunnel>();
    t->owner = entry->Hash;
    t->workspace = entry->Workspace;
    t->remote = remote;
    t->auth = auth;
    t->port = *port;
    t->preserveHost = vorlen::EqualFold(req["X-Vorlen-Tunnel-Host-Header"], "preserve");
    t->id = "tun_" + randomHex(8);

    if (!name.empty()) {
      const std::string& host = wanted;
      if (registry->Claim(host, entry->Hash, t, now) != ClaimResult::kClaimed) {
        return refuse(409, "the name " + vorlen::Quote(name) + " is in use by another tunnel",
                      "name_taken");
      }
      t->host = host;
      return {0, {}, {}, t};
    }
    if (resume) {
      if (registry->Claim(*resume, entry->Hash, t, now) == ClaimResult::kClaimed) {
        t->host = *resume;
        return {0, {}, {}, t};
      }
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string candidate = RandomName();
      if (attempt >= 8) candidate += "-" + std::to_string(attempt * 37 % 1000);
      const std::string host = TunnelHost(candidate, entry->Workspace, opts.domain);
      if (registry->Free(host, now) &&
          registry->Claim(host, entry->Hash, t, now) == ClaimResult::kClaimed) {
        t->host = host;
        return {0, {}, {}, t};
      }
    }
    return refuse(503, "no free public address; try again", "no_address");
  };

  upgradeDecision d = decide();
  if (!d.tunnel) {
    co_await send(Refusal(d.status, d.message, d.code));
    conn->Close();
    co_return;
  }
  auto t = d.tunnel;
  t->url = PublicURL(scheme(), t->host,
                     opts.publicPort != 0 ? opts.publicPort : http->local_endpoint().port());
  if (stopped || co_await send(UpgradeAnswer(t->url, t->id)) || t->replaced) {
    registry->Release(t->host, t.get());
    conn->Close();
    co_return;
  }
  // From here on the session owns the connection; bytes the client sent right behind its
  // request are the session's first input.
  tracked.Forget();
  const auto leftover = buf.data();
  std::string rest(static_cast<const char*>(leftover.data()), leftover.size());
  t->session = tunnelmux::Session::Server(
      std::make_unique<vorlen::ReplayConn>(std::move(rest), std::move(conn)));
  tunnels.insert(t);
  co_await runTunnel(t);
}

// Keeps the tunnel's session alive and watched: a ping every period, and the end of the
// session when nothing at all has come from the client for deadPeer. On the end, the
// address stays reserved for the token for the grace period.
asio::awaitable<void> Edge::State::runTunnel(std::shared_ptr<EdgeTunnel> t) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  logLine("tunnel up    " + t->url + "  workspace " + t->workspace + "  from " + t->remote);
  asio::steady_timer ticker(ex);
  auto inFlight = std::make_shared<bool>(false);
  while (!t->session->Closed().IsSet()) {
    ticker.expires_after(opts.pingPeriod);
    auto r = co_await (t->session->Closed().Wait() ||
                       ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) break;
    if (std::chrono::system_clock::now() - t->session->LastActivity() > opts.deadPeer) {
      t->session->Close();
      break;
    }
    if (!*inFlight) {
      // A ping of its own: a connection that takes no data must not stall this watch.
      *inFlight = true;
      vorlen::Spawn(ex, sendPing(t->session, inFlight),
                    [s = t->session](const std::exception_ptr& e) { s->Fail(e); });
    }
  }
  const ErrorCode why = t->session->Err();
  tunnels.erase(t);
  if (!stopped) registry->ReserveOnDrop(t->host, t.get(), Clock::now(), opts.grace);
  std::string reason = why == tunnelmux::ErrSessionClosed ? "closed" : vorlen::Error(why).Text();
  if (t->replaced) reason = "replaced by a reconnection of the same client";
  if (std::chrono::system_clock::now() - t->session->LastActivity() > opts.deadPeer) {
    reason =
        "no word from the client for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.deadPeer).count()) +
        "s";
  }
  logLine("tunnel down  " + t->url + "  workspace " + t->workspace + "  from " + t->remote + "  (" +
          reason + ")");
}

}  // namespace tunneledge
