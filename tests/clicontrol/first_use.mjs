// First use through the real programs: with no desktop program running, `penvora status` starts
// it and its very first request is answered by the page; so is the first MCP tool call of a fresh
// `penvora mcp`. Each started program is then stopped with a termination signal, which must run
// its exit steps: the handshake file and the socket are gone afterwards.
//
//   node first_use.mjs <penvora>
//
// Runs on a virtual display with a throw-away HOME and XDG directories (tests/run_gui.sh).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const PENVORA = process.argv[2];
assert.ok(PENVORA, 'usage: node first_use.mjs <penvora>');
const controlDir = join(process.env.XDG_DATA_HOME, 'com.tavrex.vureri');
const handshakeFile = join(controlDir, 'cli-control.json');
const socketFile = join(controlDir, 'cli-control.sock');

// A bound on how long one step may take before the check reports it as hung; not a speed goal.
const STEP_LIMIT_MS = 60000;

async function waitFor(what, predicate) {
  const deadline = Date.now() + STEP_LIMIT_MS;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}

// A process that has ended, whether or not its parent has reaped it yet.
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// Stops the desktop program the handshake names with SIGTERM and checks its exit steps ran.
async function stopWithSigterm() {
  assert.ok(existsSync(handshakeFile), 'the started program published no handshake');
  const { pid } = JSON.parse(readFileSync(handshakeFile, 'utf8'));
  process.kill(pid, 'SIGTERM');
  await waitFor(`program ${pid} to end after SIGTERM`, () => ended(pid));
  assert.ok(!existsSync(handshakeFile), 'the handshake file is left behind after SIGTERM');
  assert.ok(!existsSync(socketFile), 'the socket is left behind after SIGTERM');
}

// The page's own status answer: a status served by the native host instead would carry
// "statusSource" and a stale mark.
const PAGE_STATUS = { actions: false, canSave: false, rendererGeneration: 2, version: 3 };

async function commandLine() {
  assert.ok(!existsSync(handshakeFile), 'a program is already running');
  const run = spawnSync(PENVORA, ['status'], { encoding: 'utf8', timeout: STEP_LIMIT_MS });
  assert.equal(run.status, 0, `penvora status failed: ${run.stdout}${run.stderr}`);
  assert.deepEqual(JSON.parse(run.stdout), PAGE_STATUS);
  await stopWithSigterm();
}

async function mcp() {
  assert.ok(!existsSync(handshakeFile), 'a program is already running');
  const keep = ['HOME', 'PATH', 'DISPLAY', 'XAUTHORITY', 'XDG_DATA_HOME', 'XDG_CACHE_HOME',
    'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR', 'TMPDIR', 'DBUS_SESSION_BUS_ADDRESS'];
  const env = Object.fromEntries(keep.filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]));
  const transport = new StdioClientTransport({ command: PENVORA, args: ['mcp'], env, stderr: 'pipe' });
  const client = new Client({ name: 'first-use-check', version: '1.0.0' });
  await client.connect(transport);
  try {
    const result = await client.callTool({ name: 'vureri_status', arguments: {} }, undefined, { timeout: STEP_LIMIT_MS });
    assert.ok(!result.isError, `the first tool call failed: ${JSON.stringify(result)}`);
    assert.deepEqual(result.structuredContent, PAGE_STATUS);
  } finally {
    await client.close();
  }
  await stopWithSigterm();
}

await commandLine();
await mcp();
console.log('first use: passed');
