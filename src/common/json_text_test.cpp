#include "common/json_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/json_record.h"

namespace {

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(JsonText, ParsesValuesOfEveryKind) {
  auto v = json_text::parse(
      " {\"b\":[1,-2,1.50,1e2,18446744073709551615,18446744073709551616],"
      "\"a\":\"x\\u00e9\\ud83d\\ude00\\n\",\"c\":null,\"d\":true} ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(json_write::compact(*v),
            "{\"a\":\"x\xC3\xA9\xF0\x9F\x98\x80\\n\",\"b\":[1,-2,1.5,100.0,18446744073709551615,"
            "1.8446744073709552e+19],\"c\":null,\"d\":true}");
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
}

TEST(JsonText, RefusesWithPlace) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"nul!", "expected ident at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      // A surrogate escape that is not half of a pair names no character; the error points at
      // the end of the escape that stands alone.
      {"\"\\udc00\"", "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\ud83d\"", "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\ud83dx\"", "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\ud83d\\ud83d\"", "lone surrogate in \\u escape at line 1 column 7"},
      {"\"\\ud83d", "EOF while parsing a string at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"// c\n{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = json_text::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(JsonText, ByteOrderMarkOnlyWhenStripped) {
  EXPECT_TRUE(json_text::parse(json_text::strip_bom("\xEF\xBB\xBF{}")));
  EXPECT_EQ(json_text::strip_bom("{}"), "{}");
}

TEST(JsonText, NestingIsCapped) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json_text::parse(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = json_text::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input must fail the same way rather than exhaust the stack.
  EXPECT_FALSE(json_text::parse(std::string(1'000'000, '[')));
}

TEST(JsonText, NumbersBeyondDoublesUnderflowToZeroAndOverflowIsRefused) {
  const std::string zeros300(300, '0'), zeros400(400, '0'), zeros500(500, '0');
  struct Case {
    std::string text;
    std::string read;  // the value written back, or the error
  };
  const Case cases[] = {
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0." + zeros400 + "1", "0.0"},
      {"-0." + zeros400 + "1", "-0.0"},
      {"0." + zeros400 + "12345e-3", "0.0"},
      {"0.1e-99999999999999999999999", "0.0"},
      {"2e-324", "0.0"},
      {"3e-324", "5e-324"},
      {"0e99999", "0.0"},
      {"0." + zeros400 + "1e+100", "1e-301"},
      {"-1" + zeros400 + "e-500", "-1e-100"},
      {"1" + zeros300 + ".5", "1e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"1" + zeros400, "number out of range at line 1 column 401"},
      {"1" + zeros400 + ".5", "number out of range at line 1 column 403"},
      {"1" + zeros500 + "e-10", "number out of range at line 1 column 505"},
      {"0." + zeros400 + "1e800", "number out of range at line 1 column 407"},
      {"1e99999999999999999999999", "number out of range at line 1 column 25"},
  };
  for (const auto& c : cases) {
    const auto v = json_text::parse(c.text);
    EXPECT_EQ(v ? json_write::compact(*v) : v.error().text(), c.read) << c.text.substr(0, 40);
  }
}

TEST(JsonText, DuplicateKeysPerCaller) {
  auto last = json_text::parse("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], 2);
  auto refused =
      json_text::parse("{\"a\":1,\"a\":2}", {.duplicates = json_text::Duplicates::refuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "duplicate key `a` at line 1 column 10");
}

// Where a value ends, found without reading it: the span a caller then reads or judges alone.
TEST(JsonText, ValueEndDelimitsWithoutReading) {
  constexpr std::size_t npos = std::string_view::npos;
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t end;
  };
  const Case cases[] = {
      {R"("a\"b",1)", 0, 6},                 // a string ends at its unescaped quotation mark
      {R"("a,b]" x)", 0, 6},                 // separators inside a string do not end it
      {R"(k "v\\" w)", 2, 7},                // an escaped reverse solidus does not escape it
      {R"([1,[2,"]"],{"k":{}}] ,)", 0, 20},  // nested brackets balance
      {"123, 4", 0, 3},                      // a scalar ends at a separator
      {"true ", 0, 4},                       // or at white space
      {"-1.5}", 0, 4},                       // or at the bracket that closes its container
      {"null", 0, 4},                        // or at the end of the text
      {R"(12"k":1)", 0, 2},                  // or at a quotation mark right after it
      // A number or a literal ends at the first byte that cannot continue it, white space of any
      // kind included; anything else at a separator, a bracket or a quotation mark.
      {"1\xEF\xBB\xBF,", 0, 1},
      {"-1.5e+3\xE3\x80\x80", 0, 7},
      {"2\x0B", 0, 1},
      {"12x,", 0, 2},
      {"1.2.3", 0, 3},
      {"1.e5", 0, 2},
      {"1e,", 0, 2},
      {"-,", 0, 1},
      {"01,", 0, 2},
      {"null\xC2\xA0", 0, 4},
      {"nullx", 0, 4},
      {"nul\xC2\xA0", 0, 3},
      {"tx", 0, 1},
      {"x\xC2\xA0y,", 0, 4},
      {"x[1]", 0, 1},
      {"x: 42", 3, 5},            // from any offset
      {"[1,{\"k\":2}", 0, npos},  // a bracket still open at the end
      {R"("open)", 0, npos},      // a string still open at the end
      {R"(["a\")", 0, npos},      // an escaped quotation mark does not close it
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::value_end(c.text, c.at), c.end) << c.text;
  EXPECT_EQ(json_text::skip_space(" \t\r\n x", 0), 5u);
  EXPECT_EQ(json_text::skip_space("  ", 1), 2u);
  EXPECT_FALSE(json_text::is_space('\f'));
}

// The delimiter carries its state between pieces: however a text is cut, the value ends where
// `value_end` finds it in the whole text.
TEST(JsonText, ValueDelimiterFindsTheSameEndInPieces) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::string_view texts[] = {
      R"("a\"b",1)",
      R"("a\\",1)",
      R"([1,[2,"]"],{"k":{}}] ,)",
      "123, 4",
      "true ",
      "-1.5}",
      "null",
      R"(["a\")",
      R"({"k":"\\\"}"}x)",
      "[[]]]",
      "\"open",
      R"(1"x")",
      "-1.5e+3\xE3\x80\x80",
      "nul\xC2\xA0",
      "01,",
      "x\xC2\xA0y,",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    const std::size_t whole = json_text::value_end(text, 0);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      json_text::ValueDelimiter delimiter;
      std::size_t end = delimiter.feed(text.substr(0, cut));
      if (end == npos) {
        end = delimiter.feed(text.substr(cut));
        if (end != npos) end += cut;
      }
      if (end == npos && delimiter.closed()) end = text.size();
      EXPECT_EQ(end, whole) << "cut at " << cut;
    }
  }
}

