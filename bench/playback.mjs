// Playback benchmark: how many of the sender's frames reach the screen, and how late. The clips
// carry a frame counter (a row of 16 black or white blocks at the bottom left: 10 bits of frame
// number and 6 check bits); the frame's number gives its write time at the sender (the sender
// simulator writes frame n at its start + n / fps; the start is taken from the frames' arrival in
// the page (Chromium) or from the sender's "streaming" line (native window)), the first sighting
// of the number on screen gives the time it was shown.
//
//   node playback.mjs clip --size 1920x1080 --fps 30 --seconds 20 --bitrate 12M --out FILE
//   node playback.mjs chromium --sender PATH --clip FILE --size 1920x1080 --page-key KEY [--host ADDR] [--fps 30] [--seconds 20]
//       the shipped page in headless Chromium, served by the receiver host (vistrel-bench-receiver,
//       which prints KEY, the window's secret), as the page picks (the picture worker, its canvas
//       read back in the worker after every display refresh) and on the page's own thread (a
//       generator track into a <video>, read back at every frame it presents); each with the
//       statistics panel closed and open. Runs inside the benchmark's network namespace.
//   node playback.mjs figures --sightings FILE --sender-log FILE --fps 30 --frames N --label TEXT
//       figures of a run whose sightings another reader took (the native window: native_playback.sh).
//
// Prints "figure KEY=VALUE" lines and one summary line per run. Bounded: every wait has a deadline.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const E2E = path.resolve(HERE, "../tests/e2e");

// The counter's place in the clip, as fractions of the picture (kept clear of the toolbar and the
// statistics panel at the top right and of the toast at the bottom centre).
export const BAR = { widthFraction: 0.4, heightFraction: 48 / 1080, bits: 16 };
const NUMBER_BITS = 10;
const CHECK_MASK = 0x3f;

// The frame number a counter value carries, or null for a misread (the check bits disagree).
export function frameNumber(value) {
  const number = value & ((1 << NUMBER_BITS) - 1);
  const check = (value >> NUMBER_BITS) & CHECK_MASK;
  return check === (~number & CHECK_MASK) ? number : null;
}

function argument(args, name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}

function percentile(samples, p) {
  if (samples.length === 0) return NaN;
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil((p / 100) * sorted.length))) - 1];
}

