/*
 * Table tests for the lexical path helpers: cleanPath, joinPath and dirName.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlen {
namespace {

TEST(CleanPathTest, ResolvesLexically) {
  struct Case {
    std::string in, want;
  };
  // A leading ".." of a relative path is kept and cannot be removed by a later "..", so
  // "abc/def/../../../ghi/jkl/../../../mno" gives "../../mno"; at the root ".." is dropped, and
  // names that only contain dots stay as they are.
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
  // Empty elements add no separator, and only empty elements give "" instead of ".".
  EXPECT_EQ(joinPath({"", "vorlen", "", "config.json"}), "vorlen/config.json");
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(DirNameTest, DirectoryOfACleanedPath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"config.json", "."},
      {"vorlen/config.json", "vorlen"},
      {"/config.json", "/"},
      {"/home/u/.config/vorlen/config.json", "/home/u/.config/vorlen"},
      {"../up/vorlen/config.json", "../up/vorlen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirName(c.in), c.want);
  }
}

}  // namespace
}  // namespace vorlen
