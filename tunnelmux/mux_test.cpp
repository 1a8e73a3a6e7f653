/*
 * Tests the tunnelmux session and stream layer: the header codec and wire constants, the error
 * texts, and session behaviour against a raw frame peer over every connection kind from ConnKinds.
 * It also covers connections whose writes fail or whose reads throw, and two real sessions talking
 * to each other. Each test runs a coroutine body on an io_context through RunFor, then requires
 * that the body finished and that no task was left running. The helpers at the top let a body
 * start an operation as a task of its own with Start, watch the wire with the peer's Sync and
 * ReadFrame while that operation waits, and then check the result kept in the shared Pending. Most
 * wire tests pin exact frame sizes and window credits, worked out from the constants that
 * Codec.WireConstants checks.
 */
#include "tunnelmux/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/co_assert.h"
#include "testing/pipe.h"

namespace tunnelmux {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vorlen::IoErrc;
using vorlen::testing::Bytes;
using vorlen::testing::ConnKind;
using vorlen::testing::ConnKinds;
using vorlen::testing::Frame;
using vorlen::testing::RawPeer;
using vorlen::testing::RunFor;
using vorlen::testing::Text;

// The result of an operation started as a task of its own, so that a test can look at
// the wire while the operation waits.
template <class T>
struct Pending {
  // The event is bound to the executor the operation runs on, so waiting on it and setting it
  // happen on the same context.
  explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
  // Set once, by the completion handler; value may be read only after waiting on this.
  vorlen::Event done;
  // Value-initialized, then assigned by the completion handler; for an operation that threw, that
  // handler receives a default-constructed T.
  T value{};
};

// Spawns op at once and returns a handle shared with the completion handler, so the Pending
// outlives the caller's copy if a test drops it. A test awaits p->done before reading p->value. A
// throwing operation is recorded as a test failure and still sets done, so nothing waiting on it
// hangs.
template <class T>
std::shared_ptr<Pending<T>> Start(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  auto p = std::make_shared<Pending<T>>(ex);
  asio::co_spawn(ex, std::move(op), [p](std::exception_ptr e, T v) {
    if (e) ADD_FAILURE() << "operation threw";
    p->value = std::move(v);
    p->done.Set();
  });
  return p;
}

// Distinct bytes that show reordering or loss.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  // Since 251 is prime and 131 is not a multiple of it, any 251 consecutive bytes all differ. With
  // seed 0 the bytes start 0, 131, 11 (262 mod 251), 142. Seed 1 adds 7 mod 251 to every byte, so
  // streams with different seeds carry different bytes.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) % 251);
  return v;
}

// Keeps only payload lengths, so a failed match prints short numbers rather than whole payloads;
// an empty result from Sync shows that nothing more reached the peer.
std::vector<std::size_t> Sizes(const std::vector<Frame>& frames) {
  std::vector<std::size_t> out;
  for (const auto& f : frames) out.push_back(f.payload.size());
  return out;
}

// Big-endian read of the first four bytes; callers check that the payload holds exactly four
// before calling.
std::uint32_t GetU32(const std::vector<std::uint8_t>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Big-endian encoding used as a frameWindow payload; for example U32(65536) gives 0, 1, 0, 0.
std::vector<std::uint8_t> U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Reads exactly n bytes from a stream, or stops at the first error.
asio::awaitable<std::pair<std::vector<std::uint8_t>, ErrorCode>> ReadN(std::shared_ptr<Stream> st,
                                                                       std::size_t n) {
  // Sized up front and shrunk only on error, so the result holds exactly the bytes received: n of
  // them on success, fewer with the error otherwise.
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await st->Read(asio::buffer(out.data() + got, n - got));
    // A read can return bytes together with an error; adding r.n before checking r.err keeps those
    // bytes in the result.
    got += r.n;
    if (r.err) {
      out.resize(got);
      co_return std::pair{std::move(out), r.err};
    }
  }
  co_return std::pair{std::move(out), ErrorCode()};
}

// Reads until the stream reports an error; returns the bytes and that error.
asio::awaitable<std::pair<std::vector<std::uint8_t>, ErrorCode>> ReadAll(
    std::shared_ptr<Stream> st) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(20000);
  for (;;) {
    // Bytes that come back with the final error are kept as well; the loop ends only on an error,
    // so a stream that never ends or fails keeps this waiting.
    auto r = co_await st->Read(asio::buffer(buf));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) co_return std::pair{std::move(out), r.err};
  }
}

// Sends data frames of at most maxPayload bytes.
asio::awaitable<ErrorCode> SendData(RawPeer& peer, std::uint32_t id,
                                    const std::vector<std::uint8_t>& data) {
  // No frame exceeds maxPayload: receiveLimit (294912) bytes go out as nine full 32768-byte
  // frames, and empty data sends no frame at all.
  for (std::size_t off = 0; off < data.size(); off += maxPayload) {
    const std::size_t n = std::min<std::size_t>(maxPayload, data.size() - off);
    if (ErrorCode err = co_await peer.WriteFrame(id, frameData, {data.data() + off, n})) {
      co_return err;
    }
  }
  co_return ErrorCode();
}

// Opens stream `id` from the raw peer and accepts it.
asio::awaitable<std::shared_ptr<Stream>> OpenFromPeer(std::shared_ptr<Session> s, RawPeer& peer,
                                                      std::uint32_t id, std::string meta = "") {
  // With the default meta this writes a zero-length open frame.
  co_await peer.WriteFrame(id, frameOpen, meta);
  // Returns null when Accept fails; callers CO_ASSERT the stream before using it.
  auto [st, err] = co_await s->Accept();
  EXPECT_FALSE(err) << err.message();
  co_return st;
}

// ---- Wire constants, codec and errors ---------------------------------------------------

