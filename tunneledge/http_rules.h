// The HTTP rules of the edge as a reverse proxy, kept apart from the network code so they
// can be tested on their own: which fields are hop-by-hop, the request head that goes down
// a tunnel, the answer head that goes back to the visitor, Basic authentication, and the
// small pages and JSON refusals the edge writes itself.
//
//   std::string head = ForwardedRequestHead(parser.get().base(), info);   // to the client
//   if (!BasicAuthOK(req[http::field::authorization], "user:secret")) ... 401
//   std::string page = Page(404, "No tunnel here", "No tunnel is connected at ...");
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunneledge {

namespace http = boost::beast::http;

// Whether a field is hop-by-hop for a message whose Connection field is `connection`: the
// fixed ones (Connection, Keep-Alive, TE, Trailer, Transfer-Encoding, Upgrade,
// Proxy-Authorization, Proxy-Connection) and every field that Connection names.
bool IsHopByHop(std::string_view name, std::string_view connection);

// A Transfer-Encoding that the edge can frame: none, or a list whose last coding is
// "chunked". Anything else would make the body's end unknowable (and smuggling possible).
bool TransferEncodingOK(const http::request_header<>& req);

// The target in origin form ("/path?q"), from an origin-form or absolute-form target; an
// asterisk-form or unusable target gives nullopt-like empty text.
std::string OriginForm(std::string_view target);

// The authority named by an absolute-form target ("http://Host:8080/x" gives "Host:8080"),
// else empty.
std::string AbsoluteAuthority(std::string_view target);

struct ForwardInfo {
  std::string target;               // origin form
  std::string host;                 // the Host value to send (rewritten or preserved)
  std::string clientIP;             // the visitor's address, for X-Forwarded-For
  std::string proto;                // "http" or "https", for X-Forwarded-Proto
  std::string publicHost;           // the visitor's Host, for X-Forwarded-Host
  bool upgrade = false;             // keep Connection: Upgrade and the Upgrade field
  bool chunked = false;             // the body is sent chunked
  bool stripAuthorization = false;  // the edge checked the credentials itself
};

// The request head sent down the tunnel: request line in origin form and HTTP/1.1, the
// visitor's end-to-end fields in their order (hop-by-hop ones dropped), Host set,
// X-Forwarded-For appended to, X-Forwarded-Proto and -Host set, "Connection: close" (or
// the upgrade), and the visitor's Transfer-Encoding when the body is chunked (it is
// re-chunked; codings before "chunked" stay). Fields that any Connection line names are
// dropped.
std::string ForwardedRequestHead(const http::request_header<>& req, const ForwardInfo& info);

// How the answer's body travels to the visitor.
enum class BodyFraming {
  kNone,     // no body (HEAD, 1xx, 204, 304)
  kLength,   // Content-Length, as the local server sent it
  kChunked,  // re-framed as chunked
  kClose,    // until the connection closes
};

// The answer head for the visitor: status line in the visitor's version, end-to-end fields
// (hop-by-hop ones dropped), the framing's own field (a re-chunked body keeps the codings
// the local server put before "chunked"), and the connection's fate
// ("Connection: close", or "keep-alive" for an HTTP/1.0 visitor that keeps it). For a 101
// the Connection and Upgrade fields are kept as they are.
std::string VisitorResponseHead(const http::response_header<>& res, unsigned visitorVersion,
                                BodyFraming framing, bool keepAlive);

// Whether an Authorization value carries Basic credentials equal to `expected`
// ("user:pass"). The comparison takes the same time wherever the texts differ.
bool BasicAuthOK(std::string_view authorization, std::string_view expected);

// A whole answer written by the edge itself: a small HTML page with a title and a message
// (both escaped), "Connection: close" unless keepAlive, and one extra field when named
// ("WWW-Authenticate").
std::string Page(int status, std::string_view title, std::string_view message,
                 bool keepAlive = false, std::string_view extraName = {},
                 std::string_view extraValue = {});

// A refusal of the API: the status, and a JSON body {"error": message, "code": code}.
std::string Refusal(int status, std::string_view message, std::string_view code);

// The API's 101 answer with the tunnel's public URL and ID.
std::string UpgradeAnswer(std::string_view url, std::string_view id);

// The reason phrase of a status code ("Not Found"), or "Unknown".
std::string_view Reason(int status);

}  // namespace tunneledge
