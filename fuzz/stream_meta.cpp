// The decoder of a stream's open-frame metadata ({"m": method, "p": path}), fed arbitrary
// payloads as the service may send them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnelclient/forward.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto meta = tunnelclient::decodeStreamMeta(std::span<const std::uint8_t>(data, size));
  // Used as text by the request log line.
  volatile std::size_t sink = meta.Method.size() + meta.Path.size();
  (void)sink;
  return 0;
}
