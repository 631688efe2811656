// The whole program with its page in Chromium: the receiver (its test build, whose loopback bridge
// gives Chromium the real Window API), vistrel-sender streaming live H.264 from inside the same
// network namespace, the page allowing the device, decoding with WebCodecs and reporting to the
// receiver, the receiver steering the sender, and the page's toolbar ending the session.
// Runs inside run-in-netns under xvfb-run (the program's own WebKit window is open too).
//   VISTREL_RECEIVER=<vistrel-receiver-test-bridge> VISTREL_SENDER=<vistrel-sender> node --test whole_program.mjs
// How the receiver runs comes from the environment, so that its Windows build under Wine takes the
// same test (wine_program.sh sets them):
//   VISTREL_RECEIVER_RUNNER  a JSON array: the command that runs the receiver, given after it
//   VISTREL_RECEIVER_END     a JSON array: the command that asks the receiver to end (default: SIGTERM)
//   VISTREL_RECEIVER_DATA    the folder the receiver keeps its data in, where the receiver does not
//                            take LOCALAPPDATA from the test (Wine sets it from its prefix's profile)
//   VISTREL_RECEIVER_LAST_LOG  the text of the receiver's last log line once it has ended (default: the
//                            end of main; Windows ends a program at the session's end as soon as its
//                            window has finished, before main returns)
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { chromium } from "playwright-core";
import { BROWSER_ARGS, waitFor, waitForText } from "../support/player_harness.mjs";
import {
  BRIDGE_PORT, LAST_LOG_LINE, PAGE_ORIGIN, Receiver, Sender, START_TIMEOUT_MS, bridgeRequest, getPage, pageKey, tryHub,
} from "../support/program_harness.mjs";
const RECEIVER_ADDRESS = "192.168.1.20"; // the namespace's wlan0 (tests/e2e/program/CMakeLists.txt)
const SUBNET_BROADCAST = "192.168.1.255";
const DEVICE = "Pixel 8 会议演示";
// Below the "auto" profile's 8 Mbit/s: a page that drops almost nothing makes the receiver raise it.
const START_BITRATE = 2000000;

const GET_SETTINGS = JSON.stringify({ id: 7, method: "get_settings", args: [] });
const JSON_TYPE = { "Content-Type": "application/json" };

async function checkBridgeGate(receiver) {
  const refused = [
    ["no Origin", { headers: JSON_TYPE, body: GET_SETTINGS }, 403],
    ["another site", { headers: { ...JSON_TYPE, Origin: "http://example.com" }, body: GET_SETTINGS }, 403],
    ["the hub's port", { headers: { ...JSON_TYPE, Origin: "http://127.0.0.1:45882" }, body: GET_SETTINGS }, 403],
    ["localhost for 127.0.0.1", { headers: { ...JSON_TYPE, Origin: "http://localhost:45881" }, body: GET_SETTINGS }, 403],
    ["a simple request (no preflight)", { headers: { "Content-Type": "text/plain", Origin: PAGE_ORIGIN }, body: GET_SETTINGS }, 415],
    ["a rebound host name", { headers: { ...JSON_TYPE, Origin: PAGE_ORIGIN, Host: `evil.example:${BRIDGE_PORT}` }, body: GET_SETTINGS }, 421],
    ["a preflight from another site", { method: "OPTIONS", headers: { Origin: "http://example.com", "Access-Control-Request-Method": "POST" } }, 403],
  ];
  for (const [what, request, status] of refused) {
    const answer = await bridgeRequest(request);
    assert.equal(answer.status, status, `${what}: ${answer.status} ${answer.text}`);
    if (request.headers.Origin !== PAGE_ORIGIN) assert.equal(answer.headers["access-control-allow-origin"], undefined, what);
  }
  const preflight = await bridgeRequest({ method: "OPTIONS", headers: { Origin: PAGE_ORIGIN, "Access-Control-Request-Method": "POST" } });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers["access-control-allow-origin"], PAGE_ORIGIN);

  const answer = await bridgeRequest({ headers: { ...JSON_TYPE, Origin: PAGE_ORIGIN }, body: GET_SETTINGS });
  assert.equal(answer.status, 200, answer.text);
  const settled = JSON.parse(answer.text);
  assert.equal(settled.id, 7);
  assert.equal(settled.ok, true);
  assert.equal(settled.value.receiverName, receiver.settings().receiverName);
  const unknown = await bridgeRequest({ headers: { ...JSON_TYPE, Origin: PAGE_ORIGIN }, body: JSON.stringify({ id: 8, method: "format_disk", args: [] }) });
  assert.equal(JSON.parse(unknown.text).ok, false, "an unknown method is a failed call");
}

