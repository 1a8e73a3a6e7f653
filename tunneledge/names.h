// Public names of tunnels and the hosts and URLs made of them.
//
// A tunnel's host is "<name>-<workspace>.<domain>": the name is fixed by the client
// (--name) or drawn at random, the workspace comes with the token. Hosts are lower case.
//
//   TunnelHost("demo", "acme", "localhost");                         // "demo-acme.localhost"
//   PublicURL("http", "demo-acme.localhost", 8080);                  //
//   "http://demo-acme.localhost:8080" ResumeHost("http://demo-acme.localhost:8080/", "acme",
//   "localhost");  // "demo-acme.localhost" RoutingHost("Demo-Acme.localhost:8080"); //
//   "demo-acme.localhost"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunneledge {

// The longest fixed name.
inline constexpr std::size_t kMaxNameLength = 40;

// A valid fixed name: 1 to kMaxNameLength characters of [a-z0-9-], not starting or ending
// with '-', and without "--" as its third and fourth characters: the name starts a DNS
// label, and labels of that shape are reserved for encoded international names ("xn--"),
// which browsers would show as other letters. Callers lower-case first.
bool ValidName(std::string_view name);

// A random readable name "<adjective>-<noun>" from two built-in lists of 64 short common
// English words each, drawn from the system's random source. The caller appends digits
// when the host is taken. The process aborts if the random source fails.
std::string RandomName();

// "<name>-<workspace>.<domain>", all lower case.
std::string TunnelHost(std::string_view name, std::string_view workspace, std::string_view domain);

// The public URL of host: scheme ("http" or "https"), host, and ":port" only when port is
// not the scheme's default (80 for http, 443 for https).
std::string PublicURL(std::string_view scheme, std::string_view host, std::uint16_t port);

// The host named by a resume URL such as "http://demo-acme.localhost:8080/", lower case and
// without a final '.', if and only if the URL parses as an absolute URI and its host is
// "<valid name>-<workspace>.<domain>" for exactly this workspace and domain; nullopt
// otherwise. This keeps a token from asking for another workspace's address.
std::optional<std::string> ResumeHost(std::string_view url, std::string_view workspace,
                                      std::string_view domain);

// The host to route by, from a Host header or the authority of an absolute-form request
// target: surrounding blanks, a ":port" and one final '.' removed, lower case.
// "Demo-Acme.localhost:8080" gives "demo-acme.localhost". IP literals in brackets and
// anything else that cannot be a tunnel host (a port that is not digits, several colons)
// give the empty text.
std::string RoutingHost(std::string_view hostHeader);

}  // namespace tunneledge
