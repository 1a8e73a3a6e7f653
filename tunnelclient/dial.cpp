#include "tunnelclient/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "platform/async.h"

namespace tunnelclient {

using asio::ip::tcp;
using vorlen::ErrorCode;
using namespace asio::experimental::awaitable_operators;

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

}  // namespace

asio::awaitable<ErrorCode> withLimit(asio::awaitable<ErrorCode> work,
                                     std::chrono::steady_clock::time_point deadline,
                                     vorlen::Context* ctx) {
  if (ctx != nullptr && ctx->Done()) co_return ctx->Err();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  if (ctx == nullptr) {
    auto r = co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::get<0>(r);
    co_return asio::error::timed_out;
  }
  auto r = co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     ctx->Wait());
  switch (r.index()) {
    case 0:
      co_return std::get<0>(r);
    case 1:
      co_return asio::error::timed_out;
    default:
      co_return ctx->Err();
  }
}

asio::awaitable<ErrorCode> dialTCP(tcp::socket& socket, std::string host, std::string port,
                                   std::chrono::steady_clock::time_point deadline,
                                   vorlen::Context* ctx) {
  if (ctx != nullptr && ctx->Done()) co_return ctx->Err();
  auto ex = socket.get_executor();
  auto r = std::make_shared<resolution>(ex);
  asio::co_spawn(ex, resolve(r, std::move(host), std::move(port)), asio::detached);
  ErrorCode err = co_await withLimit(connectResolved(r, socket), deadline, ctx);
  ErrorCode ignored;
  if (err) {
    socket.close(ignored);
    co_return err;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  co_return ErrorCode{};
}

}  // namespace tunnelclient
