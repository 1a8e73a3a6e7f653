// TCP dialling with an overall limit and optional cancellation, shared by the API dial
// and the local dial of each forwarded stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace tunnelclient {

namespace asio = boost::asio;

// Resolves host (either address family) and connects `socket` to its addresses in turn
// until one accepts. Gives up with asio::error::timed_out at `deadline`, and with ctx's
// error as soon as ctx (when given) is done. Name resolution cannot be cancelled, so it
// runs as a task of its own that may finish after this returns. TCP_NODELAY is set on
// success; on failure the socket is closed.
asio::awaitable<vorlen::ErrorCode> dialTCP(asio::ip::tcp::socket& socket, std::string host,
                                           std::string port,
                                           std::chrono::steady_clock::time_point deadline,
                                           vorlen::Context* ctx);

}  // namespace tunnelclient
