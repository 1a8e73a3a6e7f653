#include "tunnelmux/mux.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <limits>
#include <span>

#include "platform/spawn.h"

namespace tunnelmux {

// ---- Header codec -----------------------------------------------------------------------

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

std::array<std::uint8_t, headerSize> EncodeHeader(const FrameHeader& h) {
  std::array<std::uint8_t, headerSize> out{};
  putU32(out.data(), h.id);
  out[4] = h.type;
  putU32(out.data() + 5, h.length);
  return out;
}

FrameHeader DecodeHeader(const std::uint8_t* bytes) {
  return FrameHeader{getU32(bytes), bytes[4], getU32(bytes + 5)};
}

// ---- Errors -------------------------------------------------------------------------------

namespace {

class MuxCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tunnelmux"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kSessionClosed:
        return "tunnelmux: session closed";
      case Errc::kStreamReset:
        return "tunnelmux: stream reset";
      case Errc::kPeerExceededWindow:
        return "tunnelmux: peer exceeded window";
      case Errc::kFrameTooLarge:
        return "tunnelmux: frame too large";
      case Errc::kReadTimeout:
        return "tunnelmux: read timeout";
      case Errc::kIDsExhausted:
        return "tunnelmux: stream ids exhausted";
      case Errc::kTaskFailed:
        return "tunnelmux: internal error";
    }
    return "tunnelmux: unknown error";
  }
};

}  // namespace

const boost::system::error_category& MuxCategory() {
  static const MuxCategoryImpl category;
  return category;
}

bool IsTimeout(const ErrorCode& err) { return err == Errc::kReadTimeout; }

// ---- Session ------------------------------------------------------------------------------

Session::Session(Token, std::unique_ptr<vorlen::Conn> conn, std::uint32_t firstID)
    : conn_(std::move(conn)),
      ex_(conn_->Executor()),
      wmu_(ex_),
      nextID_(firstID),
      accept_(ex_, acceptBacklog),
      closed_(ex_),
      watchdog_(ex_),
      lastRx_(std::chrono::system_clock::now()),
      rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(ioBufferSize)) {}

std::shared_ptr<Session> Session::newSession(std::unique_ptr<vorlen::Conn> conn,
                                             std::uint32_t firstID) {
  auto s = std::make_shared<Session>(Token{}, std::move(conn), firstID);
  s->spawn(s->readLoop());
  return s;
}

std::shared_ptr<Session> Session::Client(std::unique_ptr<vorlen::Conn> conn) {
  return newSession(std::move(conn), 1);
}

std::shared_ptr<Session> Session::Server(std::unique_ptr<vorlen::Conn> conn) {
  return newSession(std::move(conn), 2);
}

asio::awaitable<std::pair<std::shared_ptr<Stream>, ErrorCode>> Session::Accept() {
  // The queue is closed and emptied at the end, which wakes this Pop with nothing.
  auto self = shared_from_this();
  std::optional<std::shared_ptr<Stream>> st = co_await accept_.Pop();
  if (!st) co_return std::pair{std::shared_ptr<Stream>(), ErrorCode(ErrSessionClosed)};
  co_return std::pair{std::move(*st), ErrorCode()};
}

asio::awaitable<std::pair<std::shared_ptr<Stream>, ErrorCode>> Session::Open(
    std::vector<std::uint8_t> meta) {
  auto self = shared_from_this();
  if (closed_.IsSet()) co_return std::pair{std::shared_ptr<Stream>(), ErrorCode(ErrSessionClosed)};
  // Ids go up by two so that both sides can open streams without colliding; an id that
  // would wrap around is never reused.
  if (nextID_ == 0 || nextID_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    co_return std::pair{std::shared_ptr<Stream>(), ErrorCode(Errc::kIDsExhausted)};
  }
  const std::uint32_t id = nextID_;
  nextID_ += 2;
  auto st = std::make_shared<Stream>(Stream::Token{}, self, id, std::move(meta));
  // Entered before the open frame goes out, so the peer's first answer finds it.
  streams_.emplace(id, st);
  ErrorCode err = co_await writeFrame(id, frameOpen, asio::buffer(st->meta_));
  if (err) {
    remove(id, st.get());
    co_return std::pair{std::shared_ptr<Stream>(), err};
  }
  co_return std::pair{std::move(st), ErrorCode()};
}

