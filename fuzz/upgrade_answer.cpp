// The client's reading of the service's answer to its upgrade request: the status line and
// header block, and for a refusal its body (the JSON error and code, or the status text).
//
// Connect runs unchanged against a listener on 127.0.0.1 that reads the request and
// answers with the input. Byte 0 is the size of the pieces the answer is written in
// (1..256; 0: all at once), each piece a write of its own; then the listener half-closes
// and waits for the client to close. A 101 answer gives a tunnel, which is closed at once.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fuzz/fuzz_run.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "tunnelclient/client.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Larger answers only repeat the body, which is read up to errorBodyLimit.
constexpr std::size_t maxInput = 2 * tunnelclient::errorBodyLimit;

asio::awaitable<void> answer(std::shared_ptr<tcp::acceptor> acc,
                             std::span<const std::uint8_t> bytes, std::size_t piece) {
  auto [aerr, socket] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aerr) co_return;
  socket.set_option(tcp::no_delay(true));
  vorlen::TcpConn conn(std::move(socket));
  for (std::size_t off = 0; off < bytes.size(); off += piece) {
    const auto part = bytes.subspan(off, std::min(piece, bytes.size() - off));
    const std::array bufs{asio::const_buffer(part.data(), part.size())};
    if (co_await conn.Write(bufs)) break;
  }
  co_await conn.CloseWrite();
  // Reads the request and whatever follows until the client closes, so that closing here
  // leaves no unread bytes (which would turn the close into a reset).
  std::array<char, 4096> sink;
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await conn.ReadSome(asio::buffer(sink));
    if (r.err) break;
  }
  conn.Close();
}

asio::awaitable<void> connect(std::span<const std::uint8_t> in) {
  auto ex = co_await asio::this_coro::executor;
  auto acc =
      std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto bytes = in.subspan(1);
  asio::co_spawn(ex,
                 answer(acc, bytes, in[0] == 0 ? std::max<std::size_t>(bytes.size(), 1) : in[0]),
                 asio::detached);

  tunnelclient::Options opts;
  opts.API = "http://127.0.0.1:" + std::to_string(acc->local_endpoint().port());
  opts.Token = "vlt_fuzz";
  opts.Port = 3000;
  vorlen::Context ctx(ex);
  tunnelclient::ConnectLimits limits;
  limits.dial = std::chrono::seconds(3);
  limits.handshake = std::chrono::seconds(3);
  auto [tunnel, err] = co_await tunnelclient::Connect(ctx, opts, limits);
  if (tunnel) {
    tunnel->Close();
  } else if (!err) {
    std::fprintf(stderr, "fuzz: Connect gave neither a tunnel nor an error\n");
    std::abort();
  }
  acc->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > maxInput) return -1;
  asio::io_context ioc;
  vorlen::fuzz::RunToEnd(ioc, connect({data, size}));
  return 0;
}
