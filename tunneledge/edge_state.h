// The inside of an Edge, shared by its API side (edge.cpp) and its visitor side
// (visitor.cpp). Everything here runs on the edge's one io_context thread.
#pragma once

#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>

#include "platform/conn.h"
#include "tunneledge/edge.h"
#include "tunneledge/registry.h"
#include "tunneledge/tokens.h"
#include "tunnelmux/mux.h"

namespace tunneledge {

namespace asio = boost::asio;

// One connected tunnel.
class EdgeTunnel {
 public:
  std::string host;           // public host, lower case
  std::string url;            // public URL handed to the client
  std::string id;             // tunnel id handed to the client
  std::string owner;          // hash of the token that made it
  std::string workspace;      // the token's workspace
  std::string remote;         // the client's address, for the console
  std::string auth;           // "user:pass" visitors must give; empty for none
  bool preserveHost = false;  // pass the visitor's Host through instead of localhost:<port>
  std::int64_t port = 0;      // the client's local port, for the rewritten Host
  std::shared_ptr<tunnelmux::Session> session;
  std::size_t inFlight = 0;  // visitor requests using a stream right now
  bool replaced = false;     // a reconnection of the same client took its address over
};

struct Edge::State : std::enable_shared_from_this<Edge::State> {
  State(const asio::any_io_executor& e, EdgeOptions o, std::ostream& l)
      : ex(e), opts(std::move(o)), log(l) {}

  asio::any_io_executor ex;
  const EdgeOptions opts;
  std::ostream& log;  // console: one line per event, each in one write
  std::optional<asio::ip::tcp::acceptor> api, http;
  // Set when the API listener speaks TLS; the visitor listener too unless opts.visitorTLS
  // is off. Public addresses say https either way.
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<Registry> registry = std::make_unique<MemoryRegistry>();
  TokenStore tokens;
  struct stat tokensStamp {};  // of the tokens file when it was last read
  bool tokensLoaded = false;
  std::unordered_set<vorlen::Conn*> conns;        // open connections not yet in a session
  std::set<std::shared_ptr<EdgeTunnel>> tunnels;  // live tunnels
  bool stopped = false;

  // Writes one console line, stamped with the UTC time.
  void logLine(const std::string& text);
  // Re-reads the tokens file when it changed since the last read; a file that became
  // unreadable keeps the tokens read before and says so once.
  vorlen::Error reloadTokens();

  asio::awaitable<void> acceptLoop(bool apiSide);
  asio::awaitable<void> serveConn(asio::ip::tcp::socket socket, bool apiSide);
  asio::awaitable<void> serveAPI(std::unique_ptr<vorlen::Conn> conn, std::string remote);
  asio::awaitable<void> runTunnel(std::shared_ptr<EdgeTunnel> t);
  asio::awaitable<void> serveVisitor(std::unique_ptr<vorlen::Conn> conn, std::string remote);
  std::string scheme() const { return tls ? "https" : "http"; }
};

// Whether err is Beast's verdict on a malformed message (as opposed to the connection
// failing or ending).
bool isParseError(const vorlen::ErrorCode& err);

// Keeps a connection in the set that Shutdown closes, for as long as it is alive here.
class ConnTracker {
 public:
  ConnTracker(Edge::State& st, vorlen::Conn* c) : st_(st), c_(c) { st_.conns.insert(c_); }
  ~ConnTracker() { Forget(); }
  void Forget() {
    if (c_ != nullptr) st_.conns.erase(c_);
    c_ = nullptr;
  }
  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

 private:
  Edge::State& st_;
  vorlen::Conn* c_;
};

}  // namespace tunneledge
