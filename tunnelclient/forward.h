// The pure parts of stream forwarding: the stream metadata, the gateway-error response
// and the status sniffer's bookkeeping.
//
//   streamMeta meta = decodeStreamMeta(stream->Meta());   // {"m":"GET","p":"/health"}
//   statusSniffer sniff;
//   sniff.observe(bytes, ended);                            // once per read
//   sniff.status();                                         // 200, or 0 when none yet
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tunnelclient {

// Keepalive ping period of a served tunnel; the first ping goes out one period after
// Serve starts.
inline constexpr std::chrono::seconds pingPeriod{20};
// Limit on one attempt to reach the local port, name resolution included.
inline constexpr std::chrono::seconds localDialTimeout{5};
// The local host when none is given.
inline constexpr std::string_view defaultLocalHost = "localhost";

// What the client answers a visitor with when nothing listens on the local port.
inline constexpr std::string_view gatewayErrorResponse =
    "HTTP/1.1 502 Bad Gateway\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Vorlen-Tunnel-Error: local-unreachable\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The decoded payload of a stream's open frame: {"m": method, "p": path}.
struct streamMeta {
  std::string Method;  // member "m"
  std::string Path;    // member "p"
};

// Decodes the metadata. A payload that is empty, not JSON, or has members of the wrong
// type leaves the matching fields empty; this never fails.
streamMeta decodeStreamMeta(std::span<const std::uint8_t> payload);

// Notes the status code of the first HTTP status line that the local server sends.
// observe() is given each chunk read from the local connection, in order, and told when
// the connection has ended. Sniffing ends for good once a non-zero status is known or 64
// bytes have been seen; from then on observe() looks at nothing.
//
// The status code is read only once it is complete: followed by white space, or at the
// end of the connection, or when 64 bytes have been seen. A status line that arrives in
// pieces ("HTTP/1.1 2", then "01 Created") thus gives 201, not 2.
class statusSniffer {
 public:
  // Sniffing stops once head holds at least this many bytes.
  static constexpr std::size_t headLimit = 64;

  void observe(std::span<const char> chunk, bool ended);
  // 0 until a status line has been recognised.
  std::int64_t status() const { return status_; }
  bool sniffing() const { return status_ == 0 && head_.size() < headLimit; }

 private:
  std::string head_;  // bytes seen while sniffing
  std::int64_t status_ = 0;
};

// Splits text into maximal runs of characters that are not Unicode white space
// (strings.Fields in Go); exposed for tests.
std::size_t splitFields(std::string_view text, std::string_view* out, std::size_t max);

}  // namespace tunnelclient