asio::awaitable<ErrorCode> Session::Ping() {
  return writeFrame(0, framePing, asio::const_buffer());
}

vorlen::Event& Session::Closed() { return closed_; }

ErrorCode Session::Err() const { return err_; }

void Session::Close() { shutdown(ErrSessionClosed); }

void Session::Abort(ErrorCode err) { shutdown(err); }

void Session::Fail(const std::exception_ptr& e) {
  if (shutdownRan_) return;
  failure_ = vorlen::DescribeException(e);
  shutdown(Errc::kTaskFailed);
}

const std::string& Session::Failure() const { return failure_; }

void Session::SetWriteTimeout(std::chrono::steady_clock::duration d) { writeTimeout_ = d; }

namespace {

// Runs a task of the session while holding the session: the task's frame holds only
// `this`, and nothing else may be left to keep the session alive while it runs.
asio::awaitable<void> holding([[maybe_unused]] std::shared_ptr<Session> s,
                              asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

void Session::spawn(asio::awaitable<void> task) {
  vorlen::Spawn(ex_, holding(shared_from_this(), std::move(task)),
                [weak = weak_from_this()](const std::exception_ptr& e) {
                  if (auto s = weak.lock()) s->Fail(e);
                });
}

std::chrono::system_clock::time_point Session::LastActivity() const { return lastRx_; }

asio::any_io_executor Session::Executor() const { return ex_; }

asio::awaitable<ErrorCode> Session::writeFrame(std::uint32_t id, std::uint8_t type,
                                               asio::const_buffer payload) {
  auto self = shared_from_this();
  const auto header =
      EncodeHeader(FrameHeader{id, type, static_cast<std::uint32_t>(payload.size())});
  if (!wmu_.TryLock()) co_await wmu_.Lock();
  const auto unlock = vorlen::LockGuard::Adopt(wmu_);
  if (closed_.IsSet()) co_return ErrorCode(ErrSessionClosed);
  // Header and payload go out in one gathered write: the frame reaches the connection
  // whole, and the caller's payload is not copied.
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), payload};
  const std::size_t count = payload.size() == 0 ? 1 : 2;
  writing_ = true;
  writeStart_ = std::chrono::steady_clock::now();
  if (!watchdogArmed_) armWatchdog();
  ErrorCode err = co_await conn_->Write(std::span<const asio::const_buffer>(bufs.data(), count));
  writing_ = false;
  if (err) {
    // The connection may hold part of a frame now: end the session, but as a task of its
    // own so this caller gets its error at once.
    asio::post(ex_, [self, err] { self->shutdown(err); });
  }
  co_return err;
}

void Session::remove(std::uint32_t id, const Stream* st) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == st) streams_.erase(it);
}

void Session::armWatchdog() {
  watchdogArmed_ = true;
  watchdog_.expires_at(writeStart_ + writeTimeout_);
  watchdog_.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
    if (ec) return;  // cancelled: the session has ended or is being destroyed
    if (auto s = weak.lock()) s->onWatchdog();
  });
}

void Session::onWatchdog() {
  watchdogArmed_ = false;
  if (shutdownRan_ || !writing_) return;  // the next write arms it again
  if (std::chrono::steady_clock::now() - writeStart_ >= writeTimeout_) {
    // Closing the connection also cancels the stuck write, which releases the write lock.
    shutdown(asio::error::timed_out);
    return;
  }
  armWatchdog();  // a later write is under way: check it at its own bound
}

