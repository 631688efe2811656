// Page decode in headless Chromium: the shipped player page, served by the receiver host
// (vistrel-bench-receiver) and fed by the sender simulator through the real relay, with its
// VideoDecoder timed from each decode() call to the output callback of the same timestamp.
// One run per SPS variant (as the encoder wrote it; bitstream restriction stripped; restriction
// with max_num_reorder_frames 0), then the decoder's capacity: the whole clip handed to a fresh
// decoder at once. Runs inside the benchmark's network namespace (run.sh), with Debian's chromium.
//
//   node page_decode.mjs --sender PATH --clip FILE --page-key KEY [--host ADDR] [--seconds 20] [--fps 30]
//       KEY: the window's secret, which the receiver host prints
//
// Prints "figure KEY=VALUE" lines. Bounded: every wait has a deadline.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const E2E = path.resolve(HERE, "../tests/e2e");
const { chromium } = createRequire(path.join(E2E, "package.json"))("playwright-core");
const { BROWSER_ARGS } = await import(path.join(E2E, "support/player_harness.mjs"));
const { senderPackets } = await import(path.join(E2E, "support/h264.mjs"));

const VARIANTS = [
  { key: "as_is", label: "SPS as the encoder wrote it", args: [] },
  { key: "strip", label: "bitstream restriction stripped", args: ["--sps-reorder", "strip"] },
  { key: "zero", label: "restriction with max_num_reorder_frames 0", args: ["--sps-reorder", "zero"] },
];

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
  };
  const parsed = {
    sender: value("--sender"), clip: value("--clip"), host: value("--host", "127.0.0.1"),
    seconds: Number(value("--seconds", "20")), fps: Number(value("--fps", "30")), pageKey: value("--page-key", ""),
  };
  if (!parsed.sender || !parsed.clip) throw new Error("usage: page_decode.mjs --sender PATH --clip FILE --page-key KEY");
  parsed.pageUrl = `http://127.0.0.1:45881/${parsed.pageKey}/`;
  parsed.clipUrl = `${parsed.pageUrl}bench-clip.h264`;
  return parsed;
}

// Runs in the page before its own script: times every decode() to its output, keeps the page's
// own statistics reports, and leaves everything else to the page.
function instrument() {
  const bench = {
    decodeAt: new Map(), latencies: [], outputs: [], decodes: 0, reports: [], configs: [], connected: false,
  };
  window.__bench = bench;
  const Native = window.VideoDecoder;
  if (!Native) return;
  class TimedDecoder extends Native {
    constructor(init) {
      super({
        output: (frame) => {
          const now = performance.now();
          const at = bench.decodeAt.get(frame.timestamp);
          if (at !== undefined) {
            bench.latencies.push(now - at);
            bench.decodeAt.delete(frame.timestamp);
          }
          bench.outputs.push(now);
          init.output(frame);
        },
        error: init.error,
      });
    }
    configure(config) {
      bench.configs.push(`${config.codec} ${config.hardwareAcceleration}`);
      return super.configure(config);
    }
    decode(chunk) {
      bench.decodeAt.set(chunk.timestamp, performance.now());
      bench.decodes += 1;
      return super.decode(chunk);
    }
  }
  window.VideoDecoder = TimedDecoder;
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  bench.draws = [];
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const started = performance.now();
    const result = draw.apply(this, args);
    bench.draws.push(performance.now() - started);
    return result;
  };
  // Every frame message as it arrives (before the page may drop it), for the decoder-alone replay.
  bench.frames = [];
  const listen = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, ...rest) {
    if (type !== "message") return listen.call(this, type, listener, ...rest);
    return listen.call(this, type, (message) => {
      if (message.data instanceof ArrayBuffer && message.data.byteLength > 9) {
        const view = new DataView(message.data);
        const kind = view.getUint8(0);
        if (kind === 2 || kind === 3) {
          bench.frames.push({ key: kind === 2, timestamp: Number(view.getBigUint64(1)), data: message.data.slice(9) });
        }
      }
      return listener(message);
    }, ...rest);
  };
  window.__NativeVideoDecoder = Native;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const message = JSON.parse(data);
      if (message.event === "player-stats") bench.reports.push(message.detail);
      if (message.event === "websocket-open") bench.connected = true;
    } catch (_) {
      // not a report
    }
    return send.call(this, data);
  };
}