TEST(Codec, HeaderRoundTrip) {
  struct Case {
    const char* name;
    FrameHeader h;
    std::array<std::uint8_t, headerSize> wire;
  };
  // The cases cover the largest legal data length, an empty frame, every bit set, and a distinct
  // byte in each position, so a swapped or truncated field cannot match.
  const Case cases[] = {
      {"data at the frame limit", {1, frameData, 32768}, {0, 0, 0, 1, 2, 0, 0, 0x80, 0}},
      {"empty pong", {0xDEADBEEF, framePong, 0}, {0xDE, 0xAD, 0xBE, 0xEF, 7, 0, 0, 0, 0}},
      {"all ones", {0xFFFFFFFF, 255, 0xFFFFFFFF}, {255, 255, 255, 255, 255, 255, 255, 255, 255}},
      {"big-endian order", {0x01020304, frameWindow, 0x0A0B0C0D}, {1, 2, 3, 4, 5, 10, 11, 12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding must produce exactly these bytes, and decoding them must give back every field.
    EXPECT_EQ(EncodeHeader(c.h), c.wire);
    const FrameHeader back = DecodeHeader(c.wire.data());
    EXPECT_EQ(back.id, c.h.id);
    EXPECT_EQ(back.type, c.h.type);
    EXPECT_EQ(back.length, c.h.length);
  }
}

TEST(Codec, WireConstants) {
  // Pins the numbers the other tests' arithmetic rests on. receiveLimit is initialWindow plus one
  // maxPayload frame (262144 + 32768), initialWindow is eight full frames, and ackThreshold is a
  // quarter of the window.
  EXPECT_EQ(headerSize, 9u);
  EXPECT_EQ(maxPayload, 32768u);
  EXPECT_EQ(acceptBacklog, 128u);
  EXPECT_EQ(ioBufferSize, 65536u);
  EXPECT_EQ(initialWindow, 262144);
  EXPECT_EQ(receiveLimit, 294912);
  EXPECT_EQ(ackThreshold, 65536);
  // Type codes are part of the wire format, so renumbering any of them fails here.
  const std::vector<int> types = {frameOpen,   frameData, frameFin, frameReset,
                                  frameWindow, framePing, framePong};
  EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(Errors, TextsAndIdentity) {
  struct Case {
    ErrorCode err;
    const char* text;
    bool timeout;
  };
  // Only kReadTimeout counts as a timeout for IsTimeout; every error must keep its text.
  const Case cases[] = {
      {ErrSessionClosed, "tunnelmux: session closed", false},
      {ErrStreamReset, "tunnelmux: stream reset", false},
      {ErrPeerExceededWindow, "tunnelmux: peer exceeded window", false},
      {Errc::kFrameTooLarge, "tunnelmux: frame too large", false},
      {Errc::kReadTimeout, "tunnelmux: read timeout", true},
      {IoErrc::kEOF, "EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
    // Wrapping with context must leave the error matchable through Is, so callers can test for it
    // after context is added.
    EXPECT_EQ(vorlen::Error::Wrap("context", c.err).Is(c.err), true);
  }
  // A closed session must be told apart both from a reset stream and from a stream that simply
  // ended.
  EXPECT_NE(ErrSessionClosed, ErrStreamReset);
  EXPECT_NE(ErrSessionClosed, ErrorCode(IoErrc::kEOF));
}

// ---- A client session driven by raw frames, over each kind of connection -------------------

class MuxWire : public ::testing::TestWithParam<ConnKind> {
 protected:
  using Body = std::function<asio::awaitable<void>(std::shared_ptr<Session>, RawPeer&)>;

  // Runs body against a client session whose peer is a raw frame peer, then closes both
  // and checks that no task is left running.
  void Run(Body body) {
    // The first end goes to the client session; the second goes to the raw peer, which plays the
    // other side frame by frame.
    auto [a, b] = GetParam().make(ioc_.get_executor());
    auto s = Session::Client(std::move(a));
    RawPeer peer(std::move(b));
    // Bounded at 20 seconds. finished reports that the body completed, and drained reports that no
    // task was still running after the session ended.
    auto r = RunFor(ioc_, Wrap(std::move(body), s, peer), 20s);
    EXPECT_TRUE(r.finished) << "the test body did not finish";
    EXPECT_TRUE(r.drained) << "tasks were left running after the session ended";
  }

 private:
  // Both ends are closed here whether or not the body already closed them; a second Close changes
  // nothing, as CloseEndsTheSessionOnceAndFailsEverything checks.
  static asio::awaitable<void> Wrap(Body body, std::shared_ptr<Session> s, RawPeer& peer) {
    co_await body(s, peer);
    s->Close();
    peer.Close();
  }

  // Shared by every Run call in a test, including the calls made once per case inside a loop.
  asio::io_context ioc_;
};

// Each instance is named after its connection kind, so a failure shows which transport it came
// from.
INSTANTIATE_TEST_SUITE_P(Conns, MuxWire, ::testing::ValuesIn(ConnKinds()),
                         [](const auto& info) { return info.param.name; });

TEST_P(MuxWire, FrameOfMaxPayloadIsReadAndOneByteMoreEndsTheSession) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    const auto data = Pattern(32768);
    // Exactly maxPayload bytes: the largest data frame the session takes.
    co_await peer.WriteFrame(1, frameData, data);
    auto [got, err] = co_await ReadN(st, data.size());
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, data);

    // Only the header: the session must not wait for the announced payload.
    co_await peer.WriteHeader(1, frameData, 32769);
    co_await s->Closed().Wait();
    // The size error reaches the session, the open stream's reader and the connection, which the
    // peer then finds closed.
    EXPECT_EQ(s->Err(), Errc::kFrameTooLarge);
    EXPECT_EQ((co_await st->Read(asio::buffer(got))).err, Errc::kFrameTooLarge);
    auto [f, ferr] = co_await peer.ReadFrame();
    EXPECT_EQ(ferr, IoErrc::kEOF) << "the session closes its connection";
  });
}

TEST_P(MuxWire, PingIsAnsweredWithAnEmptyPongOnStreamZero) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    struct Case {
      std::uint32_t id;
      std::string payload;
    };
    // Pings on stream 0, on another stream, and on the largest id with a full maxPayload payload;
    // the answer is always an empty pong on id 0, whatever the ping carried.
    const Case cases[] = {{0, ""}, {5, "abc"}, {0xFFFFFFFF, std::string(32768, 'p')}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      co_await peer.WriteFrame(c.id, framePing, c.payload);
      auto [f, err] = co_await peer.ReadFrame();
      CO_ASSERT(!err);
      EXPECT_EQ(f.id, 0u);
      EXPECT_EQ(f.type, framePong);
      EXPECT_THAT(f.payload, IsEmpty());
      // Collects any further frames; none may follow the single pong.
      auto [more, serr] = co_await peer.Sync();
      EXPECT_THAT(Sizes(more), IsEmpty()) << "one ping, one 9-byte pong";
    }
    EXPECT_FALSE(s->Err());
  });
}

TEST_P(MuxWire, UnknownTypesAndPongsAreReadWholeAndDropped) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    // A pong (7), type 0 and types above 7 are all handled alike: the payload is skipped whole,
    // nothing is sent back, and the session stays up.
    for (int type : {int{framePong}, 0, 8, 200, 255}) {
      SCOPED_TRACE(type);
      const auto before = std::chrono::system_clock::now();
      // The payload looks like a data frame header: if it were not skipped whole, the
      // session would misread it.
      const auto fake = EncodeHeader({1, frameData, 3});
      co_await peer.WriteFrame(1, static_cast<std::uint8_t>(type), fake);
      auto [frames, err] = co_await peer.Sync();
      EXPECT_FALSE(err);
      EXPECT_THAT(Sizes(frames), IsEmpty());
      // Even a frame that is dropped counts as activity.
      EXPECT_GE(s->LastActivity(), before);
    }
    EXPECT_FALSE(s->Err());
    co_await peer.WriteFrame(1, frameData, "ok");
    co_await peer.WriteFrame(1, frameFin);
    auto [got, err] = co_await ReadAll(st);
    EXPECT_EQ(Text(got), "ok") << "the frames were dropped without touching the stream";
    EXPECT_EQ(err, IoErrc::kEOF);
  });
}

TEST_P(MuxWire, ZeroLengthFramesAreCompleteAfterTheirHeader) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    // All four frames are sent before Accept, so the session must finish each zero-length frame at
    // its header and queue the stream with its data and FIN already buffered.
    co_await peer.WriteFrame(7, frameOpen);
    co_await peer.WriteFrame(7, frameData);
    co_await peer.WriteFrame(7, frameData, "hi");
    co_await peer.WriteFrame(7, frameFin);
    auto [st, err] = co_await s->Accept();
    CO_ASSERT(st);
    EXPECT_EQ(st->ID(), 7u);
    EXPECT_THAT(st->Meta(), IsEmpty());
    auto [got, rerr] = co_await ReadAll(st);
    EXPECT_EQ(Text(got), "hi");
    EXPECT_EQ(rerr, IoErrc::kEOF);
  });
}

TEST_P(MuxWire, FramesForUnknownIdsGetNoAnswer) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    // Id 99 was never opened: its data, FIN, window credit and reset must neither fail the session
    // nor draw a reset in answer.
    co_await peer.WriteFrame(99, frameData, "lost");
    co_await peer.WriteFrame(99, frameFin);
    co_await peer.WriteFrame(99, frameWindow, U32(1000));
    co_await peer.WriteFrame(99, frameReset);
    auto [frames, err] = co_await peer.Sync();
    EXPECT_FALSE(err);
    EXPECT_THAT(Sizes(frames), IsEmpty());
    EXPECT_FALSE(s->Err());
    // Nothing was created for id 99: opening it now gives a fresh, empty stream.
    auto st = co_await OpenFromPeer(s, peer, 99, "new");
    CO_ASSERT(st);
    co_await peer.WriteFrame(99, frameFin);
    auto [got, rerr] = co_await ReadAll(st);
    EXPECT_THAT(got, IsEmpty());
    EXPECT_EQ(rerr, IoErrc::kEOF);
  });
}

