/*
 * Supplies connection pairs and helpers for tests. Two PipeEnds share one PipeState. A write
 * appends to the writer's queue up to the capacity, a read takes from the peer's queue up to
 * maxRead, and every change wakes one shared Cond whose waiters re-check their own conditions.
 * UnixConn and MakeTcpPair give real socket pairs instead. RawPeer writes frames with the
 * multiplexer's header encoding and reads them back through its own 64 KiB buffer. RunFor runs a
 * test coroutine on an io_context under a time limit and then lets the leftover work drain.
 */
#include "testing/pipe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>

#include "platform/async.h"
#include "tunnelmux/mux.h"

namespace vorlen::testing {

// ---- In-memory pipe -----------------------------------------------------------------------

namespace {

// Bytes in flight in one direction, kept in one buffer and moved with memcpy alone, so
// that the megabytes a benchmark or a fuzz target pushes through cost a copy each way.
class ByteQueue {
 public:
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  void append(const std::uint8_t* p, std::size_t n) {
    // The buffer grows only when the new bytes do not fit after tail_, and the space before head_
    // is won back only then. For example, with 100 bytes queued and 50 that do not fit, want is
    // max(300, 4096) = 4096.
    if (n > cap_ - tail_) {
      // Moves the queued bytes to the front of a new buffer, twice what they and the n
      // new ones need: a queue that is read as it fills stays small.
      const std::size_t want = std::max(2 * (size() + n), std::size_t{4096});
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(want);
      if (size() > 0) std::memcpy(grown.get(), buf_.get() + head_, size());
      // tail_ must take size() before head_ is reset, since size() is computed from both.
      tail_ = size();
      head_ = 0;
      buf_ = std::move(grown);
      cap_ = want;
    }
    // buf_ stays null until the first growth, and memcpy must not get a null pointer even for zero
    // bytes.
    if (n > 0) std::memcpy(buf_.get() + tail_, p, n);
    tail_ += n;
  }
  // The caller keeps n at or below size(). Once the queue drains, both offsets go back to 0, so
  // the next append starts at the front and need not grow.
  void take(std::uint8_t* dst, std::size_t n) {
    if (n > 0) std::memcpy(dst, buf_.get() + head_, n);
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;  // bytes [head_, tail_) of buf_ are queued
  std::size_t tail_ = 0;
};

struct PipeState {
  PipeState(const asio::any_io_executor& ex, PipeOptions o) : opts(o), cond(ex) {}
  PipeOptions opts;
  ByteQueue queued[2];                // queued[k]: bytes written by end k, not yet read
  bool closed[2] = {false, false};    // end k was closed
  bool finished[2] = {false, false};  // end k half-closed: it writes no more
  // One Cond serves both directions and both ends, so every change wakes every waiter with
  // NotifyAll, and each waiter re-checks its own condition in a loop.
  Cond cond;                          // any change: bytes queued or taken, an end closed
};

class PipeEnd : public Conn {
 public:
  PipeEnd(asio::any_io_executor ex, std::shared_ptr<PipeState> st, int side)
      : ex_(std::move(ex)), st_(std::move(st)), side_(side) {}
  ~PipeEnd() override { Close(); }

  asio::any_io_executor Executor() override { return ex_; }

  // Reads and writes keep what they need in locals: an end may be destroyed while one of
  // them waits, and the wake-up that its Close sends must not reach into the freed end.
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto st = st_;
    const int side = side_;
    const int peer = 1 - side;
    for (;;) {
      // The end's own close is checked first, so a read still waiting when its end is closed ends
      // with kClosedPipe.
      if (st->closed[side]) co_return IoResult{0, IoErrc::kClosedPipe};
      auto& q = st->queued[peer];
      if (buf.size() == 0) co_return IoResult{};
      if (!q.empty()) {
        // For example, with maxRead 7, 10 bytes queued and a 100-byte buffer, 7 bytes are handed
        // out.
        const std::size_t n = std::min({buf.size(), q.size(), st->opts.maxRead});
        q.take(static_cast<std::uint8_t*>(buf.data()), n);
        // Taking bytes frees room, so a writer waiting on capacity is woken.
        st->cond.NotifyAll();
        co_return IoResult{n, {}};
      }
      // End of stream is reported only after the peer's queued bytes have all been read, because
      // the queue check comes first.
      if (st->closed[peer] || st->finished[peer]) co_return IoResult{0, IoErrc::kEOF};
      co_await st->cond.Wait();
    }
  }

