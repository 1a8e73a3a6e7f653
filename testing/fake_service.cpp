/*
 * Runs a fake tunnel API on one executor, with all of its state in one shared State that the
 * FakeService object and every task it spawns hold. Each accepted API connection takes the next
 * scripted Reply, may do a TLS handshake, reads and records one request header block, and then
 * answers with canned bytes, silence or a close, or writes a 101. After a 101 the connection goes
 * to a new server session or to the raw queue. Each visitor connection becomes one stream of the
 * newest tunnel, copied both ways. The mutex guards what other threads read; everything else is
 * touched on the executor only, and close() ends it all and wakes waiters.
 */
#include "testing/fake_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/async.h"
#include "platform/copy.h"
#include "platform/replay_conn.h"
#include "platform/text.h"
#include "platform/tls_conn.h"
#include "tunnelmux/stream_conn.h"

namespace vorlen::testing {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using vorlen::TlsConn;

namespace {

// Most bytes of an upgrade request's header block, and of a visitor's first line.
constexpr std::size_t requestLimit = 64 * 1024;

// Strips spaces and tabs from both ends only, so " 3000\t" becomes "3000" while inner whitespace
// stays.
std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Splits on CRLF and stops at the first empty line; the first line gives method, target and
// version at its first two spaces. Later lines without a colon are skipped, and repeated fields
// are all kept. Example: "GET /tunnel HTTP/1.1" has spaces at 3 and 11, so target is substr(4, 7)
// = "/tunnel".
UpgradeRequest parseRequest(std::string raw) {
  UpgradeRequest req;
  std::string_view rest = raw;
  bool first = true;
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    // A last line without CRLF is taken whole and ends the loop.
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    if (line.empty()) break;
    if (first) {
      first = false;
      const auto sp1 = line.find(' ');
      // With no first space, searching from line.size() yields npos, so target and version stay
      // empty.
      const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
      req.method = std::string(line.substr(0, sp1));
      if (sp1 != std::string_view::npos)
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      if (sp2 != std::string_view::npos) req.version = std::string(line.substr(sp2 + 1));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is kept as sent and only the value is trimmed; both are copied before `raw` is
    // moved below.
    req.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trimOWS(line.substr(colon + 1))));
  }
  // Moved only here, after the loop, because `rest` and `line` are views into `raw`.
  req.raw = std::move(raw);
  return req;
}

asio::awaitable<ErrorCode> writeAll(Conn& c, std::string_view bytes) {
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_return co_await c.Write(bufs);
}

// Reads into `buf` until it holds `marker`; returns the offset just past the marker, or
// nullopt on an error or when `limit` bytes came without it.
asio::awaitable<std::optional<std::size_t>> readUntil(Conn& c, std::string& buf,
                                                      std::string_view marker) {
  std::array<char, 4096> chunk;
  for (;;) {
    // Checked before each read, so bytes already in `buf` count, and a marker found at or past the
    // limit still succeeds.
    if (auto at = buf.find(marker); at != std::string::npos) co_return at + marker.size();
    if (buf.size() >= requestLimit) co_return std::nullopt;
    auto r = co_await c.ReadSome(asio::buffer(chunk));
    // Bytes that came with an error are kept; the loop gives up only on an error with no bytes.
    buf.append(chunk.data(), r.n);
    if (r.err && r.n == 0) co_return std::nullopt;
  }
}

// Reads until the peer closes or the connection is closed here.
asio::awaitable<void> drain(Conn& c) {
  // Discards every byte; it keeps a connection open until the peer or close() ends it.
  std::array<char, 4096> chunk;
  for (;;) {
    auto r = co_await c.ReadSome(asio::buffer(chunk));
    if (r.err) co_return;
  }
}

}  // namespace

// ---- Request records ------------------------------------------------------------------

std::string UpgradeRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    // The first match wins, so with a repeated field the later values are seen only through Count.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool UpgradeRequest::Has(std::string_view name) const { return Count(name) > 0; }

std::size_t UpgradeRequest::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields.begin(), fields.end(), [&](const auto& f) { return EqualFold(f.first, name); }));
}

// ---- Replies --------------------------------------------------------------------------

