// vorlen-edge: the service side of vorlen tunnels, for hosting tunnels yourself.
//
//   vorlen-edge [serve] [flags]          run the service
//   vorlen-edge token add <workspace>    make a token (printed once; only its hash is kept)
//   vorlen-edge token list               list tokens by id and workspace
//   vorlen-edge token remove <id>        remove a token by its id (or a prefix of 8 or more)
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "platform/fd_stream.h"
#include "platform/flags.h"
#include "platform/quote.h"
#include "platform/text.h"
#include "tunneledge/edge.h"
#include "tunneledge/tokens.h"

namespace {

using Args = std::vector<std::string>;
using vorlen::Error;
using vorlen::ErrorCode;

// A printf format whose single %s is filled with the version by usage().
constexpr const char* kUsage =
    "vorlen-edge %s: the service side of vorlen tunnels\n"
    "\n"
    "Usage:\n"
    "  vorlen-edge [serve] [flags]          run the service\n"
    "  vorlen-edge token add <workspace>    make a token for a workspace (shown once)\n"
    "  vorlen-edge token list               list tokens (id and workspace)\n"
    "  vorlen-edge token remove <id>        remove a token\n"
    "  vorlen-edge version\n"
    "\n"
    "Run `vorlen-edge serve -h` for the service's flags. Clients connect with\n"
    "  VORLEN_API=<API address> vorlen tunnel <port>\n";

void usage(std::ostream& w) {
  // snprintf stops at the buffer's size, so at most 2047 characters of the formatted text are
  // written.
  char text[2048];
  std::snprintf(text, sizeof text, kUsage, vorlen::settings::kVersion);
  w << text << std::flush;
}

// "90s", "2m", "500ms", "1h": a whole number and a unit.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  // One suffix and how many milliseconds one unit of it is worth.
  struct unit {
    std::string_view suffix;
    std::int64_t ms;
  };
  // Suffixes are tried in this order, and the first one that matches decides the result with no
  // fallback. "ms" must come before "s": "500ms" also ends in "s", and the number left over,
  // "500m", would fail to parse. So "500ms" gives 500, "90s" gives 90000 and "2m" gives 120000. A
  // text with no suffix, such as "90", gives nullopt.
  static constexpr unit units[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  for (const auto& u : units) {
    if (!s.ends_with(u.suffix)) continue;
    // The cap of 1e9 keeps the product in int64: even 1e9 hours is 3.6e15 ms.
    const auto n = vorlen::ParseDecimal(s.substr(0, s.size() - u.suffix.size()), 0, 1'000'000'000);
    if (!n) return std::nullopt;
    return std::chrono::milliseconds(*n * u.ms);
  }
  return std::nullopt;
}

// Flags are read as strings whose defaults come from EdgeOptions. Each one is then checked and
// copied into o. The first bad value ends the run with exit code 2, before anything is bound.
int cmdServe(const Args& args, std::ostream& out, std::ostream& err) {
  vorlen::FlagSet fs("serve", err);
  tunneledge::EdgeOptions o;
  auto* apiAddr =
      fs.String("api-addr", o.apiAddr, "address for tunnel clients (host:port; :port for all)");
  auto* httpAddr =
      fs.String("http-addr", o.httpAddr, "address for visitors (host:port; :port for all)");
  auto* domain = fs.String("domain", o.domain, "public hosts are <name>-<workspace>.<domain>");
  auto* publicPort =
      fs.String("public-port", "", "port in public addresses (default: the visitor port)");
  auto* tlsCert = fs.String("tls-cert", "", "PEM certificate chain: both listeners speak TLS");
  auto* tlsKey = fs.String("tls-key", "", "PEM private key of --tls-cert");
  auto* visitorTLS = fs.String("visitor-tls", "on",
                               "whether visitors speak TLS when --tls-cert is set (off: a "
                               "TLS-terminating proxy is in front)");
  auto* tokens =
      fs.String("tokens", tunneledge::DefaultTokensPath(), "tokens file (see `vorlen-edge token`)");
  auto* grace =
      fs.String("grace", "60s", "how long a dropped tunnel's address stays reserved for its token");
  auto* headerTimeout =
      fs.String("header-timeout", "10s", "time a visitor has to send a request's header block");
  auto* idleTimeout =
      fs.String("idle-timeout", "60s", "how long an idle keep-alive connection stays open");
  auto* maxHeader =
      fs.String("max-header-bytes", "65536", "largest request header block (more gets 431)");
  auto* maxStreams =
      fs.String("max-streams", "256", "requests in flight per tunnel (more get 503)");
  auto* maxTunnels =
      fs.String("max-tunnels", "10", "live tunnels per token (more are refused with 429)");
  // -h ends with exit code 0. Any other parse error gives 2.
  if (Error e = fs.Parse(args)) return e.Is(vorlen::ErrHelp) ? 0 : 2;
  if (!fs.Args().empty()) {
    err << "vorlen-edge: unexpected argument " << vorlen::Quote(fs.Args()[0]) << "\n" << std::flush;
    return 2;
  }
  // The lambda returns 2, so each check can end with `return bad(...)`.
  const auto bad = [&](const std::string& flag, const std::string& value, const char* want) {
    err << "vorlen-edge: bad --" << flag << " " << vorlen::Quote(value) << ": " << want << "\n"
        << std::flush;
    return 2;
  };
  o.apiAddr = *apiAddr;
  o.httpAddr = *httpAddr;
  // The domain is lower-cased before it is checked. An empty --domain is refused.
  o.domain = vorlen::ToLowerASCII(*domain);
  if (o.domain.empty()) return bad("domain", *domain, "want a domain name");
  // Without --public-port, o.publicPort keeps its EdgeOptions default. When the banner is printed,
  // a value of 0 falls back to the bound visitor port.
  if (!publicPort->empty()) {
    auto n = vorlen::ParseDecimal(*publicPort, 1, 65535);
    if (!n) return bad("public-port", *publicPort, "want a port from 1 to 65535");
    o.publicPort = static_cast<std::uint16_t>(*n);
  }
  o.tlsCert = *tlsCert;
  o.tlsKey = *tlsKey;
  // Only the exact, case-sensitive words "on" and "off" are accepted.
  if (*visitorTLS != "on" && *visitorTLS != "off") {
    return bad("visitor-tls", *visitorTLS, "want on or off");
  }
  o.visitorTLS = *visitorTLS == "on";
  o.tokensPath = *tokens;
  o.tokenPrefix = vorlen::settings::kTokenPrefix;
  // Each row points into o, so one loop checks and stores all three durations.
  struct durationFlag {
    const char* name;
    const std::string* value;
    std::chrono::steady_clock::duration* into;
  };
  for (const auto& d : {durationFlag{"grace", grace, &o.grace},
                        durationFlag{"header-timeout", headerTimeout, &o.headerTimeout},
                        durationFlag{"idle-timeout", idleTimeout, &o.idleTimeout}}) {
    auto v = parseDuration(*d.value);
    if (!v) return bad(d.name, *d.value, "want a duration such as 30s, 2m or 500ms");
    *d.into = *v;
  }
  struct countFlag {
    const char* name;
    const std::string* value;
    std::size_t* into;
    std::int64_t lo, hi;
  };
  // The allowed ranges are 1024 to 16777216 header bytes, and 1 to 1048576 for streams and for
  // tunnels. For example, the default "65536" is in range and becomes headerLimit 65536.
  for (const auto& c : {countFlag{"max-header-bytes", maxHeader, &o.headerLimit, 1024, 1 << 24},
                        countFlag{"max-streams", maxStreams, &o.streamsPerTunnel, 1, 1 << 20},
                        countFlag{"max-tunnels", maxTunnels, &o.tunnelsPerToken, 1, 1 << 20}}) {
    auto v = vorlen::ParseDecimal(*c.value, c.lo, c.hi);
    if (!v) {
      return bad(
          c.name, *c.value,
          ("want a number from " + std::to_string(c.lo) + " to " + std::to_string(c.hi)).c_str());
    }
    *c.into = static_cast<std::size_t>(*v);
  }

  boost::asio::io_context ioc;
  // Listen runs before Start and before the banner, so a listener error ends the run with code 2
  // and prints nothing to stdout.
  tunneledge::Edge edge(ioc.get_executor(), o, out);
  if (Error e = edge.Listen()) {
    err << "vorlen-edge: " << e.Text() << "\n" << std::flush;
    return 2;
  }
  edge.Start();
  const std::string scheme = o.tlsCert.empty() ? "http" : "https";
  // With TLS and --public-port 443, defaultPort is true and the banner shows no ":443". With http
  // on port 8080, it shows ":8080".
  const std::uint16_t shownPort = o.publicPort != 0 ? o.publicPort : edge.HTTPPort();
  const bool defaultPort =
      (scheme == "http" && shownPort == 80) || (scheme == "https" && shownPort == 443);
  // The "listening on" part keeps httpAddr up to and including its last ':' and then appends the
  // port actually bound. So ":0" prints as ":" followed by the real port. If the address has no
  // ':', rfind gives npos, npos+1 is 0, and the prefix is empty.
  out << "vorlen-edge " << vorlen::settings::kVersion << "\n"
      << "  API       " << edge.APIURL() << "   (clients: VORLEN_API=" << edge.APIURL() << ")\n"
      << "  visitors  " << scheme << "://*." << o.domain
      << (defaultPort ? "" : ":" + std::to_string(shownPort)) << "   (listening on "
      << o.httpAddr.substr(0, o.httpAddr.rfind(':') + 1) << edge.HTTPPort() << ")\n"
      << "  tokens    " << o.tokensPath << "\n"
      << std::flush;

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  bool stopping = false;
  // A set error code means the wait was cancelled rather than a signal arriving, so it is ignored.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stopping = true;
    out << "shutting down\n" << std::flush;
    edge.Shutdown();
  });
  // run_one runs one handler at a time, so the loop stops as soon as the signal handler sets
  // stopping. It also stops when run_one returns 0 because no work is left.
  while (!stopping && ioc.run_one() > 0) {
  }
  // A second signal now ends the process at once; otherwise the closing connections get a
  // moment to finish, and the run ends as soon as nothing is left to do.
  ErrorCode ignored;
  signals.clear(ignored);
  // After the two-second run_for, the exit code is 0, whether or not every connection finished.
  ioc.run_for(std::chrono::seconds(2));
  return 0;
}