TEST_P(MuxWire, SecondOpenForALiveIdIsIgnored) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    // The second open for id 1 is dropped whole, metadata included, so the next stream accepted is
    // id 3.
    co_await peer.WriteFrame(1, frameOpen, "first");
    co_await peer.WriteFrame(1, frameOpen, "second");
    co_await peer.WriteFrame(3, frameOpen, "third");
    auto [a, aerr] = co_await s->Accept();
    auto [b, berr] = co_await s->Accept();
    CO_ASSERT(a && b);
    EXPECT_EQ(a->ID(), 1u);
    EXPECT_EQ(Text(a->Meta()), "first");
    EXPECT_EQ(b->ID(), 3u);
    EXPECT_EQ(Text(b->Meta()), "third");
  });
}

TEST_P(MuxWire, ABurstOfOpensLargerThanTheAcceptQueueIsTakenByARunningAcceptor) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    // An acceptor that takes every stream as soon as it gets to run, as the tunnel's does.
    auto accepted = std::make_shared<std::size_t>(0);
    // Stops as soon as Accept fails, which happens once Run closes the session.
    auto acceptAll = [](std::shared_ptr<Session> s,
                        std::shared_ptr<std::size_t> n) -> asio::awaitable<void> {
      for (;;) {
        auto [st, err] = co_await s->Accept();
        if (err) break;
        ++*n;
      }
    };
    asio::co_spawn(s->Executor(), acceptAll(s, accepted), asio::detached);
    // Three times the queue's capacity in one write: the frames reach the session together.
    constexpr std::uint32_t burst = 3 * acceptBacklog;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < burst; ++i) {
      const auto header = EncodeHeader({.id = 2 * i + 1, .type = frameOpen, .length = 1});
      bytes.insert(bytes.end(), header.begin(), header.end());
      bytes.push_back('q');
    }
    CO_ASSERT(!co_await peer.WriteRaw(bytes));
    auto [frames, err] = co_await peer.Sync();
    CO_ASSERT(!err);
    // A reset here would mean the session refused opens because its queue filled within one read,
    // before the acceptor had a chance to run.
    EXPECT_THAT(Sizes(frames), IsEmpty()) << "streams were refused";
    EXPECT_EQ(*accepted, burst);
  });
}

TEST_P(MuxWire, FullAcceptQueueRefusesWithResetUntilAStreamIsAccepted) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    // Fills the accept queue exactly: 128 opens with ids 1, 3, ..., 255, none of them accepted.
    for (std::uint32_t i = 0; i < acceptBacklog; ++i) {
      co_await peer.WriteFrame(2 * i + 1, frameOpen, "q");
    }
    const std::uint32_t extra = 1001;
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      // Each refused open draws one empty reset on its own id; the second pass shows that a
      // refused id can be refused again.
      co_await peer.WriteFrame(extra, frameOpen, "refused");
      auto [frames, err] = co_await peer.Sync();
      CO_ASSERT(!err && frames.size() == 1);
      EXPECT_EQ(frames[0].id, extra);
      EXPECT_EQ(frames[0].type, frameReset);
      EXPECT_THAT(frames[0].payload, IsEmpty());
      // The refused id left the table: its data is dropped without an answer.
      co_await peer.WriteFrame(extra, frameData, "x");
    }
    // Taking id 1 frees one slot, so the next open of 1001 is queued instead of reset.
    auto [first, ferr] = co_await s->Accept();
    CO_ASSERT(first);
    EXPECT_EQ(first->ID(), 1u);
    co_await peer.WriteFrame(extra, frameOpen, "queued");
    auto [frames, err] = co_await peer.Sync();
    EXPECT_THAT(Sizes(frames), IsEmpty());
    std::vector<std::uint32_t> ids;
    // Queue order is kept: ids 3 to 255 (127 streams) come out before 1001.
    for (std::size_t i = 0; i < acceptBacklog; ++i) {
      auto [st, aerr] = co_await s->Accept();
      CO_ASSERT(st);
      ids.push_back(st->ID());
    }
    EXPECT_EQ(ids.back(), extra);
    EXPECT_EQ(ids.front(), 3u);
    EXPECT_FALSE(s->Err());
  });
}

TEST_P(MuxWire, PeerEndingTheConnectionEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;  // bytes sent before the connection ends
    ErrorCode want;                  // the session's error
    ErrorCode streamWant;            // an open stream's: never a clean end
  };
  // Announces 10 bytes, but only 3 of them follow.
  const auto header = EncodeHeader({1, frameData, 10});
  std::vector<std::uint8_t> partialFrame(header.begin(), header.end());
  partialFrame.insert(partialFrame.end(), {1, 2, 3});
  // A payload whose rest is large enough to be read straight into place.
  const auto bigHeader = EncodeHeader({1, frameData, 20000});
  std::vector<std::uint8_t> partialBigFrame(bigHeader.begin(), bigHeader.end());
  // The 9 header bytes plus 10000 of the 20000 payload bytes announced.
  partialBigFrame.resize(partialBigFrame.size() + 10000, 7);
  // The session's own error is a plain kEOF only when the connection ends on a frame boundary; a
  // cut inside a header or a payload gives kUnexpectedEOF.
  const std::vector<Case> cases = {
      {"between frames", {}, IoErrc::kEOF, IoErrc::kUnexpectedEOF},
      {"inside a header", {0, 0, 0, 1}, IoErrc::kUnexpectedEOF, IoErrc::kUnexpectedEOF},
      {"inside a payload", partialFrame, IoErrc::kUnexpectedEOF, IoErrc::kUnexpectedEOF},
      {"inside a large payload", partialBigFrame, IoErrc::kUnexpectedEOF, IoErrc::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      // Started before the connection ends, so the test also sees a waiting Accept woken with
      // ErrSessionClosed.
      auto accept = Start(s->Executor(), s->Accept());
      co_await peer.WriteRaw(c.tail);
      peer.Close();
      co_await s->Closed().Wait();
      EXPECT_EQ(s->Err(), c.want) << s->Err().message();
      co_await accept->done.Wait();
      EXPECT_EQ(accept->value.first, nullptr);
      EXPECT_EQ(accept->value.second, ErrSessionClosed);
      std::array<std::uint8_t, 4> buf{};
      EXPECT_EQ((co_await st->Read(asio::buffer(buf))).err, c.streamWant);
    });
  }
}

TEST_P(MuxWire, CloseEndsTheSessionOnceAndFailsEverything) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    // With nothing buffered, an empty-buffer read waits (see
    // ReadIntoAnEmptyBufferConsumesNothing), so it is still pending when Close runs.
    auto read = Start(s->Executor(), st->Read(asio::mutable_buffer()));
    EXPECT_FALSE(s->Closed().IsSet());
    // Close marks the session closed before it returns, as the next check requires.
    s->Close();
    EXPECT_TRUE(s->Closed().IsSet());
    EXPECT_EQ(s->Err(), ErrSessionClosed);
    co_await read->done.Wait();
    EXPECT_EQ(read->value.err, ErrSessionClosed);

    // A second Close keeps the first error.
    s->Close();
    EXPECT_EQ(s->Err(), ErrSessionClosed);
    // Nothing after the end reaches the wire, and nothing replaces the first error.
    EXPECT_EQ(co_await s->Ping(), ErrSessionClosed);
    EXPECT_EQ(co_await s->writeFrame(1, frameData, asio::buffer("x", 1)), ErrSessionClosed);
    EXPECT_EQ((co_await st->Write(asio::buffer("x", 1))).err, ErrSessionClosed);
    EXPECT_EQ((co_await s->Open({})).second, ErrSessionClosed);
    EXPECT_EQ((co_await s->Accept()).second, ErrSessionClosed);
    // The peer sees the connection end with no byte written after Close.
    auto [f, err] = co_await peer.ReadFrame();
    EXPECT_EQ(err, IoErrc::kEOF) << "no byte was written after the end";
    peer.Close();
    EXPECT_EQ(s->Err(), ErrSessionClosed);
  });
}