function percentile(samples, p) {
  if (samples.length === 0) return 0;
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil((p / 100) * sorted.length))) - 1];
}

// Frames per second from the times of the output callbacks.
function rate(outputs) {
  return outputs.length > 1 ? ((outputs.length - 1) * 1000) / (outputs.at(-1) - outputs[0]) : 0;
}

function runSender(opts, extra) {
  return new Promise((resolve, reject) => {
    const child = spawn(opts.sender, [
      "--host", opts.host, "--file", opts.clip, "--fps", String(opts.fps), "--duration", String(opts.seconds),
      "--loop", "--device-name", "bench", ...extra,
    ], { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (data) => { output += data; });
    child.stderr.on("data", (data) => { output += data; });
    const timer = setTimeout(() => child.kill("SIGKILL"), (opts.seconds + 60) * 1000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(output);
      else reject(new Error(`vistrel-sender exited ${code}:\n${output}`));
    });
  });
}

// Runs in the page after the stream: the frames it received handed to a fresh decoder at their
// frame rate, nothing drawn, each decode() timed to its output.
async function replayAlone(fps) {
  const frames = window.__bench.frames;
  const codecOf = (bytes) => {
    for (let i = 0; i + 7 < bytes.length; i += 1) {
      if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
        return `avc1.${[4, 5, 6].map((k) => bytes[i + k].toString(16).padStart(2, "0")).join("").toUpperCase()}`;
      }
    }
    return null;
  };
  const first = frames.findIndex((frame) => frame.key);
  if (first < 0) return { latencies: [], outputs: [], handed: 0 };
  const decodeAt = new Map();
  const latencies = [];
  const outputs = [];
  const decoder = new window.__NativeVideoDecoder({
    output: (frame) => {
      const now = performance.now();
      const at = decodeAt.get(frame.timestamp);
      if (at !== undefined) latencies.push(now - at);
      outputs.push(now);
      frame.close();
    },
    error: () => {},
  });
  decoder.configure({
    codec: codecOf(new Uint8Array(frames[first].data)), optimizeForLatency: true, hardwareAcceleration: "no-preference",
  });
  const started = performance.now();
  const period = 1000 / fps;
  for (let i = first; i < frames.length; i += 1) {
    const due = started + (i - first) * period;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    const frame = frames[i];
    decodeAt.set(frame.timestamp, performance.now());
    decoder.decode(new EncodedVideoChunk({ type: frame.key ? "key" : "delta", timestamp: frame.timestamp, data: frame.data }));
  }
  await decoder.flush();
  decoder.close();
  return { latencies, outputs, handed: frames.length - first };
}

async function decodeThroughPage(browser, opts, variant) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.goto(opts.pageUrl);
  await page.waitForFunction(() => window.__bench.connected, null, { timeout: 15000 });
  await runSender(opts, variant.args);
  await page.waitForTimeout(1500);
  const bench = await page.evaluate(() => {
    const b = window.__bench;
    return { latencies: b.latencies, outputs: b.outputs, decodes: b.decodes, reports: b.reports, configs: b.configs, draws: b.draws };
  });
  const alone = await page.evaluate(replayAlone, opts.fps);
  await context.close();

  const fps = rate(bench.outputs);
  const received = bench.reports.reduce((sum, r) => sum + r.received, 0);
  const dropped = bench.reports.reduce((sum, r) => sum + r.dropped, 0);
  const maxQueue = bench.reports.reduce((most, r) => Math.max(most, r.queue), 0);
  const result = {
    fps, p50: percentile(bench.latencies, 50), p99: percentile(bench.latencies, 99),
    max: percentile(bench.latencies, 100), frames: bench.outputs.length, decodes: bench.decodes, received, dropped,
    maxQueue, drawP50: percentile(bench.draws, 50), drawP99: percentile(bench.draws, 99),
    alone: {
      fps: rate(alone.outputs), p50: percentile(alone.latencies, 50), p99: percentile(alone.latencies, 99),
      max: percentile(alone.latencies, 100), frames: alone.outputs.length, handed: alone.handed,
    },
  };
  console.log(`  ${variant.label}: ${result.frames} frames decoded of ${result.decodes} handed over, ` +
    `${fps.toFixed(2)} frames/s; decode latency p50 ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms, ` +
    `max ${result.max.toFixed(2)} ms; drawImage p50 ${result.drawP50.toFixed(2)} ms, p99 ${result.drawP99.toFixed(2)} ms; page reports: ${received} received, ${dropped} dropped, queue at most ${maxQueue}; ` +
    `configured: ${[...new Set(bench.configs)].join(", ")}`);
  console.log(`    decoder alone, the same ${result.alone.handed} frames at ${opts.fps} frames/s, nothing drawn: ` +
    `${result.alone.frames} decoded, ${result.alone.fps.toFixed(2)} frames/s; decode latency p50 ` +
    `${result.alone.p50.toFixed(2)} ms, p99 ${result.alone.p99.toFixed(2)} ms, max ${result.alone.max.toFixed(2)} ms`);
  return result;
}