// Exit codes are 2 for usage and load errors and 1 for failures to find or save a token.
int cmdToken(const Args& args, std::ostream& out, std::ostream& err) {
  vorlen::FlagSet fs("token", err);
  auto* tokensPath = fs.String("tokens", tunneledge::DefaultTokensPath(), "tokens file");
  // Flags may stand before or after the words.
  Args words;
  Args rest = args;
  // Parse stops at the first word that is not a flag. That word is moved into words and the rest
  // is parsed again. For example, ["--tokens","f","add","ws"] gives words [add, ws] with --tokens
  // f applied. The loop ends when Parse leaves nothing.
  for (;;) {
    if (Error e = fs.Parse(rest)) return e.Is(vorlen::ErrHelp) ? 0 : 2;
    rest = fs.Args();
    if (rest.empty()) break;
    words.push_back(rest.front());
    rest.erase(rest.begin());
  }
  const auto usageErr = [&](const std::string& msg) {
    err << "vorlen-edge: " << msg << "\n"
        << "usage: vorlen-edge token add <workspace> | list | remove <id> [--tokens FILE]\n"
        << std::flush;
    return 2;
  };
  if (words.empty()) return usageErr("token: want add, list or remove");
  // The store is loaded before the verb is checked, so an unreadable tokens file fails any command
  // that has at least one word.
  auto [store, loadErr] = tunneledge::TokenStore::Load(*tokensPath);
  if (loadErr) {
    err << "vorlen-edge: tokens: " << loadErr.Text() << "\n" << std::flush;
    return 2;
  }
  const std::string& verb = words[0];
  // Each verb needs an exact word count. "list x" or "add" alone falls through to the usage error
  // at the end.
  if (verb == "list" && words.size() == 1) {
    if (store.Entries().empty()) {
      out << "no tokens in " << *tokensPath
          << "; make one with `vorlen-edge token add <workspace>`\n";
    }
    for (const auto& e : store.Entries()) {
      out << tunneledge::TokenID(e.Hash) << "  " << e.Workspace << "\n";
    }
    out << std::flush;
    return 0;
  }
  if (verb == "add" && words.size() == 2) {
    const std::string& ws = words[1];
    if (!tunneledge::ValidWorkspace(ws)) {
      return usageErr("bad workspace " + vorlen::Quote(ws) +
                      ": use 1 to 22 lower-case letters and digits");
    }
    // Only the hash is stored. If saving fails, the run returns 1 and the token is never printed.
    const std::string token = tunneledge::NewToken(vorlen::settings::kTokenPrefix);
    const std::string hash = tunneledge::HashToken(token);
    store.Add({hash, ws});
    if (Error e = tunneledge::SaveTokens(*tokensPath, store)) {
      err << "vorlen-edge: " << e.Text() << "\n" << std::flush;
      return 1;
    }
    // The notice goes to err so that out carries just the token line.
    err << "New token for workspace " << ws << " (id " << tunneledge::TokenID(hash)
        << "), saved as a hash in " << *tokensPath << ". It is shown only this once:\n"
        << std::flush;
    out << token << "\n" << std::flush;
    return 0;
  }
  if (verb == "remove" && words.size() == 2) {
    // The file is rewritten only when exactly one token matched. With 0 or more than 1 match, the
    // run returns 1 and leaves the file untouched.
    const std::size_t matched = store.RemoveByID(words[1]);
    if (matched != 1) {
      err << "vorlen-edge: "
          << (matched == 0 ? "no token has the id " : "more than one token starts with ")
          << vorlen::Quote(words[1]) << " (see `vorlen-edge token list`)\n"
          << std::flush;
      return 1;
    }
    if (Error e = tunneledge::SaveTokens(*tokensPath, store)) {
      err << "vorlen-edge: " << e.Text() << "\n" << std::flush;
      return 1;
    }
    out << "removed " << words[1] << "\n" << std::flush;
    return 0;
  }
  return usageErr("token: want add <workspace>, list or remove <id>");
}

