// End-to-end scenarios of `penvora mcp`: the official MCP SDK client starts the real program over
// stdio and talks to it while the fake desktop program answers its control requests.
//
//   node mcp_e2e.mjs <latest|legacy|announce|start|crowd|refused>
//
// PENVORA_CLIENT and FAKE_APP name the two programs. Every scenario runs in a HOME of its own that
// is removed afterwards, with an environment that names no AI agent, so the announced identity
// comes from the SDK client's name alone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { Client as LegacyClient } from 'mcp-sdk-legacy/client/index.js';
import { StdioClientTransport as LegacyStdioClientTransport } from 'mcp-sdk-legacy/client/stdio.js';

const PENVORA = process.env.PENVORA_CLIENT;
const FAKE_APP = process.env.FAKE_APP;
assert.ok(PENVORA && FAKE_APP, 'PENVORA_CLIENT and FAKE_APP must name the programs');

const TOOL_ORDER = [
  'vureri_new_from_template', 'vureri_templates', 'vureri_status', 'vureri_manifest', 'vureri_open',
  'vureri_execute', 'vureri_register_media', 'vureri_operation', 'vureri_undo', 'vureri_redo',
  'vureri_new', 'vureri_clone', 'vureri_save_as', 'vureri_export', 'vureri_close',
  'vureri_select_tab', 'vureri_submit_feedback', 'vureri_save',
];

// A throw-away HOME and the control directory the programs compute from it.
function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'penvora-mcp-'));
  const controlDir = join(home, '.local', 'share', 'com.tavrex.vureri');
  const env = { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin', FAKE_APP_IDLE_EXIT_MS: '30000' };
  return {
    home,
    env,
    handshake: join(controlDir, 'cli-control.json'),
    log: join(controlDir, 'fake-requests.log'),
    events: join(controlDir, 'fake-events.log'),
  };
}

// The request lines the fake desktop program received, parsed.
function requests(box) {
  if (!existsSync(box.log)) return [];
  return readFileSync(box.log, 'utf8').split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

async function waitFor(what, predicate, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(20);
  }
}

