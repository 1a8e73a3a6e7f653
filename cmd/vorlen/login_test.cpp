/*
 * Drives the login command through the cmdLogin overload that takes an istream, so pasted lines
 * come from a string instead of a terminal. LoginTest points VORLEN_CONFIG_DIR at dir_/cfg without
 * creating it. Each table row deletes that directory and can seed a starting file. The row then
 * checks the exit code, both output streams, the resulting file and the input left unread.
 * Expected texts are built from settings::kTokenPrefix and settings::kDashboardURL, so the tests
 * follow whatever the build sets.
 */
#include "cmd/vorlen/login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "cmd/vorlen/config.h"
#include "cmd/vorlen/config_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

// Login against a configuration directory of its own.
class LoginTest : public ConfigSandbox {
 protected:
  // ConfigSandbox::SetUp must run first, because it creates dir_ and clears the variables that
  // setEnv then overrides.
  void SetUp() override {
    ConfigSandbox::SetUp();
    cfgDir_ = dir_ / "cfg";
    setEnv("VORLEN_CONFIG_DIR", cfgDir_.c_str());
  }

  fs::path file() const { return cfgDir_ / "config.json"; }
  // The path in the success line comes from configPath, which here is cfgDir_ plus "config.json"
  // because VORLEN_CONFIG_DIR is absolute.
  std::string saved() const {
    return "Saved to " + file().string() + ". Run `vorlen tunnel 3000` to start.\n";
  }

  fs::path cfgDir_;
};

const std::string kPrompt = std::string("Paste a tunnel token (make one under Tunnels at ") +
                            settings::kDashboardURL + "): ";
const std::string kNotAToken =
    std::string("vorlen: that doesn't look like a tunnel token (they start with ") +
    settings::kTokenPrefix + ")\n";
// The usage listing orders flags alphabetically, -api before -token. It goes to standard error for
// a bad flag and for -h or --help alike, all with exit code 2.
const std::string kListing =
    "Usage of login:\n  -api string\n    \tAPI address\n  -token string\n    \ttunnel token\n";