std::shared_ptr<Stream> Session::lookup(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::shutdown(ErrorCode err) {
  if (shutdownRan_) return;
  shutdownRan_ = true;
  err_ = err;
  auto detached = std::move(streams_);
  streams_.clear();
  closed_.Set();
  // Closing the queue wakes a waiting Accept. Streams still queued are dropped rather than
  // handed out: each one holds the session, and nobody may ever come to take them.
  accept_.Close();
  while (accept_.TryPop()) {
  }
  watchdog_.cancel();
  conn_->Close();
  // A connection that ends cleanly between frames ends the session with EOF, but for
  // the streams still open it is no clean end: a reader taking it for the peer's FIN
  // would pass a cut-short body on as whole. They fail with "unexpected EOF" instead.
  const ErrorCode streamErr = err == vorlen::IoErrc::kEOF ? vorlen::IoErrc::kUnexpectedEOF : err;
  for (auto& [id, st] : detached) st->fail(streamErr);
}

asio::awaitable<ErrorCode> Session::readFull(std::uint8_t* dst, std::size_t n, bool frameStart) {
  std::size_t got = 0;
  while (got < n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      ErrorCode err = std::exchange(rerr_, ErrorCode());
      if (!err) {
        // A large rest of a payload is read straight into its place; anything smaller goes
        // through the read buffer, so that the frames behind it come with the same read.
        const bool direct = n - got >= directReadSize;
        auto r = co_await conn_->ReadSome(direct ? asio::buffer(dst + got, n - got)
                                                 : asio::buffer(rbuf_.get(), ioBufferSize));
        if (direct) {
          got += r.n;
        } else {
          rend_ = r.n;
        }
        // Bytes that came with an error are used first; the error is reported next time.
        if (r.n > 0) {
          rerr_ = vorlen::NormalizeEOF(r.err);
          if (direct) continue;
        } else if (r.err) {
          err = vorlen::NormalizeEOF(r.err);
        } else {
          continue;
        }
      }
      if (err) {
        if (err == vorlen::IoErrc::kEOF && !(frameStart && got == 0)) {
          err = vorlen::IoErrc::kUnexpectedEOF;
        }
        co_return err;
      }
    }
    const std::size_t m = std::min(n - got, rend_ - rpos_);
    std::memcpy(dst + got, rbuf_.get() + rpos_, m);
    rpos_ += m;
    got += m;
  }
  co_return ErrorCode();
}

asio::awaitable<void> Session::readLoop() {
  std::array<std::uint8_t, headerSize> hbuf{};
  while (!closed_.IsSet()) {
    // Whole headers already in the buffer are taken without suspending.
    if (rend_ - rpos_ >= headerSize) {
      std::memcpy(hbuf.data(), rbuf_.get() + rpos_, headerSize);
      rpos_ += headerSize;
    } else if (ErrorCode err = co_await readFull(hbuf.data(), headerSize, true)) {
      shutdown(err);
      co_return;
    }
    const FrameHeader h = DecodeHeader(hbuf.data());
    if (h.length > maxPayload) {
      shutdown(Errc::kFrameTooLarge);
      co_return;
    }
    // Each payload is read into a buffer of its own size. An open frame's payload becomes the
    // stream's metadata as it is.
    std::vector<std::uint8_t> meta;
    Payload payload;
    std::uint8_t* dst = nullptr;
    if (h.type == frameOpen) {
      meta.resize(h.length);
      dst = meta.data();
    } else {
      payload.resize(h.length);
      dst = payload.data();
    }
    if (!takeBuffered(dst, h.length)) {
      if (ErrorCode err = co_await readFull(dst, h.length, false)) {
        shutdown(err);
        co_return;
      }
    }
    // The session may have ended while this frame was being read (Close, a failed write):
    // it no longer acts on frames.
    if (closed_.IsSet()) co_return;
    lastRx_ = std::chrono::system_clock::now();
    if (h.type == frameOpen) {
      // Frames already in the read buffer are handled without suspending, so a burst of
      // opens (a page and its assets, a load test) would fill the accept queue before the
      // accepting task ever got to run. It first takes what waits; only an acceptor that is
      // really behind has streams refused.
      if (accept_.Size() >= accept_.Capacity()) {
        co_await asio::post(ex_, asio::use_awaitable);
        if (closed_.IsSet()) co_return;
      }
      open(h.id, std::move(meta));
    } else {
      dispatch(h, std::move(payload));
    }
  }
}

bool Session::takeBuffered(std::uint8_t* dst, std::size_t n) {
  if (rend_ - rpos_ < n) return false;
  if (n > 0) std::memcpy(dst, rbuf_.get() + rpos_, n);
  rpos_ += n;
  return true;
}

