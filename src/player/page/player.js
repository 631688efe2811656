"use strict";

// Placeholder player: keeps a connection to the hub and shows the receiver's status.
(() => {
  const HUB_URL = "ws://127.0.0.1:45882";
  const RECONNECT_DELAY_MS = 1000;

  const welcome = document.getElementById("welcome");
  const title = document.getElementById("title");
  const detail = document.getElementById("detail");
  let ws = null;

  function report(event, eventDetail) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    try {
      ws.send(JSON.stringify({ event, detail: eventDetail ?? "" }));
    } catch (_) {
      // a report that cannot be sent is lost
    }
  }

  // Outside text goes in with textContent only, never as markup.
  function applyStatus(status) {
    title.textContent = status.title || "Tavrin";
    detail.textContent = status.detail || "";
    welcome.hidden = status.state === "streaming";
  }

  function onMessage(message) {
    if (typeof message.data !== "string") return;
    try {
      const data = JSON.parse(message.data);
      if (data && data.kind === "status") applyStatus(data);
    } catch (_) {
      // unreadable messages are ignored
    }
  }

  function openDetail() {
    return `VideoDecoder=${"VideoDecoder" in window}; secure=${window.isSecureContext}; decoder=missing`;
  }

  function connect() {
    const socket = new WebSocket(HUB_URL);
    socket.binaryType = "arraybuffer";
    socket.addEventListener("open", () => report("websocket-open", openDetail()));
    socket.addEventListener("message", onMessage);
    socket.addEventListener("error", () => socket.close());
    socket.addEventListener("close", () => setTimeout(connect, RECONNECT_DELAY_MS));
    ws = socket;
  }

  connect();
})();