// The whole clip handed to a fresh decoder at once: how many frames per second it can decode.
async function decoderCapacity(browser, opts) {
  const stream = fs.readFileSync(opts.clip);
  const { config, frames } = senderPackets(stream, opts.fps);
  const offsets = [];
  let at = 0;
  const body = Buffer.concat(frames.map((frame) => {
    const data = frame.key ? Buffer.concat([config, frame.data]) : frame.data;
    offsets.push({ at, size: data.length, key: frame.key, ptsUs: frame.ptsUs });
    at += data.length;
    return data;
  }));
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(opts.clipUrl, (route) => route.fulfill({ body, contentType: "application/octet-stream" }));
  await page.goto(opts.pageUrl);
  const codec = `avc1.${config.subarray(5, 8).toString("hex").toUpperCase()}`;
  const result = await page.evaluate(async ({ url, offsets, codec }) => {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    let outputs = 0;
    const decoder = new VideoDecoder({ output: (frame) => { outputs += 1; frame.close(); }, error: () => {} });
    decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: "no-preference" });
    const started = performance.now();
    for (const entry of offsets) {
      decoder.decode(new EncodedVideoChunk({
        type: entry.key ? "key" : "delta", timestamp: entry.ptsUs, data: bytes.subarray(entry.at, entry.at + entry.size),
      }));
    }
    await decoder.flush();
    return { outputs, seconds: (performance.now() - started) / 1000 };
  }, { url: opts.clipUrl, offsets, codec });
  await context.close();
  const fps = result.outputs / result.seconds;
  console.log(`  capacity: ${result.outputs} of ${offsets.length} frames in ${result.seconds.toFixed(2)} s = ` +
    `${fps.toFixed(1)} frames/s`);
  return fps;
}

const opts = options();
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
const deadline = setTimeout(() => {
  console.error("page_decode: gave up after its time limit");
  process.exit(1);
}, (opts.seconds + 90) * (VARIANTS.length + 1) * 1000);
try {
  console.log(`page decode in headless Chromium ${browser.version()}, ${path.basename(opts.clip)} at ${opts.fps} fps, ` +
    `${opts.seconds} s per variant`);
  for (const variant of VARIANTS) {
    const r = await decodeThroughPage(browser, opts, variant);
    const key = `decode_${variant.key}`;
    console.log(`figure ${key}_fps=${r.fps.toFixed(2)}`);
    console.log(`figure ${key}_latency_p50_ms=${r.p50.toFixed(2)}`);
    console.log(`figure ${key}_latency_p99_ms=${r.p99.toFixed(2)}`);
    console.log(`figure ${key}_frames=${r.frames}`);
    console.log(`figure ${key}_received=${r.received}`);
    console.log(`figure ${key}_dropped=${r.dropped}`);
    console.log(`figure ${key}_max_queue=${r.maxQueue}`);
    console.log(`figure ${key}_draw_p50_ms=${r.drawP50.toFixed(2)}`);
    console.log(`figure ${key}_alone_fps=${r.alone.fps.toFixed(2)}`);
    console.log(`figure ${key}_alone_latency_p50_ms=${r.alone.p50.toFixed(2)}`);
    console.log(`figure ${key}_alone_latency_p99_ms=${r.alone.p99.toFixed(2)}`);
    console.log(`figure ${key}_alone_frames=${r.alone.frames}`);
    console.log(`figure ${key}_alone_handed=${r.alone.handed}`);
  }
  console.log(`figure decode_capacity_fps=${(await decoderCapacity(browser, opts)).toFixed(1)}`);
} finally {
  clearTimeout(deadline);
  await browser.close();
}
