// The whole program and the sender simulator as child processes of a browser test, and the test
// build's page bridge over HTTP. How the receiver runs comes from the environment (whole_program.mjs
// lists the variables), so that its Windows build under Wine takes the same tests.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { WebSocket } from "ws";
import { waitFor } from "./player_harness.mjs";

export const PAGE_ORIGIN = "http://127.0.0.1:45881";
export const HUB_URL = "ws://127.0.0.1:45882";
export const BRIDGE_PORT = 45891;

// ---- processes ----

const RUNNER = JSON.parse(process.env.VISTREL_RECEIVER_RUNNER || "[]");
const END_COMMAND = JSON.parse(process.env.VISTREL_RECEIVER_END || "[]");
export const LAST_LOG_LINE = process.env.VISTREL_RECEIVER_LAST_LOG || "Application main finished";
// Wine starts a program slowly on a busy machine.
export const START_TIMEOUT_MS = 60000;

function runCommand([program, ...args]) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["ignore", "inherit", "inherit"] });
    child.once("error", reject);
    child.once("exit", (code, signal) => resolve({ code, signal }));
  });
}

export class Receiver {
  constructor(work) {
    this.env = {
      ...process.env, LOCALAPPDATA: path.join(work, "local"), XDG_RUNTIME_DIR: path.join(work, "run"),
      TEMP: path.join(work, "temp"), WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    };
    for (const dir of [this.env.XDG_RUNTIME_DIR, this.env.TEMP]) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    this.data = process.env.VISTREL_RECEIVER_DATA || path.join(this.env.LOCALAPPDATA, "Vistrel");
    // The machine-wide folder (session.lock, the installed AirPlay runtime): Windows' ProgramData.
    this.sharedData = process.env.VISTREL_RECEIVER_SHARED_DATA || this.data;
    this.logFile = path.join(this.data, "receiver.log");
    this.pageUrlFile = path.join(this.data, "test-page-url");
  }

  // The page's address with the window's secret, as the test build writes it once the window is made.
  async pageUrl(timeoutMs = START_TIMEOUT_MS) {
    const read = () => (fs.existsSync(this.pageUrlFile) ? fs.readFileSync(this.pageUrlFile, "utf8") : "");
    await waitFor(() => read().endsWith("\n"), "the page's address from the test build", timeoutMs);
    return read().trim();
  }

  // extraArgs: the test bridge's own options (--test-airplay-relay) or the receiver's.
  start(extraArgs = []) {
    fs.rmSync(this.pageUrlFile, { force: true });  // a run before this one had a secret of its own
    const [program, ...args] = [...RUNNER, process.env.VISTREL_RECEIVER, "--test-bridge-port", String(BRIDGE_PORT), ...extraArgs];
    this.child = spawn(program, args, { env: this.env, stdio: ["ignore", "inherit", "inherit"] });
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
  }

  log() {
    return fs.existsSync(this.logFile) ? fs.readFileSync(this.logFile, "utf8") : "";
  }

  waitForLog(pattern, timeoutMs = 20000) {
    return waitFor(() => this.log().match(pattern), `receiver log ${pattern}`, timeoutMs);
  }

  settings() {
    return JSON.parse(fs.readFileSync(path.join(this.data, "settings.json"), "utf8"));
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Asks the receiver to end as the system does; returns how it exited.
  async stop() {
    if (this.running()) {
      if (END_COMMAND.length > 0) await runCommand(END_COMMAND);
      else this.child.kill("SIGTERM");
    }
    return this.exited;
  }

  // After a failed test: a receiver that does not end when asked is killed, so the run ends.
  async stopOrKill(graceMs) {
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => {
        this.child.kill("SIGKILL");
        resolve();
      }, graceMs);
    });
    await Promise.race([this.stop(), killed]);
    clearTimeout(timer);
    return this.exited;
  }
}

export class Sender {
  constructor(args) {
    this.output = "";
    this.child = spawn(process.env.VISTREL_SENDER, args, { stdio: ["ignore", "pipe", "pipe"] });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (text) => {
        this.output += text;
      });
    }
    this.exited = new Promise((resolve) => this.child.once("exit", (code) => resolve(code)));
  }

  lines() {
    return this.output.split("\n");
  }

  waitForLine(pattern, timeoutMs = 20000) {
    return waitFor(() => this.lines().find((line) => pattern.test(line)), `sender line ${pattern}`, timeoutMs);
  }

  stop() {
    if (this.child.exitCode === null) this.child.kill("SIGTERM");
    return this.exited;
  }
}

// ---- the bridge over HTTP, as another process or site would try it ----

export function bridgeRequest({ method = "POST", pathName = "/call", headers = {}, body = "" }) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: "127.0.0.1", port: BRIDGE_PORT, method, path: pathName, headers }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => {
        text += chunk;
      });
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
    });
    request.on("error", reject);
    request.end(body);
  });
}

// ---- another program on the same PC (another account's): it reaches the ports, not the secret ----

// The window's secret: the first segment of the page's address.
export function pageKey(pageUrl) {
  return new URL(pageUrl).pathname.split("/")[1];
}

// A WebSocket to the hub on `pathName`, with `origin` unless it is empty, that sends the event
// "error" with the detail "intruder" once open. Resolves with what it got: whether it opened, the
// HTTP status of a refused handshake, the messages it was sent.
export function tryHub(pathName, origin = "") {
  return new Promise((resolve) => {
    const outcome = { opened: false, status: null, messages: [] };
    const socket = new WebSocket(`${HUB_URL}${pathName}`, origin ? { origin } : {});
    const done = () => {
      clearTimeout(timer);
      resolve(outcome);
    };
    // Long enough for a served page's first messages (the status, a waiting approval).
    const timer = setTimeout(() => {
      socket.terminate();
      done();
    }, 3000);
    socket.on("unexpected-response", (request, response) => {
      outcome.status = response.statusCode;
      request.destroy();
      done();
    });
    socket.on("open", () => {
      outcome.opened = true;
      socket.send(JSON.stringify({ event: "error", detail: "intruder" }));  // would reach the log
    });
    socket.on("message", (data) => outcome.messages.push(String(data)));
    socket.on("error", () => {});
    socket.on("close", done);
  });
}

// One GET to the page server; resolves with the status and the body.
export function getPage(pathName) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port: 45881, path: pathName }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => {
        text += chunk;
      });
      response.on("end", () => resolve({ status: response.statusCode, text }));
    }).on("error", reject);
  });
}
