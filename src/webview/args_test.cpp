/*
 * Tests how command arguments are decoded: `Args::from_json` against a table of target types,
 * unreadable bodies, the nesting limit, bytes payloads, records and repeated keys, then
 * `scan_plain_byte_array`, `ArgsStream` and `parse_byte_array`. Most tests go through a helper
 * that reads key `k` of command `cmd` and renders the result, a value as JSON text or an error as
 * `error: ` plus its message, so each case compares one string. The streaming tests read every
 * body twice, whole with `Args::from_json` and streamed in pieces, and require identical
 * renderings of every key, which includes error words and byte positions.
 */
#include "webview/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>

namespace {

using nlohmann::json;
using wv::Args;
using wv::Bytes;

// Every case reads key `k` for command `cmd`, so each expected argument error begins with this
// prefix as `argument_error` formats it; errors about an unreadable body name only the command and
// do not use it.
const std::string kPrefix = "invalid args `k` for command `cmd`: ";

// Reads `k` from `body` as T and answers the value as JSON, or the error text.
template <class T>
std::string read(const std::string& body) {
  // The body is read when the Args are built, but a reading error only appears at the `get` on the
  // next line.
  auto args = Args::from_json("cmd", body);
  auto got = args.get<T>("k");
  if (!got) return "error: " + got.error();
  // The three optional types are unwrapped first so that an absent member renders as "absent",
  // which no JSON dump can produce; a null member of these types also renders as "absent".
  if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, std::optional<json>>) {
    return *got ? json(**got).dump() : "absent";
  } else {
    // Every other value is dumped as JSON, so bytes compare as array text such as "[0,1,255]" and
    // a double keeps its point, so 7 read as f64 shows as "7.0".
    return json(*got).dump();
  }
}