// Starts the fake desktop program with the given reply settings and waits for its handshake.
async function startFake(box, settings = {}) {
  rmSync(box.handshake, { force: true });
  const child = spawn(FAKE_APP, [], { env: { ...box.env, ...settings }, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitFor('the fake desktop program to publish its handshake', () => existsSync(box.handshake));
  return {
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// Connects an SDK client to a new `penvora mcp`, remembering the protocol version it negotiated
// and what the server wrote on standard error.
async function connect(box, { ClientClass = Client, TransportClass = StdioClientTransport, name, version, command = PENVORA } = {}) {
  const client = new ClientClass({ name, version }, { capabilities: {} });
  const transport = new TransportClass({ command, args: ['mcp'], env: box.env, stderr: 'pipe' });
  const session = { client, transport, negotiated: undefined, asked: undefined, stderr: '' };
  transport.stderr.on('data', (chunk) => { session.stderr += chunk.toString('utf8'); });
  transport.setProtocolVersion = (v) => { session.negotiated = v; };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === 'initialize') session.asked = message.params.protocolVersion;
    return send(message, options);
  };
  await client.connect(transport);
  return session;
}

// Feeds `lines` to a new `penvora mcp` over plain pipes, closes its input and resolves with the
// lines it wrote, what it wrote on standard error and its exit status.
function serveLines(box, lines) {
  const child = spawn(PENVORA, ['mcp'], { env: box.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const replies = [];
  let stderr = '';
  createInterface({ input: child.stdout }).on('line', (line) => replies.push(line));
  child.stderr.on('data', (chunk) => { stderr += chunk.toString('utf8'); });
  const exited = new Promise((resolve) => child.once('close', (code) => resolve({ replies, stderr, code })));
  for (const line of lines) child.stdin.write(`${line}\n`);
  child.stdin.end();
  return exited;
}

// Puts a copy of the client and the fake as `penvora-app` beside it into the HOME's bin folder,
// first on PATH, so a tool call starts the fake; answers the client's path.
function installBeside(box) {
  const bin = join(box.home, 'bin');
  const client = join(bin, 'penvora');
  mkdirSync(bin);
  copyFileSync(PENVORA, client);
  copyFileSync(FAKE_APP, join(bin, 'penvora-app'));
  chmodSync(client, 0o755);
  chmodSync(join(bin, 'penvora-app'), 0o755);
  box.env.PATH = `${bin}:${box.env.PATH}`;
  return client;
}

// A started desktop program outlives its clients by design; it is stopped through its handshake.
async function stopStarted(box) {
  if (!existsSync(box.handshake)) return;
  try {
    const { pid } = JSON.parse(readFileSync(box.handshake, 'utf8'));
    process.kill(pid, 'SIGTERM');
  } catch { /* not published, or already gone */ }
  await waitFor('the started desktop program to stop', () => !existsSync(box.handshake)).catch(() => {});
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

const scenarios = {
  // The current SDK: protocol, catalogue, and each kind of tool outcome.
  async latest(box) {
    let fake = await startFake(box);
    const s = await connect(box, { name: 'penvora-e2e', version: '1.0.0' });
    try {
      assert.equal(s.asked, '2025-11-25');
      assert.equal(s.negotiated, '2025-11-25');
      assert.deepEqual(s.client.getServerVersion(), { name: 'Penvora', version: '0.1.75' });
      assert.match(s.client.getInstructions(), /^Use Penvora to open, read, edit/);

      const { tools } = await s.client.listTools();
      assert.deepEqual(tools.map((t) => t.name), TOOL_ORDER);
      assert.equal(tools[8].annotations.destructiveHint, true);

      // Success with object data: the fake echoes the request it got back as `data`.
      const status = await s.client.callTool({ name: 'vureri_status', arguments: { target: 'tab-1' } });
      assert.equal(status.isError, false);
      assert.equal(status.structuredContent.op, 'status');
      assert.deepEqual(status.structuredContent.params, {});
      assert.deepEqual(JSON.parse(textOf(status)), status.structuredContent);
      assert.match(textOf(status), /^\{\n {2}"client": \{/);

      // Success without data: the text says null and there is no structured content.
      await fake.stop();
      fake = await startFake(box, { FAKE_APP_REPLY: 'raw', FAKE_APP_RAW: '{"ok":true,"data":null}' });
      const saved = await s.client.callTool({ name: 'vureri_save', arguments: {} });
      assert.equal(saved.isError, false);
      assert.equal(textOf(saved), 'null');
      assert.equal(saved.structuredContent, undefined);

      // A failed answer of the desktop program is a tool error carrying the answer's error.
      await fake.stop();
      fake = await startFake(box, { FAKE_APP_REPLY: 'fail', FAKE_APP_CODE: 'NoDocument', FAKE_APP_MESSAGE: 'No tab t9' });
      const undone = await s.client.callTool({ name: 'vureri_undo', arguments: { target: 't9' } });
      assert.equal(undone.isError, true);
      const envelope = { error: { code: 'NoDocument', message: 'No tab t9' }, ok: false };
      assert.deepEqual(undone.structuredContent, envelope);
      assert.equal(textOf(undone), JSON.stringify(envelope, null, 2));

      // Tool names outside the catalogue and refused arguments never reach the desktop program.
      const before = requests(box).length;
      const unknown = await s.client.callTool({ name: 'vureri_foo', arguments: {} });
      assert.equal(unknown.isError, true);
      assert.equal(textOf(unknown), 'Unknown tool: vureri_foo');
      const refused = await s.client.callTool({ name: 'vureri_open', arguments: { path: '/a.docx', access: 'write' } });
      assert.equal(refused.isError, true);
      assert.equal(textOf(refused), 'vureri_open access must be read or readWrite.');
      assert.equal(requests(box).length, before);

      // A call without a tool name is a protocol error.
      await assert.rejects(
        s.client.request({ method: 'tools/call', params: { arguments: {} } }, CallToolResultSchema),
        (error) => error instanceof McpError && error.code === -32602 && /tools\/call needs a tool name/.test(error.message));

      // The server is still serving after all of that.
      await s.client.ping();
      assert.equal(s.stderr, '');
    } finally {
      await s.client.close();
      await fake.stop();
    }
  },

  // An SDK whose newest protocol is 2025-06-18 gets that version back and works as before.
  async legacy(box) {
    const fake = await startFake(box);
    const s = await connect(box, { ClientClass: LegacyClient, TransportClass: LegacyStdioClientTransport, name: 'legacy-e2e', version: '0.9' });
    try {
      assert.equal(s.asked, '2025-06-18');
      assert.equal(s.negotiated, '2025-06-18');
      const { tools } = await s.client.listTools();
      assert.equal(tools.length, 18);
      const status = await s.client.callTool({ name: 'vureri_status', arguments: {} });
      assert.equal(status.isError, false);
      assert.equal(status.structuredContent.op, 'status');
    } finally {
      await s.client.close();
      await fake.stop();
    }
  },

  // The AI client's name becomes the normalised client id of the one announce, and every tool
  // request carries the same identity.
  async announce(box) {
    // A handshake left behind by a desktop program that has ended: one diagnostic line, and the
    // initialize answer comes all the same.
    const socket = join(box.home, 'gone.sock');
    mkdirSync(join(box.handshake, '..'), { recursive: true });
    writeFileSync(box.handshake, JSON.stringify({ version: 3, socket, token: 'x', pid: 1 }));
    const stale = await connect(box, { name: 'Codex', version: '1' });
    await stale.client.ping();
    // Standard error is a pipe of its own, so its line may arrive after the replies.
    await waitFor('the diagnostic line', () => stale.stderr.endsWith('\n'));
    await stale.client.close();
    assert.equal(stale.stderr,
      `mcp: could not announce this client to the app (could not reach the app on ${socket}: No such file or directory (os error 2))\n`);

    const fake = await startFake(box);
    const s = await connect(box, { name: '  Claude Code ', version: '2.1' });
    try {
      await s.client.callTool({ name: 'vureri_status', arguments: {} });
      await s.client.callTool({ name: 'vureri_redo', arguments: { target: 'tab-2' } });
      const sent = requests(box);
      assert.deepEqual(sent.map((r) => r.op), ['hello', 'status', 'redo']);
      const identity = { id: 'claude-code', version: '2.1', label: 'Claude Code' };
      for (const request of sent) assert.deepEqual(request.client, identity);
      assert.deepEqual(sent[0].params, {});
      assert.deepEqual(sent[2].params, { target: 'tab-2' });
      // The identity is written member by member: id, then version, then label.
      const raw = readFileSync(box.log, 'utf8').split('\n')[0];
      assert.ok(raw.endsWith(',"client":{"id":"claude-code","version":"2.1","label":"Claude Code"}}'), raw);
    } finally {
      await s.client.close();
      await fake.stop();
    }
  },

  // No handshake: initialize announces nothing and starts nothing; the first tool call starts the
  // desktop program found beside the client, and the client is announced before the next call.
  // The SDK passes no display, so the started program takes it from the user's session manager,
  // here a stand-in `systemctl` on PATH.
  async start(box) {
    const client = installBeside(box);
    const systemctl = join(box.home, 'bin', 'systemctl');
    writeFileSync(systemctl, "#!/bin/sh\nprintf 'DISPLAY=:42\\nLANG=C\\n'\n");
    chmodSync(systemctl, 0o755);

    const s = await connect(box, { name: 'Cursor', version: '0.50', command: client });
    try {
      await s.client.ping();
      assert.equal(existsSync(box.events), false, 'initialize must not start the desktop program');
      assert.equal(existsSync(box.handshake), false);
      assert.equal(s.stderr, '');

      const status = await s.client.callTool({ name: 'vureri_status', arguments: {} });
      assert.equal(status.isError, false, textOf(status));
      const started = readFileSync(box.events, 'utf8').match(/^start (\d+)/);
      assert.ok(started, 'the desktop program was not started');
      const environment = readFileSync(`/proc/${started[1]}/environ`, 'utf8').split('\0');
      assert.ok(environment.includes('DISPLAY=:42'), environment.join(' '));
      assert.ok(!environment.includes('LANG=C'), environment.join(' '));
      assert.deepEqual(requests(box).map((r) => r.op), ['status']);
      assert.equal(status.structuredContent.client.id, 'cursor');

      await s.client.callTool({ name: 'vureri_save', arguments: {} });
      assert.deepEqual(requests(box).map((r) => r.op), ['status', 'hello', 'save']);
      assert.equal(s.stderr, '');
    } finally {
      await s.client.close();
      await stopStarted(box);
    }
  },

  // Five AI applications start their servers at once with nothing running, and the program's start
  // runs past every server's wait: the stand-in holds every look for its handshake for 32 seconds
  // and publishes just before it lets them go. The servers waiting their turn wait for that program
  // instead of each starting one of their own, nobody ends it, and a server whose wait ran out says
  // so: every first call is answered by the program or with that text, every next call by the
  // program, and one program runs.
  // The program begins only once every server has found no handshake and set out to start one
  // (each asks the stand-in session manager once then), so no server's first look meets the
  // stand-in's held handshake, which a running program never shows.
  async crowd(box) {
    const client = installBeside(box);
    const bin = join(box.home, 'bin');
    const asked = join(box.home, 'session-asked.log');
    const gate = join(box.home, 'gate');
    writeFileSync(join(bin, 'systemctl'), `#!/bin/sh\necho asked >> '${asked}'\nprintf 'DISPLAY=:42\\n'\n`);
    writeFileSync(join(bin, 'penvora-app'), `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.05; done\nexec '${FAKE_APP}'\n`);
    chmodSync(join(bin, 'systemctl'), 0o755);
    box.env.FAKE_APP_PUBLISH_AFTER_MS = '32000';
    box.env.FAKE_APP_IDLE_EXIT_MS = '60000';
    const askedCount = () => (existsSync(asked) ? readFileSync(asked, 'utf8').split('\n').length - 1 : 0);

    const sessions = [];
    try {
      for (let i = 0; i < 5; i += 1) sessions.push(await connect(box, { name: `agent-${i}`, version: '1', command: client }));
      assert.equal(existsSync(box.events), false, 'initialize must not start the desktop program');
      const calls = Promise.all(sessions.map((s) =>
        s.client.callTool({ name: 'vureri_status', arguments: {} }, CallToolResultSchema, { timeout: 110000 })));
      await waitFor('every server to set out to start the program', () => askedCount() >= 5, 60000);
      writeFileSync(gate, '');
      const results = await calls;
      // Only the server that started the program says so; the others waited for it.
      const app = join(bin, 'penvora-app');
      const ranOut = ' did not open its control channel within 25s: ';
      const started = `started ${app} but it${ranOut}`;
      const waited = `waited for ${app}, which another client started, but it${ranOut}`;
      for (const [i, result] of results.entries())
        assert.ok(!result.isError || [started, waited].some((text) => textOf(result).startsWith(text)),
          `server ${i}: ${textOf(result)}`);
      assert.ok(results.filter((result) => result.isError && textOf(result).startsWith(started)).length <= 1,
        results.map(textOf).join('\n'));
      await waitFor('the program to publish', () => existsSync(box.handshake), 60000);
      const answered = results.filter((result) => !result.isError).length;
      const next = await Promise.all(sessions.map((s) =>
        s.client.callTool({ name: 'vureri_status', arguments: {} }, CallToolResultSchema, { timeout: 110000 })));
      for (const [i, result] of next.entries()) assert.equal(result.isError, false, `server ${i}: ${textOf(result)}`);
      const starts = readFileSync(box.events, 'utf8').split('\n').filter((line) => line.startsWith('start '));
      assert.equal(starts.length, 1, starts.join(', '));
      assert.equal(requests(box).filter((r) => r.op === 'status').length, answered + 5);
      assert.ok(existsSync(box.handshake), 'the program that answered must still be published');
    } finally {
      await Promise.all(sessions.map((s) => s.client.close()));
      await stopStarted(box);
    }
  },

  // Lines the reader refuses are answered for their id with a parse error that names the cause,
  // and the server goes on: a string cut inside an emoji as JavaScript writes it, a number past
  // the range of a double, and a line longer than any request the desktop program takes.
  async refused(box) {
    const fake = await startFake(box);
    const s = await connect(box, { name: 'penvora-e2e', version: '1.0.0' });
    try {
      const cut = '\u{1F600}'.slice(0, 1);
      await assert.rejects(
        s.client.request({ method: 'tools/call', params: { name: 'vureri_open', arguments: { path: `/tmp/${cut}.docx` } } },
          CallToolResultSchema, { timeout: 30000 }),
        (error) => error instanceof McpError && error.code === -32700 &&
          /Parse error: lone surrogate in \\u escape at line 1 column \d+/.test(error.message));
      const status = await s.client.callTool({ name: 'vureri_status', arguments: {} });
      assert.equal(status.isError, false);
      await waitFor('the diagnostic line', () => s.stderr.endsWith('\n'));
      assert.match(s.stderr, /^mcp: unreadable message \(lone surrogate in \\u escape at line 1 column \d+\)\n$/);
      // The refused call never reached the desktop program.
      assert.deepEqual(requests(box).map((r) => r.op), ['hello', 'status']);
    } finally {
      await s.client.close();
      await fake.stop();
    }

    const limit = 8388608;
    const head = '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"vureri_open","arguments":{"path":"';
    const tail = '"}},"id":"long"}';
    const served = await serveLines(box, [
      '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":1e400}}',
      head + 'a'.repeat(8 * limit) + tail,
      '{"jsonrpc":"2.0","id":2,"method":"ping"}',
    ]);
    assert.equal(served.code, 0, served.stderr);
    assert.deepEqual(served.replies.map((line) => JSON.parse(line)), [
      { error: { code: -32700, message: 'Parse error: number out of range at line 1 column 59' }, id: 1, jsonrpc: '2.0' },
      { error: { code: -32700, message: `Parse error: the message is longer than ${limit} bytes` }, id: 'long', jsonrpc: '2.0' },
      { id: 2, jsonrpc: '2.0', result: {} },
    ]);
    assert.equal(served.stderr,
      'mcp: unreadable message (number out of range at line 1 column 59)\n' +
      `mcp: unreadable message (the line is longer than ${limit} bytes)\n`);
  },
};

const name = process.argv[2];
if (!scenarios[name]) {
  console.error(`usage: mcp_e2e.mjs <${Object.keys(scenarios).join('|')}>`);
  process.exit(2);
}
const box = makeHome();
try {
  await scenarios[name](box);
  console.log(`mcp_e2e ${name}: passed`);
} finally {
  rmSync(box.home, { recursive: true, force: true });
}
