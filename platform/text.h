// Small text helpers shared by every layer: ASCII case-insensitive comparison (HTTP field
// names, JSON member names, flag words), trimming white space, and the command line's
// strict integer reading.
//
//   EqualFold("Content-Length", "content-length");   // true
//   TrimSpace("\u00a0 vlt_abc\r\n");                  // "vlt_abc"
//   ParseInteger("-42");                              // -42
//   ParseInteger("4 2");                              // nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen {

// True when a and b are equal after mapping ASCII upper-case letters to lower case; other
// bytes compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

// s with ASCII upper-case letters mapped to lower case.
std::string ToLowerASCII(std::string_view s);

// s without leading and trailing white space: ASCII space, tab, line feed, vertical tab,
// form feed and carriage return, and the Unicode White_Space characters in UTF-8 (as Go's
// strings.TrimSpace).
std::string TrimSpace(std::string_view s);

// An optional "+" or "-" and one or more decimal digits, nothing else (no spaces,
// separators, base prefix or exponent), with a value in the signed 64-bit range; nullopt
// when s does not read as one.
std::optional<std::int64_t> ParseInteger(std::string_view s);

// Decimal digits only (no sign) with a value from lo to hi: ports, counts and the like
// in flags and header fields. nullopt otherwise.
std::optional<std::int64_t> ParseDecimal(std::string_view s, std::int64_t lo, std::int64_t hi);

}  // namespace vorlen
