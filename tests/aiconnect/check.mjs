// Reads every configuration file that connect, refresh and disconnect wrote with parsers that
// share no code with the program: smol-toml and Python's tomllib for the TOML files, JSON.parse
// for the JSON ones. A step either refused or left the file byte for byte as it was, or wrote a
// file that every parser reads, that carries our registration exactly when it should, and that
// keeps every other value the user had, unchanged.
//
// Usage: node check.mjs <aiconnect_fixture_writer> <python3>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";
import { parse as parseToml } from "smol-toml";

const [writer, python3] = process.argv.slice(2);
if (!writer || !python3) {
  console.error("usage: node check.mjs <aiconnect_fixture_writer> <python3>");
  process.exit(2);
}

const SERVER = "sylvantic-office";
const work = mkdtempSync(join(tmpdir(), "aiconnect-node-"));
const failures = [];

// Python's tomllib reads each file it is given; every value comes back as [type, text] so that
// integers beyond 2^53, floats such as nan and dates survive the way to JSON unchanged.
const PYTHON_READER = String.raw`
import json, sys, tomllib

def tagged(value):
    if isinstance(value, dict):
        return {key: tagged(item) for key, item in value.items()}
    if isinstance(value, list):
        return [tagged(item) for item in value]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, bool):
        return ["bool", "true" if value else "false"]
    if isinstance(value, float):
        return ["float", repr(value)]
    if isinstance(value, int):
        return ["int", str(value)]
    return [type(value).__name__, value.isoformat()]

out = {}
for path in json.load(sys.stdin):
    try:
        with open(path, "rb") as file:
            out[path] = {"value": tagged(tomllib.load(file))}
    except Exception as error:
        out[path] = {"error": str(error)}
json.dump(out, sys.stdout)
`;

// The way `PYTHON_READER` writes a value, for the values of our registration.
function tagged(value) {
  if (Array.isArray(value)) return value.map(tagged);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, tagged(v)]));
  }
  return ["str", value];
}

// Plain arrays and objects with the ordinary prototype, so values compare by content alone.
function plain(value) {
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === "object" && !(value instanceof Date)) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

function sectionOf(record) {
  if (record.format === "toml") return "mcp_servers";
  return record.app === "vscode" ? "servers" : "mcpServers";
}

// The parsed file without our registration (and without the section when nothing else is in it).
function userPart(value, section) {
  const copy = structuredClone(value);
  if (copy[section] && typeof copy[section] === "object" && !Array.isArray(copy[section])) {
    delete copy[section][SERVER];
    if (Object.keys(copy[section]).length === 0) delete copy[section];
  }
  return copy;
}

function entryOf(value, section) {
  const servers = value[section];
  if (!servers || typeof servers !== "object" || Array.isArray(servers)) return undefined;
  return servers[SERVER];
}

function jsonSafe(_key, value) {
  return typeof value === "bigint" ? `${value}n` : value;
}

// Each parser reads a path to { value } or { error }.
function nodeReader(format) {
  return (path) => {
    const text = readFileSync(path, "utf8");
    try {
      // Integers beyond 2^53 stay exact as BigInt in smol-toml; JSON.parse rounds them, on both
      // sides alike.
      return {
        value: plain(format === "toml" ? parseToml(text, { integersAsBigInt: "asNeeded" }) : JSON.parse(text)),
      };
    } catch (error) {
      return { error: error.message };
    }
  };
}

function pythonReader(paths) {
  const out = JSON.parse(
    execFileSync(python3, ["-c", PYTHON_READER], { input: JSON.stringify(paths), encoding: "utf8" }),
  );
  return (path) => out[path];
}

function sameBytes(a, b) {
  if (a === null) return b === null;
  return b !== null && readFileSync(a).equals(readFileSync(b));
}

try {
  execFileSync(writer, [work], { stdio: ["ignore", "inherit", "inherit"] });
  const manifest = JSON.parse(readFileSync(join(work, "manifest.json"), "utf8"));
  if (manifest.length === 0) failures.push("the writer produced no cases");

  const tomlFiles = manifest
    .filter((record) => record.format === "toml")
    .flatMap((record) => [record.before, ...record.steps.map((step) => step.file)])
    .filter(Boolean);
  const python = pythonReader(tomlFiles);

  let written = 0;
  let refused = 0;
  for (const record of manifest) {
    const section = sectionOf(record);
    const readers = record.format === "toml"
      ? [["smol-toml", nodeReader("toml"), (v) => v], ["tomllib", python, tagged]]
      : [["JSON.parse", nodeReader("json"), (v) => v]];
    for (const step of record.steps) {
      const where = `${record.name}: ${step.step}`;
      if (step.outcome !== "written") {
        if (step.outcome === "refused") refused += 1;
        if (!sameBytes(step.input, step.file)) failures.push(`${where}: ${step.outcome}, yet the file changed`);
        continue;
      }
      written += 1;
      for (const [parser, read, expectedForm] of readers) {
        const after = read(step.file);
        if (after.error !== undefined) {
          failures.push(`${where}: ${parser} cannot read the file: ${after.error}`);
          continue;
        }
        const entry = entryOf(after.value, section);
        if (step.registered) {
          const expected = expectedForm({
            args: ["mcp"],
            command: step.command,
            env: { SYLVANTIC_VURERI_VERSION: "0.1.75" },
            ...(record.app === "vscode" ? { type: "stdio" } : {}),
          });
          if (!isDeepStrictEqual(entry, expected)) {
            failures.push(`${where}: ${parser} reads the registration ${JSON.stringify(entry)}, not ${JSON.stringify(expected)}`);
          }
        } else if (entry !== undefined) {
          failures.push(`${where}: ${parser} still reads a registration: ${JSON.stringify(entry)}`);
        }
        let before = { value: {} };
        if (record.before) before = read(record.before);
        if (before.error !== undefined) {
          failures.push(`${where}: wrote over a file that ${parser} cannot read: ${before.error}`);
          continue;
        }
        const user = userPart(before.value, section);
        const kept = userPart(after.value, section);
        if (!isDeepStrictEqual(kept, user)) {
          failures.push(
            `${where}: ${parser} reads other settings:\n  before ${JSON.stringify(user, jsonSafe)}\n  after  ${JSON.stringify(kept, jsonSafe)}`,
          );
        }
      }
    }
  }
  // Both kinds of outcome must occur, or the cases no longer test what they are for.
  if (written === 0 || refused === 0) failures.push(`${written} steps wrote and ${refused} refused`);
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`aiconnect: ${failure}`);
  process.exit(1);
}
console.log("aiconnect: every written file parsed and kept the user's settings; every refused one stayed as it was");
