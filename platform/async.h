// Small awaitable primitives for coroutines that share one single-threaded io_context.
//
// Everything here is used from the thread that runs the io_context; none of it locks.
// Waiting is built on a steady_timer parked at time_point::max(): waiters wait on the
// timer, and cancelling the timer wakes every one of them.
//
//   Event done(ex);                       // one-shot signal
//   co_await (done.Wait() || queue.Pop());
//   if (done.IsSet()) ...
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/deque.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace vorlen {

namespace asio = boost::asio;

// A condition variable: Wait returns after the next NotifyAll (or when the waiting
// coroutine is cancelled); callers re-check their condition in a loop.
class Cond {
 public:
  explicit Cond(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void NotifyAll() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// A one-shot signal: raised once, testable without waiting, awaitable beside other events.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : cond_(ex) {}

  void Set() {
    if (set_) return;
    set_ = true;
    cond_.NotifyAll();
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait() {
    while (!set_) co_await cond_.Wait();
  }

 private:
  bool set_ = false;
  Cond cond_;
};

// A mutex for coroutines, handed to waiters in the order they asked.
class Mutex {
 public:
  explicit Mutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  bool TryLock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  asio::awaitable<void> Lock() {
    if (TryLock()) co_return;
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (w->granted && !cancelled) co_return;
    if (w->granted) {
      // Unlock handed the lock over just as the caller was cancelled (a lost `||` race):
      // nobody would ever release it, so it goes on to the next waiter.
      Unlock();
    } else {
      // Woken by cancellation, not by Unlock: leave the line.
      std::erase(waiters_, w);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter; the mutex stays locked.
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds a Mutex locked until it goes out of scope, also when a cancelled coroutine unwinds:
// `auto g = co_await LockGuard::Lock(mu);`, or `LockGuard::Adopt(mu)` for a mutex the
// caller has just locked itself (a hot path that tries TryLock before a coroutine frame).
class LockGuard {
 public:
  static asio::awaitable<LockGuard> Lock(Mutex& mu) {
    co_await mu.Lock();
    co_return LockGuard(mu);
  }
  static LockGuard Adopt(Mutex& mu) { return LockGuard(mu); }
  LockGuard(LockGuard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (mu_) mu_->Unlock();
  }

 private:
  explicit LockGuard(Mutex& mu) : mu_(&mu) {}
  Mutex* mu_;
};

// A bounded first-in, first-out queue: TryPush fails at once when full or closed; Pop
// waits for an item and, once the queue is closed and drained, returns nullopt (like a
// closed Go channel). Closing wakes every waiting Pop, so a consumer that must notice an
// end never needs to race Pop against another event (a lost `||` race could drop an item).
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(const asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), cond_(ex) {}

  bool TryPush(T v) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cond_.NotifyAll();
    return true;
  }
  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  asio::awaitable<std::optional<T>> Pop() {
    while (items_.empty() && !closed_) co_await cond_.Wait();
    co_return TryPop();
  }
  void Close() {
    closed_ = true;
    cond_.NotifyAll();
  }
  bool IsClosed() const { return closed_; }
  std::size_t Size() const { return items_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  bool closed_ = false;
  // Allocates nothing until the first push (std::deque allocates when made): a queue per
  // forwarded connection that stays empty while the connection is idle costs nothing.
  boost::container::deque<T> items_;
  Cond cond_;
};

}  // namespace vorlen
