#include "client/mcp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "common/json_text.h"

namespace {

using cli_protocol::ClientIdentity;
using cli_protocol::Response;
using nlohmann::json;

// The desktop program's side, scripted: each announce and each tool request is recorded and
// answered with what the test put in place.
struct FakeDesktop {
  // Nothing: no handshake file. Otherwise the answer or the failure text.
  std::optional<std::expected<Response, std::string>> hello_outcome;
  std::expected<Response, std::string> request_outcome =
      Response{true, json{{"done", true}}, std::nullopt};
  std::vector<ClientIdentity> hellos;
  struct Sent {
    ClientIdentity client;
    std::string op;
    json params;
  };
  std::vector<Sent> requests;

  mcp_server::Desktop desktop() {
    mcp_server::Desktop d;
    d.hello = [this](const ClientIdentity& client) {
      hellos.push_back(client);
      return hello_outcome;
    };
    d.request = [this](const ClientIdentity& client, const std::string& op, const json& params) {
      requests.push_back({client, op, params});
      return request_outcome;
    };
    return d;
  }
};

Response ok_with(std::optional<json> data) {
  return Response{true, std::move(data), std::nullopt};
}

class McpServer : public ::testing::Test {
 protected:
  // Handles one line and returns the reply line, or "" when there is none.
  std::string reply(std::string_view line) {
    auto out = mcp_server::handle_line(state, desk, line, diagnostics);
    return out.value_or("");
  }
  json reply_json(std::string_view line) {
    auto text = reply(line);
    auto value = json_text::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json();
  }

  FakeDesktop fake;
  mcp_server::Desktop desk = fake.desktop();
  mcp_server::ServerState state{ClientIdentity{"cli", std::nullopt, std::nullopt}, false};
  std::ostringstream diagnostics;
};

TEST_F(McpServer, AnswersLinesAsJsonRpcDoes) {
  struct Case {
    const char* in;
    const char* out;  // "" for no reply
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a\"b","method":"ping","params":{"x":1}})",
       R"({"id":"a\"b","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"id":1,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"\u00e9\n"})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: "
       "\xC3\xA9\\n\"},\"id\":2,\"jsonrpc\":\"2.0\"}"},
      {R"([{"id":1,"method":"ping"}])", ""},
      {"42", ""},
      {R"("ping")", ""},
      {"", ""},
      {" \t ", ""},
      {"\xE3\x80\x80", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF \t", ""},
      {R"({"id":3,"result":{}})", ""},
      {R"({"id":4,"error":{"code":1,"message":"m"}})", ""},
      {R"({"id":5,"method":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request: the method is not a string"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6})",
       R"({"error":{"code":-32600,"message":"Invalid Request: the message has no method"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"tools/call","params":[]})",
       R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"id":11,"method":"tools/call","params":{"name":"vureri_foo"}})",
       R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: vureri_foo","type":"text"}],"isError":true}})"},
      {R"({"id":12,"method":"tools/call","params":{"name":"vureri_new","arguments":{"format":5}}})",
       R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"vureri_new needs a \"format\".","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.in), c.out) << c.in;
  // Refusals reach neither the announce nor the desktop program.
  EXPECT_TRUE(fake.hellos.empty());
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(McpServer, UnreadableLinesAreReportedAndAnsweredOnlyWhenTheyCarryAnId) {
  EXPECT_EQ(reply(R"({"method":"ping")"), "");
  EXPECT_EQ(diagnostics.str().rfind("mcp: unreadable message (", 0), 0u) << diagnostics.str();
  EXPECT_EQ(diagnostics.str().back(), '\n');
  diagnostics.str("");
  EXPECT_EQ(
      reply(R"({"id":1,"method":)"),
      R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 17"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(diagnostics.str().rfind("mcp: unreadable message (", 0), 0u) << diagnostics.str();
  EXPECT_EQ(diagnostics.str().back(), '\n');
  diagnostics.str("");

  // Bytes that are not UTF-8: the id is still answered so the client does not wait forever.
  EXPECT_EQ(
      reply("{\"id\":4,\"method\":\"ping\",\"x\":\"\xFF\"}"),
      R"({"error":{"code":-32700,"message":"Parse error: the message is not valid UTF-8"},"id":4,"jsonrpc":"2.0"})");
  EXPECT_EQ(reply("\xC0\xAF"), "");
  EXPECT_EQ(diagnostics.str(),
            "mcp: unreadable message (the line is not valid UTF-8)\n"
            "mcp: unreadable message (the line is not valid UTF-8)\n");
  EXPECT_EQ(reply(R"({"id":5,"method":"ping"})"), R"({"id":5,"jsonrpc":"2.0","result":{}})");
}

// A client matches answers to its requests by the id it sent, so the id comes back as the very
// text it was sent as, whatever reading it into a value would make of it.
TEST_F(McpServer, EchoesEveryIdAsItsTextWasSent) {
  const std::string ids[] = {
      "12345678901234567890123",
      "-12345678901234567890123",
      "18446744073709551616",
      "1.0",
      "1e2",
      "-0",
      R"("a\"b")",
      R"("\u0041\/")",
      "\"\xC3\xA9\"",
      "null",
      "true",
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(reply(R"({ "method" : "Ping" , "id" :  )" + id + " }"),
              R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":)" + id +
                  R"(,"jsonrpc":"2.0"})");
    EXPECT_EQ(
        reply(R"({"id":)" + id + R"(,"method":"tools/call","params":{"name":"vureri_foo"}})"),
        R"({"id":)" + id +
            R"(,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: vureri_foo","type":"text"}],"isError":true}})");
  }
  // A key given twice keeps its last value, and the answer names that one.
  EXPECT_EQ(reply(R"({"id":1,"method":"ping","id":2.50})"),
            R"({"id":2.50,"jsonrpc":"2.0","result":{}})");
  // An id that is not a number or a string is written from its value, as compact as the rest.
  EXPECT_EQ(reply(R"({"id":[ 1, {"b" : 2} ],"method":"ping"})"),
            R"({"id":[1,{"b":2}],"jsonrpc":"2.0","result":{}})");
}

