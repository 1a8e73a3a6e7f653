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

#define CO_ASSERT(cond)                             \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }
