/*
 * Tests the MCP tool catalogue and the mapping from tool calls to control requests. The catalogue
 * tests pin the tool order, the schema rules every definition shares, which tools carry hints,
 * exact written texts for a few definitions and which descriptions may contain non-ASCII text. The
 * call tests run a table of tool names and argument texts through tool_operation, comparing either
 * the op and compactly written params or the refusal text. A last test checks that every catalogue
 * name reaches some branch rather than the unknown-tool error.
 */
#include "client/mcp_tools.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/json_text.h"

namespace {

using nlohmann::json;

// A text that fails to parse records a non-fatal failure and yields a null value, so the rest of
// the test still runs and reports its own mismatch.
json parse(std::string_view text) {
  auto value = json_text::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json();
}

// Linear search by name. A missing tool adds a failure and returns a reference to a function-local
// static null, which stays valid after the call, so callers can use the result without a check.
const json& find_tool(const json& catalogue, std::string_view name) {
  for (const json& tool : catalogue)
    if (tool.at("name") == name) return tool;
  static const json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// The name list pins the tools/list order, and two separate calls written compactly must match
// character for character, so the catalogue is built fresh each time yet identical.
TEST(McpCatalogue, ListsTheEighteenToolsInTheirFixedOrderIdenticallyEachTime) {
  const json catalogue = mcp_server::tools();
  std::vector<std::string> names;
  for (const json& tool : catalogue) names.push_back(tool.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "vureri_new_from_template", "vureri_templates", "vureri_status",
                       "vureri_manifest", "vureri_open", "vureri_execute", "vureri_register_media",
                       "vureri_operation", "vureri_undo", "vureri_redo", "vureri_new",
                       "vureri_clone", "vureri_save_as", "vureri_export", "vureri_close",
                       "vureri_select_tab", "vureri_submit_feedback", "vureri_save"}));
  EXPECT_EQ(json_write::compact(catalogue), json_write::compact(mcp_server::tools()));
}

// Walks every schema object of the catalogue, nested ones included.
void each_value(const json& value, const std::function<void(const json&)>& visit) {
  // Visits the value first, then recurses into each element of an array or each member value of an
  // object. Object keys themselves are not visited, and scalars end the recursion.
  visit(value);
  if (value.is_structured())
    for (const json& child : value) each_value(child, visit);
}

// Checks each definition's top-level keys, the top-level schema shape, the rule against empty
// required lists at every depth, and that every number anywhere in a definition, such as
// minLength, maximum or default, is a non-negative integer.
TEST(McpCatalogue, SchemasFollowTheSharedRules) {
  for (const json& tool : mcp_server::tools()) {
    SCOPED_TRACE(tool.at("name").get<std::string>());
    for (const auto& [key, _] : tool.items())
      EXPECT_TRUE(key == "name" || key == "description" || key == "inputSchema" ||
                  key == "annotations")
          << key;
    const json& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_TRUE(schema.at("properties").is_object());
    // A schema without required properties has no `required` key, never an empty array.
    if (schema.contains("required")) {
      EXPECT_FALSE(schema.at("required").empty());
    }
    each_value(tool, [](const json& v) {
      if (v.is_number()) {
        // A float or negative number anywhere, a default included, fails here; values such as 0
        // and 50 stay integers because the builders write them as integer literals.
        EXPECT_TRUE(v.is_number_integer() && v.get<std::int64_t>() >= 0) << v.dump();
      }
      // Nested schemas such as execute's options and register_media's source get the same rule as
      // the top level.
      if (v.is_object() && v.contains("required")) {
        EXPECT_FALSE(v.at("required").empty());
      }
    });
    if (tool.contains("annotations")) {
      // hints writes exactly the three hint keys.
      EXPECT_EQ(tool.at("annotations").size(), 3u);
    }
  }
}

