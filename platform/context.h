// A cancellation context for a run: a done signal and, once done, the reason.
//
//   Context ctx(ioc.get_executor());
//   signals.async_wait([&](auto, int) { ctx.Cancel(); });
//   co_await (work() || ctx.Wait());
//   if (ctx.Done()) return ctx.Err();   // "context canceled"
#pragma once

#include "platform/async.h"
#include "platform/error.h"

namespace vorlen {

class Context {
 public:
  explicit Context(const asio::any_io_executor& ex) : done_(ex) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Marks the context done; the first reason wins.
  void Cancel(ErrorCode why = IoErrc::kCanceled) {
    if (done_.IsSet()) return;
    err_ = why;
    done_.Set();
  }
  bool Done() const { return done_.IsSet(); }
  // Empty until the context is done.
  ErrorCode Err() const { return err_; }
  asio::awaitable<void> Wait() { return done_.Wait(); }

 private:
  Event done_;
  ErrorCode err_;
};

}  // namespace vorlen
