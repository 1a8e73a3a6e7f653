/*
 * Tests the tokens module: hashing and IDs, workspace checks, token generation, parsing and
 * encoding of the file text, lookup, removal by ID prefix, and Load and SaveTokens on a real
 * temporary directory. Most tests are tables of cases run under SCOPED_TRACE, so a failure names
 * its case. TokensFileTest gives each file test its own directory from mkdtemp and a umask of 022,
 * and restores both in TearDown, so the mode checks show that SaveTokens sets 0600 and 0700
 * itself. DefaultTokensPathTest saves the three variables the path depends on and puts them back
 * afterwards, because setenv changes the whole process.
 */
#include "tunneledge/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace tunneledge {
namespace {

namespace fs = std::filesystem;

// Hashes that look real; the first two share their first 8 digits.
const std::string kHashA = "aaaaaaaa11" + std::string(54, '1');
// Each hash is 10 + 54 = 64 characters, the length Parse demands. The 8 shared digits equal
// kMinTokenIDPrefix, the shortest prefix RemoveByID takes, so "aaaaaaaa" is an accepted but
// ambiguous ID.
const std::string kHashB = "aaaaaaaa22" + std::string(54, '2');
// kHashC's prefix "c0ffee00" is unique, and its first 7 digits are one digit short of the minimum.
const std::string kHashC = "c0ffee0000" + std::string(54, '3');

TEST(HashToken, IsLowerHexSHA256) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // TokenID keeps the first kTokenIDLength (12) digits of the hash checked just above.
  EXPECT_EQ(TokenID(HashToken("abc")), "ba7816bf8f01");
}

// 22 characters is the longest workspace accepted. The other rejected cases are too long, empty,
// or hold a character outside [a-z0-9], including a two-byte UTF-8 letter.
TEST(ValidWorkspace, IsOneUnambiguousPartOfADNSLabel) {
  struct Case {
    std::string ws;
    bool want;
  };
  const Case cases[] = {
      {"acme", true},
      {"a", true},
      {"0", true},
      {"acme2", true},
      {std::string(22, 'x'), true},
      {std::string(23, 'x'), false},
      // A hyphen would make "<name>-<workspace>" ambiguous: "a" in "b-c" and "a-b" in "c".
      {"acme-2", false},
      {"", false},
      {"-acme", false},
      {"acme-", false},
      {"-", false},
      {"Acme", false},
      {"ac_me", false},
      {"ac.me", false},
      {"ac me", false},
      {"acm\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ws);
    EXPECT_EQ(ValidWorkspace(c.ws), c.want);
  }
}

TEST(NewToken, PrefixThenFortyRandomAlphanumerics) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<char> seen;
  std::set<std::string> tokens;
  // 8000 drawn characters: every one of the 62 shows up unless the draw is skewed.
  for (int i = 0; i < 200; ++i) {
    const std::string t = NewToken("vlt_");
    ASSERT_EQ(t.size(), 4 + kTokenRandomLength) << t;
    ASSERT_TRUE(t.starts_with("vlt_")) << t;
    for (const char c : t.substr(4)) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << t;
      seen.insert(c);
    }
    tokens.insert(t);
  }
  // A repeated token among 200 draws of 40 characters from 62 is vanishingly unlikely, so a
  // duplicate points to a broken draw.
  EXPECT_EQ(tokens.size(), 200u);
  // This catches only a draw that never yields some character; a mild bias would still pass.
  EXPECT_EQ(seen.size(), alphabet.size());
  // An empty prefix leaves just the random part.
  EXPECT_EQ(NewToken("").size(), kTokenRandomLength);
}

TEST(TokenStoreParse, SkipsCommentsAndBlankLinesAndEncodesBack) {
  // The text mixes a CR LF line, a line of only space and tab, a commented-out entry and a last
  // line with no line feed. Only the first and last hash lines become entries.
  const std::string text =
      "# tokens of the edge\n"
      "\n" +
      kHashA + " acme\r\n" + "   \t\n" + "#" + kHashB + " other\n" + kHashC +
      " acme2";  // no final line feed
  auto [store, err] = TokenStore::Parse(text);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(store.Entries().size(), 2u);
  EXPECT_EQ(store.Entries()[0].Hash, kHashA);
  EXPECT_EQ(store.Entries()[0].Workspace, "acme");
  EXPECT_EQ(store.Entries()[1].Hash, kHashC);
  EXPECT_EQ(store.Entries()[1].Workspace, "acme2");

  const std::string encoded = store.Encode();
  // Encode ends every line with LF and drops comments, CR and blank lines, so parsing and encoding
  // again gives the same text.
  EXPECT_EQ(encoded, kHashA + " acme\n" + kHashC + " acme2\n");
  auto [again, err2] = TokenStore::Parse(encoded);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(again.Encode(), encoded);
  // Empty text is an empty store, not an error.
  EXPECT_EQ(TokenStore::Parse("").first.Entries().size(), 0u);
}