// Each tool is listed with its expected hints, or nullopt for none. A failed ASSERT_EQ on presence
// ends the whole test, so absent annotations are never read.
TEST(McpCatalogue, AnnotationsMarkEffects) {
  struct Case {
    const char* name;
    std::optional<std::array<bool, 3>> hints;  // readOnly, destructive, idempotent
  };
  using H = std::array<bool, 3>;
  const Case cases[] = {
      {"vureri_new_from_template", H{false, false, false}},
      {"vureri_templates", H{true, false, true}},
      {"vureri_status", H{true, false, true}},
      {"vureri_manifest", H{true, false, true}},
      {"vureri_open", std::nullopt},
      {"vureri_execute", H{false, false, true}},
      {"vureri_register_media", H{false, false, false}},
      {"vureri_operation", H{true, false, true}},
      {"vureri_undo", H{false, true, false}},
      {"vureri_redo", H{false, false, false}},
      {"vureri_new", std::nullopt},
      {"vureri_clone", std::nullopt},
      {"vureri_save_as", std::nullopt},
      {"vureri_export", std::nullopt},
      {"vureri_close", std::nullopt},
      {"vureri_select_tab", std::nullopt},
      {"vureri_submit_feedback", H{false, false, false}},
      {"vureri_save", std::nullopt},
  };
  const json catalogue = mcp_server::tools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json& tool = find_tool(catalogue, c.name);
    ASSERT_EQ(tool.contains("annotations"), c.hints.has_value());
    if (!c.hints) continue;
    EXPECT_EQ(tool.at("annotations"), (json{{"readOnlyHint", (*c.hints)[0]},
                                            {"destructiveHint", (*c.hints)[1]},
                                            {"idempotentHint", (*c.hints)[2]}}));
  }
}

// Compact output has object keys sorted, as nlohmann::json stores them, so these literals list
// keys alphabetically whatever order the builders use; the required array keeps its given order,
// with target first for clone.
TEST(McpCatalogue, DefinitionsAreWrittenWithSortedKeysAndExactTexts) {
  const json catalogue = mcp_server::tools();
  EXPECT_EQ(
      json_write::compact(find_tool(catalogue, "vureri_undo")),
      R"({"annotations":{"destructiveHint":true,"idempotentHint":false,"readOnlyHint":false},)"
      R"("description":"Undo the last transaction in one editable tab and return its new state.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"target":{"description":)"
      R"("Tab id from vureri_status. Omit for the active tab.","type":"string"}},"type":"object"},)"
      R"("name":"vureri_undo"})");
  EXPECT_EQ(
      json_write::compact(find_tool(catalogue, "vureri_clone").at("inputSchema")),
      R"({"additionalProperties":false,"properties":{"baseRevision":{"minimum":0,"type":"integer"},)"
      R"("operationId":{"minLength":1,"type":"string"},"path":{"minLength":1,"type":"string"},)"
      R"("target":{"minLength":1,"type":"string"}},"required":["target","path","baseRevision",)"
      R"("operationId"],"type":"object"})");
  EXPECT_EQ(
      json_write::compact(
          find_tool(catalogue, "vureri_execute").at("inputSchema").at("properties")),
      R"({"commands":{"anyOf":[{"type":"object"},{"items":{"type":"object"},"type":"array"}],)"
      R"("description":"One command object or an array of them, matching the manifest."},)"
      R"("options":{"additionalProperties":false,"description":"Shared harness options. baseRevision )"
      R"(is required for writes; operationId makes exact retries idempotent.","properties":)"
      R"({"baseRevision":{"anyOf":[{"type":"number"},{"type":"string"}]},"diagnostics":{"type":)"
      R"("boolean"},"operationId":{"maxLength":128,"minLength":1,"type":"string"},"summary":{"type":)"
      R"("string"}},"type":"object"},"target":{"description":"Tab id from vureri_status. Omit for the )"
      R"(active tab.","type":"string"}})");
  EXPECT_EQ(
      json_write::compact(
          find_tool(catalogue, "vureri_templates").at("inputSchema").at("properties")),
      R"({"format":{"description":"Optional file extension, such as pptx.","minLength":1,"type":"string"},)"
      R"("from":{"default":0,"minimum":0,"type":"integer"},"limit":{"default":50,"maximum":100,)"
      R"("minimum":1,"type":"integer"},"locale":{"description":"Defaults to the app language; catalog )"
      R"(translations fall back to English.","minLength":1,"type":"string"}})");
  // Compared as parsed JSON rather than text, so the key order in the literal does not matter
  // here.
  EXPECT_EQ(
      find_tool(catalogue, "vureri_submit_feedback").at("inputSchema").at("properties").at("type"),
      parse(R"({"type":"string","enum":["bug","suggestion","question","other"],"description":)"
            R"("What the report is. Defaults to bug. A build whose collector files only bugs and )"
            R"(suggestions narrows the other two onto them rather than refusing the report."})"));
}

