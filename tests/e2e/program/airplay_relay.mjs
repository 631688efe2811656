// iPad mirroring shown by the page: the whole program (its test build) with the real AirPlay
// server beside it handing the decrypted stream to the receiver, which relays it to the page in
// Chromium. The scripted AirPlay
// client streams a clip whose frames carry their number; the page's picture is read back after
// every display refresh (the playback benchmark's sampler). Runs inside run-in-netns (links wlan0
// with the address the client uses, hs0 with a hotspot's, which comes first) under xvfb-run.
// The same tests run the Windows build under Wine (wine_program.sh).
//   VISTREL_RECEIVER VISTREL_AIRPLAY_CLIENT VISTREL_PLAYFAIR_LIBRARY VISTREL_MDNS_QUERY
//   node --test airplay_relay.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { BAR, frameNumber, sampler } from "../../../bench/playback.mjs";
import { ADDRESS, Device, FPS, RTSP_PORT, allowOnPage, makeClip, shownStats } from "../support/airplay_harness.mjs";
import { BROWSER_ARGS, artifactsDir, waitFor, waitForText } from "../support/player_harness.mjs";
import { BRIDGE_PORT, Receiver, START_TIMEOUT_MS, bridgeRequest } from "../support/program_harness.mjs";

const PAGE_DECODER = "WebCodecs（优先硬件）";
const HOTSPOT = "192.168.137.1";
const STREAMING_DETAIL = "AirPlay 无线投屏";
const skip = !process.env.VISTREL_NETNS && "runs inside run-in-netns only";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-relay-"));
const clip = path.join(work, "clip.h264");
const receiver = new Receiver(work);
const lockFile = () => path.join(receiver.sharedData, "session.lock");
const devices = [];
let browser;
let page;

// Whether a visible window of this name is on the screen.
function windowShown(name) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", name], { encoding: "utf8" }).trim() !== "";
  } catch (_) {
    return false; // xdotool ends with 1 when it finds none
  }
}

function device(...args) {
  const made = new Device(...args);
  devices.push(made);
  return made;
}

// After each test, also a failed one: its devices gone and the display free again.
async function endSessions() {
  for (const made of devices) await made.stop();
  await waitFor(() => !fs.existsSync(lockFile()), "the display free after the test", 30000).catch(() => {});
}

// The frame numbers the page showed from now on for `ms`, in the order seen.
async function framesShownFor(ms) {
  const from = await page.evaluate(() => window.__bench.sightings.length);
  await new Promise((resolve) => setTimeout(resolve, ms));
  const values = await page.evaluate((start) => window.__bench.sightings.slice(start).map(([, value]) => value), from);
  return values.map(frameNumber).filter((n) => n !== null);
}

before(async () => {
  if (skip) return;
  makeClip("640x360", 12, clip);
  receiver.start();
  await receiver.waitForLog(/AirPlay video relay listening on/, START_TIMEOUT_MS);
  await receiver.waitForLog(/AirPlay: Initialized server socket/, START_TIMEOUT_MS);
  await receiver.waitForLog(new RegExp(`Test page bridge listening on http://127\\.0\\.0\\.1:${BRIDGE_PORT}`));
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
  if (browser) await browser.close();
  await receiver.stopOrKill(30000);
  const dir = artifactsDir();
  fs.writeFileSync(path.join(dir, "airplay-relay-receiver.log"), receiver.log());
  fs.writeFileSync(path.join(dir, "airplay-relay-clients.txt"), devices.map((d) => `== ${d.name}\n${d.output}`).join("\n"));
  fs.rmSync(work, { recursive: true, force: true });
});

const mdnsAnswers = (address, service) =>
  execFileSync("python3", [process.env.VISTREL_MDNS_QUERY, address, service, "2"], { encoding: "utf8" });

test("the server's services are answered on the receiver's first address only", { skip, timeout: 60000 }, async () => {
  const answers = await waitFor(() => {
    const text = mdnsAnswers(HOTSPOT, "_airplay._tcp.local");
    return text.includes(`A ${HOTSPOT}`) && text;
  }, "the AirPlay records", 30000);
  assert.match(answers, new RegExp(`SRV ${RTSP_PORT} `));
  assert.match(mdnsAnswers(HOTSPOT, "_raop._tcp.local"), new RegExp(`SRV ${RTSP_PORT} `));
  for (const service of ["_airplay._tcp.local", "_raop._tcp.local"]) {
    assert.doesNotMatch(mdnsAnswers(ADDRESS, service), /SRV /, `${service} answered on the second address`);
  }
  assert.match(mdnsAnswers(ADDRESS, "_vistrel._tcp.local"), /SRV /, "the receiver's own record is answered there");
});

