// The start page's entry module.
import { createClient } from "./ipc.js";
import { createEvents, installReceiver } from "./events.js";
import { setupTitlebar } from "./titlebar.js";
import { setupCloseFlow } from "./close_flow.js";
import "./cli-control.js";

const client = createClient((url, init) => fetch(url, init));
const events = createEvents();
installReceiver(window, events);
setupTitlebar(document.getElementById("titlebar"), client);
setupCloseFlow(events, client);

// The page's modules reach the native side through this one object.
window.penvora = Object.freeze({
  invoke: client.invoke,
  invokeCore: client.invokeCore,
  listen: events.listen,
});
document.documentElement.dataset.ready = "true";
