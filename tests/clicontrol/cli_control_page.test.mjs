// The page's control-request handler against a fake native side.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  setupCliControl,
  REQUEST_EVENT,
  EXPIRED_MESSAGE,
  DELIVERY_FAILED,
  notSupportedMessage,
} from "../../web/assets/cli-control.js";

// A native side that records calls in order. Each `cli_control_respond` stays open until the
// test settles it, so the tests can see what runs while an earlier answer is in flight.
function fakeNative({ status = { listening: true, socket: "/s", version: 3, rendererGeneration: 2 } } = {}) {
  const calls = [];
  const handlers = new Map();
  const pending = [];
  let statusResolve;
  const statusPromise = new Promise((resolve) => (statusResolve = resolve));
  return {
    calls,
    pending,
    listen(name, handler) {
      calls.push(["listen", name]);
      handlers.set(name, handler);
      return () => handlers.delete(name);
    },
    invoke(name, args) {
      calls.push([name, args]);
      if (name === "cli_control_status") return statusPromise;
      return new Promise((resolve, reject) => pending.push({ args, resolve, reject }));
    },
    releaseStatus(value = status) {
      statusResolve(value);
    },
    emit(envelope) {
      handlers.get(REQUEST_EVENT)(envelope);
    },
    responses() {
      return calls.filter(([n]) => n === "cli_control_respond").map(([, a]) => a);
    },
  };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test("subscribes before asking for the channel status, once", () => {
  const native = fakeNative();
  setupCliControl({ listen: native.listen, invoke: native.invoke });
  assert.deepEqual(
    native.calls.map(([n]) => n),
    ["listen", "cli_control_status"],
  );
});

test("status carries the start-up version and generation, no actions and no saving", async () => {
  const native = fakeNative();
  setupCliControl({ listen: native.listen, invoke: native.invoke, now: () => 1000 });
  native.emit({ id: "req-1", op: "status", expiresAt: 16000, params: null });
  await tick();
  assert.equal(native.responses().length, 0, "status waits for the start-up call's result");
  native.releaseStatus();
  await tick();
  assert.deepEqual(native.responses(), [
    {
      id: "req-1",
      response: { ok: true, data: { version: 3, rendererGeneration: 2, actions: false, canSave: false } },
    },
  ]);
});

test("ops that need an editor answer NotSupported naming the op", async () => {
  const native = fakeNative();
  native.releaseStatus();
  setupCliControl({ listen: native.listen, invoke: native.invoke, now: () => 0 });
  for (const [i, op] of ["open", "execute", "export", "save"].entries()) {
    native.emit({ id: `req-${i}`, op, expiresAt: 15000, params: { path: "/x.docx" } });
    await tick();
    native.pending.shift().resolve(null);
    await tick();
  }
  const answers = native.responses();
  assert.equal(answers.length, 4);
  for (const [i, op] of ["open", "execute", "export", "save"].entries()) {
    assert.deepEqual(answers[i], {
      id: `req-${i}`,
      response: { ok: false, error: { code: "NotSupported", message: notSupportedMessage(op) } },
    });
    assert.match(answers[i].response.error.message, new RegExp(`"${op}"`));
  }
});

test("other ops run one after another while status and hello go at once", async () => {
  const native = fakeNative();
  native.releaseStatus();
  setupCliControl({ listen: native.listen, invoke: native.invoke, now: () => 0 });
  native.emit({ id: "req-1", op: "open", expiresAt: 15000, params: null });
  native.emit({ id: "req-2", op: "save", expiresAt: 15000, params: null });
  native.emit({ id: "req-3", op: "hello", expiresAt: 15000, params: {} });
  native.emit({ id: "req-4", op: "status", expiresAt: 15000, params: null });
  await tick();
  // req-1's answer is still being delivered: req-2 waits, the immediate ops do not.
  assert.deepEqual(native.responses().map((r) => r.id).sort(), ["req-1", "req-3", "req-4"]);
  assert.deepEqual(native.responses().find((r) => r.id === "req-3").response, { ok: true });
  native.pending.find((p) => p.args.id === "req-1").resolve(null);
  await tick();
  assert.equal(native.responses().length, 4);
  assert.equal(native.responses()[3].id, "req-2");
});

test("an expired envelope answers Timeout without running the op", async () => {
  const native = fakeNative();
  native.releaseStatus();
  setupCliControl({ listen: native.listen, invoke: native.invoke, now: () => 20001 });
  native.emit({ id: "req-1", op: "status", expiresAt: 20000, params: null });
  native.emit({ id: "req-2", op: "open", expiresAt: 20001, params: null });
  await tick();
  native.pending.forEach((p) => p.resolve(null));
  await tick();
  const [expired, onTime] = native.responses();
  assert.deepEqual(expired, { id: "req-1", response: { ok: false, error: { code: "Timeout", message: EXPIRED_MESSAGE } } });
  assert.equal(onTime.response.error.code, "NotSupported", "expiresAt itself has not passed yet");
});

test("a failed delivery is only logged and the queue goes on", async () => {
  const native = fakeNative();
  native.releaseStatus();
  const logged = [];
  setupCliControl({ listen: native.listen, invoke: native.invoke, now: () => 0, log: (l) => logged.push(l) });
  native.emit({ id: "req-1", op: "open", expiresAt: 1, params: null });
  native.emit({ id: "req-2", op: "open", expiresAt: 1, params: null });
  await tick();
  native.pending.shift().reject("request req-1 does not belong to this document window");
  await tick();
  assert.deepEqual(logged, [DELIVERY_FAILED]);
  assert.deepEqual(native.responses().map((r) => r.id), ["req-1", "req-2"]);
});

test("a failed start-up status call leaves the status answer without figures", async () => {
  const native = fakeNative();
  const logged = [];
  const invoke = (name, args) =>
    name === "cli_control_status" ? Promise.reject("state not managed") : native.invoke(name, args);
  setupCliControl({ listen: native.listen, invoke, now: () => 0, log: (l) => logged.push(l) });
  native.emit({ id: "req-1", op: "status", expiresAt: 1, params: null });
  await tick();
  assert.deepEqual(native.responses()[0].response.data, {
    version: null,
    rendererGeneration: null,
    actions: false,
    canSave: false,
  });
  assert.equal(logged.length, 1);
});
