// Reads every configuration file that connect, refresh and disconnect wrote with parsers that
// share no code with the program: smol-toml for the TOML files, JSON.parse for the JSON ones.
// Each file must parse, carry our registration exactly when it should, and keep every other
// value the user had, unchanged.
//
// Usage: node check.mjs <aiconnect_fixture_writer>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";
import { parse as parseToml } from "smol-toml";

const writer = process.argv[2];
if (!writer) {
  console.error("usage: node check.mjs <aiconnect_fixture_writer>");
  process.exit(2);
}

const SERVER = "sylvantic-office";
const work = mkdtempSync(join(tmpdir(), "aiconnect-node-"));
const failures = [];

// Plain arrays and objects with the ordinary prototype, so values compare by content alone.
function plain(value) {
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === "object" && !(value instanceof Date)) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

function parseFile(path, format) {
  const text = readFileSync(path, "utf8");
  // Integers beyond 2^53 stay exact as BigInt in smol-toml; JSON.parse rounds them, on both sides alike.
  return plain(format === "toml" ? parseToml(text, { integersAsBigInt: "asNeeded" }) : JSON.parse(text));
}

function sectionOf(record) {
  if (record.format === "toml") return "mcp_servers";
  return record.app === "vscode" ? "servers" : "mcpServers";
}

// The parsed file without our registration (and without the section when nothing else is in it).
function userPart(value, section) {
  const copy = structuredClone(value);
  if (copy[section] && typeof copy[section] === "object") {
    delete copy[section][SERVER];
    if (Object.keys(copy[section]).length === 0) delete copy[section];
  }
  return copy;
}

try {
  execFileSync(writer, [work], { stdio: ["ignore", "inherit", "inherit"] });
  const manifest = JSON.parse(readFileSync(join(work, "manifest.json"), "utf8"));
  if (manifest.length === 0) failures.push("the writer produced no cases");
  for (const record of manifest) {
    const section = sectionOf(record);
    const before = record.before ? userPart(parseFile(record.before, record.format), section) : {};
    for (const step of record.steps) {
      const where = `${record.name} after ${step.step}`;
      let parsed;
      try {
        parsed = parseFile(step.file, record.format);
      } catch (error) {
        failures.push(`${where}: does not parse: ${error.message}`);
        continue;
      }
      const entry = parsed[section]?.[SERVER];
      if (step.registered) {
        const expected = {
          args: ["mcp"],
          command: step.command,
          env: { SYLVANTIC_VURERI_VERSION: "0.1.75" },
          ...(record.app === "vscode" ? { type: "stdio" } : {}),
        };
        if (!isDeepStrictEqual(entry, expected)) {
          failures.push(`${where}: registration ${JSON.stringify(entry)} is not ${JSON.stringify(expected)}`);
        }
      } else if (entry !== undefined) {
        failures.push(`${where}: registration still present: ${JSON.stringify(entry)}`);
      }
      const kept = userPart(parsed, section);
      if (!isDeepStrictEqual(kept, before)) {
        failures.push(
          `${where}: the user's settings changed:\n  before ${JSON.stringify(before, jsonSafe)}\n  after  ${JSON.stringify(kept, jsonSafe)}`,
        );
      }
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

function jsonSafe(_key, value) {
  return typeof value === "bigint" ? `${value}n` : value;
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`aiconnect: ${failure}`);
  process.exit(1);
}
console.log("aiconnect: every written file parsed and kept the user's settings");
