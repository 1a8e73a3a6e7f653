// CO_ASSERT: GoogleTest's ASSERT_* macros cannot leave a coroutine (they `return`), so
// test bodies that are coroutines record the failure and end with `co_return` instead.
//
//   asio::awaitable<void> body() {
//     auto [st, err] = co_await session->Accept();
//     CO_ASSERT(!err);
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "testing/pipe.h"

#define CO_ASSERT(cond)                             \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }

namespace vorlen::testing {

// Runs a coroutine test body on ioc (see RunFor) and records a failure when it does not
// finish within limit, or when tasks or sockets it left behind are still busy afterwards.
inline void RunBody(boost::asio::io_context& ioc, boost::asio::awaitable<void> body,
                    std::chrono::steady_clock::duration limit) {
  const RunResult r = RunFor(ioc, std::move(body), limit);
  EXPECT_TRUE(r.finished) << "the test body did not finish";
  EXPECT_TRUE(r.drained) << "tasks or sockets were left behind";
}

}  // namespace vorlen::testing
