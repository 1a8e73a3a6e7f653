// The client's reading of the service's answer to its upgrade request: the status line and
// header block, and for a refusal its body (the JSON error and code, or the status text).
//
// The answer reader Connect uses, run unchanged on an in-memory connection that holds the
// input as the service's answer. Byte 0 is the most the connection hands out per read
// (1..255; 0: no limit), so an answer arrives in pieces of that size; the rest is the
// answer, after which the service half-closes. A 101 answer gives a tunnel, which is
// closed at once.
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_run.h"
#include "platform/conn.h"
#include "platform/deadline.h"
#include "testing/pipe.h"
#include "tunnelclient/client.h"

namespace {

namespace asio = boost::asio;

// Larger answers only repeat the body, which is read up to errorBodyLimit.
constexpr std::size_t maxInput = 2 * tunnelclient::errorBodyLimit;

asio::awaitable<void> answer(std::span<const std::uint8_t> in) {
  auto ex = co_await asio::this_coro::executor;
  vorlen::testing::PipeOptions popts{.halfClose = true};
  if (in[0] != 0) popts.maxRead = in[0];
  // The service stays open for reading until the tunnel is closed, as a server that has
  // answered and waits for the client to go.
  auto [client, service] = vorlen::testing::MakePipe(ex, popts);
  const auto bytes = in.subspan(1);
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_await service->Write(bufs);
  co_await service->CloseWrite();

  tunnelclient::Options opts;
  opts.API = "http://127.0.0.1:8700";
  opts.Token = "vlt_fuzz";
  opts.Port = 3000;
  auto [tunnel, err] = co_await tunnelclient::readUpgradeAnswer(
      std::move(client), opts, vorlen::Deadline(std::chrono::seconds(3)));
  if (tunnel) {
    tunnel->Close();
  } else if (!err) {
    std::fprintf(stderr, "fuzz: the answer gave neither a tunnel nor an error\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > maxInput) return -1;
  vorlen::fuzz::RunToEnd(answer({data, size}));
  return 0;
}
