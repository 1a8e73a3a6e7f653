// The pure parts of the upgrade handshake: reading the API address, composing the upgrade
// request and decoding a refusal's body. Nothing here touches the network, so the rules
// for the bytes on the wire can be tested on their own.
//
//   auto addr = parseAPIAddress("https://api.example.com:8443/");
//   std::string req = composeUpgradeRequest(*addr, opts);   // "GET /tunnel/v1/connect ..."
//   refusalBody body = decodeRefusal(R"({"error":"bad token","code":"auth"})");
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tunnelclient {

struct Options;

// Time limit of the TCP connect and the TLS handshake together.
inline constexpr std::chrono::seconds apiDialTimeout{15};
// TCP keepalive period of the API connection.
inline constexpr std::chrono::seconds apiKeepAlive{30};
// Longest that data written to the API connection may stay unacknowledged before the
// kernel gives the connection up (TCP_USER_TIMEOUT).
inline constexpr std::chrono::seconds apiUserTimeout{60};
// One limit for writing the upgrade request and reading the answer (and a refusal's body).
inline constexpr std::chrono::seconds handshakeDeadline{20};
// The most of a refusal body that is read.
inline constexpr std::size_t errorBodyLimit = 65536;
// Path of the upgrade request.
inline constexpr std::string_view connectPath = "/tunnel/v1/connect";
inline constexpr std::string_view userAgent = "vorlen-cli/0.1.0";

// The usable parts of the API address.
struct APIAddress {
  bool plain = false;  // scheme "http" (any letter case): plain TCP instead of TLS
  std::string host;    // host as written; an IPv6 literal keeps its brackets
  std::string name;    // host without brackets: what is dialled and verified by TLS
  std::string port;    // port as written; empty when the address names none
  bool ipLiteral = false;

  // The host with its port only when the address names one ("Host" field, messages).
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
  // The port to dial: the named one, else 80 for "http" and 443 otherwise.
  std::string dialPort() const;
};

// Parses the API address after dropping every trailing "/". Returns nullopt when it does
// not parse or names no host (an address without a scheme has none).
std::optional<APIAddress> parseAPIAddress(std::string_view api);

// Gives a TLS handle the name the service's certificate must match (and, for a name, the
// server name it is asked for). An error when OpenSSL refuses any of it: the connection
// must then not go ahead, or the certificate would be checked against nothing.
vorlen::Error setPeerName(SSL* h, const APIAddress& addr);

// A header value as it goes on the wire: CR and LF become spaces, and spaces and tabs at
// either end are dropped.
std::string cleanHeaderValue(std::string_view v);

// The whole upgrade request: request line, "Host", "User-Agent", the other fields in
// ascending byte order of their names, and the empty line. No body.
std::string composeUpgradeRequest(const APIAddress& addr, const Options& opts);

// The members of a refusal body that the client keeps.
struct refusalBody {
  std::string Error;  // JSON member "error"
  std::string Code;   // JSON member "code"
};

// Decodes the first JSON value of body. Member names match exactly or, failing that,
// without regard to letter case. Anything that does not decode leaves the fields empty.
refusalBody decodeRefusal(std::string_view body);

// The status text of a response: its status line after the protocol version and the
// blanks that follow it ("401 Unauthorized"). `head` starts with the status line.
std::string statusText(std::string_view head);

}  // namespace tunnelclient