TEST(TokenStoreParse, MalformedLineFailsWithItsNumber) {
  const std::string want = "want <sha256-hex> <workspace>";
  struct Case {
    std::string name;
    std::string text;
    std::string wantErr;
  };
  const Case cases[] = {
      {"upper-case hex", "# c\n\n" + std::string(64, 'A') + " acme\n", "line 3: " + want},
      {"63 digits", std::string(63, 'a') + " acme\n", "line 1: " + want},
      {"65 digits", std::string(65, 'a') + " acme\n", "line 1: " + want},
      {"not hex", std::string(63, 'a') + "g acme\n", "line 1: " + want},
      {"two spaces", kHashA + "  acme\n", "line 1: " + want},
      {"tab", kHashA + "\tacme\n", "line 1: " + want},
      {"trailing space", kHashA + " acme \n", "line 1: " + want},
      {"no workspace", kHashA + "\n", "line 1: " + want},
      {"space but no workspace", kHashA + " \n", "line 1: " + want},
      {"bad workspace", kHashA + " Acme\n", "line 1: " + want},
      {"three fields", kHashA + " acme x\n", "line 1: " + want},
      {"indented", " " + kHashA + " acme\n", "line 1: " + want},
      {"later line", kHashA + " acme\n" + kHashB + " acme\nxyz\n", "line 3: " + want},
      {"same hash twice", "#\n" + kHashA + " acme\n\n" + kHashA + " other\n",
       "line 4: same token as line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [store, err] = TokenStore::Parse(c.text);
    EXPECT_EQ(err.Text(), c.wantErr);
    // On any error Parse returns an empty store, so entries from earlier good lines are discarded.
    EXPECT_TRUE(store.Entries().empty());
  }
}

TEST(TokenStoreFind, MatchesOnlyTheExactToken) {
  TokenStore s;
  s.Add({HashToken("vlt_first"), "acme"});
  s.Add({HashToken("vlt_second"), "other"});
  s.Add({HashToken("vlt_third"), "acme"});
  struct Case {
    std::string token;
    std::optional<std::string> want;
  };
  // Near misses (letter case, a trailing space, truncation, empty) all fail. The stored hash given
  // as a token also fails, because Find compares the hash of its input, not the input itself.
  const Case cases[] = {
      {"vlt_first", "acme"},        {"vlt_second", "other"},
      {"vlt_third", "acme"},        {"vlt_First", std::nullopt},
      {"vlt_first ", std::nullopt}, {"vlt_firs", std::nullopt},
      {"", std::nullopt},           {HashToken("vlt_first"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(s.Lookup(c.token), c.want);
    const std::optional<TokenEntry> e = s.Find(c.token);
    ASSERT_EQ(e.has_value(), c.want.has_value());
    if (e) {
      // The returned hash is HashToken of the presented token, the value that identifies the token
      // without keeping it.
      EXPECT_EQ(e->Hash, HashToken(c.token));
      EXPECT_EQ(e->Workspace, *c.want);
    }
  }
  // A default-constructed store finds nothing.
  EXPECT_EQ(TokenStore().Lookup("vlt_first"), std::nullopt);
}

TEST(TokenStoreRemoveByID, RemovesOnlyAUniqueMatch) {
  struct Case {
    std::string id;
    std::size_t wantMatched;
    std::vector<std::string> wantLeft;  // hashes left, in order
  };
  // Every case starts from the same three entries. Upper-case input is lowered first, and a full
  // 64-digit hash is a prefix of itself. kHashC plus one digit is longer than any hash and matches
  // none. "c0ffee0x" fails the hex check before any comparison.
  const Case cases[] = {
      {"c0ffee00", 1, {kHashA, kHashB}},           {"C0FFEE00", 1, {kHashA, kHashB}},
      {TokenID(kHashB), 1, {kHashA, kHashC}},      {kHashA, 1, {kHashB, kHashC}},
      {"aaaaaaaa", 2, {kHashA, kHashB, kHashC}},   {"bbbbbbbb", 0, {kHashA, kHashB, kHashC}},
      {"c0ffee0", 0, {kHashA, kHashB, kHashC}},  // too short, though unique
      {"", 0, {kHashA, kHashB, kHashC}},           {"c0ffee0x", 0, {kHashA, kHashB, kHashC}},
      {kHashC + "3", 0, {kHashA, kHashB, kHashC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TokenStore s;
    s.Add({kHashA, "acme"});
    s.Add({kHashB, "acme"});
    s.Add({kHashC, "other"});
    EXPECT_EQ(s.RemoveByID(c.id), c.wantMatched);
    std::vector<std::string> left;
    for (const TokenEntry& e : s.Entries()) left.push_back(e.Hash);
    EXPECT_EQ(left, c.wantLeft);
  }
}

// A fresh temporary directory per test, and a umask that would let others read new files.
class TokensFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With umask 022 a new file would get 0644, so the 0600 and 0700 checks show that SaveTokens
    // sets modes itself.
    savedUmask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "tunneledge-tokens-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, which is why tmpl is read after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(savedUmask_);
    std::error_code ec;
    // The error_code overload keeps a failing cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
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
    // Only the permission bits are kept, without the file-type bits. 0 marks a missing file, which
    // no expectation here accepts.
    return st.st_mode & 07777;
  }

  fs::path dir_;

 private:
  mode_t savedUmask_ = 022;
};

TEST_F(TokensFileTest, LoadTellsMissingFromUnreadable) {
  writeAll(dir_ / "good", "# one token\n" + kHashA + " acme\n");
  writeAll(dir_ / "bad", kHashA + " acme\nvlt_pasted_token_by_mistake\n");
  fs::create_directory(dir_ / "dir");
  struct Case {
    std::string name;
    fs::path path;
    std::size_t wantEntries;
    std::string wantErr;  // exact text; empty for none
    int wantErrno;        // attached system code, 0 for none
  };
  // A missing parent directory also gives ENOENT from open, so it counts as an empty store too.
  const Case cases[] = {
      {"present", dir_ / "good", 1, "", 0},
      {"missing file", dir_ / "none", 0, "", 0},
      {"missing directory", dir_ / "none" / "tokens", 0, "", 0},
      {"malformed", dir_ / "bad", 0,
       (dir_ / "bad").string() + ": line 2: want <sha256-hex> <workspace>", 0},
      {"a directory", dir_ / "dir", 0, "read " + (dir_ / "dir").string() + ": is a directory",
       EISDIR},
      {"under a file", dir_ / "good" / "tokens", 0,
       "read " + (dir_ / "good" / "tokens").string() + ": not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [store, err] = TokenStore::Load(c.path.string());
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(store.Entries().size(), c.wantEntries);
    // A system code is attached only to the "read" errors, so it is checked only for those cases.
    if (c.wantErrno != 0) {
      EXPECT_TRUE(err.Is(vorlen::ErrorCode(c.wantErrno, boost::system::system_category())));
    }
    // A token pasted into the file by mistake is never echoed.
    EXPECT_EQ(err.Text().find("vlt_"), std::string::npos);
  }
}

TEST_F(TokensFileTest, SaveMakesPrivateDirectoriesAndFileAndLoadsBack) {
  TokenStore s;
  s.Add({kHashA, "acme"});
  s.Add({kHashC, "other"});
  const fs::path path = dir_ / "a" / "b" / "tokens";
  // The second SaveTokens call runs only when the first one failed, to print its error text.
  ASSERT_FALSE(SaveTokens(path.string(), s)) << SaveTokens(path.string(), s).Text();

  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readAll(path), kHashA + " acme\n" + kHashC + " other\n");
  // A successful save renames the temporary file into place, so no temporary file is left.
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "tokens.tmp"));
  auto [back, err] = TokenStore::Load(path.string());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.Encode(), s.Encode());
}