void Session::open(std::uint32_t id, std::vector<std::uint8_t> meta) {
  if (lookup(id)) return;  // a second open for a live id is ignored
  if (streams_.size() >= maxStreams) {
    sendControl(id, frameReset);  // too many live streams: refuse without taking it in
    return;
  }
  auto st = std::make_shared<Stream>(Stream::Token{}, shared_from_this(), id, std::move(meta));
  streams_.emplace(id, st);
  if (!accept_.TryPush(st)) {
    // Too many streams wait for Accept: refuse this one without blocking the reader.
    remove(id, st.get());
    sendControl(id, frameReset);
  }
}

void Session::dispatch(const FrameHeader& h, Payload payload) {
  std::shared_ptr<Stream> st = lookup(h.id);
  switch (h.type) {
    case frameData:
      if (st) {
        if (ErrorCode err = st->push(std::move(payload))) shutdown(err);
      }
      return;
    case frameFin:
      if (st) st->finRemote();
      return;
    case frameReset:
      if (st) {
        remove(h.id, st.get());
        st->fail(ErrStreamReset);
      }
      return;
    case frameWindow:
      if (st && payload.size() == 4) st->credit(getU32(payload.data()));
      return;
    case framePing:
      sendControl(0, framePong);
      return;
    default:
      return;  // pongs and unknown types are read whole and dropped
  }
}

void Session::sendControl(std::uint32_t id, std::uint8_t type) {
  if (pendingControl_ >= maxPendingControl) return;
  ++pendingControl_;
  spawn(sendEmptyFrame(id, type));
}

asio::awaitable<void> Session::sendEmptyFrame(std::uint32_t id, std::uint8_t type) {
  // Counted down however the write ends, a thrown cancellation included.
  struct pending {
    std::size_t& n;
    ~pending() { --n; }
  } guard{pendingControl_};
  co_await writeFrame(id, type, asio::const_buffer());
}

// ---- Stream -------------------------------------------------------------------------------

Stream::Stream(Token, std::shared_ptr<Session> s, std::uint32_t id, std::vector<std::uint8_t> meta)
    : s_(std::move(s)), id_(id), meta_(std::move(meta)), cond_(s_->ex_), failed_(s_->ex_) {}

std::uint32_t Stream::ID() const { return id_; }

const std::vector<std::uint8_t>& Stream::Meta() const { return meta_; }

ErrorCode Stream::push(Payload data) {
  const auto n = static_cast<std::int64_t>(data.size());
  if (bufLen_ + n > receiveLimit) return ErrPeerExceededWindow;
  if (n > 0) {
    // A payload that fits the last block's spare room is copied there. Small payloads that
    // pile up (a reader that is behind, or a peer sending tiny frames) share a new chunk
    // rather than cost a block each; otherwise a payload is kept as it came, so a stream
    // that is read as fast as data arrives holds no chunk it does not fill.
    if (!buf_.empty() && buf_.back().capacity() - buf_.back().size() >= data.size()) {
      buf_.back().insert(buf_.back().end(), data.begin(), data.end());
    } else if (!buf_.empty() && data.size() < smallPayload) {
      Payload chunk;
      chunk.reserve(chunkSize);
      chunk.insert(chunk.end(), data.begin(), data.end());
      buf_.push_back(std::move(chunk));
    } else {
      buf_.push_back(std::move(data));
    }
    bufLen_ += n;
  }
  cond_.NotifyAll();
  return {};
}

void Stream::finRemote() {
  remoteFin_ = true;
  const bool local = localFin_;
  cond_.NotifyAll();
  if (local) s_->remove(id_, this);
}

void Stream::fail(ErrorCode err) {
  if (!err_) err_ = err;
  if (deadlineTimer_) deadlineTimer_->cancel();
  cond_.NotifyAll();
  failed_.Set();
}

void Stream::credit(std::uint32_t amount) {
  // The window has no upper bound; it saturates rather than overflow.
  window_ =
      std::min<std::int64_t>(window_, std::numeric_limits<std::int64_t>::max() - amount) + amount;
  cond_.NotifyAll();
}

bool Stream::deadlinePassed() const {
  return deadline_ != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() > deadline_;
}

bool Stream::readWouldReturn() const {
  return bufLen_ != 0 || err_ || remoteFin_ || deadlinePassed();
}

asio::awaitable<void> Stream::WaitReadable() {
  auto self = shared_from_this();
  while (!readWouldReturn()) co_await cond_.Wait();
}