// ---- Streams: writing ----------------------------------------------------------------------

TEST_P(MuxWire, WriteSendsFramesWithinTheWindow) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> before;  // data frames sent before waiting for credit
    std::uint32_t credit;             // 0: the write needs none
    std::vector<std::size_t> after;   // data frames sent after the credit
  };
  // 100000 bytes fit in the 262144-byte window: 3 full frames of 32768 bytes, then 1696 (100000 -
  // 98304), all without credit. 300000 bytes use up the window in 8 full frames, and a 65536
  // credit then covers the remaining 37856 as 32768 + 5088.
  const Case cases[] = {
      {100000, {32768, 32768, 32768, 1696}, 0, {}},
      {300000, std::vector<std::size_t>(8, 32768), 65536, {32768, 5088}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      const auto data = Pattern(c.size);
      auto write = Start(s->Executor(), st->Write(asio::buffer(data)));
      std::vector<Frame> frames;
      for (std::size_t i = 0; i < c.before.size(); ++i) {
        auto [f, err] = co_await peer.ReadFrame();
        CO_ASSERT(!err && f.type == frameData && f.id == 1);
        frames.push_back(std::move(f));
      }
      EXPECT_THAT(Sizes(frames), ElementsAreArray(c.before));
      if (c.credit > 0) {
        auto [more, err] = co_await peer.Sync();
        EXPECT_THAT(Sizes(more), IsEmpty()) << "the window is spent";
        EXPECT_FALSE(write->done.IsSet());
        // A credit is a 4-byte big-endian count sent on the stream's id.
        co_await peer.WriteFrame(1, frameWindow, U32(c.credit));
        std::vector<Frame> rest;
        for (std::size_t i = 0; i < c.after.size(); ++i) {
          auto [f, ferr] = co_await peer.ReadFrame();
          CO_ASSERT(!ferr && f.type == frameData);
          rest.push_back(f);
          frames.push_back(std::move(f));
        }
        EXPECT_THAT(Sizes(rest), ElementsAreArray(c.after));
      }
      co_await write->done.Wait();
      EXPECT_EQ(write->value.n, c.size);
      EXPECT_FALSE(write->value.err);
      // The payloads joined together must equal data, so no byte is lost, doubled or reordered
      // across the wait for credit.
      std::vector<std::uint8_t> wire;
      for (const auto& f : frames) wire.insert(wire.end(), f.payload.begin(), f.payload.end());
      EXPECT_EQ(wire, data);
    });
  }
}

TEST_P(MuxWire, WindowCreditsOfOtherSizesAreIgnoredAndTheLargestIsAddedInFull) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    const auto data = Pattern(initialWindow);
    auto spend = Start(s->Executor(), st->Write(asio::buffer(data)));
    // Eight 32768-byte frames use up the whole 262144-byte window.
    for (int i = 0; i < 8; ++i) co_await peer.ReadFrame();
    co_await spend->done.Wait();

    // Named: g++ 12 cannot keep an initializer list's array alive across co_await.
    const std::vector<std::uint8_t> three(3, 1), five(5, 1);
    co_await peer.WriteFrame(1, frameWindow, three);
    co_await peer.WriteFrame(1, frameWindow, five);
    // One byte is enough to show whether any window is left.
    const auto one = Pattern(1);
    auto write = Start(s->Executor(), st->Write(asio::buffer(one)));
    auto [frames, err] = co_await peer.Sync();
    EXPECT_THAT(Sizes(frames), IsEmpty());
    EXPECT_FALSE(write->done.IsSet()) << "3- and 5-byte credits must change nothing";

    co_await peer.WriteFrame(1, frameWindow, U32(0xFFFFFFFF));
    auto [f, ferr] = co_await peer.ReadFrame();
    EXPECT_EQ(f.payload.size(), 1u);
    co_await write->done.Wait();
    EXPECT_EQ(write->value.n, 1u);
    // 4294967294 bytes of window are left: far more than the initial window goes out.
    const auto big = Pattern(2 * initialWindow);
    auto more = Start(s->Executor(), st->Write(asio::buffer(big)));
    // 524288 bytes go out as 16 full frames with no further credit.
    for (int i = 0; i < 16; ++i) co_await peer.ReadFrame();
    co_await more->done.Wait();
    EXPECT_EQ(more->value.n, big.size());
  });
}

TEST_P(MuxWire, EmptyWriteSendsNothingInAnyState) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    // Three streams: one open, one after CloseWrite (which sends a FIN), and one reset by the
    // peer.
    auto fresh = co_await OpenFromPeer(s, peer, 1);
    auto halfClosed = co_await OpenFromPeer(s, peer, 3);
    auto reset = co_await OpenFromPeer(s, peer, 5);
    CO_ASSERT(fresh && halfClosed && reset);
    co_await halfClosed->CloseWrite();
    co_await peer.WriteFrame(5, frameReset);
    auto [fin, err] = co_await peer.Sync();
    // Exactly one frame, CloseWrite's FIN; the peer's reset draws nothing back.
    CO_ASSERT(fin.size() == 1 && fin[0].type == frameFin);
    for (const auto& st : {fresh, halfClosed, reset}) {
      SCOPED_TRACE(st->ID());
      // An empty write returns n 0 and no error even on the closed and reset streams, and puts
      // nothing on the wire.
      auto r = co_await st->Write(asio::const_buffer());
      EXPECT_EQ(r.n, 0u);
      EXPECT_FALSE(r.err);
    }
    // After CloseWrite, a non-empty write fails with the closed-pipe error.
    auto r = co_await halfClosed->Write(asio::buffer("x", 1));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, IoErrc::kClosedPipe);
    EXPECT_EQ(r.err.message(), "io: read/write on closed pipe");
    auto [frames, serr] = co_await peer.Sync();
    EXPECT_THAT(Sizes(frames), IsEmpty());
  });
}

TEST_P(MuxWire, WriterWaitingForWindowWakesWhenTheStreamFails) {
  struct Case {
    const char* name;
    bool closeSession;  // else the peer resets the stream
    ErrorCode want;
  };
  const Case cases[] = {{"peer reset", false, ErrStreamReset},
                        {"session closed", true, ErrSessionClosed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      // Ten bytes more than the window: eight full frames go out, then the write waits for credit
      // for the last 10.
      const auto data = Pattern(initialWindow + 10);
      auto write = Start(s->Executor(), st->Write(asio::buffer(data)));
      for (int i = 0; i < 8; ++i) co_await peer.ReadFrame();
      co_await peer.Sync();
      EXPECT_FALSE(write->done.IsSet());
      if (c.closeSession) {
        s->Close();
      } else {
        co_await peer.WriteFrame(1, frameReset);
      }
      co_await write->done.Wait();
      // The count of bytes already sent (262144) is reported together with the error.
      EXPECT_EQ(write->value.n, static_cast<std::size_t>(initialWindow));
      EXPECT_EQ(write->value.err, c.want);
    });
  }
}

// ---- Streams: reading and credit -----------------------------------------------------------

