// The frame reader of a client Session fed arbitrary bytes as if from the service.
//
// Input: byte 0 picks the connection's largest read (0: unlimited, else 1..15 bytes),
// byte 1 the size of the chunks the bytes are delivered in (1..256; a long stream comes in
// at most maxChunks chunks), and the rest is the byte stream. Between chunks every task gets
// to run, so a frame split across chunks meets streams that are being read, written and
// closed. Streams the "service" opens are accepted and each is handled by one of four
// behaviours chosen by its id: read to the end and answer; read once and close (a reset);
// answer more than a window at once; close at once. The feeding side reads and drops what
// the session sends, and closes after the last chunk, which ends the session; the run then
// waits for every stream handler to finish.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_run.h"
#include "testing/pipe.h"
#include "tunnelmux/mux.h"

namespace {

namespace asio = boost::asio;
using tunnelmux::Session;
using tunnelmux::Stream;

// Bounds the time one input takes: a stream this long delivered a byte at a time still
// ends within the run's limits on a busy machine. It is room for thousands of frames, far
// more than the live streams a session keeps (see the open-flood seed).
constexpr std::size_t maxInput = 64 * 1024;

// Every chunk costs a write and a round of every task, so a long stream delivered a byte
// at a time took fifty times as long as the average input and found nothing new: frames
// split at every offset are met just as well by short streams. Past this many chunks the
// chunks grow instead.
constexpr std::size_t maxChunks = 512;

struct Counts {
  int handlers = 0;  // stream handlers still running
  bool acceptEnded = false;
};

asio::awaitable<void> yieldOnce() { co_await asio::post(asio::use_awaitable); }

// The answer of the handlers that write more than a window: the same bytes every time.
const std::vector<std::uint8_t>& bigAnswer() {
  static const std::vector<std::uint8_t> big(tunnelmux::initialWindow + 1000, 'x');
  return big;
}

asio::awaitable<void> handleStream(std::shared_ptr<Stream> st, std::shared_ptr<Counts> counts) {
  // What the handlers read is dropped, so they all read into one buffer.
  static std::array<std::uint8_t, 4096> buf;
  switch ((st->ID() >> 1) % 4) {
    case 0: {  // read to the end, then answer and finish both ways
      for (int i = 0; i < 100000; ++i) {
        auto r = co_await st->Read(asio::buffer(buf));
        if (r.err) break;
      }
      static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      co_await st->Write(asio::buffer(reply, sizeof reply - 1));
      co_await st->CloseWrite();
      co_await st->Close();
      break;
    }
    case 1: {  // read once, then abandon the stream
      co_await st->Read(asio::buffer(buf));
      co_await st->Close();
      break;
    }
    case 2: {  // more than a window's worth: waits for credit the input may or may not give
      co_await st->Write(asio::buffer(bigAnswer()));
      co_await st->CloseWrite();
      co_await st->Read(asio::buffer(buf));
      co_await st->Close();
      break;
    }
    default:  // close at once, with a read deadline already past first
      st->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
      co_await st->Read(asio::buffer(buf));
      co_await st->Close();
      break;
  }
  --counts->handlers;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Session> s, std::shared_ptr<Counts> counts) {
  for (int i = 0; i < 100000; ++i) {
    auto [st, err] = co_await s->Accept();
    if (err) break;
    ++counts->handlers;
    asio::co_spawn(s->Executor(), handleStream(std::move(st), counts), asio::detached);
  }
  counts->acceptEnded = true;
}

// The session's end of the connection, handing out at most `most` bytes per read.
class ShortReads : public vorlen::Conn {
 public:
  ShortReads(std::unique_ptr<vorlen::Conn> c, std::size_t most) : c_(std::move(c)), most_(most) {}
  asio::any_io_executor Executor() override { return c_->Executor(); }
  asio::awaitable<vorlen::IoResult> ReadSome(asio::mutable_buffer buf) override {
    return c_->ReadSome(asio::buffer(buf.data(), std::min(buf.size(), most_)));
  }
  asio::awaitable<vorlen::ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    return c_->Write(bufs);
  }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<vorlen::Conn> c_;
  std::size_t most_;
};

// The service's side reads whatever the session sends (pongs, credit, answers), so that
// none of it piles up in the connection.
asio::awaitable<void> discard(std::shared_ptr<vorlen::Conn> c) {
  constexpr std::size_t size = 16384;
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  for (int i = 0; i < 1000000; ++i) {
    if ((co_await c->ReadSome(asio::buffer(buf.get(), size))).err) break;
  }
}

asio::awaitable<void> feed(std::span<const std::uint8_t> in, std::shared_ptr<Counts> counts) {
  auto ex = co_await asio::this_coro::executor;
  const auto bytes = in.subspan(2);
  const std::size_t chunk =
      std::max(std::size_t{in[1]} + 1, (bytes.size() + maxChunks - 1) / maxChunks);

  // What the session sends waits for the reader past 64 KiB, as over a socket.
  auto [a, bEnd] = vorlen::testing::MakePipe(ex, {.capacity = 65536});
  std::shared_ptr<vorlen::Conn> b = std::move(bEnd);
  auto session = Session::Client(
      in[0] % 16 != 0 ? std::make_unique<ShortReads>(std::move(a), in[0] % 16) : std::move(a));
  asio::co_spawn(ex, discard(b), asio::detached);
  asio::co_spawn(ex, acceptLoop(session, counts), asio::detached);
  co_await session->Ping();

  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    const auto part = bytes.subspan(off, std::min(chunk, bytes.size() - off));
    const std::array bufs{asio::const_buffer(part.data(), part.size())};
    if (co_await b->Write(bufs)) break;  // the session closed its end
    for (int i = 0; i < 4; ++i) co_await yieldOnce();
  }
  b->Close();
  co_await session->Closed().Wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > maxInput) return -1;
  auto counts = std::make_shared<Counts>();
  vorlen::fuzz::RunToEnd(feed({data, size}, counts));
  if (counts->handlers != 0 || !counts->acceptEnded) {
    std::fprintf(stderr, "fuzz: %d stream handlers (and %s accept loop) never finished\n",
                 counts->handlers, counts->acceptEnded ? "no" : "the");
    std::abort();
  }
  return 0;
}
