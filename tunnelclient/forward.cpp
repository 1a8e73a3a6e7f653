#include "tunnelclient/forward.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace tunnelclient {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The string member `name` of obj, matched exactly or else without regard to case.
std::string stringMember(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldASCII(it.key(), name)) break;
    }
  }
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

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
  meta.Method = stringMember(j, "m");
  meta.Path = stringMember(j, "p");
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

std::int64_t parseStatus(std::string_view field) {
  std::string_view digits = field;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a leading '-' but not '+'.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v;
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
  status_ = parseStatus(fields[1]);
}

}  // namespace tunnelclient