// A page of another site in the same browser: the bridge script fails there, and so does a
// request that needs no preflight; neither reaches the Window API.
async function checkForeignPage(browser, shim, receiver) {
  const site = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end("<!DOCTYPE html><title>elsewhere</title>");
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: shim });
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const outcome = await page.evaluate(async (port) => {
      const bridged = await window.vistrelHost.set_receiver_name("借用的名字").then(() => "resolved", (e) => `rejected: ${e.message}`);
      await fetch(`http://127.0.0.1:${port}/call`, {
        method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
        body: JSON.stringify({ id: 1, method: "set_receiver_name", args: ["借用的名字"] }),
      }).catch(() => {});
      return bridged;
    }, BRIDGE_PORT);
    assert.match(outcome, /^rejected: /);
  } finally {
    await context.close();
    site.close();
  }
  assert.doesNotMatch(receiver.log(), /Receiver name changed/);
}

// ---- a program without the window's secret (another account's, on a shared PC) ----

// The hub's refusals of a program that has the ports but not the secret: no Origin, the page's
// Origin, a wrong secret, the secret where the page does not put it.
async function hubAttempts(key) {
  const other = key.slice(0, -1) + (key.endsWith("0") ? "1" : "0");
  const outcomes = [];
  for (const [pathName, origin] of [["/", ""], ["/", PAGE_ORIGIN], [`/${other}`, PAGE_ORIGIN], [`/?key=${key}`, ""]]) {
    outcomes.push([`${pathName} ${origin || "without Origin"}`, await tryHub(pathName, origin)]);
  }
  return outcomes;
}

function assertRefused(outcomes) {
  for (const [what, outcome] of outcomes) assert.deepEqual(outcome, { opened: false, status: 403, messages: [] }, what);
}

// More attempts than the hub has page slots, and every page request without the secret: nothing
// is served, nothing logged, and the page at `pageUrl` still comes.
async function checkWithoutTheSecret(receiver, pageUrl) {
  const key = pageKey(pageUrl);
  const other = key.slice(0, -1) + (key.endsWith("0") ? "1" : "0");
  const logBefore = receiver.log().length;
  for (const pathName of ["/", "/index.html", "/brand-logo.png", `/${other}/`, `/${other}/brand-logo.png`, `/?${key}`]) {
    const answer = await getPage(pathName);
    assert.equal(answer.status, 403, `GET ${pathName}: ${answer.text}`);
  }
  for (let round = 0; round < 3; round += 1) assertRefused(await hubAttempts(key));
  const served = await getPage(new URL(pageUrl).pathname);
  assert.equal(served.status, 200);
  assert.match(served.text, /<title>Tavrin<\/title>/);
  const logged = receiver.log().slice(logBefore);
  assert.doesNotMatch(logged, /intruder|Player connection|Player message/, "the refusals reached the log");
}

// ---- the page ----

// Runs in the page before its script: keeps what the page itself sends to the hub.
function recordPageReports() {
  const sent = [];
  Object.defineProperty(window, "__pageReports", { value: sent });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string") {
      try {
        sent.push(JSON.parse(data));
      } catch (_) {
        // not a report
      }
    }
    return send.call(this, data);
  };
}

const pageReports = (page, name) => page.evaluate((event) => window.__pageReports.filter((r) => r.event === event), name);

function sum(reports, key) {
  return reports.reduce((total, report) => total + report.detail[key], 0);
}

