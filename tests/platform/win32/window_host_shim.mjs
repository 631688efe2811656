// Runs the bridge shim as the Windows host injects it, in a page stand-in with WebView2's
// `window.chrome.webview`: calls three methods, delivers the answers given in a JSON file (in
// their order, as "message" events), and prints what the page saw as one JSON line.
// Usage: node window_host_shim.mjs SHIM.js ANSWERS.json
import fs from "node:fs";

const [shimFile, answersFile] = process.argv.slice(2);
const listeners = {};
const on = (table) => (type, listener) => { (table[type] ||= []).push(listener); };
globalThis.window = globalThis;
window.addEventListener = on(listeners);
window.dispatchEvent = (event) => { for (const listener of listeners[event.type] || []) listener(event); return true; };
globalThis.document = { readyState: "complete", addEventListener() {} };
const webviewListeners = {};
const posted = [];
window.chrome = {
  webview: {
    postMessage: (message) => posted.push(message),
    addEventListener: on(webviewListeners),
  },
};
let ready = false;
window.addEventListener("vistrel-host-ready", () => { ready = true; });

(0, eval)(fs.readFileSync(shimFile, "utf8"));
const host = window.vistrelHost;
const calls = [host.echo("名字", true, { n: 1 }), host.fail(), host.nothing()];
for (const answer of JSON.parse(fs.readFileSync(answersFile, "utf8")))
  for (const listener of webviewListeners.message || []) listener({ data: answer });
const settled = await Promise.allSettled(calls);
console.log(JSON.stringify({
  ready,
  frozen: Object.isFrozen(host),
  posted: posted.map((text) => (typeof text === "string" ? JSON.parse(text) : { notText: text })),
  results: settled.map((each) => each.status === "fulfilled"
    ? { resolved: each.value === undefined ? "undefined" : each.value }
    : { rejected: each.reason.message }),
}));
