/*
 * Checks where the configuration file lives, how it is written and read, and how saving and
 * loading behave on disk, through configPath, encodeConfig, decodeConfig, saveConfig and
 * loadConfig. The path and disk tests run in ConfigSandbox, which unsets VORLEN_CONFIG_DIR,
 * XDG_CONFIG_HOME and HOME, sets umask 022 and gives each test a fresh temporary dir_. That lets
 * every case set only the variables it needs. The format tests touch no files and need no sandbox.
 * Each table row is wrapped in SCOPED_TRACE so a failure names its row.
 */
#include "cmd/vorlen/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/vorlen/config_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

// Tests of the configuration file, each in a sandbox of its own.
class ConfigTest : public ConfigSandbox {};

// The precedence is VORLEN_CONFIG_DIR, then XDG_CONFIG_HOME plus "vorlen", then HOME plus
// ".config/vorlen", and last a relative "vorlen". An empty value falls through exactly like an
// unset one. The chosen directory is cleaned lexically but never trimmed: "/etc//vl/./a/../"
// becomes "/etc/vl", which gives "/etc/vl/config.json", and "." gives plain "config.json".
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
  // All three variables are set on every row, with nullptr meaning unset, so no value carries over
  // from the previous row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("VORLEN_CONFIG_DIR", c.configDir);
    setEnv("XDG_CONFIG_HOME", c.xdg);
    setEnv("HOME", c.home);
    EXPECT_EQ(configPath(), c.want);
  }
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

// decodeConfig never reports an error. Only text that is one whole JSON object yields values;
// anything else yields two empty fields. The "cut short" row shows a token read before the break
// is still dropped. Keys are matched at the top level only and in any letter case, and a later
// member overrides an earlier one. Non-string values and null are skipped without clearing an
// earlier value.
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

// A false Error means success. Missing directories are created 0700 and the file 0600, even under
// umask 022, while the existing dir_ keeps its own mode.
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

// An existing file is rewritten through the same inode and truncated, so the 300-byte old text
// leaves nothing behind. Its 0640 mode and the directory's 0755 are kept, which shows the private
// modes apply only to things saveConfig creates.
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

// The "mkdir" message names the path component that is a file, not the full target, and that file
// is left unchanged. A directory standing at the file's own path fails at "open" instead.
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

// Both a missing directory and a directory sitting where the file should be yield an empty config
// rather than an error.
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

}  // namespace
}  // namespace vorlen
