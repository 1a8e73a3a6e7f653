#include "cmd/vorlen/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

// Sets and restores the environment variables that choose the configuration path, the
// working directory and the umask, and gives each test a fresh temporary directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VORLEN_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    savedCwd_ = fs::current_path();
    savedUmask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "vorlen-config-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setEnv("VORLEN_CONFIG_DIR", nullptr);
    setEnv("XDG_CONFIG_HOME", nullptr);
    setEnv("HOME", nullptr);
  }

  void TearDown() override {
    fs::current_path(savedCwd_);
    ::umask(savedUmask_);
    for (const auto& [name, value] : saved_) setEnv(name.c_str(), value ? value->c_str() : nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sets a variable, or unsets it for nullptr.
  static void setEnv(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  static std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void writeAll(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  fs::path dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  fs::path savedCwd_;
  mode_t savedUmask_ = 022;
};

TEST_F(ConfigTest, PathFollowsTheTable) {
  struct Case {
    const char* name;
    const char* configDir;  // nullptr: unset
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"config dir wins", "/etc/vl", "/xdg", "/home/user", "/etc/vl/config.json"},
      {"config dir is cleaned", "/etc//vl/./a/../", "/xdg", "/home/user", "/etc/vl/config.json"},
      {"relative config dir", "conf/..//c", nullptr, nullptr, "c/config.json"},
      {"config dir is not trimmed", " spaced ", nullptr, nullptr, " spaced /config.json"},
      {"config dir is the root", "/", nullptr, nullptr, "/config.json"},
      {"config dir is the current directory", ".", nullptr, nullptr, "config.json"},
      {"empty config dir counts as unset", "", "/xdg", "/home/user", "/xdg/vorlen/config.json"},
      {"XDG base", nullptr, "/xdg//conf/", "/home/user", "/xdg/conf/vorlen/config.json"},
      {"relative XDG base", nullptr, "../up", "/home/user", "../up/vorlen/config.json"},
      {"empty XDG counts as unset", nullptr, "", "/home/user",
       "/home/user/.config/vorlen/config.json"},
      {"home", nullptr, nullptr, "/home/user/", "/home/user/.config/vorlen/config.json"},
      {"home is the root", nullptr, nullptr, "/", "/.config/vorlen/config.json"},
      {"empty home is unknown", nullptr, nullptr, "", "vorlen/config.json"},
      {"nothing known", nullptr, nullptr, nullptr, "vorlen/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("VORLEN_CONFIG_DIR", c.configDir);
    setEnv("XDG_CONFIG_HOME", c.xdg);
    setEnv("HOME", c.home);
    EXPECT_EQ(configPath(), c.want);
  }
}

TEST(CleanPathTest, ResolvesLexically) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"//abc", "/abc"},
      {"./abc/.", "abc"},
      {"abc/./def", "abc/def"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"../../abc", "../../abc"},
      {"/../abc", "/abc"},
      {"a/../b/./../c/", "c"},
      {"..a/.b./...", "..a/.b./..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
  EXPECT_EQ(joinPath({"", "vorlen", "", "config.json"}), "vorlen/config.json");
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(ConfigFormatTest, EncodesTheExactBytes) {
  struct Case {
    const char* name;
    config c;
    std::string want;
  };
  const Case cases[] = {
      {"both",
       {"vlt_abc", "https://api.example"},
       "{\n  \"token\": \"vlt_abc\",\n  \"api\": \"https://api.example\"\n}\n"},
      {"token alone", {"vlt_abc", ""}, "{\n  \"token\": \"vlt_abc\"\n}\n"},
      {"api alone", {"", " http://x "}, "{\n  \"api\": \" http://x \"\n}\n"},
      {"neither", {"", ""}, "{}\n"},
      {"escapes",
       {"vlt_\"q\"\\\n\t\x01", "é/&<>"},
       "{\n  \"token\": \"vlt_\\\"q\\\"\\\\\\n\\t\\u0001\",\n  \"api\": \"é/&<>\"\n}\n"},
      {"bytes that are not UTF-8", {"vlt_\xff", ""}, "{\n  \"token\": \"vlt_\uFFFD\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfig(c.c), c.want);
  }
}

TEST(ConfigFormatTest, DecodesWhatItCan) {
  struct Case {
    const char* name;
    std::string text;
    std::string token, api;
  };
  const Case cases[] = {
      {"written form", "{\n  \"token\": \"vlt_a\",\n  \"api\": \"https://x\"\n}\n", "vlt_a",
       "https://x"},
      {"compact, other order", R"({"api":"https://x","token":"vlt_a"})", "vlt_a", "https://x"},
      {"keys in any letter case", R"({"TOKEN":"vlt_a","Api":"https://x"})", "vlt_a", "https://x"},
      {"values are not trimmed", R"({"token":" vlt_a\n"})", " vlt_a\n", ""},
      {"escapes", R"({"token":"vlt_\u00e9\"\\"})", "vlt_é\"\\", ""},
      {"other keys ignored", R"({"user":"x","token":"vlt_a","nested":{"api":"no"}})", "vlt_a", ""},
      {"later member wins", R"({"token":"vlt_a","Token":"vlt_b"})", "vlt_b", ""},
      {"value of another kind is skipped", R"({"token":5,"api":"https://x"})", "", "https://x"},
      {"null is skipped", R"({"token":"vlt_a","token":null})", "vlt_a", ""},
      {"empty object", "{}", "", ""},
      {"empty file", "", "", ""},
      {"plain text", "vlt_abc\n", "", ""},
      {"cut short", R"({"token":"vlt_a","api":"htt)", "", ""},
      {"trailing text", R"({"token":"vlt_a"} x)", "", ""},
      {"not an object", R"(["vlt_a"])", "", ""},
      {"a bare string", R"("vlt_a")", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config got = decodeConfig(c.text);
    EXPECT_EQ(got.Token, c.token);
    EXPECT_EQ(got.API, c.api);
  }
}

TEST_F(ConfigTest, SaveCreatesPrivateDirectoriesAndFile) {
  const fs::path cfgDir = dir_ / "a" / "b";
  setEnv("VORLEN_CONFIG_DIR", cfgDir.c_str());
  ASSERT_FALSE(saveConfig({"vlt_abc", "https://x"}));

  const fs::path file = cfgDir / "config.json";
  EXPECT_EQ(readAll(file), "{\n  \"token\": \"vlt_abc\",\n  \"api\": \"https://x\"\n}\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(cfgDir), 0700u);
  EXPECT_EQ(modeOf(dir_), 0700u) << "mkdtemp's directory is left as it was";

  const config back = loadConfig();
  EXPECT_EQ(back.Token, "vlt_abc");
  EXPECT_EQ(back.API, "https://x");
}

TEST_F(ConfigTest, SaveRewritesAnExistingFileInPlace) {
  fs::create_directories(dir_ / "xdg" / "vorlen");
  fs::permissions(dir_ / "xdg" / "vorlen", fs::perms(0755));
  const fs::path file = dir_ / "xdg" / "vorlen" / "config.json";
  writeAll(file, std::string(300, 'x'));
  fs::permissions(file, fs::perms(0640));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  setEnv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str());
  ASSERT_FALSE(saveConfig({"vlt_new", ""}));

  EXPECT_EQ(readAll(file), "{\n  \"token\": \"vlt_new\"\n}\n") << "the longer old text is cut";
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(modeOf(dir_ / "xdg" / "vorlen"), 0755u);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a replacement";
}

TEST_F(ConfigTest, SaveReportsFileSystemErrors) {
  writeAll(dir_ / "file", "keep");
  setEnv("VORLEN_CONFIG_DIR", (dir_ / "file" / "sub").c_str());
  Error err = saveConfig({"vlt_abc", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + (dir_ / "file").string() + ": not a directory");
  EXPECT_EQ(readAll(dir_ / "file"), "keep");

  // The file's own path taken by a directory.
  fs::create_directories(dir_ / "c" / "config.json");
  setEnv("VORLEN_CONFIG_DIR", (dir_ / "c").c_str());
  err = saveConfig({"vlt_abc", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + (dir_ / "c" / "config.json").string() + ": is a directory");
}

TEST_F(ConfigTest, LoadNeverFails) {
  setEnv("VORLEN_CONFIG_DIR", (dir_ / "missing").c_str());
  config c = loadConfig();
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.API, "");

  fs::create_directories(dir_ / "d" / "config.json");
  setEnv("VORLEN_CONFIG_DIR", (dir_ / "d").c_str());
  c = loadConfig();
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.API, "");
}

TEST(TrimSpaceTest, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fvlt_a b\r\n"), "vlt_a b");
  EXPECT_EQ(trimSpace("\u00a0\u3000vlt_a\u2028\u0085"), "vlt_a");
  EXPECT_EQ(trimSpace("vlt_\u00e9"), "vlt_\u00e9");
  EXPECT_EQ(trimSpace(" \u2003 "), "");
  EXPECT_EQ(trimSpace(""), "");
}

// Login against a configuration directory of its own.
class LoginTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfgDir_ = dir_ / "cfg";
    setEnv("VORLEN_CONFIG_DIR", cfgDir_.c_str());
  }

  fs::path file() const { return cfgDir_ / "config.json"; }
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
const std::string kListing =
    "Usage of login:\n  -api string\n    \tAPI address\n  -token string\n    \ttunnel token\n";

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
    std::string leftOver = "";         // standard input not consumed
  };
  const std::string tokenOnly = "{\n  \"token\": \"" + p + "abc\"\n}\n";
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
    fs::remove_all(cfgDir_, ec);
    if (c.before) {
      fs::create_directories(cfgDir_);
      writeAll(file(), *c.before);
    }
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(cmdLogin(c.args, out, err, in), c.code);

    std::string wantOut = c.prompt ? kPrompt : "";
    if (c.code == 0) wantOut += saved();
    EXPECT_EQ(out.str(), wantOut);
    EXPECT_EQ(err.str(), c.err);
    if (c.after) {
      EXPECT_EQ(readAll(file()), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    in.clear();
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.leftOver);
    // The token is a secret: it never shows in the output.
    EXPECT_EQ(out.str().find(p + "abc"), std::string::npos);
    EXPECT_EQ(err.str().find(p + "abc"), std::string::npos);
  }
}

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