test("an allowed iPad is shown by the page: its frames in order, the page's statistics with the clip's size "
  + "and rate, no window of the server's own, a second iPad refused meanwhile, TEARDOWN back to waiting",
{ skip, timeout: 120000 }, async (t) => {
  t.after(endSessions);
  const ipad = device("Lab iPad", "AA:BB:CC:DD:EE:11", ["--stream", clip, "--seconds", "10"]);
  await allowOnPage(page, "AirPlay", "Lab iPad");
  await ipad.waitForLine(/^streaming 640x360$/);
  await waitForText(page, "#title", "正在接收 Lab iPad", 20000);
  assert.equal(await page.textContent("#detail"), STREAMING_DETAIL);
  await receiver.waitForLog(/AirPlay video relay: the server connected/);
  await waitFor(() => ipad.frames() >= 2 * FPS, "two seconds streamed", 20000);

  const shown = [...new Set(await framesShownFor(3000))];
  t.diagnostic(`frames the page showed in 3 s: ${shown.length}, ${shown[0]}..${shown.at(-1)}`);
  assert.ok(shown.length >= 2 * FPS, `too few frames shown: ${shown.join(" ")}`);
  assert.deepEqual(shown, [...shown].sort((a, b) => a - b), "frames shown out of order");

  await page.click("#stats-toggle");
  const stats = await shownStats(page, 640, 360);
  assert.equal(stats.protocol, "AirPlay");
  assert.equal(stats.decoder, PAGE_DECODER);
  assert.match(stats.drops, /^\d+ \/ \d+$/, "the page's own drop figures");
  assert.ok(Math.abs(stats.fps - FPS) <= FPS * 0.2, `frame rate ${stats.fps}`);
  await page.screenshot({ path: path.join(artifactsDir(), "airplay-relay-page.png") });
  const receiverName = receiver.settings().receiverName;
  assert.equal(windowShown(receiverName), false, "the server showed a window of its own");
  assert.equal(fs.readFileSync(lockFile(), "latin1"), "airplay");

  const other = device("Other iPad", "AA:BB:CC:DD:EE:12");
  assert.equal(await other.exited, 0, other.output);
  assert.match(other.output, /^info 409$/m, "the second iPad is turned away while one streams");

  await ipad.waitForLine(/^teardown 200$/, 30000);
  await waitForText(page, "#title", "等待设备连接", 20000);
  await waitFor(() => !fs.existsSync(lockFile()), "session.lock removed");
  assert.equal(await ipad.exited, 0, ipad.output);
});

test("an iPad the user refuses, and one nobody answers, is refused and shows nothing", { skip, timeout: 120000 }, async (t) => {
  t.after(endSessions);
  const relayedBefore = (receiver.log().match(/AirPlay video relay: the server connected/g) || []).length;
  const refused = device("Lab iPad", "AA:BB:CC:DD:EE:13", ["--stream", clip]);
  await page.locator("#approval-overlay").waitFor({ state: "visible", timeout: 20000 });
  await page.click("#deny-connection");
  assert.equal(await refused.exited, 0, refused.output);
  assert.match(refused.output, /^setup 403$/m);

  const unanswered = device("Quiet iPad", "AA:BB:CC:DD:EE:14", ["--stream", clip]);
  await page.locator("#approval-overlay").waitFor({ state: "visible", timeout: 20000 });
  assert.equal(await unanswered.exited, 0, unanswered.output);
  assert.match(unanswered.output, /^setup 403$/m, "refused once the approval timed out");
  assert.equal(await page.locator("#approval-overlay").isVisible(), false);
  assert.equal(fs.existsSync(lockFile()), false);
  assert.equal((receiver.log().match(/AirPlay video relay: the server connected/g) || []).length, relayedBefore);
  assert.equal(await page.textContent("#title"), "等待设备连接");
});

// The allowed device's sound goes on to the page (airplay_sound.mjs hears it).
test("music from an allowed iPad is decoded by the server and handed to the receiver on the picture's "
  + "connection, with the iPad's volume", { skip, timeout: 90000 }, async (t) => {
  t.after(endSessions);
  const ipad = device("Music iPad", "AA:BB:CC:DD:EE:15", ["--music", "4", "--volume", "-15"]);
  await allowOnPage(page, "AirPlay", "Music iPad");
  await ipad.waitForLine(/^audio setup 200$/);
  await receiver.waitForLog(/AirPlay video relay: first sound rate=44100 channels=2 forwarded=True/, 20000);
  await ipad.waitForLine(/^volume 200$/);
  assert.equal(await ipad.exited, 0, ipad.output);
  assert.match(ipad.output, /^audio frames \d+$/m);
  assert.doesNotMatch(receiver.log(), /audio of type \d+ cannot be decoded|an audio frame could not be decoded/);
  await waitForText(page, "#title", "等待设备连接", 20000);
});
