/*
 * Tests the JSON layer: parse_json returns a value or an error message, and it refuses any text
 * nested deeper than kMaxJsonDepth with one fixed message, even when that text is also malformed.
 * json_nesting_depth counts only brackets outside strings. to_ordered and to_sorted convert
 * between the two JSON types without using stack space for each level.
 */
#include "records/json.h"

#include <gtest/gtest.h>

#include <string>

namespace drovik {
namespace {

// Puts depth opening brackets before inner and depth closing brackets after it, so nested(2, "1")
// is "[[1]]".
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonTest, NestingUpToTheCapParses) {
  auto parsed = parse_json(nested(kMaxJsonDepth, "1"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json* inner = &*parsed;
  // Takes one front() per array level, so after kMaxJsonDepth steps it reaches the innermost 1.
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) inner = &inner->front();
  EXPECT_EQ(*inner, 1);
}

TEST(JsonTest, DeeperNestingIsRefusedLikeAMalformedDocument) {
  // Unclosed and unbalanced texts must get the depth message rather than a syntax error, so the
  // depth check has to run before the parser reads the text.
  const std::string cases[] = {
      nested(kMaxJsonDepth + 1),
      std::string(60000, '['),  // unclosed, as a hostile peer sends it
      R"({"a":)" + nested(200) + "}",
      std::string(100000, '{'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "parse error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    EXPECT_TRUE(parse_json_or_discarded(text).is_discarded());
  }
}

TEST(JsonTest, BracketsInsideStringsDoNotCount) {
  // The "a" string holds 1000 '[' plus an escaped quote followed by "[[[", and "b" holds one
  // escaped backslash, so the escape handling inside strings decides whether the depth comes out
  // as 1.
  const std::string text = R"({"a":")" + std::string(1000, '[') + R"(\"[[[", "b": "\\"})";
  EXPECT_EQ(json_nesting_depth(text, kMaxJsonDepth), 1u);
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["b"], "\\");
  // The inner [[]] reaches three levels. In the next check the brackets inside the string do not
  // count, and the unclosed '[' after it gives 1.
  EXPECT_EQ(json_nesting_depth("[[],[[]],{}]", 10), 3u);
  EXPECT_EQ(json_nesting_depth("\"]]]\" [", 10), 1u);
}

TEST(JsonTest, MalformedTextKeepsTheParsersMessage) {
  auto parsed = parse_json("{\"a\":");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("parse error at line 1")) << parsed.error();
  // Two values at top level count as trailing text and are discarded.
  EXPECT_TRUE(parse_json_or_discarded("{} {}").is_discarded());
  EXPECT_EQ(parse_json_or_discarded(R"({"b":[1,2.5,"x",null,true]})"), Json::parse(R"({"b":[1,2.5,"x",null,true]})"));
}

TEST(JsonTest, ConversionsDoNotUseTheStackPerLevel) {
  // 100,000 levels: far deeper than a thread's stack takes with one call per level.
  constexpr std::size_t kDepth = 50000;
  // Each pass adds an array element object and its "k" array, which is two levels, so 50,000
  // passes give 100,000 levels.
  Json deep = Json::array();
  Json* end = &deep;
  for (std::size_t i = 0; i < kDepth; ++i) {
    end->push_back(Json::object());
    end = &end->back();
    (*end)["k"] = Json::array();
    end = &(*end)["k"];
  }
  end->push_back(7);

  OrderedJson ordered = to_ordered(deep);
  const OrderedJson* walk = &ordered;
  // Each step goes down through the array's first element and then its "k" key.
  for (std::size_t i = 0; i < kDepth; ++i) walk = &walk->at(0).at("k");
  EXPECT_EQ(walk->at(0), 7);
}

TEST(JsonTest, ConversionsKeepEveryKindOfValue) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so the dump checks that it keeps
  // its unsigned form. Keys come out alphabetically, in the order value holds them.
  const Json value = Json::parse(R"({"z":[1,-2,3.5,"s",null,false,{"b":{},"a":[]}],"a":18446744073709551615})");
  OrderedJson ordered = to_ordered(value);
  EXPECT_EQ(ordered.dump(), R"({"a":18446744073709551615,"z":[1,-2,3.5,"s",null,false,{"a":[],"b":{}}]})");
  EXPECT_EQ(to_sorted(ordered), value);
  EXPECT_EQ(to_ordered(Json("text")), OrderedJson("text"));
}

}  // namespace
}  // namespace drovik
