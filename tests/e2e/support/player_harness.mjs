// Test bench for the player page: serves the joined page on an ephemeral loopback port with the hub
// address pointed at a scripted hub (a `ws` server), and stands in for the host bridge.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, "../../..");
const SHIPPED_HUB_URL = '"ws://127.0.0.1:45882"';

export const HOST_METHODS = [
  "toggle_fullscreen", "close_app", "get_settings", "respond_connection", "disconnect_current",
  "set_quality", "set_receiver_name", "set_tray_preferences", "get_network_status",
  "reveal_wifi_password", "reveal_hotspot_password", "set_mobile_hotspot", "run_self_check",
];

let joinedPage = null;

// The document exactly as the build joins it (same inline step), read once per process.
export function joinedDocument() {
  if (joinedPage === null) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-page-"));
    const out = path.join(dir, "player_page.html");
    execFileSync(process.env.CMAKE_COMMAND || "cmake", [
      `-DPAGE_DIR=${path.join(REPO, "src/player/page")}`, `-DOUT=${out}`,
      "-P", path.join(REPO, "src/player/inline_page.cmake"),
    ], { stdio: "inherit" });
    joinedPage = fs.readFileSync(out, "utf8");
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return joinedPage;
}

// The served copy talks to the test's hub; the shipped literal must be there exactly once.
function pageFor(hubPort) {
  const page = joinedDocument();
  const parts = page.split(SHIPPED_HUB_URL);
  if (parts.length !== 2) throw new Error(`the page must hold ${SHIPPED_HUB_URL} exactly once`);
  return parts.join(JSON.stringify(`ws://127.0.0.1:${hubPort}`));
}

