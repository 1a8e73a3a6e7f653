// The copy loop and the replaying connection, over in-memory pipes with short reads,
// socket pairs and loopback TCP (the one kind here that can half-close).
#include "platform/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/replay_conn.h"
#include "testing/co_assert.h"
#include "testing/pipe.h"

namespace vorlen {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::ConnKind;
using testing::ConnKinds;
using testing::MakePipe;
using testing::MakeTcpPair;

// Every test body in this file gets the same ten-second bound, handed to the shared runner.
void RunBody(asio::io_context& ioc, asio::awaitable<void> body) {
  testing::RunBody(ioc, std::move(body), 10s);
}

// Everything c delivers until it fails, and the failure.
struct ReadAll {
  std::string bytes;
  ErrorCode err;
};

// Reads until any error, the clean end included, and keeps bytes that arrive with that error
// because they are appended before the check. The default read size of 4096 is lowered by the
// ReplayConn tests so that the replay is split over several reads.
asio::awaitable<ReadAll> readAll(Conn& c, std::size_t readSize = 4096) {
  ReadAll out;
  std::vector<char> buf(readSize);
  for (;;) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    out.bytes.append(buf.data(), r.n);
    if (r.err) {
      out.err = r.err;
      co_return out;
    }
  }
}

// Wraps the bytes in the one-buffer span Write takes. The view is not copied, so the caller's
// bytes must outlive the await.
asio::awaitable<ErrorCode> write(Conn& c, std::string_view bytes) {
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_return co_await c.Write(bufs);
}

// Takes the string by value so the bytes stay in this frame while write suspends. It closes even
// when the write failed, so a reader on the other side always sees an end.
asio::awaitable<ErrorCode> writeAndClose(Conn& c, std::string bytes) {
  ErrorCode err = co_await write(c, bytes);
  c.Close();
  co_return err;
}

// Example: i = 0, 1, 2, 3, 4 gives 'a', 'h', 'o', 'v', 'c' (28 % 26 = 2). The i / 251 term shifts
// the sequence every 251 bytes, so the content does not repeat every 26 bytes and a chunk landing
// at the wrong offset shows up as a difference.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// What an observer saw: the chunks in order, and on which calls `ended` was true.
struct Observed {
  std::string bytes;
  // ended has one entry per observer call, in call order.
  std::vector<bool> ended;  // one entry per call
  // The callback captures this, so the Observed must outlive the copy that calls it; in these
  // tests both live in the same coroutine frame.
  CopyObserver Observer() {
    return [this](std::span<const char> chunk, bool end) {
      bytes.append(chunk.data(), chunk.size());
      ended.push_back(end);
    };
  }
};

class CopyOverKinds : public ::testing::TestWithParam<ConnKind> {};

// src (of the kind under test) -> dst (loopback TCP): every byte, in order, each seen by
// the observer before it is written; then the destination's peer sees the end.
TEST_P(CopyOverKinds, MovesEveryByteThenHalfClosesTheDestination) {
  asio::io_context ioc;
  // make returns the writer end first and the end the copy reads second.
  auto [srcWriter, src] = GetParam().make(ioc.get_executor());
  auto [dst, dstPeer] = MakeTcpPair(ioc.get_executor());
  const std::string payload = pattern(10000);  // many reads of every kind
  RunBody(ioc,
          [](Conn& srcWriter, Conn& src, Conn& dst, Conn& dstPeer,
             const std::string& payload) -> asio::awaitable<void> {
            Observed seen;
            // The three run together, and each one's end feeds the next. Closing the writer ends
            // the source with kEOF, which ends the copy, whose half-close of dst ends readAll on
            // dstPeer. Without that chain the && would never complete.
            auto [werr, result, got] =
                co_await (writeAndClose(srcWriter, payload) && Copy(src, dst, seen.Observer()) &&
                          readAll(dstPeer));
            EXPECT_FALSE(werr);
            EXPECT_EQ(result.bytes, payload.size());
            EXPECT_EQ(result.readErr, IoErrc::kEOF);
            EXPECT_FALSE(result.writeErr);
            EXPECT_TRUE(got.bytes == payload) << "the copied bytes differ";
            EXPECT_EQ(got.err, IoErrc::kEOF) << "the destination was not half-closed";
            EXPECT_TRUE(seen.bytes == payload) << "the observed bytes differ";
            CO_ASSERT(!seen.ended.empty());
            EXPECT_TRUE(seen.ended.back());
            // Exactly one call reports the end, and the check above it shows it is the last.
            EXPECT_EQ(std::count(seen.ended.begin(), seen.ended.end(), true), 1);
            src.Close();
            dst.Close();
            dstPeer.Close();
          }(*srcWriter, *src, *dst, *dstPeer, payload));
}