// Nesting past the reader's limit: the line is not read as a value, but where the id can still be
// found, it is answered with an error instead of leaving the client to wait for its own time-out.
TEST_F(McpServer, AnswersRequestsNestedPastTheReadersLimitWithAnError) {
  const std::string deep = std::string(200, '[') + "1" + std::string(200, ']');
  const std::string arguments = R"({"name":"vureri_open","arguments":{"path":)" + deep + "}}";
  struct Case {
    std::string in;
    std::string id;  // "" for no reply
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"tools/call","params":)" +
           arguments + "}",
       "12345678901234567890123"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":)" + arguments + R"(,"id":"x\"y"})",
       R"("x\"y")"},
      {R"({"method":"ping","id":7,"extra":)" + deep + "}", "7"},
      // Members past the refusal that lack their comma.
      {R"({"id":5,"method":"ping","params":)" + deep + R"( "x":1})", "5"},
      // A line that ends inside a value after the id and method.
      {R"({"id":4,"method":"ping","params":)" + std::string(200, '[') + "}", "4"},
      // An id that is itself too deep: answered, with a null id.
      {R"({"method":"ping","id":)" + deep + "}", "null"},
      // No id, an answer of the client's, or members that cannot be told apart.
      {R"({"jsonrpc":"2.0","method":"tools/call","params":)" + arguments + "}", ""},
      {R"({"id":3,"result":)" + deep + "}", ""},
      {R"({"id":3,"params":)" + deep + R"( "result":1})", ""},
      {"[" + deep + R"(,{"id":6,"method":"ping"}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 80));
    diagnostics.str("");
    const std::string line = reply(c.in);
    EXPECT_EQ(diagnostics.str().rfind("mcp: unreadable message (recursion limit exceeded", 0), 0u)
        << diagnostics.str();
    if (c.id.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    const std::string head =
        R"({"error":{"code":-32700,"message":"Parse error: recursion limit exceeded at line 1 column )";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(R"("},"id":)" + c.id + R"(,"jsonrpc":"2.0"})")) << line;
  }
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(McpServer, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* params;  // nullptr: no params
    const char* version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18 "})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {"{}", "2025-11-25"},
      {"[]", "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  for (const Case& c : cases) {
    std::string line = R"({"id":1,"method":"initialize")";
    if (c.params) line += std::string(",\"params\":") + c.params;
    line += "}";
    EXPECT_EQ(reply_json(line).at("result").at("protocolVersion"), c.version) << line;
  }
}

