// Dispatch of the command line, the usage text and the version line.
#include <cstdint>
#include <string>

#include "build_settings.h"
#include "cmd/vorlen/commands.h"
#include "platform/quote.h"
#include "platform/text.h"

namespace vorlen {

// Builds the whole text as one string and writes it with a single insertion, without flushing;
// callers flush.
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

// With no arguments, the usage goes to stdout and the exit code is 0.
int run(const Args& args, std::ostream& stdout_, std::ostream& stderr_) {
  if (args.empty()) {
    usage(stdout_);
    stdout_.flush();
    return 0;
  }
  const std::string& cmd = args.front();
  // Only these three spellings are recognised: "-help" and "HELP" are unknown commands.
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
  // A first argument that passes ParseInteger sends all the arguments, itself included, to
  // cmdTunnel, so "vorlen 3000" works. The tests show that "+3000", "03000" and "-5" pass this
  // check and "99999999999999999999" fails it.
  if (ParseInteger(cmd)) return cmdTunnel(args, stdout_, stderr_);

  // An unknown command prints the usage to stderr and exits 2.
  stderr_ << "vorlen: unknown command " << Quote(cmd) << "\n\n";
  usage(stderr_);
  stderr_.flush();
  return 2;
}

}  // namespace vorlen
