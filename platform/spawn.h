// Starting a task that nobody awaits. Asio's `detached` drops whatever the task throws,
// which leaves the work it was doing half done without a word; Spawn hands the exception
// to the caller's handler instead, so a failing task always ends something visibly.
//
//   Spawn(ex, readLoop(), [self](std::exception_ptr e) { self->Fail(e); });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

namespace vorlen {

namespace asio = boost::asio;

// Runs task on ex; if it ends by throwing, onFailure(exception_ptr) runs on ex.
template <class Executor, class OnFailure>
void Spawn(const Executor& ex, asio::awaitable<void> task, OnFailure onFailure) {
  asio::co_spawn(ex, std::move(task),
                 [onFailure = std::move(onFailure)](std::exception_ptr e) mutable {
                   if (e) onFailure(e);
                 });
}

// The text of a caught exception, for an error line: what() when it is a std::exception.
inline std::string DescribeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vorlen
