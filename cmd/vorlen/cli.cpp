// Dispatch of the command line, the usage text and the version line.
#include <cstdint>
#include <string>

#include "build_settings.h"
#include "cmd/vorlen/commands.h"
#include "platform/quote.h"

namespace vorlen {

void usage(std::ostream& w) {
  using namespace settings;
  // Descriptions start in column 40 in the command lines and in column 24 in the flag
  // lines (the token prefix is always four characters wide).
  std::string text;
  text += std::string("vorlen ") + kVersion + "\n";
  text += "\n";
  text += "Usage:\n";
  text += std::string("  vorlen login [--token ") + kTokenPrefix +
          "...]       save a tunnel token from the dashboard (Tunnels)\n";
  text += "  vorlen tunnel <port> [flags]         put localhost:<port> at a public HTTPS address\n";
  text += "  vorlen version\n";
  text += "\n";
  text += "Tunnel flags:\n";
  text += std::string("  --name <name>        fixed address <name>-<workspace>.") + kTunnelDomain +
          " (Anchor plan and up)\n";
  text += "  --auth <user:pass>   ask visitors for a username and password\n";
  text += "  --host <host>        local host to forward to (default localhost)\n";
  text +=
      "  --host-header preserve   pass the public Host header through (default: "
      "localhost:<port>)\n";
  text +=
      std::string("  --token <") + kTokenPrefix + "...>    token for this run (or VORLEN_TOKEN)\n";
  text += "\n";
  text += std::string("Docs: ") + kDocsURL + "\n";
  w << text;
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned so that the lowest value, whose magnitude is one
  // more than the highest, still fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -(magnitude) without overflow, also for the lowest value.
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

int run(const Args& args, std::ostream& stdout_, std::ostream& stderr_) {
  if (args.empty()) {
    usage(stdout_);
    stdout_.flush();
    return 0;
  }
  const std::string& cmd = args.front();
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    usage(stdout_);
    stdout_.flush();
    return 0;
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    stdout_ << "vorlen " << settings::kVersion << "\n" << std::flush;
    return 0;
  }
  const Args rest(args.begin() + 1, args.end());
  if (cmd == "login") return cmdLogin(rest, stdout_, stderr_);
  if (cmd == "tunnel" || cmd == "http") return cmdTunnel(rest, stdout_, stderr_);
  if (parseInteger(cmd)) return cmdTunnel(args, stdout_, stderr_);

  stderr_ << "vorlen: unknown command " << Quote(cmd) << "\n\n";
  usage(stderr_);
  stderr_.flush();
  return 2;
}

}  // namespace vorlen
