/*
 * ASCII-only case folding, strict signed integer reading with overflow checks, and trimming of
 * ASCII and Unicode white space. ParseDecimal reuses ParseInteger after refusing a sign, and
 * TrimSpace strips one ASCII byte or one UTF-8 space sequence at a time from each end until
 * neither matches.
 */
#include "platform/text.h"

namespace vorlen {

namespace {

// Bytes outside A to Z, UTF-8 bytes included, pass through unchanged.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 forms of the white space characters outside ASCII.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Folding never changes length, so unequal sizes can return early.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::optional<std::int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Also rejects a lone sign such as "-".
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned so that the lowest value, whose magnitude is one
  // more than the highest, still fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: for a positive value, magnitude 922337203685477580 still takes
    // digit 7, since (limit - 7) / 10 equals it, but not 8, so 9223372036854775808 is read only
    // with a minus sign.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -(magnitude) without overflow, also for the lowest value.
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

std::optional<std::int64_t> ParseDecimal(std::string_view s, std::int64_t lo, std::int64_t hi) {
  // ParseInteger would take a sign, so it is refused here: "+8080" gives nullopt.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  const auto n = ParseInteger(s);
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

std::string TrimSpace(std::string_view s) {
  for (;;) {
    // Each pass removes one ASCII space byte or one whole Unicode space, so mixed runs such as a
    // no-break space then a tab are stripped in any order.
    if (!s.empty() && isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    bool trimmed = false;
    for (const std::string_view sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  for (;;) {
    if (!s.empty() && isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (const std::string_view sp : kUnicodeSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s);
}

}  // namespace vorlen
