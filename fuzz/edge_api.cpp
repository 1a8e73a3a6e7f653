// The edge's API side: a client's upgrade request read and judged (endpoint, method,
// upgrade fields, bearer token, port, name, resume address), the refusal or the 101
// answer, and on success the server session that takes the bytes behind the request.
//
// Input: what the client sends. The edge knows one token, "vlt_fuzztoken" (workspace
// "acme"). The client half-closes after its bytes and reads until the edge closes.
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_run.h"
#include "testing/pipe.h"
#include "tunneledge/edge_state.h"
#include "tunneledge/tokens.h"

namespace {

namespace asio = boost::asio;
using tunneledge::Edge;

constexpr std::size_t maxInput = 256 * 1024;

// The tokens file, written once per process in a directory of its own.
const std::string& tokensPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "vorlen-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    tunneledge::TokenStore store;
    store.Add({tunneledge::HashToken("vlt_fuzztoken"), "acme"});
    const std::string p = dir + "/tokens";
    if (vorlen::Error err = tunneledge::SaveTokens(p, store)) {
      std::fprintf(stderr, "tokens: %s\n", err.Text().c_str());
      std::abort();
    }
    return p;
  }();
  return path;
}

asio::awaitable<void> serve(std::shared_ptr<Edge::State> edge, std::unique_ptr<vorlen::Conn> c) {
  co_await edge->serveAPI(std::move(c), "203.0.113.7:50000");
}

asio::awaitable<void> run(std::string_view in, std::ostream& log) {
  auto ex = co_await asio::this_coro::executor;
  tunneledge::EdgeOptions opts;
  opts.tokensPath = tokensPath();
  opts.publicPort = 8080;
  opts.headerTimeout = std::chrono::seconds(2);
  opts.pingPeriod = std::chrono::seconds(2);
  auto edge = std::make_shared<Edge::State>(ex, opts, log);

  auto [edgeSide, clientSide] = vorlen::testing::MakePipe(ex, {.halfClose = true});
  asio::co_spawn(ex, serve(edge, std::move(edgeSide)), asio::detached);
  const std::array bufs{asio::const_buffer(in.data(), in.size())};
  if (!co_await clientSide->Write(bufs)) co_await clientSide->CloseWrite();
  std::array<char, 4096> buf;
  for (int i = 0; i < 100000; ++i) {
    if ((co_await clientSide->ReadSome(asio::buffer(buf))).err) break;
  }
  clientSide->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > maxInput) return -1;
  std::ostringstream log;
  vorlen::fuzz::RunToEnd(run({reinterpret_cast<const char*>(data), size}, log));
  return 0;
}