TEST_F(McpServer, InitializeAnswerHasItsFixedMembers) {
  const std::string line =
      reply(R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(
      line.rfind(
          R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Use Penvora to open, read, edit,)",
          0),
      0u)
      << line;
  EXPECT_NE(
      line.find(
          R"(Preview-only formats may open without supporting edits.","protocolVersion":"2025-11-25","serverInfo":{"name":"Penvora","version":"0.1.75"}}})"),
      std::string::npos)
      << line;
}

TEST_F(McpServer, InitializeTakesTheClientIdentityFromClientInfo) {
  struct Case {
    const char* client_info;
    ClientIdentity expected;
  };
  const ClientIdentity before{"cli", "9", std::nullopt};
  const Case cases[] = {
      {R"({"name":" GitHub Copilot Chat ","version":"1.2"})",
       {"copilot", "1.2", "GitHub Copilot Chat"}},
      {R"({"name":"Claude Code","title":"  "})", {"claude-code", std::nullopt, "Claude Code"}},
      {R"({"name":"claude-ai","version":" ","title":"\u00a0Claude\u2003"})",
       {"claude", std::nullopt, "Claude"}},
      {R"({"name":"!!!","version":5})", {"cli", std::nullopt, "!!!"}},
      {R"({"name":"   "})", before},
      {R"({"name":7,"version":"1"})", before},
      {R"("Claude")", before},
  };
  for (const Case& c : cases) {
    state = {before, false};
    fake.hellos.clear();
    std::string line = std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":)") +
                       c.client_info + "}}";
    reply(line);
    EXPECT_EQ(state.client, c.expected) << line;
    // The announce carries the identity just taken.
    ASSERT_EQ(fake.hellos.size(), 1u) << line;
    EXPECT_EQ(fake.hellos[0], c.expected) << line;
  }
}

TEST_F(McpServer, AnnouncesUntilOneHelloIsAccepted) {
  const std::string init =
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})";
  const std::string call = R"({"id":2,"method":"tools/call","params":{"name":"vureri_status"}})";

  // No handshake file: nothing sent, nothing said, and the reply comes as usual.
  fake.hello_outcome = std::nullopt;
  EXPECT_EQ(reply_json(init).at("id"), 1);
  EXPECT_EQ(diagnostics.str(), "");
  EXPECT_FALSE(state.announced);

  // A stale handshake: one diagnostic line, the tool call still goes out.
  fake.hello_outcome = std::unexpected(
      std::string("could not reach the app on /run/x.sock: Connection refused (os error 111)"));
  EXPECT_EQ(reply_json(call).at("result").at("isError"), false);
  EXPECT_EQ(
      diagnostics.str(),
      "mcp: could not announce this client to the app (could not reach the app on /run/x.sock: "
      "Connection refused (os error 111))\n");
  EXPECT_FALSE(state.announced);

  // A refused hello is silent and tried again next time.
  diagnostics.str("");
  fake.hello_outcome = Response::err("Unavailable", "not yet");
  reply(call);
  EXPECT_FALSE(state.announced);
  EXPECT_EQ(diagnostics.str(), "");

  fake.hello_outcome = ok_with(std::nullopt);
  reply(call);
  EXPECT_TRUE(state.announced);
  EXPECT_EQ(fake.hellos.size(), 4u);

  // Once accepted, never again; a new identity travels with the following requests instead.
  reply(R"({"id":3,"method":"initialize","params":{"clientInfo":{"name":"Zed","version":"0.2"}}})");
  reply(call);
  EXPECT_EQ(fake.hellos.size(), 4u);
  ASSERT_EQ(fake.requests.size(), 4u);
  EXPECT_EQ(fake.requests[2].client, (ClientIdentity{"cursor", std::nullopt, "Cursor"}));
  EXPECT_EQ(fake.requests.back().client, (ClientIdentity{"zed", "0.2", "Zed"}));
  EXPECT_EQ(fake.requests.back().op, "status");
  EXPECT_EQ(fake.requests.back().params, json::object());
}

