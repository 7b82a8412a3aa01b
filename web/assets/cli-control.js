// The page's side of the control channel: the desktop program forwards each request of the
// command-line client as the event "cli-control:request", and the page answers it through the
// command `cli_control_respond`.
//
// This page carries no document editor, so it answers "status" and "hello" and refuses every
// other operation as not supported. "status" and "hello" are answered as soon as they arrive;
// everything else runs one request after another in arrival order, so a later request never
// overtakes an earlier one that changes the same document.

export const REQUEST_EVENT = "cli-control:request";
export const EXPIRED_MESSAGE = "Request expired before execution; no operation was started.";
export const DELIVERY_FAILED = "cli-control: could not deliver the answer";

const IMMEDIATE_OPS = new Set(["status", "hello"]);

function failure(code, message) {
  return { ok: false, error: { code, message } };
}

function success(data) {
  return data === undefined ? { ok: true } : { ok: true, data };
}

// The sentence for an operation this page cannot run.
export function notSupportedMessage(op) {
  return `The operation "${op}" needs a document editor, which this window does not have.`;
}

// Wires the handler to a page. `listen` subscribes to a native event and `invoke` calls a native
// command (the page's `window.penvora` provides both); `now` is the page's clock in milliseconds
// since the epoch. Returns a function that stops listening.
export function setupCliControl({ listen, invoke, now = () => Date.now(), log = console.error }) {
  // Subscribing first means no request forwarded after the status call cleared this window's
  // renderer mark can arrive while nobody listens.
  const stopListening = listen(REQUEST_EVENT, receive);

  // The channel state as the desktop program saw it when this page started; its version and
  // renderer generation reappear in every status answer.
  const started = invoke("cli_control_status", {}).then(
    (state) => state,
    (error) => {
      log(`cli-control: could not read the channel status (${error})`);
      return null;
    },
  );

  let queue = Promise.resolve();

  function receive(envelope) {
    if (!envelope || typeof envelope.id !== "string") {
      log("cli-control: ignored a request without an id");
      return;
    }
    if (IMMEDIATE_OPS.has(envelope.op)) {
      handle(envelope);
    } else {
      queue = queue.then(() => handle(envelope));
    }
  }

  async function handle(envelope) {
    let answer;
    try {
      answer = isExpired(envelope) ? failure("Timeout", EXPIRED_MESSAGE) : await run(envelope);
    } catch (error) {
      answer = failure("ActionFailed", String(error && error.message ? error.message : error));
    }
    try {
      await invoke("cli_control_respond", { id: envelope.id, response: answer });
    } catch {
      log(DELIVERY_FAILED);
    }
  }

  function isExpired(envelope) {
    return typeof envelope.expiresAt === "number" && now() > envelope.expiresAt;
  }

  async function run(envelope) {
    switch (envelope.op) {
      case "status": {
        const state = await started;
        return success({
          version: state ? state.version : null,
          rendererGeneration: state ? state.rendererGeneration : null,
          actions: false,
          canSave: false,
        });
      }
      case "hello":
        return success();
      default:
        return failure("NotSupported", notSupportedMessage(envelope.op));
    }
  }

  return stopListening;
}

// In a page, the handler installs itself once the entry module has published `window.penvora`:
// module bodies run before the microtasks they queue, so the entry module that imports this one
// has finished by then.
if (typeof window !== "undefined") {
  queueMicrotask(() => {
    if (window.penvora && typeof window.penvora.listen === "function") {
      setupCliControl({ listen: window.penvora.listen, invoke: window.penvora.invoke });
    } else {
      console.error("cli-control: the page has no native bridge; control requests stay unanswered");
    }
  });
}