TEST_F(TokensFileTest, SaveReplacesTheFileInsteadOfRewritingIt) {
  const fs::path path = dir_ / "tokens";
  writeAll(path, kHashA + " acme\n");
  // A second name for the old file sees the old text: the new text went to a new file,
  // so a reader never meets a half-written one.
  fs::create_hard_link(path, dir_ / "old");
  // A file left by an earlier failed save, readable by others, does not pass its mode on.
  writeAll(dir_ / "tokens.tmp", "half-written");
  // The mode is set explicitly so the case does not depend on the umask; writeSynced's fchmod must
  // bring it back to 0600.
  ASSERT_EQ(::chmod((dir_ / "tokens.tmp").c_str(), 0644), 0);

  TokenStore s;
  s.Add({kHashB, "other"});
  const vorlen::Error err = SaveTokens(path.string(), s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(path), kHashB + " other\n");
  // The hard link still names the old inode, which shows that rename replaced the directory entry
  // instead of writing into the old file.
  EXPECT_EQ(readAll(dir_ / "old"), kHashA + " acme\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "tokens.tmp"));
}

TEST_F(TokensFileTest, SaveFailureNamesThePathAndLeavesNoTemporaryFile) {
  writeAll(dir_ / "file", "");
  fs::create_directories(dir_ / "dir" / "sub");
  struct Case {
    std::string name;
    fs::path path;
    std::string wantErr;
  };
  // In the first case mkdirAll fails before any temporary file exists. In the second, the
  // temporary file is written beside the directory, the rename onto the directory fails, and
  // SaveTokens unlinks the temporary file.
  const Case cases[] = {
      {"parent is a file", dir_ / "file" / "tokens",
       "mkdir " + (dir_ / "file").string() + ": not a directory"},
      {"path is a directory", dir_ / "dir",
       "rename " + (dir_ / "dir.tmp").string() + ": is a directory"},
  };
  TokenStore s;
  s.Add({kHashA, "acme"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaveTokens(c.path.string(), s).Text(), c.wantErr);
    EXPECT_FALSE(fs::exists(c.path.string() + ".tmp"));
  }
  // A failed rename must leave the directory it could not replace, and its contents, untouched.
  EXPECT_TRUE(fs::is_directory(dir_ / "dir" / "sub"));
}

// Sets and restores the variables that choose the default path.
class DefaultTokensPathTest : public ::testing::Test {
 protected:
  // Unset variables are saved as nullopt, so TearDown unsets them again instead of setting them to
  // empty.
  void SetUp() override {
    for (const char* name : {"VORLEN_EDGE_TOKENS", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setEnv(name.c_str(), value ? value->c_str() : nullptr);
  }
  // Sets a variable, or unsets it for nullptr.
  static void setEnv(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DefaultTokensPathTest, FirstNonEmptySourceWins) {
  struct Case {
    const char* name;
    const char* tokens;  // nullptr: unset
    const char* xdg;
    const char* home;
    std::string want;
  };
  // A variable counts only when it is set and non-empty. "rel//tok" shows the override is used as
  // is, while joinPath turns "/xdg//" and a home of "/" into single slashes.
  const Case cases[] = {
      {"tokens variable", "/etc/edge/tok", "/xdg", "/home/u", "/etc/edge/tok"},
      {"tokens variable taken as is", "rel//tok", "/xdg", "/home/u", "rel//tok"},
      {"empty tokens variable", "", "/xdg", "/home/u", "/xdg/vorlen-edge/tokens"},
      {"XDG with slashes", nullptr, "/xdg//", "/home/u", "/xdg/vorlen-edge/tokens"},
      {"empty XDG", nullptr, "", "/home/u", "/home/u/.config/vorlen-edge/tokens"},
      {"home is the root", nullptr, nullptr, "/", "/.config/vorlen-edge/tokens"},
      {"empty home", nullptr, nullptr, "", "vorlen-edge/tokens"},
      {"nothing set", nullptr, nullptr, nullptr, "vorlen-edge/tokens"},
  };
  // Each case sets or unsets all three variables, so no value carries over from one case to the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("VORLEN_EDGE_TOKENS", c.tokens);
    setEnv("XDG_CONFIG_HOME", c.xdg);
    setEnv("HOME", c.home);
    EXPECT_EQ(DefaultTokensPath(), c.want);
  }
}

}  // namespace
}  // namespace tunneledge