TEST_P(MuxWire, ReadCreditsConsumedBytesInBatches) {
  struct Case {
    const char* name;
    std::vector<std::size_t> reads;
    std::vector<std::vector<std::uint32_t>> credits;  // frameWindow values after each read
  };
  // ackThreshold is 65536. Consumed bytes are credited only once their sum reaches it, and then as
  // one frameWindow for the whole sum. 65535 bytes stay below it, and one more byte reaches 65536.
  // A single read of 100000 credits 100000 at once. 40000 and then 20000 (60000 in all) stay below
  // it, and the next 10000 bring the sum to 70000, credited in full.
  const Case cases[] = {
      {"65535 then 1", {65535, 1}, {{}, {65536}}},
      {"one read of 100000", {100000}, {{100000}}},
      {"below the threshold stays uncredited", {40000, 20000, 10000}, {{}, {}, {70000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      const std::size_t total = std::accumulate(c.reads.begin(), c.reads.end(), std::size_t{0});
      // At most 100000 bytes, well within initialWindow, so the peer may send all of it without
      // credit.
      co_await SendData(peer, 1, Pattern(total));
      co_await peer.Sync();  // everything is buffered in the stream now
      for (std::size_t i = 0; i < c.reads.size(); ++i) {
        std::vector<std::uint8_t> buf(c.reads[i]);
        auto r = co_await st->Read(asio::buffer(buf));
        EXPECT_EQ(r.n, c.reads[i]);
        auto [frames, err] = co_await peer.Sync();
        std::vector<std::uint32_t> credits;
        for (const auto& f : frames) {
          EXPECT_EQ(f.type, frameWindow);
          EXPECT_EQ(f.id, 1u);
          CO_ASSERT(f.payload.size() == 4);
          credits.push_back(GetU32(f.payload));
        }
        EXPECT_EQ(credits, c.credits[i]) << "after read " << i;
      }
    });
  }
}

TEST_P(MuxWire, DataPastTheReceiveLimitEndsTheSessionAfterBufferedBytes) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    // receiveLimit (294912) is initialWindow plus one maxPayload frame; the peer may send this
    // much while nothing is read.
    const auto data = Pattern(receiveLimit);
    co_await SendData(peer, 1, data);
    auto [frames, err] = co_await peer.Sync();
    EXPECT_FALSE(err);
    EXPECT_FALSE(s->Err()) << "exactly receiveLimit unread bytes are allowed";
    // One byte past the limit ends the session with ErrPeerExceededWindow.
    co_await peer.WriteFrame(1, frameData, "!");
    co_await s->Closed().Wait();
    EXPECT_EQ(s->Err(), ErrPeerExceededWindow);
    auto [got, rerr] = co_await ReadAll(st);
    EXPECT_EQ(got, data);
    EXPECT_EQ(rerr, ErrPeerExceededWindow);
  });
}

TEST_P(MuxWire, ReadHandsOutBufferedBytesBeforeTheEnd) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    co_await peer.WriteFrame(1, frameData, "0123456789");
    co_await peer.WriteFrame(1, frameFin);
    co_await peer.Sync();
    // The 64-byte buffer is larger than the data, so the first read returns all 10 bytes with no
    // error even though the FIN is already buffered; EOF comes only on the next read.
    std::array<std::uint8_t, 64> buf{};
    auto r = co_await st->Read(asio::buffer(buf));
    EXPECT_EQ(Text({buf.data(), r.n}), "0123456789");
    EXPECT_FALSE(r.err);
    r = co_await st->Read(asio::buffer(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, IoErrc::kEOF);
  });
}

TEST_P(MuxWire, ReadIntoAnEmptyBufferConsumesNothing) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    auto empty = Start(s->Executor(), st->Read(asio::mutable_buffer()));
    co_await peer.Sync();
    EXPECT_FALSE(empty->done.IsSet()) << "with nothing buffered it waits like any read";
    co_await peer.WriteFrame(1, frameData, "ab");
    co_await empty->done.Wait();
    // Data arriving wakes the empty read, but it takes none of it: both bytes are still there for
    // ReadN.
    EXPECT_EQ(empty->value.n, 0u);
    EXPECT_FALSE(empty->value.err);
    // With data buffered, an empty read returns at once.
    auto r = co_await st->Read(asio::mutable_buffer());
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    auto [got, err] = co_await ReadN(st, 2);
    EXPECT_EQ(Text(got), "ab");
  });
}

TEST_P(MuxWire, ReadDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds offset;  // deadline relative to now
    bool clearAfterwards;
    std::string data;  // buffered before the read
    std::string wantData;
    ErrorCode want;
  };
  // Deadlines are steady_clock time points. A deadline already passed times out at once unless
  // data is buffered, and setting a default time point removes the deadline, so the read waits for
  // data.
  const Case cases[] = {
      {"wakes a waiting reader", 30ms, false, "", "", Errc::kReadTimeout},
      {"already passed", -1000ms, false, "", "", Errc::kReadTimeout},
      {"buffered data comes first", -1000ms, false, "data", "data", {}},
      {"cleared", -1000ms, true, "", "late", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      if (!c.data.empty()) {
        co_await peer.WriteFrame(1, frameData, c.data);
        co_await peer.Sync();
      }
      st->SetReadDeadline(std::chrono::steady_clock::now() + c.offset);
      if (c.clearAfterwards) st->SetReadDeadline({});
      std::array<std::uint8_t, 16> buf{};
      auto read = Start(s->Executor(), st->Read(asio::buffer(buf)));
      if (c.clearAfterwards) {
        // The read is still pending after the sync, which shows the removed deadline no longer
        // applies.
        co_await peer.Sync();
        EXPECT_FALSE(read->done.IsSet());
        co_await peer.WriteFrame(1, frameData, c.wantData);
      }
      co_await read->done.Wait();
      EXPECT_EQ(Text({buf.data(), read->value.n}), c.wantData);
      EXPECT_EQ(read->value.err, c.want);
      EXPECT_EQ(IsTimeout(read->value.err), c.want == Errc::kReadTimeout);
    });
  }
}

// WaitReadable returns once a Read would not wait, whatever made it so, and takes
// nothing: the Read after it gets what a Read alone would have.
TEST_P(MuxWire, WaitReadableReturnsWhenAReadWouldNotWaitAndTakesNothing) {
  struct Case {
    const char* name;
    std::uint8_t frame;  // what the peer sends once the wait has started
    std::string payload;
    bool deadline;  // a read deadline 30 ms ahead instead of a frame
    ErrorCode want;
  };
  const Case cases[] = {
      {"data", frameData, "ab", false, {}},
      {"the peer's end", frameFin, "", false, IoErrc::kEOF},
      {"a reset", frameReset, "", false, ErrStreamReset},
      {"the read deadline", 0, "", true, Errc::kReadTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      // The lambda gives Start an awaitable with a value to track; st is a parameter, not a
      // capture, so the coroutine frame holds its own copy after the lambda temporary is gone.
      auto wait = Start(s->Executor(), [](std::shared_ptr<Stream> st) -> asio::awaitable<bool> {
        co_await st->WaitReadable();
        co_return true;
      }(st));
      co_await peer.Sync();
      EXPECT_FALSE(wait->done.IsSet()) << "nothing to read yet";
      if (c.deadline) {
        st->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
      } else {
        co_await peer.WriteFrame(1, c.frame, c.payload);
      }
      co_await wait->done.Wait();
      std::array<std::uint8_t, 16> buf{};
      // The read after the wait gets exactly what ended the wait: the data, or the end, reset or
      // timeout error.
      auto r = co_await st->Read(asio::buffer(buf));
      EXPECT_EQ(Text({buf.data(), r.n}), c.payload);
      EXPECT_EQ(r.err, c.want);
    });
  }
}

// ---- Streams: half-close, reset and close -------------------------------------------------

TEST_P(MuxWire, PeerResetFailsTheStreamAfterItsBufferedBytes) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    // Data then reset: the read must hand out the buffered bytes before it reports the reset.
    co_await peer.WriteFrame(1, frameData, "abc");
    co_await peer.WriteFrame(1, frameReset);
    co_await peer.Sync();
    auto [got, err] = co_await ReadAll(st);
    EXPECT_EQ(Text(got), "abc");
    EXPECT_EQ(err, ErrStreamReset);
    // After the reset, Write fails with ErrStreamReset, while CloseWrite and Close report no error
    // and send nothing.
    EXPECT_EQ((co_await st->Write(asio::buffer("x", 1))).err, ErrStreamReset);
    EXPECT_FALSE(co_await st->CloseWrite());
    EXPECT_FALSE(co_await st->Close());
    auto [frames, serr] = co_await peer.Sync();
    EXPECT_THAT(Sizes(frames), IsEmpty()) << "no FIN, no reset";
    // The id left the table: it can be opened again.
    auto again = co_await OpenFromPeer(s, peer, 1, "again");
    CO_ASSERT(again);
    EXPECT_EQ(Text(again->Meta()), "again");
  });
}

