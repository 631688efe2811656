// AirPlay shown by the page, the Windows program's way: frames shown and sender write → shown for a
// scripted iPad (tests/airplay/airplay_client.py --stamp) streaming the playback benchmark's
// frame-counter clips through the real AirPlay server and the receiver's relay into the page in
// headless Chromium. The program is its test build: on Linux started with --test-airplay-relay;
// the Windows build under Wine through tests/e2e/program/wine_program.sh (bench/airplay_relay.sh
// sets either up). Each run: the approval clicked on the page, the clip streamed once; the
// counter read off the page after every display refresh. Not a test: nothing is asserted.
//   VISTREL_RECEIVER VISTREL_AIRPLAY_CLIENT VISTREL_PLAYFAIR_LIBRARY
//   node bench/airplay_relay.mjs --label LABEL [--seconds 20] [--runs 3] [--sizes 1280x720,1920x1080]
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { BAR, frameNumber, playbackFigures, printFigures, sampler } from "./playback.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const E2E = path.resolve(HERE, "../tests/e2e");
const { Device, FPS, makeClip } = await import(path.join(E2E, "support/airplay_harness.mjs"));
const { BROWSER_ARGS, waitFor } = await import(path.join(E2E, "support/player_harness.mjs"));
const { BRIDGE_PORT, Receiver, START_TIMEOUT_MS, bridgeRequest } = await import(
  path.join(E2E, "support/program_harness.mjs"));
const { chromium } = createRequire(path.join(E2E, "package.json"))("playwright-core");

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const label = argument("--label", "AirPlay relay");
const seconds = Number(argument("--seconds", "20"));
const runs = Number(argument("--runs", "3"));
const sizes = argument("--sizes", "1280x720,1920x1080").split(",");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-relay-bench-"));

// The epoch ms at which the client wrote frame 0, from its "frame N EPOCH_MS" lines: the earliest
// write less its place in the 30 frames/s schedule.
function senderStartOf(output) {
  let start = Infinity;
  for (const [, number, at] of output.matchAll(/^frame (\d+) (\d+(?:\.\d+)?)$/gm))
    start = Math.min(start, Number(at) - (Number(number) * 1000) / FPS);
  return start;
}

async function oneRun(page, clip, key, runLabel) {
  const from = await page.evaluate(() => window.__bench.sightings.length);
  const device = new Device("Bench iPad", "AA:BB:CC:DD:EE:B1", ["--stream", clip, "--stamp"]);
  await page.locator("#approval-overlay").waitFor({ state: "visible", timeout: 30000 });
  const clickAt = Date.now();
  await page.click("#allow-connection");
  const code = await device.exited;
  await page.waitForTimeout(1000);
  const sightings = await page.evaluate((start) => window.__bench.sightings.slice(start), from);
  const figures = playbackFigures({
    sightings: sightings.map(([at, value]) => [at, frameNumber(value)]),
    senderStart: senderStartOf(device.output), fps: FPS, frames: FPS * seconds, startAt: clickAt,
  });
  printFigures(key, runLabel, figures, code === 0 ? "" : `; the client ended with ${code}`);
  await waitFor(async () => (await page.textContent("#title")) === "等待设备连接", "the waiting screen", 30000);
}

const receiver = new Receiver(work);
let browser;
try {
  const clips = sizes.map((size) => {
    const clip = path.join(work, `${size}.h264`);
    makeClip(size, seconds, clip);
    return [size, clip];
  });
  receiver.start(["--test-airplay-relay"]);
  await receiver.waitForLog(/AirPlay: Initialized server socket/, START_TIMEOUT_MS);
  await receiver.waitForLog(new RegExp(`Test page bridge listening on http://127\\.0\\.0\\.1:${BRIDGE_PORT}`));
  const shim = await bridgeRequest({ method: "GET", pathName: "/shim.js" });
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
  const page = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await page.addInitScript({ content: shim.text });
  await page.addInitScript(sampler, { bar: BAR, fps: FPS });
  await page.goto(await receiver.pageUrl());
  console.log(`AirPlay relay, ${label}: headless Chromium ${browser.version()}, ${seconds} s clips at ${FPS} frames/s, ${runs} run(s) each`);
  for (let run = 1; run <= runs; run += 1) {
    for (const [size, clip] of clips) {
      const load = fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
      const key = `airplay_relay_${size.split("x")[1]}p_run${run}`;
      await oneRun(page, clip, key, `run ${run} at load ${load}, ${size}, ${label}`);
    }
  }
} finally {
  if (browser) await browser.close();
  await receiver.stopOrKill(30000);
  fs.rmSync(work, { recursive: true, force: true });
}
