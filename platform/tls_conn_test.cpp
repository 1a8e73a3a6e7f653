// TLS connections over loopback TCP: writes of every shape arrive intact both ways at once,
// the ends of a stream, and what a closed connection may still touch.
#include "platform/tls_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "testing/co_assert.h"
#include "testing/pipe.h"
#include "testing/tls_certs.h"

namespace vorlen {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace ssl = asio::ssl;
using testing::MakeTcpPair;

void RunBody(asio::io_context& ioc, asio::awaitable<void> body) {
  testing::RunBody(ioc, std::move(body), 20s);
}

// A server context with a certificate for 127.0.0.1, and a client context that trusts
// only the CA that issued it.
struct Contexts {
  std::shared_ptr<ssl::context> server, client;
};

const Contexts& contexts() {
  static const Contexts c = [] {
    const auto ca = testing::TestCA::Make("tls conn test CA");
    const auto cert = ca.Issue({"localhost"}, {"127.0.0.1"});
    Contexts out;
    out.server = std::make_shared<ssl::context>(ssl::context::tls_server);
    out.server->use_certificate_chain(asio::buffer(cert.certPEM));
    out.server->use_private_key(asio::buffer(cert.keyPEM), ssl::context::pem);
    out.client = std::make_shared<ssl::context>(ssl::context::tls_client);
    out.client->add_certificate_authority(asio::buffer(ca.CertPEM()));
    out.client->set_verify_mode(ssl::verify_peer);
    return out;
  }();
  return c;
}

struct TlsPair {
  std::unique_ptr<TlsConn> client, server;
};

// Two ends of a loopback connection that have finished their handshakes.
asio::awaitable<TlsPair> connectedPair() {
  auto [a, b] = MakeTcpPair(co_await asio::this_coro::executor);
  TlsPair p{std::make_unique<TlsConn>(contexts().client, std::move(a->Socket())),
            std::make_unique<TlsConn>(contexts().server, std::move(b->Socket()))};
  SSL_set1_host(p.client->Native(), "localhost");
  auto [clientErr, serverErr] = co_await (p.client->Handshake(TlsConn::Role::kClient) &&
                                          p.server->Handshake(TlsConn::Role::kServer));
  EXPECT_FALSE(clientErr) << clientErr.message();
  EXPECT_FALSE(serverErr) << serverErr.message();
  co_return p;
}

// Bytes that differ from one position to the next, so a lost, repeated or reordered piece
// shows.
std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Writes `rounds` times one write made of buffers of the given sizes; returns every byte.
asio::awaitable<std::string> writeRounds(Conn& c, std::vector<std::size_t> sizes, int rounds) {
  std::string sent;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> bufs;
    for (const std::size_t n : sizes) parts.push_back(pattern(n, sent.size() + parts.size()));
    for (const auto& part : parts) {
      bufs.push_back(asio::buffer(part));
      sent += part;
    }
    if (ErrorCode err = co_await c.Write(bufs)) {
      ADD_FAILURE() << "write: " << err.message();
      break;
    }
  }
  co_return sent;
}

// Reads exactly n bytes, readSize at a time.
asio::awaitable<std::string> readExactly(Conn& c, std::size_t n, std::size_t readSize) {
  std::string got;
  std::vector<char> buf(readSize);
  while (got.size() < n) {
    auto [k, err] =
        co_await c.ReadSome(asio::buffer(buf.data(), std::min(readSize, n - got.size())));
    if (err) {
      ADD_FAILURE() << "read after " << got.size() << " bytes: " << err.message();
      break;
    }
    got.append(buf.data(), k);
  }
  co_return got;
}

struct Shape {
  std::string name;
  std::vector<std::size_t> sizes;  // the buffers of one write
};

