// The iPad's sound as a user hears it: the whole program (its test build, the page in Chromium)
// with the real AirPlay server, the scripted iPad playing music (ALAC: 1 kHz left, 1.5 kHz right
// at half of full scale, the volume turned to -15 dB a second in), and a PulseAudio server of the
// test's own whose null sink is the PC's speaker. What the page plays is recorded from the sink's
// monitor and measured. The same for the sound beside an iPad's mirror stream (AAC-ELD, made by
// the tests' encoder at $VISTREL_ELD_ENCODER; that case skips without it). Runs inside run-in-netns
// under xvfb-run.
//   VISTREL_RECEIVER VISTREL_AIRPLAY_CLIENT VISTREL_PLAYFAIR_LIBRARY [VISTREL_ELD_ENCODER]
//   node --test airplay_sound.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { Device, FPS, allowOnPage, makeClip } from "../support/airplay_harness.mjs";
import { BROWSER_ARGS, artifactsDir, waitFor, waitForText } from "../support/player_harness.mjs";
import { BRIDGE_PORT, Receiver, START_TIMEOUT_MS, bridgeRequest } from "../support/program_harness.mjs";

const skip = !process.env.VISTREL_NETNS && "runs inside run-in-netns only";
const encoder = process.env.VISTREL_ELD_ENCODER;
const skipEld = skip || ((!encoder || !fs.existsSync(encoder)) && "no AAC-ELD test encoder (tests/airplay/fetch_eld_encoder.sh)");
const RATE = 44100;
const TONE_RMS_DB = 20 * Math.log10(0.5 / Math.SQRT2);
const VOLUME_DB = -15;

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-sound-"));
const pulseSocket = path.join(work, "pulse", "native");
const receiver = new Receiver(work);
const devices = [];
let pulse;
let recordings = 0;
let browser;
let page;

// Another window of the page in a browser that has no sound output at all (no sound server, no
// sound card in the namespace).
async function silentPage() {
  const silent = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: false,
    args: [...BROWSER_ARGS, "--autoplay-policy=no-user-gesture-required"],
    env: { ...process.env, PULSE_SERVER: `unix:${path.join(work, "no-sound-server")}` },
  });
  const shim = await bridgeRequest({ method: "GET", pathName: "/shim.js" });
  const opened = await (await silent.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await opened.addInitScript({ content: shim.text });
  await opened.goto(await receiver.pageUrl());
  await waitForText(opened, "#title", "等待设备连接", 20000);
  return { browser: silent, page: opened };
}

function device(...args) {
  const made = new Device(...args);
  devices.push(made);
  return made;
}

async function endSessions() {
  for (const made of devices) await made.stop();
}

