// The edge's HTTP rules on heads that Beast's parser accepted: the request head sent down
// a tunnel and the answer head sent back to a visitor, with the target and Authorization
// helpers. Whatever the edge writes must itself be a head that parses, so that no field
// of the input can split or extend the message it is copied into.
//
// Input: byte 0 picks the case (bit 0: a response head instead of a request head; bits
// 1-2: the answer's framing; bit 3: keep-alive, or for a request that the edge checked the
// credentials; bit 4: an HTTP/1.0 visitor), then the head. Whether a request is an upgrade
// or has a chunked body comes from its own fields, as in the edge.
#include "tunneledge/http_rules.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;

template <bool isRequest>
bool parseHead(std::string_view text, http::parser<isRequest, http::empty_body>& p) {
  p.eager(false);
  p.header_limit(64 * 1024);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !p.is_header_done() && used < text.size()) {
    const std::size_t n = p.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (n == 0 && ec == http::error::need_more) break;
    used += n;
  }
  return !ec && p.is_header_done();
}

void mustParse(bool isRequest, const std::string& head) {
  bool ok;
  if (isRequest) {
    http::request_parser<http::empty_body> p;
    ok = parseHead(head, p);
  } else {
    http::response_parser<http::empty_body> p;
    ok = parseHead(head, p);
  }
  if (!ok) {
    std::fprintf(stderr, "fuzz: the edge wrote a head that does not parse:\n%s\n", head.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((mode & 1) == 0) {
    http::request_parser<http::empty_body> p;
    if (!parseHead(text, p)) return 0;
    const auto& req = p.get();
    // The edge refuses what it cannot frame before it forwards anything.
    if (!tunneledge::TransferEncodingOK(req)) return 0;
    tunneledge::BasicAuthOK(req[http::field::authorization], "user:secret");
    tunneledge::ForwardInfo info;
    info.target = tunneledge::OriginForm(req.target());
    const std::string authority = tunneledge::AbsoluteAuthority(req.target());
    info.publicHost = authority.empty() ? std::string(req[http::field::host]) : authority;
    info.host = "localhost:3000";
    info.clientIP = "203.0.113.7";
    info.proto = "http";
    info.upgrade = req.count(http::field::upgrade) > 0 &&
                   http::token_list(req[http::field::connection]).exists("upgrade");
    info.chunked = req.chunked();
    info.stripAuthorization = (mode & 8) != 0;
    // ... and an empty target or host.
    if (info.target.empty() || info.publicHost.empty()) return 0;
    mustParse(true, tunneledge::ForwardedRequestHead(req, info));
  } else {
    http::response_parser<http::empty_body> p;
    if (!parseHead(text, p)) return 0;
    const auto framing = static_cast<tunneledge::BodyFraming>((mode >> 1) & 3);
    const unsigned version = (mode & 16) != 0 ? 10 : 11;
    mustParse(false,
              tunneledge::VisitorResponseHead(p.get().base(), version, framing, (mode & 8) != 0));
  }
  return 0;
}