Reply Reply::Upgrade(std::optional<std::string> url, std::optional<std::string> id,
                     std::string trailing) {
  Reply r;
  // Turns off the service defaults, so upgradeAnswer sends `url` and `id` as given and omits
  // whichever is nullopt.
  r.defaultFields = false;
  r.url = std::move(url);
  r.id = std::move(id);
  r.trailing = std::move(trailing);
  return r;
}

Reply Reply::UpgradeRaw() {
  Reply r;
  // Kind stays kUpgrade; only the hand-off after the 101 changes.
  r.raw = true;
  return r;
}

Reply Reply::Raw(std::string bytes) {
  Reply r;
  r.kind = Kind::kRaw;
  r.bytes = std::move(bytes);
  return r;
}

Reply Reply::Refuse(int status, std::string_view reason, std::string_view body,
                    std::string_view contentType) {
  // Example: Refuse(401, "Unauthorized", "{\"error\":\"bad token\"}") gives "HTTP/1.1 401
  // Unauthorized", Content-Type application/json, Content-Length 21, a blank line and the body.
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bytes += "Content-Type: " + std::string(contentType) + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bytes += body;
  return Raw(std::move(bytes));
}

// ---- The service ----------------------------------------------------------------------

struct FakeService::State {
  State(const asio::any_io_executor& e, FakeServiceOptions o)
      : ex(e), opts(std::move(o)), acceptor(e), visitors(e), tunnelsChanged(e), rawConns(e, 64) {}

  asio::any_io_executor ex;
  const FakeServiceOptions opts;
  tcp::acceptor acceptor;  // the API listener
  tcp::acceptor visitors;  // the visitor listener, when started
  std::shared_ptr<ssl::context> tls;
  std::uint16_t port = 0;
  // Atomic because VisitorPort may read it from any thread while ListenVisitors writes it on the
  // executor.
  std::atomic<std::uint16_t> visitorPort{0};

  // Shared with other threads.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<Reply> script;
  std::vector<UpgradeRequest> requests;
  std::size_t connections = 0;

  // Touched on the executor only.
  std::vector<std::shared_ptr<tunnelmux::Session>> tunnels;  // every session, oldest first
  Cond tunnelsChanged;
  BoundedQueue<std::unique_ptr<Conn>> rawConns;
  std::list<Conn*> live;  // connections still handled by a task here, closed by Close
  bool closed = false;

  // Counts every accepted connection, including ones later closed at once or failing their
  // handshake; an empty script yields the default 101.
  Reply nextReply() {
    std::lock_guard lock(mu);
    ++connections;
    if (script.empty()) return Reply::Upgrade();
    Reply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  void record(UpgradeRequest req) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(req));
    changed.notify_all();
  }

  void close() {
    // Makes close() idempotent; the destructor and Close may both call it.
    if (closed) return;
    closed = true;
    ErrorCode ignored;
    // Listeners go first so no new connection arrives while the rest is being closed.
    acceptor.close(ignored);
    visitors.close(ignored);
    for (Conn* c : live) c->Close();
    for (auto& s : tunnels) s->Close();
    while (auto c = rawConns.TryPop()) (*c)->Close();
    // Closing the queue and notifying wake NextRawConn and WaitSession, which then see `closed`
    // and return.
    rawConns.Close();
    tunnelsChanged.NotifyAll();
  }
};

namespace {

using State = FakeService::State;

// Keeps a connection on the list that Close goes through while a task handles it.
class liveEntry {
 public:
  // A std::list keeps this iterator valid while other entries come and go. Declared after the Conn
  // it points to, the entry is erased before that Conn is destroyed.
  liveEntry(State& st, Conn* c) : st_(st), it_(st.live.insert(st.live.end(), c)) {}
  ~liveEntry() { release(); }
  // For when ownership moves on: a second call, or the destructor after it, does nothing.
  void release() {
    if (done_) return;
    done_ = true;
    st_.live.erase(it_);
  }

