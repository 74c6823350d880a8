// The JSON text written directly (and the stored texts copied into it) must be byte for byte
// what encoding the decoded value with toJSON gives, whatever the stored text holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/events.hpp"
#include "store/json_text.hpp"
#include "store/messages.hpp"
#include "store/resume.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Values of the kinds payloads hold, each encoded by toJSON.
std::vector<json> sampleValues() {
  return {
      json::object(),
      json::array(),
      {{"id", 7}, {"thread", 7}, {"kind", "note"}, {"reply_to", nullptr}, {"preview", "status 1: passed"}},
      {{"path", "src/a b/ü.txt"}, {"version", 3}, {"deleted", false}, {"flag", true}},
      {{"text", "quote \" backslash \\ slash / tab \t newline \n cr \r ff \f bs \b nul " + std::string(1, '\0')}},
      {{"controls", std::string("\x01\x1f\x7f", 3)}},
      {{"html", "<b>a & b</b> > c"}},
      {{"unicode", "héllo wörld ☃ 日本語 😀 \xF4\x8F\xBF\xBF"}},
      {{"big", std::numeric_limits<int64_t>::max()}, {"small", std::numeric_limits<int64_t>::min()}},
      {{"unsigned", std::numeric_limits<uint64_t>::max()}, {"zero", 0}, {"minus", -1}},
      {{"floats", {0.1, 1.5, -0.0, 1.0, 3.141592653589793, 1e300, 5e-324, 123456789.125, -2.5e-7}}},
      {{"ts", 1765843200.123456}},
      {{"nested", {{"b", {{"d", {1, 2, {{"e", nullptr}}}}, {"c", "x"}}}, {"a", json::array()}}}},
      {{"é", 1}, {"z", 2}, {"a", 3}, {"Z", 4}, {"aa", 5}, {"a b", 6}},
      {{"key<with>&", 1}, {"key\"quote", 2}, {"key\nline", 3}},
      {{"options", {"yes", "no", "maybe <later>"}}, {"deadline", 1765843200.5}},
      {{"invalid", std::string("ab\xC3(cd\xFF\xFE", 8)}},
      json(nullptr),
      json(true),
      json(42),
      json("just a string"),
      json::parse(nested(64)),
  };
}

// Texts that no toJSON wrote, or that do not decode: what they stand for must still come out.
std::vector<std::string> strayTexts() {
  return {
      "", " ", "{", "[1,]", "{\"a\":1,}", "nul", "{} ", " {}", "{\"a\": 1}", "{\"b\":1,\"a\":2}",
      "{\"a\":1,\"a\":2}", "[\"\\u00e9\"]", "[\"\\/\"]", "[\"\\u003C\"]", "[\"\\u0041\"]", "[\"\\ud83d\\ude00\"]",
      "[\"<\"]", "[\"&\"]", "[\"\x01\"]", "[1E5]", "[1.50]", "[1e5]", "[-0]", "[0.0]", "[-0.0]", "[01]",
      "[12345678901234567890123]", "[18446744073709551615]", "[-9223372036854775808]", "[123456789012345678]",
      "[1.]", "[.5]", "[1e400]", "[\"\xC3\"]", "[\"\xC0\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xE2\x98\"]", "{\"\\u0061\":1}", "{\"a\\\"b\":1,\"a\":2}", nested(65), nested(64), "[]x", "{}{}",
      "\"text\"", "[\"a\",\"b\"]", "[\"a\", \"b\"]", "[\"a\",1]", "[true,false,null]", "{\"a\":[1,{\"b\":\"c\"}]}",
  };
}

TEST(JsonText, StoredTextsComeOutAsDecodingAndEncodingGives) {
  std::vector<std::string> texts;
  for (const auto& v : sampleValues()) texts.push_back(toJSON(v));
  for (const auto& t : strayTexts()) texts.push_back(t);
  for (const auto& text : texts) {
    SCOPED_TRACE("text " + text);
    json fallback = {{"fallback", true}};
    std::string expected = toJSON(fromJSON(text, fallback));
    EXPECT_EQ(JsonText().stored(text, fallback).text(), expected);
    if (isCanonicalJSON(text)) EXPECT_EQ(text, expected);
    json object = fromJSON(text, json::object());
    EXPECT_EQ(JsonText().storedObject(text).text(), toJSON(object.is_object() ? object : json::object()));
    // Inside arrays and objects, after other members, the separators stay right.
    JsonText inside;
    inside.open('[').num(int64_t{1}).stored(text, fallback).open('{').key("k").stored(text, fallback).close('}');
    inside.close(']');
    EXPECT_EQ(inside.text(), "[1," + expected + ",{\"k\":" + expected + "}]");
  }
}

