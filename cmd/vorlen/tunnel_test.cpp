/*
 * Tests the tunnel command: how arguments are split, how settings resolve against a private
 * configuration directory with the environment cleared, how request lines are formatted, and the
 * connect–serve–reconnect loop. RecordingBuf keeps each write as one piece and calls back on each
 * finished line; tests use that callback to cancel a run at an exact point of its output.
 * TunnelRun owns the two writers, an io_context and the Context. RunTunnelServiceTest adds a fake
 * service and a canned origin on that same io_context. Detached driver coroutines act as visitors
 * or drop connections, while run() drives everything until runTunnel returns or a time limit
 * passes.
 */
#include "cmd/vorlen/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "build_settings.h"
#include "testing/fake_service.h"
#include "testing/origins.h"
#include "testing/pipe.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tunnelclient::Options;
using tunnelclient::Request;

// A writer that keeps every write() call as one piece and can react to each finished line,
// so a test can see how output was cut and act at an exact point of a run.
class RecordingBuf : public std::streambuf {
 public:
  // LogRequestTest counts these pieces to prove that each log line was handed over in a single
  // call.
  std::vector<std::string> pieces;  // one per write() call (or per single character)
  std::string text;                 // everything written
  std::function<void(const std::string& line)> onLine;

 protected:
  // No put area is ever set, so every single-character put lands here. The character is passed
  // through as success, and so is eof.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) add(std::string(1, static_cast<char>(ch)));
    return traits_type::not_eof(ch);
  }
  // Takes a whole block as one piece and always reports all n characters as written.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    add(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  // Works character by character, so a line spread over several pieces still reaches onLine once,
  // with its line feed, as soon as the feed arrives. onLine runs inside the write itself, so a
  // callback that throws makes the writer's own call fail.
  void add(const std::string& piece) {
    pieces.push_back(piece);
    for (char c : piece) {
      text += c;
      partial_ += c;
      if (c == '\n') {
        std::string line = std::move(partial_);
        // A moved-from string is left in a valid but unspecified state; clear() makes sure the
        // next line starts empty.
        partial_.clear();
        if (onLine) onLine(line);
      }
    }
  }
  // Text after the last line feed, not yet handed to onLine.
  std::string partial_;
};

// buf is declared before os, so it is built before os takes its address.
struct RecordingStream {
  RecordingBuf buf;
  std::ostream os{&buf};
};

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  // Remembers the current value, or nullopt when the variable is unset, before applying the new
  // one. The destructor then unsets a variable that was unset at the start.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  // Not copyable, so the old value is put back only once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A private, empty configuration directory and no settings from the environment.
class TunnelEnvTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. dir_ comes first, so VORLEN_CONFIG_DIR names a
  // directory that already exists, and VORLEN_API and VORLEN_TOKEN are unset before any test body
  // runs. The destructor body removes the directory; the members then restore the environment in
  // reverse order.
  TunnelEnvTest()
      : dir_(makeTempDir()),
        configDir_("VORLEN_CONFIG_DIR", dir_.string()),
        api_("VORLEN_API", std::nullopt),
        token_("VORLEN_TOKEN", std::nullopt) {}
  ~TunnelEnvTest() override { std::filesystem::remove_all(dir_); }

  // Overwrites config.json each time it is called, so a case never sees an earlier case's file.
  void writeConfig(const std::string& json) { std::ofstream(dir_ / "config.json") << json; }

 private:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory. A failure throws, so
  // no test runs without its directory.
  static std::filesystem::path makeTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlen-tunnel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  std::filesystem::path dir_;
  ScopedEnv configDir_, api_, token_;
};

