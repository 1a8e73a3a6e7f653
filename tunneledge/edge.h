// vorlen-edge: the service side of vorlen tunnels, as a library.
//
// Two listeners on one io_context. The API listener takes `vorlen tunnel` clients: each
// connection asks for an upgrade to the multiplexer with a bearer token; on success it gets
// a public address and becomes a server-side session. The visitor listener takes HTTP/1.1
// requests, finds the tunnel by the Host header and sends each request down a stream of its
// own; the answer streams back, and the visitor's connection stays open for the next
// request when the answer's framing allows it.
//
//   asio::io_context ioc;
//   EdgeOptions opts;                          // loopback, domain "localhost"
//   opts.tokensPath = "tokens";
//   Edge edge(ioc.get_executor(), opts, std::cout);
//   if (vorlen::Error err = edge.Listen()) ...  // "listen tcp 127.0.0.1:8080: address in use"
//   edge.Start();
//   ... edge.Shutdown();                       // closes listeners and every connection
//   ioc.run();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "platform/error.h"

namespace tunneledge {

struct EdgeOptions {
  std::string apiAddr = "127.0.0.1:8700";   // where `vorlen tunnel` connects
  std::string httpAddr = "127.0.0.1:8080";  // where visitors connect
  std::string domain = "localhost";         // public hosts are <name>-<workspace>.<domain>
  std::uint16_t publicPort = 0;             // port in public URLs; 0: the visitor port
  std::string tlsCert, tlsKey;              // PEM files: both listeners speak TLS
  bool visitorTLS = true;                   // false: visitors get plain HTTP even with tlsCert
  std::string tokensPath;                   // the tokens file; re-read when it changes
  std::string tokenPrefix = "vlt_";         // tokens without it are refused at once
  std::chrono::steady_clock::duration grace = std::chrono::seconds(60);  // reserved after a drop
  std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(20);
  std::chrono::steady_clock::duration deadPeer = std::chrono::seconds(60);  // silence that drops
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);   // keep-alive idle
  std::chrono::steady_clock::duration answerTimeout = std::chrono::minutes(5);  // first answer byte
  std::size_t headerLimit = 64 * 1024;  // request header block; more is 431
  std::size_t streamsPerTunnel = 256;   // requests in flight per tunnel; more is 503
  std::size_t tunnelsPerToken = 10;     // live tunnels per token; more is 429
};

class Edge {
 public:
  Edge(const boost::asio::any_io_executor& ex, EdgeOptions opts, std::ostream& log);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // Reads the tokens file and binds both listeners. The error names what failed
  // ("listen tcp 127.0.0.1:8080: address already in use", "tokens: ...").
  vorlen::Error Listen();
  // Starts accepting on both listeners.
  void Start();
  // Closes the listeners, every session and every visitor connection; the io_context then
  // runs out of work. Safe to call twice.
  void Shutdown();

  std::uint16_t APIPort() const;
  std::uint16_t HTTPPort() const;
  // "http://127.0.0.1:8700" (or https), as a client's --api / VORLEN_API.
  std::string APIURL() const;
  // Live tunnels right now.
  std::size_t Tunnels() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tunneledge
