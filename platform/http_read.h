// Reading HTTP/1.1 messages from a Conn with Beast's parser: the parser does all the
// parsing, these helpers only feed it. Bytes read past what the parser has taken stay in
// `buf` for the next message, or for whoever takes over the connection after an upgrade.
//
//   beast::flat_buffer buf(headerLimit + httpReadSize);
//   http::request_parser<http::buffer_body> p;
//   p.header_limit(headerLimit);
//   if (auto err = co_await ReadHeader(conn, buf, p)) ...
//   char chunk[8192];
//   while (!p.is_done()) {
//     p.get().body().data = chunk;  p.get().body().size = sizeof chunk;
//     if (auto err = co_await ReadSome(conn, buf, p)) ...
//     use(chunk, sizeof chunk - p.get().body().size);
//   }
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/conn.h"

namespace vorlen {

namespace beast = boost::beast;

// Most bytes asked of the connection by one read.
inline constexpr std::size_t httpReadSize = 16 * 1024;

// Feeds the parser from buf and, when it needs more, from the connection, until it makes
// progress: a header completed, body bytes delivered, the message finished, or (for a
// parser whose body buffer is full) beast's need_buffer, which is reported as no error.
// The connection's clean end completes a message that runs to the end of the connection;
// anywhere else it is http::error::partial_message (or IoErrc::kEOF before the first
// byte of a message). buf must be able to hold the header limit plus httpReadSize.
template <bool isRequest>
asio::awaitable<ErrorCode> ReadSome(Conn& conn, beast::flat_buffer& buf,
                                    beast::http::basic_parser<isRequest>& p) {
  namespace http = beast::http;
  for (;;) {
    if (p.is_done()) co_return ErrorCode{};
    if (buf.size() > 0) {
      ErrorCode ec;
      const std::size_t n = p.put(buf.data(), ec);
      buf.consume(n);
      if (ec == http::error::need_buffer) co_return ErrorCode{};
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && (n > 0 || p.is_done())) co_return ErrorCode{};
    }
    const std::size_t room = buf.max_size() - buf.size();
    if (room == 0) co_return http::error::header_limit;
    auto r = co_await conn.ReadSome(buf.prepare(std::min(room, httpReadSize)));
    buf.commit(r.n);
    if (r.n > 0) continue;  // a failure that came with data is seen on the next read
    if (r.err == IoErrc::kEOF) {
      if (!p.got_some() && buf.size() == 0) co_return r.err;
      ErrorCode ec;
      p.put_eof(ec);
      co_return ec;
    }
    co_return r.err;
  }
}

// Reads until the parser's header is complete.
template <bool isRequest>
asio::awaitable<ErrorCode> ReadHeader(Conn& conn, beast::flat_buffer& buf,
                                      beast::http::basic_parser<isRequest>& p) {
  while (!p.is_header_done()) {
    if (ErrorCode err = co_await ReadSome(conn, buf, p)) co_return err;
  }
  co_return ErrorCode{};
}

}  // namespace vorlen
