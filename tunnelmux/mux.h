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
#include <chrono>
#include <cstdint>
#include <memory>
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
// Send window of every stream at creation.
inline constexpr std::int64_t initialWindow = 262144;
// Most unread bytes a stream's receive buffer may hold.
inline constexpr std::int64_t receiveLimit = initialWindow + maxPayload;
// Consumed bytes at which Read sends a window credit.
inline constexpr std::int64_t ackThreshold = 65536;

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
  asio::awaitable<std::pair<std::shared_ptr<Stream>, ErrorCode>> Open(std::vector<std::uint8_t> meta);
  // Sends one framePing; does not wait for the pong.
  asio::awaitable<ErrorCode> Ping();
  // Raised once, when the session ends.
  vorlen::Event& Closed();
  // Why the session ended; empty while it runs.
  ErrorCode Err() const;
  // Ends the session with ErrSessionClosed (does nothing more if it already ended).
  void Close();
  // When the last complete frame was received (construction time before the first).
  std::chrono::system_clock::time_point LastActivity() const;
  asio::any_io_executor Executor() const;

  // Used by streams: sends one frame, serialised with every other frame.
  asio::awaitable<ErrorCode> writeFrame(std::uint32_t id, std::uint8_t type, asio::const_buffer payload);
  // Removes the id from the stream table; an absent id is no error.
  void remove(std::uint32_t id);

  // PRIVATE PART: filled in by the multiplexer's implementation.
};

// ---- Stream ---------------------------------------------------------------------------

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  std::uint32_t ID() const;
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

  // PRIVATE PART: filled in by the multiplexer's implementation.
};

}  // namespace tunnelmux
