/*
 * Turns parsed Beast request and response heads into the heads the edge forwards, and builds the
 * answers the edge writes itself. Forwarded heads are rebuilt field by field into a fresh header
 * rather than edited in place. IsHopByHop, fed the joined Connection list from fieldList, decides
 * which fields are dropped. codingsBeforeChunked keeps the body's content codings when the edge
 * re-chunks it. Every builder serializes through Beast's stream operator, so each returns
 * ready-to-send text ending with the head's blank line; decodeBase64 and trimOWS serve
 * BasicAuthOK, and htmlEscape serves Page.
 */
#include "tunneledge/http_rules.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/text.h"

namespace tunneledge {

using vorlen::EqualFold;

namespace {

// Kept in lower case for reading only; IsHopByHop compares with EqualFold, so "Transfer-Encoding"
// and "transfer-encoding" both match.
constexpr std::string_view kFixedHopByHop[] = {
    "connection",          "keep-alive",       "te", "trailer", "transfer-encoding", "upgrade",
    "proxy-authorization", "proxy-connection",
};

// Replaces the five characters that can open markup or end an attribute value; every other byte,
// non-ASCII included, is copied as is. The reserve is only a lower bound, since each escape grows
// the text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Standard base64 without line breaks; nullopt when s is not that.
std::optional<std::string> decodeBase64(std::string_view s) {
  // Base64 without line breaks always comes in groups of four characters, so other lengths are
  // refused before decoding; the 4096 cap bounds the buffer and keeps the size within the int that
  // the OpenSSL call takes.
  if (s.empty() || s.size() % 4 != 0 || s.size() > 4096) return std::nullopt;
  // Each group of four characters gives at most three bytes, e.g. 12 characters give room for 9.
  std::string out(s.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (s.ends_with("==")) {
    pad = 2;
  } else if (s.ends_with('=')) {
    pad = 1;
  }
  // E.g. a 12-character input ending in one "=" decodes to n = 9, and 8 bytes are kept.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Only space and tab count as optional whitespace here; CR, LF and other blanks stay in place.
std::string trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Every value of a list field, joined as one list: a message may split a list over
// several field lines, and they mean the same as one line.
template <class Fields>
std::string fieldList(const Fields& m, http::field name) {
  std::string out;
  // equal_range yields every field line of that name in the order received, e.g.
  // "Transfer-Encoding: gzip" and "Transfer-Encoding: chunked" give "gzip, chunked".
  for (auto [it, end] = m.equal_range(name); it != end; ++it) {
    if (!out.empty()) out += ", ";
    out.append(it->value().data(), it->value().size());
  }
  return out;
}

// The transfer codings of a message in order, without a final "chunked": the ones its
// body still carries once the chunked framing is taken off.
std::string codingsBeforeChunked(const std::string& transferEncoding) {
  std::vector<std::string_view> codings;
  // token_list splits the comma-separated list and skips the blanks around each coding.
  for (const auto coding : http::token_list(transferEncoding)) {
    codings.emplace_back(coding.data(), coding.size());
  }
  // Only one final "chunked" is removed: "gzip, chunked" gives "gzip", while "gzip" alone is
  // returned unchanged.
  if (!codings.empty() && EqualFold(codings.back(), "chunked")) codings.pop_back();
  std::string out;
  for (const auto c : codings) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

}  // namespace

// A Connection token must equal the whole field name, ignoring case: "X-Session-Id" does not make
// "X-Session" hop-by-hop, and an option such as "close" only matches a field of that very name.
bool IsHopByHop(std::string_view name, std::string_view connection) {
  for (const auto fixed : kFixedHopByHop) {
    if (EqualFold(name, fixed)) return true;
  }
  for (const auto token : http::token_list(connection)) {
    if (EqualFold(name, std::string_view(token.data(), token.size()))) return true;
  }
  return false;
}

bool TransferEncodingOK(const http::request_header<>& req) {
  if (req.count(http::field::transfer_encoding) == 0) return true;
  // Beast has already refused Transfer-Encoding beside Content-Length and a repeated
  // "chunked"; what is left to check is that chunked is the last coding.
  const std::string codings = fieldList(req, http::field::transfer_encoding);
  // The codings of every Transfer-Encoding line are walked and only the last is kept, so "chunked,
  // identity" ends on "identity" and is refused, while separate "gzip" and "chunked" lines end on
  // "chunked".
  std::string_view last;
  for (const auto coding : http::token_list(codings)) {
    last = std::string_view(coding.data(), coding.size());
  }
  return EqualFold(last, "chunked");
}

std::string OriginForm(std::string_view target) {
  // An origin-form target passes through untouched.
  if (target.starts_with('/')) return std::string(target);
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto schemeName = target.substr(0, scheme);
  if (!EqualFold(schemeName, "http") && !EqualFold(schemeName, "https")) return {};
  const auto rest = target.substr(scheme + 3);
  // The path starts at the first "/" or "?" after the authority; with neither, the target names
  // only the host and the path is "/".
  const auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  if (rest[slash] == '?') return "/" + std::string(rest.substr(slash));
  return std::string(rest.substr(slash));
}

std::string AbsoluteAuthority(std::string_view target) {
  if (target.starts_with('/')) return {};
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host are not part of the authority that routes.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// A fresh head is built instead of copying req, so only the fields the loop lets through reach the
// tunnel, in the visitor's order.
std::string ForwardedRequestHead(const http::request_header<>& req, const ForwardInfo& info) {
  http::request_header<> out;
  out.method_string(req.method_string());
  out.target(info.target);
  // The tunnel always gets HTTP/1.1, whatever version the visitor used.
  out.version(11);
  // All Connection lines are joined first, so a field named only by a second Connection line is
  // still dropped.
  const std::string connection = fieldList(req, http::field::connection);
  std::string forwardedFor;
  for (const auto& f : req) {
    const std::string_view name(f.name_string().data(), f.name_string().size());
    const std::string_view value(f.value().data(), f.value().size());
    if (IsHopByHop(name, connection)) continue;
    // These three are always replaced by the edge's own values after the loop, so the visitor
    // cannot choose them.
    if (EqualFold(name, "host") || EqualFold(name, "x-forwarded-proto") ||
        EqualFold(name, "x-forwarded-host")) {
      continue;
    }
    if (EqualFold(name, "x-forwarded-for")) {
      if (!forwardedFor.empty()) forwardedFor += ", ";
      forwardedFor += trimOWS(value);
      continue;
    }
    if (info.stripAuthorization && EqualFold(name, "authorization")) continue;
    out.insert(f.name_string(), f.value());
  }
  if (!forwardedFor.empty()) forwardedFor += ", ";
  forwardedFor += info.clientIP;
  out.set(http::field::host, info.host);
  out.set("X-Forwarded-For", forwardedFor);
  out.set("X-Forwarded-Proto", info.proto);
  out.set("X-Forwarded-Host", info.publicHost);
  // Connection and Upgrade were dropped in the loop as hop-by-hop. For an upgrade they are put
  // back with the visitor's Upgrade value; otherwise the tunnel is told to close after this
  // request, even when the visitor sent keep-alive.
  if (info.upgrade) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, req[http::field::upgrade]);
  } else {
    out.set(http::field::connection, "close");
  }
  // The visitor's Transfer-Encoding was dropped as hop-by-hop, so it is rebuilt only for a chunked
  // body; a length-framed body keeps its Content-Length from the loop instead.
  if (info.chunked) {
    // The body is re-chunked, but codings before "chunked" (gzip) stay on it.
    std::string codings = codingsBeforeChunked(fieldList(req, http::field::transfer_encoding));
    out.set(http::field::transfer_encoding, codings.empty() ? "chunked" : codings + ", chunked");
  }
  std::ostringstream os;
  os << out;
  return os.str();
}

std::string VisitorResponseHead(const http::response_header<>& res, unsigned visitorVersion,
                                BodyFraming framing, bool keepAlive) {
  http::response_header<> out;
  // Any visitor version from 1.1 up is answered as 1.1, anything lower as 1.0.
  out.version(visitorVersion >= 11 ? 11 : 10);
  out.result(res.result_int());
  out.reason(res.reason());
  // For a 101, Connection and Upgrade are copied before the hop-by-hop check so the switch reaches
  // the visitor; other fields the Connection list names are still dropped.
  const bool upgrade = res.result_int() == 101;
  const std::string connection = fieldList(res, http::field::connection);
  for (const auto& f : res) {
    const std::string_view name(f.name_string().data(), f.name_string().size());
    if (upgrade && (EqualFold(name, "connection") || EqualFold(name, "upgrade"))) {
      out.insert(f.name_string(), f.value());
      continue;
    }
    if (IsHopByHop(name, connection)) continue;
    // A Content-Length is dropped only for kChunked and kClose, where the edge frames the body its
    // own way; kLength and kNone keep it, the latter so a HEAD answer still tells the length of
    // the body it does not carry.
    if (framing != BodyFraming::kLength && EqualFold(name, "content-length") &&
        framing != BodyFraming::kNone) {
      continue;
    }
    out.insert(f.name_string(), f.value());
  }
  // Framing and connection fields go only on a final answer: a 1xx or a 101 gets none, e.g. 100
  // Continue goes out without Connection even when keepAlive is false. kClose gets neither a
  // length nor a coding.
  if (!upgrade && res.result_int() >= 200) {
    if (framing == BodyFraming::kChunked) {
      // The body is re-chunked, but codings before "chunked" (gzip) stay on it.
      std::string codings = codingsBeforeChunked(fieldList(res, http::field::transfer_encoding));
      out.set(http::field::transfer_encoding, codings.empty() ? "chunked" : codings + ", chunked");
    }
    // HTTP/1.1 keeps a connection open by default, so only HTTP/1.0 needs "keep-alive" spelled
    // out, while closing is stated for both versions.
    if (!keepAlive) {
      out.set(http::field::connection, "close");
    } else if (visitorVersion < 11) {
      out.set(http::field::connection, "keep-alive");
    }
  }
  std::ostringstream os;
  os << out;
  return os.str();
}

bool BasicAuthOK(std::string_view authorization, std::string_view expected) {
  const std::string value = trimOWS(authorization);
  std::string_view v(value);
  // The trimmed value must start with "Basic " in any case; "Basic " alone trims to five
  // characters and is refused here.
  if (v.size() < 6 || !EqualFold(v.substr(0, 6), "basic ")) return false;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const auto given = decodeBase64(v);
  if (!given) return false;
  // Compare over the expected length whatever was given, so the time taken does not tell
  // how much of a guess was right; the length itself is compared separately.
  std::string padded = *given;
  // Resizing cuts a longer guess or zero-fills a shorter one to exactly expected.size() bytes:
  // "user:passx" is cut to "user:pass" and compares equal, and only the length check then refuses
  // it.
  padded.resize(expected.size(), '\0');
  const bool same = CRYPTO_memcmp(padded.data(), expected.data(), expected.size()) == 0;
  return same && given->size() == expected.size();
}

std::string_view Reason(int status) {
  // The number is cast to Beast's status enum, and the phrase comes from Beast's own table.
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return {r.data(), r.size()};
}

std::string Page(int status, std::string_view title, std::string_view message, bool keepAlive,
                 std::string_view extraName, std::string_view extraValue) {
  // The title appears twice, in <title> and <h1>, and both copies are escaped, as is the message.
  std::string body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
  body.append(htmlEscape(title)).append("</title></head>\n<body><h1>");
  body.append(htmlEscape(title)).append("</h1>\n<p>").append(htmlEscape(message));
  body.append("</p>\n<p><small>vorlen-edge</small></p></body></html>\n");
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  // The extra field is added only when a name is given, and its value is written as given.
  if (!extraName.empty()) res.set(extraName, extraValue);
  // An HTTP/1.1 answer without a Connection field leaves the connection persistent, which is how
  // keepAlive takes effect.
  if (!keepAlive) res.set(http::field::connection, "close");
  res.body() = std::move(body);
  // prepare_payload sets Content-Length from the finished body, so the body must be in place
  // before this call.
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

std::string Refusal(int status, std::string_view message, std::string_view code) {
  // ordered_json keeps "error" before "code" in the output, and dump escapes quotes and newlines
  // in the message.
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  j["code"] = std::string(code);
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  // Unlike Page, a refusal always closes the connection.
  res.set(http::field::connection, "close");
  res.body() = j.dump() + "\n";
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

std::string UpgradeAnswer(std::string_view url, std::string_view id) {
  // Only a head is written: a 101 carries no body, so no Content-Length is set.
  http::response_header<> res;
  res.version(11);
  res.result(http::status::switching_protocols);
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, "vorlen-tunnel/1");
  res.set("X-Vorlen-Tunnel-Url", url);
  res.set("X-Vorlen-Tunnel-Id", id);
  std::ostringstream os;
  os << res;
  return os.str();
}

}  // namespace tunneledge