TEST_P(MuxWire, AStreamRemovesOnlyItsOwnEntryWhenItsIdIsUsedAgain) {
  // The peer opens id 2, resets it and opens id 2 again while the first stream is still
  // held by its user; that user closing it must not take the new stream's entry.
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto old = co_await OpenFromPeer(s, peer, 2, "old");
    CO_ASSERT(old);
    co_await peer.WriteFrame(2, frameReset);
    auto fresh = co_await OpenFromPeer(s, peer, 2, "new");
    CO_ASSERT(fresh);
    // Closing the reset stream must not remove the entry for id 2, which now belongs to fresh.
    EXPECT_FALSE(co_await old->Close());
    auto [frames, err] = co_await peer.Sync();
    EXPECT_THAT(Sizes(frames), IsEmpty()) << "the reset stream sends nothing more";

    // Data for id 2 reaching fresh proves that its entry survived.
    co_await peer.WriteFrame(2, frameData, "still here");
    co_await peer.Sync();
    std::vector<std::uint8_t> buf(64);
    auto r = co_await fresh->Read(asio::buffer(buf));
    EXPECT_EQ(Text(std::span(buf.data(), r.n)), "still here");

    // The session's end reaches the new stream: its reader is not left waiting.
    peer.Close();
    co_await s->Closed().Wait();
    EXPECT_EQ((co_await fresh->Read(asio::buffer(buf))).err, IoErrc::kUnexpectedEOF);
  });
}

TEST_P(MuxWire, OpensPastTheLiveStreamCapAreRefusedWithAReset) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Stream>> live;
    // Opens ids 1, 3, ..., 2*maxStreams-1.
    for (std::uint32_t i = 0; i < maxStreams; ++i) {
      co_await peer.WriteFrame(2 * i + 1, frameOpen, "");
      // Accepted as they come, so the accept queue never fills.
      if (i % 64 == 63) {
        while (live.size() <= i) {
          auto [st, err] = co_await s->Accept();
          CO_ASSERT(st);
          live.push_back(st);
        }
      }
    }
    // The first odd id past the cap.
    const std::uint32_t extra = 2 * maxStreams + 1;
    co_await peer.WriteFrame(extra, frameOpen, "one too many");
    auto [frames, err] = co_await peer.Sync();
    CO_ASSERT(!err && frames.size() == 1);
    EXPECT_EQ(frames[0].id, extra);
    EXPECT_EQ(frames[0].type, frameReset);

    // A stream that ends makes room for the next open.
    EXPECT_FALSE(co_await live.front()->Close());
    co_await peer.WriteFrame(extra, frameOpen, "fits now");
    auto [st, aerr] = co_await s->Accept();
    CO_ASSERT(st);
    EXPECT_EQ(Text(st->Meta()), "fits now");
    EXPECT_FALSE(s->Err());
  });
}

TEST_P(MuxWire, CloseResetsUnlessTheStreamFinishedOrFailed) {
  struct Case {
    const char* name;
    bool closeWrite;
    bool peerFin;
    bool peerReset;
    std::vector<std::uint8_t> wantTypes;  // frames on the wire from CloseWrite and Close
  };
  // Close sends a reset unless both directions have finished or the peer has already reset the
  // stream.
  const Case cases[] = {
      {"open", false, false, false, {frameReset}},
      {"after CloseWrite", true, false, false, {frameFin, frameReset}},
      {"after the peer's FIN", false, true, false, {frameReset}},
      {"both ways finished", true, true, false, {frameFin}},
      {"reset by the peer", false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&c](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      if (c.peerFin) co_await peer.WriteFrame(1, frameFin);
      if (c.peerReset) co_await peer.WriteFrame(1, frameReset);
      co_await peer.Sync();
      if (c.closeWrite) {
        EXPECT_FALSE(co_await st->CloseWrite());
      }
      EXPECT_FALSE(co_await st->Close());
      EXPECT_FALSE(co_await st->Close()) << "a second Close does nothing";
      auto [frames, err] = co_await peer.Sync();
      std::vector<std::uint8_t> types;
      for (const auto& f : frames) {
        EXPECT_EQ(f.id, 1u);
        EXPECT_THAT(f.payload, IsEmpty());
        types.push_back(f.type);
      }
      EXPECT_EQ(types, c.wantTypes);
    });
  }
}

TEST_P(MuxWire, FinishingBothWaysRemovesTheStreamInEitherOrder) {
  // Whichever side finishes first, the second FIN removes the stream from the table.
  for (bool localFirst : {true, false}) {
    SCOPED_TRACE(localFirst ? "CloseWrite first" : "peer FIN first");
    Run([localFirst](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
      auto st = co_await OpenFromPeer(s, peer, 1);
      CO_ASSERT(st);
      if (localFirst) co_await st->CloseWrite();
      co_await peer.WriteFrame(1, frameFin);
      co_await peer.Sync();
      if (!localFirst) co_await st->CloseWrite();
      // Gone from the table: later data for the id is dropped.
      co_await peer.WriteFrame(1, frameData, "late");
      co_await peer.Sync();
      std::array<std::uint8_t, 8> buf{};
      // After removal, the late data is not delivered; the read reports the EOF from the peer's
      // FIN.
      auto r = co_await st->Read(asio::buffer(buf));
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err, IoErrc::kEOF);
      EXPECT_FALSE(co_await st->Close());
      auto [frames, err] = co_await peer.Sync();
      EXPECT_THAT(Sizes(frames), IsEmpty()) << "no reset after both FINs";
    });
  }
}

TEST_P(MuxWire, AfterCloseBufferedBytesStayReadable) {
  Run([](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    co_await peer.WriteFrame(1, frameData, "hello");
    co_await peer.Sync();
    // The stream is still open both ways, so Close sends a reset, yet the 5 buffered bytes stay
    // readable; after them, reads fail with closed-pipe rather than EOF.
    EXPECT_FALSE(co_await st->Close());
    auto [got, err] = co_await ReadAll(st);
    EXPECT_EQ(Text(got), "hello");
    EXPECT_EQ(err, IoErrc::kClosedPipe);
    auto w = co_await st->Write(asio::buffer("x", 1));
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(w.err, IoErrc::kClosedPipe);
    auto [frames, serr] = co_await peer.Sync();
    CO_ASSERT(frames.size() == 1);
    EXPECT_EQ(frames[0].type, frameReset);
  });
}

// ---- A failing connection ----------------------------------------------------------------------

// Passes everything through to an inner connection, except that writes fail with a chosen
// error once it is set.
class FailingWrites : public vorlen::Conn {
 public:
  // fail is shared with the test, so the test can switch failure on while the session runs.
  FailingWrites(std::unique_ptr<vorlen::Conn> inner, std::shared_ptr<ErrorCode> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    return inner_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    // Once *fail holds an error, writes return it without touching the inner connection; reads are
    // untouched, so the session keeps receiving.
    if (*fail_) co_return *fail_;
    co_return co_await inner_->Write(bufs);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<vorlen::Conn> inner_;
  std::shared_ptr<ErrorCode> fail_;
};

TEST(MuxFailure, FailedWriteReturnsItsErrorAndEndsTheSession) {
  asio::io_context ioc;
  auto [a, b] = vorlen::testing::MakePipe(ioc.get_executor());
  auto fail = std::make_shared<ErrorCode>();
  auto s = Session::Client(std::make_unique<FailingWrites>(std::move(a), fail));
  RawPeer peer(std::move(b));
  auto body = [](std::shared_ptr<Session> s, RawPeer& peer,
                 std::shared_ptr<ErrorCode> fail) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    // Succeeds while writes still pass through, showing the wrapper changes nothing until fail is
    // set.
    EXPECT_FALSE(co_await s->Ping());
    *fail = asio::error::connection_reset;
    // The stream write returns the connection's own error, and that same error then becomes the
    // session's.
    EXPECT_EQ((co_await st->Write(asio::buffer("abc", 3))).err, asio::error::connection_reset);
    co_await s->Closed().Wait();
    EXPECT_EQ(s->Err(), asio::error::connection_reset);
    EXPECT_EQ((co_await st->Read(asio::mutable_buffer())).err, asio::error::connection_reset);
    // Once the session has ended, a ping gets ErrSessionClosed, not the connection's error.
    EXPECT_EQ(co_await s->Ping(), ErrSessionClosed);
    peer.Close();
  };
  auto r = RunFor(ioc, body(s, peer, fail), 10s);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.drained);
}