// A token given by flag is trimmed and saved without a prompt or any read from input. A blank
// flag, no flag or a bare argument prompts and reads exactly one line. A token without the
// case-sensitive prefix exits 1 and leaves any file as it was. Help exits 2 even after a valid
// --token. --api is saved untrimmed, a saved api is kept whatever its key case, and an undecodable
// file is simply replaced.
TEST_F(LoginTest, ChecksAndSavesTheToken) {
  const std::string p = settings::kTokenPrefix;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::optional<std::string> before;  // the file before the run, if any
    int code;
    bool prompt;
    std::string err;
    std::optional<std::string> after;  // the file after the run; nullopt: absent
    // The default lets rows that expect all input consumed leave this field out.
    std::string leftOver = "";         // standard input not consumed
  };
  const std::string tokenOnly = "{\n  \"token\": \"" + p + "abc\"\n}\n";
  // In the "empty line" row only the first, empty line is read, so the token on the next line is
  // rejected and left unread.
  const Case cases[] = {
      {"token flag", {"--token", p + "abc"}, "unread\n", {}, 0, false, "", tokenOnly, "unread\n"},
      {"token flag trimmed", {"-token=\t " + p + "abc \r\n"}, "", {}, 0, false, "", tokenOnly},
      {"pasted line",
       {},
       "  " + p + "abc \r\nnext line\n",
       {},
       0,
       true,
       "",
       tokenOnly,
       "next line\n"},
      {"pasted without a line feed", {}, p + "abc", {}, 0, true, "", tokenOnly},
      {"blank token flag prompts", {"--token", "   "}, p + "abc\n", {}, 0, true, "", tokenOnly},
      {"prefix alone", {"--token", p}, "", {}, 0, false, "", "{\n  \"token\": \"" + p + "\"\n}\n"},
      {"api flag saved as typed",
       {"--token", p + "abc", "--api", " http://127.0.0.1:8080 "},
       "",
       {},
       0,
       false,
       "",
       "{\n  \"token\": \"" + p + "abc\",\n  \"api\": \" http://127.0.0.1:8080 \"\n}\n"},
      {"saved api kept",
       {"--token", p + "new"},
       "",
       "{\"TOKEN\":\"" + p + "old\",\"api\":\"https://keep\"}",
       0,
       false,
       "",
       "{\n  \"token\": \"" + p + "new\",\n  \"api\": \"https://keep\"\n}\n"},
      {"file without api stays without",
       {"--token", p + "abc"},
       "",
       "{\"token\":\"" + p + "old\"}",
       0,
       false,
       "",
       tokenOnly},
      {"damaged file replaced",
       {"--token", p + "abc"},
       "",
       "not json at all",
       0,
       false,
       "",
       tokenOnly},
      {"end of input at once", {}, "", {}, 1, true, kNotAToken, {}},
      {"empty line", {}, "\n" + p + "abc\n", {}, 1, true, kNotAToken, {}, p + "abc\n"},
      {"bare argument is not read", {p + "abc"}, "", {}, 1, true, kNotAToken, {}},
      {"capital prefix", {"--token", "VLT_abc"}, "", {}, 1, false, kNotAToken, {}},
      {"shorter than the prefix", {"--token", p.substr(0, 3)}, "", {}, 1, false, kNotAToken, {}},
      {"prefix not at the start", {"--token", "x" + p + "abc"}, "", {}, 1, false, kNotAToken, {}},
      {"rejected token leaves the file",
       {"--token", "nope"},
       "",
       "{\"token\":\"" + p + "old\"}",
       1,
       false,
       kNotAToken,
       "{\"token\":\"" + p + "old\"}"},
      {"token flag without value",
       {"--token"},
       "",
       {},
       2,
       false,
       "flag needs an argument: -token\n" + kListing,
       {}},
      {"undefined flag",
       {"--name", "x"},
       "",
       {},
       2,
       false,
       "flag provided but not defined: -name\n" + kListing,
       {}},
      {"help", {"-h"}, "", {}, 2, false, kListing, {}},
      {"help after a token", {"--token", p + "abc", "--help"}, "", {}, 2, false, kListing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload makes a missing directory no error, so every row starts from no file
    // unless before seeds one.
    fs::remove_all(cfgDir_, ec);
    if (c.before) {
      fs::create_directories(cfgDir_);
      writeAll(file(), *c.before);
    }
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(cmdLogin(c.args, out, err, in), c.code);

    // The prompt is written before any read; the saved line follows it only on exit code 0.
    std::string wantOut = c.prompt ? kPrompt : "";
    if (c.code == 0) wantOut += saved();
    EXPECT_EQ(out.str(), wantOut);
    EXPECT_EQ(err.str(), c.err);
    if (c.after) {
      EXPECT_EQ(readAll(file()), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    // Reading the line may have set eof or fail on the stream. Clearing them lets the remaining
    // input be collected for the leftOver check.
    in.clear();
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.leftOver);
    // The token is a secret: it never shows in the output.
    EXPECT_EQ(out.str().find(p + "abc"), std::string::npos);
    EXPECT_EQ(err.str().find(p + "abc"), std::string::npos);
  }
}

// Both levels of the missing directory chain are created 0700 and the file 0600, and loadConfig
// reads back the same token.
TEST_F(LoginTest, CreatesMissingDirectories) {
  cfgDir_ = dir_ / "new" / "nested";
  setEnv("VORLEN_CONFIG_DIR", cfgDir_.c_str());
  std::istringstream in;
  std::ostringstream out, err;
  const std::string token = std::string(settings::kTokenPrefix) + "abc";
  ASSERT_EQ(cmdLogin({"--token", token}, out, err, in), 0) << err.str();
  EXPECT_EQ(out.str(), saved());
  EXPECT_EQ(modeOf(dir_ / "new"), 0700u);
  EXPECT_EQ(modeOf(cfgDir_), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(loadConfig().Token, token);
}

// With all three variables unset by the sandbox, the path is the relative "vorlen/config.json",
// resolved against the working directory. The sandbox restores that directory in TearDown.
TEST_F(LoginTest, RelativePathWithoutAnyHome) {
  setEnv("VORLEN_CONFIG_DIR", nullptr);
  fs::current_path(dir_);
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_EQ(cmdLogin({"--token", std::string(settings::kTokenPrefix) + "abc"}, out, err, in), 0)
      << err.str();
  EXPECT_EQ(out.str(), "Saved to vorlen/config.json. Run `vorlen tunnel 3000` to start.\n");
  EXPECT_EQ(modeOf(dir_ / "vorlen"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "vorlen" / "config.json"), 0600u);
}

// When saving fails, the command exits 1, prints nothing on standard output and prefixes
// saveConfig's error text on standard error. The file that blocks the path keeps its contents.
TEST_F(LoginTest, ReportsWhenItCannotSave) {
  writeAll(dir_ / "file", "keep");
  setEnv("VORLEN_CONFIG_DIR", (dir_ / "file" / "sub").c_str());
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(cmdLogin({"--token", std::string(settings::kTokenPrefix) + "abc"}, out, err, in), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "vorlen: could not save the token: mkdir " + (dir_ / "file").string() +
                           ": not a directory\n");
  EXPECT_EQ(readAll(dir_ / "file"), "keep");
}

}  // namespace
}  // namespace vorlen
