// tunnelmux: many independent, flow-controlled byte streams over one reliable connection.
//
// Wire format: every frame is a 9-byte header (stream id u32, type u8, payload length u32,
// all big-endian) followed by its payload. Each stream has a credit window: a sender may
// have at most `initialWindow` bytes unread by the peer, and the reader grants more with
// `frameWindow` frames as it consumes data.
//
//   auto session = Session::Client(std::make_unique<vorlen::TcpConn>(std::move(socket)));
//   auto [stream, err] = co_await session->Accept();
//   auto [n, rerr] = co_await stream->Read(asio::buffer(buf));
//   co_await stream->Write(asio::buffer(reply));
//   co_await stream->CloseWrite();
//   co_await stream->Close();
//
// Everything runs on one single-threaded io_context. Errors are values: the fixed ones
// (ErrSessionClosed, ErrStreamReset, ErrPeerExceededWindow) are compared by identity.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async.h"
#include "platform/conn.h"
#include "platform/error.h"

namespace tunnelmux {

namespace asio = boost::asio;
using vorlen::ErrorCode;
using vorlen::IoResult;

// ---- Wire constants and the header codec -------------------------------------------

inline constexpr std::size_t headerSize = 9;
// Largest payload accepted in a frame; largest data frame sent.
inline constexpr std::uint32_t maxPayload = 32768;
// Streams opened by the peer and not yet accepted; one more is refused with a reset.
inline constexpr std::size_t acceptBacklog = 128;
// Size of the session's read buffer and of its write buffer.
inline constexpr std::size_t ioBufferSize = 65536;
// The rest of a payload at least this large is read into the payload itself, not copied
// from the read buffer.
inline constexpr std::size_t directReadSize = 4096;
// Send window of every stream at creation.
inline constexpr std::int64_t initialWindow = 262144;
// Most unread bytes a stream's receive buffer may hold.
inline constexpr std::int64_t receiveLimit = initialWindow + maxPayload;
// Consumed bytes at which Read sends a window credit.
inline constexpr std::int64_t ackThreshold = 65536;
// Live streams at most (open, not yet removed from the table); the peer's opens past it
// are refused with a reset. Together with the receive limit this bounds what a peer can
// make this side hold: maxStreams * receiveLimit buffered bytes.
inline constexpr std::size_t maxStreams = 1024;
// Short control frames (pongs, refusals) waiting for the write lock at most; more are
// dropped, so a peer that floods pings or opens while not reading cannot pile up tasks.
inline constexpr std::size_t maxPendingControl = 256;
// Received payloads smaller than this that arrive while earlier data is still unread are
// copied into a shared chunk of chunkSize bytes instead of being kept as blocks of their
// own, so a flood of tiny data frames costs about as much memory as the bytes it carries.
inline constexpr std::size_t smallPayload = 4096;
inline constexpr std::size_t chunkSize = 16384;
// Longest a frame write may take before the session is ended: a peer that stops reading
// must not hold the write lock, and with it every stream and ping, for ever.
inline constexpr std::chrono::seconds writeTimeout{60};

enum FrameType : std::uint8_t {
  frameOpen = 1,    // opens a stream; payload: metadata, opaque here
  frameData = 2,    // stream data
  frameFin = 3,     // the sender will send no more data on the stream
  frameReset = 4,   // the stream is abandoned
  frameWindow = 5,  // payload: u32 credit added to the receiver's send window
  framePing = 6,    // answered with a framePong
  framePong = 7,
};

struct FrameHeader {
  std::uint32_t id = 0;
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

std::array<std::uint8_t, headerSize> EncodeHeader(const FrameHeader& h);
FrameHeader DecodeHeader(const std::uint8_t* bytes);  // reads headerSize bytes

// ---- Errors -------------------------------------------------------------------------

enum class Errc {
  kSessionClosed = 1,   // "tunnelmux: session closed"
  kStreamReset,         // "tunnelmux: stream reset"
  kPeerExceededWindow,  // "tunnelmux: peer exceeded window"
  kFrameTooLarge,       // "tunnelmux: frame too large"
  kReadTimeout,         // "tunnelmux: read timeout"; a timeout, and temporary
  kIDsExhausted,        // "tunnelmux: stream ids exhausted": Open ran out of 32-bit ids
  kTaskFailed,          // "tunnelmux: internal error": a task of the session threw
};
const boost::system::error_category& MuxCategory();
inline ErrorCode make_error_code(Errc e) { return {static_cast<int>(e), MuxCategory()}; }

inline const ErrorCode ErrSessionClosed = make_error_code(Errc::kSessionClosed);
inline const ErrorCode ErrStreamReset = make_error_code(Errc::kStreamReset);
inline const ErrorCode ErrPeerExceededWindow = make_error_code(Errc::kPeerExceededWindow);

// The read-deadline error: timeoutError in the tunnel's terms.
bool IsTimeout(const ErrorCode& err);

}  // namespace tunnelmux

template <>
struct boost::system::is_error_code_enum<tunnelmux::Errc> : std::true_type {};

namespace tunnelmux {

class Stream;

// Received data payloads: a byte vector whose elements are left uninitialised on resize,
// since every byte is overwritten by the read that fills it.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Payload = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// ---- Session --------------------------------------------------------------------------

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes the connection and starts the frame reader. Streams this side opens get ids
  // firstID, firstID + 2, ...
  static std::shared_ptr<Session> newSession(std::unique_ptr<vorlen::Conn> conn,
                                             std::uint32_t firstID);
  // The tunnel client's side (first id 1).
  static std::shared_ptr<Session> Client(std::unique_ptr<vorlen::Conn> conn);
  // The service's side (first id 2), used by our own server, tests and benchmarks.
  static std::shared_ptr<Session> Server(std::unique_ptr<vorlen::Conn> conn);