// Bytes the heap holds now, from the allocator in use (ASan's own under AddressSanitizer).
#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// Under AddressSanitizer its allocator serves malloc, so its own count of allocated bytes is read.
std::size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
// uordblks in glibc's mallinfo2 is the number of bytes in blocks currently allocated.
std::size_t HeapInUse() { return mallinfo2().uordblks; }
#endif

TEST(MuxMemory, AFloodOfOneByteDataFramesCostsAboutTheBytesItCarries) {
  asio::io_context ioc;
  auto [a, b] = vorlen::testing::MakePipe(ioc.get_executor());
  auto s = Session::Client(std::move(a));
  RawPeer peer(std::move(b));
  auto body = [](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    auto st = co_await OpenFromPeer(s, peer, 1);
    CO_ASSERT(st);
    // 100000 bytes stay below both initialWindow and receiveLimit, so the session takes them all
    // without any credit.
    constexpr std::size_t frames = 100000;  // within the stream's window, unread
    // Synced before the first sample, so allocations made for the open are not counted.
    co_await peer.Sync();
    const std::size_t before = HeapInUse();
    const std::uint8_t byte = 'x';
    // In batches, each taken in by the session before the next, so that the connection's
    // own queue stays small and only what the stream holds is measured.
    for (std::size_t i = 0; i < frames; ++i) {
      co_await peer.WriteFrame(1, frameData, {&byte, 1});
      if (i % 1000 == 999) co_await peer.Sync();
    }
    co_await peer.Sync();
    const std::size_t held = HeapInUse() - before;
    // A block per frame would cost tens of bytes per byte held.
    EXPECT_LT(held, 2 * frames) << "heap bytes held for " << frames << " buffered bytes";
    auto [got, err] = co_await ReadN(st, frames);
    EXPECT_EQ(got, std::vector<std::uint8_t>(frames, 'x'));
    s->Close();
    peer.Close();
  };
  auto r = RunFor(ioc, body(s, peer), 60s);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.drained);
}

TEST(MuxFailure, AWriteThePeerNeverTakesEndsTheSessionAtTheWriteBound) {
  asio::io_context ioc;
  // The peer reads nothing, and the connection holds little: the first large write stalls.
  auto [a, b] = vorlen::testing::MakePipe(ioc.get_executor(), {.capacity = 1024});
  auto s = Session::Client(std::move(a));
  s->SetWriteTimeout(100ms);
  RawPeer peer(std::move(b));
  auto body = [](std::shared_ptr<Session> s, RawPeer& peer) -> asio::awaitable<void> {
    co_await peer.WriteFrame(1, frameOpen, "");
    auto [st, aerr] = co_await s->Accept();
    CO_ASSERT(st);
    // 64 KiB is within the window, so only the connection's 1024-byte capacity holds the write
    // back.
    const auto data = Pattern(64 * 1024);
    auto r = co_await st->Write(asio::buffer(data));
    EXPECT_TRUE(r.err) << "the write cannot finish";
    co_await s->Closed().Wait();
    // The bound set by SetWriteTimeout ends the session with timed_out.
    EXPECT_EQ(s->Err(), asio::error::timed_out);
    EXPECT_EQ(co_await s->Ping(), ErrSessionClosed) << "later writes do not wait either";
    peer.Close();
  };
  auto run = RunFor(ioc, body(s, peer), 10s);
  EXPECT_TRUE(run.finished);
  EXPECT_TRUE(run.drained);
}

// A connection whose reads throw, as a fault deep in a read path would.
class ThrowingReads : public vorlen::Conn {
 public:
  explicit ThrowingReads(std::unique_ptr<vorlen::Conn> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  // The co_return, which is never reached, makes this a coroutine, so the exception is stored in
  // the awaitable and thrown where the session awaits the read rather than at the call.
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer) override {
    throw std::runtime_error("read path broke");
    co_return IoResult{};
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    return inner_->Write(bufs);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<vorlen::Conn> inner_;
};

TEST(MuxFailure, AReaderThatThrowsEndsTheSessionWithWhatItThrew) {
  asio::io_context ioc;
  auto [a, b] = vorlen::testing::MakePipe(ioc.get_executor());
  auto s = Session::Client(std::make_unique<ThrowingReads>(std::move(a)));
  auto body = [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
    // Accept must return once the reader has failed rather than wait forever; the session records
    // kTaskFailed and keeps the exception's text in Failure.
    auto [st, err] = co_await s->Accept();
    EXPECT_FALSE(st);
    EXPECT_EQ(err, ErrSessionClosed);
    EXPECT_EQ(s->Err(), Errc::kTaskFailed);
    EXPECT_EQ(s->Err().message(), "tunnelmux: internal error");
    EXPECT_EQ(s->Failure(), "read path broke");
  };
  auto r = RunFor(ioc, body(s), 10s);
  EXPECT_TRUE(r.finished) << "Accept waited on a session whose reader had died";
  EXPECT_TRUE(r.drained);
}

// ---- Two sessions of our own -------------------------------------------------------------------

struct PairKind {
  const char* name;
  // Builds the connection pair for each test run.
  std::function<vorlen::testing::ConnPair(const asio::any_io_executor&)> make;
};

class MuxPair : public ::testing::TestWithParam<PairKind> {
 protected:
  using Body = std::function<asio::awaitable<void>(std::shared_ptr<Session> client,
                                                   std::shared_ptr<Session> server)>;
  // Like MuxWire::Run, except that both ends are real sessions: the client on the first end, the
  // server on the second. Each call gets a fresh io_context and a 60-second bound.
  void Run(Body body) {
    asio::io_context ioc;
    auto [a, b] = GetParam().make(ioc.get_executor());
    auto client = Session::Client(std::move(a));
    auto server = Session::Server(std::move(b));
    auto r = RunFor(ioc, Wrap(std::move(body), client, server), 60s);
    EXPECT_TRUE(r.finished) << "the test body did not finish";
    EXPECT_TRUE(r.drained) << "tasks were left running after the sessions ended";
  }