// Our own sound server: a null sink as the only output, reachable on a socket in the test's folder.
async function startPulse() {
  const runtime = path.join(work, "pulse");
  fs.mkdirSync(runtime, { recursive: true });
  const config = path.join(work, "pulse.pa");
  fs.writeFileSync(config, [
    `load-module module-null-sink sink_name=speaker rate=${RATE} channels=2`,
    "set-default-sink speaker",
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${pulseSocket}`,
    "",
  ].join("\n"));
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: work };
  const child = spawn("pulseaudio", ["--daemonize=no", "--exit-idle-time=-1", "-n", "-F", config,
    "--use-pid-file=no", "--disable-shm=yes"], { env, stdio: ["ignore", "ignore", "pipe"] });
  child.log = "";
  child.stderr.setEncoding("utf8").on("data", (text) => { child.log += text; });
  await waitFor(() => fs.existsSync(pulseSocket), `the sound server's socket:\n${child.log}`, 10000);
  return child;
}

// Records the speaker until stop(), which returns the left and right samples (-1..1).
function record() {
  const chunks = [];
  const child = spawn("parec", ["--device=speaker.monitor", "--raw", "--format=s16le", `--rate=${RATE}`,
    "--channels=2", "--latency-msec=20"], { env: process.env, stdio: ["ignore", "pipe", "inherit"] });
  child.stdout.on("data", (chunk) => chunks.push(chunk));
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return {
    async stop() {
      child.kill("SIGTERM");
      await ended;
      const bytes = Buffer.concat(chunks);
      fs.writeFileSync(path.join(artifactsDir(), `airplay-sound-speaker-${++recordings}.raw`), bytes);
      const frames = Math.floor(bytes.length / 4);
      const left = new Float32Array(frames);
      const right = new Float32Array(frames);
      for (let i = 0; i < frames; i += 1) {
        left[i] = bytes.readInt16LE(4 * i) / 32768;
        right[i] = bytes.readInt16LE(4 * i + 2) / 32768;
      }
      return { left, right };
    },
  };
}

const loud = (left, right, i, floor) => Math.abs(left[i]) > floor || Math.abs(right[i]) > floor;

// The first and last sample above the floor; null for a silent recording.
function soundSpan({ left, right }, floor = 0.02) {
  let first = -1;
  let last = -1;
  for (let i = 0; i < left.length; i += 1) {
    if (!loud(left, right, i, floor)) continue;
    if (first < 0) first = i;
    last = i;
  }
  return first < 0 ? null : { first, last };
}

// The longest run inside the span where both channels stay near zero, in ms.
function longestGapMs({ left, right }, { first, last }) {
  let longest = 0;
  let run = 0;
  for (let i = first; i <= last; i += 1) {
    run = loud(left, right, i, 0.005) ? 0 : run + 1;
    longest = Math.max(longest, run);
  }
  return (longest / RATE) * 1000;
}

function rmsDb(samples, from, to) {
  let sum = 0;
  for (let i = from; i < to; i += 1) sum += samples[i] * samples[i];
  return 10 * Math.log10(sum / (to - from));
}

// Upward zero crossings over the window give the tone's frequency.
function frequency(samples, from, to) {
  let crossings = 0;
  for (let i = from + 1; i < to; i += 1) if (samples[i - 1] < 0 && samples[i] >= 0) crossings += 1;
  return crossings / ((to - from) / RATE);
}

before(async () => {
  if (skip) return;
  pulse = await startPulse();
  process.env.PULSE_SERVER = `unix:${pulseSocket}`;
  receiver.start();
  await receiver.waitForLog(/AirPlay video relay listening on/, START_TIMEOUT_MS);
  await receiver.waitForLog(/AirPlay: Initialized server socket/, START_TIMEOUT_MS);
  await receiver.waitForLog(new RegExp(`Test page bridge listening on http://127\\.0\\.0\\.1:${BRIDGE_PORT}`));
  const shim = await bridgeRequest({ method: "GET", pathName: "/shim.js" });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    // Headless Chromium plays into a fake output, never the sound server.
    headless: false,
    args: [...BROWSER_ARGS, "--autoplay-policy=no-user-gesture-required"],
  });
  page = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await page.addInitScript({ content: shim.text });
  await page.goto(await receiver.pageUrl());
  await waitForText(page, "#title", "等待设备连接", 20000);
});

after(async () => {
  for (const made of devices) await made.stop();
  if (browser) await browser.close();
  await receiver.stopOrKill(30000);
  if (pulse) {
    pulse.kill("SIGTERM");
    await new Promise((resolve) => (pulse.exitCode !== null ? resolve() : pulse.once("exit", resolve)));
  }
  const dir = artifactsDir();
  fs.writeFileSync(path.join(dir, "airplay-sound-receiver.log"), receiver.log());
  fs.writeFileSync(path.join(dir, "airplay-sound-clients.txt"), devices.map((d) => `== ${d.name}\n${d.output}`).join("\n"));
  if (pulse) fs.writeFileSync(path.join(dir, "airplay-sound-pulseaudio.log"), pulse.log);
  fs.rmSync(work, { recursive: true, force: true });
});

// Six seconds of the tones heard: each channel's frequency, full level and then the level of the
// volume the iPad sets, no gap. `settle`: seconds from the first sound heard to the full level.
function assertHeardTones(t, sound, settle) {
  const span = soundSpan(sound);
  assert.ok(span, `nothing heard in ${sound.left.length / RATE} s recorded`);
  const seconds = (span.last - span.first) / RATE;
  t.diagnostic(`heard ${seconds.toFixed(2)} s of ${(sound.left.length / RATE).toFixed(2)} s recorded`);
  assert.ok(seconds > 5.5 && seconds < 6.5, `heard for ${seconds} s, sent 6 s`);

  const gapMs = longestGapMs(sound, span);
  t.diagnostic(`longest gap ${gapMs.toFixed(1)} ms`);
  assert.ok(gapMs <= 20, `a gap of ${gapMs.toFixed(1)} ms`);

  // Full volume until the change the iPad sends a second in, which the server's buffering brings
  // closer to the first sound heard (0.6 s here); the iPad's volume after it.
  const at = (s) => span.first + Math.round(s * RATE);
  const before = [at(settle), at(settle + 0.25)];
  const after = [at(2), at(5.5)];
  for (const [name, samples, hz] of [["left", sound.left, 1000], ["right", sound.right, 1500]]) {
    const heard = frequency(samples, ...after);
    t.diagnostic(`${name}: ${heard.toFixed(1)} Hz, ${rmsDb(samples, ...before).toFixed(2)} dB then `
      + `${rmsDb(samples, ...after).toFixed(2)} dB`);
    assert.ok(Math.abs(heard - hz) <= hz * 0.01, `${name} channel at ${heard} Hz, sent ${hz} Hz`);
    assert.ok(Math.abs(rmsDb(samples, ...before) - TONE_RMS_DB) <= 1, `${name} before the volume change`);
    assert.ok(Math.abs(rmsDb(samples, ...after) - (TONE_RMS_DB + VOLUME_DB)) <= 1, `${name} at ${VOLUME_DB} dB`);
  }
}