// Runs the test once per kind from ConnKinds(), naming each instance after the kind.
INSTANTIATE_TEST_SUITE_P(Conns, CopyOverKinds, ::testing::ValuesIn(ConnKinds()),
                         [](const auto& info) { return info.param.name; });

// A source that gives scripted reads, for the endings real connections rarely produce on
// demand: bytes and the end in one read, or a failure other than the end.
class scriptedSource : public Conn {
 public:
  // One scripted ReadSome result: the bytes handed out and the error returned with them.
  struct Read {
    std::string bytes;
    ErrorCode err;
  };
  scriptedSource(asio::any_io_executor ex, std::deque<Read> reads)
      : ex_(std::move(ex)), reads_(std::move(reads)) {}

  asio::any_io_executor Executor() override { return ex_; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    // Past the end of the script a read fails with operation_not_supported. A copy that read
    // beyond the scripted ending would therefore report that error instead of the case's readErr.
    if (reads_.empty()) co_return IoResult{0, asio::error::operation_not_supported};
    Read r = std::move(reads_.front());
    reads_.pop_front();
    // buffer_copy stops at the smaller size; the scripted chunks here fit any copy buffer whole.
    const std::size_t n = asio::buffer_copy(buf, asio::buffer(r.bytes));
    co_return IoResult{n, r.err};
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer>) override {
    co_return asio::error::operation_not_supported;
  }
  void Close() override {}

 private:
  asio::any_io_executor ex_;
  std::deque<Read> reads_;
};

TEST(CopyTest, EndingsOfTheSource) {
  struct Case {
    const char* name;
    std::deque<scriptedSource::Read> reads;
    std::string want;
    ErrorCode readErr;
    std::vector<bool> ended;  // per observer call
  };
  // Example, "the last bytes come with the end": "ab", then "cd" with kEOF, gives two observer
  // calls (false, true) and 4 bytes written. The failure cases show that bytes read with an error
  // are still written and that dst is half-closed whatever ended the source.
  const Case cases[] = {
      {"clean end",
       {{"ab", {}}, {"c", {}}, {"", IoErrc::kEOF}},
       "abc",
       IoErrc::kEOF,
       {false, false, true}},
      {"the last bytes come with the end",
       {{"ab", {}}, {"cd", IoErrc::kEOF}},
       "abcd",
       IoErrc::kEOF,
       {false, true}},
      {"failure",
       {{"ab", {}}, {"", asio::error::connection_reset}},
       "ab",
       asio::error::connection_reset,
       {false, true}},
      {"bytes that come with a failure are still written",
       {{"ab", asio::error::connection_reset}},
       "ab",
       asio::error::connection_reset,
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    // Each case copies the script into a fresh source on its own io_context, so no case sees
    // another's leftover reads.
    scriptedSource src(ioc.get_executor(), c.reads);
    auto [dst, dstPeer] = MakeTcpPair(ioc.get_executor());
    RunBody(ioc, [](const Case& c, Conn& src, Conn& dst, Conn& dstPeer) -> asio::awaitable<void> {
      Observed seen;
      auto [result, got] = co_await (Copy(src, dst, seen.Observer()) && readAll(dstPeer));
      EXPECT_EQ(result.readErr, c.readErr);
      EXPECT_FALSE(result.writeErr);
      EXPECT_EQ(result.bytes, c.want.size());
      EXPECT_EQ(got.bytes, c.want);
      EXPECT_EQ(got.err, IoErrc::kEOF) << "the destination is half-closed after any ending";
      EXPECT_EQ(seen.bytes, c.want);
      EXPECT_EQ(seen.ended, c.ended);
      dst.Close();
      dstPeer.Close();
    }(c, src, *dst, *dstPeer));
  }
}

TEST(CopyTest, StopsWhenTheDestinationFailsWithoutWaitingForTheSource) {
  asio::io_context ioc;
  auto [srcWriter, src] = MakePipe(ioc.get_executor());
  auto [dst, dstPeer] = MakePipe(ioc.get_executor());
  // Closing dst's peer first makes the copy's first write fail.
  dstPeer->Close();
  RunBody(ioc, [](Conn& srcWriter, Conn& src, Conn& dst) -> asio::awaitable<void> {
    // The source stays open: a copy that went on reading would never return.
    const ErrorCode werr = co_await write(srcWriter, "abc");
    CO_ASSERT(!werr);
    // The copy must return on the write error without another read. It reports 0 bytes because
    // bytes are counted only after a successful write, and no readErr because the read of "abc"
    // came without one.
    CopyResult r = co_await Copy(src, dst);
    EXPECT_EQ(r.writeErr, asio::error::broken_pipe);
    EXPECT_FALSE(r.readErr);
    EXPECT_EQ(r.bytes, 0u);
    srcWriter.Close();
  }(*srcWriter, *src, *dst));
}

// client <-> a ~ Splice ~ b <-> server: each direction ends with its own half-close, and
// Splice returns once both have ended.
// A connection seen through a wrapper that counts the reads in progress.
class watchedSource : public Conn {
 public:
  // Forwards every call to the wrapped connection, only counting ReadSome calls that have not
  // returned. A count above zero while idle means the copy is parked inside a read.
  explicit watchedSource(Conn& c) : c_(c) {}
  asio::any_io_executor Executor() override { return c_.Executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    ++readsInProgress;
    auto r = co_await c_.ReadSome(buf);
    --readsInProgress;
    co_return r;
  }
  // Forwarding WaitReadable matters: the base version returns at once, so without it the copy
  // would wait inside ReadSome and the test would fail even over a connection that can tell
  // readiness.
  asio::awaitable<void> WaitReadable() override { return c_.WaitReadable(); }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    return c_.Write(bufs);
  }
  void Close() override { c_.Close(); }
  int readsInProgress = 0;

 private:
  Conn& c_;
};