TEST(JsonText, WhatToJSONWritesIsCanonical) {
  // Keys with escapes are left to the decoder; everything else toJSON writes is copied as is.
  for (const auto& v : sampleValues()) {
    std::string text = toJSON(v);
    SCOPED_TRACE(text);
    bool escaped_key = v.is_object() && v.contains("key<with>&");
    bool invalid = v.is_object() && v.contains("invalid");
    if (!escaped_key && !invalid) EXPECT_TRUE(isCanonicalJSON(text));
  }
  for (const std::string& text : std::vector<std::string>{"{\"a\": 1}", "{\"b\":1,\"a\":2}", "[\"\\u00e9\"]", "[1.50]", "[-0]", "[\"<\"]",
                                 "[12345678901234567890123]", nested(65), "[\"\xC0\x80\"]", "{}{}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isCanonicalJSON(text));
  }
}

TEST(JsonText, ScalarsAreWrittenAsToJSONWritesThem) {
  std::vector<std::string> strings = {"", "plain", "é ☃ 😀", "<>&", "\"\\/", std::string("\0\x01\x1f\x7f", 4),
                                      "\xC3(", "\xFF", "ab\xE2\x98", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xC2\x80"};
  std::string every;
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  strings.push_back(every);
  for (int c = 0; c < 128; ++c) strings.push_back(std::string(1, static_cast<char>(c)));
  for (const auto& s : strings) {
    SCOPED_TRACE("string " + json(s).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(JsonText().str(s).text(), toJSON(json(s)));
    EXPECT_EQ(JsonText().open('{').name(s).num(int64_t{1}).close('}').text(), toJSON(json{{s, 1}}));
  }
  for (double d : {0.0, -0.0, 1.0, 0.1, 1e21, 1e-7, 1765843200.123456, 5e-324, 1.7976931348623157e308,
                   std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(JsonText().num(d).text(), toJSON(json(d)));
  }
  for (int64_t i : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})
    EXPECT_EQ(JsonText().num(i).text(), toJSON(json(i)));
  EXPECT_EQ(JsonText().strings({"a", "<b>", "é"}).text(), toJSON(json({"a", "<b>", "é"})));
}

TEST(JsonText, PlainStringListsReadAsTheDecoderReadsThem) {
  for (const std::string& text : std::vector<std::string>{"[]", "[\"a\"]", "[\"*\"]", "[\"a\",\"b-c.d_e\"]", "[\"\"]", "[\"a b\",\"c\"]"}) {
    SCOPED_TRACE(text);
    auto plain = plainStringList(text);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(json(*plain), fromJSON(text));
  }
  for (const std::string& text : std::vector<std::string>{"", "[", "[\"a\" ,\"b\"]", "[\"a\",]", "[1]", "[\"\\u0061\"]", "[\"é\"]", "[\"a\"] ",
                                 "[\"a\"\"b\"]", "{\"a\":1}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(plainStringList(text).has_value());
    std::vector<std::string> expected;
    json decoded = fromJSON(text);
    if (decoded.is_array())
      for (const auto& v : decoded)
        if (v.is_string()) expected.push_back(v.get<std::string>());
    EXPECT_EQ(fromJSONList(text), expected);
  }
}

TEST(JsonText, RecordsMatchTheirValueEncoding) {
  std::vector<std::string> payloads;
  for (const auto& v : sampleValues()) payloads.push_back(toJSON(v));
  for (const auto& t : strayTexts()) payloads.push_back(t);
  for (const auto& payload : payloads) {
    SCOPED_TRACE("payload " + payload);
    LoggedEvent logged;
    logged.event.Seq = 12345;
    logged.event.TS = 1765843200.25;
    logged.event.Actor = "ana<1>";
    logged.event.Kind = "msg.new";
    logged.event.Subject = "msg:7 é";
    logged.event.Recipients = {"*", "bo\"b"};
    logged.payload = payload;
    std::string record = logged.record();
    logged.decodePayload();
    EXPECT_EQ(record, toJSON(toJSONValue(logged.event)));
  }

  Message m;
  m.ID = 9;
  m.Thread = 3;
  m.From = "ana";
  m.To = {"bob", "cy<>"};
  m.Kind = "question";
  m.Body = "line one\nline \"two\" & <three> ☃ \xFF";
  m.TS = 1765843200.5;
  Message reply = m;
  reply.ReplyTo = 3;
  reply.To = {"*"};
  InboxResult inbox;
  inbox.Unread = 12;
  EXPECT_EQ(toJSONText(inbox), toJSON(toJSONValue(inbox)));
  inbox.Messages = {m, reply};
  EXPECT_EQ(toJSONText(inbox), toJSON(toJSONValue(inbox)));

  UnreadSummary summary;
  EXPECT_EQ(toJSONText(summary), toJSON(toJSONValue(summary)));
  summary.Unread = 3;
  summary.IDs = {4, 5, 6};
  summary.From = {{"ana", 2}, {"bö<b>", 1}};
  summary.Questions = 1;
  EXPECT_EQ(toJSONText(summary), toJSON(toJSONValue(summary)));

  Digest d;
  EXPECT_EQ(toJSONText(d), toJSON(toJSONValue(d)));
  d.Since = 10;
  d.SinceTS = 1765843200.75;
  d.Head = 30;
  d.Events = 18;
  d.Room = "the-room";
  d.Rules = "be kind <always> & \"brief\"";
  d.Online = {Presence{}};
  d.Online[0].Name = "bob";
  d.Unread = 2;
  d.Messages = {m, reply};
  d.VotesNeeded = {Proposal{}};
  d.Closed = {json{{"id", 1}, {"outcome", "yes"}}};
  d.Docs = {json{{"path", "a.md"}, {"version", 2}}, json{{"path", "b.md"}, {"version", nullptr}}};
  d.DocsTotal = 2;
  d.Files = {json{{"path", "f.bin"}, {"deleted", true}}};
  d.FilesTotal = 1;
  d.Tags = {json{{"tag", "v1"}, {"size", 10}}};
  d.LeasesMine = {Lease{}};
  d.LeasesOther = {Lease{}, Lease{}};
  d.Expired = {"lease-a", "lease<b>"};
  EXPECT_EQ(toJSONText(d), toJSON(toJSONValue(d)));
}

}  // namespace
}  // namespace kiv::store
