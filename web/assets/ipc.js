// The page's client for native commands. A call is one POST to the `ipc` scheme; the native side
// answers 200 with JSON or raw bytes, or 400 with the error sentence as a JSON string. Answers may
// arrive in any order, so every call waits for its own response only.

const IPC_BASE = "ipc://localhost";
// The size of a call's body as the page knows it (see `call`).
export const BODY_LENGTH_HEADER = "Wv-Body-Length";

// Thrown for answers that are neither a success nor an error sentence of the native side.
export class IpcError extends Error {}

function isRawBody(body) {
  return body instanceof ArrayBuffer || ArrayBuffer.isView(body) || (typeof Blob !== "undefined" && body instanceof Blob);
}

// Reads one response into the call's outcome: the JSON value or an ArrayBuffer on success; a
// rejection with the native side's sentence on failure.
export async function readAnswer(response) {
  const type = (response.headers.get("Content-Type") || "").split(";")[0].trim().toLowerCase();
  if (response.status === 200) {
    if (type === "application/octet-stream") return response.arrayBuffer();
    const text = await response.text();
    return text === "" ? null : JSON.parse(text);
  }
  let message;
  const text = await response.text();
  try {
    message = JSON.parse(text);
  } catch {
    message = text;
  }
  throw typeof message === "string" ? message : new IpcError(`unexpected answer ${response.status}`);
}

// Arrays of at least this many byte values (a document on its way to be saved) are written into
// the body's bytes directly: JSON.stringify would build a string several times the document's size,
// one number at a time, which WebKit then encodes to UTF-8 once more.
const DIRECT_BYTES_MIN = 65536;

// The number of characters `value` takes as JSON when it is an array of integers 0 to 255, or -1.
function byteValuesLength(value) {
  if (!Array.isArray(value) || value.length < DIRECT_BYTES_MIN) return -1;
  let length = value.length + 1; // the brackets and the commas
  for (let i = 0; i < value.length; i++) {
    const v = value[i];
    if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > 255) return -1;
    length += v >= 100 ? 3 : v >= 10 ? 2 : 1;
  }
  return length;
}

// The JSON text of `args` as UTF-8 bytes, the same text JSON.stringify writes, when `args` is a
// plain object with a large byte-value array among its members; otherwise null.
function encodeDirect(args) {
  if (args === null || typeof args !== "object" || Object.getPrototypeOf(args) !== Object.prototype) return null;
  const members = [];
  let direct = false;
  for (const key of Object.keys(args)) {
    const length = byteValuesLength(args[key]);
    if (length >= 0) {
      members.push({ key: JSON.stringify(key), bytes: args[key], length });
      direct = true;
    } else {
      // Stringified inside an object of its own, so that toJSON sees its key as it would.
      const text = JSON.stringify({ [key]: args[key] }).slice(1, -1);
      if (text !== "") members.push({ text });
    }
  }
  if (!direct) return null;
  const encoder = new TextEncoder();
  const pieces = members.map((m) => (m.bytes ? { head: encoder.encode(`${m.key}:`), ...m } : { head: encoder.encode(m.text) }));
  let size = 2 + Math.max(0, pieces.length - 1);
  for (const piece of pieces) size += piece.head.length + (piece.bytes ? piece.length : 0);
  const out = new Uint8Array(size);
  let at = 0;
  out[at++] = 0x7b; // {
  pieces.forEach((piece, index) => {
    if (index > 0) out[at++] = 0x2c; // ,
    out.set(piece.head, at);
    at += piece.head.length;
    if (!piece.bytes) return;
    const values = piece.bytes;
    out[at++] = 0x5b; // [
    for (let i = 0; i < values.length; i++) {
      if (i > 0) out[at++] = 0x2c;
      const v = values[i];
      if (v >= 100) {
        out[at++] = 0x30 + ((v / 100) | 0);
        out[at++] = 0x30 + (((v / 10) | 0) % 10);
      } else if (v >= 10) {
        out[at++] = 0x30 + ((v / 10) | 0);
      }
      out[at++] = 0x30 + (v % 10);
    }
    out[at++] = 0x5d; // ]
  });
  out[at++] = 0x7d; // }
  return out;
}

// Makes a client over `fetchImpl` (the page's own `fetch`; tests pass a fake).
export function createClient(fetchImpl) {
  async function call(kind, name, args, options) {
    const url = `${IPC_BASE}/${kind}/${encodeURIComponent(name)}`;
    const headers = { ...(options.headers || {}) };
    let body;
    if (isRawBody(args)) {
      body = args;
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) {
        headers["Content-Type"] = "application/octet-stream";
      }
    } else {
      body = encodeDirect(args) ?? JSON.stringify(args ?? {});
      headers["Content-Type"] = "application/json";
    }
    // WebKit hands a scheme request's body over without its Content-Length, so the native side
    // learns the size from this header and sets the space aside once. A string's length in UTF-16
    // units never exceeds its UTF-8 bytes, which makes it a safe lower bound without encoding it.
    const length = typeof body === "string" ? body.length : body.byteLength ?? body.size;
    if (Number.isSafeInteger(length)) headers[BODY_LENGTH_HEADER] = String(length);
    const response = await fetchImpl(url, { method: "POST", body, headers });
    return readAnswer(response);
  }
  return {
    // The program's own commands: `args` is an object of named arguments, or raw bytes (an
    // ArrayBuffer or typed array) sent with `options.headers`.
    invoke: (name, args = {}, options = {}) => call("app", name, args, options),
    // The webview layer's own modules, such as "window.close".
    invokeCore: (name, args = {}, options = {}) => call("core", name, args, options),
  };
}
