// The page's client for native commands. A call is one POST to the `ipc` scheme; the native side
// answers 200 with JSON or raw bytes, or 400 with the error sentence as a JSON string. Answers may
// arrive in any order, so every call waits for its own response only.

const IPC_BASE = "ipc://localhost";
// The size of a call's body as the page knows it (see `call`).
export const BODY_LENGTH_HEADER = "Wv-Body-Length";

// Thrown for answers that are neither a success nor an error sentence of the native side.
export class IpcError extends Error {}

function isRawBody(body) {
  return body instanceof ArrayBuffer || ArrayBuffer.isView(body);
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

// Makes a client over `fetchImpl` (the page's own `fetch`; tests pass a fake).
export function createClient(fetchImpl) {
  async function call(kind, name, args, options) {
    const url = `${IPC_BASE}/${kind}/${encodeURIComponent(name)}`;
    // The engine sends a Blob by reference, which the native side cannot read: its bytes go
    // instead.
    if (typeof Blob !== "undefined" && args instanceof Blob) args = await args.arrayBuffer();
    const headers = { ...(options.headers || {}) };
    let body;
    if (isRawBody(args)) {
      body = args;
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) {
        headers["Content-Type"] = "application/octet-stream";
      }
    } else {
      // The engine would encode the text on sending; encoding it here gives the exact length.
      body = new TextEncoder().encode(JSON.stringify(args ?? {}));
      headers["Content-Type"] = "application/json";
    }
    // WebKit hands a scheme request's body over without its Content-Length, so the native side
    // learns the size from this header, sets the space aside once, and runs the command only when
    // it read exactly that many bytes.
    headers[BODY_LENGTH_HEADER] = String(body.byteLength);
    const response = await fetchImpl(url, { method: "POST", body, headers });
    return readAnswer(response);
  }
  return {
    // The program's own commands: `args` is an object of named arguments, or raw bytes (an
    // ArrayBuffer, typed array or Blob) sent with `options.headers`.
    invoke: (name, args = {}, options = {}) => call("app", name, args, options),
    // The webview layer's own modules, such as "window.close".
    invokeCore: (name, args = {}, options = {}) => call("core", name, args, options),
  };
}