// Members picked from an object whose text comes in pieces: the whole text at once, or byte by
// byte, picks the same members.
TEST(JsonText, MemberPickerKeepsOnlyTheWantedMembers) {
  using Members = std::map<std::string, std::string>;
  const std::string long_value = "[" + std::string(100, '1') + "]";
  struct Case {
    std::string text;
    std::optional<Members> picked;
  };
  const Case cases[] = {
      {R"({"method":"m","params":{"id":1,"x":[{"}":"]"}]},"id":7})",
       Members{{"id", "7"}, {"method", R"("m")"}}},
      {R"( { "id" : "a\"b" , "\u0069d" : 2.50 } trailing)", Members{{"id", "2.50"}}},
      {R"({"x":)" + long_value + R"(,"id":[1, {"b":2}]})", Members{{"id", R"([1, {"b":2}])"}}},
      {"{}", Members{}},
      {R"({"id":1e400,"other":"\ud83d"})", Members{{"id", "1e400"}}},
      {R"({"id":tru})", Members{{"id", "tru"}}},
      {R"({"id":[1})", Members{{"id", "[1}"}}},
      // Keys the reader refuses are passed over, before and after the wanted ones.
      {R"({"a\ud83d":1})", Members{}},
      {"{\"\\udc00\":[1],\"id\":2,\"b\\q\":3,\"method\":\"m\",\"c\x01\":{\"id\":4}}",
       Members{{"id", "2"}, {"method", R"("m")"}}},
      // A text that ends before its closing brace keeps the members told apart by then; a wanted
      // value cut off by the end is not there, whatever the same key held before.
      {R"({"id":1,"method":"m")", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":1,"method":"m", )", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":1,"method":"m","i)", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":12)", Members{{"id", "12"}}},
      {R"({"id":1,"method":)", Members{{"id", "1"}}},
      {R"({"id":1,"method":"m","id":"x)", Members{{"method", R"("m")"}}},
      {R"({"id":1,"method":"m","id")", Members{{"method", R"("m")"}}},
      {R"({"id":[1,2)", Members{}},
      {"{", Members{}},
      // A trailing comma, a member without a value and a missing comma are passed over as such;
      // a value that is missing leaves its key without one, whatever it held before.
      {R"({"id":1,"method":"m",})", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":1 "method":"m"})", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":1"method":"m"})", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":"a""method":"m"})", Members{{"id", R"("a")"}, {"method", R"("m")"}}},
      {R"({"id":[1]"method":"m"})", Members{{"id", "[1]"}, {"method", R"("m")"}}},
      {R"({"id":,"method":"m"})", Members{{"method", R"("m")"}}},
      {R"({"id":1,"method":"m","id":})", Members{{"method", R"("m")"}}},
      // Any other break of the grammar ends the members, as the end of the text does.
      {R"({"id":1,"method":"m"] "x":1})", Members{{"id", "1"}, {"method", R"("m")"}}},
      {R"({"id":1 x,"method":"m"})", Members{{"id", "1"}}},
      {R"({"id":1,"method" "m"})", Members{{"id", "1"}}},
      {R"({"id":1,"id" 2})", Members{}},
      {R"({"id":1,"id":])", Members{}},
      {R"({"a\ud83d" 1,"id":2})", Members{}},
      {R"({"id":1,7:2,"method":"m"})", Members{{"id", "1"}}},
      // White space of any kind and byte-order marks before the object and between its tokens
      // are passed over.
      {"\xEF\xBB\xBF{\"id\":1}", Members{{"id", "1"}}},
      {"\xC2\xA0 \xE3\x80\x80\x0B\xEF\xBB\xBF\t{\"id\":1}", Members{{"id", "1"}}},
      {"{\xEF\xBB\xBF\"id\":1,\"method\":\"m\"}", Members{{"id", "1"}, {"method", R"("m")"}}},
      {"{\xC2\xA0\"id\":1,\"method\":\"m\"}", Members{{"id", "1"}, {"method", R"("m")"}}},
      {"{\"id\"\xC2\xA0:1,\"method\":\"m\"}", Members{{"id", "1"}, {"method", R"("m")"}}},
      {"{\"id\":\xC2\xA0"
       "1,\"method\":\"m\"}",
       Members{{"id", "1"}, {"method", R"("m")"}}},
      {"{\"id\":1\xEF\xBB\xBF,\"method\":\"m\"}", Members{{"id", "1"}, {"method", R"("m")"}}},
      {"{\"id\":1\xE3\x80\x80,\"method\":\"m\"}", Members{{"id", "1"}, {"method", R"("m")"}}},
      {"{\"id\"\xE2\x80\x83:\xE3\x80\x80\"a\"\xE2\x80\xA9,\xC2\x85\"method\"\x0C:"
       "\x0B\"m\"\xEF\xBB\xBF}",
       Members{{"id", R"("a")"}, {"method", R"("m")"}}},
      {"{\"method\":\"m\"\xE1\x9A\x80\"id\":2}", Members{{"id", "2"}, {"method", R"("m")"}}},
      {"{\"id\":null\xE2\x80\xAF,\"method\":\"m\"}", Members{{"id", "null"}, {"method", R"("m")"}}},
      // A number ends at the first byte that cannot continue it, a literal after its last letter.
      {"{\"id\":-1.5e+3\xC2\xA0,\"method\":\"m\"}",
       Members{{"id", "-1.5e+3"}, {"method", R"("m")"}}},
      {R"({"id":1e,"method":"m"})", Members{{"id", "1e"}, {"method", R"("m")"}}},
      {R"({"id":01,"method":"m"})", Members{{"id", "01"}, {"method", R"("m")"}}},
      {"{\"id\":nul\xC2\xA0,\"method\":\"m\"}", Members{{"id", "nul"}, {"method", R"("m")"}}},
      // One that a character other than white space or punctuation follows at once ran on: its
      // text goes on to that character, which breaks the grammar. A string, an array or an object
      // ends with a byte of its own, and punctuation out of place breaks the grammar after a value.
      {R"({"id":12x,"method":"m"})", Members{{"id", "12x"}}},
      {R"({"id":0x10,"method":"m"})", Members{{"id", "0x"}}},
      {R"({"id":1.2.3,"method":"m"})", Members{{"id", "1.2."}}},
      {R"({"id":19.5.5,"method":"m"})", Members{{"id", "19.5."}}},
      {R"({"id":1e5-2,"method":"m"})", Members{{"id", "1e5-"}}},
      {R"({"id":truex,"method":"m"})", Members{{"id", "truex"}}},
      {R"({"id":null0,"method":"m"})", Members{{"id", "null0"}}},
      {"{\"id\":1\xC3\xA9,\"method\":\"m\"}", Members{{"id", "1\xC3\xA9"}}},
      {R"({"id":"a"x,"method":"m"})", Members{{"id", R"("a")"}}},
      {R"({"id":[1]x,"method":"m"})", Members{{"id", "[1]"}}},
      {R"({"id":1]})", Members{{"id", "1"}}},
      {R"({"id":1:2,"method":"m"})", Members{{"id", "1"}}},
      {R"({"id":1{})", Members{{"id", "1"}}},
      // Only the value just delimited can run on, and only a wanted one is kept.
      {R"({"id":1"x":2y,"method":"m"})", Members{{"id", "1"}}},
      {R"({"id":1,"x":2y,"method":"m"})", Members{{"id", "1"}}},
      {R"({"method":"m","id":7,"x":truey})", Members{{"id", "7"}, {"method", R"("m")"}}},
      // A character that is no white space stands where a token was due: a value begins with it,
      // anywhere else it breaks the grammar. So does a character cut off by an ASCII byte.
      {"{\"id\":\xC3\xA9,\"method\":\"m\"}", Members{{"id", "\xC3\xA9"}, {"method", R"("m")"}}},
      {"{\"id\":\xC3,\"method\":\"m\"}", Members{{"id", "\xC3"}, {"method", R"("m")"}}},
      {"{\xC3\xA9\"id\":1}", Members{}},
      {"{\"id\"\xE2\x80\x8B:1}", Members{}},
      {"{\"id\"\xE2\x80:1}", Members{}},
      {"{\"id\":1\xE2\x80\x8B,\"method\":\"m\"}", Members{{"id", "1\xE2\x80\x8B"}}},
      {"{\"id\":1\xE3\x80", Members{{"id", "1"}}},
      {"{\"id\":\xE3\x80\x80", Members{}},
      // Members that cannot be told apart, or no object at all.
      {"", std::nullopt},
      {" ", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"x{\"id\":1}", std::nullopt},
      {"\xE2\x80\x8B{\"id\":1}", std::nullopt},  // a zero-width space is no white space
      {"\xC2 {\"id\":1}", std::nullopt},
      {"\xEF\xBB{\"id\":1}", std::nullopt},
      // A wanted value or a key longer than the limit.
      {R"({"id":)" + long_value + "}", std::nullopt},
      {R"({")" + std::string(100, 'k') + R"(":1,"id":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json_text::MemberPicker whole({"id", "method"}, 64);
    whole.feed(c.text);
    EXPECT_EQ(whole.members(), c.picked);
    json_text::MemberPicker bytes({"id", "method"}, 64);
    for (const char b : c.text) bytes.feed(std::string_view(&b, 1));
    EXPECT_EQ(bytes.members(), c.picked);
  }
}