export async function startPageServer(hubPort) {
  const html = pageFor(hubPort);
  const logo = fs.readFileSync(path.join(REPO, "assets/brand-logo.png"));
  const server = http.createServer((request, response) => {
    if (request.url === "/" || request.url === "/index.html") {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      response.end(html);
    } else if (request.url === "/brand-logo.png") {
      response.writeHead(200, { "Content-Type": "image/png" });
      response.end(logo);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// The hub's side of the bridge protocol, scripted by the test.
export class ScriptedHub {
  constructor() {
    this.events = [];
    this.clients = new Set();
    this.greeting = null;
    this._waiters = [];
  }

  async listen(port = 0) {
    this.server = new WebSocketServer({ host: "127.0.0.1", port });
    await new Promise((resolve, reject) => {
      this.server.once("listening", resolve);
      this.server.once("error", reject);
    });
    this.port = this.server.address().port;
    this.server.on("connection", (socket) => {
      this.clients.add(socket);
      socket.on("close", () => this.clients.delete(socket));
      socket.on("message", (data, isBinary) => {
        if (!isBinary) this._record(JSON.parse(data.toString("utf8")));
      });
      if (this.greeting) socket.send(JSON.stringify(this.greeting));
    });
    return this;
  }

  _record(event) {
    this.events.push(event);
    this._waiters = this._waiters.filter((waiter) => !waiter(event));
  }

  // Resolves with the first page event (already seen or coming) that matches.
  waitForEvent(matches, what = "page event", timeoutMs = 15000) {
    const seen = this.events.find(matches);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}; got ${JSON.stringify(this.events)}`)), timeoutMs);
      this._waiters.push((event) => {
        if (!matches(event)) return false;
        clearTimeout(timer);
        resolve(event);
        return true;
      });
    });
  }

  eventsNamed(name) {
    return this.events.filter((event) => event.event === name);
  }

  async waitForClient() {
    const deadline = Date.now() + 15000;
    while (this.clients.size === 0) {
      if (Date.now() > deadline) throw new Error("no page connected to the hub");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  send(message) {
    const text = JSON.stringify(message);
    for (const client of this.clients) client.send(text);
  }

  //  offset 0: packet type  1..8: pts (u64 big-endian, microseconds)  9..: payload
  sendFrame(type, ptsUs, payload = Buffer.alloc(0)) {
    const prefix = Buffer.alloc(9);
    prefix.writeUInt8(type, 0);
    prefix.writeBigUInt64BE(BigInt(ptsUs), 1);
    const message = Buffer.concat([prefix, payload]);
    for (const client of this.clients) client.send(message, { binary: true });
  }

  async close() {
    for (const client of this.clients) client.terminate();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

export const BROWSER_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
];

// One browser per test file. Playwright starts it on a fresh temporary --user-data-dir of its own;
// every player gets its own context, so clocks and storage never leak between tests.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: BROWSER_ARGS,
  });
  const players = new Set();
  return {
    browser,
    players,
    // Also ends the players a failed test left open, so no server keeps the run alive.
    close: async () => {
      for (const player of [...players]) await player.close();
      await browser.close();
    },
  };
}

// Runs in the page before its own script: a host bridge whose answers the test sets per method.
// An answer is { value }, { reject: "text" } or { hold: true } (settled later with settleHost).
function hostDouble({ methods, answers, ready }) {
  const calls = [];
  const held = [];
  const answer = (method) => {
    const spec = answers[method];
    if (!spec) return Promise.resolve(undefined);
    if (spec.reject !== undefined) return Promise.reject(new Error(spec.reject));
    if (spec.hold) return new Promise((resolve, reject) => held.push({ method, resolve, reject }));
    return Promise.resolve(structuredClone(spec.value));
  };
  const settle = (method, spec) => {
    const index = held.findIndex((entry) => entry.method === method);
    if (index < 0) throw new Error(`no held call of ${method}`);
    const [entry] = held.splice(index, 1);
    if (spec.reject !== undefined) entry.reject(new Error(spec.reject));
    else entry.resolve(structuredClone(spec.value));
  };
  Object.defineProperty(window, "__hostDouble", { value: { calls, answers, held, settle } });
  const api = {};
  for (const method of methods) {
    api[method] = (...args) => {
      calls.push({ method, args });
      return answer(method);
    };
  }
  Object.defineProperty(window, "vistrelHost", { value: Object.freeze(api) });
  if (ready) {
    document.addEventListener("DOMContentLoaded", () => window.dispatchEvent(new Event("vistrel-host-ready")), { once: true });
  }
}

// One page in its own context, on its own hub and page server. Options: answers (method -> answer),
// hostReady, greeting (the status the hub sends each new connection), clock (install Playwright's
// clock first), viewport, initScript ({ script, arg }, run after the host double), generatorTrack
// (keep Chromium's generator track; without it the page draws on its canvas, as in WebKitGTK),
// pictureWorker (let the page decode and draw in its worker; without it the page keeps the picture
// on its main thread, where the test's clock and scripted decoders reach it).
export async function openPlayer(browser, {
  answers = {}, hostReady = true, greeting = null, clock = false, viewport = { width: 1180, height: 760 }, initScript = null,
  generatorTrack = false, pictureWorker = false,
} = {}) {
  const hub = await new ScriptedHub().listen();
  hub.greeting = greeting;
  const server = await startPageServer(hub.port);
  const context = await browser.browser.newContext({ viewport });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  if (clock) await page.clock.install();
  await page.addInitScript(hostDouble, { methods: HOST_METHODS, answers, ready: hostReady });
  if (!generatorTrack) await page.addInitScript(() => delete window.MediaStreamTrackGenerator);
  if (!pictureWorker) await page.addInitScript(() => delete HTMLCanvasElement.prototype.transferControlToOffscreen);
  if (initScript) await page.addInitScript(initScript.script, initScript.arg);
  await page.goto(server.url);
  await hub.waitForClient();
  await hub.waitForEvent((event) => event.event === "websocket-open", "websocket-open");
  const player = {
    page,
    hub,
    pageErrors,
    close: async () => {
      browser.players.delete(player);
      await context.close();
      await hub.close();
      await server.close();
    },
  };
  browser.players.add(player);
  return player;
}

export function setHostAnswer(page, method, spec) {
  return page.evaluate(([name, answer]) => {
    window.__hostDouble.answers[name] = answer;
  }, [method, spec]);
}

export function settleHost(page, method, spec) {
  return page.evaluate(([name, answer]) => window.__hostDouble.settle(name, answer), [method, spec]);
}

export function hostCalls(page, method) {
  return page.evaluate((name) => window.__hostDouble.calls.filter((call) => call.method === name).map((call) => call.args), method);
}

export function artifactsDir() {
  const dir = process.env.VISTREL_E2E_ARTIFACTS || path.join(REPO, "artifacts", "e2e");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls from Node (the page's own timers may be under Playwright's clock).
export async function waitFor(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

export async function waitForText(page, selector, expected, timeoutMs = 10000) {
  let got;
  try {
    await waitFor(async () => (got = await page.textContent(selector)) === expected, selector, timeoutMs);
  } catch (_) {
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, still ${JSON.stringify(got)}`);
  }
}

export function visible(page, selector) {
  return page.locator(selector).first().isVisible();
}

// A status message as the hub writes it, with the receiver's defaults.
export function statusMessage(fields = {}) {
  return {
    kind: "status", state: "waiting", title: "等待设备连接",
    detail: "Android 打开“Tavrin”；iPad 打开“控制中心 → 屏幕镜像”", deviceName: "", width: 0, height: 0,
    fps: 0, quality: "auto", protocol: "", bitrate: 0, latencyMs: -1, decoder: "", ...fields,
  };
}
