/*
 * Tests FlagSet on a set shaped like the tunnel command's: the values parsed and where parsing
 * stops, a very long argument list, the output and errors of bad arguments and help, the sorted
 * listing with quoted defaults, TakesValue, and bad definitions. TunnelFlags builds the set from
 * two static tables and keeps each returned pointer by name. A case can then check every flag
 * against its default unless it names another value. Output goes to an ostringstream, so a test
 * can check that a successful parse writes nothing.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlen {
namespace {

// The listing of the flag set below, as the tunnel command defines it.
constexpr char kTunnelListing[] =
    "Usage of tunnel:\n"
    "  -api string\n"
    "    \tAPI address\n"
    "  -auth string\n"
    "    \tuser:pass\n"
    "  -host string\n"
    "    \tlocal host (default \"localhost\")\n"
    "  -host-header string\n"
    "    \trewrite or preserve (default \"rewrite\")\n"
    "  -name string\n"
    "    \tfixed name\n"
    "  -token string\n"
    "    \ttunnel token\n";

// A flag set as the tunnel command defines it, with its output captured.
struct TunnelFlags {
  TunnelFlags() {
    // Defined out of name order: the listing sorts them.
    for (const char* name : {"name", "auth", "host", "host-header", "token", "api"}) {
      // at() throws for a name missing from either table, so the loop and both maps must list the
      // same six names.
      values[name] = fs.String(name, defaults().at(name), usages().at(name));
    }
  }
  static const std::map<std::string, std::string>& defaults() {
    static const std::map<std::string, std::string> m = {
        {"name", ""},  {"auth", ""}, {"host", "localhost"}, {"host-header", "rewrite"},
        {"token", ""}, {"api", ""}};
    return m;
  }
  static const std::map<std::string, std::string>& usages() {
    static const std::map<std::string, std::string> m = {
        {"name", "fixed name"},    {"auth", "user:pass"},
        {"host", "local host"},    {"host-header", "rewrite or preserve"},
        {"token", "tunnel token"}, {"api", "API address"}};
    return m;
  }

  // Declared before fs, so the stream is built before the set stores a reference to it.
  std::ostringstream out;
  FlagSet fs{"tunnel", out};
  std::map<std::string, std::string*> values;
};

TEST(FlagSetTest, ParsesValuesAndStops) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> want;  // flags whose value differs from the default
    std::vector<std::string> rest;
  };
  // Each case runs on a fresh TunnelFlags; rest is what Args returns, which begins with the
  // argument that stopped parsing, except that a "--" is consumed.
  const Case cases[] = {
      {"no arguments", {}, {}, {}},
      {"two dashes, value in the next argument",
       {"--name", "demo", "3000"},
       {{"name", "demo"}},
       {"3000"}},
      {"one dash, value after =", {"-name=demo"}, {{"name", "demo"}}, {}},
      {"empty value after =", {"--host="}, {{"host", ""}}, {}},
      {"value after = keeps further =", {"--auth=u:p=w"}, {{"auth", "u:p=w"}}, {}},
      {"next argument taken whatever it looks like",
       {"--name", "--token"},
       {{"name", "--token"}},
       {}},
      {"last value wins",
       {"--name", "a", "-name=b", "--token", "t"},
       {{"name", "b"}, {"token", "t"}},
       {}},
      {"stops at the first positional", {"3000", "--name", "demo"}, {}, {"3000", "--name", "demo"}},
      {"stops at an empty argument", {"", "--name", "demo"}, {}, {"", "--name", "demo"}},
      {"stops at a lone dash",
       {"--api", "x", "-", "--name", "demo"},
       {{"api", "x"}},
       {"-", "--name", "demo"}},
      {"double dash is consumed and stops", {"--", "--name", "demo"}, {}, {"--name", "demo"}},
      {"double dash after flags",
       {"--host-header", "preserve", "--", "3000"},
       {{"host-header", "preserve"}},
       {"3000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFlags t;
    // An empty Error converts to false, so this asserts success.
    EXPECT_FALSE(t.fs.Parse(c.args));
    for (const auto& [name, value] : t.values) {
      std::string want = TunnelFlags::defaults().at(name);
      if (auto it = c.want.find(name); it != c.want.end()) want = it->second;
      EXPECT_EQ(*value, want) << name;
    }
    EXPECT_EQ(t.fs.Args(), c.rest);
    // A successful parse writes nothing to the output.
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(FlagSetTest, ManyArgumentsParseInOnePass) {
  // Arguments are taken off one by one; doing that by erasing the front of a list costs
  // time quadratic in their number, and at this size would never finish.
  constexpr std::size_t pairs = 100000;
  const auto value = [](std::size_t i) {
    std::string v = "v";
    v += std::to_string(i);
    return v;
  };
  std::vector<std::string> args;
  args.reserve(2 * pairs + 2);
  for (std::size_t i = 0; i < pairs; ++i) {
    // Alternating flags each get a new value, so the last of each wins: with 100000 pairs, name
    // ends as v99998 (the last even index) and host as v99999.
    args.push_back(i % 2 == 0 ? "--name" : "-host");
    args.push_back(value(i));
  }
  args.push_back("3000");
  args.push_back("--name=late");
  std::ostringstream out;
  FlagSet fs("tunnel", out);
  std::string* name = fs.String("name", "", "fixed name");
  std::string* host = fs.String("host", "localhost", "local host");
  EXPECT_FALSE(fs.Parse(args));
  EXPECT_EQ(*name, value(pairs - 2));
  EXPECT_EQ(*host, value(pairs - 1));
  // "3000" stops parsing, so "--name=late" is left unparsed and never reaches name.
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"3000", "--name=late"}));
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetTest, ErrorsWriteOneLineAndTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Names match exactly, so "--NAME" is undefined, and "-5" is read as a flag, not a number. The
  // error text is the line without its line feed; the output adds a line feed and the listing of
  // the three defined flags in name order.
  const Case cases[] = {
      {{"---name", "demo"}, "bad flag syntax: ---name"},
      {{"-=demo"}, "bad flag syntax: -=demo"},
      {{"--=demo"}, "bad flag syntax: --=demo"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "3000"}, "flag provided but not defined: -nope"},
      {{"--NAME", "demo", "3000"}, "flag provided but not defined: -NAME"},
      {{"-5"}, "flag provided but not defined: -5"},
      {{"--name", "demo", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--token", "t", "-api"}, "flag needs an argument: -api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
    std::ostringstream out;
    FlagSet fs("tunnel", out);
    fs.String("name", "", "fixed name");
    fs.String("token", "", "tunnel token");
    fs.String("api", "", "API address");
    const Error err = fs.Parse(c.args);
    ASSERT_TRUE(err);
    // An ordinary error must not compare equal to ErrHelp.
    EXPECT_FALSE(err.Is(ErrHelp));
    EXPECT_EQ(err.Text(), c.line);
    EXPECT_EQ(out.str(), c.line +
                             "\nUsage of tunnel:\n"
                             "  -api string\n    \tAPI address\n"
                             "  -name string\n    \tfixed name\n"
                             "  -token string\n    \ttunnel token\n");
  }
}

TEST(FlagSetTest, HelpWritesOnlyTheListing) {
  // "-help=x" still asks for help, because the value is split off before the name is looked up.
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=x"}) {
    SCOPED_TRACE(arg);
    TunnelFlags t;
    const Error err = t.fs.Parse({"--name", "demo", arg, "3000"});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrHelp));
    EXPECT_EQ(err.Text(), "flag: help requested");
    // The "--name demo" before it parses silently, and help writes only the listing, with no error
    // line.
    EXPECT_EQ(t.out.str(), kTunnelListing);
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet fs("x", out);
  std::string* h = fs.String("h", "", "host");
  // With "h" defined, "-h" takes the next argument as its value and no listing is written.
  EXPECT_FALSE(fs.Parse({"-h", "example", "3000"}));
  EXPECT_EQ(*h, "example");
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"3000"});
  EXPECT_EQ(out.str(), "");
  // "help" itself is still not defined.
  EXPECT_TRUE(fs.Parse({"--help"}).Is(ErrHelp));
}

TEST(FlagSetTest, ListingSortsByNameAndQuotesDefaults) {
  TunnelFlags t;
  t.fs.PrintUsage();
  EXPECT_EQ(t.out.str(), kTunnelListing);

  std::ostringstream out;
  FlagSet fs("login", out);
  fs.String("token", "", "tunnel token");
  fs.String("api", "", "API address");
  // Quote escapes the quote and the line feed, so the listing shows (default "a\"b\n").
  fs.String("odd", "a\"b\n", "odd default");
  fs.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of login:\n"
            "  -api string\n    \tAPI address\n"
            "  -odd string\n    \todd default (default \"a\\\"b\\n\")\n"
            "  -token string\n    \ttunnel token\n");
}

TEST(FlagSetTest, EveryDefinedFlagTakesAValue) {
  TunnelFlags t;
  for (const auto& [name, value] : t.values) {
    EXPECT_TRUE(t.fs.TakesValue(name)) << name;
  }
  // Only defined names, given without dashes or "=", are matched, and exactly: "hos" and "host-"
  // miss, and "h" and "help" are not defined here.
  for (const char* other : {"", "h", "help", "NAME", "-name", "name=x", "hos", "host-"}) {
    EXPECT_FALSE(t.fs.TakesValue(other)) << other;
  }
}

TEST(FlagSetTest, BadDefinitionsAreProgrammingErrors) {
  TunnelFlags t;
  // Each of these throws std::logic_error: a second definition of name, an empty name, a leading
  // dash and an "=", none of which parseOne could match.
  EXPECT_THROW(t.fs.String("name", "", "again"), std::logic_error);
  EXPECT_THROW(t.fs.String("", "", "empty"), std::logic_error);
  EXPECT_THROW(t.fs.String("-x", "", "dash"), std::logic_error);
  EXPECT_THROW(t.fs.String("a=b", "", "equals"), std::logic_error);
}

}  // namespace
}  // namespace vorlen
