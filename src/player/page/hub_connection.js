// The hub connection: the page's one WebSocket to the receiver's hub on loopback, opened again a
// second after every close for the page's lifetime. Owns the socket; hands text messages (parsed)
// and frame messages (array buffers) to the handlers main.js gives it, says when it opens, and
// sends the page's events. Called by every module that reports an event.
const HUB_URL = "ws://127.0.0.1:45882";
// The first segment of the page's address is the secret the program made at its start; the hub
// asks for it as well, so that no other program on this PC can join as a page.
const PAGE_KEY = location.pathname.split("/")[1] || "";
const RECONNECT_DELAY_MS = 1000;

function createHubConnection({ onMessage, onFrame, onOpen }) {
  let ws = null;

  function report(event, eventDetail) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    try {
      ws.send(JSON.stringify({ event, detail: eventDetail ?? "" }));
    } catch (_) {
      // nothing is queued: a report that cannot go now is lost
    }
  }

  function onText(text) {
    try {
      const message = JSON.parse(text);
      if (message && typeof message === "object") onMessage(message);
    } catch (_) {
      // a message the page cannot read or act on changes nothing
    }
  }

  function connect() {
    let socket;
    try {
      socket = new WebSocket(`${HUB_URL}/${PAGE_KEY}`);
    } catch (_) {
      setTimeout(connect, RECONNECT_DELAY_MS);
      return;
    }
    socket.binaryType = "arraybuffer";
    socket.addEventListener("open", onOpen);
    socket.addEventListener("error", () => socket.close());
    socket.addEventListener("close", () => {
      if (ws === socket) ws = null;
      setTimeout(connect, RECONNECT_DELAY_MS);
    });
    socket.addEventListener("message", (message) => {
      if (typeof message.data === "string") onText(message.data);
      else onFrame(message.data);
    });
    ws = socket;
  }

  return { start: connect, report };
}
