/*
 * Checks the vorlen command line in-process, writing to string streams instead of the real
 * outputs. One test compares usage() byte for byte with a hand-built copy, then checks the line
 * count and where each description starts. The other runs a table of argument lists through run()
 * and compares the exit code, stdout and stderr of each. The login and tunnel rows depend on those
 * handlers' flag listings and messages, which are kept as constants here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "cmd/vorlen/commands.h"

namespace vorlen {
namespace {

// The expected usage text. It fixes the version at "0.1.0", so it must match settings::kVersion.
std::string usageText() {
  const std::string prefix = settings::kTokenPrefix;
  return std::string("vorlen 0.1.0\n") +
         "\n"
         "Usage:\n"
         "  vorlen login [--token " +
         prefix +
         "...]       save a tunnel token from the dashboard (Tunnels)\n"
         "  vorlen tunnel <port> [flags]         put localhost:<port> at a public HTTPS address\n"
         "  vorlen version\n"
         "\n"
         "Tunnel flags:\n"
         "  --name <name>        fixed address <name>-<workspace>." +
         settings::kTunnelDomain +
         " (Anchor plan and up)\n"
         "  --auth <user:pass>   ask visitors for a username and password\n"
         "  --host <host>        local host to forward to (default localhost)\n"
         "  --host-header preserve   pass the public Host header through (default: "
         "localhost:<port>)\n"
         "  --token <" +
         prefix +
         "...>    token for this run (or VORLEN_TOKEN)\n"
         "\n"
         "Docs: " +
         settings::kDocsURL + "\n";
}

// getline drops each '\n', and the final newline yields no empty last element, so the usage text
// splits into 15 lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(UsageTest, IsTheFifteenLinesWithAlignedDescriptions) {
  std::ostringstream out;
  usage(out);
  const std::string text = out.str();
  EXPECT_EQ(text, usageText());
  ASSERT_EQ(text.back(), '\n');

  const std::vector<std::string> got = lines(text);
  // The 15 lines are: the version, a blank line, "Usage:", three commands, a blank line, "Tunnel
  // flags:", five flags, a blank line and the docs line.
  ASSERT_EQ(got.size(), 15u);
  // Where each description starts (0-based): column 40 of the commands, 24 of the flags.
  struct Case {
    std::size_t line;
    std::string description;
    std::size_t column;
  };
  // Line numbers here count from 1 and columns from 0: 39 and 23 are columns 40 and 24. The
  // --host-header row is left out because its description starts at column 27.
  const Case cases[] = {
      {4, "save a tunnel token", 39},    {5, "put localhost:<port>", 39},
      {9, "fixed address", 23},          {10, "ask visitors", 23},
      {11, "local host to forward", 23}, {13, "token for this run", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(got[c.line - 1].find(c.description), c.column);
    // The two characters before each description must both be spaces, so a description never runs
    // into its flag.
    EXPECT_EQ(got[c.line - 1].substr(c.column - 2, 2), "  ");
  }
}

// The text the login FlagSet prints for -h and after a flag error, as the handler's stderr output.
constexpr char kLoginListing[] =
    "Usage of login:\n"
    "  -api string\n    \tAPI address\n"
    "  -token string\n    \ttunnel token\n";

constexpr char kTunnelListing[] =
    "Usage of tunnel:\n"
    "  -api string\n    \tAPI address\n"
    "  -auth string\n    \tuser:pass\n"
    "  -host string\n    \tlocal host (default \"localhost\")\n"
    "  -host-header string\n    \trewrite or preserve (default \"rewrite\")\n"
    "  -name string\n    \tfixed name\n"
    "  -token string\n    \ttunnel token\n";

constexpr char kGivePort[] = "vorlen: give the local port, e.g. `vorlen tunnel 3000`\n";

// An unknown command writes its quoted name, a blank line and the full usage, all to stderr.
std::string unknown(const std::string& quoted) {
  return "vorlen: unknown command " + quoted + "\n\n" + usageText();
}

// Every row of the dispatch table, run in-process. The login and tunnel rows use arguments
// that the handlers reject before they read input or touch the network, which is enough to
// show which handler got which arguments.
TEST(RunTest, DispatchesByTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Unlike vorlen-edge, "-help" is unknown here. Extra words after a help or version word are
  // ignored.
  const Case cases[] = {
      {{}, 0, usageText(), ""},
      {{"-h"}, 0, usageText(), ""},
      {{"help"}, 0, usageText(), ""},
      {{"--help"}, 0, usageText(), ""},
      {{"-h", "extra"}, 0, usageText(), ""},
      {{"-v"}, 0, "vorlen 0.1.0\n", ""},
      {{"version"}, 0, "vorlen 0.1.0\n", ""},
      {{"--version", "extra"}, 0, "vorlen 0.1.0\n", ""},
      // Names are matched exactly.
      {{"HELP"}, 2, "", unknown(R"("HELP")")},
      {{"Version"}, 2, "", unknown(R"("Version")")},
      {{"-help"}, 2, "", unknown(R"("-help")")},
      {{"Login"}, 2, "", unknown(R"("Login")")},
      {{" login"}, 2, "", unknown(R"(" login")")},
      {{""}, 2, "", unknown(R"("")")},
      {{"tun\"nel\\\n\x1b\xff"}, 2, "", unknown(R"("tun\"nel\\\n\x1b\xff")")},
      {{"tünnel"}, 2, "", unknown("\"tünnel\"")},
      // Only texts that pass the integer test go to the tunnel command.
      {{"99999999999999999999"}, 2, "", unknown(R"("99999999999999999999")")},
      {{"3000/tcp"}, 2, "", unknown(R"("3000/tcp")")},
      {{"3e3"}, 2, "", unknown(R"("3e3")")},
      {{" 3000"}, 2, "", unknown(R"(" 3000")")},
      // Login gets the arguments after its name.
      {{"login", "--bogus"},
       2,
       "",
       std::string("flag provided but not defined: -bogus\n") + kLoginListing},
      {{"login", "-h"}, 2, "", kLoginListing},
      {{"login", "--token"},
       2,
       "",
       std::string("flag needs an argument: -token\n") + kLoginListing},
      // The tunnel command gets the arguments after "tunnel" or "http" ...
      {{"tunnel"}, 2, "", kGivePort},
      {{"http", "3000", "4000"}, 2, "", kGivePort},
      {{"tunnel", "abc"}, 2, "", "vorlen: \"abc\" isn't a port number\n"},
      {{"tunnel", "-h"}, 2, "", kTunnelListing},
      // ... and every argument, the number included, when the first is an integer.
      {{"3000", "abc"}, 2, "", kGivePort},
      {{"+3000", "abc"}, 2, "", kGivePort},
      {{"03000", "abc"}, 2, "", kGivePort},
      {{"-5"}, 2, "", std::string("flag provided but not defined: -5\n") + kTunnelListing},
  };
  for (const Case& c : cases) {
    // Each argument is wrapped in brackets so that empty or padded arguments show in the trace.
    // For example, {""} traces as "[]".
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    std::ostringstream out, err;
    EXPECT_EQ(run(c.args, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace vorlen