TEST(Args, TypesReadMembersByTheTable) {
  // A function pointer per case lets a single table mix target types, each row instantiating
  // `read` for its own T.
  struct Case {
    std::string (*reader)(const std::string&);
    const char* body;
    std::string expected;
  } cases[] = {
      {read<std::string>, R"({"k":"x"})", R"("x")"},
      {read<std::string>, R"({"k":5})",
       "error: " + kPrefix + "invalid type: integer `5`, expected a string"},
      {read<std::string>, R"({"k":null})",
       "error: " + kPrefix + "invalid type: null, expected a string"},
      {read<std::string>, R"({"k":[1,2]})",
       "error: " + kPrefix + "invalid type: sequence, expected a string"},
      {read<std::string>, R"({})", "error: " + kPrefix + "missing required key k"},
      {read<std::optional<std::string>>, R"({})", "absent"},
      {read<std::optional<std::string>>, R"({"k":null})", "absent"},
      {read<std::optional<std::string>>, R"({"k":"y"})", R"("y")"},
      {read<std::optional<std::string>>, R"({"k":true})",
       "error: " + kPrefix + "invalid type: boolean `true`, expected a string"},
      {read<bool>, R"({"k":false})", "false"},
      {read<bool>, R"({"k":0})",
       "error: " + kPrefix + "invalid type: integer `0`, expected a boolean"},
      {read<bool>, R"({"k":null})", "error: " + kPrefix + "invalid type: null, expected a boolean"},
      {read<std::optional<bool>>, R"({"k":null})", "absent"},
      {read<std::optional<bool>>, R"({"k":true})", "true"},
      // Window coordinates: any number, the fraction dropped, within i32; converting one that
      // does not fit would be undefined.
      {read<std::int32_t>, R"({"k":-3})", "-3"},
      {read<std::int32_t>, R"({"k":1.9})", "1"},
      {read<std::int32_t>, R"({"k":-1.9})", "-1"},
      {read<std::int32_t>, R"({"k":2147483647})", "2147483647"},
      {read<std::int32_t>, R"({"k":-2147483648})", "-2147483648"},
      {read<std::int32_t>, R"({"k":2147483647.5})", "2147483647"},
      {read<std::int32_t>, R"({"k":-2147483648.5})", "-2147483648"},
      {read<std::int32_t>, R"({"k":2e3})", "2000"},
      {read<std::int32_t>, R"({"k":1e10})",
       "error: " + kPrefix + "invalid value: floating point `10000000000.0`, expected i32"},
      {read<std::int32_t>, R"({"k":-1e10})",
       "error: " + kPrefix + "invalid value: floating point `-10000000000.0`, expected i32"},
      {read<std::int32_t>, R"({"k":2147483648.0})",
       "error: " + kPrefix + "invalid value: floating point `2147483648.0`, expected i32"},
      {read<std::int32_t>, R"({"k":1e308})",
       "error: " + kPrefix + "invalid value: floating point `1e+308`, expected i32"},
      {read<std::int32_t>, R"({"k":2147483648})",
       "error: " + kPrefix + "invalid value: integer `2147483648`, expected i32"},
      {read<std::int32_t>, R"({"k":-2147483649})",
       "error: " + kPrefix + "invalid value: integer `-2147483649`, expected i32"},
      {read<std::int32_t>, R"({"k":18446744073709551615})",
       "error: " + kPrefix + "invalid value: integer `18446744073709551615`, expected i32"},
      {read<std::int32_t>, R"({"k":"3"})",
       "error: " + kPrefix + "invalid type: string \"3\", expected i32"},
      {read<std::int32_t>, R"({"k":null})",
       "error: " + kPrefix + "invalid type: null, expected i32"},
      {read<std::uint32_t>, R"({"k":3})", "3"},
      {read<std::uint32_t>, R"({"k":4294967295})", "4294967295"},
      {read<std::uint32_t>, R"({"k":4294967296})",
       "error: " + kPrefix + "invalid value: integer `4294967296`, expected u32"},
      {read<std::uint32_t>, R"({"k":-1})",
       "error: " + kPrefix + "invalid value: integer `-1`, expected u32"},
      {read<std::uint32_t>, R"({"k":1.5})",
       "error: " + kPrefix + "invalid type: floating point `1.5`, expected u32"},
      {read<std::uint32_t>, R"({"k":"3"})",
       "error: " + kPrefix + "invalid type: string \"3\", expected u32"},
      {read<std::uint32_t>, R"({"k":null})",
       "error: " + kPrefix + "invalid type: null, expected u32"},
      {read<std::uint64_t>, R"({"k":18446744073709551615})", "18446744073709551615"},
      {read<std::uint64_t>, R"({"k":18446744073709551616})",
       "error: " + kPrefix + "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {read<double>, R"({"k":-2.5})", "-2.5"},
      {read<double>, R"({"k":7})", "7.0"},
      {read<double>, R"({"k":"7"})",
       "error: " + kPrefix + "invalid type: string \"7\", expected f64"},
      {read<Bytes>, R"({"k":[0,1,255]})", "[0,1,255]"},
      {read<Bytes>, R"({"k":[]})", "[]"},
      {read<Bytes>, R"({"k":[1,256]})",
       "error: " + kPrefix + "invalid value: integer `256`, expected u8"},
      {read<Bytes>, R"({"k":[1,-1]})",
       "error: " + kPrefix + "invalid value: integer `-1`, expected u8"},
      {read<Bytes>, R"({"k":[1,2.0]})",
       "error: " + kPrefix + "invalid type: floating point `2.0`, expected u8"},
      {read<Bytes>, R"({"k":[1,[2]]})",
       "error: " + kPrefix + "invalid type: sequence, expected u8"},
      {read<Bytes>, R"({"k":"AAE="})",
       "error: " + kPrefix + "invalid type: string \"AAE=\", expected a sequence"},
      {read<Bytes>, R"({"k":null})",
       "error: " + kPrefix + "invalid type: null, expected a sequence"},
      {read<std::vector<std::string>>, R"({"k":["a","b"]})", R"(["a","b"])"},
      {read<std::vector<std::string>>, R"({"k":[]})", "[]"},
      {read<std::vector<std::string>>, R"({"k":["a",1]})",
       "error: " + kPrefix + "invalid type: integer `1`, expected a string"},
      {read<std::vector<std::string>>, R"({"k":[1]})",
       "error: " + kPrefix + "invalid type: integer `1`, expected a string"},
      {read<json>, R"({"k":null})", "null"},
      {read<json>, R"({"k":{"a":[1,{"b":2}]}})", R"({"a":[1,{"b":2}]})"},
      {read<json>, R"({"k":[1,2,300]})", "[1,2,300]"},
      {read<json>, R"({"k":[1,2,3]})", "[1,2,3]"},
      {read<json>, R"({})", "error: " + kPrefix + "missing required key k"},
      {read<std::optional<json>>, R"({})", "absent"},
      {read<std::optional<json>>, R"({"k":null})", "absent"},
      {read<std::optional<json>>, R"({"k":[[]]})", "[[]]"},
      // A member given twice keeps its last value; other members are ignored.
      {read<std::string>, R"({"k":"first","other":[1,2],"k":"last"})", R"("last")"},
      {read<Bytes>, R"({"k":[1],"k":[2,3]})", "[2,3]"},
      // An empty body names no argument.
      {read<std::string>, "", "error: " + kPrefix + "missing required key k"},
      {read<std::optional<std::string>>, "  ", "absent"},
  };
  // Streaming the body into the failure message identifies the failing row, since rows carry no
  // names.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.body), c.expected) << c.body;
}

// Each body breaks the object shape: a top-level array or string, a truncated object, trailing
// text, or single quotes. Even an optional read fails, because a reading error applies to every
// key and type; the message names the command but not the key.
TEST(Args, UnreadableBodiesNameTheCommand) {
  for (const char* body : {"[1,2]", "\"x\"", "{\"k\":", "{\"k\":1} x", "{'k':1}"}) {
    auto got = Args::from_json("cmd", body).get<std::optional<std::string>>("k");
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(got.error().starts_with("invalid args for command `cmd`: ")) << got.error();
  }
}

TEST(Args, NestingPastTheLimitIsRefused) {
  // 200 opening brackets inside the object nest past the 128-level limit stated for `from_json`;
  // the whole body still has to be well formed, so the test isolates the depth check.
  std::string deep = "{\"k\":" + std::string(200, '[') + std::string(200, ']') + "}";
  auto got = Args::from_json("cmd", deep).get<json>("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid args for command `cmd`: recursion limit exceeded");
  // 100 brackets plus the enclosing object stay under the limit, so the same shape reads once it
  // is shallow enough.
  std::string fine = "{\"k\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(Args::from_json("cmd", fine).get<json>("k"));
}

// A bytes payload carries no named members, so every named argument fails with the bytes-payload
// error.
TEST(Args, BytesPayloadForNamedArguments) {
  auto args = Args::from_bytes("write_artifact_atomic");
  EXPECT_EQ(args.get<std::string>("path").error(),
            "invalid args `path` for command `write_artifact_atomic`: expected a value for key "
            "path but the call used a bytes payload");
  // The optional read fails as well instead of answering absent, so a command cannot mistake a
  // bytes call for one that omitted the key.
  EXPECT_FALSE(args.get<std::optional<std::string>>("expectedFingerprint"));
}

TEST(Args, LargeByteArraysArriveWhole) {
  std::string body = "{\"path\":\"/x\",\"bytes\":[";
  Bytes expected;
  // 1 << 20 elements, each `i * 7` wrapped to a byte (i = 37 gives 259, stored as 3), so the array
  // holds one-, two- and three-digit numbers.
  for (int i = 0; i < 1 << 20; ++i) {
    expected.push_back(static_cast<std::uint8_t>(i * 7));
    if (i) body += ',';
    body += std::to_string(static_cast<std::uint8_t>(i * 7));
  }
  body += "]}";
  auto args = Args::from_json("cmd", body);
  // Both the large array and the member before it must be read, which shows that decoding the
  // array as bytes does not disturb the other members.
  EXPECT_EQ(args.get<Bytes>("bytes").value(), expected);
  EXPECT_EQ(args.get<std::string>("path").value(), "/x");
}

TEST(Args, RecordsWrapTheDecodersReason) {
  auto args = Args::from_json("cmd", R"({"zone":{"x":1},"none":null})");
  // The decoder answers a bare reason, or reads field `y` as an int; `record` adds the key and
  // command around the reason.
  auto decode = [](const json& v) -> std::expected<int, std::string> {
    if (!v.contains("y")) return std::unexpected("missing field `y`");
    return v["y"].get<int>();
  };
  // `zone` is present but lacks `y`, so the decoder's own words appear after the prefix.
  EXPECT_EQ(args.record<int>("zone", decode).error(),
            "invalid args `zone` for command `cmd`: missing field `y`");
  // A null member is refused before `decode` runs, so decoders never see null.
  EXPECT_EQ(args.record<int>("none", decode).error(),
            "invalid args `none` for command `cmd`: invalid type: null, expected a record");
  // A missing key fails inside `get<nlohmann::json>` and returns early through `PV_TRY`, so the
  // decoder is not called.
  EXPECT_EQ(args.record<int>("gone", decode).error(),
            "invalid args `gone` for command `cmd`: missing required key gone");
}

// Repeats are searched at any depth inside the member, including objects inside arrays. A later
// value of the member discards the repeats of the earlier one, and repeats inside a different
// member are not attributed to `zone`.
TEST(Args, RepeatedKeysInsideAMemberAreReported) {
  struct Case {
    const char* body;
    // Nothing when no object inside `zone` repeats a key; otherwise the first repeated key.
    std::optional<std::string> repeated;  // of the member "zone"
  };
  const Case cases[] = {
      {R"({"zone":{"left":1,"top":2}})", std::nullopt},
      {R"({"zone":{"left":1,"left":2}})", "left"},
      {R"({"zone":{"tabs":[{"id":"a","width":1,"width":2}]}})", "width"},
      {R"({"zone":{"a":{"b":1},"a":{"b":2}}})", "a"},
      // A later value of the member itself replaces the earlier one and its repeats.
      {R"({"zone":{"left":1,"left":2},"zone":{"left":3}})", std::nullopt},
      {R"({"zone":[1,2],"other":{"x":1,"x":2}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto args = Args::from_json("cmd", c.body);
    EXPECT_EQ(args.repeated_key("zone"), c.repeated);
  }
  // The value keeps the last of the repeats.
  auto args = Args::from_json("cmd", R"({"zone":{"left":1,"left":2}})");
  // Even when a repeat is reported, the value is still delivered with the last occurrence winning,
  // so `left` is 2.
  EXPECT_EQ(args.get<json>("zone").value(), json({{"left", 2}}));
}

TEST(ScanPlainByteArray, RecognisesOnlyPlainArrays) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;  // nothing: left to the general reader
    // The offset just past `]`. For "[ 1 ,\n2\t,\r3 ] trailing" the bracket is the 13th character,
    // so `end` is 13 and the trailing text is left for the caller.
    std::size_t end = 0;
  } cases[] = {
      {"[]", Bytes{}, 2},
      {"[ \t\r\n]", Bytes{}, 6},
      {"[0]", Bytes{0}, 3},
      {"[0,9,10,99,100,199,255]", Bytes{0, 9, 10, 99, 100, 199, 255}, 23},
      {"[ 1 ,\n2\t,\r3 ] trailing", Bytes{1, 2, 3}, 13},
      {"[1],[2]", Bytes{1}, 3},
      {"[256]", std::nullopt},
      {"[999]", std::nullopt},
      {"[1000]", std::nullopt},
      {"[0255]", std::nullopt},
      {"[01]", std::nullopt},
      {"[00]", std::nullopt},
      {"[-0]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[+1]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"[1e2]", std::nullopt},
      {"[1E2]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"[null]", std::nullopt},
      {"[[1]]", std::nullopt},
      {"[1,[2]]", std::nullopt},
      {"[1,\f2]", std::nullopt},
      {"[1,2", std::nullopt},
      {" [1]", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  // The presence check comes first with ASSERT so that a row the scanner should refuse never
  // dereferences an empty optional; `continue` then skips rows that expect nothing.
  for (const auto& c : cases) {
    auto got = wv::scan_plain_byte_array(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.bytes) << c.text;
    EXPECT_EQ(got->end, c.end) << c.text;
  }
}

// Bodies the member-by-member reading follows and bodies it hands to the general reader: both
// must read the same members and report the same errors.
TEST(Args, BodiesAroundByteArraysReadAlike) {
  // Some bodies fit the plain byte-array scan and others fall back to the general reader: escaped
  // keys, repeats of differing types, values past 255, broken text. Both paths must give the same
  // member and errors. Positions count from 1 at the offending character: in {"k":[01]} the `1`
  // after the leading zero is byte 8.
  struct Case {
    const char* body;
    std::string expected;  // `k` as bytes, or the error
  } cases[] = {
      {R"({"k":[1,2,3]})", "[1,2,3]"},
      {" \n{ \"k\" :\t[ 1 , 2 ] , \"p\" : \"x\" }\r\n", "[1,2]"},
      {R"({"p":"a\"],[","k":[7],"q":{"r":[1,[2]]},"s":-1.5e3,"t":null,"u":true})", "[7]"},
      {R"({"k":[],"other":[300]})", "[]"},
      {R"({"k":[5],"k":"text"})",
       "error: " + kPrefix + "invalid type: string \"text\", expected a sequence"},
      {R"({"k":"text","k":[5]})", "[5]"},
      // A key written with an escape reaches the general reader.
      {R"({"\u006b":[4]})", "[4]"},
      {R"({"k":[1,256]})", "error: " + kPrefix + "invalid value: integer `256`, expected u8"},
      {R"({"k":[01]})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 8)"},
      {R"({"k":[1,2,]})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 11)"},
      {R"({"k":[1,2],})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 12)"},
      {R"({"k":[1,2]} [])",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 13)"},
      {R"({"k":[1,2])",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 11)"},
      {R"({"k":[1,2]"p":1})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 13)"},
      {R"({"p":tru,"k":[1]})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 9)"},
      {R"([1,2])", "error: invalid args for command `cmd`: expected a JSON object"},
  };
  // Each row's body is added to its failure message so that a mismatch names the body that caused
  // it.
  for (const auto& c : cases) EXPECT_EQ(read<Bytes>(c.body), c.expected) << c.body;
}

TEST(Args, BytesAreLentWithoutACopy) {
  auto args = Args::from_json("cmd", R"({"k":[1,2,3],"s":"x","n":[1,-1]})");
  // Two reads of the same key must lend the same storage; the spans stay valid only while `args`
  // lives.
  auto first = args.get<std::span<const std::uint8_t>>("k");
  auto second = args.get<std::span<const std::uint8_t>>("k");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Bytes(first->begin(), first->end()), (Bytes{1, 2, 3}));
  // Equal data pointers show that both spans point into the bytes held by the Args rather than
  // into copies.
  EXPECT_EQ(first->data(), second->data());
  EXPECT_EQ(args.get<std::span<const std::uint8_t>>("s").error(),
            "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a sequence");
  // [1,-1] is not a plain byte array, so the span read reports the same u8 error that a Bytes read
  // gives.
  EXPECT_EQ(args.get<std::span<const std::uint8_t>>("n").error(),
            "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u8");
  EXPECT_EQ(args.get<std::span<const std::uint8_t>>("gone").error(),
            "invalid args `gone` for command `cmd`: missing required key gone");
}

// Everything a command could read from `args` under `keys`, as text: each key as a JSON value, as
// bytes and as a string (or the error of each), and its repeated key.
std::string everything(const Args& args, std::initializer_list<const char*> keys) {
  // Gathers every reading of each key into one text, so two Args compare equal only if a command
  // could observe no difference between them.
  std::string out;
  for (const char* key : keys) {
    auto value = args.get<json>(key);
    auto bytes = args.get<Bytes>(key);
    // The optional string read turns a missing or null key into "absent", so only a wrong type or
    // an unreadable body shows as an error here.
    auto text = args.get<std::optional<std::string>>(key);
    out += std::string(key) + ": " + (value ? value->dump() : "error " + value.error()) + " | " +
           (bytes ? json(*bytes).dump() : "error " + bytes.error()) + " | " +
           (text ? (*text ? **text : "absent") : "error " + text.error()) + " | " +
           args.repeated_key(key).value_or("-") + "\n";
  }
  return out;
}

// Feeds `body` to a stream in pieces of `piece` bytes.
Args streamed(std::string_view body, std::size_t piece, std::size_t expected_length) {
  wv::ArgsStream stream("cmd", expected_length);
  // The last piece may be shorter than `piece`. An empty body feeds nothing at all, so `finish`
  // must cope with a stream that received no input.
  for (std::size_t at = 0; at < body.size(); at += piece) stream.feed(body.substr(at, piece));
  // `finish` is rvalue-qualified, so the stream has to be moved to hand over its result.
  return std::move(stream).finish();
}

// The stream must read every body, in pieces cut anywhere, exactly as the body read whole: the
// same members, bytes, repeats, and errors with the same byte positions.
TEST(ArgsStream, ReadsEveryBodyAsTheWholeBodyReads) {
  // The bodies cover plain arrays, white space, strings holding bracket characters, repeats,
  // escaped and non-ASCII keys, every kind of broken array, broken objects, and empty or truncated
  // text.
  const std::string bodies[] = {
      R"({"k":[1,2,3]})",
      R"({"k":[0,9,10,99,100,199,255],"p":"/x","e":null})",
      " \n{ \"k\" :\t[ 1 , 2 ] , \"p\" : \"x\" }\r\n",
      R"({"p":"a\"],[","k":[7],"q":{"r":[1,[2]]},"s":-1.5e3,"t":null,"u":true})",
      R"({"k":[],"other":[300]})",
      R"({"k":[5],"k":"text"})",
      R"({"k":"text","k":[5]})",
      R"({"k":[1],"k":[2,3]})",
      R"({"\u006b":[4]})",
      R"({"k":[1,256]})",
      R"({"k":[1,2,1000]})",
      R"({"k":[01]})",
      R"({"k":[0]})",
      R"({"k":[1,2,]})",
      R"({"k":[1,2],})",
      R"({"k":[1,2]} [])",
      R"({"k":[1,2]} )",
      R"({"k":[1,2])",
      R"({"k":[1,2)",
      R"({"k":[1,2]"p":1})",
      R"({"p":tru,"k":[1]})",
      R"({"k":[1,-2]})",
      R"({"k":[1,2.5]})",
      R"({"k":[1,2e1]})",
      R"({"k":[1, 2]})",
      R"({"k":[1,"2"]})",
      R"({"k":[1,[2]],"p":"x"})",
      R"({"k":["a","b"]})",
      R"({"k":[[]]})",
      R"({"k":{"left":1,"left":2},"k":{"left":3}})",
      R"({"k":{"left":1,"left":2}})",
      R"({"k":})",
      R"({"k"})",
      R"({"k":1,})",
      R"({,})",
      R"({})",
      R"([1,2])",
      R"("x")",
      "{'k':1}",
      "{\"k\":1} x",
      "{\"k\":\"\xc3\xa9\",\"\xc3\xa9\":[1]}",
      "",
      "  ",
      "{",
      R"({"k":[1,2,3],"p")",
  };
  for (const std::string& body : bodies) {
    // Reading the whole body once is the reference that every streamed reading must match exactly.
    const std::string whole = everything(Args::from_json("cmd", body), {"k", "p", "other", "q"});
    // Pieces of 1 to 7 bytes cut bodies inside keys, numbers, separators and strings; 65536
    // delivers each body in one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                              std::size_t{7}, std::size_t{65536}}) {
      // The stated length only bounds how much space is set aside for a byte array, so an unknown
      // length (0) and the exact length must read alike.
      for (std::size_t expected : {std::size_t{0}, body.size()}) {
        EXPECT_EQ(everything(streamed(body, piece, expected), {"k", "p", "other", "q"}), whole)
            << body << " in pieces of " << piece;
      }
    }
  }
}