function makeClip(args) {
  const [width, height] = argument(args, "--size", "1920x1080").split("x").map(Number);
  const fps = Number(argument(args, "--fps", "30"));
  const seconds = Number(argument(args, "--seconds", "20"));
  const bitrate = argument(args, "--bitrate", "12M");
  const out = argument(args, "--out");
  const barWidth = Math.round(width * BAR.widthFraction);
  const barHeight = Math.round(height * BAR.heightFraction);
  // geq on a 16×1 picture: pixel X is bit X of the value; then scaled up without smoothing.
  const value = `(N+${1 << NUMBER_BITS}*(${CHECK_MASK}-bitand(N\\,${CHECK_MASK})))`;
  const bar = `nullsrc=size=${BAR.bits}x1:rate=${fps},format=gray,geq=lum='if(bitand(${value}\\,pow(2\\,X))\\,255\\,0)'`;
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=${fps}`,
    "-f", "lavfi", "-i", bar,
    "-filter_complex", `[1]scale=${barWidth}:${barHeight}:flags=neighbor[bar];[0][bar]overlay=0:${height - barHeight},format=yuv420p`,
    "-frames:v", String(fps * seconds),
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", bitrate, "-maxrate", bitrate,
    "-bufsize", bitrate, "-g", String(fps * 2), "-bsf:v", "h264_mp4toannexb", "-f", "h264", out,
  ], { stdio: "inherit" });
}

// The start as a user sees it: the first 3 s of the stream.
const START_SECONDS = 3;

// Shown frames per second, never-shown share and sender-write→shown delays from the sightings
// (epoch ms, frame number) and the sender's start (epoch ms); with `startAt` (epoch ms: the
// approval click, or the sender's start where nobody clicks) also the time to the first picture.
export function playbackFigures({ sightings, senderStart, fps, frames, decodeAt = null, startAt = null }) {
  const firstSeen = new Map();
  for (const [at, number] of sightings) {
    if (number !== null && number < frames && !firstSeen.has(number)) firstSeen.set(number, at);
  }
  const firstPicture = Math.min(...[...firstSeen.values()].filter((at) => startAt === null || at >= startAt));
  const startFrames = Math.min(frames, START_SECONDS * fps);
  const startMissing = [];
  for (let number = 0; number < startFrames; number += 1) if (!firstSeen.has(number)) startMissing.push(number);
  const period = 1000 / fps;
  // The steady part, from 2 s in to 1 s before the end: the start (decoder set-up, first key
  // frame) is counted only in the whole run's never-shown share.
  const from = 2 * fps;
  const to = frames - fps;
  const steady = [...firstSeen].filter(([number]) => number >= from && number < to);
  const delays = steady.map(([number, at]) => at - (senderStart + number * period));
  const decodeToShown = decodeAt
    ? steady.filter(([number]) => decodeAt.has(number)).map(([number, at]) => at - decodeAt.get(number))
    : [];
  return {
    shown: firstSeen.size,
    fps: (steady.length / (to - from)) * fps,
    steadyNeverShownPercent: 100 * (1 - steady.length / (to - from)),
    neverShownPercent: 100 * (1 - firstSeen.size / frames),
    delayP50: percentile(delays, 50), delayP99: percentile(delays, 99), delayMax: percentile(delays, 100),
    decodeP50: percentile(decodeToShown, 50), decodeP99: percentile(decodeToShown, 99),
    firstPictureMs: startAt === null ? NaN : firstPicture - startAt,
    startMissing,
  };
}

// The numbers of a few frames, to tell a start's first frames from a gap later on.
const missingFrames = (numbers) => (numbers.length === 0 || numbers.length > 8 ? "" : ` (frame${numbers.length > 1 ? "s" : ""} ${numbers.join(", ")})`);

export function printFigures(key, label, figures, extra = "") {
  const f = (value) => (Number.isFinite(value) ? value.toFixed(1) : "n/a");
  console.log(`  ${label}: ${f(figures.fps)} frames/s shown, never shown ${f(figures.steadyNeverShownPercent)} % ` +
    `(whole run with its start ${f(figures.neverShownPercent)} %); ` +
    `first picture ${f(figures.firstPictureMs)} ms after the start, ${figures.startMissing.length} of the first ` +
    `${START_SECONDS} s never shown${missingFrames(figures.startMissing)}; ` +
    `sender write→shown p50 ${f(figures.delayP50)} ms, p99 ${f(figures.delayP99)} ms, max ${f(figures.delayMax)} ms` +
    (Number.isFinite(figures.decodeP99) ? `; decode→shown p50 ${f(figures.decodeP50)} ms, p99 ${f(figures.decodeP99)} ms` : "") +
    extra);
  console.log(`figure ${key}_fps=${f(figures.fps)}`);
  console.log(`figure ${key}_never_shown_percent=${f(figures.steadyNeverShownPercent)}`);
  console.log(`figure ${key}_delay_p50_ms=${f(figures.delayP50)}`);
  console.log(`figure ${key}_delay_p99_ms=${f(figures.delayP99)}`);
  console.log(`figure ${key}_first_picture_ms=${f(figures.firstPictureMs)}`);
  console.log(`figure ${key}_start_never_shown_frames=${figures.startMissing.length}`);
  if (Number.isFinite(figures.decodeP99)) {
    console.log(`figure ${key}_decode_shown_p50_ms=${f(figures.decodeP50)}`);
    console.log(`figure ${key}_decode_shown_p99_ms=${f(figures.decodeP99)}`);
  }
}

// The sender's start: the epoch ms of its "streaming" line in a log of "EPOCH_MS LINE" lines.
export function senderStartOf(logText) {
  const line = logText.split("\n").find((l) => /^\S+ streaming/.test(l));
  if (!line) throw new Error(`the sender never started streaming:\n${logText}`);
  return Number(line.split(" ")[0]);
}

function figuresFromFiles(args) {
  const sightings = fs.readFileSync(argument(args, "--sightings"), "utf8").trim().split("\n").filter(Boolean)
    .map((line) => line.split(" ").map(Number)).map(([at, value]) => [at, frameNumber(value)]);
  const senderStart = senderStartOf(fs.readFileSync(argument(args, "--sender-log"), "utf8"));
  const fps = Number(argument(args, "--fps", "30"));
  const frames = Number(argument(args, "--frames"));
  const clickAt = argument(args, "--click-at");
  const startAt = clickAt === undefined ? null : Number(clickAt);
  printFigures(argument(args, "--key"), argument(args, "--label"), playbackFigures({ sightings, senderStart, fps, frames, startAt }));
}

// Figures of several runs: "figure KEY=VALUE" lines whose key carries "_runN_"; for each figure
// without its run, the median and the spread (lowest to highest) over the runs.
function summary(text) {
  const runs = new Map();
  for (const line of text.split("\n")) {
    const match = /^figure (\S+?)_run\d+_(\S+)=(\S+)$/.exec(line);
    if (!match || !Number.isFinite(Number(match[3]))) continue;
    const key = `${match[1]}_${match[2]}`;
    if (!runs.has(key)) runs.set(key, []);
    runs.get(key).push(Number(match[3]));
  }
  for (const [key, values] of runs) {
    const sorted = [...values].sort((a, b) => a - b);
    console.log(`summary ${key}: median ${percentile(sorted, 50)}, ${sorted[0]} to ${sorted.at(-1)} over ${values.length} runs ` +
      `(${values.join(", ")})`);
  }
}

// Copies standard input to standard output, each line behind the epoch ms at which it was read.
function stampLines() {
  let pending = "";
  process.stdin.on("data", (data) => {
    const at = (performance.timeOrigin + performance.now()).toFixed(3);
    pending += data;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) process.stdout.write(`${at} ${line}\n`);
  });
}

// ---- headless Chromium ----

// Runs in the page: after every display refresh (in a task, so every draw of that refresh is on
// the canvas) reads the counter row off the canvas; times each decode() by its frame number. Where
// the page hands its canvas to its picture worker, the same reader runs in the worker, on the
// worker's canvas and decoder, and posts what it sees to the page.
export function sampler({ bar, fps }) {
  const bench = { sightings: [], decodeAt: [], reports: [], connected: false, senderStart: Infinity };
  window.__bench = bench;

  // In either scope: decode() timed, the counter read after every refresh from `canvasOf()`.
  function counterReader({ bar, fps, record, canvasOf }) {
    const now = () => performance.timeOrigin + performance.now();
    const decode = VideoDecoder.prototype.decode;
    VideoDecoder.prototype.decode = function (chunk) {
      record("decodeAt", [Math.round((chunk.timestamp * fps) / 1e6), now()]);
      return decode.call(this, chunk);
    };
    let last = -1;
    const sight = (row) => {
      let value = 0;
      for (let bit = 0; bit < bar.bits; bit += 1) {
        const x = Math.floor(((bit + 0.5) * row.length) / 4 / bar.bits);
        if ((row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2]) / 3 > 128) value |= 1 << bit;
      }
      if (value !== last) {
        record("sightings", [now(), value]);
        last = value;
      }
    };
    // From the page's own (opaque) context, asked for only once the page has made it.
    const readCanvas = (canvas) => {
      if (!canvas || canvas.width < 64) return;
      const y = Math.floor(canvas.height * (1 - bar.heightFraction / 2));
      sight(canvas.getContext("2d").getImageData(0, y, Math.floor(canvas.width * bar.widthFraction), 1).data);
    };
    const channel = new MessageChannel();
    channel.port1.onmessage = () => readCanvas(canvasOf());
    const tick = () => {
      channel.port2.postMessage(0);
      requestAnimationFrame(tick);
    };
    return { sight, start: () => requestAnimationFrame(tick) };
  }

  const pageReader = counterReader({
    bar, fps, record: (kind, entry) => bench[kind].push(entry),
    canvasOf: () => {
      const canvas = document.getElementById("video");
      return canvas && typeof canvas.getContext === "function" && !canvas.dataset.handedOver ? canvas : null;
    },
  });
  const EngineWorker = window.Worker;
  window.Worker = class extends EngineWorker {
    constructor(url, options) {
      const inWorker = `(${counterReader.toString()})({ bar: ${JSON.stringify(bar)}, fps: ${fps},
        record: (kind, entry) => self.postMessage({ kind: "bench", list: kind, entry }),
        canvasOf: () => self.__benchCanvas }).start();
        const getContext = OffscreenCanvas.prototype.getContext;
        OffscreenCanvas.prototype.getContext = function (...args) { self.__benchCanvas = this; return getContext.apply(this, args); };
        importScripts(${JSON.stringify(String(url))});`;
      super(URL.createObjectURL(new Blob([inWorker], { type: "text/javascript" })), options);
      this.addEventListener("message", ({ data }) => {
        if (data.kind === "bench") bench[data.list].push(data.entry);
      });
    }
  };
  const transfer = HTMLCanvasElement.prototype.transferControlToOffscreen;
  if (transfer) {
    HTMLCanvasElement.prototype.transferControlToOffscreen = function () {
      this.dataset.handedOver = "yes";
      return transfer.call(this);
    };
  }

  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && data.includes("websocket-open")) bench.connected = true;
    if (typeof data === "string" && data.includes("player-stats")) bench.reports.push(JSON.parse(data).detail);
    return send.call(this, data);
  };
  // The sender writes frame n at its start + n / fps and the relay adds well under a millisecond:
  // the earliest arrival less its frame's place in the schedule is the sender's start, on the
  // page's own clock (the sender's "streaming" line, read by a busy Node, comes late under load).
  const listen = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, ...rest) {
    if (type === "message") {
      listen.call(this, "message", (message) => {
        if (!(message.data instanceof ArrayBuffer) || message.data.byteLength <= 9) return;
        const view = new DataView(message.data);
        if (view.getUint8(0) === 1) return;
        const number = Math.round((Number(view.getBigUint64(1)) * fps) / 1e6);
        const start = performance.timeOrigin + performance.now() - (number * 1000) / fps;
        bench.senderStart = Math.min(bench.senderStart, start);
      });
    }
    return listen.call(this, type, listener, ...rest);
  };
  // The <video> of a generator track: the counter row of every frame it presents.
  const row = document.createElement("canvas");
  const readVideo = (video) => {
    const onFrame = (_now, metadata) => {
      const width = Math.floor(metadata.width * bar.widthFraction);
      if (width >= 16) {
        if (row.width !== width) Object.assign(row, { width, height: 1 });
        const context = row.getContext("2d", { willReadFrequently: true });
        const y = Math.floor(metadata.height * (1 - bar.heightFraction / 2));
        context.drawImage(video, 0, y, width, 1, 0, 0, width, 1);
        pageReader.sight(context.getImageData(0, 0, width, 1).data);
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };
  window.addEventListener("load", () => {
    const video = document.getElementById("video-track");
    if (video) readVideo(video);
    else pageReader.start();
  });
}

// CPU seconds (user + system) of this process's descendants, by Chromium process type.
function chromiumCpu() {
  const ticks = 100;
  const parents = new Map();
  const stats = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      stats.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / ticks);
    } catch (_) {
      // gone meanwhile
    }
  }
  const isOurs = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  const byType = { renderer: 0, gpu: 0, other: 0 };
  for (const [pid, seconds] of stats) {
    if (pid === process.pid || !isOurs(pid)) continue;
    let commandLine = "";
    try {
      commandLine = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
    } catch (_) {
      continue;
    }
    if (commandLine.includes("--type=renderer")) byType.renderer += seconds;
    else if (commandLine.includes("--type=gpu-process")) byType.gpu += seconds;
    else byType.other += seconds;
  }
  return byType;
}

function runSender({ sender, clip, host, fps, seconds }) {
  return new Promise((resolve, reject) => {
    const child = spawn(sender, [
      "--host", host, "--file", clip, "--fps", String(fps), "--duration", String(seconds), "--device-name", "bench",
    ], { stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    const stamp = (data) => {
      const at = performance.timeOrigin + performance.now();
      for (const line of String(data).split("\n").filter(Boolean)) log += `${at.toFixed(3)} ${line}\n`;
    };
    child.stdout.on("data", stamp);
    child.stderr.on("data", stamp);
    const timer = setTimeout(() => child.kill("SIGKILL"), (seconds + 60) * 1000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(log);
      else reject(new Error(`vistrel-sender exited ${code}:\n${log}`));
    });
  });
}

async function chromiumRun(browser, opts, panel, pageThread) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  // Without a canvas to hand over the page keeps the picture on its own thread: the generator track.
  if (pageThread) await page.addInitScript(() => delete HTMLCanvasElement.prototype.transferControlToOffscreen);
  await page.addInitScript(sampler, { bar: BAR, fps: opts.fps });
  await page.goto(`http://127.0.0.1:45881/${opts.pageKey}/`);
  await page.waitForFunction(() => window.__bench.connected, null, { timeout: 15000 });
  let panelShown = false;
  const opening = panel
    ? page.waitForSelector("#stats-toggle", { state: "visible", timeout: 20000 })
      .then(() => page.click("#stats-toggle"))
      .then(() => page.isVisible("#stats-panel"))
      .then((shown) => { panelShown = shown; }, () => {})
    : Promise.resolve();
  const cpuBefore = chromiumCpu();
  const senderLog = await runSender(opts);
  await opening;
  const cpuAfter = chromiumCpu();
  await page.waitForTimeout(1000);
  const bench = await page.evaluate(() => ({
    sightings: window.__bench.sightings, decodeAt: window.__bench.decodeAt, reports: window.__bench.reports,
    senderStart: window.__bench.senderStart }));
  await context.close();
  const frames = opts.fps * opts.seconds;
  const figures = playbackFigures({
    sightings: bench.sightings.map(([at, value]) => [at, frameNumber(value)]),
    senderStart: bench.senderStart, fps: opts.fps, frames,
    decodeAt: new Map(bench.decodeAt),
    // Nobody clicks here (the receiver host allows every device): the start is the sender's.
    startAt: senderStartOf(senderLog),
  });
  const cpu = (type) => (100 * (cpuAfter[type] - cpuBefore[type])) / opts.seconds;
  figures.rendererCpu = cpu("renderer");
  figures.gpuCpu = cpu("gpu");
  figures.panelShown = panelShown;
  const total = (key) => bench.reports.reduce((sum, report) => sum + report[key], 0);
  figures.reported = `page reports: ${total("received")} received, ${total("dropped")} dropped ` +
    `(${total("warmupDropped")} warming up), ${total("rendered")} shown, ${total("unshown")} decoded but never shown`;
  return figures;
}

