// The one copy loop: moves bytes from one connection to another until the source ends or
// either side fails, then half-closes the destination so its peer sees the end as well.
// Both directions of a proxied connection are two such copies.
//
//   CopyResult r = co_await Copy(visitor, stream);          // visitor -> stream, then FIN
//   co_await Splice(visitor, stream);                       // both ways, until both end
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/conn.h"

namespace vorlen {

// Size of each read of a copy; a copy holds a buffer of this size only while bytes move.
inline constexpr std::size_t copyBufferSize = 32 * 1024;

struct CopyResult {
  std::uint64_t bytes = 0;  // bytes written to the destination
  ErrorCode readErr;        // what ended the source: IoErrc::kEOF for a clean end
  ErrorCode writeErr;       // the destination's failure, if it failed first
};

// Sees every chunk read, in order, before it is written; `ended` is true on the read that
// ended the source (that chunk may still hold bytes).
using CopyObserver = std::function<void(std::span<const char> chunk, bool ended)>;

// Copies src to dst until src ends (or either fails), then half-closes dst; the
// half-close's own result is ignored.
asio::awaitable<CopyResult> Copy(Conn& src, Conn& dst, const CopyObserver& observe = {});

// Copies both ways at once (a to b and b to a, each ending in its own half-close) and
// returns once both directions have ended. Closing either connection ends both.
asio::awaitable<void> Splice(Conn& a, Conn& b);

}  // namespace vorlen