// A document's bytes in the form the page sends them, cut into pieces at every possible place
// within its numbers, arrive whole and in order.
TEST(ArgsStream, ByteArraysArriveWholeWhereverThePiecesEnd) {
  Bytes expected;
  std::string body = R"({"path":"/x","bytes":[)";
  // `i * 37 + i / 7` wrapped to a byte gives numbers of one, two and three digits in an irregular
  // mix; i = 7 gives 260, stored as 4.
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
    if (i) body += ',';
    body += std::to_string(expected.back());
  }
  body += R"(],"expectedFingerprint":"missing"})";
  // Every piece size from 1 to 9 at every starting offset makes a cut fall at every position
  // within a three-digit number and around each comma.
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    for (std::size_t offset = 0; offset < piece; ++offset) {
      SCOPED_TRACE(std::to_string(piece) + "/" + std::to_string(offset));
      wv::ArgsStream stream("cmd", body.size());
      // When `offset` is 0 this feeds an empty piece, which must leave the stream unchanged.
      stream.feed(std::string_view(body).substr(0, offset));
      for (std::size_t at = offset; at < body.size(); at += piece)
        stream.feed(std::string_view(body).substr(at, piece));
      Args args = std::move(stream).finish();
      EXPECT_EQ(args.get<Bytes>("bytes").value(), expected);
      EXPECT_EQ(args.get<std::string>("path").value(), "/x");
      // The member after the array must still be read, which shows the stream recovers its state
      // once the array ends.
      EXPECT_EQ(args.get<std::optional<std::string>>("expectedFingerprint").value(), "missing");
    }
  }
}