async function chromiumBench(args) {
  const { chromium } = createRequire(path.join(E2E, "package.json"))("playwright-core");
  const { BROWSER_ARGS } = await import(path.join(E2E, "support/player_harness.mjs"));
  const opts = {
    sender: argument(args, "--sender"), clip: argument(args, "--clip"), host: argument(args, "--host", "127.0.0.1"),
    fps: Number(argument(args, "--fps", "30")), seconds: Number(argument(args, "--seconds", "20")),
    pageKey: argument(args, "--page-key", ""),
  };
  const runs = Number(argument(args, "--runs", "1"));
  const size = argument(args, "--size", "1920x1080");
  const name = size.split("x")[1] + "p";
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
  const deadline = setTimeout(() => {
    console.error("playback: gave up after its time limit");
    process.exit(1);
  }, (opts.seconds + 90) * 4 * runs * 1000);
  try {
    console.log(`playback in headless Chromium ${browser.version()}, ${path.basename(opts.clip)}, ${size} at ${opts.fps} fps, ${opts.seconds} s, ${runs} run(s) each`);
    const variants = [[false, false], [false, true], [true, false], [true, true]];
    for (const [run, [pageThread, panel]] of [...Array(runs).keys()].flatMap((r) => variants.map((v) => [r + 1, v]))) {
      const load = fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
      const figures = await chromiumRun(browser, opts, panel, pageThread);
      const key = `chromium_${name}_${pageThread ? "track_" : ""}${panel ? "panel" : "plain"}_run${run}`;
      const way = pageThread ? "page's thread, generator track" : "picture worker (as the page picks)";
      const label = `run ${run} at load ${load}, ${size}, ${way}, statistics panel ${panel ? (figures.panelShown ? "open" : "NOT open") : "closed"}`;
      printFigures(key, label, figures,
        `; renderer ${figures.rendererCpu.toFixed(0)} % CPU, GPU process ${figures.gpuCpu.toFixed(0)} %; ${figures.reported}`);
      console.log(`figure ${key}_renderer_cpu_percent=${figures.rendererCpu.toFixed(0)}`);
      console.log(`figure ${key}_gpu_cpu_percent=${figures.gpuCpu.toFixed(0)}`);
    }
  } finally {
    clearTimeout(deadline);
    await browser.close();
  }
}

