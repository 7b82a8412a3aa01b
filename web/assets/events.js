// The page's receiver of native events. The native side calls the receiver function with the
// event's name and payload; the page's modules listen by name.

export const RECEIVER_NAME = "__wvReceive";

export function createEvents() {
  const handlers = new Map();

  function listen(name, handler) {
    if (!handlers.has(name)) handlers.set(name, new Set());
    // Each registration is its own entry, so one handler listening twice is removed once per
    // unlisten call.
    const entry = { handler };
    handlers.get(name).add(entry);
    let active = true;
    return function unlisten() {
      if (!active) return;
      active = false;
      const set = handlers.get(name);
      set.delete(entry);
      if (set.size === 0) handlers.delete(name);
    };
  }

  function receive(name, payload) {
    const set = handlers.get(name);
    if (!set) return;
    // A handler that unlistens or listens while the event is delivered changes later deliveries only.
    for (const entry of [...set]) {
      try {
        entry.handler(payload, name);
      } catch (error) {
        console.error(`event ${name}: handler failed`, error);
      }
    }
  }

  return { listen, receive };
}

// Installs the receiver on `target` (the page's window).
export function installReceiver(target, events) {
  target[RECEIVER_NAME] = (name, payload) => events.receive(name, payload);
}
