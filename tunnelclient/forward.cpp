#include "tunnelclient/forward.h"

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/text.h"

namespace tunnelclient {

namespace {

// Length of the UTF-8 white-space character at the start of s, or 0 when s does not
// start with one. White space is Unicode's White_Space property, as Go's unicode.IsSpace.
std::size_t spaceAt(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xc2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
    case 0xe1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9a && b(2) == 0x80 ? 3 : 0;
    case 0xe2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
        return 3;
      }
      return b(1) == 0x81 && b(2) == 0x9f ? 3 : 0;
    case 0xe3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

streamMeta decodeStreamMeta(std::span<const std::uint8_t> payload) {
  streamMeta meta;
  auto j =
      nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return meta;  // also a parse failure, which yields a discarded value
  meta.Method = vorlen::StringMember(j, "m");
  meta.Path = vorlen::StringMember(j, "p");
  return meta;
}

std::size_t splitFields(std::string_view text, std::string_view* out, std::size_t max) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < max) {
    while (i < text.size()) {
      const std::size_t n = spaceAt(text.substr(i));
      if (n == 0) break;
      i += n;
    }
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && spaceAt(text.substr(i)) == 0) ++i;
    out[count++] = text.substr(start, i - start);
  }
  return count;
}

void statusSniffer::observe(std::span<const char> chunk, bool ended) {
  if (!sniffing()) return;
  head_.append(chunk.data(), chunk.size());
  std::string_view fields[2];
  if (splitFields(head_, fields, 2) < 2) return;
  if (!fields[0].starts_with("HTTP/")) return;
  const bool complete = fields[1].data() + fields[1].size() < head_.data() + head_.size() ||
                        ended || head_.size() >= headLimit;
  if (!complete) return;  // more digits may follow in the next read
  // A second field that does not read as an integer leaves the status at 0.
  status_ = vorlen::ParseInteger(fields[1]).value_or(0);
}

}  // namespace tunnelclient
