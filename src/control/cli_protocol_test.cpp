/*
 * Checks, case by case, the wire format and helpers that a desktop program and its command-line
 * client share. It covers decoding of requests, responses and the handshake file, with refusals
 * that name the fault and its line and column, and encoding back to text. It also covers
 * per-operation response deadlines, token comparison, build settings, control paths, finding the
 * app binary, diagnostic lines and client identity detection. Most tests are tables of input and
 * expected result, walked by a loop that tags each failure with its input. Functions that depend
 * on the environment are fed an env::Fixed map rather than the process environment.
 */
#include "control/cli_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/json_text.h"
#include "support/temp_dir.h"

namespace cli_protocol {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// ---- Requests, as the desktop program reads them -----------------------------------------------

TEST(DecodeRequest, AcceptedForms) {
  // Each case pairs raw text with the Request it must decode to. The members are given in the
  // order the encoder below writes them: token, op, params (a JSON value, null when absent) and an
  // optional client identity.
  struct Case {
    std::string_view text;
    Request expected;
  };
  // Two forms are covered: an object whose members may sit among unknown ones, and an array where
  // position gives each member. Here ["t","s"] decodes with params null and no client, and a
  // client array of one element sets only the id.
  const Case cases[] = {
      {R"({"token":"t","op":"status"})", {"t", "status", nullptr, std::nullopt}},
      // A null client is no client; a trailing line feed is white space.
      {"{\"token\":\"t\",\"op\":\"s\",\"client\":null}\n", {"t", "s", nullptr, std::nullopt}},
      // Unknown members are skipped whatever they hold.
      {R"({"zzz":{"a":[1,{"b":null}]},"token":"t","op":"s","params":{"a":1}})",
       {"t", "s", json{{"a", 1}}, std::nullopt}},
      {R"({"token":"t","op":"s","client":{"id":"codex","version":null,"label":"Codex"}})",
       {"t", "s", nullptr, ClientIdentity{"codex", std::nullopt, "Codex"}}},
      // The array form may leave off trailing optional members, here and in the identity.
      {R"(["t","s"])", {"t", "s", nullptr, std::nullopt}},
      {R"(["t","s",[1],["cli"]])", {"t", "s", json::array({1}), ClientIdentity{"cli", {}, {}}}},
      {R"(["t","s",null,["cli","2",null]])",
       {"t", "s", nullptr, ClientIdentity{"cli", "2", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto request = decode_request(c.text);
    // ASSERT rather than EXPECT, because dereferencing a refused result below would be invalid;
    // the case stops here and prints the decoder's message.
    ASSERT_TRUE(request.has_value()) << c.text << ": " << request.error();
    EXPECT_EQ(*request, c.expected) << c.text;
  }
}

// Messages follow one pattern: a fault, then "at line L column C", where C is the column of the
// last byte read when the fault was seen. For the duplicate `op` the second key ends at column 26:
// bytes 1 to 13 run to the first comma, 14 to 17 hold "op", 18 the colon, 19 to 21 "s", 22 the
// comma, and 23 to 26 the second key.
TEST(DecodeRequest, RefusalsNameTheFaultAndItsPlace) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The array form needs at least token and op, so ["t"] is refused, though the message names all
  // four members. A fifth element is refused at the comma that would start it, column 19, and a
  // bare string is refused at its closing quote, column 3.
  const Case cases[] = {
      {R"({"token":"t"})", "missing field `op` at line 1 column 13"},
      {R"({"op":"s"})", "missing field `token` at line 1 column 10"},
      {R"({"token":"t","op":"s","op":"x"})", "duplicate field `op` at line 1 column 26"},
      {R"({"token":5,"op":"s"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":"t","op":"s","client":{}})", "missing field `id` at line 1 column 33"},
      {R"({"token":"t","op":"s","client":"me"})",
       "invalid type: string \"me\", expected struct ClientIdentity at line 1 column 35"},
      {R"(["t"])", "invalid length 1, expected struct Request with 4 elements at line 1 column 5"},
      {R"(["t","s",null,null,5])", "trailing characters at line 1 column 19"},
      {R"("t")", "invalid type: string \"t\", expected struct Request at line 1 column 3"},
      {R"({"token":"t","op":"s"} x)", "trailing characters at line 1 column 24"},
      {"{\"token\":\"t\",\n\"op\":", "EOF while parsing a value at line 2 column 5"},
  };
  for (const auto& c : cases) {
    auto request = decode_request(c.text);
    ASSERT_FALSE(request.has_value()) << c.text;
    // The whole message is compared, so any change in wording or in the reported column fails
    // these cases.
    EXPECT_EQ(request.error(), c.message) << c.text;
  }
}

// ---- Answers and the handshake, as the client reads them ---------------------------------------

TEST(DecodeResponse, ClientAcceptedForms) {
  // With no reader argument, decode_response behaves as Reader::client does in the short-array
  // cases; the desktop reader is tested separately below.
  const Response success{true, std::nullopt, std::nullopt};
  struct Case {
    std::string_view text;
    Response expected;
  };
  // An explicit null for data, error or details counts the same as leaving the member out. White
  // space around the record, CR LF included, is skipped. An error without details compares equal
  // to Response::err with the same code and message.
  const Case cases[] = {
      {R"({"ok":true})", success},
      {R"({"ok":true,"data":null})", success},
      {R"({"ok":true,"error":null})", success},
      {" \t{\"ok\":true}\r\n ", success},
      {R"({"ok":true,"other":{"x":[1,2,{}]}})", success},
      {R"({"ok":true,"data":{"b":1,"a":[2]}})", {true, json{{"a", {2}}, {"b", 1}}, std::nullopt}},
      {R"({"ok":false,"error":{"code":"Busy","message":"m","details":{"n":1}}})",
       {false, std::nullopt, ResponseError{"Busy", "m", json{{"n", 1}}}}},
      {R"({"ok":false,"error":{"code":"Busy","message":"m","details":null}})",
       Response::err("Busy", "m")},
      {R"([true,{"a":1},null])", {true, json{{"a", 1}}, std::nullopt}},
      {R"([false,null,["C","m",null]])", Response::err("C", "m")},
  };
  for (const auto& c : cases) {
    auto response = decode_response(c.text);
    ASSERT_TRUE(response.has_value()) << c.text << ": " << response.error();
    EXPECT_EQ(*response, c.expected) << c.text;
  }
}

TEST(DecodeResponse, ClientRefusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A repeated `ok` is refused at the second key's closing quote, column 15. The client reader
  // wants the full array form, three elements for Response and three for ResponseError, so shorter
  // arrays are refused here.
  const Case cases[] = {
      {R"({"data":1})", "missing field `ok` at line 1 column 10"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":false,"error":{"code":"A"}})", "missing field `message` at line 1 column 32"},
      {R"({"ok":false,"error":{}})", "missing field `code` at line 1 column 22"},
      {R"({"ok":false,"error":"boom"})",
       "invalid type: string \"boom\", expected struct ResponseError at line 1 column 26"},
      {R"([true,null])",
       "invalid length 2, expected struct Response with 3 elements at line 1 column 11"},
      {R"([false,null,["C","m"]])",
       "invalid length 2, expected struct ResponseError with 3 elements at line 1 column 21"},
      {R"([true,null,null,null])", "trailing characters at line 1 column 16"},
      {R"({"ok":true} {"ok":true})", "trailing characters at line 1 column 13"},
      {"null", "invalid type: null, expected struct Response at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto response = decode_response(c.text);
    ASSERT_FALSE(response.has_value()) << c.text;
    EXPECT_EQ(response.error(), c.message) << c.text;
  }
  // A malformed value under an unknown key still refuses the record.
  auto malformed = decode_response(R"({"ok":true,"x":[1,})");
  ASSERT_FALSE(malformed.has_value());
  // Only the location format is checked here, not the wording of the syntax fault.
  EXPECT_THAT(malformed.error(), HasSubstr(" at line 1 column "));
}

// Reader::desktop lets the array form drop trailing members. [true] decodes as a success without
// data, and a two-element error array decodes as an error without details, while the same [true]
// is refused under Reader::client.
TEST(DecodeResponse, DesktopAcceptsShortArraysTheClientRefuses) {
  auto short_ok = decode_response("[true]", Reader::desktop);
  ASSERT_TRUE(short_ok.has_value()) << short_ok.error();
  EXPECT_EQ(*short_ok, (Response{true, std::nullopt, std::nullopt}));
  auto short_error = decode_response(R"([false,null,["C","m"]])", Reader::desktop);
  ASSERT_TRUE(short_error.has_value()) << short_error.error();
  EXPECT_EQ(*short_error, Response::err("C", "m"));
  EXPECT_FALSE(decode_response("[true]", Reader::client).has_value());
}

// The record itself is the first level. nested(126) puts 126 arrays inside the object, 127 levels
// in all, and decodes; nested(127) makes 128 levels and is refused.
TEST(DecodeResponse, NestingIsCappedAt127LevelsCountingTheRecord) {
  auto nested = [](int arrays) {
    return R"({"ok":true,"data":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(decode_response(nested(126)).has_value());
  auto too_deep = decode_response(nested(127));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_THAT(too_deep.error(), HasSubstr("recursion limit exceeded at line 1 column"));
}

// The prefix up to params' value is 31 bytes, so the 127th opening bracket sits at column 158.
// There the level count reaches 128, and the refusal comes at that bracket rather than at the end
// of the text.
TEST(DecodeRequest, DeepNestingIsRefusedNotFollowed) {
  // Far deeper than any stack would survive if the reader recursed without a limit.
  const std::string deep = R"({"token":"t","op":"s","params":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  auto request = decode_request(deep);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), "recursion limit exceeded at line 1 column 158");
}

// A round trip through encode: the largest u32 pid, 4294967295, must come back unchanged.
TEST(DecodeHandshake, ReadsWhatTheDesktopProgramWrites) {
  const Handshake written{3, "/run/x/cli-control.sock", "00ff", 4294967295u};
  auto read = decode_handshake(encode(written));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, written);
}

TEST(DecodeHandshake, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // pid must be a whole number that fits u32. -1 is refused at its last digit, column 46, and so
  // is 4294967296, one past the largest u32; a quoted version is refused as a string.
  const Case cases[] = {
      {R"({"version":3,"socket":"s","token":"t"})", "missing field `pid` at line 1 column 38"},
      {R"({"version":3,"socket":"s","pid":1})", "missing field `token` at line 1 column 34"},
      {R"({"socket":"s","pid":1})", "missing field `version` at line 1 column 22"},
      {R"({"version":3,"socket":"s","token":"t","pid":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"({"version":3,"socket":"s","token":"t","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"version":3,"socket":"s","token":"t","pid":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 47"},
      {R"({"version":"3","socket":"s","token":"t","pid":1})",
       "invalid type: string \"3\", expected u32 at line 1 column 14"},
      {R"([3,"s","t"])",
       "invalid length 3, expected struct Handshake with 4 elements at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto handshake = decode_handshake(c.text);
    ASSERT_FALSE(handshake.has_value()) << c.text;
    EXPECT_EQ(handshake.error(), c.message) << c.text;
  }
}

// ---- Writing -------------------------------------------------------------------------------

TEST(Encode, RequestMembersInOrderOptionalOnesLeftOut) {
  // A request is written as a compact object with members in the order token, op, params, client.
  // params is written even when null, while client, and inside it version and label, are left out
  // when absent. Keys inside params come out sorted, so {b,a} is written a then b.
  struct Case {
    Request request;
    std::string_view text;
  };
  const Case cases[] = {
      {{"t", "status", nullptr, std::nullopt}, R"({"token":"t","op":"status","params":null})"},
      {{"t", "s", json{{"b", 1}, {"a", "x"}}, ClientIdentity{"codex", {}, {}}},
       R"({"token":"t","op":"s","params":{"a":"x","b":1},"client":{"id":"codex"}})"},
      {{"t", "s", nullptr, ClientIdentity{"c", "1.2", "Claude"}},
       R"({"token":"t","op":"s","params":null,"client":{"id":"c","version":"1.2","label":"Claude"}})"},
      {{"t", "s", nullptr, ClientIdentity{"c", std::nullopt, "L"}},
       R"({"token":"t","op":"s","params":null,"client":{"id":"c","label":"L"}})"},
      // Control characters are escaped, so a frame never holds a raw line feed before its end.
      {{"t", "a\nb\x01/\xC3\xA9", nullptr, std::nullopt},
       "{\"token\":\"t\",\"op\":\"a\\nb\\u0001/\xC3\xA9\",\"params\":null}"},
  };
  // Each encoded text must also decode back to the same Request, which keeps the two directions
  // from drifting apart.
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.request), c.text);
    auto back = decode_request(encode(c.request));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.request);
  }
}

// Unlike a request's params, a response's data is dropped both when absent and when it holds JSON
// null; error details are dropped when absent.
TEST(Encode, ResponsesLeaveOutAbsentAndNullMembers) {
  struct Case {
    Response response;
    std::string_view text;
  };
  const Case cases[] = {
      {{true, std::nullopt, std::nullopt}, R"({"ok":true})"},
      // A null answer from the front end is relayed without `data`.
      {{true, json(nullptr), std::nullopt}, R"({"ok":true})"},
      {{true, json{{"z", 1}, {"a", 2}}, std::nullopt}, R"({"ok":true,"data":{"a":2,"z":1}})"},
      {Response::err("BadRequest", "bad"),
       R"({"ok":false,"error":{"code":"BadRequest","message":"bad"}})"},
      {{false, std::nullopt, ResponseError{"X", "m", json{{"id", "r"}}}},
       R"({"ok":false,"error":{"code":"X","message":"m","details":{"id":"r"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.response), c.text);
}

// Response::err accepts a const std::string and a moved std::string as well as literals. It builds
// ok false, with no data and no details.
TEST(Encode, ErrTakesBorrowedAndOwnedTextAlike) {
  const std::string owned_code = "Busy";
  std::string owned_message = "try later";
  EXPECT_EQ(Response::err(owned_code, std::move(owned_message)),
            Response::err("Busy", "try later"));
  const Response failed = Response::err("Busy", "try later");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.data.has_value());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_FALSE(failed.error->details.has_value());
}

// The handshake file is pretty-printed with two-space indentation, in the member order version,
// socket, token, pid, and ends at the closing brace.
TEST(Encode, HandshakeFileIsIndentedWithoutTrailingNewline) {
  EXPECT_EQ(encode(Handshake{3, "/d/cli-control.sock", "ab12", 42}),
            "{\n  \"version\": 3,\n  \"socket\": \"/d/cli-control.sock\",\n"
            "  \"token\": \"ab12\",\n  \"pid\": 42\n}");
}

// response_to_json and response_error_to_json give plain JSON values whose keys compact in byte
// order, so error comes before ok, unlike encode, which puts ok first. A null details value is
// left out here as well.
TEST(Encode, PlainJsonValuesListKeysInByteOrder) {
  const Response failed{false, std::nullopt, ResponseError{"X", "m", json{{"k", 1}}}};
  EXPECT_EQ(json_write::compact(response_to_json(failed)),
            R"({"error":{"code":"X","details":{"k":1},"message":"m"},"ok":false})");
  EXPECT_EQ(json_write::compact(response_to_json({true, json::array(), std::nullopt})),
            R"({"data":[],"ok":true})");
  EXPECT_EQ(json_write::compact(response_error_to_json({"X", "m", json(nullptr)})),
            R"({"code":"X","message":"m"})");
}

// ---- Deadlines and tokens ----------------------------------------------------------------------

TEST(ResponseTimeout, OnlyExactlyExportWaitsLong) {
  // Matching is byte for byte: only the exact op "export" gets 300 seconds. A change of case,
  // surrounding spaces, a longer word and the empty op all get the 15-second default.
  const std::pair<std::string_view, int> cases[] = {
      {"export", 300}, {"Export", 15}, {"export ", 15}, {"exports", 15},
      {" export", 15}, {"status", 15}, {"", 15},
  };
  for (const auto& [op, seconds] : cases) {
    EXPECT_EQ(response_timeout(op), std::chrono::seconds(seconds)) << '"' << op << '"';
  }
}

TEST(TokensMatch, OnlyIdenticalBytesMatch) {
  using namespace std::string_view_literals;
  const std::string token(64, 'a');
  const std::string longer = token + "b";
  struct Case {
    std::string_view presented;
    std::string_view expected;
    bool match;
  };
  // Tokens match only when their lengths agree and every byte agrees; two empty texts match. The
  // sv literals keep an embedded zero byte in the length, so "abc" (3 bytes) must differ from
  // "abc" plus a zero byte (4 bytes).
  const Case cases[] = {
      {token, token, true},
      {"", "", true},
      {longer, token, false},
      {"", token, false},
      {std::string_view(token).substr(0, 63), token, false},
      {"abd", "abc", false},
      {"bbc", "abc", false},
      // Padding the shorter text with zero bytes must not make it equal.
      {"abc"sv, "abc\0"sv, false},
      {"abc\0"sv, "abc"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_match(c.presented, c.expected), c.match)
        << c.presented.size() << " vs " << c.expected.size();
  }
}

// ---- Names and paths ---------------------------------------------------------------------------

TEST(BuildSettings, ValuesOfThisBuild) {
  // These values are fixed per build, so changing the build configuration means updating this
  // test.
  EXPECT_EQ(app_name(), "Penvora");
  EXPECT_EQ(app_identifier(), "com.tavrex.vureri");
  EXPECT_EQ(cli_binary_name(), "penvora");
  EXPECT_EQ(app_binary_name(), "penvora-app");
  EXPECT_EQ(connection_version(), "0.1.75");
  EXPECT_EQ(protocol_version, 3u);
}

// build_setting trims leading and trailing white space, including the non-ASCII kinds the cases
// note, keeps inner spaces, and returns the fallback when nothing is left.
TEST(BuildSettings, TrimmedWithDefaultWhenBlank) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"com.tavrex.vureri", "com.tavrex.vureri"},
      {"  com.tavrex.vureri \t", "com.tavrex.vureri"},
      {"", "com.mirlet.vureri-editor"},
      {" \n\t ", "com.mirlet.vureri-editor"},
      {"\xE3\x80\x80\xC2\xA0", "com.mirlet.vureri-editor"},  // ideographic and no-break spaces
      {"\xE2\x80\x83name with space\xC2\x85", "name with space"},
  };
  for (const auto& [raw, effective] : cases) {
    EXPECT_EQ(build_setting(raw, "com.mirlet.vureri-editor"), effective) << raw;
  }
}

