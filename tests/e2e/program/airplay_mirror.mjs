// iPad mirroring end to end without an iPad: the whole program (its test build, the page in
// Chromium) with the real AirPlay server beside it (airplay-runtime, scripts/build-airplay.sh),
// and the scripted AirPlay client (tests/airplay/airplay_client.py) streaming encrypted H.264 made
// from the playback benchmark's frame-counter clips. The server shows nothing itself: its picture
// is read back off Tavrin's page (the playback benchmark's sampler, after every display refresh),
// and no window of the server's own may appear. Runs inside run-in-netns (links wlan0 with the
// receiver's address and hs0 without one, for a network change) under xvfb-run.
//   VISTREL_RECEIVER VISTREL_SENDER VISTREL_AIRPLAY_CLIENT VISTREL_PLAYFAIR_LIBRARY
//   VISTREL_MDNS_QUERY   node --test airplay_mirror.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { BAR, frameNumber, sampler } from "../../../bench/playback.mjs";
import { ADDRESS, Device, FPS, RTSP_PORT, allowOnPage, makeClip, shownStats } from "../support/airplay_harness.mjs";
import { BROWSER_ARGS, artifactsDir, waitFor, waitForText } from "../support/player_harness.mjs";
import { BRIDGE_PORT, Receiver, Sender, START_TIMEOUT_MS, bridgeRequest } from "../support/program_harness.mjs";

const HOTSPOT_LINK = "hs0";
const HOTSPOT = "192.168.137.1";
const WAITING_DETAIL = "AirPlay 投屏已结束，可使用 Android Tavrin或 iPad AirPlay 重新连接";
const skip = !process.env.VISTREL_NETNS && "runs inside run-in-netns only";

const PAGE_DECODER = "WebCodecs（优先硬件）";
const STREAMING_DETAIL = "AirPlay 无线投屏";

// Whether a visible window of this name is on the screen.
function windowShown(name) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", name], { encoding: "utf8" }).trim() !== "";
  } catch (_) {
    return false; // xdotool ends with 1 when it finds none
  }
}

// The frame numbers the page showed from now on for `ms`, in the order seen.
async function framesShownFor(ms) {
  const from = await page.evaluate(() => window.__bench.sightings.length);
  await new Promise((resolve) => setTimeout(resolve, ms));
  const values = await page.evaluate((start) => window.__bench.sightings.slice(start).map(([, value]) => value), from);
  return values.map(frameNumber).filter((n) => n !== null);
}

// ---- the receiver and its page ----

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-mirror-"));
const landscape = path.join(work, "landscape.h264");
const portrait = path.join(work, "portrait.h264");
const receiver = new Receiver(work);
const lockFile = () => path.join(receiver.data, "session.lock");
let browser;
let page;
let receiverName;
const devices = [];
const senders = [];

function device(...args) {
  const made = new Device(...args);
  devices.push(made);
  return made;
}

function sender(args) {
  const made = new Sender(args);
  senders.push(made);
  return made;
}

function count(pattern) {
  return (receiver.log().match(new RegExp(pattern, "g")) || []).length;
}

// After each test, also a failed one: its devices and senders gone and the display free again, so
// that a fault shows in its own test and not in the next one's.
async function endSessions() {
  for (const made of devices) await made.stop();
  for (const made of senders) await made.stop();
  await waitFor(() => !fs.existsSync(lockFile()), "the display free after the test", 30000).catch(() => {});
}

async function expectWaitingScreen() {
  await waitForText(page, "#title", "等待设备连接", 20000);
  assert.equal(await page.textContent("#detail"), WAITING_DETAIL);
  await waitFor(() => !fs.existsSync(lockFile()), "session.lock removed");
}

before(async () => {
  if (skip) return;
  makeClip("640x360", 20, landscape);
  makeClip("360x640", 6, portrait);
  receiver.start();
  await receiver.waitForLog(/AirPlay: Initialized server socket/, START_TIMEOUT_MS);
  await receiver.waitForLog(new RegExp(`Test page bridge listening on http://127\\.0\\.0\\.1:${BRIDGE_PORT}`));
  receiverName = receiver.settings().receiverName;
  const shim = await bridgeRequest({ method: "GET", pathName: "/shim.js" });
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
  page = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await page.addInitScript({ content: shim.text });
  await page.addInitScript(sampler, { bar: BAR, fps: FPS });
  await page.goto(await receiver.pageUrl());
  await waitForText(page, "#title", "等待设备连接", 20000);
});

