// A fake of the service's API for tests and for trying the client by hand: it listens on
// 127.0.0.1 (plain TCP, or TLS with a throwaway certificate), records every upgrade
// request, answers each connection from a script of canned replies (by default a 101 with
// a public URL and an ID), and runs our own server-side session over each upgraded
// connection so that tests can open streams towards the client.
//
// In-process, on the test's io_context:
//   vorlen::testing::FakeService api(ioc.get_executor());
//   api.Script(Reply::Refuse(401, "Unauthorized", R"({"error":"bad token"})"));
//   opts.API = api.URL();                               // "http://127.0.0.1:PORT"
//   ... Connect ...
//   api.Requests()[0].Get("X-Vorlen-Tunnel-Port");      // "3000"
//   auto session = co_await api.WaitSession();          // the server side of the tunnel
//   auto [stream, err] = co_await session->Open(vorlen::testing::Bytes(R"({"m":"GET","p":"/"})"));
//
// On a thread of its own, beside a client run as a separate process:
//   vorlen::testing::FakeServiceThread api({}, /*visitors=*/true);
//   run "VORLEN_API=" + api.Service().URL() + " build/vorlen tunnel 8000"
//   connect to 127.0.0.1:api.Service().VisitorPort() and send an HTTP request
//   api.Service().WaitForRequests(2, 5s);               // a reconnection arrived
//   api.Run([&] { api.Service().DropConnection(); });   // the client sees a lost connection
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/conn.h"
#include "testing/tls_certs.h"
#include "tunnelmux/mux.h"

namespace vorlen::testing {

// One upgrade request as the fake service received it.
struct UpgradeRequest {
  std::string raw;  // every byte up to and including the empty line
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order received
  // TLS only: the server name the client sent (SNI), and its ALPN offer in wire form
  // (each protocol preceded by its length byte).
  std::string serverName;
  std::string alpnOffer;

  // The first value of the field, matched without regard to case; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many times the field occurs.
  std::size_t Count(std::string_view name) const;
};

// One canned behaviour for one connection attempt, taken from the script in order.
struct Reply {
  enum class Kind {
    kUpgrade,            // 101 with the tunnel fields, then a server session (or a raw peer)
    kRaw,                // after the request: these bytes, then close
    kSilence,            // after the request: `bytes` (often none), then nothing; the
                         // connection stays open
    kCloseAfterRequest,  // after the request: close
    kCloseAtOnce,        // close right after accepting: no TLS handshake, no request read
    kStallHandshake,     // accept, then never take part in the TLS handshake
  };
  Kind kind = Kind::kUpgrade;
  // kUpgrade: true sends the service's URL (the resume URL when the request asks for one)
  // and ID; false sends `url` and `id` instead, leaving out a field that is nullopt.
  bool defaultFields = true;
  std::optional<std::string> url;
  std::optional<std::string> id;
  std::string trailing;  // kUpgrade: sent in the same write, right behind the header block
  bool raw = false;      // kUpgrade: hand the connection to NextRawConn() instead of a session
  std::string bytes;     // kRaw: the whole answer; kSilence: what comes before the silence

  static Reply Upgrade() { return {}; }
  static Reply Upgrade(std::optional<std::string> url, std::optional<std::string> id,
                       std::string trailing = {});
  // A 101 whose connection the test speaks frames on by hand (see RawPeer).
  static Reply UpgradeRaw();
  static Reply Raw(std::string bytes);
  // An answer with this status line, a Content-Length and the body.
  static Reply Refuse(int status, std::string_view reason, std::string_view body,
                      std::string_view contentType = "application/json");
  static Reply Silence(std::string before = {}) {
    Reply r = Of(Kind::kSilence);
    r.bytes = std::move(before);
    return r;
  }
  static Reply CloseAfterRequest() { return Of(Kind::kCloseAfterRequest); }
  static Reply CloseAtOnce() { return Of(Kind::kCloseAtOnce); }
  static Reply StallHandshake() { return Of(Kind::kStallHandshake); }
  static Reply Of(Kind kind) {
    Reply r;
    r.kind = kind;
    return r;
  }
};

struct FakeServiceOptions {
  std::optional<CertKey> tls;  // serve TLS with this certificate instead of plain TCP
  std::string url = "https://demo-ws.vorlen.app";  // public URL of every default 101
  std::string id = "tun_demo";                     // tunnel ID of every default 101
  std::uint16_t port = 0;                          // API port on 127.0.0.1; 0 picks one
};

class FakeService {
 public:
  explicit FakeService(const asio::any_io_executor& ex, FakeServiceOptions opts = {});
  // Closes the listeners, every connection and every session.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // ---- Safe from any thread ----
  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
  std::string URL() const;
  // Queues replies for the next connection attempts; without one, attempts get the
  // default 101.
  void Script(Reply r);
  std::vector<UpgradeRequest> Requests() const;
  // Waits up to `timeout` until at least n upgrade requests have arrived.
  bool WaitForRequests(std::size_t n, std::chrono::steady_clock::duration timeout) const;
  // How many connections were accepted (TLS handshakes that failed included).
  std::size_t Connections() const;
  // The port of the visitor listener; 0 when it was not started.
  std::uint16_t VisitorPort() const;
  // Closes the newest tunnel's connection, so the client sees its connection end as after
  // a network failure (the session ends with "EOF" there); runs on the service's executor.
  void DropConnection();

  // ---- On the service's executor only ----
  // Starts the visitor listener on 127.0.0.1: each visitor connection becomes one stream
  // of the newest tunnel, with metadata {"m": method, "p": path} from its first request
  // line, copied both ways with half-close. Returns the port.
  std::uint16_t ListenVisitors(std::uint16_t port = 0);
  // The server session of the newest tunnel, or null.
  std::shared_ptr<tunnelmux::Session> Session() const;
  // Waits until `count` tunnels have been made and returns the count-th (1-based).
  asio::awaitable<std::shared_ptr<tunnelmux::Session>> WaitSession(std::size_t count = 1);
  // The next connection answered with Reply::UpgradeRaw(), after the 101.
  asio::awaitable<std::unique_ptr<Conn>> NextRawConn();
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A FakeService on an io_context of its own, run by a thread of its own.
class FakeServiceThread {
 public:
  explicit FakeServiceThread(FakeServiceOptions opts = {}, bool visitors = false);
  ~FakeServiceThread();
  FakeServiceThread(const FakeServiceThread&) = delete;
  FakeServiceThread& operator=(const FakeServiceThread&) = delete;

  FakeService& Service() { return *service_; }
  // Runs f on the service's thread and returns its result.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  void post(std::function<void()> fn);

  asio::io_context ioc_;
  std::unique_ptr<FakeService> service_;
  std::thread thread_;
};

}  // namespace vorlen::testing
