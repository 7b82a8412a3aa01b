// Closing a document window: the native side vetoes the first close request and asks the page.
// This page holds no documents, so it has nothing to save or ask and confirms at once.

export const CLOSE_REQUESTED = "desktop:close-requested";

export function setupCloseFlow(events, client, onError = (e) => console.error("close:", e)) {
  return events.listen(CLOSE_REQUESTED, () => {
    client.invoke("confirm_quit").catch(onError);
  });
}
