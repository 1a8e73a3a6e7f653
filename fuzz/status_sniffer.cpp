// The status sniffer, fed the local server's answer in arbitrary pieces.
//
// Input: byte 0 is the size of the pieces (1..256; 0: all at once) and the rest is what
// the local server sends. The last piece is observed with the end of the connection. Once
// sniffing has ended the status must not change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tunnelclient/forward.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::span<const char> bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = data[0] == 0 ? bytes.size() : data[0];
  tunnelclient::statusSniffer sniff;
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(piece, bytes.size() - off);
    const bool wasSniffing = sniff.sniffing();
    const auto before = sniff.status();
    sniff.observe(bytes.subspan(off, n), off + n == bytes.size());
    if (!wasSniffing && sniff.status() != before) {
      std::fprintf(stderr, "fuzz: the status changed after sniffing had ended\n");
      std::abort();
    }
    off += n;
  } while (off < bytes.size());
  return 0;
}