 private:
  State& st_;
  std::list<Conn*>::iterator it_;
  bool done_ = false;
};

std::string upgradeAnswer(const Reply& reply, const FakeServiceOptions& opts,
                          const UpgradeRequest& req) {
  std::optional<std::string> url = reply.url, id = reply.id;
  // With defaults, a request's resume field value is echoed as the URL; without one, the
  // configured URL is sent.
  if (reply.defaultFields) {
    const std::string resume = req.Get("X-Vorlen-Tunnel-Resume");
    url = resume.empty() ? opts.url : resume;
    id = opts.id;
  }
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: vorlen-tunnel/1\r\n";
  if (url) out += "X-Vorlen-Tunnel-Url: " + *url + "\r\n";
  if (id) out += "X-Vorlen-Tunnel-Id: " + *id + "\r\n";
  out += "\r\n";
  // Sent in the same write as the 101, right behind its blank line.
  out += reply.trailing;
  return out;
}

asio::awaitable<void> serveAPIConn(std::shared_ptr<State> st, tcp::socket socket) {
  // Taken before anything is read, so a scripted reply is used up even when the client fails
  // early.
  Reply reply = st->nextReply();
  if (reply.kind == Reply::Kind::kCloseAtOnce) {
    ErrorCode ignored;
    socket.close(ignored);
    co_return;
  }
  // No TLS here even when configured; the entry lets close() end the drain.
  if (reply.kind == Reply::Kind::kStallHandshake) {
    TcpConn tcp(std::move(socket));
    liveEntry entry(*st, &tcp);
    co_await drain(tcp);  // the client's hello is read and never answered
    co_return;
  }
  std::unique_ptr<Conn> conn;
  std::string serverName, alpnOffer;
  if (st->tls) {
    auto tls = std::make_unique<TlsConn>(st->tls, std::move(socket));
    liveEntry entry(*st, tls.get());
    // Lets selectALPN record the client's offer during the handshake; the pointer is cleared right
    // after it.
    SSL_set_app_data(tls->Native(), &alpnOffer);
    const ErrorCode err = co_await tls->Handshake(TlsConn::Role::kServer);
    SSL_set_app_data(tls->Native(), nullptr);
    // A failed handshake records no request, though it was counted in connections.
    if (err) co_return;
    const char* sni = SSL_get_servername(tls->Native(), TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) serverName = sni;
    conn = std::move(tls);
  } else {
    conn = std::make_unique<TcpConn>(std::move(socket));
  }

  liveEntry entry(*st, conn.get());
  std::string buf;
  auto end = co_await readUntil(*conn, buf, "\r\n\r\n");
  if (!end) co_return;
  // Bytes that arrived behind the blank line are kept and replayed ahead of the connection, so
  // frames sent right after the request are not lost.
  const std::string rest = buf.substr(*end);
  // Trimmed so the recorded `raw` is exactly the header block.
  buf.resize(*end);
  UpgradeRequest req = parseRequest(buf);
  req.serverName = std::move(serverName);
  req.alpnOffer = std::move(alpnOffer);

  switch (reply.kind) {
    case Reply::Kind::kRaw:
      st->record(std::move(req));
      co_await writeAll(*conn, reply.bytes);
      conn->Close();
      co_return;
    case Reply::Kind::kSilence:
      st->record(std::move(req));
      if (!reply.bytes.empty()) co_await writeAll(*conn, reply.bytes);
      co_await drain(*conn);
      co_return;
    case Reply::Kind::kCloseAfterRequest:
      st->record(std::move(req));
      conn->Close();
      co_return;
    default:
      break;
  }

  // Built before `req` is moved into record.
  const std::string answer = upgradeAnswer(reply, st->opts, req);
  st->record(std::move(req));
  const ErrorCode werr = co_await writeAll(*conn, answer);
  if (werr) co_return;
  // From here the session or the raw queue owns the connection, and close() reaches it through
  // them instead of `live`.
  entry.release();
  auto upgraded = std::make_unique<ReplayConn>(rest, std::move(conn));
  // If close() ran during the write, its loops are already over, so a new session or raw
  // connection would never be closed; it is dropped instead.
  if (st->closed) co_return;
  if (reply.raw) {
    st->rawConns.TryPush(std::move(upgraded));
    co_return;
  }
  // Sessions are kept oldest first; the notify wakes WaitSession.
  st->tunnels.push_back(tunnelmux::Session::Server(std::move(upgraded)));
  st->tunnelsChanged.NotifyAll();
}

asio::awaitable<void> acceptAPI(std::shared_ptr<State> st) {
  for (;;) {
    auto [err, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) {
      // Closing the acceptor aborts the pending accept; other errors just retry.
      if (st->closed || err == asio::error::operation_aborted) co_return;
      continue;  // e.g. too many open files: try again
    }
    // Each task holds the State, so it outlives the FakeService until the tasks end.
    asio::co_spawn(st->ex, serveAPIConn(st, std::move(socket)), asio::detached);
  }
}

// ---- Visitors -------------------------------------------------------------------------

struct visitorCopy {
  // Shared by the two copy tasks; each pushes one entry to `done` when its direction ends.
  visitorCopy(std::unique_ptr<TcpConn> v, std::shared_ptr<tunnelmux::Stream> s)
      : visitor(std::move(v)), stream(std::move(s)), done(visitor->Executor(), 2) {}
  std::unique_ptr<TcpConn> visitor;
  tunnelmux::StreamConn stream;
  BoundedQueue<int> done;
};

// Visitor to stream, ending with the stream's FIN.
asio::awaitable<void> visitorToStream(std::shared_ptr<visitorCopy> c) {
  co_await Copy(*c->visitor, c->stream);
  c->done.TryPush(1);
}

// Stream to visitor, ending with a half-close of the visitor's connection.
asio::awaitable<void> streamToVisitor(std::shared_ptr<visitorCopy> c) {
  co_await Copy(c->stream, *c->visitor);
  c->done.TryPush(1);
}

asio::awaitable<void> serveVisitor(std::shared_ptr<State> st, tcp::socket socket) {
  auto visitor = std::make_unique<TcpConn>(std::move(socket));
  std::string first;
  {
    liveEntry entry(*st, visitor.get());
    // The result is ignored: on an error or the size limit, whatever did arrive is still parsed,
    // and an empty line gives an empty method and path.
    co_await readUntil(*visitor, first, "\r\n");
  }
  // Method and path from the request line "METHOD PATH VERSION".
  const std::string_view line = std::string_view(first).substr(0, first.find("\r\n"));
  const auto sp1 = line.find(' ');
  const std::string method(line.substr(0, sp1));
  std::string path;
  if (sp1 != std::string_view::npos) {
    const auto sp2 = line.find(' ', sp1 + 1);
    // Example: "GET /a?b=1 HTTP/1.1" has spaces at 3 and 10, so path is substr(4, 6) = "/a?b=1";
    // with no second space, npos takes the rest.
    path = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1));
  }
  std::shared_ptr<tunnelmux::Stream> stream;
  // Only the newest tunnel is used, and only while it is open.
  if (!st->closed && !st->tunnels.empty() && !st->tunnels.back()->Closed().IsSet()) {
    const std::string meta = nlohmann::json{{"m", method}, {"p", path}}.dump();
    auto [s, err] =
        co_await st->tunnels.back()->Open(std::vector<std::uint8_t>(meta.begin(), meta.end()));
    if (!err) stream = std::move(s);
  }
  if (!stream) {
    co_await writeAll(*visitor,
                      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    visitor->Close();
    co_return;
  }
  // The bytes already read from the visitor are sent first, as Copy only sees later ones.
  if (!first.empty()) co_await stream->Write(asio::buffer(first));
  auto c = std::make_shared<visitorCopy>(std::move(visitor), stream);
  liveEntry entry(*st, c->visitor.get());
  asio::co_spawn(st->ex, visitorToStream(c), asio::detached);
  asio::co_spawn(st->ex, streamToVisitor(c), asio::detached);
  // Both directions must end before the visitor and stream are closed, so one finished half-close
  // does not cut the other.
  co_await c->done.Pop();
  co_await c->done.Pop();
  c->visitor->Close();
  co_await stream->Close();
}