  // Returns once a ReadSome would not wait: bytes are queued, this end is closed, or the peer has
  // closed or half-closed.
  asio::awaitable<void> WaitReadable() override {
    auto st = st_;
    const int side = side_;
    const int peer = 1 - side;
    while (!st->closed[side] && st->queued[peer].empty() && !st->closed[peer] &&
           !st->finished[peer]) {
      co_await st->cond.Wait();
    }
  }

  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    auto st = st_;
    const int side = side_;
    const int peer = 1 - side;
    for (const auto& b : bufs) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        if (st->closed[side]) co_return IoErrc::kClosedPipe;
        // A half-closed end writes no more. A write to a closed peer fails even if earlier bytes
        // still sit in the queue.
        if (st->closed[peer] || st->finished[side]) co_return asio::error::broken_pipe;
        auto& q = st->queued[side];
        // For example, with capacity 4096 and 4000 bytes queued, a 200-byte write appends 96
        // bytes, wakes the reader and waits for room for the other 104.
        const std::size_t room = st->opts.capacity > q.size() ? st->opts.capacity - q.size() : 0;
        if (room == 0) {
          co_await st->cond.Wait();
          continue;
        }
        const std::size_t n = std::min(room, left);
        q.append(p, n);
        p += n;
        left -= n;
        // Bytes queued before a later failure stay queued for the peer.
        st->cond.NotifyAll();
      }
    }
    co_return ErrorCode();
  }

  asio::awaitable<ErrorCode> CloseWrite() override {
    // Nothing suspends before these checks, so the members are read directly rather than copied.
    if (!st_->opts.halfClose) co_return asio::error::operation_not_supported;
    if (st_->closed[side_]) co_return IoErrc::kClosedPipe;
    st_->finished[side_] = true;
    st_->cond.NotifyAll();
    co_return ErrorCode();
  }

  void Close() override {
    // A repeated Close does nothing. The first one wakes every waiter, so pending operations on
    // both ends re-check the flags.
    if (st_->closed[side_]) return;
    st_->closed[side_] = true;
    st_->cond.NotifyAll();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<PipeState> st_;
  int side_;
};

// A Conn over an AF_UNIX stream socket.
class UnixConn : public Conn {
 public:
  explicit UnixConn(asio::local::stream_protocol::socket s) : socket_(std::move(s)) {}

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [err, n] = co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{n, NormalizeEOF(err)};
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    // async_write finishes only when all the buffers are written or an error occurs. The byte
    // count is dropped.
    auto [err, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return err;
  }
  void Close() override {
    ErrorCode ignored;
    // Errors are ignored, so Close can be called again on a socket that is already closed.
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

}  // namespace

ConnPair MakePipe(const asio::any_io_executor& ex, PipeOptions opts) {
  auto st = std::make_shared<PipeState>(ex, opts);
  // Both ends hold the same state, which lives until the last end is destroyed.
  return {std::make_unique<PipeEnd>(ex, st, 0), std::make_unique<PipeEnd>(ex, st, 1)};
}

ConnPair MakeSocketPair(const asio::any_io_executor& ex, int bufferSize) {
  asio::local::stream_protocol::socket a(ex), b(ex);
  // connect_pair and set_option throw on failure.
  asio::local::connect_pair(a, b);
  // A size of 0 or below keeps the kernel's defaults.
  if (bufferSize > 0) {
    for (auto* s : {&a, &b}) {
      s->set_option(asio::socket_base::send_buffer_size(bufferSize));
      s->set_option(asio::socket_base::receive_buffer_size(bufferSize));
    }
  }
  return {std::make_unique<UnixConn>(std::move(a)), std::make_unique<UnixConn>(std::move(b))};
}

std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> MakeTcpPair(
    const asio::any_io_executor& ex) {
  return MakeTcpPair(ex, ex);
}

std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> MakeTcpPair(
    const asio::any_io_executor& exA, const asio::any_io_executor& exB) {
  using asio::ip::tcp;
  // The acceptor listens on a free loopback port and is destroyed on return, so it accepts only
  // this one connection.
  tcp::acceptor acceptor(exA, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(exA), b(exB);
  // Loopback connects complete against the listen backlog before accept is called.
  a.connect(acceptor.local_endpoint());
  // b takes its executor from exB, so each end's later I/O runs on its own executor even though
  // the accept is done here.
  acceptor.accept(b);
  // TCP_NODELAY stops small writes such as frame headers from being held back by Nagle's
  // algorithm.
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::make_unique<TcpConn>(std::move(a)), std::make_unique<TcpConn>(std::move(b))};
}

const std::vector<ConnKind>& ConnKinds() {
  // A function-local static is built once, on first use.
  static const std::vector<ConnKind> kinds = {
      {"memory_1_byte_reads",
       [](const asio::any_io_executor& ex) { return MakePipe(ex, {.maxRead = 1}); }},
      {"memory_7_byte_reads_small_capacity",
       [](const asio::any_io_executor& ex) {
         return MakePipe(ex, {.maxRead = 7, .capacity = 4096});
       }},
      {"unix_socketpair_small_buffers",
       [](const asio::any_io_executor& ex) { return MakeSocketPair(ex, 4096); }},
  };
  return kinds;
}

// ---- Raw peer -----------------------------------------------------------------------------

RawPeer::RawPeer(std::unique_ptr<Conn> conn) : conn_(std::move(conn)), rbuf_(65536) {}

asio::awaitable<ErrorCode> RawPeer::WriteFrame(std::uint32_t id, std::uint8_t type,
                                               std::span<const std::uint8_t> payload) {
  // The header and payload go out as two buffers in one Write, so the payload is not copied. The
  // announced length is the payload size cast to 32 bits.
  const auto header = tunnelmux::EncodeHeader(
      tunnelmux::FrameHeader{id, type, static_cast<std::uint32_t>(payload.size())});
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                               asio::buffer(payload.data(), payload.size())};
  co_return co_await conn_->Write(bufs);
}