// A wanted key is named once it has been read, whatever becomes of its value: cut off, missing or
// followed by a break.
TEST(JsonText, MemberPickerTellsTheKeysItSaw) {
  struct Case {
    std::string text;
    bool named;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"content":[{"text":"cut)", true},
      {R"({"id":1,"result":)", true},
      {R"({"id":1,"result")", true},
      {R"({"id":1,"result":})", true},
      {R"({"id":1 "result":[1,2] x)", true},
      {R"({"result":1e400,"id":1})", true},
      {R"({"id":1,"resu)", false},
      {R"({"id":1,"params":{"result":1})", false},
      {R"({"id":1,"x":""result":1"})", false},
      {R"({"id":1 x "result":1})", false},
      {R"([{"result":1}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json_text::MemberPicker whole({"id", "result"}, 64);
    whole.feed(c.text);
    EXPECT_EQ(whole.named("result"), c.named);
    EXPECT_FALSE(whole.named("method"));
    json_text::MemberPicker bytes({"id", "result"}, 64);
    for (const char b : c.text) bytes.feed(std::string_view(&b, 1));
    EXPECT_EQ(bytes.named("result"), c.named);
  }
}

// Numbers read with their texts recorded come back as written, wherever they stand; the rest of
// the layout is that of the plain indented writer.
TEST(JsonText, NumberTextsGiveEveryNumberBackAsWritten) {
  const std::string text =
      R"({"big":123456789012345678901234567890,"list":[1.10,1e5,-0,1E+2,0.0000],)"
      R"("a/b~c":{"n":18446744073709551616},"tiny":1e-400,"same":1,"same":2.50})";
  json_text::NumberTexts numbers;
  auto read = json_text::parse(text, {.number_texts = &numbers});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(numbers, (json_text::NumberTexts{{"/big", "123456789012345678901234567890"},
                                             {"/list/0", "1.10"},
                                             {"/list/1", "1e5"},
                                             {"/list/2", "-0"},
                                             {"/list/3", "1E+2"},
                                             {"/list/4", "0.0000"},
                                             {"/a~1b~0c/n", "18446744073709551616"},
                                             {"/tiny", "1e-400"},
                                             {"/same", "2.50"}}));
  // The value read is the one read without the texts.
  EXPECT_EQ(*read, *json_text::parse(text));
  EXPECT_EQ(json_write::pretty_with_numbers(*read, numbers),
            "{\n"
            "  \"a/b~c\": {\n"
            "    \"n\": 18446744073709551616\n"
            "  },\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"list\": [\n"
            "    1.10,\n"
            "    1e5,\n"
            "    -0,\n"
            "    1E+2,\n"
            "    0.0000\n"
            "  ],\n"
            "  \"same\": 2.50,\n"
            "  \"tiny\": 1e-400\n"
            "}");

  // A number changed or moved since the reading, or one added, is written from its value.
  nlohmann::json changed = *read;
  changed["big"] = 5;
  changed["list"].erase(0);
  changed["added"] = 1.5;
  const std::string rewritten = json_write::pretty_with_numbers(changed, numbers);
  EXPECT_NE(rewritten.find("\"big\": 5,"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("\"list\": [\n    100000.0,\n    0,\n    100.0,\n    0.0\n  ]"),
            std::string::npos)
      << rewritten;
  EXPECT_NE(rewritten.find("\"added\": 1.5,"), std::string::npos) << rewritten;

  // Without recorded texts the output is the plain writer's, byte for byte.
  const nlohmann::json plain[] = {
      nlohmann::json::parse(R"({"e":{},"l":[],"n":[1,-2,1.5,1e300,null,true],"s":"q\"\u0001é"})"),
      nlohmann::json::parse(R"([[[]],{"k":[{}]},"x"])"),
      nlohmann::json(3.25),
      nlohmann::json::object(),
  };
  for (const auto& value : plain) {
    for (const int indent : {2, 4, 0, -1}) {
      EXPECT_EQ(json_write::pretty_with_numbers(value, {}, indent),
                json_write::pretty(value, indent))
          << indent;
    }
  }
  EXPECT_EQ(json_write::pretty_with_numbers(*read, {}), json_write::pretty(*read));
  // A negative indent writes compact text, the recorded numbers still as written.
  EXPECT_EQ(json_write::pretty_with_numbers(*read, numbers, -1),
            R"({"a/b~c":{"n":18446744073709551616},"big":123456789012345678901234567890,)"
            R"("list":[1.10,1e5,-0,1E+2,0.0000],"same":2.50,"tiny":1e-400})");
}

// A recorded text stands for its number only while the place holds a number of the same kind
// (integer, unsigned, float) with exactly the same value; otherwise the value is written.
TEST(JsonText, NumberTextsStandOnlyForTheSameKindAndValue) {
  struct Case {
    std::string_view text;  // as read
    nlohmann::json now;     // the value at its place when written
    std::string_view written;
  };
  const Case cases[] = {
      {"1.0", 1.0, "1.0"},
      {"1.0", std::int64_t{1}, "1"},
      {"1.0", std::uint64_t{1}, "1"},
      {"1", 1.0, "1.0"},
      {"1e2", 100.0, "1e2"},
      {"1e2", std::int64_t{100}, "100"},
      // Integers that meet a float as doubles, here at 2^53 where 2^53 + 1 rounds to it.
      {"9007199254740992.0", std::int64_t{9007199254740993}, "9007199254740993"},
      {"9007199254740992.0", std::uint64_t{9007199254740993}, "9007199254740993"},
      {"9007199254740992", 9007199254740992.0, "9.007199254740992e+15"},
      // An unsigned integer past the signed range and the signed integer of the same bits.
      {"18446744073709551615", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"18446744073709551615", std::int64_t{-1}, "-1"},
      // Zero and negative zero.
      {"-0", std::int64_t{0}, "-0"},
      {"-0", std::uint64_t{0}, "0"},
      {"-0", -0.0, "-0.0"},
      {"-0.0", -0.0, "-0.0"},
      {"-0.0", 0.0, "0.0"},
      {"0.0", -0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " -> " + c.now.dump());
    json_text::NumberTexts numbers;
    ASSERT_TRUE(json_text::parse("[" + std::string(c.text) + "]", {.number_texts = &numbers}));
    const nlohmann::json now = nlohmann::json::array({c.now});
    EXPECT_EQ(json_write::pretty_with_numbers(now, numbers),
              "[\n  " + std::string(c.written) + "\n]");
  }
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  const nlohmann::json v = {{"m", "q\"b\\/\x01\x1f\b\f\n\r\t\xE2\x80\x9C"}, {"bad", "\xFF"}};
  EXPECT_EQ(
      json_write::compact(v),
      "{\"bad\":\"\xEF\xBF\xBD\",\"m\":\"q\\\"b\\\\/\\u0001\\u001f\\b\\f\\n\\r\\t\xE2\x80\x9C\"}");
  nlohmann::json rec = {{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}};
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = json_write::ordered(rec["a"]);
  EXPECT_EQ(json_write::compact(ordered), "{\"z\":1,\"a\":{\"b\":2,\"y\":1}}");
  EXPECT_EQ(json_write::pretty(ordered),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"b\": 2,\n    \"y\": 1\n  }\n}");
}

// A small record set in the shape of an answer with a nested error.
constexpr json_record::Member kErrorMembers[] = {
    {"code", json_record::Kind::string, true},
    {"message", json_record::Kind::string, true},
    {"details", json_record::Kind::any, false},
};
constexpr json_record::Spec kError{"ResponseError", kErrorMembers};
constexpr json_record::Member kAnswerMembers[] = {
    {"ok", json_record::Kind::boolean, true},
    {"data", json_record::Kind::any, false},
    {"error", json_record::Kind::record, false, &kError},
};
constexpr json_record::Spec kAnswer{"Response", kAnswerMembers};
constexpr json_record::Member kShakeMembers[] = {
    {"version", json_record::Kind::u32, true},
    {"token", json_record::Kind::string, true},
};
constexpr json_record::Spec kShake{"Handshake", kShakeMembers, 1};

TEST(JsonRecord, Decodes) {
  struct Case {
    std::string_view text;
    std::string_view decoded;
  };
  const Case cases[] = {
      {"{\"ok\":true}", "{\"ok\":true}"},
      {"{\"ok\":true,\"data\":null,\"error\":null}\n", "{\"ok\":true}"},
      {"{\"x\":{\"deep\":[1]},\"ok\":false,\"error\":{\"message\":\"m\",\"code\":\"C\"}}",
       "{\"error\":{\"code\":\"C\",\"message\":\"m\"},\"ok\":false}"},
      {"[true,{\"b\":1,\"a\":2},null]", "{\"data\":{\"a\":2,\"b\":1},\"ok\":true}"},
      {"[false,null,[\"C\",\"m\",null]]",
       "{\"error\":{\"code\":\"C\",\"message\":\"m\"},\"ok\":false}"},
  };
  for (const auto& c : cases) {
    auto v = json_record::decode(c.text, kAnswer);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(json_write::compact(*v), c.decoded) << c.text;
  }
  auto shake = json_record::decode("[3]", kShake);
  ASSERT_TRUE(shake);
  EXPECT_EQ((*shake)["version"], 3);
}

TEST(JsonRecord, Refuses) {
  struct Case {
    std::string_view text;
    const json_record::Spec* spec;
    std::string_view error;
  };
  const Case cases[] = {
      {"{\"data\":1}", &kAnswer, "missing field `ok` at line 1 column 10"},
      {"{\"ok\":true,\"ok\":true}", &kAnswer, "duplicate field `ok` at line 1 column 15"},
      {"{\"ok\":1}", &kAnswer, "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"{\"ok\":null}", &kAnswer, "invalid type: null, expected a boolean at line 1 column 10"},
      {"{\"ok\":false,\"error\":{}}", &kAnswer, "missing field `code` at line 1 column 22"},
      {"{\"ok\":false,\"error\":{\"code\":\"C\"}}", &kAnswer,
       "missing field `message` at line 1 column 32"},
      {"{\"ok\":false,\"error\":\"boom\"}", &kAnswer,
       "invalid type: string \"boom\", expected struct ResponseError at line 1 column 26"},
      {"{\"ok\":true,\"x\":[1,}", &kAnswer, "expected value at line 1 column 19"},
      {"[true,null]", &kAnswer,
       "invalid length 2, expected struct Response with 3 elements at line 1 column 11"},
      {"[true,null,null,1]", &kAnswer, "trailing characters at line 1 column 16"},
      {"{\"ok\":true} {}", &kAnswer, "trailing characters at line 1 column 13"},
      {"5", &kAnswer, "invalid type: integer `5`, expected struct Response at line 1 column 1"},
      {"{\"version\":-1,\"token\":\"t\"}", &kShake,
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"version\":4294967296}", &kShake,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"version\":3.5}", &kShake,
       "invalid type: floating point `3.5`, expected u32 at line 1 column 14"},
      {"{}", &kShake, "missing field `version` at line 1 column 2"},
      {"[]", &kShake,
       "invalid length 0, expected struct Handshake with 2 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = json_record::decode(c.text, *c.spec);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

}  // namespace
