#include "platform/copy.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

namespace vorlen {

asio::awaitable<CopyResult> Copy(Conn& src, Conn& dst, const CopyObserver& observe) {
  // On the heap: coroutine frames live there anyway, and 32 KiB per copy would make the
  // frame itself large.
  auto buf = std::make_unique<char[]>(copyBufferSize);
  CopyResult result;
  for (;;) {
    auto r = co_await src.ReadSome(asio::buffer(buf.get(), copyBufferSize));
    if (observe) observe({buf.get(), r.n}, static_cast<bool>(r.err));
    if (r.n > 0) {
      const std::array bufs{asio::const_buffer(buf.get(), r.n)};
      if (ErrorCode werr = co_await dst.Write(bufs)) {
        result.writeErr = werr;
        break;
      }
      result.bytes += r.n;
    }
    if (r.err) {
      result.readErr = r.err;
      break;
    }
  }
  co_await dst.CloseWrite();
  co_return result;
}

asio::awaitable<void> Splice(Conn& a, Conn& b) {
  using namespace asio::experimental::awaitable_operators;
  // `&&` would stop at the first direction that throws; copies never throw, so it simply
  // waits for both.
  co_await (Copy(a, b) && Copy(b, a));
}

}  // namespace vorlen