function artifactsDir() {
  const dir = process.env.VISTREL_E2E_ARTIFACTS || path.join(os.tmpdir(), "vistrel-program-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// ---- the test ----

test("the whole program: a device streams to the page in Chromium and is disconnected from its toolbar", {
  skip: !process.env.VISTREL_NETNS && "runs inside run-in-netns only",
  timeout: 120000,
}, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-program-"));
  const receiver = new Receiver(work);
  let browser;
  let sender;
  let senderOutput = "";
  t.after(async () => {
    if (sender) await sender.stop();
    if (browser) await browser.close();
    await receiver.stopOrKill(30000);
    // What the receiver and the sender said stays with the run's artifacts.
    const dir = artifactsDir();
    fs.writeFileSync(path.join(dir, "receiver.log"), receiver.log());
    fs.writeFileSync(path.join(dir, "sender.txt"), sender ? sender.output : senderOutput);
    console.log(`receiver log: ${path.join(dir, "receiver.log")}\nsender output: ${path.join(dir, "sender.txt")}`);
    fs.rmSync(work, { recursive: true, force: true });
  });

  receiver.start();
  await receiver.waitForLog(/Video server listening on 45880/, START_TIMEOUT_MS);
  await receiver.waitForLog(new RegExp(`Test page bridge listening on http://127\\.0\\.0\\.1:${BRIDGE_PORT}`));
  await checkBridgeGate(receiver);
  const pageUrl = await receiver.pageUrl();
  await checkWithoutTheSecret(receiver, pageUrl);

  // The page as the program serves it, with the bridge script the native window injects.
  const shim = await bridgeRequest({ method: "GET", pathName: "/shim.js" });
  assert.equal(shim.status, 200);
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
  await checkForeignPage(browser, shim.text, receiver);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  await page.addInitScript(recordPageReports);
  await page.addInitScript({ content: shim.text });
  await page.goto(pageUrl);
  await waitFor(async () => (await pageReports(page, "websocket-open")).length > 0, "websocket-open");
  const [open] = await pageReports(page, "websocket-open");
  assert.match(open.detail, /^VideoDecoder=true; secure=true; decoder=/);

  // get_settings went through the bridge to the program's own settings.
  const stored = receiver.settings();
  await waitFor(async () => (await page.inputValue("#receiver-name")) === stored.receiverName, "the name from get_settings");
  assert.equal(await page.inputValue("#welcome-quality"), stored.quality);

  // The sender finds the receiver as a tablet does: a discovery question broadcast on the subnet.
  sender = new Sender(["--discover-udp", SUBNET_BROADCAST, "--live", "640x360@30", "--bitrate", String(START_BITRATE),
    "--device-name", DEVICE, "--duration", "90"]);
  const answer = await sender.waitForLine(/^ {2}answer from /);
  const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  assert.match(answer, new RegExp(`^  answer from ${escape(RECEIVER_ADDRESS)}: "${escape(stored.receiverName)}" \\(id [^)]+\\), `
    + `port 45880, protocol 2, codec h264, addresses ${escape(RECEIVER_ADDRESS)}$`));
  await page.locator("#approval-overlay").waitFor({ state: "visible", timeout: 20000 });
  // While the prompt waits, a program without the secret gets no approval token.
  assertRefused(await hubAttempts(pageKey(pageUrl)));
  assert.match(await page.textContent("#approval-detail"), new RegExp(`^设备：${DEVICE}　·　连接方式：Android`));
  await page.getByRole("button", { name: "允许投屏" }).click();
  await sender.waitForLine(/^ {2}accepted: quality auto/);
  await receiver.waitForLog(new RegExp(`Session accepted device=${DEVICE}`));
  await page.locator("#toolbar").waitFor({ state: "visible" });

  // Frames decoded by WebCodecs and drawn, by the page's own count, and its reports at the receiver.
  await waitFor(async () => sum(await pageReports(page, "player-stats"), "rendered") > 0, "frames rendered", 30000);
  const [firstFrame] = await pageReports(page, "first-frame-rendered");
  assert.equal(firstFrame.detail, "640x360");
  const sentStats = (await pageReports(page, "player-stats")).map((report) => report.detail);
  const loggedStats = [...receiver.log().matchAll(/Player event=player-stats detail=(\{.*\})\r?$/gm)].map((m) => JSON.parse(m[1]));
  assert.ok(sentStats.some((sent) => loggedStats.some((logged) => JSON.stringify(logged) === JSON.stringify(sent))),
    `none of the page's reports ${JSON.stringify(sentStats)} is in the receiver's log ${JSON.stringify(loggedStats)}`);

  // The statistics cycle's CONTROL lines with pings, and a step of the adaptive controller: from a
  // start below the floor a report with drops lifts the target to the floor, a run of clean reports
  // raises it; either way a CONTROL line without a ping and with a new target (a key-frame request
  // of the page, after a frame it had to drop, keeps the target).
  await sender.waitForLine(/^control: bitrate \d+ bit\/s, ping \d+ answered$/);
  const adaptive = await sender.waitForLine(
    new RegExp(`^control: bitrate (?!${START_BITRATE} )\\d+ bit/s(, key frame requested)?$`), 40000);
  const target = Number(adaptive.match(/bitrate (\d+)/)[1]);
  assert.match(receiver.log(), new RegExp(`Adaptive bitrate ${START_BITRATE} -> ${target} drop_ratio=`));

  // A quality change through the bridge reaches the settings file and the running session.
  await page.hover("#toolbar");
  await page.selectOption("#toolbar-quality", "smooth");
  await sender.waitForLine(/^control: bitrate 4500000 bit\/s, key frame requested$/);
  assert.equal(receiver.settings().quality, "smooth");
  // The welcome form follows the bridge's answer, which may land a moment after the sender's line.
  await waitFor(async () => (await page.inputValue("#welcome-quality")) === "smooth", "the welcome form shows the new quality");

  await page.click("#stats-toggle");
  await waitFor(async () => (await page.textContent("#stat-fps")) !== "—", "the statistics panel filled");
  const shot = path.join(artifactsDir(), "chromium-streaming.png");
  await page.screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}`);

  // The toolbar's disconnect ends the session: the sender sees the close, the page waits again.
  await page.hover("#toolbar");
  await page.getByRole("button", { name: "断开投屏" }).click();
  assert.equal(await sender.exited, 5, sender.output);
  assert.match(sender.output, /the receiver closed the connection/);
  await waitForText(page, "#title", "投屏已结束");
  assert.equal(await page.textContent("#detail"), `${DEVICE} 已断开，可重新连接`);
  assert.equal(await page.isVisible("#toolbar"), false);
  assert.equal(await page.isVisible("#welcome"), true);
  senderOutput = sender.output;
  sender = null;
  assert.deepEqual(pageErrors, []);

  await browser.close();
  browser = null;
  const { code } = await receiver.stop();
  assert.equal(code, 0, "exit status after a termination request");
  // The window went as the program's close path (the components stopped from its closed handler).
  assert.match(receiver.log(), / Window closed event\r?\n/);
  // The secret went to the window alone: no file the program wrote holds it (but the test build's
  // own; the installed AirPlay runtime is copied, not written).
  const key = pageKey(pageUrl);
  for (const folder of new Set([receiver.data, receiver.sharedData])) {
    for (const name of fs.readdirSync(folder, { recursive: true })) {
      const file = path.join(folder, name);
      if (name.split(path.sep)[0] === "runtime" || file === receiver.pageUrlFile || !fs.statSync(file).isFile()) continue;
      assert.equal(fs.readFileSync(file).includes(key), false, file);
    }
  }
  assert.ok(receiver.log().endsWith(`${LAST_LOG_LINE}\n`) || receiver.log().endsWith(`${LAST_LOG_LINE}\r\n`),
    `the receiver's log does not end with "${LAST_LOG_LINE}"`);
});

test("the shipped receiver holds no page bridge; the test build does", {
  skip: !process.env.VISTREL_SHIPPED_RECEIVER && "needs VISTREL_SHIPPED_RECEIVER",
}, () => {
  const marker = Buffer.from("Test page bridge listening");
  assert.equal(fs.readFileSync(process.env.VISTREL_SHIPPED_RECEIVER).includes(marker), false);
  assert.equal(fs.readFileSync(process.env.VISTREL_RECEIVER).includes(marker), true);
});