// Errors of streamed bodies keep the words and byte positions of reading the body whole, also
// when the fault comes after bytes were already decoded and dropped from the text.
TEST(ArgsStream, ErrorsNameTheBytePositionOfTheWholeBody) {
  // Each fault comes after bytes that the stream has already decoded and dropped from its kept
  // text. A position such as byte 16 in {"k":[10,200,3]]}, the second `]`, still counts those
  // dropped digits.
  struct Case {
    std::string body;
    std::string expected;  // `k` as bytes, or the error
  } cases[] = {
      {R"({"k":[10,200,3]})", "[10,200,3]"},
      {R"({"k":[10,200,3],"k":[4]})", "[4]"},
      {R"({"k":[10,200,256]})", "error: " + kPrefix + "invalid value: integer `256`, expected u8"},
      {R"({"k":[10,200,3]]})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 16)"},
      {R"({"k":[10,200,03]})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 15)"},
      {R"({"k":[10,200,3],"p":[1,2,3]x})",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 28)"},
      {R"({"k":[10,200,3)",
       "error: invalid args for command `cmd`: the body is not valid JSON (byte 15)"},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 4 and the whole body, with the length left unknown.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{65536}}) {
      auto got = streamed(c.body, piece, 0).get<Bytes>("k");
      EXPECT_EQ(got ? json(*got).dump() : "error: " + got.error(), c.expected)
          << c.body << " in pieces of " << piece;
    }
  }
}

