// The depth-limited JSON parser that every text from outside goes through.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

// The inner value sits inside the brackets and adds no level: arrays(2) is [[1]].
std::string arrays(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Wraps from the inside out: objects(2) is {"k":{"k":1}}, and objects(0) is the bare 1.
std::string objects(size_t depth) {
  std::string text = "1";
  for (size_t i = 0; i < depth; ++i) text = R"({"k":)" + text + "}";
  return text;
}

// Pins the default limit from both sides: 64 levels pass and 65 do not, whichever brackets make
// them. The siblings case reaches 64 three times over, so a closed bracket must give its level
// back. The unclosed case must complain of depth rather than of the missing end, so the refusal
// has to come while reading.
TEST(ParseJSON, NestingUpToTheLimitOnly) {
  const std::string too_deep = "nested deeper than 64 levels";
  struct Case {
    std::string name, text;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"64 arrays", arrays(64), ""},
      {"65 arrays", arrays(65), too_deep},
      {"64 objects", objects(64), ""},
      {"65 objects", objects(65), too_deep},
      {"arrays and objects mixed, 64", "[" + objects(63) + "]", ""},
      {"arrays and objects mixed, 65", "[" + objects(64) + "]", too_deep},
      {"siblings each 63 deep under one array", "[" + arrays(63) + "," + arrays(63) + "," + arrays(63) + "]", ""},
      {"300000 levels", arrays(300000), too_deep},
      {"300000 levels, never closed", std::string(300000, '['), too_deep},
      {"deep inside a string is text", R"([")" + std::string(1000, '[') + R"("])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseJSON(c.text);
      // Reached only when the parse succeeded, so it fails for a case that expected a refusal.
      EXPECT_EQ(c.refusal, "");
    } catch (const JSONError& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

// The outermost container counts as level 1, so a limit of 0 leaves room for bare scalars only.
TEST(ParseJSON, LimitIsTheCallers) {
  EXPECT_EQ(parseJSON(R"({"a":1})", 1)["a"], 1);
  EXPECT_THROW(parseJSON(R"({"a":[]})", 1), JSONError);
  EXPECT_EQ(parseJSON("7", 0), 7);
  EXPECT_THROW(parseJSON("[]", 0), JSONError);
}

TEST(ParseJSON, ValuesAndComplaints) {
  // The value of c is the largest unsigned 64-bit integer; it fits neither a signed one nor,
  // exactly, a double.
  auto value = parseJSON(R"({"a":[1,2.5,"x",true,null,{"b":{}}],"c":18446744073709551615})");
  EXPECT_EQ(value["a"][1], 2.5);
  EXPECT_EQ(value["a"][5]["b"], nlohmann::json::object());
  EXPECT_EQ(value["c"].get<uint64_t>(), 18446744073709551615ull);

  // The third argument set to false lets text follow the first complete value; by default that is
  // an error.
  EXPECT_EQ(parseJSON("{} trailing", kMaxJSONDepth, false), nlohmann::json::object());
  EXPECT_THROW(parseJSON("{} trailing"), JSONError);

  for (const std::string bad : {"", "{", "{\"token\": kiv_secret}", "[1,]"}) {
    SCOPED_TRACE(bad);
    try {
      parseJSON(bad);
      ADD_FAILURE() << "accepted";
    } catch (const JSONError& e) {
      // The JSON library's own messages begin with this tag and quote the input last read, so
      // passing one on unchanged would fail here.
      std::string why = e.what();
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(why.find("[json.exception"), std::string::npos) << why;
      EXPECT_EQ(why.find("kiv_secret"), std::string::npos) << "the complaint never repeats the text: " << why;
    }
  }
}

}  // namespace
}  // namespace kiv