after(async () => {
  for (const made of devices) await made.stop();
  for (const made of senders) await made.stop();
  if (browser) await browser.close();
  await receiver.stopOrKill(30000);
  const dir = artifactsDir();
  fs.writeFileSync(path.join(dir, "airplay-mirror-receiver.log"), receiver.log());
  fs.writeFileSync(path.join(dir, "airplay-mirror-clients.txt"), devices.map((d) => `== ${d.name}\n${d.output}`).join("\n"));
  fs.rmSync(work, { recursive: true, force: true });
});

test("an allowed iPad mirrors: its picture, status and statistics on the page, no window of the server's own, a rotation, "
  + "a second iPad and an Android sender refused meanwhile, TEARDOWN back to waiting", { skip, timeout: 150000 }, async (t) => {
  t.after(endSessions);
  const ipad = device("Lab iPad", "AA:BB:CC:DD:EE:01",
    ["--stream", landscape, "--seconds", "24", "--then", portrait, "--then-after", "16"]);
  await allowOnPage(page, "AirPlay", "Lab iPad");
  await ipad.waitForLine(/^streaming 640x360$/);
  await waitForText(page, "#title", "正在接收 Lab iPad", 20000);
  assert.equal(await page.textContent("#detail"), STREAMING_DETAIL);
  assert.equal(fs.readFileSync(lockFile(), "latin1"), "airplay");

  // The page shows the clip: its frame counter advances frame by frame.
  await waitFor(() => ipad.frames() >= 2 * FPS, "two seconds streamed", 20000);
  const distinct = [...new Set(await framesShownFor(3000))];
  t.diagnostic(`frames the page showed in 3 s: ${distinct.length}, ${distinct[0]}..${distinct.at(-1)}`);
  assert.ok(distinct.length >= 2 * FPS, `too few frames shown: ${distinct.join(" ")}`);
  assert.deepEqual(distinct, [...distinct].sort((a, b) => a - b), "frames shown out of order");
  assert.equal(windowShown(receiverName), false, "the server showed a window of its own");

  await page.click("#stats-toggle");
  const stats = await shownStats(page, 640, 360);
  assert.equal(stats.protocol, "AirPlay");
  assert.equal(stats.decoder, PAGE_DECODER);
  const firstFps = Number(receiver.log().match(/VISTREL_EVENT STATS .*fps=([\d.]+)/)[1]);
  for (const fps of [stats.fps, firstFps]) assert.ok(Math.abs(fps - FPS) <= FPS * 0.1, `frame rate ${fps}`);

  // Meanwhile: a second iPad gets the server's refusal, an Android sender BUSY.
  const other = device("Other iPad", "AA:BB:CC:DD:EE:02");
  assert.equal(await other.exited, 0, other.output);
  assert.match(other.output, /^info 409$/m);
  const android = sender(["--host", ADDRESS, "--live", "320x240@30", "--duration", "5", "--device-name", "Pixel"]);
  assert.equal(await android.exited, 3, android.output);
  assert.match(android.output, /another session owns the receiver's display/);
  const framesBefore = ipad.frames();
  await waitFor(() => ipad.frames() > framesBefore + FPS, "the first iPad streams on");
  assert.equal(await page.textContent("#title"), "正在接收 Lab iPad");

  // A rotation: new parameter sets with the other size.
  await ipad.waitForLine(/^size 360x640$/, 30000);
  await shownStats(page, 360, 640);

  await ipad.waitForLine(/^teardown 200$/, 30000);
  await receiver.waitForLog(/VISTREL_EVENT SESSION_END/);
  await expectWaitingScreen();
  assert.equal(await ipad.exited, 0, ipad.output);
  assert.match(ipad.output, /^timing answered [1-9]\d*$/m);
});

test("an Android session refuses an iPad with BUSY, and streams on", { skip, timeout: 90000 }, async (t) => {
  t.after(endSessions);
  const android = sender(["--host", ADDRESS, "--live", "320x240@30", "--duration", "60", "--device-name", "Pixel"]);
  await allowOnPage(page, "Android", "Pixel");
  await android.waitForLine(/^ {2}accepted: /);
  const rejected = count("AirPlay request rejected: another session is active");
  const ipad = device("Lab iPad", "AA:BB:CC:DD:EE:03", ["--stream", landscape]);
  assert.equal(await ipad.exited, 0, ipad.output);
  assert.match(ipad.output, /^setup 403$/m);
  assert.match(ipad.output, /^connection closed$/m);
  assert.equal(count("AirPlay request rejected: another session is active"), rejected + 1);
  assert.equal(fs.readFileSync(lockFile(), "latin1"), "android");
  assert.equal(android.child.exitCode, null, "the Android session ended");
  await android.stop();
  await waitFor(() => !fs.existsSync(lockFile()), "the Android claim released");
});

test("a device that vanishes mid-stream is given up: waiting screen, claim removed", { skip, timeout: 90000 }, async (t) => {
  t.after(endSessions);
  const ended = count("VISTREL_EVENT SESSION_END");
  const ipad = device("Lab iPad", "AA:BB:CC:DD:EE:04", ["--stream", landscape, "--seconds", "6", "--end", "vanish", "--vanish-hold", "60"]);
  await allowOnPage(page, "AirPlay", "Lab iPad");
  await waitForText(page, "#title", "正在接收 Lab iPad", 20000);
  await ipad.waitForLine(/^vanished$/, 30000);
  const vanished = Date.now();
  await waitFor(() => count("VISTREL_EVENT SESSION_END") > ended, "SESSION_END after the device vanished", 60000);
  t.diagnostic(`the vanished device was given up after ${((Date.now() - vanished) / 1000).toFixed(1)} s`);
  await expectWaitingScreen();
  assert.equal(ipad.child.exitCode, null, "the client left on its own: not a vanished device");
});

test("a network change during a session: the server keeps the session, restarts after it and announces "
  + "on the new first address", { skip, timeout: 120000 }, async (t) => {
  t.after(endSessions);
  const starts = count("Starting AirPlay service port=47000");
  const ipad = device("Lab iPad", "AA:BB:CC:DD:EE:05", ["--stream", landscape, "--seconds", "16"]);
  await allowOnPage(page, "AirPlay", "Lab iPad");
  await ipad.waitForLine(/^streaming 640x360$/);
  // A hotspot comes up: its address goes first, the old first address stays.
  execFileSync("ip", ["addr", "add", `${HOTSPOT}/24`, "dev", HOTSPOT_LINK]);
  await receiver.waitForLog(/AirPlay refresh deferred until the active session ends/, 20000);
  const framesBefore = ipad.frames();
  await waitFor(() => ipad.frames() > framesBefore + FPS, "the iPad streams on after the change");
  assert.equal(count("Starting AirPlay service port=47000"), starts);
  assert.equal(await page.textContent("#title"), "正在接收 Lab iPad");

  // The deferred restart ends the server at SESSION_END, which may be before it answers the last TEARDOWN.
  await ipad.waitForLine(/^teardown /, 40000);
  await waitFor(() => count("Starting AirPlay service port=47000") > starts, "the server started again", 20000);
  const answers = await waitFor(() => {
    const text = execFileSync("python3", [process.env.VISTREL_MDNS_QUERY, HOTSPOT, "_airplay._tcp.local", "2"], { encoding: "utf8" });
    return text.includes(`A ${HOTSPOT}`) && text;
  }, "the AirPlay records on the new first address", 30000);
  assert.match(answers, new RegExp(`SRV ${RTSP_PORT} `));
  await expectWaitingScreen();
});

// Whether the server answers an iPad's first request now.
function answersInfo(host) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port: Number(RTSP_PORT) });
    let text = "";
    socket.setTimeout(2000, () => socket.destroy());
    socket.on("connect", () => socket.write("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    socket.on("data", (data) => {
      text += data.toString("latin1");
      if (text.includes("\r\n\r\n")) socket.destroy();
    });
    socket.on("close", () => resolve(/^RTSP\/1\.0 200/.test(text)));
    socket.on("error", () => {});
  });
}

test("a server that crashes is started again: how long iPads cannot connect", { skip, timeout: 60000 }, async (t) => {
  t.after(endSessions);
  const server = execFileSync("ps", ["--ppid", String(receiver.child.pid), "-o", "pid=,comm="], { encoding: "utf8" })
    .split("\n").map((line) => line.trim().split(/\s+/)).find(([, name]) => name === "uxplay");
  assert.ok(server, "no AirPlay server among the receiver's children");
  const exits = count("AirPlay service exited code=");
  process.kill(Number(server[0]), "SIGSEGV");
  const crashed = Date.now();
  await waitFor(() => count("AirPlay service exited code=") > exits, "the crash seen by the supervisor");
  await waitFor(async () => (await answersInfo(HOTSPOT)) || (await answersInfo(ADDRESS)), "an iPad answered again", 30000);
  t.diagnostic(`iPads could not connect for ${((Date.now() - crashed) / 1000).toFixed(1)} s after the server crashed`);
  assert.equal(fs.existsSync(lockFile()), false);
});
