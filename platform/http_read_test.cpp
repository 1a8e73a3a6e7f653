// Feeding Beast's parser from a Conn: messages split across short reads, the header
// limit, a chunked body through a small buffer_body, where a message ends, and the
// bytes behind it.
#include "platform/http_read.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

#include "testing/co_assert.h"
#include "testing/pipe.h"

namespace vorlen {
namespace {

namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::ConnKind;
using testing::ConnKinds;

void RunBody(asio::io_context& ioc, asio::awaitable<void> body) {
  testing::RunBody(ioc, std::move(body), 10s);
}

asio::awaitable<ErrorCode> write(Conn& c, std::string_view bytes) {
  const std::array bufs{asio::const_buffer(bytes.data(), bytes.size())};
  co_return co_await c.Write(bufs);
}

asio::awaitable<void> writeAndClose(Conn& c, std::string bytes) {
  const ErrorCode err = co_await write(c, bytes);
  EXPECT_FALSE(err);
  c.Close();
}

// The bytes left after a message: those already in buf, then the rest of the connection
// up to its end.
asio::awaitable<std::string> rest(Conn& c, beast::flat_buffer& buf) {
  std::string out(static_cast<const char*>(buf.data().data()), buf.size());
  std::array<char, 512> chunk;
  for (;;) {
    auto r = co_await c.ReadSome(asio::buffer(chunk));
    out.append(chunk.data(), r.n);
    if (r.err) co_return out;
  }
}

// A response read whole with a string body.
struct Response {
  ErrorCode headerErr;
  ErrorCode err;  // the first error of the whole read
  unsigned status = 0;
  std::string body;
  std::string after;  // the bytes behind the message
};

asio::awaitable<Response> readResponse(Conn& c, std::size_t headerLimit = 8192) {
  beast::flat_buffer buf(headerLimit + httpReadSize);
  http::response_parser<http::string_body> p;
  p.header_limit(headerLimit);
  Response out;
  out.headerErr = co_await ReadHeader(c, buf, p);
  out.err = out.headerErr;
  while (!out.err && !p.is_done()) {
    out.err = co_await ReadSome(c, buf, p);
  }
  if (p.is_header_done()) out.status = p.get().result_int();
  out.body = p.get().body();
  if (!out.err) out.after = co_await rest(c, buf);
  co_return out;
}

class HttpReadOverKinds : public ::testing::TestWithParam<ConnKind> {};

// Two pipelined requests arriving in pieces of whatever size the connection kind gives;
// after them, the clean end of the connection before a third.
TEST_P(HttpReadOverKinds, RequestsSplitAcrossReads) {
  asio::io_context ioc;
  auto [writer, reader] = GetParam().make(ioc.get_executor());
  RunBody(ioc, [](Conn& writer, Conn& reader) -> asio::awaitable<void> {
    const std::string wire =
        "POST /upload?x=1 HTTP/1.1\r\nHost: a.example\r\nContent-Length: 11\r\n"
        "X-Padded:  v  \r\n\r\nhello world"
        "GET /next HTTP/1.1\r\nHost: b.example\r\n\r\n";
    auto read = [](Conn& c) -> asio::awaitable<void> {
      beast::flat_buffer buf(8192 + httpReadSize);
      http::request_parser<http::string_body> first;
      ErrorCode err = co_await ReadHeader(c, buf, first);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(first.get().method(), http::verb::post);
      EXPECT_EQ(first.get().target(), "/upload?x=1");
      EXPECT_EQ(first.get()["x-padded"], "v");
      while (!err && !first.is_done()) err = co_await ReadSome(c, buf, first);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(first.get().body(), "hello world");

      http::request_parser<http::empty_body> second;
      err = co_await ReadHeader(c, buf, second);
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(second.is_done());
      EXPECT_EQ(second.get().target(), "/next");
      EXPECT_EQ(second.get()[http::field::host], "b.example");

      http::request_parser<http::empty_body> third;
      err = co_await ReadHeader(c, buf, third);
      EXPECT_EQ(err, IoErrc::kEOF) << "a clean end between messages is EOF";
    };
    co_await (writeAndClose(writer, wire) && read(reader));
  }(*writer, *reader));
}

// A chunked body through a buffer_body of 5 bytes: every ReadSome that fills the buffer
// comes back without error (need_buffer is progress), and the bytes behind the final
// chunk stay for the next reader.
TEST_P(HttpReadOverKinds, ChunkedBodyThroughASmallBuffer) {
  asio::io_context ioc;
  auto [writer, reader] = GetParam().make(ioc.get_executor());
  RunBody(ioc, [](Conn& writer, Conn& reader) -> asio::awaitable<void> {
    const std::string wire =
        "HTTP/1.1 402 Payment Required\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7\r\n{\"error\r\n11;ext=1\r\n\":\"pay up\",\"x\":1}\r\n0\r\nTrailer: t\r\n\r\n"
        "NEXT";
    auto read = [](Conn& c) -> asio::awaitable<void> {
      beast::flat_buffer buf(8192 + httpReadSize);
      http::response_parser<http::buffer_body> p;
      ErrorCode err = co_await ReadHeader(c, buf, p);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(p.get().result_int(), 402u);
      std::string body;
      int rounds = 0;
      while (!err && !p.is_done() && ++rounds < 1000) {
        char chunk[5];
        p.get().body().data = chunk;
        p.get().body().size = sizeof chunk;
        err = co_await ReadSome(c, buf, p);
        body.append(chunk, sizeof chunk - p.get().body().size);
      }
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(p.is_done());
      EXPECT_EQ(body, R"({"error":"pay up","x":1})");
      const std::string after = co_await rest(c, buf);
      EXPECT_EQ(after, "NEXT");
    };
    co_await (writeAndClose(writer, wire) && read(reader));
  }(*writer, *reader));
}

INSTANTIATE_TEST_SUITE_P(Conns, HttpReadOverKinds, ::testing::ValuesIn(ConnKinds()),
                         [](const auto& info) { return info.param.name; });

TEST(HttpReadTest, WhereTheConnectionsEndLeavesTheMessage) {
  struct Case {
    const char* name;
    std::string wire;  // everything the peer sends before it closes
    ErrorCode headerErr;
    ErrorCode err;
    unsigned status;
    std::string body;
    std::string after;
  };
  // Bytes of another protocol, NUL included.
  const std::string kFrameBytes = std::string{'\0', '\x01'} + "frames";
  const Case cases[] = {
      {"before any byte", "", IoErrc::kEOF, IoErrc::kEOF, 0, "", ""},
      {"inside the status line", "HTTP/1.1 20", http::error::partial_message,
       http::error::partial_message, 0, "", ""},
      {"inside the header block", "HTTP/1.1 200 OK\r\nContent-", http::error::partial_message,
       http::error::partial_message, 0, "", ""},
      {"inside a body of known length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {},
       http::error::partial_message,
       200,
       "abc",
       ""},
      {"inside a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
       {},
       http::error::partial_message,
       200,
       "ab",
       ""},
      {"body that runs to the end",
       "HTTP/1.1 409 Conflict\r\n\r\nname taken",
       {},
       {},
       409,
       "name taken",
       ""},
      {"after a complete message", "HTTP/1.1 204 No Content\r\n\r\n", {}, {}, 204, "", ""},
      {"bytes behind an upgrade stay",
       "HTTP/1.1 101 Switching Protocols\r\n\r\n" + kFrameBytes,
       {},
       {},
       101,
       "",
       kFrameBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [writer, reader] = testing::MakePipe(ioc.get_executor(), {.maxRead = 3});
    RunBody(ioc, [](const Case& c, Conn& writer, Conn& reader) -> asio::awaitable<void> {
      const Response r = co_await (writeAndClose(writer, c.wire) && readResponse(reader));
      EXPECT_EQ(r.headerErr, c.headerErr) << r.headerErr.message();
      EXPECT_EQ(r.err, c.err) << r.err.message();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.after, c.after);
    }(c, *writer, *reader));
  }
}

// A header block longer than the limit fails with header_limit as soon as the limit is
// passed, without waiting for the rest (the peer here never ends it).
TEST(HttpReadTest, HeaderLimit) {
  struct Case {
    const char* name;
    std::size_t headerLimit;  // the parser's
    std::size_t bufferLimit;  // the flat_buffer's
    std::size_t maxRead;
    ErrorCode want;
  };
  const std::size_t big = 8192 + httpReadSize;
  const Case cases[] = {
      {"within the limit", 1024, big, 1, {}},
      {"over the parser's limit in 1-byte reads", 256, big, 1, http::error::header_limit},
      {"over the parser's limit in one read", 256, big, 1 << 20, http::error::header_limit},
      {"over what the buffer holds", 8192, 128, 1 << 20, http::error::header_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [writer, reader] = testing::MakePipe(ioc.get_executor(), {.maxRead = c.maxRead});
    RunBody(ioc, [](const Case& c, Conn& writer, Conn& reader) -> asio::awaitable<void> {
      std::string head = "GET / HTTP/1.1\r\n";
      while (head.size() < 600) head += "X-Filler: 0123456789abcdef\r\n";
      const bool complete = !c.want;
      if (complete) head += "\r\n";  // otherwise the header never ends
      const ErrorCode werr = co_await write(writer, head);
      EXPECT_FALSE(werr);
      beast::flat_buffer buf(c.bufferLimit);
      http::request_parser<http::empty_body> p;
      p.header_limit(static_cast<std::uint32_t>(c.headerLimit));
      const ErrorCode err = co_await ReadHeader(reader, buf, p);
      EXPECT_EQ(err, c.want) << err.message();
      EXPECT_EQ(p.is_header_done(), complete);
      writer.Close();
    }(c, *writer, *reader));
  }
}

}  // namespace
}  // namespace vorlen