 private:
  static asio::awaitable<void> Wrap(Body body, std::shared_ptr<Session> client,
                                    std::shared_ptr<Session> server) {
    co_await body(client, server);
    client->Close();
    server->Close();
  }
};

// Three transports: an in-memory pipe limited to 1000 bytes per read and 10000 in flight, a Unix
// socket pair with 4096-byte buffers, and loopback TCP, so framing is exercised across short reads
// and back-pressure.
INSTANTIATE_TEST_SUITE_P(Conns, MuxPair,
                         ::testing::Values(PairKind{"memory_small_reads_and_capacity",
                                                    [](const asio::any_io_executor& ex) {
                                                      return vorlen::testing::MakePipe(
                                                          ex, {.maxRead = 1000, .capacity = 10000});
                                                    }},
                                           PairKind{"unix_socketpair_small_buffers",
                                                    [](const asio::any_io_executor& ex) {
                                                      return vorlen::testing::MakeSocketPair(ex,
                                                                                             4096);
                                                    }},
                                           PairKind{"loopback_tcp",
                                                    [](const asio::any_io_executor& ex) {
                                                      auto [a, b] =
                                                          vorlen::testing::MakeTcpPair(ex);
                                                      return vorlen::testing::ConnPair(
                                                          std::move(a), std::move(b));
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// What OpenAndSend saw on one stream, checked field by field by the test.
struct EchoResult {
  std::vector<std::uint8_t> got;
  // Also holds Open's error when the stream could not be opened.
  ErrorCode readErr;
  IoResult write;
  ErrorCode closeWriteErr;
  ErrorCode closeErr;
};

// The accepting side: reads everything, then echoes it and half-closes.
asio::awaitable<void> EchoAfterEOF(std::shared_ptr<Stream> st) {
  // Reads the whole stream before writing anything, so the opener must finish sending, relying on
  // credit from these reads, before any echo comes back.
  auto [data, err] = co_await ReadAll(st);
  EXPECT_EQ(err, IoErrc::kEOF);
  auto w = co_await st->Write(asio::buffer(data));
  EXPECT_FALSE(w.err);
  // The FIN lets the opener's ReadAll end with EOF.
  EXPECT_FALSE(co_await st->CloseWrite());
}

// Accepts up to count streams and echoes each in a task of its own; stops early if Accept fails.
asio::awaitable<void> AcceptAndEcho(std::shared_ptr<Session> s, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto [st, err] = co_await s->Accept();
    if (!st) co_return;
    asio::co_spawn(s->Executor(), EchoAfterEOF(st), asio::detached);
  }
}

// Returns int because Start needs a value type: the completion handler takes a T and Pending holds
// a T. res is written through a reference, so the caller must keep it alive until this task has
// finished.
asio::awaitable<int> WriteThenFin(std::shared_ptr<Stream> st, const std::vector<std::uint8_t>& data,
                                  EchoResult& res) {
  res.write = co_await st->Write(asio::buffer(data));
  res.closeWriteErr = co_await st->CloseWrite();
  co_return 0;
}

// The opening side: writes data and half-closes while reading the echo back, then closes.
asio::awaitable<EchoResult> OpenAndSend(std::shared_ptr<Session> s, std::vector<std::uint8_t> meta,
                                        std::vector<std::uint8_t> data) {
  EchoResult res;
  auto [st, err] = co_await s->Open(std::move(meta));
  if (err) {
    res.readErr = err;
    co_return res;
  }
  // Writing runs beside the read of the echo; done is awaited before res is filled in and
  // returned, which keeps res and data alive for WriteThenFin.
  auto done = Start(s->Executor(), WriteThenFin(st, data, res));
  auto [got, rerr] = co_await ReadAll(st);
  co_await done->done.Wait();
  res.got = std::move(got);
  res.readErr = rerr;
  // Both sides have sent their FIN by now, so Close returns no error.
  res.closeErr = co_await st->Close();
  co_return res;
}

TEST_P(MuxPair, ManyStreamsBothWaysWithBackPressureAndHalfClose) {
  Run([](std::shared_ptr<Session> client,
         std::shared_ptr<Session> server) -> asio::awaitable<void> {
    constexpr std::size_t kPerSide = 12;
    // 3 * 262144 + 12345 = 798777 bytes, plus i for each stream: every stream needs window credit
    // several times over, and no two have the same length.
    constexpr std::size_t kSize = 3 * initialWindow + 12345;  // needs credits several times over
    // Both sessions accept and echo, each taking the 12 streams the other side opens.
    asio::co_spawn(client->Executor(), AcceptAndEcho(server, kPerSide), asio::detached);
    asio::co_spawn(client->Executor(), AcceptAndEcho(client, kPerSide), asio::detached);
    std::vector<std::shared_ptr<Pending<EchoResult>>> runs;
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < 2 * kPerSide; ++i) {
      // Even i opens from the client and odd i from the server, so runs[i] and sent[i] line up,
      // with 12 streams in each direction.
      auto& opener = i % 2 == 0 ? client : server;
      sent.push_back(Pattern(kSize + i, static_cast<std::uint32_t>(i)));
      runs.push_back(Start(client->Executor(),
                           OpenAndSend(opener, Bytes("meta" + std::to_string(i)), sent.back())));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      // Awaited in order, while all 24 runs proceed together.
      co_await runs[i]->done.Wait();
      const auto& r = runs[i]->value;
      EXPECT_EQ(r.write.n, sent[i].size());
      EXPECT_FALSE(r.write.err) << r.write.err.message();
      EXPECT_FALSE(r.closeWriteErr);
      EXPECT_EQ(r.readErr, IoErrc::kEOF) << r.readErr.message();
      EXPECT_TRUE(r.got == sent[i]) << "echo differs";
      EXPECT_FALSE(r.closeErr);
    }
    EXPECT_FALSE(client->Err());
    EXPECT_FALSE(server->Err());
  });
}

TEST_P(MuxPair, OpenPicksIdsByParityAndCarriesTheMetadata) {
  Run([](std::shared_ptr<Session> client,
         std::shared_ptr<Session> server) -> asio::awaitable<void> {
    // Client ids are odd and server ids are even, each side counting up from its first id.
    for (auto [opener, acceptor, ids] :
         {std::tuple{client, server, std::vector<std::uint32_t>{1, 3, 5}},
          std::tuple{server, client, std::vector<std::uint32_t>{2, 4, 6}}}) {
      for (std::uint32_t want : ids) {
        auto [st, err] = co_await opener->Open(Bytes("m" + std::to_string(want)));
        CO_ASSERT(st);
        EXPECT_EQ(st->ID(), want);
        auto [peerSt, aerr] = co_await acceptor->Accept();
        CO_ASSERT(peerSt);
        EXPECT_EQ(peerSt->ID(), want);
        EXPECT_EQ(Text(peerSt->Meta()), "m" + std::to_string(want));
        EXPECT_EQ(Text(st->Meta()), "m" + std::to_string(want));
        // Closing while the peer's side is still open sends a reset, so the acceptor's read ends
        // with ErrStreamReset.
        co_await st->Close();
        auto [got, rerr] = co_await ReadAll(peerSt);
        EXPECT_EQ(rerr, ErrStreamReset);
        EXPECT_FALSE(co_await peerSt->Close());
      }
    }
  });
}

TEST_P(MuxPair, SessionEndReachesEveryStreamOnBothSides) {
  Run([](std::shared_ptr<Session> client,
         std::shared_ptr<Session> server) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Stream>> opened, accepted;
    // Eight streams, each opened and then accepted one at a time.
    for (int i = 0; i < 8; ++i) {
      auto [st, err] = co_await client->Open({});
      CO_ASSERT(st);
      opened.push_back(st);
      auto [peerSt, aerr] = co_await server->Accept();
      CO_ASSERT(peerSt);
      accepted.push_back(peerSt);
    }
    std::vector<std::shared_ptr<Pending<IoResult>>> reads;
    for (auto& st : accepted) {
      // Empty reads with nothing buffered wait, so each one is pending when the client closes.
      reads.push_back(Start(server->Executor(), st->Read(asio::mutable_buffer())));
    }
    auto accept = Start(server->Executor(), server->Accept());
    client->Close();
    co_await server->Closed().Wait();
    // The client's close ends the connection between frames, so the server session sees a plain
    // kEOF while its streams, which got no FIN, see kUnexpectedEOF.
    EXPECT_EQ(server->Err(), IoErrc::kEOF);
    for (auto& r : reads) {
      co_await r->done.Wait();
      EXPECT_EQ(r->value.err, IoErrc::kUnexpectedEOF) << "a stream cut off is not finished";
    }
    co_await accept->done.Wait();
    EXPECT_EQ(accept->value.second, ErrSessionClosed);
    for (auto& st : opened) {
      // Streams on the session that closed itself report ErrSessionClosed for reads and writes,
      // while Close still returns no error.
      EXPECT_EQ((co_await st->Read(asio::mutable_buffer())).err, ErrSessionClosed);
      EXPECT_EQ((co_await st->Write(asio::buffer("x", 1))).err, ErrSessionClosed);
      EXPECT_FALSE(co_await st->Close());
    }
    EXPECT_EQ((co_await client->Open({})).second, ErrSessionClosed);
  });
}

}  // namespace
}  // namespace tunnelmux