// Only vureri_select_tab and vureri_submit_feedback may contain non-ASCII text. Each must contain
// the byte sequence searched for below, and every other definition, written compactly, must be
// plain ASCII.
TEST(McpCatalogue, OnlyTwoDescriptionsLeaveAscii) {
  for (const json& tool : mcp_server::tools()) {
    const std::string text = json_write::compact(tool);
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string name = tool.at("name");
    if (name == "vureri_select_tab" || name == "vureri_submit_feedback") {
      // The sequence must appear in the description itself, not just somewhere in the definition.
      EXPECT_NE(tool.at("description").get<std::string>().find("\xE2\x80\x94"), std::string::npos)
          << name;
      EXPECT_FALSE(ascii) << name;
    } else {
      EXPECT_TRUE(ascii) << name;
    }
  }
}

// What each tool sends for given arguments, or how it refuses them.
struct CallCase {
  const char* tool;
  // JSON text parsed before the call; it need not be an object.
  const char* arguments;
  const char* op;      // empty when refused
  const char* params;  // the params, or the refusal text
};

// Each row is one call. The rows cover whole-argument forwarding, non-object arguments included,
// for templates, template creation, manifest and execute, and the dropping of non-string targets
// and unknown keys elsewhere. They also cover clone's revision bounds: 18446744073709551615
// passes, while 18446744073709551616, 3.0, 1e2, -1 and "3" are refused. The last rows check the
// byte-exact unknown-tool message for case and trailing-space variants of a real name.
const CallCase kCalls[] = {
    {"vureri_status", R"({"target":"t1","x":1})", "status", "{}"},
    {"vureri_templates", R"({"format":"pptx","extra":true})", "templates.list",
     R"({"extra":true,"format":"pptx"})"},
    {"vureri_new_from_template", R"([1,2])", "templates.create", "[1,2]"},
    {"vureri_manifest", R"([{"a":1}])", "manifest", R"([{"a":1}])"},
    {"vureri_manifest", "{}", "manifest", "{}"},
    {"vureri_open", R"({"path":"rel/a.docx","access":"readWrite","target":"t"})", "open",
     R"({"access":"readWrite","path":"rel/a.docx"})"},
    {"vureri_open", R"({"path":""})", "open", R"({"path":""})"},
    {"vureri_open", "{}", "", "vureri_open needs a path."},
    {"vureri_open", R"({"path":3})", "", "vureri_open needs a path."},
    {"vureri_open", R"({"path":"/a","access":"write"})", "",
     "vureri_open access must be read or readWrite."},
    {"vureri_open", R"({"path":"/a","access":null})", "",
     "vureri_open access must be read or readWrite."},
    {"vureri_open", R"({"path":"/a","access":"Read"})", "",
     "vureri_open access must be read or readWrite."},
    {"vureri_execute", R"({"commands":null,"target":5})", "execute",
     R"({"commands":null,"target":5})"},
    {"vureri_execute", R"({"options":{}})", "", "vureri_execute needs \"commands\"."},
    {"vureri_execute", R"("commands")", "", "vureri_execute needs \"commands\"."},
    {"vureri_register_media", R"({"source":"/img.png","target":"t2","x":1})", "mediaRegister",
     R"({"source":"/img.png","target":"t2"})"},
    {"vureri_register_media", R"({"target":"t2"})", "",
     "vureri_register_media needs a \"source\"."},
    {"vureri_operation", R"({"operationId":"op-1","target":"t"})", "operation",
     R"({"operationId":"op-1","target":"t"})"},
    {"vureri_operation", R"({"operationId":1})", "", "vureri_operation needs an \"operationId\"."},
    {"vureri_undo", "{}", "undo", "{}"},
    {"vureri_redo", R"({"target":"t3"})", "redo", R"({"target":"t3"})"},
    {"vureri_save", R"({"target":7})", "save", "{}"},
    {"vureri_save", R"({"target":""})", "save", R"({"target":""})"},
    {"vureri_new", R"({"format":"docx","target":"t"})", "new", R"({"format":"docx"})"},
    {"vureri_new", R"({"format":""})", "new", R"({"format":""})"},
    {"vureri_new", R"({"format":5})", "", "vureri_new needs a \"format\"."},
    {"vureri_clone",
     R"({"path":"/b","baseRevision":18446744073709551615,"operationId":"o","target":"t"})",
     "document.clone",
     R"({"baseRevision":18446744073709551615,"operationId":"o","path":"/b","target":"t"})"},
    {"vureri_clone", R"({"path":"/b","baseRevision":3.0,"operationId":"o","target":"t"})", "",
     "vureri_clone needs path, baseRevision and operationId."},
    {"vureri_clone", R"({"path":"/b","baseRevision":-1,"operationId":"o","target":"t"})", "",
     "vureri_clone needs path, baseRevision and operationId."},
    {"vureri_clone", R"({"path":"/b","baseRevision":"3","operationId":"o","target":"t"})", "",
     "vureri_clone needs path, baseRevision and operationId."},
    {"vureri_clone",
     R"({"path":"/b","baseRevision":18446744073709551616,"operationId":"o","target":"t"})", "",
     "vureri_clone needs path, baseRevision and operationId."},
    {"vureri_clone", R"({"path":"/b","baseRevision":1e2,"operationId":"o","target":"t"})", "",
     "vureri_clone needs path, baseRevision and operationId."},
    {"vureri_clone", R"({"baseRevision":1,"operationId":"o"})", "",
     "vureri_clone needs path, baseRevision and operationId."},
    {"vureri_clone", R"({"path":"/b","baseRevision":0,"operationId":"o"})", "",
     "vureri_clone needs target."},
    {"vureri_save_as", R"({"path":"rel.docx"})", "saveAs", R"({"path":"rel.docx"})"},
    {"vureri_save_as", R"({"target":"t"})", "", "vureri_save_as needs a \"path\"."},
    {"vureri_export", R"({"path":"/x.pdf","format":"pdf","target":"t"})", "export",
     R"({"format":"pdf","path":"/x.pdf","target":"t"})"},
    {"vureri_export", R"({"path":"/x.pdf"})", "", "vureri_export needs \"path\" and \"format\"."},
    {"vureri_close", "{}", "close", R"({"force":false})"},
    {"vureri_close", R"({"force":"true","target":"t"})", "close",
     R"({"force":false,"target":"t"})"},
    {"vureri_close", R"({"force":true})", "close", R"({"force":true})"},
    {"vureri_select_tab", R"({"target":"t9","x":1})", "selectTab", R"({"target":"t9"})"},
    {"vureri_select_tab", R"({"target":9})", "", "vureri_select_tab needs a \"target\"."},
    {"vureri_submit_feedback",
     R"({"title":"T","description":"D","type":3,"contact":"","target":"t"})", "feedback",
     R"({"contact":"","description":"D","title":"T"})"},
    {"vureri_submit_feedback", R"({"title":"T","description":"D","type":"bug"})", "feedback",
     R"({"description":"D","title":"T","type":"bug"})"},
    {"vureri_submit_feedback", R"({"title":"T"})", "",
     "vureri_submit_feedback needs a \"title\" and a \"description\"."},
    {"vureri_foo", "{}", "", "Unknown tool: vureri_foo"},
    {"VURERI_STATUS", "{}", "", "Unknown tool: VURERI_STATUS"},
    {"vureri_status ", "{}", "", "Unknown tool: vureri_status "},
};

