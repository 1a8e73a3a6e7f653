#include "platform/copy.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

namespace vorlen {

namespace {

// Copy buffers are lent only while bytes move, so a copy whose source is idle holds none.
// A few returned buffers are kept (per thread: each io_context runs on one) for the next
// read, so busy copies do not go through the allocator for every chunk.
class BufferLease {
 public:
  BufferLease() {
    auto& kept = pool();
    if (kept.empty()) {
      buf_ = std::make_unique_for_overwrite<char[]>(copyBufferSize);
    } else {
      buf_ = std::move(kept.back());
      kept.pop_back();
    }
  }
  ~BufferLease() {
    if (auto& kept = pool(); kept.size() < keptBuffers) kept.push_back(std::move(buf_));
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  char* get() const { return buf_.get(); }

 private:
  static constexpr std::size_t keptBuffers = 8;
  static std::vector<std::unique_ptr<char[]>>& pool() {
    thread_local std::vector<std::unique_ptr<char[]>> kept;
    return kept;
  }
  std::unique_ptr<char[]> buf_;
};

}  // namespace

asio::awaitable<CopyResult> Copy(Conn& src, Conn& dst, const CopyObserver& observe) {
  CopyResult result;
  // After a read that filled the whole buffer more bytes are most likely waiting, and the
  // next read goes ahead without asking first.
  bool full = false;
  for (;;) {
    if (!full) co_await src.WaitReadable();
    BufferLease buf;
    auto r = co_await src.ReadSome(asio::buffer(buf.get(), copyBufferSize));
    full = r.n == copyBufferSize;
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