// Between bursts a copy waits for its source outside any read, so an idle forwarded
// connection holds no copy buffer; over each kind of connection that can tell readiness.
TEST(CopyTest, AnIdleSourceIsWaitedForOutsideARead) {
  const std::vector<ConnKind> kinds = {
      {"loopback_tcp",
       [](const asio::any_io_executor& ex) {
         auto [a, b] = MakeTcpPair(ex);
         return testing::ConnPair{std::move(a), std::move(b)};
       }},
      {"memory", [](const asio::any_io_executor& ex) { return MakePipe(ex); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    asio::io_context ioc;
    auto [srcWriter, src] = kind.make(ioc.get_executor());
    auto [dst, dstPeer] = MakeTcpPair(ioc.get_executor());
    RunBody(ioc, [](Conn& srcWriter, Conn& src, Conn& dst, Conn& dstPeer) -> asio::awaitable<void> {
      watchedSource watched(src);
      auto bursts = [&]() -> asio::awaitable<void> {
        std::array<char, 64> buf{};
        for (const std::string_view burst : {"first", "second burst", "third"}) {
          EXPECT_FALSE(co_await write(srcWriter, burst));
          std::string got;
          while (got.size() < burst.size()) {
            auto r = co_await dstPeer.ReadSome(asio::buffer(buf));
            got.append(buf.data(), r.n);
            CO_ASSERT(!r.err);
          }
          EXPECT_EQ(got, burst);
          // Gives the copy time to write the burst and go back to waiting before the count is
          // checked.
          asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
          co_await settle.async_wait(asio::use_awaitable);
          EXPECT_EQ(watched.readsInProgress, 0) << "an idle source is being read";
        }
        // Closing the writer ends the source with kEOF, which lets the copy and so the && below
        // finish.
        srcWriter.Close();
      };
      auto result = co_await (Copy(watched, dst) && bursts());
      // 22 bytes: 5 for "first", 12 for "second burst" and 5 for "third".
      EXPECT_EQ(result.bytes, 22u);
      EXPECT_EQ(result.readErr, IoErrc::kEOF);
      src.Close();
      dst.Close();
      dstPeer.Close();
    }(*srcWriter, *src, *dst, *dstPeer));
  }
}

TEST(SpliceTest, CopiesBothWaysUntilBothEnd) {
  asio::io_context ioc;
  auto [client, a] = MakeTcpPair(ioc.get_executor());
  auto [b, server] = MakeTcpPair(ioc.get_executor());
  RunBody(ioc, [](Conn& client, Conn& a, Conn& b, Conn& server) -> asio::awaitable<void> {
    // Sends "ping", half-closes, then reads the answer until the end reaches it through the other
    // copy's half-close.
    auto clientSide = [](Conn& c) -> asio::awaitable<ReadAll> {
      const ErrorCode werr = co_await write(c, "ping");
      EXPECT_FALSE(werr);
      co_await c.CloseWrite();
      co_return co_await readAll(c);
    };
    auto serverSide = [](Conn& c) -> asio::awaitable<ReadAll> {
      // Answers only after the request has ended, so the answer's direction is still
      // open after the other has finished.
      ReadAll req = co_await readAll(c);
      const ErrorCode werr = co_await write(c, "pong:" + req.bytes);
      EXPECT_FALSE(werr);
      co_await c.CloseWrite();
      co_return req;
    };
    // Splice yields nothing, so the && leaves two results: the client's read of the answer and the
    // server's read of the request. "ping" flows client to a to b to server; the server sees kEOF
    // only because Copy(a, b) half-closes b.
    auto [answer, request] = co_await (Splice(a, b) && clientSide(client) && serverSide(server));
    EXPECT_EQ(request.bytes, "ping");
    EXPECT_EQ(request.err, IoErrc::kEOF);
    EXPECT_EQ(answer.bytes, "pong:ping");
    EXPECT_EQ(answer.err, IoErrc::kEOF);
    // Splice has returned, so closing all four ends nothing still in use.
    for (Conn* c : {&client, &a, &b, &server}) c->Close();
  }(*client, *a, *b, *server));
}

// ---- ReplayConn -------------------------------------------------------------------------

TEST(ReplayConnTest, HandsOutTheReplayThenReadsTheConnection) {
  struct Case {
    std::string replay;
    std::size_t readSize;
  };
  // Replays shorter than, equal to and longer than the read size, plus an empty replay. The pipe's
  // maxRead of 2 makes "TAIL" arrive in pieces, so the test checks the order across the seam.
  const Case cases[] = {{"HEAD", 1}, {"HEAD", 3}, {"HEAD", 4096}, {"", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replay + " in reads of " + std::to_string(c.readSize));
    asio::io_context ioc;
    auto [raw, peer] = MakePipe(ioc.get_executor(), {.maxRead = 2});
    ReplayConn conn(c.replay, std::move(raw));
    RunBody(ioc, [](const Case& c, Conn& conn, Conn& peer) -> asio::awaitable<void> {
      auto [werr, got] = co_await (writeAndClose(peer, "TAIL") && readAll(conn, c.readSize));
      EXPECT_FALSE(werr);
      EXPECT_EQ(got.bytes, c.replay + "TAIL");
      EXPECT_EQ(got.err, IoErrc::kEOF);
    }(c, conn, *peer));
  }
}

TEST(ReplayConnTest, AnEmptyReadKeepsTheReplay) {
  asio::io_context ioc;
  auto [raw, peer] = MakePipe(ioc.get_executor());
  ReplayConn conn("abc", std::move(raw));
  RunBody(ioc, [](Conn& conn, Conn& peer) -> asio::awaitable<void> {
    // A zero-length read returns nothing and must leave the replay untouched. After the peer
    // closes, readAll still gets all of "abc" before kEOF.
    auto empty = co_await conn.ReadSome(asio::mutable_buffer());
    EXPECT_EQ(empty.n, 0u);
    peer.Close();
    auto got = co_await readAll(conn);
    EXPECT_EQ(got.bytes, "abc");
  }(conn, *peer));
}

TEST(ReplayConnTest, WritesHalfCloseAndCloseReachTheConnection) {
  asio::io_context ioc;
  auto [raw, peer] = MakeTcpPair(ioc.get_executor());
  // The replay is never read here: writes and the half-close go straight to the underlying
  // connection.
  ReplayConn conn("unread", std::move(raw));
  RunBody(ioc, [](ReplayConn& conn, Conn& peer) -> asio::awaitable<void> {
    const ErrorCode werr = co_await write(conn, "out");
    EXPECT_FALSE(werr);
    const ErrorCode cerr = co_await conn.CloseWrite();
    EXPECT_FALSE(cerr);
    ReadAll got = co_await readAll(peer);
    EXPECT_EQ(got.bytes, "out");
    EXPECT_EQ(got.err, IoErrc::kEOF);

    conn.Close();
    // A write to the underlying connection after Close must fail, showing Close reached it.
    const ErrorCode afterClose = co_await write(conn.Raw(), "x");
    EXPECT_TRUE(afterClose) << "the underlying connection is closed";
    peer.Close();
  }(conn, *peer));
}

}  // namespace
}  // namespace vorlen