TEST(TlsConn, WritesOfEveryShapeArriveIntactBothWaysAtOnce) {
  const std::vector<Shape> shapes = {
      {"header and a short payload", {9, 5}},
      {"header and exactly the rest of a record", {9, TlsConn::recordSize - 9}},
      {"header and a full record", {9, TlsConn::recordSize}},
      {"header and several records", {9, 40000}},
      {"one large buffer", {100000}},
      {"many one-byte buffers", std::vector<std::size_t>(50, 1)},
      {"whole records then a short tail", {TlsConn::recordSize, TlsConn::recordSize, 3}},
  };
  constexpr int rounds = 5;
  for (const auto& shape : shapes) {
    for (const std::size_t readSize : {std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(shape.name + ", reads of " + std::to_string(readSize));
      std::size_t total = 0;
      for (const std::size_t n : shape.sizes) total += n;
      total *= rounds;
      asio::io_context ioc;
      RunBody(ioc, [&]() -> asio::awaitable<void> {
        auto p = co_await connectedPair();
        auto [up, down, gotUp, gotDown] = co_await (writeRounds(*p.client, shape.sizes, rounds) &&
                                                    writeRounds(*p.server, shape.sizes, rounds) &&
                                                    readExactly(*p.server, total, readSize) &&
                                                    readExactly(*p.client, total, readSize));
        EXPECT_TRUE(gotUp == up) << "client to server: bytes differ";
        EXPECT_TRUE(gotDown == down) << "server to client: bytes differ";
        p.client->Close();
        p.server->Close();
      }());
    }
  }
}

TEST(TlsConn, APeerThatEndsTheConnectionEndsReadsWithEOFAfterItsData) {
  struct Case {
    std::string name;
    bool closeNotify;
  };
  for (const Case& c :
       {Case{"closed without close_notify", false}, Case{"close_notify, then closed", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    RunBody(ioc, [&]() -> asio::awaitable<void> {
      auto p = co_await connectedPair();
      const std::string hello = "hello";
      const std::array bufs{asio::buffer(hello)};
      CO_ASSERT(!co_await p.server->Write(bufs));
      if (c.closeNotify) {
        SSL_shutdown(p.server->Native());
        CO_ASSERT(!co_await p.server->Write({}));  // sends the alert the shutdown made
      }
      p.server->Close();
      EXPECT_EQ(co_await readExactly(*p.client, hello.size(), 64), hello);
      std::array<char, 16> buf{};
      auto [n, err] = co_await p.client->ReadSome(asio::buffer(buf));
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(err, IoErrc::kEOF) << err.message();
      p.client->Close();
    }());
  }
}

TEST(TlsConn, AClosedConnectionFailsAtOnceAndNeverTouchesItsOldDescriptorNumber) {
  asio::io_context ioc;
  RunBody(ioc, []() -> asio::awaitable<void> {
    auto p = co_await connectedPair();
    asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
    auto pending = [&]() -> asio::awaitable<IoResult> {
      std::array<char, 16> buf{};
      co_return co_await p.client->ReadSome(asio::buffer(buf));
    };
    auto closeSoon = [&]() -> asio::awaitable<void> {
      co_await soon.async_wait(asio::use_awaitable);
      p.client->Close();
    };
    const IoResult r = co_await (pending() && closeSoon());
    EXPECT_TRUE(r.err) << "a read pending at Close must fail";

    // A new connection now likely has the closed one's descriptor number; the closed
    // connection must not read from it or write to it.
    auto [a, b] = MakeTcpPair(co_await asio::this_coro::executor);
    const std::string other = "another connection's bytes";
    const std::array otherBufs{asio::buffer(other)};
    CO_ASSERT(!co_await b->Write(otherBufs));
    std::array<char, 64> buf{};
    auto after = co_await p.client->ReadSome(asio::buffer(buf));
    EXPECT_TRUE(after.err);
    const std::string x = "x";
    const std::array xBufs{asio::buffer(x)};
    EXPECT_TRUE(co_await p.client->Write(xBufs));
    EXPECT_EQ(co_await readExactly(*a, other.size(), 64), other);
    a->Close();
    b->Close();
    p.server->Close();
  }());
}

TEST(TlsConn, WaitReadableSeesRecordsAlreadyTakenFromTheSocket) {
  asio::io_context ioc;
  RunBody(ioc, []() -> asio::awaitable<void> {
    auto p = co_await connectedPair();
    // Two records that reach the client's socket together; its first read takes both from
    // the socket and hands out one byte.
    for (const std::string s : {"abc", "def"}) {
      const std::array bufs{asio::buffer(s)};
      CO_ASSERT(!co_await p.server->Write(bufs));
    }
    CO_ASSERT(co_await readExactly(*p.client, 1, 1) == "a");
    // The loop first takes in the readiness reports of those arrivals, so that only bytes
    // still in the socket could end a wait for it.
    asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
    asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
    auto r = co_await (p.client->WaitReadable() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 0u) << "WaitReadable waited for the socket though bytes were buffered";
    EXPECT_EQ(co_await readExactly(*p.client, 5, 64), "bcdef");
    p.client->Close();
    p.server->Close();
  }());
}

}  // namespace
}  // namespace vorlen
