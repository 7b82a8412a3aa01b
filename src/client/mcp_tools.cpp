/*
 * Builds the MCP tool catalogue as JSON definitions and turns each tool call into one control
 * request for the desktop program. On the catalogue side, object_schema, the string helpers and
 * hints feed tool(); one function per tool assembles a fixed definition, and tools() collects them
 * in a fixed order. On the call side, tool_operation picks a branch by exact tool name and checks
 * only the fields that branch needs, through has, string_member and target_of. It then either
 * copies those values into fresh params or passes the arguments through whole. The schemas are
 * published only; the call checks test presence and type of the fields they copy, not lengths,
 * enums or extra keys, so the two sides must be kept in step by hand.
 */
#include "client/mcp_tools.h"

#include <optional>
#include <vector>

#include "common/try.h"

namespace mcp_server {
namespace {

using nlohmann::json;

// Shared description for the optional target property. Manifest, execute, operation, undo, redo,
// save_as, export, close and save reuse it so the text stays identical, as the exact-text test for
// vureri_undo expects.
const char* const kTabTarget = "Tab id from vureri_status. Omit for the active tab.";

// An object schema: the top level of every input schema and the nested ones. `required` is left
// out entirely when nothing is required, since clients read an empty array differently.
json object_schema(json properties, std::vector<std::string> required = {}) {
  // additionalProperties false tells clients to reject keys the schema does not name; the
  // shared-rules test checks every top-level schema for it.
  json schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Annotation triple for a tool. Each tool that carries annotations passes all three flags, so the
// annotations object has exactly three keys, which the shared-rules test asserts; for example,
// vureri_undo gets read-only false, destructive true and idempotent false.
json hints(bool read_only, bool destructive, bool idempotent) {
  return {{"readOnlyHint", read_only},
          {"destructiveHint", destructive},
          {"idempotentHint", idempotent}};
}

// Assembles one tool definition. Key insertion order does not reach the output, since
// nlohmann::json objects keep keys sorted, so the written form starts with annotations and ends
// with name. annotations is added only when given, so tools built without hints have just name,
// description and inputSchema.
json tool(const char* name, const char* description, json input_schema,
          std::optional<json> annotations = std::nullopt) {
  json definition = {
      {"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
  if (annotations) definition["annotations"] = std::move(*annotations);
  return definition;
}

// A string property with a description but no minimum length, so an empty string satisfies the
// schema; used for paths, formats and tab targets.
json plain_string(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

// Rejects the empty string at schema level through minLength 1. This overload carries no
// description and serves array items and fields whose name says enough.
json nonempty_string() {
  return {{"type", "string"}, {"minLength", 1}};
}

json nonempty_string(const char* description) {
  return {{"type", "string"}, {"minLength", 1}, {"description", description}};
}

// An array of at least one nonempty string, as the manifest's types and groups filters take; an
// empty array falls outside the schema.
json string_list(const char* description) {
  return {{"type", "array"},
          {"minItems", 1},
          {"items", nonempty_string()},
          {"description", description}};
}

// Creates a document from a template; format and templateId are required, and locale is optional.
// The hints mark it neither read-only nor idempotent, matching the description's note that each
// successful call creates a new document.
json new_from_template() {
  return tool(
      "vureri_new_from_template",
      "Create an editable document in a new tab from the app's template library. First call "
      "vureri_templates and choose an item by its name, description and category; pass its exact "
      "id "
      "as templateId and its format. Use the same locale as the listing to select the same "
      "language "
      "variant. Downloads and verifies the template before opening it. Returns the new tab and "
      "document state; the document is unsaved until vureri_save_as writes a path. Existing tabs "
      "are "
      "preserved. Each successful call creates a new document; inspect vureri_status before "
      "retrying "
      "an uncertain result.",
      object_schema(
          {{"format", nonempty_string()},
           {"templateId", nonempty_string("Exact item id returned by vureri_templates.")},
           {"locale", nonempty_string("Use the locale returned by vureri_templates; defaults to "
                                      "the app language.")}},
          {"format", "templateId"}),
      hints(false, false, false));
}

// Every property is optional. from and limit page through the list, with limit ranging from 1 to
// 100 and defaulting to 50. These defaults are only advertised, since tool_operation forwards the
// arguments as given.
json templates() {
  return tool(
      "vureri_templates",
      "Read the template library offered by New Document in this app, without opening a document. "
      "Returns available, supported formats, locale, total, from, returned, nextFrom when another "
      "page exists, and items with id, format, name, description, category, previewUrl, fileUrl "
      "and "
      "optional slides, bytes and sha256. Omit format for all configured formats. Unconfigured "
      "formats return available=false and an empty list. Use vureri_new_from_template with a "
      "selected item to create a document; vureri_new creates a blank document.",
      object_schema(
          {{"format", nonempty_string("Optional file extension, such as pptx.")},
           {"locale",
            nonempty_string(
                "Defaults to the app language; catalog translations fall back to English.")},
           {"from", {{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
           {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 50}}}}),
      hints(true, false, true));
}

// An empty property map with no required list, so the only input the schema accepts is an empty
// object; tool_operation ignores whatever arguments arrive for this tool.
json status() {
  return tool("vureri_status",
              "The registered artifact formats and every open tab with its id, format, "
              "capabilities, surface "
              "state, session epoch and revision. Call this first; other tools take an optional "
              "tab id, and "
              "omitting it means the active tab.",
              object_schema(json::object()), hints(true, false, true));
}

// The four filters are all optional and exist only in the schema. The call passes the arguments
// through unchanged, so combinations such as full with types are not checked here.
json manifest() {
  return tool(
      "vureri_manifest",
      "Discover a tab's AI actions without flooding context. With no filter this returns a compact "
      "command index. Pass exact types for their full JSON Schemas, or groups for a compact "
      "category "
      "index. Use full only for legacy callers that truly need every schema.",
      object_schema(
          {{"target", plain_string(kTabTarget)},
           {"types", string_list("Exact command names whose complete schemas are needed.")},
           {"groups", string_list("Command categories whose lightweight index is needed.")},
           {"full",
            {{"type", "boolean"},
             {"description",
              "Return the complete legacy manifest. Cannot be combined with types or groups."}}}}),
      hints(true, false, true));
}

// Only path is required. access is an enum of read and readWrite, which open_params enforces again
// at call time. No hints are given, so the definition has no annotations key.
json open() {
  return tool(
      "vureri_open",
      "Open a local document in Penvora: PowerPoint/PPTX, PDF, Markdown/MD, Word/DOCX, Excel/XLSX "
      "or "
      "VSDX, when supported by this build. Call vureri_status to check registered formats, then "
      "use "
      "this tool for a user-provided path even if no tabs are open. Use access=read to open "
      "read-only; omitted access defaults to readWrite. Import-only sources (RTF, legacy "
      "DOC/PPT/XLS/VSD, CSV and JMP) always open read-only whatever access says; RTF and DOC open "
      "as "
      "their converted Word document, so Word read actions work on them. Editing needs an editable "
      "converted copy. Opening and editing are separate capabilities. Handles from a previous "
      "surface epoch are invalid after a reload.",
      object_schema({{"path", plain_string("Absolute path to the file.")},
                     {"access",
                      {{"type", "string"},
                       {"enum", {"read", "readWrite"}},
                       {"description",
                        "Read-only or editable access; defaults to readWrite. "
                        "Ignored for import-only sources, which are always read-only."}}}},
                    {"path"}));
}

// The options object is built with object_schema, so it too forbids unknown keys, and it gets its
// description added after construction. commands accepts either one object or an array of objects.
// Only commands is required, and tool_operation checks just its presence before forwarding all
// arguments.
json execute() {
  json options =
      object_schema({{"baseRevision", {{"anyOf", {{{"type", "number"}}, {{"type", "string"}}}}}},
                     {"summary", {{"type", "string"}}},
                     {"diagnostics", {{"type", "boolean"}}},
                     {"operationId", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}}});
  options["description"] =
      "Shared harness options. baseRevision is required for writes; operationId makes exact "
      "retries idempotent.";
  json commands = {
      {"anyOf", {{{"type", "object"}}, {{"type", "array"}, {"items", {{"type", "object"}}}}}},
      {"description", "One command object or an array of them, matching the manifest."}};
  return tool(
      "vureri_execute",
      "Run one single-effect command batch against one ready artifact. Do not mix reads and "
      "writes. "
      "Writes require the latest options.baseRevision. Set options.operationId for idempotent "
      "retries and reuse it only for the exact same request.",
      object_schema({{"commands", std::move(commands)},
                     {"options", std::move(options)},
                     {"target", plain_string(kTabTarget)}},
                    {"commands"}),
      hints(false, false, true));
}

json register_media() {
  // The source object requires a nonempty path and, as an object_schema, allows nothing else.
  // tool_operation forwards source as given without checking its shape.
  json source = object_schema({{"path", nonempty_string()}}, {"path"});
  source["description"] = "A Host-readable absolute local image path.";
  return tool(
      "vureri_register_media",
      "Register an image from an absolute local file in the active DOCX session and return an "
      "assetId for picture.insert, picture.replace, or drawing image elements. Binary content "
      "never "
      "travels through MCP JSON.",
      object_schema(
          {{"source", std::move(source)},
           {"target", plain_string("DOCX tab id from vureri_status. Omit for the active tab.")}},
          {"source"}),
      hints(false, false, false));
}

// Only operationId is required. The call copies it when it is a string, together with a string
// target.
json operation() {
  return tool(
      "vureri_operation",
      "Read the remembered status and revision transition for an execute operationId in one tab.",
      object_schema({{"operationId", nonempty_string()}, {"target", plain_string(kTabTarget)}},
                    {"operationId"}),
      hints(true, false, true));
}

// Undo is the only tool whose hints mark it destructive; redo below shares the same target-only
// schema but with all three hints false.
json undo() {
  return tool("vureri_undo",
              "Undo the last transaction in one editable tab and return its new state.",
              object_schema({{"target", plain_string(kTabTarget)}}), hints(false, true, false));
}

json redo() {
  return tool("vureri_redo",
              "Redo the next transaction in one editable tab and return its new state.",
              object_schema({{"target", plain_string(kTabTarget)}}), hints(false, false, false));
}

// Requires format. The call forwards only format, so a target in the arguments is dropped.
json new_document() {
  return tool(
      "vureri_new",
      "Start an empty editable artifact in the app. Call vureri_status for the formats registered "
      "by this build. It has no path until vureri_save_as names it.",
      object_schema(
          {{"format",
            nonempty_string("A writable format id or extension returned by vureri_status.")}},
          {"format"}));
}

// Every property is required here, target included, and baseRevision must be a non-negative
// integer; plan_clone applies the same rule at call time through is_revision.
json clone() {
  return tool(
      "vureri_clone",
      "Verify and clone the complete current DOCX to a new path without saving, rebasing, closing "
      "or "
      "activating the source. Existing destinations are never overwritten. Reuse operationId only "
      "for an identical retry. Coverage is reported; visual and external Word checks remain "
      "notRun.",
      object_schema({{"target", nonempty_string()},
                     {"path", nonempty_string()},
                     {"baseRevision", {{"type", "integer"}, {"minimum", 0}}},
                     {"operationId", nonempty_string()}},
                    {"target", "path", "baseRevision", "operationId"}));
}

// path is required and target is optional; the call forwards both, adding target only when it is a
// string.
json save_as() {
  return tool(
      "vureri_save_as",
      "Write the open document to a path of your choosing. This becomes the document's path, so "
      "later vureri_save calls go there too. Inspect handlesInvalidated in the result: when true, "
      "discard cached handles and baseRevision, use the returned sessionEpoch/revision, and reread "
      "context and relevant collections. idRemap is partial.",
      object_schema({{"path", plain_string("Absolute destination path.")},
                     {"target", plain_string(kTabTarget)}},
                    {"path"}));
}

// Requires path and format. format is free text in the schema and is forwarded without being
// checked against the list in the description.
json export_copy() {
  return tool(
      "vureri_export",
      "Export a copy in another format without changing what is open or where it saves. DOCX "
      "exports "
      "docx, pdf, html and text; PPTX exports pptx and pdf; XLSX exports xlsx, csv and tsv. Large "
      "exports may take up to 5 minutes; success acknowledges the completed file write. A timeout "
      "leaves the result uncertain: inspect the destination file before retrying.",
      object_schema({{"path", plain_string("Absolute destination path.")},
                     {"format", plain_string("Target format, as the manifest's editor supports.")},
                     {"target", plain_string(kTabTarget)}},
                    {"path", "format"}));
}

// force is an optional boolean. At call time anything other than the boolean true becomes false,
// so the string "true" does not force the close.
json close() {
  return tool(
      "vureri_close",
      "Close a tab. A tab with unsaved changes is refused unless force is true, so save it or ask "
      "the user before forcing. vureri_status reports each tab's dirty flag.",
      object_schema(
          {{"target", plain_string(kTabTarget)},
           {"force",
            {{"type", "boolean"},
             {"description", "Discard unsaved changes. Only with the user's agreement."}}}}));
}

json select_tab() {
  return tool(
      "vureri_select_tab",
      "Bring a tab to the front, so the user sees the document you are about to work on. Does not "
      "change what other tools act on \u2014 they take their own target.",
      object_schema({{"target", plain_string("Tab id from vureri_status.")}}, {"target"}));
}

// title and description are required, with length bounds of 1 to 200 and 10 to 7700; type and
// contact are optional. plan_feedback checks only that title and description are strings, so the
// bounds and the type enum live in the schema alone.
json submit_feedback() {
  return tool(
      "vureri_submit_feedback",
      "Report a problem with this app, or an idea for improving it, to the people who maintain it. "
      "Use it when the app misbehaves, refuses something it should support, or has no command for "
      "what the user asked \u2014 after you have finished or given up on the task, not instead of "
      "doing it. Write what you were trying to do and what happened; the report carries no "
      "document, "
      "no logs and nothing else from the session, so include whatever the maintainers would need "
      "in "
      "the description itself. Do not include the user's document text, personal data or "
      "credentials, and tell the user what you filed. A build that collects feedback elsewhere "
      "answers NotSupported.",
      object_schema(
          {{"title",
            {{"type", "string"},
             {"minLength", 1},
             {"maxLength", 200},
             {"description", "One line naming the problem or idea."}}},
           {"description",
            {{"type", "string"},
             {"minLength", 10},
             {"maxLength", 7700},
             {"description",
              "What you were doing, what you expected, what happened. "
              "Include the command types involved when they matter."}}},
           {"type",
            {{"type", "string"},
             {"enum", {"bug", "suggestion", "question", "other"}},
             {"description",
              "What the report is. Defaults to bug. A build whose collector files "
              "only bugs and suggestions narrows the other two onto them rather "
              "than refusing the report."}}},
           {"contact",
            {{"type", "string"},
             {"maxLength", 200},
             {"description", "A reply address, only if the user gave you one for this."}}}},
          {"title", "description"}),
      hints(false, false, false));
}

// A target-only schema with no required list and no hints; the call sends save with the target
// when it is a string.
json save() {
  return tool(
      "vureri_save",
      "Write a tab's document back to its own path. Saving is a separate step: executing actions "
      "changes the in-memory document only, and the user can still undo before this. If "
      "handlesInvalidated is true, discard cached handles/baseRevision and reread context and "
      "relevant collections using the returned sessionEpoch/revision. idRemap is partial.",
      object_schema({{"target", plain_string(kTabTarget)}}));
}

// --- Tool calls -----------------------------------------------------------------------------

bool has(const json& arguments, const char* key) {
  // False for any non-object arguments, such as an array or a bare string, so those always read as
  // missing keys; for example, vureri_execute called with the string "commands" is refused.
  return arguments.is_object() && arguments.contains(key);
}

// Returns a pointer into arguments rather than a copy, valid only while arguments lives unchanged.
// A missing key and a non-string value both give null, so {"path":3} reads as no path.
const json* string_member(const json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &*it;
}

// Only a string `target` chooses a tab; any other value counts as no target at all.
const json* target_of(const json& arguments) {
  return string_member(arguments, "target");
}

// Copies a string target from the caller's arguments into params and otherwise leaves params as
// they are; for example, vureri_save with target 7 sends {}, while target "" sends {"target":""}.
json with_target(json params, const json& arguments) {
  if (const json* target = target_of(arguments)) params["target"] = *target;
  return params;
}

// A revision is an unsigned 64-bit integer as written; 3.0, 1e2, -1 and "3" are not.
bool is_revision(const json& value) {
  // nlohmann's parser stores non-negative integer literals as unsigned and negative ones as
  // signed. Numbers with a fraction, an exponent or a value beyond 64 bits become floats, so
  // 18446744073709551615 passes here while 18446744073709551616 and 1e2 fail.
  if (value.is_number_unsigned()) return true;
  // Reached only by signed integers, which the parser produces for negative literals; signed
  // values built in code still pass when zero or above.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

using Plan = std::expected<Operation, std::string>;

// Wraps a refusal text as the error side of a Plan; the text becomes the tool's error result.
[[nodiscard]] Plan refuse(const char* text) {
  return std::unexpected(std::string(text));
}

// Checks run in two stages: path, operationId and baseRevision first, then target, so a call
// missing only target gets its own message. baseRevision is copied as the original JSON number,
// which keeps a value such as 18446744073709551615 exact.
[[nodiscard]] Plan plan_clone(const json& arguments) {
  const json* path = string_member(arguments, "path");
  const json* operation_id = string_member(arguments, "operationId");
  const bool revision_ok =
      has(arguments, "baseRevision") && is_revision(arguments.at("baseRevision"));
  if (!path || !operation_id || !revision_ok)
    return refuse("vureri_clone needs path, baseRevision and operationId.");
  if (!target_of(arguments)) return refuse("vureri_clone needs target.");
  json params = {{"path", *path},
                 {"baseRevision", arguments.at("baseRevision")},
                 {"operationId", *operation_id}};
  return Operation{"document.clone", with_target(std::move(params), arguments)};
}

// type and contact are added only when they are strings, so {"type":3} drops type while an empty
// contact is kept. Any target is left out because these params never pass through with_target.
[[nodiscard]] Plan plan_feedback(const json& arguments) {
  const json* title = string_member(arguments, "title");
  const json* description = string_member(arguments, "description");
  if (!title || !description)
    return refuse("vureri_submit_feedback needs a \"title\" and a \"description\".");
  json params = {{"title", *title}, {"description", *description}};
  if (const json* type = string_member(arguments, "type")) params["type"] = *type;
  if (const json* contact = string_member(arguments, "contact")) params["contact"] = *contact;
  return Operation{"feedback", std::move(params)};
}

}  // namespace

// The definitions in the order tools/list returns them. Each call builds every definition again,
// and the catalogue test checks that two calls write identical output.
nlohmann::json tools() {
  return json::array({new_from_template(), templates(), status(), manifest(), open(), execute(),
                      register_media(), operation(), undo(), redo(), new_document(), clone(),
                      save_as(), export_copy(), close(), select_tab(), submit_feedback(), save()});
}

// path must be a string, even an empty or relative one. When the access key is present, its value
// must be exactly read or readWrite, so null, other types and a capitalised Read are refused.
// Every other key, target included, is dropped.
std::expected<nlohmann::json, std::string> open_params(const nlohmann::json& arguments) {
  const json* path = string_member(arguments, "path");
  if (!path) return std::unexpected(std::string("vureri_open needs a path."));
  json params = {{"path", *path}};
  if (has(arguments, "access")) {
    const json& access = arguments.at("access");
    if (!access.is_string() || (access != "read" && access != "readWrite"))
      return std::unexpected(std::string("vureri_open access must be read or readWrite."));
    params["access"] = access;
  }
  return params;
}

// Compares name byte for byte against each branch and returns at the first match. Templates,
// template creation, manifest and execute forward their arguments whole. Status sends an empty
// object whatever it gets, and every other tool rebuilds params from checked fields.
std::expected<Operation, std::string> tool_operation(std::string_view name,
                                                     const nlohmann::json& arguments) {
  // One empty object serves as the starting params for status, undo, redo and save; with_target
  // takes params by value, so each call gets its own copy.
  const json empty = json::object();
  if (name == "vureri_status") return Operation{"status", empty};
  // These two branches and manifest forward arguments unchanged, even when they are not an object,
  // such as an array.
  if (name == "vureri_templates") return Operation{"templates.list", arguments};
  if (name == "vureri_new_from_template") return Operation{"templates.create", arguments};
  if (name == "vureri_manifest") return Operation{"manifest", arguments};
  if (name == "vureri_open") {
    // A refusal from open_params becomes this call's error with its text unchanged, as the
    // vureri_open test rows show.
    auto params = PV_TRY(open_params(arguments));
    return Operation{"open", std::move(params)};
  }
  if (name == "vureri_execute") {
    // Only the presence of commands is checked, so null commands or a numeric target still go
    // through with the rest of the arguments.
    if (!has(arguments, "commands")) return refuse("vureri_execute needs \"commands\".");
    return Operation{"execute", arguments};
  }
  if (name == "vureri_register_media") {
    if (!has(arguments, "source")) return refuse("vureri_register_media needs a \"source\".");
    // source is copied as whatever JSON value it holds; every other key except a string target is
    // dropped.
    return Operation{"mediaRegister", with_target({{"source", arguments.at("source")}}, arguments)};
  }
  if (name == "vureri_operation") {
    const json* operation_id = string_member(arguments, "operationId");
    if (!operation_id) return refuse("vureri_operation needs an \"operationId\".");
    return Operation{"operation", with_target({{"operationId", *operation_id}}, arguments)};
  }
  if (name == "vureri_undo") return Operation{"undo", with_target(empty, arguments)};
  if (name == "vureri_redo") return Operation{"redo", with_target(empty, arguments)};
  if (name == "vureri_new") {
    const json* format = string_member(arguments, "format");
    if (!format) return refuse("vureri_new needs a \"format\".");
    // No target is added here, so a new document's params hold format alone.
    return Operation{"new", {{"format", *format}}};
  }
  if (name == "vureri_clone") return plan_clone(arguments);
  if (name == "vureri_save_as") {
    const json* path = string_member(arguments, "path");
    if (!path) return refuse("vureri_save_as needs a \"path\".");
    return Operation{"saveAs", with_target({{"path", *path}}, arguments)};
  }
  if (name == "vureri_export") {
    const json* path = string_member(arguments, "path");
    const json* format = string_member(arguments, "format");
    if (!path || !format) return refuse("vureri_export needs \"path\" and \"format\".");
    return Operation{"export", with_target({{"path", *path}, {"format", *format}}, arguments)};
  }
  if (name == "vureri_close") {
    // force is true only for the boolean true; a missing key, a string or any other type gives
    // false, and force is always present in the params.
    const bool force = has(arguments, "force") && arguments.at("force").is_boolean() &&
                       arguments.at("force").get<bool>();
    return Operation{"close", with_target({{"force", force}}, arguments)};
  }
  if (name == "vureri_select_tab") {
    const json* target = target_of(arguments);
    if (!target) return refuse("vureri_select_tab needs a \"target\".");
    // target is copied directly rather than through with_target, since this branch has already
    // refused when it is missing.
    return Operation{"selectTab", {{"target", *target}}};
  }
  if (name == "vureri_submit_feedback") return plan_feedback(arguments);
  if (name == "vureri_save") return Operation{"save", with_target(empty, arguments)};
  // Reached for any name that matched no branch, including case or whitespace variants of a real
  // tool name.
  return std::unexpected("Unknown tool: " + std::string(name));
}

}  // namespace mcp_server