  // The next stream the peer opened, or (null, ErrSessionClosed) once the session ended.
  asio::awaitable<std::pair<std::shared_ptr<Stream>, ErrorCode>> Accept();
  // Opens a stream: sends frameOpen with the metadata and returns the stream.
  asio::awaitable<std::pair<std::shared_ptr<Stream>, ErrorCode>> Open(
      std::vector<std::uint8_t> meta);
  // Sends one framePing; does not wait for the pong.
  asio::awaitable<ErrorCode> Ping();
  // Raised once, when the session ends.
  vorlen::Event& Closed();
  // Why the session ended; empty while it runs.
  ErrorCode Err() const;
  // Ends the session with ErrSessionClosed (does nothing more if it already ended).
  void Close();
  // Ends the session with err, e.g. asio::error::timed_out for a peer gone silent.
  void Abort(ErrorCode err);
  // Ends the session because one of the tasks working on it threw: the error becomes
  // Errc::kTaskFailed and Failure() says what was thrown.
  void Fail(const std::exception_ptr& e);
  // What a failed task threw (empty unless the session ended with Errc::kTaskFailed).
  const std::string& Failure() const;
  // The bound of one frame write (writeTimeout); tests shorten it.
  void SetWriteTimeout(std::chrono::steady_clock::duration d);
  // When the last complete frame was received (construction time before the first).
  std::chrono::system_clock::time_point LastActivity() const;
  asio::any_io_executor Executor() const;

  // Used by streams: sends one frame, serialised with every other frame.
  asio::awaitable<ErrorCode> writeFrame(std::uint32_t id, std::uint8_t type,
                                        asio::const_buffer payload);
  // Removes st's entry from the stream table. The id may name a newer stream by now (the
  // peer may reuse an id once the old stream is gone), whose entry is left alone.
  void remove(std::uint32_t id, const Stream* st);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  friend class Stream;
  struct Token {};  // keeps the constructor for newSession while make_shared can reach it

 public:
  Session(Token, std::unique_ptr<vorlen::Conn> conn, std::uint32_t firstID);

 private:
  // The reader task: reads frames until the connection fails, then ends the session.
  asio::awaitable<void> readLoop();
  // Fills dst with exactly n bytes through the read buffer. A clean end before the first
  // byte of a frame is IoErrc::kEOF, any other end IoErrc::kUnexpectedEOF.
  asio::awaitable<ErrorCode> readFull(std::uint8_t* dst, std::size_t n, bool frameStart);
  // A short-lived task that sends one frame with an empty payload (a pong, a refusal).
  asio::awaitable<void> sendEmptyFrame(std::uint32_t id, std::uint8_t type);
  // Starts sendEmptyFrame unless maxPendingControl such frames already wait.
  void sendControl(std::uint32_t id, std::uint8_t type);
  // Starts a task of the session; its failure ends the session.
  void spawn(asio::awaitable<void> task);
  // The write watchdog: ends the session once a frame write has taken writeTimeout_.
  void armWatchdog();
  void onWatchdog();
  // Copies n bytes to dst if the read buffer holds them all; false (and nothing taken) if not.
  bool takeBuffered(std::uint8_t* dst, std::size_t n);
  void open(std::uint32_t id, std::vector<std::uint8_t> meta);
  void dispatch(const FrameHeader& h, Payload payload);
  // Ends the session with err; runs once, never waits.
  void shutdown(ErrorCode err);
  std::shared_ptr<Stream> lookup(std::uint32_t id) const;