TEST(ParseByteArray, Table) {
  // Surrounding white space is allowed, and the error messages below carry no command prefix
  // because this function is not tied to a command.
  EXPECT_EQ(wv::parse_byte_array(" \n[0, 255]\t").value(), (Bytes{0, 255}));
  EXPECT_EQ(wv::parse_byte_array("[1,[2]]").error(), "invalid type: sequence, expected u8");
  // Positions count from 1 at the offending character: in "[1,2,]" the `]` after the comma is byte
  // 6.
  EXPECT_EQ(wv::parse_byte_array("[1,2,]").error(), "the body is not valid JSON (byte 6)");
  EXPECT_EQ(wv::parse_byte_array("[01]").error(), "the body is not valid JSON (byte 3)");
  // Text after the array is an error, at the `x` (byte 5).
  EXPECT_EQ(wv::parse_byte_array("[1] x").error(), "the body is not valid JSON (byte 5)");
  EXPECT_EQ(wv::parse_byte_array("[1, 2 ,3]").value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(wv::parse_byte_array("[]").value(), Bytes{});
  EXPECT_EQ(wv::parse_byte_array("[1,999]").error(), "invalid value: integer `999`, expected u8");
  EXPECT_EQ(wv::parse_byte_array("[\"a\"]").error(), "invalid type: string \"a\", expected u8");
  EXPECT_EQ(wv::parse_byte_array("{}").error(), "invalid type: map, expected a sequence");
  // A truncated array and a second array after the first both fail; only failure is checked, not
  // the message.
  EXPECT_FALSE(wv::parse_byte_array("[1,2"));
  EXPECT_FALSE(wv::parse_byte_array("[1] [2]"));
}

}  // namespace