TEST_F(McpServer, ToolResultsCarryTheAnswer) {
  struct Case {
    const char* name;
    std::expected<Response, std::string> answer;
    const char* result;
  };
  const Case cases[] = {
      {"object data", ok_with(json{{"b", 1}, {"a", {{"\xC3\xA9", "x\ty"}}}}),
       "{\"content\":[{\"text\":\"{\\n  \\\"a\\\": {\\n    \\\"\xC3\xA9\\\": \\\"x\\\\ty\\\"\\n  "
       "},\\n  \\\"b\\\": 1\\n}\","
       "\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"a\":{\"\xC3\xA9\":\"x\\ty\"}"
       ",\"b\":1}}"},
      {"no data", ok_with(std::nullopt),
       R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
      {"string data", ok_with(json("ok")),
       R"({"content":[{"text":"\"ok\"","type":"text"}],"isError":false})"},
      {"array data", ok_with(json::array({1, json::array()})),
       R"({"content":[{"text":"[\n  1,\n  []\n]","type":"text"}],"isError":false})"},
      {"error ignored when ok",
       Response{true, json::object(), cli_protocol::ResponseError{"X", "y", std::nullopt}},
       R"({"content":[{"text":"{}","type":"text"}],"isError":false,"structuredContent":{}})"},
      {"failed answer",
       Response{false, json{{"dropped", 1}},
                cli_protocol::ResponseError{"NotFound", "no tab", json{{"tab", "t"}}}},
       R"({"content":[{"text":"{\n  \"error\": {\n    \"code\": \"NotFound\",\n    \"details\": {\n      \"tab\": \"t\"\n    },\n    \"message\": \"no tab\"\n  },\n  \"ok\": false\n}","type":"text"}],)"
       R"("isError":true,"structuredContent":{"error":{"code":"NotFound","details":{"tab":"t"},"message":"no tab"},"ok":false}})"},
      {"failed answer without error", Response{false, std::nullopt, std::nullopt},
       R"({"content":[{"text":"{\n  \"error\": null,\n  \"ok\": false\n}","type":"text"}],"isError":true,"structuredContent":{"error":null,"ok":false}})"},
      {"unreachable", std::unexpected(std::string("no home directory")),
       R"({"content":[{"text":"no home directory","type":"text"}],"isError":true})"},
  };
  for (const Case& c : cases) {
    fake.request_outcome = c.answer;
    const std::string line = reply(
        R"({"id":"c","method":"tools/call","params":{"name":"vureri_save","arguments":{"target":"t1"}}})");
    EXPECT_EQ(line, std::string(R"({"id":"c","jsonrpc":"2.0","result":)") + c.result + "}")
        << c.name;
  }
  ASSERT_FALSE(fake.requests.empty());
  EXPECT_EQ(fake.requests[0].op, "save");
  EXPECT_EQ(fake.requests[0].params, (json{{"target", "t1"}}));
}

TEST_F(McpServer, ToolListIsTheCatalogue) {
  const json listed = reply_json(R"({"id":1,"method":"tools/list","params":{"cursor":"abc"}})");
  EXPECT_EQ(listed.at("result").size(), 1u);
  EXPECT_EQ(listed.at("result").at("tools").size(), 18u);
  EXPECT_TRUE(fake.hellos.empty());
}

