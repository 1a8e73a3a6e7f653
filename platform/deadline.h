// The one way to bound an operation in time: race it against a timer (and, when given, a
// cancellation context). The loser is cancelled through Asio's per-operation cancellation,
// which socket, TLS and timer waits honour, so nothing is left pending.
//
//   ErrorCode err = co_await WithDeadline(conn.Write(bufs), Deadline(5s));
//   if (err == asio::error::timed_out) ...
//   auto r = co_await WithDeadline(readHead(conn), deadline, &ctx);   // any result type
//   if (!r.value) return r.err;                                        // timed out or cancelled
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"

namespace vorlen {

using Clock = std::chrono::steady_clock;

// The instant `d` from now; a zero or negative d is already past. Clock::time_point::max()
// stands for no deadline at all, and a d too long to add (Clock::duration::max()) gives it
// rather than overflowing.
inline Clock::time_point Deadline(Clock::duration d) {
  const auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// What a bounded operation gave: its value, or (no value and) why it was given up:
// asio::error::timed_out, or the context's error.
template <class T>
struct Bounded {
  std::optional<T> value;
  ErrorCode err;
};

// Runs `work` until it completes, `deadline` passes or ctx (when given) is done, whichever
// comes first; the others are cancelled.
template <class T>
asio::awaitable<Bounded<T>> WithDeadline(asio::awaitable<T> work, Clock::time_point deadline,
                                         Context* ctx = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx != nullptr && ctx->Done()) co_return Bounded<T>{std::nullopt, ctx->Err()};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  if (ctx == nullptr) {
    auto r = co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return Bounded<T>{std::move(std::get<0>(r)), {}};
    co_return Bounded<T>{std::nullopt, asio::error::timed_out};
  }
  auto r = co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     ctx->Wait());
  switch (r.index()) {
    case 0:
      co_return Bounded<T>{std::move(std::get<0>(r)), {}};
    case 1:
      co_return Bounded<T>{std::nullopt, asio::error::timed_out};
    default:
      co_return Bounded<T>{std::nullopt, ctx->Err()};
  }
}

// For work that reports an ErrorCode: its code, asio::error::timed_out, or ctx's error.
inline asio::awaitable<ErrorCode> WithDeadline(asio::awaitable<ErrorCode> work,
                                               Clock::time_point deadline, Context* ctx = nullptr) {
  auto r = co_await WithDeadline<ErrorCode>(std::move(work), deadline, ctx);
  co_return r.value ? *r.value : r.err;
}

}  // namespace vorlen
