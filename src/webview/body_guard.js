// The layer's script at the start of every document, in every frame (see `body_guard_script` in
// ipc.h for what it does). The native side writes the values named "@...@" into it once per
// process, before any page runs: the two header names, the call token, the text of a failed
// stream and that of a request refused for a frame the script does not run in.
//
// The page may replace any constructor, method or getter once this script has run, and may hand
// over objects made in its other frames, or objects that only claim to be of a kind. So the script
// keeps the engine's own functions from before the page ran and calls them through Reflect.apply;
// it tells a body's kind by the engine's own getters and methods of that kind, which refuse any
// other object whatever it claims to be and take one from any frame; and it reads the address and
// each request option once, so what it judged is what the engine sends. Whatever it cannot tell
// for certain is read into bytes first. The token stays inside the script: it reaches the engine
// only in objects that run none of the page's code as the engine reads them.
(() => {
  "use strict";
  const header = "@BODY_LENGTH_HEADER@";
  const guardHeader = "@GUARD_HEADER@";
  const token = "@GUARD_TOKEN@";
  const refusal =
    "a request to the ipc scheme takes bytes or text: read a Blob or form data into an ArrayBuffer first";
  const streamFailed = "@STREAM_FAILED_TEXT@";
  const unguardedFrame = "@UNGUARDED_FRAME_TEXT@";
  const { apply } = Reflect;
  const { create, defineProperty, getOwnPropertyDescriptor, getPrototypeOf } = Object;
  const getter = (proto, name) => getOwnPropertyDescriptor(proto, name).get;
  const bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  const typedArray = getPrototypeOf(Uint8Array.prototype);
  const arrayLength = getter(typedArray, "byteLength");
  const arrayOffset = getter(typedArray, "byteOffset");
  const arrayBuffer = getter(typedArray, "buffer");
  const arrayKind = getter(typedArray, Symbol.toStringTag);
  const { set: bytesSet } = typedArray;
  const dataViewLength = getter(DataView.prototype, "byteLength");
  const dataViewOffset = getter(DataView.prototype, "byteOffset");
  const dataViewBuffer = getter(DataView.prototype, "buffer");
  const resizable = getOwnPropertyDescriptor(ArrayBuffer.prototype, "resizable")?.get;
  const sharedLength =
    typeof SharedArrayBuffer === "function"
      ? getter(SharedArrayBuffer.prototype, "byteLength")
      : undefined;
  const Bytes = Uint8Array;
  const { isView } = ArrayBuffer;
  const paramsText = URLSearchParams.prototype.toString;
  const streamLocked = getter(ReadableStream.prototype, "locked");
  const requestUrl = getter(Request.prototype, "url");
  const requestMethod = getter(Request.prototype, "method");
  const requestHeaders = getter(Request.prototype, "headers");
  const requestSignal = getter(Request.prototype, "signal");
  const requestKeepalive = getter(Request.prototype, "keepalive");
  const requestBody = getter(Request.prototype, "body");
  const { getReader } = ReadableStream.prototype;
  const { read: readChunk, cancel: cancelRead } = getPrototypeOf(new ReadableStream().getReader());
  const signalAborted = getter(AbortSignal.prototype, "aborted");
  const signalReason = getter(AbortSignal.prototype, "reason");
  const {
    addEventListener: listen,
    removeEventListener: unlisten,
    dispatchEvent: dispatch,
  } = EventTarget.prototype;
  const PageEvent = Event;
  const PagePromise = Promise;
  const { then } = Promise.prototype;
  const EngineDomException = DOMException.prototype;
  const PageRequest = Request;
  const PageHeaders = Headers;
  const { has: headersHas, set: headersSet, forEach: headersForEach } = Headers.prototype;
  const PageUrl = URL;
  const protocolOf = getter(URL.prototype, "protocol");
  const hrefOf = getter(URL.prototype, "href");
  const baseOf = getter(Node.prototype, "baseURI");
  const documentOf = getter(window, "document");
  const page = document;
  const encoder = new TextEncoder();
  const { encode } = TextEncoder.prototype;
  const slice = Array.prototype.slice;
  const lower = String.prototype.toLowerCase;
  const reject = Promise.reject.bind(Promise);
  const Refusal = TypeError;

  // Whether `fn`, a getter or method of one kind of object, takes `value` as one of its kind.
  const is = (fn, value, args) => {
    try {
      apply(fn, value, args ?? []);
      return true;
    } catch {
      return false;
    }
  };
  // `address` resolved against the base address of `doc`: its absolute form and whether it is
  // one of the ipc scheme; undefined when it is no address.
  const resolve = (address, doc) => {
    try {
      const url = new PageUrl(address, apply(baseOf, doc, []));
      return { href: apply(hrefOf, url, []), ipc: apply(protocolOf, url, []) === "ipc:" };
    } catch {
      return undefined;
    }
  };
  // The document against which the engine's fetch resolves an address: that of the window it is
  // called on, or this document when it is called on none; undefined for anything else.
  const fetchDocument = (self) => {
    if (self === undefined || self === null) return page;
    try {
      return apply(documentOf, self, []);
    } catch {
      return undefined;
    }
  };
  // The engine sends a buffer, or a view on one, as its bytes only when the buffer is neither
  // resizable nor shared; any other it sends as the text of its name. Such a body goes as a copy
  // of the bytes it holds now, which the engine sends as they are.
  const fixed = (buffer) =>
    !is(sharedLength, buffer) && !(resizable && apply(resizable, buffer, []));
  const copyOf = (buffer, offset, length) => {
    const copy = new Bytes(length);
    apply(bytesSet, copy, [new Bytes(buffer, offset, length)]);
    return copy;
  };
  // What the engine sends for a body that holds its bytes or text: the body to send, its length
  // in bytes and the type the engine would give it; undefined for any other body (a Blob, a File,
  // form data or a stream, which the engine sends by reference, or an object it converts).
  const held = (body) => {
    if (body === undefined || body === null) return { body, length: 0, type: undefined };
    if (typeof body === "string") {
      const bytes = apply(encode, encoder, [body]);
      return {
        body: bytes,
        length: apply(arrayLength, bytes, []),
        type: "text/plain;charset=UTF-8",
      };
    }
    if (is(paramsText, body)) {
      const bytes = apply(encode, encoder, [apply(paramsText, body, [])]);
      return {
        body: bytes,
        length: apply(arrayLength, bytes, []),
        type: "application/x-www-form-urlencoded;charset=UTF-8",
      };
    }
    if (apply(isView, ArrayBuffer, [body])) {
      const typed = is(arrayLength, body);
      // A DataView over a detached buffer has no length: its getter throws.
      const length = apply(typed ? arrayLength : dataViewLength, body, []);
      const buffer = apply(typed ? arrayBuffer : dataViewBuffer, body, []);
      if (fixed(buffer)) return { body, length, type: undefined };
      const offset = apply(typed ? arrayOffset : dataViewOffset, body, []);
      return { body: copyOf(buffer, offset, length), length, type: undefined };
    }
    if (is(bufferLength, body) || is(sharedLength, body)) {
      const length = apply(is(sharedLength, body) ? sharedLength : bufferLength, body, []);
      return { body: fixed(body) ? body : copyOf(body, 0, length), length, type: undefined };
    }
    return undefined;
  };
  // A failed stream is named by the text of its own error.
  const describe = (cause) => {
    try {
      return `${cause}`;
    } catch {
      return "an error without a text";
    }
  };
  const ignore = () => {};
  // Reads the whole body of `request` as fetch uploads one: in chunks that are Uint8Arrays, until
  // the request's signal aborts, which settles the read at once with the signal's reason and
  // cancels it with that reason, as fetch cancels the body of a call it aborts. Settles to the
  // bytes, or rejects with an `ending`: the signal's reason, or the error that ended the read.
  //
  // Each chunk's bytes are copied as the stream gives it, as the engine's own read of a body does:
  // a producer may refill, shrink, grow or transfer a chunk's buffer once the chunk was read, and
  // the call still sends what the chunk held when it was given. A chunk whose buffer was already
  // detached, or shrank out of its bounds, holds no bytes then. Whatever fails while the body is
  // read or put together ends the read, so the call always settles.
  const ending = (aborted, cause) => {
    const record = create(null);
    record.aborted = aborted;
    record.cause = cause;
    return record;
  };
  const readWhole = (request) =>
    new PagePromise((resolve, reject) => {
      const signal = apply(requestSignal, request, []);
      const chunks = create(null);
      let count = 0;
      let length = 0;
      let reader;
      let settled = false;
      const fail = (aborted, cause) => {
        settled = true;
        apply(unlisten, signal, ["abort", stop]);
        reject(ending(aborted, cause));
        if (reader !== undefined) apply(then, apply(cancelRead, reader, [cause]), [ignore, ignore]);
      };
      function stop() {
        if (!settled) fail(true, apply(signalReason, signal, []));
      }
      const take = (chunk) => {
        if (apply(arrayKind, chunk, []) !== "Uint8Array") {
          throw new Refusal("a part of it is not a Uint8Array");
        }
        const size = apply(arrayLength, chunk, []);
        const copy = new Bytes(size);
        if (size > 0) apply(bytesSet, copy, [chunk]);
        chunks[count++] = copy;
        length += size;
      };
      const finish = () => {
        const bytes = new Bytes(length);
        for (let i = 0, at = 0; i < count; at += apply(arrayLength, chunks[i], []), i++) {
          apply(bytesSet, bytes, [chunks[i], at]);
        }
        settled = true;
        apply(unlisten, signal, ["abort", stop]);
        resolve(bytes);
      };
      try {
        const stream = apply(requestBody, request, []);
        reader = stream === null ? undefined : apply(getReader, stream, []);
      } catch (cause) {
        return reject(ending(false, cause));
      }
      if (apply(signalAborted, signal, [])) return stop();
      apply(listen, signal, ["abort", stop]);
      const next = () => {
        if (reader === undefined) return finish();
        apply(then, apply(readChunk, reader, []), [
          (result) => {
            if (settled) return;
            try {
              if (result.done) return finish();
              take(result.value);
              next();
            } catch (cause) {
              if (!settled) fail(false, cause);
            }
          },
          (cause) => {
            if (!settled) fail(false, cause);
          },
        ]);
      };
      next();
    });
  // `headers` marked as sent by this script, with the body's length, as a record without a
  // prototype: the engine reads a Headers object through its iterator, which the page can
  // replace, and reads a record through nothing of the page's.
  const marked = (headers, length) => {
    apply(headersSet, headers, [header, `${length}`]);
    apply(headersSet, headers, [guardHeader, token]);
    const record = create(null);
    apply(headersForEach, headers, [
      (value, name) => {
        record[name] = value;
      },
    ]);
    return record;
  };

  // The members of a fetch's options, each read once into an object without a prototype.
  const members = [
    "body",
    "cache",
    "credentials",
    "duplex",
    "headers",
    "integrity",
    "keepalive",
    "method",
    "mode",
    "priority",
    "redirect",
    "referrer",
    "referrerPolicy",
    "signal",
    "window",
  ];
  const optionsOf = (init) => {
    const options = create(null);
    if (init === undefined || init === null) return options;
    for (let i = 0; i < members.length; i++) {
      const value = init[members[i]];
      if (value !== undefined) options[members[i]] = value;
    }
    return options;
  };

  const pageFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    let request;
    let address;
    try {
      request = is(requestUrl, input);
      address = request ? apply(requestUrl, input, []) : `${input}`;
    } catch (error) {
      return reject(error);
    }
    const doc = fetchDocument(this);
    const url = doc === undefined ? undefined : resolve(address, doc);
    const plain =
      init === undefined || init === null || typeof init === "object" || typeof init === "function";
    if (url === undefined || !url.ipc || !plain)
      return apply(pageFetch, this, [request ? input : address, init]);
    // The address goes as it was judged, whole, so that the engine resolves it no other way.
    const target = request ? input : url.href;
    let options;
    let headers;
    let told;
    try {
      options = optionsOf(init);
      headers = new PageHeaders(
        options.headers ?? (request ? apply(requestHeaders, input, []) : undefined),
      );
      // A Request keeps its own body unless the options give another: null gives none.
      const own = request && (options.body === undefined || options.body === null);
      told = own ? undefined : held(options.body);
    } catch (error) {
      return reject(error);
    }
    if (told !== undefined) {
      if (told.type !== undefined && !apply(headersHas, headers, ["content-type"])) {
        apply(headersSet, headers, ["content-type", told.type]);
      }
      options.headers = marked(headers, told.length);
      options.body = told.body;
      return apply(pageFetch, this, [target, options]);
    }
    const self = this;
    return (async () => {
      const whole = new PageRequest(target, options);
      let bytes;
      try {
        bytes = await readWhole(whole);
      } catch (ended) {
        const { aborted, cause } = ended;
        if (aborted) throw cause;
        // The engine cannot read form data that holds a Blob, and answers that with a
        // DOMException, where a failed stream answers with its own error.
        let stream;
        try {
          stream =
            options.body === undefined || options.body === null
              ? getPrototypeOf(cause) !== EngineDomException
              : is(streamLocked, options.body);
        } catch {
          stream = true;
        }
        if (stream) throw new Refusal(streamFailed + describe(cause), { cause });
        throw new Refusal(refusal, { cause });
      }
      const length = apply(arrayLength, bytes, []);
      const method = apply(requestMethod, whole, []);
      const bodyless = method === "GET" || method === "HEAD";
      const resent = create(null);
      resent.method = method;
      resent.headers = marked(new PageHeaders(apply(requestHeaders, whole, [])), length);
      resent.body = bodyless ? undefined : bytes;
      resent.signal = apply(requestSignal, whole, []);
      resent.keepalive = apply(requestKeepalive, whole, []);
      resent.mode = whole.mode;
      resent.credentials = whole.credentials;
      resent.cache = whole.cache;
      resent.redirect = whole.redirect;
      resent.referrerPolicy = whole.referrerPolicy;
      return apply(pageFetch, self, [apply(requestUrl, whole, []), resent]);
    })();
  };

  // XMLHttpRequest sends at once, so it takes bytes and text only. The script names the length
  // of each body itself, and keeps a length that the page names out of the request. The engine
  // resolves an address against the document of the request's own frame, which this script
  // cannot tell for a request made in another frame, so the address goes resolved, as judged.
  //
  // The token goes only with a request that the engine has just opened on an ipc address. A
  // request may be opened again by code that passes this script by: the engine's open of a frame
  // that has not loaded its page yet, or this script in another frame, which keeps its own
  // records. So `send` does not trust what it recorded: it opens the request again with the
  // arguments and headers of the last open that this frame's script made, on the ipc address it
  // resolved, and sends that. An open in the state OPENED fires no event, so no page code runs
  // between that open and the send. Each frame's open also tells the others that the request was
  // opened again, so that a request which a frame's open aimed elsewhere goes there, untouched.
  // Likewise a header set through the setRequestHeader of a frame that keeps no record of the
  // request is told to the others, so that the frame whose send opens the request again sets it
  // again too, in the order in which the page set its headers.
  //
  // A window of the page's origin that this script does not run in, such as a frame that has not
  // loaded its page yet, has the engine's own setRequestHeader, which sets a header that no frame
  // records and that opening the request again would lose. So a send that would open the request
  // again is refused while the frame tree holds such a window. Each window where the script runs
  // carries a mark under a key that all realms of the page share; the send looks for a window
  // without it from the top of the tree. A window of another origin cannot reach a request of
  // this page and is passed by, but its frames may be of this origin again. A window that the
  // page opened is not in that tree, and is not looked at; nor is a document that left the tree,
  // by loading its page or by being removed, though the page may keep its functions.
  const xhr = XMLHttpRequest.prototype;
  const { open, send, setRequestHeader } = xhr;
  const readyState = getter(xhr, "readyState");
  const { get: credentials, set: setCredentials } = getOwnPropertyDescriptor(
    xhr,
    "withCredentials",
  );
  const { get: mapGet, set: mapSet, delete: mapDelete } = WeakMap.prototype;
  // Per request that this frame's open last opened on an ipc address: its arguments, and the
  // headers set since through any frame's setRequestHeader.
  const aimed = new WeakMap();
  const reopened = "wv-xhr-reopened";
  const forget = function () {
    apply(mapDelete, aimed, [this]);
  };
  const lengthName = apply(lower, header, []);
  const guardName = apply(lower, guardHeader, []);
  // The length and the token are the script's own: the page's values of them are left out.
  const owned = (named) => {
    const lowered = apply(lower, named, []);
    return lowered === lengthName || lowered === guardName;
  };
  const headerSet = "wv-xhr-header";
  const PageCustomEvent = CustomEvent;
  const detailOf = getter(CustomEvent.prototype, "detail");
  const noted = function (event) {
    const record = apply(mapGet, aimed, [this]);
    if (record === undefined) return;
    const pair = apply(detailOf, event, []);
    const named = `${pair[0]}`;
    if (!owned(named)) record.headers[record.count++] = [named, `${pair[1]}`];
  };
  const guarded = Symbol.for("wv-guarded");
  // The engine's own count of a window's frames, which the page may hide behind a value of its own.
  const framesLength = (
    getOwnPropertyDescriptor(window, "length") ??
    getOwnPropertyDescriptor(getPrototypeOf(window), "length")
  ).get;
  // Whether the frame tree of `w` holds a window of this origin without the mark. Reading a
  // property of a window of another origin throws.
  const unguardedIn = (w) => {
    let mark;
    let foreign = false;
    try {
      mark = getOwnPropertyDescriptor(w, guarded);
    } catch {
      foreign = true;
    }
    if (!foreign && (mark === undefined || mark.value !== true)) return true;
    const count = apply(framesLength, w, []);
    for (let i = 0; i < count; i++) if (unguardedIn(w[i])) return true;
    return false;
  };
  const text = (value) => (value === undefined || value === null ? value : `${value}`);
  xhr.open = function (method, url) {
    // Each argument is read once, here, so that the engine opens with what was judged.
    const args = apply(slice, arguments, [0, 5]);
    let resolved;
    for (let i = 0; i < args.length; i++)
      args[i] = i === 2 ? !!args[i] : i < 2 ? `${args[i]}` : text(args[i]);
    if (args.length >= 2) {
      resolved = resolve(args[1], page);
      if (resolved !== undefined) args[1] = resolved.href;
    }
    // An open that throws leaves the request as it was, and so the record of it.
    const result = apply(open, this, args);
    apply(mapDelete, aimed, [this]);
    apply(dispatch, this, [new PageEvent(reopened)]);
    if (resolved !== undefined && resolved.ipc) {
      const record = create(null);
      record.args = args;
      record.headers = create(null);
      record.count = 0;
      apply(mapSet, aimed, [this, record]);
      apply(listen, this, [reopened, forget]);
      apply(listen, this, [headerSet, noted]);
    }
    return result;
  };
  xhr.setRequestHeader = function (name, value) {
    if (arguments.length < 2) return apply(setRequestHeader, this, arguments);
    const named = `${name}`;
    const given = `${value}`;
    const record = apply(mapGet, aimed, [this]);
    if (record !== undefined && owned(named)) return;
    apply(setRequestHeader, this, [named, given]);
    if (record !== undefined) {
      record.headers[record.count++] = [named, given];
      return;
    }
    // The options are read without a prototype, so that no getter of the page's runs.
    const options = create(null);
    options.detail = [named, given];
    apply(dispatch, this, [new PageCustomEvent(headerSet, options)]);
  };
  // Whether the engine's send would send `request`: it is opened and not yet sent. The engine
  // refuses a change of withCredentials on a request being sent, and sets it to what it was.
  const sendable = (request) => {
    if (apply(readyState, request, []) !== 1) return false;
    try {
      apply(setCredentials, request, [apply(credentials, request, [])]);
      return true;
    } catch {
      return false;
    }
  };
  xhr.send = function (body) {
    const record = apply(mapGet, aimed, [this]);
    if (record === undefined || !sendable(this)) return apply(send, this, arguments);
    const told = held(body);
    if (told === undefined) throw new Refusal(refusal);
    if (unguardedIn(window.top)) throw new Refusal(unguardedFrame);
    apply(open, this, record.args);
    for (let i = 0; i < record.count; i++) apply(setRequestHeader, this, record.headers[i]);
    apply(setRequestHeader, this, [header, `${told.length}`]);
    apply(setRequestHeader, this, [guardHeader, token]);
    // Bytes go as `held` gave them (a copy where the engine would send their name); text and
    // parameters go as the page gave them, so that the engine gives them their type.
    return apply(send, this, [told.type === undefined ? told.body : body]);
  };

  // The mark of a window where the script ran, last, once every function is in place. A page
  // that set a mark of its own in a window that waited for its page keeps it, and so only loses
  // the headers it set through that window.
  const mark = create(null);
  mark.value = true;
  try {
    defineProperty(window, guarded, mark);
  } catch {}
})();