// Whatever makes the reader refuse a line, a request whose id can be found around the refusal is
// answered once with a parse error that names the cause, and the next line is served.
TEST_F(McpServer, AnswersEveryRefusedRequestWhoseIdCanBeFound) {
  struct Case {
    std::string in;
    std::string out;  // "" for no reply
  };
  const Case cases[] = {
      // A string cut inside an emoji, as JavaScript writes it.
      {R"({"id":1,"method":"ping","params":{"p":"\ud83d"}})",
       R"({"error":{"code":-32700,"message":"Parse error: lone surrogate in \\u escape at line 1 column 45"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"ping","x":"\udc00"})",
       R"({"error":{"code":-32700,"message":"Parse error: lone surrogate in \\u escape at line 1 column 35"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":"x","method":"tools/call","params":{"n":1e400}})",
       R"({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 51"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"method":"ping","params":[1,tru],"id":2})",
       R"({"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 33"},"id":2,"jsonrpc":"2.0"})"},
      // Bytes that are not UTF-8 beside another refusal.
      {"{\"id\":3,\"method\":\"ping\",\"x\":\"\xFF\",\"y\":1e400}",
       R"({"error":{"code":-32700,"message":"Parse error: the message is not valid UTF-8"},"id":3,"jsonrpc":"2.0"})"},
      // A key the reader refuses, before or after the id.
      {R"({"\ud83d":1,"id":7,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: lone surrogate in \\u escape at line 1 column 8"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"ping","p\ud83d":1})",
       R"({"error":{"code":-32700,"message":"Parse error: lone surrogate in \\u escape at line 1 column 32"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"a\q":1,"method":"ping","id":"s"})",
       R"({"error":{"code":-32700,"message":"Parse error: invalid escape at line 1 column 5"},"id":"s","jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"ping","a\q":1})",
       R"({"error":{"code":-32700,"message":"Parse error: invalid escape at line 1 column 28"},"id":9,"jsonrpc":"2.0"})"},
      {"{\"a\tb\":1,\"id\":10,\"method\":\"ping\"}",
       R"({"error":{"code":-32700,"message":"Parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},"id":10,"jsonrpc":"2.0"})"},
      {"{\"id\":11,\"method\":\"ping\",\"a\x01\":1}",
       R"({"error":{"code":-32700,"message":"Parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28"},"id":11,"jsonrpc":"2.0"})"},
      // A line cut before its closing brace.
      {R"({"id":12,"method":"ping")",
       R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 1 column 24"},"id":12,"jsonrpc":"2.0"})"},
      {R"({"method":"ping","params":{"a":[1,2]},"id":13)",
       R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 1 column 45"},"id":13,"jsonrpc":"2.0"})"},
      // An id that no double holds goes back as it was written.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 27"},"id":1e400,"jsonrpc":"2.0"})"},
      {R"({"method":"ping","id":-1E+999})",
       R"({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 29"},"id":-1E+999,"jsonrpc":"2.0"})"},
      // An id without a method, and no result or error that would make the line an answer.
      {R"({"jsonrpc":"2.0","id":70,"params":{)",
       R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 35"},"id":70,"jsonrpc":"2.0"})"},
      {R"({"id":5,"params":1e400})",
       R"({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 22"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":)",
       R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 17"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"\ud83d":1,"id":5})",
       R"({"error":{"code":-32700,"message":"Parse error: lone surrogate in \\u escape at line 1 column 8"},"id":5,"jsonrpc":"2.0"})"},
      // An id whose text is no JSON value that the reader takes, nor a number past its range:
      // answered with a null id.
      {R"({"id":"\ud83d","method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: lone surrogate in \\u escape at line 1 column 13"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":tru,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 10"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1e,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: invalid number at line 1 column 9"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":01,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: invalid number at line 1 column 8"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[1e400],"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 12"},"id":null,"jsonrpc":"2.0"})"},
      // No id, an id cut off by the end of the line, or an answer of the client's: nothing to
      // answer.
      {R"({"method":"ping","params":"\ud83d"})", ""},
      {R"({"method":"ping","params":{"id":5)", ""},
      {R"({"method":"ping","id":5,"id":"cut)", ""},
      {R"({"id":7,"result":{"a":1e400}})", ""},
      {R"({"error":{"code":1,"message":"\ud83d"},"id":7})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    diagnostics.str("");
    EXPECT_EQ(reply(c.in), c.out);
    EXPECT_EQ(diagnostics.str().rfind("mcp: unreadable message (", 0), 0u) << diagnostics.str();
    EXPECT_EQ(reply(R"({"id":6,"method":"ping"})"), R"({"id":6,"jsonrpc":"2.0","result":{}})");
  }
  diagnostics.str("");
  (void)reply(R"({"id":1,"method":"ping","params":{"p":"\ud83d"}})");
  EXPECT_EQ(diagnostics.str(),
            "mcp: unreadable message (lone surrogate in \\u escape at line 1 column 45)\n");
  EXPECT_TRUE(fake.requests.empty());
}