test("music from an allowed iPad is heard on the PC's speaker: each channel's tone, the level the iPad "
  + "sets, no gap; the panel shows the format", { skip, timeout: 120000 }, async (t) => {
  t.after(endSessions);
  const recording = record();
  const ipad = device("Music iPad", "AA:BB:CC:DD:EE:21", ["--music", "6", "--volume", String(VOLUME_DB)]);
  await allowOnPage(page, "AirPlay", "Music iPad");
  await ipad.waitForLine(/^audio setup 200$/);
  await waitForText(page, "#detail", "AirPlay 无线投屏", 20000);
  await page.click("#stats-toggle");
  await waitForText(page, "#stat-audio", "PCM 44.1 kHz 立体声", 20000);
  // Music alone: what plays instead of an empty stream view.
  await page.locator("#now-playing").waitFor({ state: "visible", timeout: 5000 });
  assert.equal(await page.textContent("#now-playing-device"), "Music iPad");
  assert.equal(await page.textContent("#now-playing-format"), "PCM 44.1 kHz 立体声");
  assert.equal(await ipad.exited, 0, ipad.output);
  assert.match(ipad.output, /^volume 200$/m);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assertHeardTones(t, await recording.stop(), 0.05);
  await waitForText(page, "#title", "等待设备连接", 20000);
});

test("the sound beside an allowed iPad's mirror is heard with its picture: each channel's tone, the "
  + "level the iPad sets, no gap", { skip: skipEld, timeout: 120000 }, async (t) => {
  t.after(endSessions);
  const clip = path.join(work, "clip.h264");
  makeClip("640x360", 7, clip);
  const recording = record();
  const ipad = device("Video iPad", "AA:BB:CC:DD:EE:23", ["--stream", clip, "--seconds", "6", "--sound", encoder,
    "--volume", String(VOLUME_DB)]);
  await allowOnPage(page, "AirPlay", "Video iPad");
  await ipad.waitForLine(/^audio setup 200$/);
  await ipad.waitForLine(/^streaming 640x360$/);
  await waitFor(() => ipad.frames() >= 2 * FPS, "two seconds streamed", 20000);
  assert.equal(await page.isVisible("#now-playing"), false, "the music view over a mirrored picture");
  assert.equal(await ipad.exited, 0, ipad.output);
  assert.match(ipad.output, /^volume 200$/m);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await page.isVisible("#now-playing"), false, "the music view after the stream");
  // The codec's first frames fade in.
  assertHeardTones(t, await recording.stop(), 0.15);
  await waitForText(page, "#title", "等待设备连接", 20000);
});

test("an iPad the user refuses plays nothing", { skip, timeout: 90000 }, async (t) => {
  t.after(endSessions);
  const recording = record();
  const refused = device("Other iPad", "AA:BB:CC:DD:EE:22", ["--music", "3"]);
  await page.locator("#approval-overlay").waitFor({ state: "visible", timeout: 20000 });
  await page.click("#deny-connection");
  assert.equal(await refused.exited, 0, refused.output);
  assert.match(refused.output, /^setup 403$/m);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const sound = await recording.stop();
  assert.ok(sound.left.length > RATE, "the speaker was recorded");
  assert.equal(soundSpan(sound, 0.001), null, "sound played for a refused device");
  assert.equal(await page.textContent("#title"), "等待设备连接");
});

test("on a PC without sound output the picture goes on and the panel says the sound cannot be played",
  { skip, timeout: 120000 }, async (t) => {
    t.after(endSessions);
    const clip = path.join(work, "clip.h264");
    makeClip("640x360", 6, clip);
    const silent = await silentPage();
    t.after(() => silent.browser.close());
    const ipad = device("Lab iPad", "AA:BB:CC:DD:EE:24", ["--stream", clip, "--seconds", "8"]);
    await allowOnPage(page, "AirPlay", "Lab iPad");
    await ipad.waitForLine(/^streaming 640x360$/);
    await waitForText(silent.page, "#title", "正在接收 Lab iPad", 20000);
    await silent.page.click("#stats-toggle");
    await waitForText(silent.page, "#stat-audio", "无法播放声音", 20000);
    await waitFor(async () => Number.parseFloat(await silent.page.textContent("#stat-fps")) >= FPS / 2,
      "the silent page's picture at its rate", 20000);
    // The page with a speaker is not told so.
    await page.click("#stats-toggle");
    assert.notEqual(await page.textContent("#stat-audio"), "无法播放声音");
    await ipad.waitForLine(/^teardown 200$/, 30000);
  });