// A row with an empty op expects a refusal whose text equals params. Otherwise it expects the op
// and the params written compactly, whose sorted keys make the comparison independent of build
// order.
TEST(McpToolCalls, EachToolBecomesOneOperationOrARefusal) {
  for (const CallCase& c : kCalls) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto operation = mcp_server::tool_operation(c.tool, parse(c.arguments));
    if (std::string_view(c.op).empty()) {
      ASSERT_FALSE(operation.has_value());
      EXPECT_EQ(operation.error(), c.params);
    } else {
      // On an unexpected refusal the error text is printed, showing which check rejected the row.
      ASSERT_TRUE(operation.has_value()) << operation.error();
      EXPECT_EQ(operation->op, c.op);
      EXPECT_EQ(json_write::compact(operation->params), c.params);
    }
  }
}

// Calls every catalogue tool with an empty object. Refusals for missing arguments are accepted,
// but Unknown tool would mean the catalogue and tool_operation disagree on a name.
TEST(McpToolCalls, EveryCatalogueToolIsServed) {
  for (const json& tool : mcp_server::tools()) {
    auto operation = mcp_server::tool_operation(tool.at("name").get<std::string>(), json::object());
    if (!operation) {
      EXPECT_EQ(operation.error().find("Unknown tool"), std::string::npos) << operation.error();
    }
  }
}

}  // namespace