// A line whose id was read is answered exactly once: served when a byte-order mark before it is
// its only fault, otherwise refused for that id. An id whose bytes are not UTF-8 was not sent as
// such, so its refusal carries null; and a client's own answer, cut anywhere inside its result or
// error, gets no reply that it could take for the answer to a request of its own.
TEST_F(McpServer, AnswersOnceEveryLineWhoseIdWasRead) {
  struct Case {
    std::string in;
    std::string out;  // "" for no reply
  };
  const std::string refused = R"({"error":{"code":-32700,"message":"Parse error: )";
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"\xEF\xBB\xBF{\"id\":\"t\",\"method\":\"tools/call\",\"params\":{\"name\":\"vureri_x\"}}",
       R"({"id":"t","jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: vureri_x","type":"text"}],"isError":true}})"},
      {"\xEF\xBB\xBF{\"id\":2,\"method\":\"ping\",}",
       refused + R"(trailing comma at line 1 column 25"},"id":2,"jsonrpc":"2.0"})"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"id\":3,\"method\":\"ping\"}",
       refused + R"(expected value at line 1 column 1"},"id":3,"jsonrpc":"2.0"})"},
      {"\xC2\xA0{\"id\":4,\"method\":\"ping\"}",
       refused + R"(expected value at line 1 column 1"},"id":4,"jsonrpc":"2.0"})"},
      {"\xE3\x80\x80 {\"id\":\"u\",\"method\":\"ping\"}",
       refused + R"(expected value at line 1 column 1"},"id":"u","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping",})",
       refused + R"(trailing comma at line 1 column 41"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":})",
       refused + R"(expected value at line 1 column 50"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":7 "method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 25"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8"method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 8"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":"v""method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 10"},"id":"v","jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"ping"]})",
       refused + R"(expected `,` or `}` at line 1 column 24"},"id":9,"jsonrpc":"2.0"})"},
      // White space of any Unicode kind and byte-order marks between the tokens, where the reader
      // takes none: passed over in finding the id, which a number ends before.
      {"{\xEF\xBB\xBF\"id\":13,\"method\":\"ping\"}",
       refused + R"(key must be a string at line 1 column 2"},"id":13,"jsonrpc":"2.0"})"},
      {"{\xC2\xA0\"id\":\"w\",\"method\":\"ping\"}",
       refused + R"(key must be a string at line 1 column 2"},"id":"w","jsonrpc":"2.0"})"},
      {"{\"id\"\xC2\xA0:14,\"method\":\"ping\"}",
       refused + R"(expected `:` at line 1 column 6"},"id":14,"jsonrpc":"2.0"})"},
      {"{\"id\":15\xEF\xBB\xBF,\"method\":\"ping\"}",
       refused + R"(expected `,` or `}` at line 1 column 9"},"id":15,"jsonrpc":"2.0"})"},
      {"{\"id\":-1.5e3\xE3\x80\x80,\"method\":\"ping\"}",
       refused + R"(expected `,` or `}` at line 1 column 13"},"id":-1.5e3,"jsonrpc":"2.0"})"},
      {"{\"id\":\xC2\xA0"
       "16,\"method\":\"ping\"}",
       refused + R"(expected value at line 1 column 7"},"id":16,"jsonrpc":"2.0"})"},
      {"{\"id\":17\x0B,\"method\":\"ping\"}",
       refused + R"(expected `,` or `}` at line 1 column 9"},"id":17,"jsonrpc":"2.0"})"},
      {"{\"method\"\xC2\x85:\"ping\",\"id\":18}",
       refused + R"(expected `:` at line 1 column 10"},"id":18,"jsonrpc":"2.0"})"},
      {"{\"id\":true\xE2\x80\xA8,\"method\":\"ping\"}",
       refused + R"(expected `,` or `}` at line 1 column 11"},"id":true,"jsonrpc":"2.0"})"},
      // An id that runs on past a number or a literal is no JSON value, however the value read
      // before the break looks: a client waiting for the answer to 19 must not take this one.
      {R"({"jsonrpc":"2.0","id":19x,"method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 25"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":0x10,"method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 24"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":truex,"method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 27"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":19.5.5,"method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 27"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":20\xE2\x80\x8B,\"method\":\"ping\"}",
       refused + R"(expected `,` or `}` at line 1 column 9"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1e400e5,"method":"ping"})",
       refused + R"(number out of range at line 1 column 11"},"id":null,"jsonrpc":"2.0"})"},
      // Punctuation out of place after an id leaves the id whole.
      {R"({"id":21],"method":"ping"})",
       refused + R"(expected `,` or `}` at line 1 column 9"},"id":21,"jsonrpc":"2.0"})"},
      // Ids whose bytes are not UTF-8, beside ids that are.
      {"{\"id\":\"a\xFF\x62\",\"method\":\"ping\"}",
       refused + R"(the message is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"method\":\"ping\",\"id\":\"\xC3\"}",
       refused + R"(the message is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":\"\xC3\xA9\",\"method\":\"ping\",\"p\":\"\xFF\"}",
       refused + "the message is not valid UTF-8\"},\"id\":\"\xC3\xA9\",\"jsonrpc\":\"2.0\"}"},
      // Answers of the client's, cut inside their result or error, or broken around it.
      {R"({"jsonrpc":"2.0","id":10,"result":)", ""},
      {R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"cu)", ""},
      {R"({"id":10,"error":{"code":-32000,"message":"cu)", ""},
      {R"({"error":{"code":-32000,"message":"m"},"id":10)", ""},
      {R"({"id":10,"result":{},})", ""},
      {R"({"id":10 "result":{}})", ""},
      {"{\"id\":10,\"result\":\"\xFF", ""},
      // A method makes a request whatever else the line holds; a nested result is no answer.
      {R"({"id":11,"method":"ping","result":)",
       refused + R"(EOF while parsing a value at line 1 column 34"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"id":12,"params":{"result":)",
       refused + R"(EOF while parsing a value at line 1 column 28"},"id":12,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reply(c.in), c.out);
    EXPECT_EQ(reply(R"({"id":0,"method":"ping"})"), R"({"id":0,"jsonrpc":"2.0","result":{}})");
  }
  EXPECT_TRUE(fake.requests.empty());
}

