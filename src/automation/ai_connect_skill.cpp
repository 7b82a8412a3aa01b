// The agent instructions that the front end shows for connecting an AI agent by hand. The
// template names the product through {app} and the quoted client through {invocation}.
#include <string>
#include <string_view>

#include "automation/ai_connect.h"

namespace ai_connect {
namespace {

// The template begins straight with the Markdown heading. A custom raw-string delimiter lets the
// text contain quotes, backticks and ")". {app} and {invocation} are replaced wherever they
// appear, inside code blocks and tables too.
constexpr std::string_view kSkillTemplate = R"SKILL(# {app} — how to open, read and edit documents

Use {app} to open, read and edit local Word/DOCX, PowerPoint/PPTX, Excel/XLSX, PDF, Markdown/MD and
VSDX files when this build registers them. Discover the formats actually registered, and what each
of them can do, with the subcommand `status`: opening a file does not mean that its format supports
editing. If the app is not running, the first command starts it and waits for it, so you never have to ask the user to open it.
Save this text as a skill, or just follow it now.

## The command

    {invocation} <subcommand>

The executable path contains spaces, so always use the complete quoted invocation shown above; in
Windows PowerShell put the `&` call operator in front of it. On your first call identify yourself
once with `--client <agent-id[/version]>`, using a stable name such as codex or doubao. The app
remembers that identity for later CLI calls until it exits or another named client takes over.

Run `{invocation} --help` for the full list. The ones that matter:

| Subcommand | What it does |
| --- | --- |
| `status` | Registered formats and every open tab with its surface state |
| `manifest` | Compact command index; add `--types a,b` for exact schemas |
| `execute --commands <json>` | Run a batch of actions. `-` reads stdin |
| `execute --request <json>` | Run a complete request. `-` reads stdin |
| `register-media --path <image>` | Register a DOCX image and return its `assetId` |
| `operation --operation-id <id>` | Read a remembered operation status |
| `undo` / `redo` | Move one tab's transaction history |
| `new --format <fmt>` | Start an empty writable format listed by `status` |
| `open --path <file>` | Open a supported artifact in a new tab |
| `save` | Write back to its own path |
| `save-as --path <file>` | Write to a new path; returns a new epoch/revision |
| `export --path <file> --format <fmt>` | Export a copy, e.g. to PDF |
| `close [--force]` | Close a tab; refused if it has unsaved changes |
| `select-tab --target <id>` | Bring a tab to the front |
| `feedback --title <t> --description <d>` | Report an app problem or idea to its maintainers |
| `doctor` | Diagnose how this CLI is finding and connecting to the app |

Add `--compact` to any of them for single-line JSON.

## Workflow

1. Start with `{invocation} status --compact --client <agent-id[/version]>`. It identifies you and
   starts the app if needed. When the user gave you a file path, check its format in `status`, then
   run `open --path <file>` even when `tabs` is empty. For a new document use `new --format <fmt>`
   with a writable registered format. With no known path and no open tab, ask the user which file
   to open; never invent a path.
2. Record the tab id you chose and pass `--target <tab-id>` on every later read and write. Wait
   until that tab's `surface` is `ready`.
3. `manifest` returns a compact command index. Fetch only the schemas you need, for example
   `manifest --types text.insertRich,paragraph.format`; use `--groups text` only to discover names,
   and avoid `--full` unless it is truly required. When `protocolVersion` or `manifestHash`
   changes, discard the schemas you cached and fetch the definitions again.
4. Read live content through `execute`, grouping compatible reads in one batch. Never inspect the
   file on disk to find editing ids. For DOCX start with `context.get` and include `outline`, then
   page through `paragraphs`. Reads need no `--base-revision`.
5. Write one undoable change at a time, with the handles and the `revision` of your latest read:
   pass `--base-revision N`, a summary and `--operation-id <unique-id>`. Do not mix reads and writes
   in one batch. Reuse an operation id only to retry an identical request.
6. Re-read the affected content and check the new revision. When a handle or the revision is
   stale, re-read and send the whole write again with fresh values.
7. Save only when the user asks you to. Until then edits stay in memory, undoable, and are lost if
   the app exits or restarts. A save or save-as may rebase the surface: when `handlesInvalidated` is
   true, use the returned `sessionEpoch` and `revision`, discard cached handles and `baseRevision`,
   and read context and collections again. `idRemap` is partial.

## JSON transport

Avoid JSON inside `--options`, above all in Windows PowerShell. The common write fields have scalar
flags: `--base-revision`, `--summary`, `--operation-id` and `--diagnostics`. Send a larger request
as one JSON object through UTF-8 standard input or a file, with `execute --request -` or
`--request-file`:

```json
{
  "target": "<tab-id>",
  "commands": [{ "type": "context.get" }],
  "options": { "baseRevision": 3, "summary": "Tighten the introduction", "operationId": "edit-0001" }
}
```

The CLI accepts UTF-8 files with or without a byte-order mark.

## If it refuses

- `NoDocument`: nothing with an action surface is open. Open or create a document first.
- `Unknown id handle`: the handle is stale. Re-read, then resend the whole batch.
- `has unsaved changes`: `close` will not discard someone's work. Save the tab, or ask the user
  before passing `--force`; `status` reports each tab's `dirty` flag.

## Reporting a problem with the app

When the app misbehaves, refuses something it should support, or lacks a command for what the user
asked, file a report once you have finished or given up:

    {invocation} feedback --title "..." --description "..." [--type bug|suggestion|question|other]

The report carries only what you write in it: no document and no logs. Put in what a maintainer
needs to reproduce the problem, and no document text, personal data or credentials. Tell the user
what you filed. Builds that collect feedback elsewhere answer `NotSupported`; that is not a failure
of your task.

## Reporting back

Say what changed in the user's terms (which section, how many paragraphs), not which command types
you sent. Say whether the document was saved or only changed in memory.

## Verify now

Run this once, substituting your actual client name, and tell the user what is open:

    {invocation} status --compact --client <agent-id[/version]>
)SKILL";

// `text` with every `from` replaced by `to`, left to right, never rescanning what was put in.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // Builds a new string and leaves the input view untouched.
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, at)) {
    // Copies the unchanged run between the last match and this one, then the replacement. For
    // "{a}{a}" with from "{a}" and to "x{a}" the result is "x{a}x{a}".
    out.append(text.substr(at, hit - at)).append(to);
    // Skips the matched `from` in the input, not the length of `to`.
    at = hit + from.size();
  }
  // Appends what follows the last match, or the whole text when nothing matched.
  out.append(text.substr(at));
  return out;
}

}  // namespace

// Fills the template for one app name and one quoted client invocation, with the result owned by
// the caller.
std::string skill_text(std::string_view app, std::string_view invocation) {
  // {app} is replaced first. An app name that contains "{invocation}" is therefore replaced again
  // in the second pass, while an invocation that contains "{app}" stays literal.
  return replace_all(replace_all(kSkillTemplate, "{app}", app), "{invocation}", invocation);
}

}  // namespace ai_connect
