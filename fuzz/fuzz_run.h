// Shared by the fuzz targets that drive coroutines: runs one input's work to its end on the
// process's one io_context and turns "did not end" into a crash that libFuzzer records.
//
//   vorlen::fuzz::RunToEnd(body(data, size));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testing/pipe.h"

namespace vorlen::fuzz {

// Everything a target does runs in memory, so one input takes milliseconds; a body or a
// task it left behind that is still waiting after this long waits for something that
// never comes. The limit is wall time and generous: a campaign at low priority beside other
// work may get no processor for seconds (one that did was once taken for a hang at 5 s).
inline constexpr std::chrono::seconds runLimit{30};

// The io_context every input runs on. It is out of work between inputs (RunToEnd sees to
// that), so an input starts from nothing left by the one before; making one per input
// would only cost its descriptors and their set-up.
inline boost::asio::io_context& Ioc() {
  static boost::asio::io_context ioc;
  return ioc;
}

// Runs body, then every task it left behind, to completion; aborts when either is still
// waiting after runLimit (so that the input is kept as a hang). The body lets go of its
// sessions, tunnels and edges whenever it is done with them, as the programs do: the
// tasks still running must keep alive whatever they use.
inline void RunToEnd(boost::asio::awaitable<void> body) {
  const auto r = vorlen::testing::RunFor(Ioc(), std::move(body), runLimit);
  if (!r.finished || !r.drained) {
    std::fprintf(stderr, "fuzz: the input's %s still waiting after %lld s\n",
                 r.finished ? "leftover tasks were" : "work was",
                 static_cast<long long>(runLimit.count()));
    std::abort();
  }
}

}  // namespace vorlen::fuzz
