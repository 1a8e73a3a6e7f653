#include "platform/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/context.h"

namespace vorlen {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs the io_context until it has no work, failing the test if that takes too long.
void RunBounded(asio::io_context& ioc) {
  ioc.run_for(5s);
  EXPECT_TRUE(ioc.stopped()) << "work left after 5 s: something hangs";
}

TEST(EventTest, WakesEveryWaiterOnceAndStaysSet) {
  asio::io_context ioc;
  Event ev(ioc.get_executor());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await ev.Wait();
    ++woken;
  };
  asio::co_spawn(ioc, waiter(), asio::detached);
  asio::co_spawn(ioc, waiter(), asio::detached);
  ioc.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(ev.IsSet());
  ev.Set();
  ev.Set();
  asio::co_spawn(ioc, waiter(), asio::detached);  // already set: returns at once
  RunBounded(ioc);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ev.IsSet());
}

TEST(EventTest, RacesAgainstATimer) {
  asio::io_context ioc;
  Event ev(ioc.get_executor());
  std::string winner;
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc, 10ms);
    auto r = co_await (ev.Wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    winner = r.index() == 0 ? "event" : "timer";
  };
  asio::co_spawn(ioc, race(), asio::detached);
  RunBounded(ioc);
  EXPECT_EQ(winner, "timer");
  EXPECT_FALSE(ev.IsSet());
}

TEST(MutexTest, HandsTheLockOverInArrivalOrder) {
  asio::io_context ioc;
  Mutex mu(ioc.get_executor());
  std::vector<int> order;
  auto worker = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await LockGuard::Lock(mu);
    order.push_back(id);
    asio::steady_timer t(ioc, 1ms);  // hold the lock across a suspension
    co_await t.async_wait(asio::use_awaitable);
    order.push_back(id);
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, worker(i), asio::detached);
  RunBounded(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_TRUE(mu.TryLock());
}

TEST(MutexTest, CancelledWaiterLeavesTheLine) {
  asio::io_context ioc;
  Mutex mu(ioc.get_executor());
  ASSERT_TRUE(mu.TryLock());
  bool timedOut = false, gotLater = false;
  auto impatient = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc, 5ms);
    try {
      auto r = co_await (mu.Lock() || t.async_wait(asio::use_awaitable));
      timedOut = r.index() == 1;
    } catch (const std::exception&) {
    }
  };
  auto patient = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    mu.Unlock();  // must not be handed to the impatient waiter that left
    co_await mu.Lock();
    gotLater = true;
    mu.Unlock();
  };
  asio::co_spawn(ioc, impatient(), asio::detached);
  asio::co_spawn(ioc, patient(), asio::detached);
  RunBounded(ioc);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(gotLater);
  EXPECT_TRUE(mu.TryLock());
}

// The lock reaches a waiter just as the race it waits in is lost to another branch: the
// waiter must pass the lock on, since nobody sees the result of a lost branch.
TEST(MutexTest, ALockGrantedToALostRaceIsPassedOn) {
  asio::io_context ioc;
  Mutex mu(ioc.get_executor());
  Event other(ioc.get_executor());
  ASSERT_TRUE(mu.TryLock());
  std::size_t winner = 9;
  auto racer = [&]() -> asio::awaitable<void> {
    try {
      auto r = co_await (mu.Lock() || other.Wait());
      winner = r.index();
      if (winner == 0) mu.Unlock();
    } catch (const std::exception&) {
    }
  };
  bool gotLater = false;
  auto owner = [&]() -> asio::awaitable<void> {
    other.Set();  // the other branch wins first ...
    mu.Unlock();  // ... and in the same turn the lock goes to the racer
    co_await mu.Lock();
    gotLater = true;
    mu.Unlock();
  };
  asio::co_spawn(ioc, racer(), asio::detached);
  ioc.poll();  // the racer is in the line
  asio::co_spawn(ioc, owner(), asio::detached);
  RunBounded(ioc);
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(gotLater) << "the lock stayed with the branch that lost";
  EXPECT_TRUE(mu.TryLock());
}

TEST(BoundedQueueTest, RefusesWhenFullAndDrainsAfterClose) {
  asio::io_context ioc;
  BoundedQueue<int> q(ioc.get_executor(), 2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  std::vector<int> got;
  bool sawEnd = false;
  auto consumer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await q.Pop();
      if (!v) break;
      got.push_back(*v);
    }
    sawEnd = true;
  };
  asio::co_spawn(ioc, consumer(), asio::detached);
  ioc.poll();
  EXPECT_TRUE(q.TryPush(4));  // room again after the consumer took two
  ioc.poll();
  q.Close();
  EXPECT_FALSE(q.TryPush(5));
  RunBounded(ioc);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(sawEnd);
}

TEST(ContextTest, FirstReasonWins) {
  asio::io_context ioc;
  Context ctx(ioc.get_executor());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  bool woke = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await ctx.Wait();
    woke = true;
  };
  asio::co_spawn(ioc, waiter(), asio::detached);
  ioc.poll();
  ctx.Cancel();
  ctx.Cancel(asio::error::timed_out);
  RunBounded(ioc);
  EXPECT_TRUE(woke);
  EXPECT_EQ(ctx.Err(), ErrorCode(IoErrc::kCanceled));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

}  // namespace
}  // namespace vorlen
