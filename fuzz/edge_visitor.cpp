// The edge's visitor side: a visitor's requests read and checked, sent down a tunnel with
// the forwarded head, and the local server's answer head read back and relayed.
//
// Input: byte 0 sets the tunnel (bit 0: it asks visitors for "user:secret"; bit 1: it
// keeps the visitor's Host), then the visitor's bytes, then "\n@answer\n" and the bytes
// the local server answers every request with (none when the marker is missing). The
// tunnel, demo-acme.localhost, is a server session whose client end, here, accepts each
// stream, reads the forwarded request while it writes the answer, and finishes the
// stream. The visitor half-closes after its bytes and reads until the edge closes.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_run.h"
#include "platform/async.h"
#include "testing/pipe.h"
#include "tunneledge/edge_state.h"
#include "tunnelmux/mux.h"

namespace {

namespace asio = boost::asio;
using tunneledge::Edge;
using tunnelmux::Session;
using tunnelmux::Stream;

constexpr std::size_t maxInput = 256 * 1024;
constexpr std::string_view marker = "\n@answer\n";

// The local server: reads the forwarded request until it ends, while it answers.
asio::awaitable<void> drain(std::shared_ptr<Stream> st, std::shared_ptr<vorlen::Event> done) {
  std::array<std::uint8_t, 4096> buf;
  for (int i = 0; i < 100000; ++i) {
    if ((co_await st->Read(asio::buffer(buf))).err) break;
  }
  done->Set();
}

asio::awaitable<void> local(std::shared_ptr<Stream> st, std::string_view answer) {
  auto done = std::make_shared<vorlen::Event>(st->Executor());
  asio::co_spawn(st->Executor(), drain(st, done), asio::detached);
  co_await st->Write(asio::buffer(answer.data(), answer.size()));
  co_await st->CloseWrite();
  co_await done->Wait();
  co_await st->Close();
}

asio::awaitable<void> tunnelClient(std::shared_ptr<Session> s, std::string_view answer) {
  for (int i = 0; i < 10000; ++i) {
    auto [st, err] = co_await s->Accept();
    if (err) break;
    asio::co_spawn(s->Executor(), local(std::move(st), answer), asio::detached);
  }
}

asio::awaitable<void> visit(std::shared_ptr<Edge::State> edge,
                            std::unique_ptr<vorlen::Conn> visitor, std::string_view request,
                            std::shared_ptr<vorlen::Event> done) {
  const std::array bufs{asio::const_buffer(request.data(), request.size())};
  if (!co_await visitor->Write(bufs)) co_await visitor->CloseWrite();
  std::array<char, 4096> buf;
  for (int i = 0; i < 100000; ++i) {
    if ((co_await visitor->ReadSome(asio::buffer(buf))).err) break;
  }
  co_await done->Wait();
  (void)edge;
}

asio::awaitable<void> serve(std::shared_ptr<Edge::State> edge, std::unique_ptr<vorlen::Conn> c,
                            std::shared_ptr<vorlen::Event> done) {
  co_await edge->serveVisitor(std::move(c), "203.0.113.7");
  done->Set();
}

asio::awaitable<void> run(std::string_view in, std::ostream& log) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint8_t mode = static_cast<std::uint8_t>(in[0]);
  std::string_view request = in.substr(1);
  std::string_view answer;
  if (const auto at = request.find(marker); at != std::string_view::npos) {
    answer = request.substr(at + marker.size());
    request = request.substr(0, at);
  }

  tunneledge::EdgeOptions opts;
  opts.headerTimeout = std::chrono::seconds(2);
  opts.idleTimeout = std::chrono::seconds(2);
  opts.answerTimeout = std::chrono::seconds(2);
  auto edge = std::make_shared<Edge::State>(ex, opts, log);

  auto [edgeEnd, clientEnd] = vorlen::testing::MakePipe(ex);
  auto t = std::make_shared<tunneledge::EdgeTunnel>();
  t->host = "demo-acme.localhost";
  t->url = "http://demo-acme.localhost:8080";
  t->id = "tun_fuzz";
  t->owner = "owner";
  t->workspace = "acme";
  t->auth = (mode & 1) != 0 ? "user:secret" : "";
  t->preserveHost = (mode & 2) != 0;
  t->port = 3000;
  t->session = Session::Server(std::move(edgeEnd));
  edge->registry->Claim(t->host, t->owner, t, tunneledge::Registry::Clock::now());
  auto client = Session::Client(std::move(clientEnd));
  asio::co_spawn(ex, tunnelClient(client, answer), asio::detached);

  auto [edgeSide, visitorSide] = vorlen::testing::MakePipe(ex, {.halfClose = true});
  auto done = std::make_shared<vorlen::Event>(ex);
  asio::co_spawn(ex, serve(edge, std::move(edgeSide), done), asio::detached);
  co_await visit(edge, std::move(visitorSide), request, done);
  t->session->Close();
  client->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > maxInput) return -1;
  std::ostringstream log;
  vorlen::fuzz::RunToEnd(run({reinterpret_cast<const char*>(data), size}, log));
  return 0;
}