int run(const Args& args, std::ostream& out, std::ostream& err) {
  // With no arguments, the service runs with its defaults.
  if (args.empty()) return cmdServe(args, out, err);
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (cmd == "help" || cmd == "-h" || cmd == "--help" || cmd == "-help") {
    usage(out);
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version" || cmd == "-version") {
    out << "vorlen-edge " << vorlen::settings::kVersion << "\n" << std::flush;
    return 0;
  }
  if (cmd == "serve") return cmdServe(rest, out, err);
  if (cmd == "token") return cmdToken(rest, out, err);
  // Any other first argument that starts with '-' is taken as a serve flag, and every argument is
  // passed on. So "vorlen-edge --domain x" runs the service.
  if (cmd.starts_with("-")) return cmdServe(args, out, err);
  // Unknown commands print the usage to err and exit 2.
  err << "vorlen-edge: unknown command " << vorlen::Quote(cmd) << "\n\n" << std::flush;
  usage(err);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorlen::FdStream out(STDOUT_FILENO);
  vorlen::FdStream err(STDERR_FILENO);
  std::signal(SIGPIPE, SIG_IGN);  // a closed connection is an error value, not a signal
  int code = 1;
  try {
    // When argc is 0, both ends are argv, so the argument list is empty.
    code = run(Args(argv + (argc > 0 ? 1 : 0), argv + argc), out, err);
  } catch (const std::exception& e) {
    err << "vorlen-edge: " << e.what() << "\n";
  }
  // Both streams are flushed here, because the exception path does not flush err itself.
  out.flush();
  err.flush();
  return code;
}
