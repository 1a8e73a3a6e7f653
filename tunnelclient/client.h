// tunnelclient: connects to the service's API, upgrades the connection to the multiplexer
// and forwards every stream the service opens to a local TCP port.
//
//   vorlen::Context ctx(ex);
//   auto [tunnel, err] = co_await Connect(ctx, opts);
//   if (auto* refusal = err.As<APIError>()) ...        // the service said no
//   co_await tunnel->Serve(ctx, [](Request r) { ... }); // until the session ends
//   tunnel->Close();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "tunnelclient/handshake.h"
#include "tunnelclient/options.h"
#include "tunnelmux/mux.h"

namespace tunnelclient {

namespace asio = boost::asio;

// The service refused the upgrade. Its text is Message alone.
struct APIError : vorlen::ErrorValue {
  std::int64_t Status = 0;  // HTTP status of the answer
  std::string Code;         // "code" of the JSON body; may be empty
  std::string Message;      // "error" of the JSON body, or a fallback; never empty
  std::string Text() const override { return Message; }
};

// What the request callback receives once per finished stream.
struct Request {
  std::string Method;       // from the stream metadata; may be empty
  std::string Path;         // from the stream metadata; may be empty
  std::int64_t Status = 0;  // local answer's status, 502 when unreachable, 0 unknown
  std::chrono::nanoseconds Duration{0};
  vorlen::Error Err;  // set only when the local port could not be reached
};

using RequestCallback = std::function<void(Request)>;

// One connected tunnel. Made only by Connect (and readUpgradeAnswer); its fields do not
// change afterwards.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  const std::string URL;  // public address, from X-Vorlen-Tunnel-Url
  const std::string ID;   // tunnel id, from X-Vorlen-Tunnel-Id

  // Accepts and forwards streams until the session ends; always returns an error: the
  // context's when it is done, else the session's, else ErrSessionClosed.
  asio::awaitable<vorlen::Error> Serve(vorlen::Context& ctx, RequestCallback onRequest);
  // Ends the session with ErrSessionClosed. Safe to call twice and while Serve runs.
  void Close();

  const Options& opts() const;
  const std::shared_ptr<tunnelmux::Session>& session() const;
  // The keepalive ping period (20 s); tests shorten it.
  void SetPingPeriod(std::chrono::steady_clock::duration period);

  struct Token;  // only Connect makes tunnels
  Tunnel(const Token&, std::string url, std::string id, Options opts,
         std::shared_ptr<tunnelmux::Session> session);

 private:
  const Options opts_;                                 // a copy of Connect's options
  const std::shared_ptr<tunnelmux::Session> session_;  // the client session; owned
  std::chrono::steady_clock::duration pingPeriod_;     // keepalive period, 20 s
};

// Time limits of Connect: the dial (TCP connect and TLS handshake together) and the
// exchange (request written, answer and refusal body read). Tests shorten them.
struct ConnectLimits {
  std::chrono::steady_clock::duration dial = apiDialTimeout;
  std::chrono::steady_clock::duration handshake = handshakeDeadline;
};

// Dials the API (cancelled by ctx), sends the upgrade request and, on 101, returns a
// tunnel whose client session is already reading frames. A refusal is an APIError.
asio::awaitable<std::pair<std::shared_ptr<Tunnel>, vorlen::Error>> Connect(vorlen::Context& ctx,
                                                                           Options opts);
asio::awaitable<std::pair<std::shared_ptr<Tunnel>, vorlen::Error>> Connect(vorlen::Context& ctx,
                                                                           Options opts,
                                                                           ConnectLimits limits);

// The rest of Connect once the upgrade request is on conn: reads the answer's status line
// and header block, all within `deadline`. On 101 the tunnel, whose session takes conn over
// together with the bytes read past the header block; otherwise conn is closed and the
// error is the refusal (an APIError, with at most errorBodyLimit bytes of its body read)
// or why no answer came.
asio::awaitable<std::pair<std::shared_ptr<Tunnel>, vorlen::Error>> readUpgradeAnswer(
    std::unique_ptr<vorlen::Conn> conn, Options opts,
    std::chrono::steady_clock::time_point deadline);

}  // namespace tunnelclient
