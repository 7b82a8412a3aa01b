// The start page's own logic, run under node against fakes of fetch and of the title bar's
// elements. The modules touch no browser object when they load, so node imports them as they are.
import { test } from "node:test";
import assert from "node:assert/strict";

import { BODY_LENGTH_HEADER, createClient } from "../../web/assets/ipc.js";
import { createEvents, installReceiver, RECEIVER_NAME } from "../../web/assets/events.js";
import { setupTitlebar, WINDOW_COMMANDS } from "../../web/assets/titlebar.js";
import { setupCloseFlow, CLOSE_REQUESTED } from "../../web/assets/close_flow.js";

function answer(status, type, body) {
  return new Response(body, { status, headers: type ? { "Content-Type": type } : {} });
}

function fakeFetch(reply) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    return reply(url, init);
  };
  return { calls, fetch };
}

test("a JSON call posts its arguments to the app kind and resolves with the value", async () => {
  const { calls, fetch } = fakeFetch(() => answer(200, "application/json", JSON.stringify({ id: "u", name: "User" })));
  const client = createClient(fetch);
  assert.deepEqual(await client.invoke("current_os_actor", { a: [1, 2] }), { id: "u", name: "User" });
  assert.equal(calls[0].url, "ipc://localhost/app/current_os_actor");
  assert.equal(calls[0].init.method, "POST");
  assert.equal(calls[0].init.headers["Content-Type"], "application/json");
  assert.deepEqual(JSON.parse(new TextDecoder().decode(calls[0].init.body)), { a: [1, 2] });

  await client.invoke("confirm_quit");
  assert.equal(new TextDecoder().decode(calls[1].init.body), "{}");
  await client.invokeCore("window.close");
  assert.equal(calls[2].url, "ipc://localhost/core/window.close");
  await client.invoke("odd name/x?");
  assert.equal(calls[3].url, "ipc://localhost/app/odd%20name%2Fx%3F");
});

test("every call names its body's length, so the native side can set the space aside once", async () => {
  const { calls, fetch } = fakeFetch(() => answer(200, "application/json", "null"));
  const client = createClient(fetch);
  await client.invoke("write_artifact_atomic", { path: "/d", bytes: [1, 22, 255] });
  await client.invoke("confirm_quit");
  await client.invoke("print_document", new Uint8Array([37, 80, 68, 70, 45]));
  await client.invoke("upload", new Uint8Array(7).buffer, { headers: { "content-type": "application/pdf" } });
  await client.invoke("blob", new Blob(["abc"]));
  // The length counts bytes, not the UTF-16 units of the text: "é" is two bytes, "😀" four.
  await client.invoke("add_recent", { path: "/é/😀" });
  assert.deepEqual(
    calls.map((c) => c.init.headers[BODY_LENGTH_HEADER]),
    [String('{"path":"/d","bytes":[1,22,255]}'.length), "2", "5", "7", "3", "19"],
  );
  assert.deepEqual(new TextDecoder().decode(calls[5].init.body), '{"path":"/é/😀"}');
});

test("a Blob goes as its bytes, never as the Blob, with the caller's type or the raw one", async () => {
  const { calls, fetch } = fakeFetch(() => answer(200, "application/json", "null"));
  const client = createClient(fetch);
  await client.invoke("print_document", new Blob(["%PDF-1.4 x"]), { headers: { "x-office-print-title": "Q3" } });
  await client.invoke("upload", new Blob([new Uint8Array([0, 255])], { type: "application/json" }), {
    headers: { "Content-Type": "application/pdf" },
  });
  await client.invoke("empty", new Blob([]));
  const sent = calls.map((c) => ({
    kind: Object.prototype.toString.call(c.init.body),
    bytes: Array.from(new Uint8Array(c.init.body)),
    type: c.init.headers["Content-Type"],
    length: c.init.headers[BODY_LENGTH_HEADER],
  }));
  assert.deepEqual(sent, [
    { kind: "[object ArrayBuffer]", bytes: Array.from(Buffer.from("%PDF-1.4 x")), type: "application/octet-stream", length: "10" },
    { kind: "[object ArrayBuffer]", bytes: [0, 255], type: "application/pdf", length: "2" },
    { kind: "[object ArrayBuffer]", bytes: [], type: "application/octet-stream", length: "0" },
  ]);
  assert.equal(calls[0].init.headers["x-office-print-title"], "Q3");
});