asio::awaitable<ErrorCode> RawPeer::WriteFrame(std::uint32_t id, std::uint8_t type,
                                               std::string_view payload) {
  co_return co_await WriteFrame(
      id, type,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                    payload.size()));
}

// The header alone lets a test announce a length and then send fewer or more bytes through
// WriteRaw.
asio::awaitable<ErrorCode> RawPeer::WriteHeader(std::uint32_t id, std::uint8_t type,
                                                std::uint32_t length) {
  const auto header = tunnelmux::EncodeHeader(tunnelmux::FrameHeader{id, type, length});
  co_return co_await WriteRaw(header);
}

asio::awaitable<ErrorCode> RawPeer::WriteRaw(std::span<const std::uint8_t> bytes) {
  const std::array<asio::const_buffer, 1> bufs{asio::buffer(bytes.data(), bytes.size())};
  co_return co_await conn_->Write(bufs);
}

// Leftover bytes in rbuf_ are used before any new read. A read that returns no bytes gives kEOF
// only when nothing was taken yet. Once part of the request has arrived, it gives kUnexpectedEOF,
// and a read with neither bytes nor error also gives kUnexpectedEOF. Bytes that arrive with an
// error are used first, and the error comes back on the next refill.
asio::awaitable<ErrorCode> RawPeer::readFull(std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (rpos_ == rend_) {
      auto r = co_await conn_->ReadSome(asio::buffer(rbuf_));
      rpos_ = 0;
      rend_ = r.n;
      if (r.n == 0) {
        if (r.err == IoErrc::kEOF && got > 0) co_return IoErrc::kUnexpectedEOF;
        co_return r.err ? r.err : ErrorCode(IoErrc::kUnexpectedEOF);
      }
    }
    const std::size_t m = std::min(n - got, rend_ - rpos_);
    std::memcpy(dst + got, rbuf_.data() + rpos_, m);
    rpos_ += m;
    got += m;
  }
  co_return ErrorCode();
}

asio::awaitable<std::pair<Frame, ErrorCode>> RawPeer::ReadFrame() {
  std::array<std::uint8_t, tunnelmux::headerSize> h{};
  // A header error is returned unchanged, so a clean end between frames reads as kEOF.
  if (ErrorCode err = co_await readFull(h.data(), h.size())) co_return std::pair{Frame{}, err};
  const auto hdr = tunnelmux::DecodeHeader(h.data());
  Frame f{hdr.id, hdr.type, std::vector<std::uint8_t>(hdr.length)};
  if (ErrorCode err = co_await readFull(f.payload.data(), f.payload.size())) {
    // An end right after the header returns kEOF from readFull, which here means a cut-off frame.
    // A zero-length payload reads nothing and cannot fail.
    co_return std::pair{Frame{}, err == IoErrc::kEOF ? ErrorCode(IoErrc::kUnexpectedEOF) : err};
  }
  co_return std::pair{std::move(f), ErrorCode()};
}

// The ping has id 0 and no payload. The first pong ends the wait and is not returned, whatever its
// id.
asio::awaitable<std::pair<std::vector<Frame>, ErrorCode>> RawPeer::Sync() {
  std::vector<Frame> before;
  if (ErrorCode err = co_await WriteFrame(0, tunnelmux::framePing)) {
    co_return std::pair{std::move(before), err};
  }
  for (;;) {
    auto [f, err] = co_await ReadFrame();
    if (err) co_return std::pair{std::move(before), err};
    if (f.type == tunnelmux::framePong) co_return std::pair{std::move(before), ErrorCode()};
    before.push_back(std::move(f));
  }
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// ---- Bounded runner -----------------------------------------------------------------------

RunResult RunFor(asio::io_context& ioc, asio::awaitable<void> body,
                 std::chrono::steady_clock::duration limit) {
  // Shared with the completion handler, which may outlive this call if the body hangs.
  struct State {
    bool done = false;
    std::exception_ptr error;
  };
  auto st = std::make_shared<State>();
  // The completion handler stops ioc, so run_for returns as soon as the body ends instead of
  // waiting out the limit.
  asio::co_spawn(ioc, std::move(body), [st, &ioc](std::exception_ptr e) {
    st->done = true;
    st->error = e;
    ioc.stop();
  });
  // An earlier run or stop may have left ioc stopped, and run_for would then return at once.
  ioc.restart();
  ioc.run_for(limit);
  RunResult r;
  r.finished = st->done;
  // done and the error are recorded before the rethrow, so a thrown body still counts as finished.
  if (st->error) std::rethrow_exception(st->error);
  if (!r.finished) return r;
  // The handler's stop must be cleared before draining. run_for then returns either when no work
  // is left, which leaves ioc stopped, or when the limit passes, which does not.
  ioc.restart();
  ioc.run_for(limit);
  r.drained = ioc.stopped();
  return r;
}

}  // namespace vorlen::testing