// Each run's delays against ffplay's of the same clip and run: "ratio" lines per case and figure,
// every run's ratio and their median. Chromium's runs are set against the native pass's ffplay
// runs of the same number (another pass: the machine's load may differ).
function ratios(text) {
  const figures = new Map();
  for (const line of text.split("\n")) {
    const match = /^figure (\S+)=(\S+)$/.exec(line);
    if (match && Number.isFinite(Number(match[2]))) figures.set(match[1], Number(match[2]));
  }
  const cases = new Map();
  for (const [key, value] of figures) {
    const match = /^(native|chromium)_(\d+p)_(\S+)_run(\d+)_(delay_p50_ms|delay_p99_ms)$/.exec(key);
    if (!match) continue;
    const peer = figures.get(`ffplay_${match[2]}_run${match[4]}_${match[5]}`);
    if (!peer) continue;
    const name = `${match[1]}_${match[2]}_${match[3]}_${match[5]}`;
    if (!cases.has(name)) cases.set(name, []);
    cases.get(name).push(value / peer);
  }
  for (const [name, values] of cases) {
    const sorted = [...values].sort((a, b) => a - b);
    console.log(`ratio ${name} against ffplay: median ${percentile(sorted, 50).toFixed(2)}, ` +
      `${sorted[0].toFixed(2)} to ${sorted.at(-1).toFixed(2)} (${values.map((v) => v.toFixed(2)).join(", ")})`);
  }
}

// Run as a program, not imported (by the AirPlay relay benchmark and the tests).
const [command, ...rest] = process.argv[1] === fileURLToPath(import.meta.url) ? process.argv.slice(2) : [];
if (command === "clip") makeClip(rest);
else if (command === "chromium") await chromiumBench(rest);
else if (command === "figures") figuresFromFiles(rest);
else if (command === "stamp") stampLines();
else if (command === "summary") summary(fs.readFileSync(rest[0], "utf8"));
else if (command === "ratios") ratios(fs.readFileSync(rest[0], "utf8"));
else if (command !== undefined) {
  console.error("usage: playback.mjs clip|chromium|figures|stamp|summary ...");
  process.exit(2);
}