asio::awaitable<void> acceptVisitors(std::shared_ptr<State> st) {
  for (;;) {
    auto [err, socket] = co_await st->visitors.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) {
      if (st->closed || err == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(st->ex, serveVisitor(st, std::move(socket)), asio::detached);
  }
}

// Notes the client's ALPN offer in the std::string that is the connection's app data,
// and picks "http/1.1" when it is offered.
int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // `in` is the client's list in wire form; app data is set only during handshakes in
  // serveAPIConn.
  if (auto* offer = static_cast<std::string*>(SSL_get_app_data(ssl))) {
    offer->assign(reinterpret_cast<const char*>(in), inlen);
  }
  // One length byte, then "http/1.1"; sizeof minus 1 drops the terminating NUL.
  static constexpr unsigned char ours[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no overlap, NOACK leaves ALPN out of the answer and the handshake goes on.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void listen(tcp::acceptor& a, std::uint16_t port) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  a.open(ep.protocol());
  // Lets a fixed port be bound again right after an earlier run; port 0 has the system pick one.
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
}

}  // namespace

FakeService::FakeService(const asio::any_io_executor& ex, FakeServiceOptions opts)
    : state_(std::make_shared<State>(ex, std::move(opts))) {
  auto& st = *state_;
  if (st.opts.tls) {
    st.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    st.tls->use_certificate_chain(asio::buffer(st.opts.tls->certPEM));
    st.tls->use_private_key(asio::buffer(st.opts.tls->keyPEM), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(st.tls->native_handle(), selectALPN, nullptr);
  }
  listen(st.acceptor, st.opts.port);
  // Read back so that a requested port 0 becomes the real one.
  st.port = st.acceptor.local_endpoint().port();
  asio::co_spawn(ex, acceptAPI(state_), asio::detached);
}

FakeService::~FakeService() { state_->close(); }

std::uint16_t FakeService::Port() const { return state_->port; }

std::string FakeService::URL() const {
  // Host name form with TLS, as IP literals are not sent as SNI.
  if (state_->tls) return "https://localhost:" + std::to_string(state_->port);
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeService::Script(Reply r) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(r));
}