TEST(SplitFlagsTest, SeparatesFlagsWithTheirValuesFromPositionals) {
  struct Case {
    const char* name;
    Args in;
    Args flags;
    Args positional;
  };
  // Each case gets a fresh FlagSet that defines the tunnel flags, so TakesValue knows the six
  // value-taking names. "--NAME" is unknown because names compare by case. "--" and "-" strip down
  // to an empty name, which takes no value, so the arguments after them are sorted on their own.
  // "-5" begins with a dash, so it is a flag.
  const Case cases[] = {
      {"flag before port", {"--name", "demo", "3000"}, {"--name", "demo"}, {"3000"}},
      {"flag after port", {"3000", "--name", "demo"}, {"--name", "demo"}, {"3000"}},
      {"equals form takes no next argument", {"--name=demo", "3000"}, {"--name=demo"}, {"3000"}},
      {"value that looks like a port", {"--name", "3000"}, {"--name", "3000"}, {}},
      {"value that looks like a flag", {"-token", "-x", "1"}, {"-token", "-x"}, {"1"}},
      {"value-taking flag last", {"3000", "--name"}, {"--name"}, {"3000"}},
      {"every value-taking form",
       {"-name",  "a", "--auth",        "b", "-auth",        "c", "--host",  "d",
        "-host",  "e", "--host-header", "f", "-host-header", "g", "--token", "h",
        "-token", "i", "--api",         "j", "-api",         "k"},
       {"-name",  "a", "--auth",        "b", "-auth",        "c", "--host",  "d",
        "-host",  "e", "--host-header", "f", "-host-header", "g", "--token", "h",
        "-token", "i", "--api",         "j", "-api",         "k"},
       {}},
      {"other letter case takes no value",
       {"--NAME", "demo", "3000"},
       {"--NAME"},
       {"demo", "3000"}},
      {"unknown flag takes no value", {"--verbose", "3000"}, {"--verbose"}, {"3000"}},
      {"negative number is a flag", {"-5"}, {"-5"}, {}},
      {"double dash and what follows",
       {"3000", "--", "--name", "demo"},
       {"--", "--name", "demo"},
       {"3000"}},
      {"lone dash", {"3000", "-", "x"}, {"-"}, {"3000", "x"}},
      {"empty argument is positional", {"", "--host", ""}, {"--host", ""}, {""}},
      {"several positionals keep their order",
       {"3000", "-auth", "u:p", "4000"},
       {"-auth", "u:p"},
       {"3000", "4000"}},
      {"nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream sink;
    // Swallows whatever the flag set writes; only the split is checked here.
    FlagSet fs("tunnel", sink);
    const TunnelFlags flags(fs);
    SplitArgs got = splitFlags(c.in, fs);
    EXPECT_EQ(got.flags, c.flags);
    EXPECT_EQ(got.positional, c.positional);
  }
}

TEST(FirstNonEmptyTest, TrimsAndSkipsBlankValues) {
  // TrimSpace also strips tabs, carriage returns and line feeds, so " \r\n" counts as blank and
  // the second call falls through to "".
  EXPECT_EQ(firstNonEmpty({"", "  \t", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" \r\n", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(hostOr(""), "localhost");
  EXPECT_EQ(hostOr("127.0.0.1"), "127.0.0.1");
}

// The flag set's usage text: flags in name order, with non-empty defaults shown. It follows an
// undefined or value-less flag and stands alone for -h.
const char kListing[] =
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

const char kGivePort[] = "vorlen: give the local port, e.g. `vorlen tunnel 3000`\n";

TEST_F(TunnelEnvTest, UsageErrorsWriteTheirLineAndReturn2) {
  struct Case {
    const char* name;
    Args args;
    std::string stderrText;
  };
  // Worked cases: in {"--name", "3000"} splitFlags gives "3000" to --name, leaving no positional,
  // so the port message appears. In {"3000", "--name"} the last flag has no value, so Parse fails
  // before the positionals are counted. The help flags also come back as a Parse error and so
  // return 2.
  const Case cases[] = {
      {"no arguments", {}, kGivePort},
      {"flag value eats the port", {"--name", "3000"}, kGivePort},
      {"two ports", {"3000", "4000"}, kGivePort},
      {"not a number", {"abc"}, "vorlen: \"abc\" isn't a port number\n"},
      {"empty argument", {""}, "vorlen: \"\" isn't a port number\n"},
      {"port with suffix", {"3000/tcp"}, "vorlen: \"3000/tcp\" isn't a port number\n"},
      {"control character quoted", {"30\t00"}, "vorlen: \"30\\t00\" isn't a port number\n"},
      {"value-taking flag last",
       {"3000", "--name"},
       std::string("flag needs an argument: -name\n") + kListing},
      {"negative port is an undefined flag",
       {"-5"},
       std::string("flag provided but not defined: -5\n") + kListing},
      {"flag names are case-sensitive",
       {"--NAME", "demo", "3000"},
       std::string("flag provided but not defined: -NAME\n") + kListing},
      {"help flag gives the listing alone", {"3000", "-h"}, kListing},
      {"help flag long form", {"--help"}, kListing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    Options opts;
    // A fresh Options per case; the code and stderr text are the whole contract of a usage error.
    EXPECT_EQ(tunnelOptions(c.args, err, opts), 2);
    EXPECT_EQ(err.str(), c.stderrText);
  }
}

TEST_F(TunnelEnvTest, FlagsMayStandOnEitherSideOfThePort) {
  struct Case {
    const char* name;
    Args args;
    std::int64_t port;
    std::string name_;
  };
  // The flag parser stops at "--" or "-", so a --name after either is never parsed and Name stays
  // empty, while the single positional still passes the count. ParseInteger accepts "+3000" and
  // "03000". "--name a" and then "--name=b" leaves "b".
  const Case cases[] = {
      {"flag first", {"--name", "demo", "3000"}, 3000, "demo"},
      {"flag last", {"3000", "--name", "demo"}, 3000, "demo"},
      {"equals form", {"--name=demo", "3000"}, 3000, "demo"},
      {"single dash", {"3000", "-name", "demo"}, 3000, "demo"},
      {"double dash ends the flags", {"3000", "--", "--name", "demo"}, 3000, ""},
      {"lone dash ends the flags", {"3000", "-", "--name", "demo"}, 3000, ""},
      {"last value wins", {"--name", "a", "3000", "--name=b"}, 3000, "b"},
      {"plus sign", {"+3000"}, 3000, ""},
      {"leading zero", {"03000"}, 3000, ""},
      // The range is Connect's to enforce, so the run can report it.
      {"zero passes here", {"0"}, 0, ""},
      {"above the range passes here", {"70000"}, 70000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    Options opts;
    ASSERT_EQ(tunnelOptions(c.args, err, opts), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(opts.Port, c.port);
    EXPECT_EQ(opts.Name, c.name_);
  }
}

TEST_F(TunnelEnvTest, SettingsResolveFromFlagThenEnvironmentThenFileThenDefault) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> envAPI, envToken;
    std::string file;  // configuration file text; empty for no file
    std::string api, token;
  };
  const std::string file = R"({"token": "vlt_file", "api": "http://file.example"})";
  // Each setting takes the first non-blank value, trimmed, in the order flag, environment, file,
  // default. For example, in "blank flags are passed over", "--api= " trims to empty and there is
  // no environment value, so the file's API wins. "--token \t" trims to empty, so VORLEN_TOKEN's
  // "vlt_env" wins.
  const Case cases[] = {
      {"defaults", {"3000"}, {}, {}, "", settings::kDefaultAPI, ""},
      {"file", {"3000"}, {}, {}, file, "http://file.example", "vlt_file"},
      {"environment over file",
       {"3000"},
       "http://env.example",
       "vlt_env",
       file,
       "http://env.example",
       "vlt_env"},
      {"flags over environment",
       {"3000", "--api", "http://flag.example", "--token", "vlt_flag"},
       "http://env.example",
       "vlt_env",
       file,
       "http://flag.example",
       "vlt_flag"},
      {"blank environment is passed over",
       {"3000"},
       "  ",
       "   ",
       file,
       "http://file.example",
       "vlt_file"},
      {"blank flags are passed over",
       {"3000", "--api= ", "--token", "\t"},
       {},
       "vlt_env",
       file,
       "http://file.example",
       "vlt_env"},
      {"values are trimmed",
       {"3000", "--api", "  http://flag.example/ \n"},
       {},
       " vlt_env ",
       "",
       "http://flag.example/",
       "vlt_env"},
      {"blank file values fall to the default",
       {"3000"},
       {},
       {},
       R"({"token": "  ", "api": " "})",
       settings::kDefaultAPI,
       ""},
      {"file keys in any case",
       {"3000"},
       {},
       {},
       R"({"TOKEN": " vlt_upper "})",
       settings::kDefaultAPI,
       "vlt_upper"},
      {"file that is not JSON", {"3000"}, {}, {}, "token=vlt_x", settings::kDefaultAPI, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These ScopedEnv objects live in the loop body, so each case sets or unsets both variables
    // and the fixture's unset state returns at the end of every iteration.
    ScopedEnv api("VORLEN_API", c.envAPI), token("VORLEN_TOKEN", c.envToken);
    // Written for every case, an empty text included, so no case inherits an earlier case's file.
    writeConfig(c.file);
    std::ostringstream err;
    Options opts;
    ASSERT_EQ(tunnelOptions(c.args, err, opts), 0);
    EXPECT_EQ(opts.API, c.api);
    EXPECT_EQ(opts.Token, c.token);
  }
}

TEST_F(TunnelEnvTest, OtherFlagsPassThroughUntrimmed) {
  std::ostringstream err;
  Options opts;
  // Only API and Token pass through firstNonEmpty. The host, auth, host-header and name values are
  // copied exactly as given, and Resume stays empty until a run sets it.
  ASSERT_EQ(tunnelOptions({"8080"}, err, opts), 0);
  EXPECT_EQ(opts.LocalHost, "localhost");
  EXPECT_EQ(opts.HostHeader, "rewrite");
  EXPECT_EQ(opts.Name, "");
  EXPECT_EQ(opts.Auth, "");
  EXPECT_EQ(opts.Resume, "");

  // The same opts is reused on purpose: tunnelOptions first resets it to Options{}, so nothing
  // from the first call can carry over.
  ASSERT_EQ(tunnelOptions({"--host", "", "-auth", " u:p ", "8080", "--host-header", "PRESERVE ",
                           "-name", " demo"},
                          err, opts),
            0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(opts.Port, 8080);
  EXPECT_EQ(opts.LocalHost, "");
  EXPECT_EQ(opts.Auth, " u:p ");
  EXPECT_EQ(opts.HostHeader, "PRESERVE ");
  EXPECT_EQ(opts.Name, " demo");
}

TEST(FormatRequestLineTest, PadsTheMethodRoundsTheDurationAndAppendsTheError) {
  std::tm at{};
  at.tm_hour = 9;
  at.tm_min = 5;
  at.tm_sec = 3;
  struct Case {
    const char* name;
    Request r;
    std::string want;
  };
  // The method is padded to six characters and then followed by one space. "GET" becomes "GET"
  // plus three spaces plus one, while "OPTIONS" keeps all seven letters and gets just the one
  // space. Durations are rounded to the millisecond before formatting: 12.4ms shows as 12ms, 1.5ms
  // as 2ms and 0.4ms as 0s. Control bytes and invalid UTF-8 come out as \xNN, while valid
  // non-ASCII text is kept.
  const Case cases[] = {
      {"typical",
       {"GET", "/index.html", 200, 12'400'000ns, {}},
       "  09:05:03  GET    /index.html  200  12ms"},
      {"six-letter method gets one space",
       {"OPTIONS", "/", 204, 1'500'000ns, {}},
       "  09:05:03  OPTIONS /  204  2ms"},
      {"exactly six letters", {"DELETE", "/x", 200, 0ns, {}}, "  09:05:03  DELETE /x  200  0s"},
      {"under half a millisecond",
       {"GET", "/", 200, 400'000ns, {}},
       "  09:05:03  GET    /  200  0s"},
      {"no status line", {"GET", "/raw", 0, 2500ms, {}}, "  09:05:03  GET    /raw  0  2.5s"},
      {"empty method and path", {"", "", 0, 61s, {}}, "  09:05:03           0  1m1s"},
      {"error in parentheses",
       {"POST", "/api", 502, 3ms, Error::New("nothing is listening on localhost:3000")},
       "  09:05:03  POST   /api  502  3ms  (nothing is listening on localhost:3000)"},
      // What a visitor sent is shown, never run by the terminal.
      {"escape sequences in method and path",
       {"GET\x1b[2J", "/\x1b]0;owned\x07\r\n", 200, 0ns, {}},
       R"(  09:05:03  GET\x1b[2J /\x1b]0;owned\x07\x0d\x0a  200  0s)"},
      {"C1 control and broken UTF-8 in the path",
       {"GET", "/\u009b31m\xff", 200, 0ns, {}},
       R"(  09:05:03  GET    /\xc2\x9b31m\xff  200  0s)"},
      {"non-ASCII path as it came",
       {"GET", "/caf\u00e9/\u65e5", 200, 0ns, {}},
       "  09:05:03  GET    /caf\u00e9/\u65e5  200  0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRequestLine(at, c.r), c.want);
  }

  // A late hour still prints two digits per field inside the 16-byte clock buffer.
  at.tm_hour = 23;
  at.tm_min = 59;
  at.tm_sec = 59;
  EXPECT_THAT(formatRequestLine(at, {"GET", "/", 200, 1ms, {}}),
              ::testing::StartsWith("  23:59:59  "));
}

TEST(LogRequestTest, EachLineGoesOutWholeInOneWrite) {
  RecordingStream out;
  const Request requests[] = {
      {"GET", "/a", 200, 1ms, {}},
      {"POST", "/b?q=1", 502, 2ms, Error::New("nothing is listening on localhost:9")},
      {"PATCH", "/c", 0, 3s, {}},
  };
  // writeNow sends each text and its line feed in one write and then flushes, so three requests
  // should leave exactly three pieces.
  for (const auto& r : requests) logRequest(out.os, r);

  ASSERT_EQ(out.buf.pieces.size(), 3u);
  // The method field is six characters of capitals or spaces, so "PATCH" must arrive padded to
  // "PATCH ".
  const std::regex line(R"(  \d\d:\d\d:\d\d  [A-Z ]{6} \S+  \d+  \S+(  \(.*\))?\n)");
  for (const auto& piece : out.buf.pieces) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(std::regex_match(piece, line));
  }
  EXPECT_THAT(out.buf.pieces[1],
              HasSubstr("  POST   /b?q=1  502  2ms  (nothing is listening on localhost:9)\n"));
}

// One run of runTunnel on its own io_context with its output recorded.
struct TunnelRun {
  // Runs until runTunnel returns or `limit` passes; nullopt when it did not return.
  std::optional<int> run(Options opts, TunnelHooks hooks = {},
                         std::chrono::milliseconds limit = 10s) {
    // Stays nullopt if runTunnel has not finished when run_for gives up.
    std::optional<int> code;
    asio::co_spawn(ioc, runTunnel(ctx, out.os, err.os, std::move(opts), hooks),
                   [&](std::exception_ptr e, int c) {
                     // Rethrowing inside the completion handler sends an unexpected exception out
                     // through run_for, so it fails the test instead of looking like a missing
                     // exit code.
                     if (e) std::rethrow_exception(e);
                     code = c;
                     // stop() ends run_for at once, even while forwarding tasks or lookups are
                     // still queued.
                     ioc.stop();
                   });
    ioc.run_for(limit);
    return code;
  }
  // Cancels the run when stderr has received its n-th line.
  void cancelOnErrLine(int n) {
    // Each lambda keeps its own mutable count, so ctx.Cancel is called exactly once, during the
    // write of the n-th line.
    err.buf.onLine = [this, n, seen = 0](const std::string&) mutable {
      if (++seen == n) ctx.Cancel();
    };
  }

  // The writers outlive the io_context, whose leftover tasks may hold them.
  RecordingStream out, err;
  asio::io_context ioc;
  // Declared after ioc, so it is built from a live executor and destroyed before the io_context.
  Context ctx{ioc.get_executor()};
};

class RunTunnelTest : public ::testing::Test, protected TunnelRun {};

TEST(RunTunnelFatalTest, FirstFailureWithoutTokenEndsWith1) {
  struct Case {
    const char* name;
    std::int64_t port;
    std::string want;
  };
  // The port check comes before the token check, so an out-of-range port is reported even without
  // a token. Either way no connection has succeeded and the token is empty, so runTunnel returns 1
  // after one line without retrying, and stdout stays empty.
  const Case cases[] = {
      {"missing token", 3000, "vorlen: no tunnel token: run `vorlen login` or set VORLEN_TOKEN\n"},
      {"port zero reported first", 0, "vorlen: the local port must be between 1 and 65535\n"},
      {"port above the range reported first", 65536,
       "vorlen: the local port must be between 1 and 65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TunnelRun per case, so each case has its own io_context and writers.
    TunnelRun r;
    Options opts;
    opts.API = "http://127.0.0.1:9";
    opts.Port = c.port;
    EXPECT_EQ(r.run(opts, {}, 5s), 1);
    EXPECT_EQ(r.err.buf.text, c.want);
    EXPECT_EQ(r.out.buf.text, "");
  }
}

TEST_F(RunTunnelTest, BackoffDoublesTo32SecondsAndRetriesUntilCancelled) {
  // With a token set, an out-of-range port is only another failure: it is retried.
  Options opts;
  opts.API = "http://127.0.0.1:9";
  opts.Token = "vlt_test";
  opts.Port = 0;
  cancelOnErrLine(8);
  // 100us per back-off second makes the seven waits before the eighth line (1+2+4+8+16+32+32 = 95
  // seconds) take about 9.5 ms. The eighth line cancels while it is being written, so the
  // following wait ends at once and the run returns 0.
  EXPECT_EQ(run(opts, {.backoffSecond = 100us}), 0);

  std::string want;
  // Doubling stops once the back-off is no longer below 30: 16 doubles to 32, and 32 stays at 32.
  for (const char* wait : {"1s", "2s", "4s", "8s", "16s", "32s", "32s", "32s"}) {
    want += std::string("vorlen: the local port must be between 1 and 65535 \u2014 retrying in ") +
            wait + "\n";
  }
  EXPECT_EQ(err.buf.text, want);
  EXPECT_EQ(out.buf.text, "");
}

TEST_F(RunTunnelTest, BadAPIAddressIsRetried) {
  Options opts;
  opts.API = "api.example.com";
  opts.Token = "vlt_test";
  opts.Port = 3000;
  cancelOnErrLine(2);
  // With a token set, even a malformed API address is only a retryable failure; the second line
  // shows the back-off doubled to 2s.
  EXPECT_EQ(run(opts, {.backoffSecond = 100us}), 0);
  EXPECT_EQ(err.buf.text,
            "vorlen: bad API address \"api.example.com\" \u2014 retrying in 1s\n"
            "vorlen: bad API address \"api.example.com\" \u2014 retrying in 2s\n");
}

TEST_F(RunTunnelTest, CancelDuringBackoffReturns0AtOnceWithNothingMore) {
  Options opts;
  opts.API = "http://127.0.0.1:9";
  opts.Token = "vlt_test";
  opts.Port = 0;
  cancelOnErrLine(1);
  // The wait would last an hour; the cancellation must cut it short.
  EXPECT_EQ(run(opts, {.backoffSecond = 1h}, 5s), 0);
  EXPECT_EQ(err.buf.text,
            "vorlen: the local port must be between 1 and 65535 \u2014 retrying in 1s\n");
  EXPECT_EQ(out.buf.text, "");
}

// A TLS server that accepts the connection and never answers the handshake: the attempt
// stays inside the dial until the run is cancelled.
TEST_F(RunTunnelTest, CancelDuringDialReturns0WithNoOutput) {
  // Port 0 lets the system pick a free port; the client dials that port over https.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(ioc);
  acceptor.async_accept(held, [&](ErrorCode ec) {
    ASSERT_FALSE(ec);
    // Cancel once the client is in its handshake.
    static char hello[1];
    // The client's first byte shows the dial has reached its TLS handshake. The static buffer
    // outlives this handler. The server never replies, so only the cancellation can end the
    // attempt, and the failed Connect then finds ctx done and returns 0 silently.
    held.async_read_some(asio::buffer(hello), [&](ErrorCode, std::size_t) { ctx.Cancel(); });
  });
  Options opts;
  opts.API = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  opts.Token = "vlt_test";
  opts.Port = 3000;
  EXPECT_EQ(run(opts, {}, 5s), 0);
  EXPECT_EQ(err.buf.text, "");
  EXPECT_EQ(out.buf.text, "");
}

// ---- The loop against the fake service ---------------------------------------------

using vorlen::testing::FakeService;
using vorlen::testing::Origin;
using vorlen::testing::Reply;

const char kPublicURL[] = "https://demo-ws.vorlen.app";  // the fake service's default

// Waits, on the io_context, until pred() holds; the test's time bound ends a hang.
asio::awaitable<void> until(std::function<bool()> pred) {
  // Polls every 2 ms. as_tuple keeps a cancelled wait from throwing, and the test's own time limit
  // ends a predicate that never holds.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!pred()) {
    t.expires_after(2ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Sends one visitor request down the count-th tunnel and reads the answer to its end.
asio::awaitable<std::string> visit(FakeService& api, std::size_t count, std::string path) {
  auto session = co_await api.WaitSession(count);
  // The stream opens with a JSON header that carries the method and path, and then carries the raw
  // HTTP request.
  auto [stream, err] =
      co_await session->Open(vorlen::testing::Bytes(R"({"m":"GET","p":")" + path + R"("})"));
  // A failed open comes back as text rather than an exception, so the test's answer check reports
  // it.
  if (err) co_return "open failed: " + err.message();
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: demo\r\n\r\n";
  co_await stream->Write(asio::buffer(request));
  // Half-closes the stream so the far end sees the request has ended while the answer can still be
  // read.
  co_await stream->CloseWrite();
  std::string answer;
  char buf[1024];
  for (;;) {
    auto [n, rerr] = co_await stream->Read(asio::buffer(buf));
    // Bytes are appended before the error is checked, because the last read can return data
    // together with its end-of-stream error.
    answer.append(buf, n);
    if (rerr) break;
  }
  co_await stream->Close();
  co_return answer;
}

class RunTunnelServiceTest : public RunTunnelTest {
 protected:
  Options options() const {
    Options opts;
    // Aims the run at the fixture's fake service and canned origin; each test can override single
    // fields.
    opts.API = api.URL();
    opts.Token = "vlt_test";
    opts.LocalHost = "127.0.0.1";
    opts.Port = web.Port();
    return opts;
  }
  std::string banner(const std::string& host = "127.0.0.1") const {
    // Mirrors runTunnel's first-connection banner, which is written in one piece and ends with
    // five line feeds in all.
    return std::string("\n  ") + kPublicURL + "  \u2192  http://" + host + ":" +
           std::to_string(web.Port()) + "\n\n  Ctrl+C to stop.\n\n";
  }
  // Cancels the run as soon as the banner or a reconnection line is out.
  void cancelWhenServing() {
    out.buf.onLine = [this](const std::string& line) {
      if (line == "  Ctrl+C to stop.\n" || line.starts_with("  reconnected: ")) ctx.Cancel();
    };
  }

  // Built after the inherited io_context, since base classes come first, and destroyed before it.
  FakeService api{ioc.get_executor()};
  // Every forwarded request gets 201 Created with an empty body, so logged lines show status 201.
  Origin web{ioc.get_executor(),
             Origin::Canned("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")};
};

TEST_F(RunTunnelServiceTest, RefusalsInThe400sOtherThan429EndTheRun) {
  struct Case {
    int status;
    bool fatal;
  };
  // Only 400 to 499, minus 429, ends the run, after a single request. Every other status, 200 and
  // 302 included, is printed with "retrying in 1s"; the second attempt connects, the banner
  // cancels the run, and the service counts two requests.
  const Case cases[] = {{400, true},  {401, true},  {403, true},  {404, true},  {499, true},
                        {429, false}, {503, false}, {500, false}, {200, false}, {302, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A separate TunnelRun and FakeService per case on that run's io_context, so each case starts
    // with fresh state and a fresh script.
    TunnelRun r;
    FakeService svc(r.ioc.get_executor());
    svc.Script(
        Reply::Refuse(c.status, "Whatever", R"({"error":"refused for a reason","code":"x"})"));
    Options opts = options();
    opts.API = svc.URL();
    // hostOr turns the empty host into "localhost", which is what banner("localhost") expects.
    opts.LocalHost = "";  // the banner then shows localhost
    r.out.buf.onLine = [&r](const std::string& line) {
      if (line == "  Ctrl+C to stop.\n") r.ctx.Cancel();
    };
    const std::optional<int> code = r.run(opts, {.backoffSecond = 1ms});
    if (c.fatal) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(r.err.buf.text, "vorlen: refused for a reason\n");
      EXPECT_EQ(r.out.buf.text, "");
      EXPECT_EQ(svc.Requests().size(), 1u);
    } else {
      // Retried after a second, then served until cancelled.
      EXPECT_EQ(code, 0);
      EXPECT_EQ(r.err.buf.text, "vorlen: refused for a reason \u2014 retrying in 1s\n");
      EXPECT_EQ(r.out.buf.text, banner("localhost") + "\n  Tunnel closed.\n");
      EXPECT_EQ(svc.Requests().size(), 2u);
    }
  }
}

TEST_F(RunTunnelServiceTest, TheServicesWordsArePrintedWithControlsEscaped) {
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {401, "vorlen: bad\\x1b]0;owned\\x07 token caf\u00e9\n"},
      {503, "vorlen: bad\\x1b]0;owned\\x07 token caf\u00e9 \u2014 retrying in 1s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TunnelRun r;
    FakeService svc(r.ioc.get_executor());
    // The JSON escapes decode to real ESC and BEL bytes in the error text. The expected lines show
    // them as \x1b and \x07, while é is kept, whether the status ends the run or is retried.
    svc.Script(Reply::Refuse(c.status, "No",
                             R"({"error":"bad\u001b]0;owned\u0007 token caf\u00e9","code":"x"})"));
    Options opts = options();
    opts.API = svc.URL();
    r.out.buf.onLine = [&r](const std::string& line) {
      if (line == "  Ctrl+C to stop.\n") r.ctx.Cancel();
    };
    r.run(opts, {.backoffSecond = 1ms});
    EXPECT_EQ(r.err.buf.text, c.want);
  }
}

TEST_F(RunTunnelServiceTest, NetworkAndExchangeFailuresAreRetried) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // nullopt: nothing listens on the API port at first
    std::string errStart;
  };
  const Case cases[] = {
      {"nothing listening", std::nullopt, "vorlen: could not reach 127.0.0.1:"},
      {"closed after the request", Reply::CloseAfterRequest(), "vorlen: the API didn't answer: "},
      {"not HTTP", Reply::Raw("garbage\r\n\r\n"), "vorlen: the API didn't answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRun r;
    std::optional<FakeService> svc;
    Options opts = options();
    if (c.reply) {
      svc.emplace(r.ioc.get_executor());
      svc->Script(*c.reply);
      opts.API = svc->URL();
    } else {
      // A port that was just free; the service opens on it once the first attempt failed.
      std::uint16_t port;
      {
        asio::ip::tcp::acceptor probe(r.ioc, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
      }
      opts.API = "http://127.0.0.1:" + std::to_string(port);
      // The first stderr line is the first retry message. At that point the service starts on the
      // probed port, and the !svc check keeps later lines from starting it again. The 1 ms
      // back-off then leads to a successful second attempt.
      r.err.buf.onLine = [&svc, &r, port](const std::string&) {
        testing::FakeServiceOptions serviceOpts;
        serviceOpts.port = port;
        if (!svc) svc.emplace(r.ioc.get_executor(), serviceOpts);
      };
    }
    r.out.buf.onLine = [&r](const std::string& line) {
      if (line == "  Ctrl+C to stop.\n") r.ctx.Cancel();
    };
    EXPECT_EQ(r.run(opts, {.backoffSecond = 1ms}), 0);
    EXPECT_THAT(r.err.buf.text, ::testing::StartsWith(c.errStart));
    EXPECT_THAT(r.err.buf.text, ::testing::EndsWith(" \u2014 retrying in 1s\n"));
    // Exactly one failure line in each case: the second attempt must connect.
    EXPECT_EQ(std::count(r.err.buf.text.begin(), r.err.buf.text.end(), '\n'), 1);
    EXPECT_EQ(r.out.buf.text, banner() + "\n  Tunnel closed.\n");
  }
}

TEST_F(RunTunnelServiceTest, ServesLogsReconnectsWithResumeAndClosesOnCancel) {
  std::string answer;
  auto driver = [&]() -> asio::awaitable<void> {
    // The driver reads the answer first, waits for its log line, drops the session, waits for the
    // second session and the "reconnected" line, and only then cancels.
    answer = co_await visit(api, 1, "/index.html");
    co_await until([&] { return out.buf.text.find("/index.html") != std::string::npos; });
    api.DropConnection();
    co_await api.WaitSession(2);
    co_await until([&] { return out.buf.text.find("reconnected") != std::string::npos; });
    ctx.Cancel();
  };
  asio::co_spawn(ioc, driver(), asio::detached);
  EXPECT_EQ(run(options()), 0);

  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 201 Created\r\n"));
  const std::string after = std::string("  reconnected: ") + kPublicURL + "\n\n  Tunnel closed.\n";
  ASSERT_TRUE(out.buf.text.starts_with(banner())) << out.buf.text;
  ASSERT_TRUE(out.buf.text.ends_with(after)) << out.buf.text;
  // Everything between the banner and the final reconnection and closing lines must be the single
  // log line of the one visit.
  const std::string logged =
      out.buf.text.substr(banner().size(), out.buf.text.size() - banner().size() - after.size());
  EXPECT_TRUE(std::regex_match(
      logged, std::regex(R"(  \d\d:\d\d:\d\d  GET    /index\.html  201  [\d.]+m?s\n)")))
      << logged;
  EXPECT_EQ(err.buf.text, "vorlen: connection lost, reconnecting\u2026\n");

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first connect carries no resume header; the reconnect asks for the public URL that the
  // first session received.
  EXPECT_FALSE(requests[0].Has("X-Vorlen-Tunnel-Resume"));
  EXPECT_EQ(requests[1].Get("X-Vorlen-Tunnel-Resume"), kPublicURL);
}

TEST_F(RunTunnelServiceTest, AFailingTaskEndsTheRunWithALineAnd1) {
  // Writing the request line throws: the forwarding task fails, and the run must end
  // rather than go on with a session that has lost a task.
  out.os.exceptions(std::ios::badbit);
  // With badbit in the stream's exception mask, the exception thrown from onLine escapes the log
  // write, so the forwarding task fails. Serve then reports a failed task, and runTunnel prints
  // "internal error" and returns 1 without reconnecting.
  out.buf.onLine = [](const std::string& line) {
    if (line.find("/boom") != std::string::npos) throw std::runtime_error("log write failed");
  };
  std::string answer;
  auto driver = [&]() -> asio::awaitable<void> { answer = co_await visit(api, 1, "/boom"); };
  asio::co_spawn(ioc, driver(), asio::detached);
  EXPECT_EQ(run(options()), 1);
  // The visitor still gets its full answer: the log line that throws is written after the response
  // has gone back.
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_EQ(err.buf.text, "vorlen: internal error: log write failed\n");
  EXPECT_EQ(api.Requests().size(), 1u) << "no reconnection after a fault of our own";
}

TEST_F(RunTunnelServiceTest, BackoffStartsOverAfterASuccessAndResumeRidesOnFailedAttempts) {
  api.Script(Reply::Refuse(503, "Service Unavailable", R"({"error":"busy"})"));
  api.Script(Reply::Refuse(503, "Service Unavailable", R"({"error":"busy"})"));
  api.Script(Reply::Upgrade());
  api.Script(Reply::Refuse(503, "Service Unavailable", R"({"error":"busy"})"));
  api.Script(Reply::Upgrade());
  auto driver = [&]() -> asio::awaitable<void> {
    co_await api.WaitSession(1);
    api.DropConnection();
  };
  asio::co_spawn(ioc, driver(), asio::detached);
  out.buf.onLine = [this](const std::string& line) {
    if (line.starts_with("  reconnected: ")) ctx.Cancel();
  };
  EXPECT_EQ(run(options(), {.backoffSecond = 1ms}), 0);

  // Trace of the script: 503 means 1s, then the back-off doubles to 2; 503 again means 2s; the
  // upgrade writes the banner, resets the back-off to 1 and sets Resume. The dropped session
  // writes "connection lost", the next 503 shows 1s again, and the last upgrade prints
  // "reconnected", which cancels the run.
  EXPECT_EQ(err.buf.text,
            "vorlen: busy \u2014 retrying in 1s\n"
            "vorlen: busy \u2014 retrying in 2s\n"
            "vorlen: connection lost, reconnecting\u2026\n"
            "vorlen: busy \u2014 retrying in 1s\n");
  EXPECT_EQ(out.buf.text, banner() + "  reconnected: " + kPublicURL + "\n\n  Tunnel closed.\n");
  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // Resume is first set by the successful third attempt, then sent on the failed fourth attempt
  // and on the fifth.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(requests[i].Has("X-Vorlen-Tunnel-Resume"));
  EXPECT_EQ(requests[3].Get("X-Vorlen-Tunnel-Resume"), kPublicURL);
  EXPECT_EQ(requests[4].Get("X-Vorlen-Tunnel-Resume"), kPublicURL);
}

TEST_F(RunTunnelServiceTest, FatalRefusalOnAReconnectionEndsWith1) {
  api.Script(Reply::Upgrade());
  api.Script(Reply::Refuse(401, "Unauthorized", R"({"error":"this token was revoked"})"));
  auto driver = [&]() -> asio::awaitable<void> {
    co_await api.WaitSession(1);
    api.DropConnection();
  };
  asio::co_spawn(ioc, driver(), asio::detached);
  EXPECT_EQ(run(options()), 1);
  // Exit 1 happens after the run has served, so stdout has only the banner and no closing line.
  EXPECT_EQ(out.buf.text, banner());
  EXPECT_EQ(err.buf.text,
            "vorlen: connection lost, reconnecting\u2026\n"
            "vorlen: this token was revoked\n");
}

TEST_F(RunTunnelServiceTest, RequestsFinishingTogetherEachGetOneWholeLine) {
  constexpr int kVisitors = 20;
  int answered = 0;
  auto visitor = [&](int i) -> asio::awaitable<void> {
    std::string answer = co_await visit(api, 1, "/v" + std::to_string(i));
    if (answer.starts_with("HTTP/1.1 201")) ++answered;
  };
  auto driver = [&]() -> asio::awaitable<void> {
    co_await api.WaitSession(1);
    for (int i = 0; i < kVisitors; ++i) asio::co_spawn(ioc, visitor(i), asio::detached);
    co_await until([&] { return answered == kVisitors; });
    // The banner holds five line feeds, so 5 + kVisitors means every visitor's log line is out
    // before the cancel.
    co_await until([&] {
      return std::count(out.buf.text.begin(), out.buf.text.end(), '\n') >= 5 + kVisitors;
    });
    ctx.Cancel();
  };
  asio::co_spawn(ioc, driver(), asio::detached);
  EXPECT_EQ(run(options()), 0);

  // After the banner's single write, every piece is exactly one log line, until the
  // closing line.
  ASSERT_EQ(out.buf.pieces.size(), 2u + kVisitors);
  EXPECT_EQ(out.buf.pieces.front(), banner());
  EXPECT_EQ(out.buf.pieces.back(), "\n  Tunnel closed.\n");
  // A slow machine may take over a second: "12ms", "1.5s".
  const std::regex line(R"(  \d\d:\d\d:\d\d  GET    /v\d+  201  [\d.]+m?s\n)");
  for (std::size_t i = 1; i + 1 < out.buf.pieces.size(); ++i) {
    SCOPED_TRACE(out.buf.pieces[i]);
    EXPECT_TRUE(std::regex_match(out.buf.pieces[i], line));
  }
}

}  // namespace
}  // namespace vorlen
