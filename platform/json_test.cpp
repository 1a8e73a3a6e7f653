/*
 * Table tests for the lenient JSON helpers: FindMember cases parse a document and compare the
 * found member's dump with the expected text, StringMember is checked on one mixed document, and
 * DecodeFirstValue cases cover trailing text, empty input, cut-off values and invalid UTF-8.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlen {
namespace {

using nlohmann::json;

TEST(FindMemberTest, ExactNameFirstThenTheFirstCaseInsensitiveMatch) {
  struct Case {
    const char* name;
    std::string doc;
    std::string member;
    std::optional<std::string> want;  // the member's value dumped; nullopt: not found
  };
  // The cases pin down search order: an exact key beats any case fold, only top-level members
  // count, and arrays, strings and null find nothing.
  const Case cases[] = {
      {"exact", R"({"error":"a"})", "error", R"("a")"},
      {"other case", R"({"Error":"a"})", "error", R"("a")"},
      {"exact wins over an earlier fold", R"({"ERROR":"folded","error":"exact"})", "error",
       R"("exact")"},
      // nlohmann::json keeps members sorted by name, so "ERROR" comes before "Error".
      {"first fold in the object's order", R"({"Error":1,"ERROR":2})", "error", "2"},
      {"exact match that is not a string is still the one found", R"({"code":7,"Code":"text"})",
       "code", "7"},
      {"absent", R"({"errors":"a"})", "error", std::nullopt},
      {"only top-level members", R"({"x":{"error":"a"}})", "error", std::nullopt},
      {"array", R"(["error"])", "error", std::nullopt},
      {"string", R"("error")", "error", std::nullopt},
      {"null", "null", "error", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json::parse is strict, unlike DecodeFirstValue, so each doc must be exactly one value or the
    // test throws.
    const json doc = json::parse(c.doc);
    const json* got = FindMember(doc, c.member);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    // Comparing dumps checks type and value together, so the number 7 and the string "7" differ.
    EXPECT_EQ(got->dump(), *c.want);
  }
}

TEST(StringMemberTest, EmptyUnlessTheFoundMemberIsText) {
  // The members cover the exact, case-folded, non-string, null and empty-string paths through
  // StringMember.
  const json doc = json::parse(R"({"Error":"bad token","code":7,"CODE":"x","m":null,"p":""})");
  EXPECT_EQ(StringMember(doc, "error"), "bad token");
  EXPECT_EQ(StringMember(doc, "code"), "") << "the exact member is a number: no fallback";
  EXPECT_EQ(StringMember(doc, "m"), "");
  EXPECT_EQ(StringMember(doc, "p"), "");
  EXPECT_EQ(StringMember(doc, "absent"), "");
  EXPECT_EQ(StringMember(json::parse(R"(["error"])"), "error"), "");
}

TEST(DecodeFirstValueTest, TakesTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the value dumped; nullopt: does not decode
  };
  const Case cases[] = {
      {R"({"error":"x"})", R"({"error":"x"})"},
      {R"({"error":"x"} trailing)", R"({"error":"x"})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {" \n 42 garbage", "42"},
      {R"("text")", R"("text")"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"error":"cut)", std::nullopt},
      {"<h1>nope</h1>", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<json> got = DecodeFirstValue(c.text);
    // The assert stops the test before *c.want is dereferenced when the two sides disagree.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->dump(), *c.want);
    }
  }
}

}  // namespace
}  // namespace vorlen