std::vector<UpgradeRequest> FakeService::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool FakeService::WaitForRequests(std::size_t n,
                                  std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate form copes with spurious wakeups and returns true at once when enough requests
  // are in.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

std::size_t FakeService::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::uint16_t FakeService::VisitorPort() const { return state_->visitorPort; }

void FakeService::DropConnection() {
  // Posted because `tunnels` is touched on the executor only.
  asio::post(state_->ex, [st = state_] {
    if (st->tunnels.empty()) return;
    st->tunnels.back()->Close();
  });
}

std::uint16_t FakeService::ListenVisitors(std::uint16_t port) {
  listen(state_->visitors, port);
  state_->visitorPort = state_->visitors.local_endpoint().port();
  asio::co_spawn(state_->ex, acceptVisitors(state_), asio::detached);
  return state_->visitorPort;
}

std::shared_ptr<tunnelmux::Session> FakeService::Session() const {
  return state_->tunnels.empty() ? nullptr : state_->tunnels.back();
}

// Example: count 2 waits for the second tunnel and returns tunnels[1]; if close() comes first,
// returns null.
asio::awaitable<std::shared_ptr<tunnelmux::Session>> FakeService::WaitSession(std::size_t count) {
  auto st = state_;
  while (st->tunnels.size() < count && !st->closed) {
    co_await st->tunnelsChanged.Wait();
  }
  co_return st->tunnels.size() >= count ? st->tunnels[count - 1] : nullptr;
}

asio::awaitable<std::unique_ptr<Conn>> FakeService::NextRawConn() {
  auto st = state_;
  auto c = co_await st->rawConns.Pop();
  // An empty result means the queue was closed, and yields null.
  co_return c ? std::move(*c) : nullptr;
}

void FakeService::Close() { state_->close(); }

// ---- On a thread of its own -----------------------------------------------------------

FakeServiceThread::FakeServiceThread(FakeServiceOptions opts, bool visitors) {
  // Built before the thread starts, so setup runs with nothing else on the io_context.
  service_ = std::make_unique<FakeService>(ioc_.get_executor(), std::move(opts));
  if (visitors) service_->ListenVisitors();
  thread_ = std::thread([this] {
    // The work guard keeps run() from returning while no work is queued.
    auto guard = asio::make_work_guard(ioc_);
    ioc_.run();
  });
}

FakeServiceThread::~FakeServiceThread() {
  // close() touches executor-only state, so it runs on the service's thread before the loop stops.
  Run([this] { service_->Close(); });
  ioc_.stop();
  thread_.join();
  // Destroyed only after the thread has ended, so no handler runs against it.
  service_.reset();
}

void FakeServiceThread::post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }

}  // namespace vorlen::testing