test("answers: null, raw bytes, an error sentence, and a malformed failure", async () => {
  const replies = [
    answer(200, "application/json", "null"),
    answer(200, "application/octet-stream", new Uint8Array([1, 2, 255])),
    answer(400, "application/json", JSON.stringify("path is outside the allowed folders")),
    answer(500, "text/plain", "boom"),
    answer(400, "application/json", JSON.stringify({ code: 1 })),
  ];
  const client = createClient(async () => replies.shift());
  assert.equal(await client.invoke("a"), null);
  const bytes = await client.invoke("b");
  assert.ok(bytes instanceof ArrayBuffer);
  assert.deepEqual([...new Uint8Array(bytes)], [1, 2, 255]);
  await assert.rejects(client.invoke("c"), (e) => e === "path is outside the allowed folders");
  await assert.rejects(client.invoke("d"), (e) => e === "boom");
  await assert.rejects(client.invoke("e"), (e) => e instanceof Error && /unexpected answer 400/.test(e.message));
});

test("a raw body goes as bytes with its headers and is never turned into JSON", async () => {
  const { calls, fetch } = fakeFetch(() => answer(200, "application/json", '"submitted"'));
  const client = createClient(fetch);
  const pdf = new Uint8Array([37, 80, 68, 70]);
  assert.equal(await client.invoke("print_document", pdf, { headers: { "x-office-print-title": "Report" } }), "submitted");
  assert.equal(calls[0].init.body, pdf);
  assert.equal(calls[0].init.headers["x-office-print-title"], "Report");
  assert.equal(calls[0].init.headers["Content-Type"], "application/octet-stream");

  await client.invoke("upload", pdf.buffer, { headers: { "content-type": "application/pdf" } });
  assert.equal(calls[1].init.headers["content-type"], "application/pdf");
  assert.equal(calls[1].init.headers["Content-Type"], undefined);
});

test("events reach every listener of their name until it unlistens", () => {
  const events = createEvents();
  const target = {};
  installReceiver(target, events);
  const seen = [];
  const stopA = events.listen("desktop:open-documents", (p) => seen.push(["a", p]));
  events.listen("desktop:open-documents", () => {
    throw new Error("a failing listener does not stop the others");
  });
  events.listen("desktop:open-documents", (p) => seen.push(["c", p]));
  const originalError = console.error;
  console.error = () => {};
  try {
    target[RECEIVER_NAME]("desktop:open-documents", null);
    target[RECEIVER_NAME]("other", 1);
    stopA();
    stopA();
    target[RECEIVER_NAME]("desktop:open-documents", { n: 2 });
  } finally {
    console.error = originalError;
  }
  assert.deepEqual(seen, [["a", null], ["c", null], ["c", { n: 2 }]]);
});

test("the same handler listening twice is removed once per unlisten", () => {
  const events = createEvents();
  let count = 0;
  const handler = () => count++;
  const first = events.listen("x", handler);
  events.listen("x", handler);
  events.receive("x");
  first();
  events.receive("x");
  assert.equal(count, 3);
});

test("the close flow confirms the quit on close-requested only", async () => {
  const events = createEvents();
  const invoked = [];
  const client = { invoke: async (name, args) => invoked.push([name, args]) };
  setupCloseFlow(events, client);
  events.receive("desktop:open-documents", null);
  assert.deepEqual(invoked, []);
  events.receive(CLOSE_REQUESTED, null);
  assert.deepEqual(invoked, [["confirm_quit", undefined]]);
});

class FakeElement {
  constructor() {
    this.handlers = {};
  }
  addEventListener(type, handler) {
    (this.handlers[type] ||= []).push(handler);
  }
  fire(type, event = {}) {
    for (const h of this.handlers[type] || []) h(event);
  }
}

test("the title bar drags with the primary button, toggles on a double click, and runs its buttons", async () => {
  const parts = {
    "[data-drag-region]": new FakeElement(),
    "#titlebar-minimize": new FakeElement(),
    "#titlebar-maximize": new FakeElement(),
    "#titlebar-close": new FakeElement(),
  };
  const root = { querySelector: (s) => parts[s] };
  const core = [];
  const errors = [];
  const client = {
    invokeCore: async (name) => {
      core.push(name);
      if (name === WINDOW_COMMANDS.minimize) throw "not allowed";
    },
  };
  setupTitlebar(root, client, (e) => errors.push(e));
  const drag = parts["[data-drag-region]"];
  drag.fire("mousedown", { button: 0, detail: 1 });
  drag.fire("mousedown", { button: 2, detail: 1 });
  drag.fire("mousedown", { button: 0, detail: 2 });
  parts["#titlebar-minimize"].fire("click");
  parts["#titlebar-maximize"].fire("click");
  parts["#titlebar-close"].fire("click");
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(core, [
    "window.start_dragging",
    "window.internal_toggle_maximize",
    "window.minimize",
    "window.toggle_maximize",
    "window.close",
  ]);
  assert.deepEqual(errors, ["not allowed"]);
});
