// Public names, tunnel hosts and URLs.
#include "tunneledge/names.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>

#include "tunneledge/tokens.h"

namespace tunneledge {

namespace urls = boost::urls;

namespace {

// 64 words each, so that a random byte modulo 64 picks one evenly.
constexpr std::array<std::string_view, 64> kAdjectives = {
    "able",   "agile",  "amber",  "ample", "bold",   "brave", "breezy", "bright", "brisk", "calm",
    "clever", "cool",   "cosmic", "cozy",  "crisp",  "curly", "daring", "eager",  "early", "easy",
    "fancy",  "fast",   "fluffy", "fresh", "gentle", "giant", "glad",   "golden", "grand", "happy",
    "humble", "jolly",  "keen",   "kind",  "lively", "lucky", "merry",  "mighty", "misty", "modest",
    "neat",   "noble",  "polite", "proud", "quick",  "quiet", "rapid",  "rosy",   "royal", "shiny",
    "silent", "silver", "simple", "sleek", "smart",  "snowy", "sunny",  "swift",  "tidy",  "vivid",
    "warm",   "wild",   "wise",   "witty",
};
constexpr std::array<std::string_view, 64> kNouns = {
    "acorn",    "apple",   "arrow",   "badger",  "beacon", "bear",   "berry",   "bird",
    "breeze",   "brook",   "canyon",  "cedar",   "cloud",  "comet",  "coral",   "crane",
    "creek",    "daisy",   "dolphin", "dune",    "eagle",  "ember",  "falcon",  "fern",
    "finch",    "fox",     "garden",  "glacier", "harbor", "hawk",   "heron",   "island",
    "lake",     "lantern", "leaf",    "lemon",   "lotus",  "maple",  "meadow",  "moon",
    "mountain", "oak",     "ocean",   "otter",   "owl",    "panda",  "pebble",  "pine",
    "planet",   "pond",    "rabbit",  "river",   "robin",  "rocket", "sparrow", "star",
    "stone",    "sun",     "tiger",   "tulip",   "valley", "willow", "wolf",    "zebra",
};

// Only ASCII 'A' to 'Z' are folded; every other byte, including the bytes of UTF-8 sequences,
// passes through unchanged, so a non-ASCII name still fails ValidName afterwards.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// True for the empty string too, since std::all_of over no characters succeeds; RoutingHost relies
// on this to accept "host:" with an empty port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '-' || name.back() == '-') {
    return false;
  }
  // Only the third and fourth characters are checked: "xn--80ak6aa92e" and "ab--c" are refused,
  // while "a--b" (dashes at positions 1 and 2) is accepted.
  if (name.size() >= 4 && name.substr(2, 2) == "--") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string RandomName() {
  std::array<unsigned char, 2> b{};
  // RAND_bytes returns 1 on success; on any other value the process stops rather than hand out a
  // name that could be predicted.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("vorlen-edge: the system's random source failed\n", stderr);
    std::abort();
  }
  // 256 is a multiple of 64, so each word is equally likely: bytes 5 and 70 give indexes 5 and 70
  // % 64 = 6, "brave-berry".
  return std::string(kAdjectives[b[0] % kAdjectives.size()]) + "-" +
         std::string(kNouns[b[1] % kNouns.size()]);
}

std::string TunnelHost(std::string_view name, std::string_view workspace, std::string_view domain) {
  return lower(name) + "-" + lower(workspace) + "." + lower(domain);
}

std::string PublicURL(std::string_view scheme, std::string_view host, std::uint16_t port) {
  const std::string s = lower(scheme);
  std::string url = s;
  url.append("://").append(host);
  const bool defaultPort = (s == "http" && port == 80) || (s == "https" && port == 443);
  if (!defaultPort) url.append(":").append(std::to_string(port));
  return url;
}

std::optional<std::string> ResumeHost(std::string_view url, std::string_view workspace,
                                      std::string_view domain) {
  if (!ValidWorkspace(workspace) || domain.empty()) return std::nullopt;
  const auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  // A URI without "//" has no authority, so "http:demo-acme.localhost" fails here, and host_type
  // name excludes IPv4 and bracketed IP literals.
  if (!u.has_authority() || u.host_type() != urls::host_type::name) return std::nullopt;
  // Boost.URL 1.81 reads "http://h:abc" as an empty port and the path "abc"; a path after
  // an authority starts with "/", so anything else is a bad port.
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;

  // An escaped host ("%41") keeps its '%' here and fails the name check below.
  std::string host = lower(u.encoded_host());
  if (host.ends_with('.')) host.pop_back();
  std::string suffix = "-";
  suffix.append(workspace).append(".").append(lower(domain));
  // The strict size test keeps the name part non-empty: with suffix "-acme.localhost", the host
  // "-acme.localhost" fails, and "my-app-2-acme.localhost" leaves "my-app-2" to check.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return std::nullopt;
  // The name part must pass ValidName itself, which rejects "--acme.localhost" (name "-"), names
  // over kMaxNameLength and any '%' left by escaping.
  if (!ValidName(std::string_view(host).substr(0, host.size() - suffix.size()))) {
    return std::nullopt;
  }
  return host;
}

std::string RoutingHost(std::string_view hostHeader) {
  std::string_view h = hostHeader;
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  // Bracketed IP literals, with or without a port, map to the empty text.
  if (h.starts_with('[')) return {};
  // Splits at the first colon, so "::1" leaves ":1" and "host:80:80" leaves "80:80", neither all
  // digits; ":8080" passes but leaves an empty host.
  if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
    // An empty port is allowed by the URI grammar; more colons are a bare IPv6 address.
    if (!allDigits(h.substr(colon + 1))) return {};
    h = h.substr(0, colon);
  }
  if (h.ends_with('.')) h.remove_suffix(1);
  return lower(h);
}

}  // namespace tunneledge
