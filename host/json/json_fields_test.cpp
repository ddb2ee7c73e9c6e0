// The field reader's verdicts: good values read as written, and each bad one
// refused with one line that starts with its path and names what is wrong.
#include "json_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kiv::json {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, KeepsTheFieldsInTheirOrderAndEveryKindOfValue) {
  auto j = Parse(R"({"z": 1, "a": [-2, 1.5, "s", true, null, {}], "m": {"k": 18446744073709551615}})");
  ASSERT_TRUE(j) << j.error;
  EXPECT_EQ(j->dump(), R"({"z":1,"a":[-2,1.5,"s",true,null,{}],"m":{"k":18446744073709551615}})");
  auto deepest = Parse(Nested(kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error;
  EXPECT_EQ(deepest->dump(), Nested(kMaxDepth));
}

TEST(Parse, RefusesSyntaxErrorsDuplicateFieldsAndDeepNestingInOneShortLine) {
  const std::string runaway(20000, 'a');
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"{\"size\": 12,,}",
       "malformed JSON: parse error at line 1, column 13: syntax error while parsing object key - "
       "unexpected ','; expected string literal"},
      {"", "malformed JSON: parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"{} {}", "malformed JSON: parse error at line 1, column 4: syntax error while parsing "
                "value - unexpected '{'; expected end of input"},
      // A runaway token shows as its end, where the parser stopped.
      {"{\"size\": \"" + runaway + "\n\"}",
       "malformed JSON: parse error at line 2, column 0: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; last "
       "read: '...aaaaaaaaa<U+000A>'"},
      {R"({"a": 1, "b": 2, "a": 3})", "a: the field is given twice"},
      {R"({"files": [{"type": "raw"}, {"type": "raw", "file": "x", "type": "ffs"}]})",
       "files[1].type: the field is given twice"},
      {"{\"" + runaway + "\": 1, \"" + runaway + "\": 2}",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...: the field is given twice"},
      {R"({"v": )" + Nested(kMaxDepth) + "}",
       "v[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0...: nested deeper than 32 "
       "objects and arrays"},
      // Far past any stack a recursive walk would have.
      {Nested(100000), "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]...: nested "
                       "deeper than 32 objects and arrays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto j = Parse(c.text);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error, c.fault);
  }
}

TEST(ReadInteger, TakesJsonNumbersAndDecimalOrHexStringsUpToTheLimit) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"0", 0}, {"4294967295", 0xFFFFFFFF}, {"\"0xFFF80000\"", 0xFFF80000}, {"\"12\"", 12}};
  for (const auto& [text, value] : cases) {
    auto n = ReadInteger(Json::parse(text), "size", 0xFFFFFFFF);
    ASSERT_TRUE(n) << text << ": " << n.error;
    EXPECT_EQ(*n, value) << text;
  }
}

TEST(ReadFields, RefusesEachBadValueNamingItsPathAndTheFault) {
  using Read = std::function<std::string(const Json&)>;
  auto error = [](auto result) { return result ? std::string() : result.error; };
  const Read integer = [&](const Json& v) { return error(ReadInteger(v, "files[1].at", 255)); };
  const Read guid = [&](const Json& v) { return error(ReadGuid(v, "name")); };
  const Read fields = [&](const Json& v) {
    return error(CheckFields(v, Element("volumes", 0), {"layout", "fv", "base"}));
  };
  const struct {
    const char* json;
    Read read;
    std::string fault;
  } cases[] = {
      {"-1", integer, "files[1].at: -1 is negative"},
      {"1.5", integer, "files[1].at: 1.5 is not a whole number"},
      {"1e3", integer, "files[1].at: 1000.0 is out of range (at most 255)"},
      {"256", integer, "files[1].at: 256 is out of range (at most 255)"},
      {"\"0x100\"", integer, "files[1].at: '0x100' is out of range (at most 0xFF)"},
      {"\"ten\"", integer, "files[1].at: 'ten' is not a number (decimal, or hex after 0x)"},
      {"true", integer, "files[1].at: expected a number, got true"},
      {"\"6F2B9C41-7D3E\"", guid,
       "name: not a GUID: \"6F2B9C41-7D3E\" (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)"},
      {"7", guid, "name: expected a GUID string, got 7"},
      {"[1, 2]", fields, "volumes[0]: expected an object, got [1,2]"},
      {R"({"fv": "a.fv", "bsae": 1})", fields,
       "volumes[0].bsae: unknown field (expected one of: layout, fv, base)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.read(Json::parse(c.json)), c.fault);
  }
  EXPECT_EQ(error(ReadString(Json::parse("3"), "")), "expected a string, got 3");
  EXPECT_EQ(error(ReadBool(Json::parse("\"yes\""), Member("", "top"))),
            "top: expected true or false, got \"yes\"");
}

}  // namespace
}  // namespace kiv::json