TEST(ControlPaths, FromTheEnvironment) {
  struct Case {
    env::Fixed environment;
    std::optional<std::string> dir;
  };
  // XDG_DATA_HOME is used only when it is absolute, with a trailing slash dropped; otherwise the
  // base is HOME plus .local/share. The app identifier is appended either way. With neither an
  // absolute XDG_DATA_HOME nor any HOME, all three paths are absent.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.tavrex.vureri"},
      {{{"XDG_DATA_HOME", "/x/data/"}}, "/x/data/com.tavrex.vureri"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.tavrex.vureri"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.tavrex.vureri"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.tavrex.vureri"},
      // An empty HOME leaves the directory relative to the working directory.
      {{{"HOME", ""}}, ".local/share/com.tavrex.vureri"},
      // Values are bytes: one that is not UTF-8 still names a directory.
      {{{"XDG_DATA_HOME", "/x/\xFF"}}, "/x/\xFF/com.tavrex.vureri"},
      {{{"XDG_DATA_HOME", "rel"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto dir = control_dir(c.environment);
    const auto handshake = handshake_path(c.environment);
    const auto socket = socket_path(c.environment);
    // When the directory is absent, the handshake and socket paths must be absent too, never built
    // from a missing base.
    if (!c.dir) {
      EXPECT_EQ(dir, std::nullopt);
      EXPECT_EQ(handshake, std::nullopt);
      EXPECT_EQ(socket, std::nullopt);
      continue;
    }
    // Both files sit directly in the control directory. They are compared as native byte strings,
    // so a value that is not UTF-8 is checked exactly.
    ASSERT_TRUE(dir && handshake && socket) << *c.dir;
    EXPECT_EQ(dir->native(), *c.dir);
    EXPECT_EQ(handshake->native(), *c.dir + "/cli-control.json");
    EXPECT_EQ(socket->native(), *c.dir + "/cli-control.sock");
  }
}

// The fixture makes a fresh temporary directory holding a one-byte file that plays the client
// executable. Each test then places, or leaves out, a sibling penvora-app and asks
// app_binary_beside for it.
class AppBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(executable_).put('x'); }

  test_support::TempDir temp_{"penvora-app-binary"};
  // dir_ is a reference to temp_'s path, so temp_ must stay declared above it. Members are
  // initialised in declaration order, and executable_ in turn is built from dir_.
  const std::filesystem::path& dir_ = temp_.path();
  std::filesystem::path executable_ = dir_ / "penvora";
};

TEST_F(AppBinaryTest, FindsARegularFileBeside) {
  std::ofstream(dir_ / "penvora-app").put('x');
  EXPECT_EQ(app_binary_beside(executable_), dir_ / "penvora-app");
}

// The link counts while its target is a regular file. Once the target is removed the same link no
// longer counts, so the check looks through the link rather than at the link itself.
TEST_F(AppBinaryTest, FollowsSymbolicLinks) {
  std::ofstream(dir_ / "real-app").put('x');
  std::filesystem::create_symlink(dir_ / "real-app", dir_ / "penvora-app");
  EXPECT_EQ(app_binary_beside(executable_), dir_ / "penvora-app");
  std::filesystem::remove(dir_ / "real-app");
  EXPECT_EQ(app_binary_beside(executable_), std::nullopt);  // a dangling link
}

// A missing file and a directory with the expected name both give nothing; only a regular file
// qualifies.
TEST_F(AppBinaryTest, NothingForADirectoryOrAMissingFile) {
  EXPECT_EQ(app_binary_beside(executable_), std::nullopt);
  std::filesystem::create_directory(dir_ / "penvora-app");
  EXPECT_EQ(app_binary_beside(executable_), std::nullopt);
  EXPECT_EQ(app_binary_beside("penvora"), std::nullopt);  // no parent directory
}

// ---- What the desktop program says about its channel -------------------------------------------

// The client ends a program it started on these lines alone, so nothing else may pass for them.
TEST(ChannelDiagnostics, OnlyTheLinesThatLeaveClientsOutAreRecognised) {
  // Recognition needs the exact prefix "cli-control: " at the start of the line and one of two
  // phrasings, and "not listening" must carry its parenthesised reason. Accept failures, the
  // randomness warning and lines from other modules are not recognised.
  const std::pair<std::string_view, bool> cases[] = {
      {"cli-control: not listening (Read-only file system (os error 30))", true},
      {"cli-control: not listening (no data directory for this user)", true},
      {"cli-control: could not publish the control handshake (No space left on device (os error "
       "28))",
       true},
      {"cli-control: accept failed (Too many open files (os error 24))", false},
      {"cli-control: no operating-system randomness (x); this instance's token is predictable, so "
       "do not leave the app running on an untrusted machine",
       false},
      {"single-instance: could not create /x (Read-only file system (os error 30)), running "
       "without it",
       false},
      {"warning: cli-control: not listening (x)", false},
      {"cli-control:not listening (x)", false},
      {"cli-control: not listening", false},
      {"", false},
  };
  for (const auto& [line, recognised] : cases)
    EXPECT_EQ(says_clients_cannot_reach(line), recognised) << line;
}

// The client watches the process this line names, and starts the program again once it has ended:
// any other line must name no process.
TEST(ChannelDiagnostics, TheProcessThatTookTheLaunchIsReadFromItsLineAlone) {
  // The pid is read only from the exact line, with the number ending it as plain decimal digits:
  // no sign, no leading zero, no trailing space or letters. 0 is refused; 2147483647 is read, but
  // 2147483648, one past the largest 32-bit signed value, is refused.
  const std::pair<std::string_view, std::optional<pid_t>> cases[] = {
      {"cli-control: this launch was handed to the running instance, process 4242", 4242},
      {"cli-control: this launch was handed to the running instance, process 1", 1},
      {"cli-control: this launch was handed to the running instance, process 2147483647",
       2147483647},
      {"cli-control: this launch was handed to the running instance, process 2147483648", {}},
      {"cli-control: this launch was handed to the running instance, process 0", {}},
      {"cli-control: this launch was handed to the running instance, process 042", {}},
      {"cli-control: this launch was handed to the running instance, process -42", {}},
      {"cli-control: this launch was handed to the running instance, process +42", {}},
      {"cli-control: this launch was handed to the running instance, process 42 ", {}},
      {"cli-control: this launch was handed to the running instance, process 42x", {}},
      {"cli-control: this launch was handed to the running instance, process ", {}},
      {"single-instance: this launch was handed to the running instance, process 42", {}},
      {"warning: cli-control: this launch was handed to the running instance, process 42", {}},
      {"cli-control: not listening (x)", {}},
      {"", {}},
  };
  // The second loop builds each line as the desktop program does (module name, colon and space,
  // then launch_taken_text) and checks that the pid reads back.
  for (const auto& [line, owner] : cases) EXPECT_EQ(launch_taken_by(line), owner) << line;
  // What the desktop program writes is what the client reads.
  for (pid_t owner : {1, 77, 4194304})
    EXPECT_EQ(launch_taken_by(std::string(diagnostic_module) + ": " + launch_taken_text(owner)),
              owner);
}

// ---- Client identity ---------------------------------------------------------------------------

TEST(NormalizeClientId, Table) {
  // The cases show the rule: lower-case the name, turn each run of characters other than ASCII
  // letters and digits into one hyphen, drop hyphens at the ends, and give "cli" when nothing
  // remains; known aliases then replace the result. For example, "__My--Tool__" becomes "my-tool",
  // and "---" becomes empty and so "cli".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Claude Code", "claude-code"},
      {"  GitHub_Copilot  ", "copilot"},
      {"GitHub Copilot Chat", "copilot"},
      {"Visual Studio Code", "vscode"},
      {"gpt-4o", "gpt-4o"},
      {"chatglm4", "chatglm4"},  // an alias matches only whole or before a hyphen
      {"---", "cli"},
      {"", "cli"},
      {" \xE3\x80\x80 ", "cli"},
      {"Gemini-CLI", "gemini"},
      {"claude-code-x", "claude-code"},
      {"claude-desktop", "claude"},
      {"Claude.Desktop", "claude"},
      {"Moonshot AI", "kimi"},
      {"xai_grok", "grok"},
      {"glm", "zhipu"},
      {"google gemini", "gemini"},
      {"__My--Tool__", "my-tool"},
      {"\xC3\x9C"
       "ber Agent",
       "ber-agent"},  // non-ASCII letters become separators
      {"\xE2\x84\xAA"
       "IMI",
       "kimi"},  // the Kelvin sign lower-cases to "k"
      {"\xC4\xB0"
       "X",
       "i-x"},  // dotted capital I: "i" and a combining dot
      {"\xC2\xA0"
       "Cursor Agent\xE2\x80\x83",
       "cursor"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(normalize_client_id(name), id) << name;
}

// The explicit value wins even when empty. Otherwise DESKTOP_APP_CLIENT is tried, then
// ZEL_VURERI_DESKTOP_CLIENT, each skipped when empty, then AI_AGENT, then the tool-specific
// markers, where the earlier check wins when two are set. An empty value, or one that is not valid
// UTF-8, counts as unset.
TEST(DetectClient, ExplicitValueThenEnvironmentInOrder) {
  struct Case {
    std::optional<std::string_view> explicit_value;
    env::Fixed environment;
    std::optional<ClientIdentity> expected;
  };
  // The explicit value and the first two variables split at the first slash into name and version,
  // keep spaces, and drop an empty version, so "a/b/c" gives name a, version b/c. AI_AGENT splits
  // at underscores, takes the second piece as the version and turns hyphens into dots: "1-0-44"
  // gives 1.0.44, "a_b-c_d" gives b.c, and "x_" keeps an empty version.
  const Case cases[] = {
      {"claude-code/1.2.3", {}, ClientIdentity{"claude-code", "1.2.3", {}}},
      {"Claude/", {}, ClientIdentity{"Claude", {}, {}}},
      {"a/b/c", {}, ClientIdentity{"a", "b/c", {}}},
      {"", {{"CLAUDECODE", "1"}}, ClientIdentity{"", {}, {}}},
      {"/v", {}, ClientIdentity{"", "v", {}}},
      {"x", {{"DESKTOP_APP_CLIENT", "y"}, {"CLAUDECODE", "1"}}, ClientIdentity{"x", {}, {}}},
      {std::nullopt,
       {{"DESKTOP_APP_CLIENT", ""}, {"ZEL_VURERI_DESKTOP_CLIENT", "zed/2"}},
       ClientIdentity{"zed", "2", {}}},
      {std::nullopt,
       {{"DESKTOP_APP_CLIENT", " Mine / v "}, {"ZEL_VURERI_DESKTOP_CLIENT", "z"}},
       ClientIdentity{" Mine ", " v ", {}}},
      {std::nullopt,
       {{"AI_AGENT", "claude-code_1-0-44"}},
       ClientIdentity{"claude-code", "1.0.44", {}}},
      {std::nullopt, {{"AI_AGENT", "aider"}}, ClientIdentity{"aider", {}, {}}},
      {std::nullopt, {{"AI_AGENT", "x_"}}, ClientIdentity{"x", "", {}}},
      {std::nullopt, {{"AI_AGENT", "a_b-c_d"}}, ClientIdentity{"a", "b.c", {}}},
      {std::nullopt, {{"AI_AGENT", "a_b"}, {"CLAUDECODE", "1"}}, ClientIdentity{"a", "b", {}}},
      {std::nullopt,
       {{"CLAUDECODE", "1"}, {"CLAUDE_AGENT_SDK_VERSION", "0.2.1-beta"}},
       ClientIdentity{"claude-code", "0.2.1-beta", {}}},
      {std::nullopt,
       {{"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_AGENT_SDK_VERSION", ""}},
       ClientIdentity{"claude-code", {}, {}}},
      {std::nullopt,
       {{"CODEX_SANDBOX", "seatbelt"}, {"CURSOR_TRACE_ID", "1"}},
       ClientIdentity{"codex", {}, {}}},
      {std::nullopt, {{"CODEX_HOME", "/c"}}, ClientIdentity{"codex", {}, {}}},
      {std::nullopt,
       {{"CURSOR_TRACE_ID", "t"}, {"GITHUB_COPILOT_AGENT", "1"}},
       ClientIdentity{"cursor", {}, {}}},
      {std::nullopt, {{"GITHUB_COPILOT_AGENT", "1"}}, ClientIdentity{"copilot", {}, {}}},
      // A value that is not valid Unicode counts as unset.
      {std::nullopt, {{"AI_AGENT", "\xFF"}, {"CODEX_HOME", "/c"}}, ClientIdentity{"codex", {}, {}}},
      {std::nullopt,
       {{"CLAUDECODE", "1"}, {"CLAUDE_AGENT_SDK_VERSION", "\xFF"}},
       ClientIdentity{"claude-code", {}, {}}},
      {std::nullopt, {{"CLAUDECODE", ""}, {"HOME", "/h"}}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_client_if_known(c.explicit_value, c.environment), c.expected)
        << (c.explicit_value ? *c.explicit_value : "(none)");
  }
}

// detect_client differs from detect_client_if_known only by falling back to the identity "cli"
// when nothing is found. An explicit empty value is still taken as given, not replaced.
TEST(DetectClient, FallsBackToCli) {
  EXPECT_EQ(detect_client(std::nullopt, env::Fixed{}), (ClientIdentity{"cli", {}, {}}));
  EXPECT_EQ(detect_client(std::nullopt, env::Fixed{{"CODEX_HOME", "/c"}}),
            (ClientIdentity{"codex", {}, {}}));
  EXPECT_EQ(detect_client("", env::Fixed{}), (ClientIdentity{"", {}, {}}));
}

}  // namespace
}  // namespace cli_protocol