// A stream buffer that refuses every write, standing in for a reader that has gone away.
struct RefusingBuffer : std::streambuf {
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(McpServe, ReadsLinesUntilTheEndOfInput) {
  FakeDesktop fake;
  std::istringstream in(
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{broken\n"
      "\xFF\n"
      "{\"method\":\"ping\"}\n"
      "{\"id\":2,\"method\":\"ping\"}");
  std::ostringstream out, err;
  auto served = mcp_server::serve(in, out, err, fake.desktop(), {});
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(out.str(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
            "\"result\":{}}\n");
  const std::string said = err.str();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

// A line longer than the desktop program would take as a request is answered for its id without
// being read or held whole, and the server goes on with the next line.
TEST(McpServe, AnswersLinesPastTheRequestLimitWithoutReadingThem) {
  constexpr std::size_t limit = cli_protocol::max_frame_bytes;
  // `head`, then filler, then `tail`, `size` bytes in all.
  const auto line = [](std::string_view head, std::size_t size, std::string_view tail) {
    std::string text(head);
    text.append(size - head.size() - tail.size(), 'a');
    return text.append(tail);
  };
  const std::string open_head =
      R"({"method":"tools/call","params":{"name":"vureri_open","arguments":{"path":")";
  const std::string served_tail = R"("}},"jsonrpc":"2.0","id":40})";
  std::string array = "[1";
  while (array.size() < 3 * limit) array += ",1";
  array += "]";
  FakeDesktop fake;
  std::istringstream in(
      // Served: exactly as long as a request may be, a carriage return before its line feed.
      line(open_head, limit, served_tail) + "\r\n" +
      // One byte more: refused, its id found behind the long value.
      line(open_head, limit + 1, R"("}},"jsonrpc":"2.0","id":41})") + "\n" +
      // An id that is a string, with ids of nested objects and of strings to be passed over.
      line(R"({"id":"x\"y","method":"ping","params":{"id":99,"p":"\"id\":98,)", 2 * limit,
           R"("}})") +
      "\n" +
      // No id: nothing to answer; the line is long enough to show in the memory it would cost.
      array + "\n" +
      // Cut off inside a string past the limit: the id and method before it are answered.
      line(R"({"id":43,"method":"ping","params":")", limit + 10, "") + "\n" +
      // A comma missing before a string cut off past the limit.
      line(R"({"id":45,"method":"ping" "params":")", limit + 10, "") + "\n" +
      // An id that holds bytes that are not UTF-8 is no id the client sent.
      line("{\"id\":\"a\xFF\",\"method\":\"ping\",\"params\":\"", limit + 10, "") + "\n" +
      // An answer of the client's, cut off inside its result.
      line(R"({"id":46,"result":{"text":")", limit + 10, "") + "\n" +
      R"({"id":44,"method":"ping"})");
  std::ostringstream out, err;
  auto served = mcp_server::serve(in, out, err, fake.desktop(), {});
  ASSERT_TRUE(served.has_value()) << served.error();

  const std::string refusal =
      R"({"error":{"code":-32700,"message":"Parse error: the message is longer than 8388608 bytes"},"id":)";
  EXPECT_EQ(
      out.str(),
      R"({"id":40,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"done\": true\n}","type":"text"}],"isError":false,"structuredContent":{"done":true}}})"
      "\n" +
          refusal + R"(41,"jsonrpc":"2.0"})" + "\n" + refusal + R"("x\"y","jsonrpc":"2.0"})" +
          "\n" + refusal + R"(43,"jsonrpc":"2.0"})" + "\n" + refusal + R"(45,"jsonrpc":"2.0"})" +
          "\n" + refusal + R"(null,"jsonrpc":"2.0"})" + "\n" +
          R"({"id":44,"jsonrpc":"2.0","result":{}})" + "\n");
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].params["path"].get<std::string>().size(),
            limit - open_head.size() - served_tail.size());
  std::string said;
  for (int refused = 0; refused < 7; ++refused)
    said += "mcp: unreadable message (the line is longer than 8388608 bytes)\n";
  EXPECT_EQ(err.str(), said);
}

TEST(McpServe, StopsWithAnErrorWhenRepliesCannotBeWritten) {
  FakeDesktop fake;
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  RefusingBuffer refusing;
  std::ostream out(&refusing);
  std::ostringstream err;
  auto served = mcp_server::serve(in, out, err, fake.desktop(), {});
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().rfind("could not write to standard output: ", 0), 0u) << served.error();
  // The second line is never read once writing failed.
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "{\"id\":2,\"method\":\"ping\"}");
}

}  // namespace
