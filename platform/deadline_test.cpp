/*
 * Tests Deadline and WithDeadline by racing timer-backed coroutines against deadlines,
 * cancellation contexts and a real socket read. Each case builds its own io_context and runs its
 * body through RunBody. The race tests are tables whose work time and deadline decide which side
 * wins, and the context tests post or apply a cancellation at a chosen moment.
 */
#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "testing/co_assert.h"
#include "testing/pipe.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;

// Runs body bounded; the io_context must then run out of work: a timer or an operation
// that WithDeadline left behind would keep it busy and fail the check.
void RunBody(asio::io_context& ioc, asio::awaitable<void> body) {
  testing::RunBody(ioc, std::move(body), 5s);
}

// Work that yields v once d has passed, so a case picks the winner by setting d against the
// deadline.
asio::awaitable<int> valueAfter(Clock::duration d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

// The same shape for the ErrorCode overload: the work finishes with whatever code it was given,
// failure included.
asio::awaitable<ErrorCode> codeAfter(Clock::duration d, ErrorCode code) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return code;
}

// Deadline(duration::max()) must give the no-deadline sentinel, while 1h must land at or after a
// clock reading taken earlier and stay below that sentinel.
TEST(DeadlineTest, FarDeadlinesSaturate) {
  EXPECT_EQ(Deadline(Clock::duration::max()), Clock::time_point::max());
  const auto before = Clock::now();
  const auto d = Deadline(1h);
  EXPECT_GE(d, before + 1h);
  EXPECT_LT(d, Clock::time_point::max());
}

TEST(WithDeadlineTest, WhicheverComesFirstWins) {
  struct Case {
    const char* name;
    Clock::duration work;  // how long the work takes
    Clock::time_point (*deadline)();
    std::optional<int> want;  // nullopt: timed out
  };
  // The deadline is a function called inside the body, so it is measured from when the race starts
  // rather than from when the table is built. Deadline(-1s) is already past, so the timer fires at
  // once and the 1h work loses.
  const Case cases[] = {
      {"work first", 1ms, [] { return Deadline(1h); }, 7},
      {"no deadline at all", 1ms, [] { return Clock::time_point::max(); }, 7},
      {"deadline first", 1h, [] { return Deadline(5ms); }, std::nullopt},
      {"deadline already past", 1h, [] { return Deadline(-1s); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    RunBody(ioc, [](const Case& c) -> asio::awaitable<void> {
      Bounded<int> r = co_await WithDeadline(valueAfter(c.work, 7), c.deadline());
      EXPECT_EQ(r.value, c.want);
      // A value always comes with an empty error; losing the race leaves no value and timed_out.
      EXPECT_EQ(r.err, c.want ? ErrorCode() : ErrorCode(asio::error::timed_out));
    }(c));
  }
}

// The ErrorCode overload merges the value and the error into one code, so a failing code from the
// work passes through unchanged.
TEST(WithDeadlineTest, ErrorCodeWorkReportsItsOwnCodeOrTheTimeout) {
  struct Case {
    const char* name;
    Clock::duration work;
    ErrorCode code;  // what the work reports
    ErrorCode want;
  };
  const Case cases[] = {
      {"success", 1ms, {}, {}},
      {"failure passes through", 1ms, asio::error::connection_reset, asio::error::connection_reset},
      {"too slow", 1h, {}, asio::error::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    RunBody(ioc, [](const Case& c) -> asio::awaitable<void> {
      // 50ms sits between the 1ms and 1h work times, so the 1ms work wins and the 1h work loses.
      const ErrorCode got = co_await WithDeadline(codeAfter(c.work, c.code), Deadline(50ms));
      EXPECT_EQ(got, c.want);
    }(c));
  }
}

// The cancellation is posted, so it runs only after this coroutine has suspended inside
// WithDeadline. At that point the context's wait is the branch that wins, and its reason is
// reported instead of timed_out.
TEST(WithDeadlineTest, ContextEndsTheWorkWithItsReason) {
  asio::io_context ioc;
  Context ctx(ioc.get_executor());
  RunBody(ioc, [](Context& ctx) -> asio::awaitable<void> {
    // Cancelled from another task once the work is under way.
    asio::post(co_await asio::this_coro::executor,
               [&ctx] { ctx.Cancel(asio::error::connection_aborted); });
    Bounded<int> r = co_await WithDeadline(valueAfter(1h, 7), Deadline(1h), &ctx);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err, asio::error::connection_aborted);
  }(ctx));
}

// Cancel() with no reason yields IoErrc::kCanceled here. WithDeadline returns at its Done() check
// before awaiting the work, and because the awaitable is lazy its body never runs.
TEST(WithDeadlineTest, ContextAlreadyDoneNeverStartsTheWork) {
  asio::io_context ioc;
  Context ctx(ioc.get_executor());
  ctx.Cancel();
  RunBody(ioc, [](Context& ctx) -> asio::awaitable<void> {
    bool started = false;
    auto work = [](bool& started) -> asio::awaitable<ErrorCode> {
      started = true;
      co_return ErrorCode();
    };
    const ErrorCode got = co_await WithDeadline(work(started), Deadline(1h), &ctx);
    EXPECT_EQ(got, IoErrc::kCanceled);
    EXPECT_FALSE(started);
  }(ctx));
}

// Cancelling after WithDeadline has returned cannot change a result it already holds.
TEST(WithDeadlineTest, ALateContextDoesNotOverrideFinishedWork) {
  asio::io_context ioc;
  Context ctx(ioc.get_executor());
  RunBody(ioc, [](Context& ctx) -> asio::awaitable<void> {
    Bounded<int> r = co_await WithDeadline(valueAfter(1ms, 7), Deadline(1h), &ctx);
    ctx.Cancel();
    EXPECT_EQ(r.value, 7);
    EXPECT_FALSE(r.err);
  }(ctx));
}

// The read that loses the race is cancelled, not left pending, and the connection it was
// reading stays usable: the next read gets the bytes.
TEST(WithDeadlineTest, TheLosingReadIsCancelledAndTheConnectionStaysUsable) {
  // Nothing is written to b before the first read, so that read can only lose to its 10ms
  // deadline. After it is cancelled, a write followed by a second read on the same socket and
  // buffer must deliver the bytes.
  asio::io_context ioc;
  auto [a, b] = testing::MakeSocketPair(ioc.get_executor());
  RunBody(ioc, [](Conn& a, Conn& b) -> asio::awaitable<void> {
    std::array<char, 16> buf{};
    auto r = co_await WithDeadline(a.ReadSome(asio::buffer(buf)), Deadline(10ms));
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err, asio::error::timed_out);

    const std::string hello = "hello";
    const std::array bufs{asio::buffer(hello)};
    const ErrorCode werr = co_await b.Write(bufs);
    CO_ASSERT(!werr);
    auto r2 = co_await WithDeadline(a.ReadSome(asio::buffer(buf)), Deadline(5s));
    CO_ASSERT(r2.value.has_value());
    EXPECT_FALSE(r2.value->err);
    EXPECT_EQ(std::string(buf.data(), r2.value->n), "hello");
  }(*a, *b));
}

}  // namespace
}  // namespace vorlen
