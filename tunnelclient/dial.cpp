#include "tunnelclient/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async.h"
#include "platform/deadline.h"

namespace tunnelclient {

using asio::ip::tcp;
using vorlen::ErrorCode;

namespace {

// One name resolution, owned jointly by the resolving task and whoever waits for it, so
// that a waiter may give up while the lookup goes on.
struct resolution {
  explicit resolution(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
  tcp::resolver resolver;
  tcp::resolver::results_type results;
  ErrorCode err;
  vorlen::Event done;
};

asio::awaitable<void> resolve(std::shared_ptr<resolution> r, std::string host, std::string port) {
  auto [err, results] =
      co_await r->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  r->err = err;
  r->results = std::move(results);
  r->done.Set();
}

asio::awaitable<ErrorCode> connectResolved(std::shared_ptr<resolution> r, tcp::socket& socket) {
  co_await r->done.Wait();
  if (r->err) co_return r->err;
  auto [err, endpoint] =
      co_await asio::async_connect(socket, r->results, asio::as_tuple(asio::use_awaitable));
  co_return err;
}

asio::awaitable<ErrorCode> connectTo(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [err] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return err;
}

// host and port as an endpoint when host is an IP address and port a number, so that
// no lookup is needed.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  ErrorCode err;
  const auto address = asio::ip::make_address(host, err);
  std::uint16_t n = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, n);
  if (err || ec != std::errc() || ptr != end || port.empty()) return std::nullopt;
  return tcp::endpoint(address, n);
}

}  // namespace

asio::awaitable<ErrorCode> dialTCP(tcp::socket& socket, std::string host, std::string port,
                                   std::chrono::steady_clock::time_point deadline,
                                   vorlen::Context* ctx) {
  if (ctx != nullptr && ctx->Done()) co_return ctx->Err();
  ErrorCode err;
  if (const auto endpoint = literalEndpoint(host, port)) {
    // An address needs no lookup: connecting at once spares every forwarded stream the
    // resolver's round trip through its own thread.
    err = co_await vorlen::WithDeadline(connectTo(socket, *endpoint), deadline, ctx);
  } else {
    auto ex = socket.get_executor();
    auto r = std::make_shared<resolution>(ex);
    asio::co_spawn(ex, resolve(r, std::move(host), std::move(port)), asio::detached);
    err = co_await vorlen::WithDeadline(connectResolved(r, socket), deadline, ctx);
  }
  ErrorCode ignored;
  if (err) {
    socket.close(ignored);
    co_return err;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  co_return ErrorCode{};
}

}  // namespace tunnelclient