  std::unique_ptr<vorlen::Conn> conn_;  // owned; closed by shutdown
  asio::any_io_executor ex_;            // the connection's executor; every task runs on it
  vorlen::Mutex wmu_;                   // held over one whole frame write
  // Everything below is only touched from the io_context's thread, so the table lock of
  // a threaded design needs no mutex here: no code between two suspension points can
  // interleave with another task.
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;  // live streams
  std::uint32_t nextID_;                                  // id of the next stream Open makes
  vorlen::BoundedQueue<std::shared_ptr<Stream>> accept_;  // opened by the peer, not accepted
  vorlen::Event closed_;                                  // raised once, when the session ends
  bool shutdownRan_ = false;                              // run-once guard of shutdown
  ErrorCode err_;                                         // why the session ended
  std::string failure_;                                   // what a failed task threw
  std::size_t pendingControl_ = 0;                        // sendEmptyFrame tasks running
  // The write watchdog: whether a write is under way, since when, and the timer that
  // checks it (armed while writes happen, at most one wait pending).
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStart_;
  std::chrono::steady_clock::duration writeTimeout_ = writeTimeout;
  asio::steady_timer watchdog_;
  bool watchdogArmed_ = false;
  std::chrono::system_clock::time_point lastRx_;  // last complete frame received
  // The read buffer (ioBufferSize bytes, left uninitialised: only received bytes are ever
  // read from it): bytes [rpos_, rend_) are received and not yet consumed.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  ErrorCode rerr_;  // a read error that arrived together with data, reported next
};

// ---- Stream ---------------------------------------------------------------------------

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  std::uint32_t ID() const;
  asio::any_io_executor Executor() const { return s_->Executor(); }
  // The payload of the frameOpen that created the stream, unchanged.
  const std::vector<std::uint8_t>& Meta() const;

  // Reads buffered data, else waits. After the peer's FIN and an empty buffer: IoErrc::kEOF.
  asio::awaitable<IoResult> Read(asio::mutable_buffer dst);
  // Sends all of src in data frames of at most maxPayload, waiting for window as needed.
  asio::awaitable<IoResult> Write(asio::const_buffer src);
  // Sends frameFin once.
  asio::awaitable<ErrorCode> CloseWrite();
  // Ends this side's use; resets the stream unless it failed or finished both ways.
  asio::awaitable<ErrorCode> Close();
  // Read fails with a timeout once the deadline has passed; time_point{} means none.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Returns once Read would not wait: data is buffered, or the stream has ended or failed,
  // or the read deadline has passed.
  asio::awaitable<void> WaitReadable();
  // Raised once the stream has failed: reset by the peer, failed with its session, or
  // closed here. Unlike Read, waiting on it also sees a failure after the peer's FIN.
  vorlen::Event& Failed();
  // Ends the stream's session because a task working on this stream threw.
  void FailSession(const std::exception_ptr& e);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 private:
  friend class Session;
  struct Token {};

 public:
  Stream(Token, std::shared_ptr<Session> s, std::uint32_t id, std::vector<std::uint8_t> meta);

 private:
  // Called by the session's reader; none of them waits or sends a frame.
  ErrorCode push(Payload data);  // only ErrPeerExceededWindow
  void finRemote();
  void fail(ErrorCode err);
  void credit(std::uint32_t amount);
  bool deadlinePassed() const;
  bool readWouldReturn() const;  // Read would return without waiting

  const std::shared_ptr<Session> s_;  // the owning session; kept alive by the stream
  const std::uint32_t id_;
  const std::vector<std::uint8_t> meta_;
  vorlen::Cond cond_;     // Read and Write wait here; push, finRemote, fail, credit, Close wake
  vorlen::Event failed_;  // raised by fail and Close
  // Received bytes not yet read, oldest first: whole payloads, the front one consumed up
  // to bufPos_. bufLen_ counts the unread bytes of all of them. A vector, since it holds a
  // few blocks at most and, unlike a deque, allocates nothing while the stream is idle.
  std::vector<Payload> buf_;
  std::size_t bufPos_ = 0;
  std::int64_t bufLen_ = 0;
  bool remoteFin_ = false;                            // the peer sent frameFin
  bool localFin_ = false;                             // this side sent (or is sending) frameFin
  ErrorCode err_;                                     // first error recorded; empty while healthy
  std::int64_t window_ = initialWindow;               // bytes this side may still send
  std::int64_t unacked_ = 0;                          // bytes handed out by Read, not yet credited
  std::chrono::steady_clock::time_point deadline_{};  // read deadline; {} means none
  std::optional<asio::steady_timer> deadlineTimer_;   // wakes a waiting reader at deadline_
};

}  // namespace tunnelmux