asio::awaitable<IoResult> Stream::Read(asio::mutable_buffer dst) {
  auto self = shared_from_this();
  while (bufLen_ == 0) {
    if (err_) co_return IoResult{0, err_};
    if (remoteFin_) co_return IoResult{0, vorlen::IoErrc::kEOF};
    if (deadlinePassed()) co_return IoResult{0, Errc::kReadTimeout};
    co_await cond_.Wait();
  }
  auto* out = static_cast<std::uint8_t*>(dst.data());
  std::size_t n = 0;
  std::size_t used = 0;  // blocks read to their end
  while (n < dst.size() && used < buf_.size()) {
    const auto& front = buf_[used];
    const std::size_t m = std::min(dst.size() - n, front.size() - bufPos_);
    std::memcpy(out + n, front.data() + bufPos_, m);
    n += m;
    bufPos_ += m;
    if (bufPos_ == front.size()) {
      ++used;
      bufPos_ = 0;
    }
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
  bufLen_ -= static_cast<std::int64_t>(n);
  unacked_ += static_cast<std::int64_t>(n);
  if (unacked_ >= ackThreshold) {
    // Credits go back in batches: the whole consumed amount once it reaches the threshold.
    // unacked_ never exceeds receiveLimit + ackThreshold, so it fits the 32-bit field.
    std::array<std::uint8_t, 4> payload{};
    putU32(payload.data(), static_cast<std::uint32_t>(std::exchange(unacked_, 0)));
    co_await s_->writeFrame(id_, frameWindow, asio::buffer(payload));  // best effort
  }
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> Stream::Write(asio::const_buffer src) {
  if (src.size() == 0) co_return IoResult{};
  auto self = shared_from_this();
  const auto* p = static_cast<const std::uint8_t*>(src.data());
  std::size_t written = 0;
  while (written < src.size()) {
    while (window_ <= 0 && !err_) co_await cond_.Wait();
    if (err_) co_return IoResult{written, err_};
    if (localFin_) co_return IoResult{written, vorlen::IoErrc::kClosedPipe};
    std::size_t n = std::min<std::size_t>(src.size() - written, maxPayload);
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), window_));
    // The window is spent before the frame goes out, so a second writer cannot overdraw it.
    window_ -= static_cast<std::int64_t>(n);
    if (ErrorCode err = co_await s_->writeFrame(id_, frameData, asio::buffer(p + written, n))) {
      co_return IoResult{written, err};
    }
    written += n;
  }
  co_return IoResult{written, {}};
}

asio::awaitable<ErrorCode> Stream::CloseWrite() {
  auto self = shared_from_this();
  if (localFin_ || err_) co_return ErrorCode();
  localFin_ = true;
  const bool remote = remoteFin_;
  ErrorCode err = co_await s_->writeFrame(id_, frameFin, asio::const_buffer());
  if (remote) s_->remove(id_, this);
  co_return err;
}

asio::awaitable<ErrorCode> Stream::Close() {
  auto self = shared_from_this();
  const bool finished = err_ || (localFin_ && remoteFin_);
  if (!err_) err_ = vorlen::IoErrc::kClosedPipe;
  if (deadlineTimer_) deadlineTimer_->cancel();
  cond_.NotifyAll();
  failed_.Set();
  s_->remove(id_, this);
  if (finished) co_return ErrorCode();
  co_return co_await s_->writeFrame(id_, frameReset, asio::const_buffer());
}

vorlen::Event& Stream::Failed() { return failed_; }

void Stream::FailSession(const std::exception_ptr& e) { s_->Fail(e); }

void Stream::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline == std::chrono::steady_clock::time_point{}) {
    if (deadlineTimer_) deadlineTimer_->cancel();
  } else {
    if (!deadlineTimer_) deadlineTimer_.emplace(s_->ex_);
    // Read times out once the clock is past the deadline; the timer fires just after it.
    deadlineTimer_->expires_at(deadline + std::chrono::nanoseconds(1));
    deadlineTimer_->async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto st = weak.lock()) st->cond_.NotifyAll();
    });
  }
  // A waiting reader looks at the new deadline at once.
  cond_.NotifyAll();
}

}  // namespace tunnelmux
