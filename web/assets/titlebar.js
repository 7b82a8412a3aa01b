// The title bar of the undecorated main window: the page draws it, and the window manager's own
// moves and state changes are asked for through the webview layer's window module.

export const WINDOW_COMMANDS = Object.freeze({
  drag: "window.start_dragging",
  // The drag region's double click goes through the layer's own toggle, as the framework's page
  // script does for a drag region; the button uses the public one.
  dragToggle: "window.internal_toggle_maximize",
  minimize: "window.minimize",
  toggleMaximize: "window.toggle_maximize",
  close: "window.close",
});

// Wires the title bar in `root` to the client. Only the primary button starts a drag, and a
// double click toggles the maximized state like a system title bar.
export function setupTitlebar(root, client, onError = (e) => console.error("title bar:", e)) {
  const run = (command) => client.invokeCore(command).catch(onError);
  const drag = root.querySelector("[data-drag-region]");
  drag.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    if (event.detail >= 2) {
      run(WINDOW_COMMANDS.dragToggle);
      return;
    }
    run(WINDOW_COMMANDS.drag);
  });
  root.querySelector("#titlebar-minimize").addEventListener("click", () => run(WINDOW_COMMANDS.minimize));
  root.querySelector("#titlebar-maximize").addEventListener("click", () => run(WINDOW_COMMANDS.toggleMaximize));
  root.querySelector("#titlebar-close").addEventListener("click", () => run(WINDOW_COMMANDS.close));
}
