// The configuration file's reader, fed arbitrary file text. A record it reads must come
// back unchanged through the file's own encoding.
#include "cmd/vorlen/config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vorlen::config c = vorlen::decodeConfig(text);
  const vorlen::config again = vorlen::decodeConfig(vorlen::encodeConfig(c));
  if (again.Token != c.Token || again.API != c.API) {
    std::fprintf(stderr, "fuzz: the encoded record does not read back the same\n");
    std::abort();
  }
  return 0;
}
