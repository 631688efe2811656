// The page's frame handling against a scripted VideoDecoder: codec strings, what is counted and
// dropped, the timestamp, failures and the hardware-to-software fall-back, all exactly.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPlayer, statusMessage, visible, waitFor, waitForText } from "./support/player_harness.mjs";

const CONFIG = 1;
const KEY = 2;
const DELTA = 3;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// Runs in the page: a VideoDecoder whose queue, failures and output the test drives.
function scriptedDecoder({ absent }) {
  if (absent) {
    delete window.VideoDecoder;
    return;
  }
  const fake = { decoders: [], probes: [], frames: [], queue: 0, configureThrows: null, decodeThrows: null };
  class ScriptedVideoDecoder {
    constructor(init) {
      this.init = init;
      this.state = "unconfigured";
      this.configs = [];
      this.chunks = [];
      fake.decoders.push(this);
    }
    get decodeQueueSize() {
      return this.state === "configured" ? fake.queue : 0;
    }
    configure(config) {
      // The page's load-time probe, which only warms up the engine, is kept apart.
      if (config.codec === "avc1.4D4028" && this.configs.length === 0) {
        fake.decoders.splice(fake.decoders.indexOf(this), 1);
        fake.probes.push(this);
      }
      if (fake.configureThrows) throw new TypeError(fake.configureThrows);
      this.configs.push({ ...config });
      this.state = "configured";
    }
    decode(chunk) {
      if (this.state !== "configured") throw new DOMException("not configured", "InvalidStateError");
      if (fake.decodeThrows) throw new DOMException(fake.decodeThrows, "DataError");
      this.chunks.push({ type: chunk.type, timestamp: chunk.timestamp, bytes: chunk.byteLength });
    }
    reset() {
      this.state = "unconfigured";
    }
    close() {
      this.state = "closed";
    }
    fail(message) {
      this.state = "closed";
      this.init.error(new DOMException(message, "OperationError"));
    }
    // An opaque grey frame of the given level; the test keeps it to see when the page closes it.
    emit(width, height, level = 200) {
      const pixels = new Uint8Array(width * height * 4).fill(level);
      for (let i = 3; i < pixels.length; i += 4) pixels[i] = 255;
      const frame = new VideoFrame(pixels, { format: "RGBA", codedWidth: width, codedHeight: height, timestamp: 0 });
      fake.frames.push(frame);
      this.init.output(frame);
    }
  }
  Object.defineProperty(window, "VideoDecoder", { value: ScriptedVideoDecoder, configurable: true, writable: true });
  Object.defineProperty(window, "__fakeDecoder", { value: fake });
}

const decoderState = (page) => page.evaluate(() => window.__fakeDecoder.decoders.map((d) => ({
  state: d.state, configs: d.configs, chunks: d.chunks })));
const setFake = (page, fields) => page.evaluate((f) => Object.assign(window.__fakeDecoder, f), fields);
const onDecoder = (page, index, call, ...args) =>
  page.evaluate(([i, name, rest]) => window.__fakeDecoder.decoders[i][name](...rest), [index, call, args]);

const SPS = [0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40];
const PPS = [0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80];
const IDR = [0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33];
const SLICE = [0, 0, 0, 1, 0x41, 0x9a, 0x22, 0x11];
const bytes = (...parts) => Buffer.from(parts.flat());

async function openScripted(options = {}) {
  const player = await openPlayer(browser, { clock: true, initScript: { script: scriptedDecoder, arg: { absent: false } }, ...options });
  await player.page.clock.pauseAt((await player.page.evaluate(() => Date.now())) + 1000);
  await showStreaming(player);
  return player;
}

async function showStreaming(player) {
  player.hub.send(statusMessage({ state: "streaming", title: "正在投屏", protocol: "Android", width: 64, height: 48 }));
  await waitForText(player.page, "#title", "正在投屏");
}

// Hub messages are handled in order: once the marker is rendered, every frame before it was handled.
let markers = 0;
async function handled(player) {
  markers += 1;
  player.hub.send({ kind: "stream-stats", decoder: `marker-${markers}` });
  await waitForText(player.page, "#stat-decoder", `marker-${markers}`);
}

// A closed VideoFrame has no format any more.
const openFrames = (page) => page.evaluate(() => window.__fakeDecoder.frames.map((frame) => frame.format !== null));
const canvasLevel = (page) => page.$eval("#video", (canvas) => canvas.getContext("2d").getImageData(1, 1, 1, 1).data[0]);
// Playwright's clock drives animation frames too: this lets the page reach its next display refresh.
const nextRefresh = (page) => page.clock.runFor(16);
// Refreshes come every 16 ms of the page's clock, counted from when the clock was installed: this
// puts the clock `phase` ms past one, so how long a frame waits for its refresh does not depend on
// how long the test took to get here.
async function refreshPhase(page, phase) {
  await page.clock.runFor(1);  // whole milliseconds from here on
  const now = await page.evaluate(() => performance.now());
  await page.clock.runFor((phase - (now % 16) + 16) % 16);
}
const keyFrameRequests = (hub) => hub.eventsNamed("key-frame-request").length;

async function nextStats(player) {
  const count = player.hub.eventsNamed("player-stats").length;
  await player.page.clock.runFor(2000);
  await waitFor(() => player.hub.eventsNamed("player-stats").length > count, "player-stats");
  return player.hub.eventsNamed("player-stats").at(-1).detail;
}

const probeState = (page) => page.evaluate(() => window.__fakeDecoder.probes.map((d) => ({
  state: d.state, configs: d.configs, chunks: d.chunks.map(({ type }) => type) })));
const onProbe = (page, call, ...args) => page.evaluate(([name, rest]) => window.__fakeDecoder.probes[0][name](...rest), [call, args]);
const canvasSize = (page) => page.$eval("#video", (canvas) => [canvas.width, canvas.height]);

test("at load a probe decoder decodes a key frame, whose picture the canvas draws at refreshes for a while and then "
  + "drops; the probe is closed again and reports nothing", async () => {
  const player = await openPlayer(browser, { clock: true, initScript: { script: scriptedDecoder, arg: { absent: false } } });
  const { page, hub } = player;
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  assert.deepEqual((await probeState(page)).map(({ configs, chunks }) => ({ configs, chunks })), [{ chunks: ["key"],
    configs: [{ codec: "avc1.4D4028", optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" }] }]);
  await onProbe(page, "emit", 64, 48, 90);
  await onProbe(page, "emit", 64, 48, 30);  // only the first picture is drawn
  assert.deepEqual(await openFrames(page), [true, false]);
  assert.deepEqual(await canvasSize(page), [64, 48]);
  await page.evaluate(() => document.getElementById("video").getContext("2d").clearRect(0, 0, 64, 48));
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 90, "drawn again at the next refresh");
  hub.send(statusMessage({ title: "AirPlay 接收模块启动失败" }));  // the waiting screen changes
  await waitForText(page, "#title", "AirPlay 接收模块启动失败");
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 90, "a waiting status leaves the warm-up to go on");
  for (let refresh = 0; refresh < 30; refresh += 1) await nextRefresh(page);
  assert.deepEqual(await canvasSize(page), [0, 0], "then the canvas is as it was at load");
  assert.deepEqual(await openFrames(page), [false, false]);
  await page.clock.runFor(1000);
  assert.equal((await probeState(page))[0].state, "closed");
  assert.deepEqual((await decoderState(page)).map((d) => d.state), ["unconfigured"], "the page's own decoder waits for the stream");
  assert.deepEqual(hub.eventsNamed("decoder-configured"), []);
  assert.deepEqual(hub.eventsNamed("first-frame-rendered"), [], "the warm-up is no stream's picture");
  await player.close();
});

test("a stream ends the warm-up at once; its picture is not dropped after", async () => {
  const player = await openPlayer(browser, { clock: true, initScript: { script: scriptedDecoder, arg: { absent: false } } });
  const { page, hub } = player;
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await onProbe(page, "emit", 32, 32, 90);
  await showStreaming(player);
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  hub.sendFrame(KEY, 0, bytes(IDR));
  await handled(player);
  await onDecoder(page, 0, "emit", 64, 48, 150);
  assert.deepEqual(await openFrames(page), [false, true], "the warm-up picture is closed");
  for (let refresh = 0; refresh < 40; refresh += 1) await nextRefresh(page);
  assert.deepEqual(await canvasSize(page), [64, 48]);
  assert.equal(await canvasLevel(page), 150);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

test("without VideoDecoder the page says so and ignores frames", async () => {
  const player = await openPlayer(browser, { initScript: { script: scriptedDecoder, arg: { absent: true } } });
  const { page, hub } = player;
  assert.deepEqual(hub.eventsNamed("websocket-open").map((e) => e.detail), ["VideoDecoder=false; secure=true; decoder=missing"]);
  assert.equal(await page.textContent("#toast"), "当前系统无法启用视频解码，请更新 Microsoft Edge WebView2 Runtime");
  assert.equal(await visible(page, "#toast"), true);
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  hub.sendFrame(KEY, 0, bytes(SPS, PPS, IDR));
  hub.send(statusMessage({ title: "帧之后" }));
  await waitForText(page, "#title", "帧之后");
  assert.deepEqual(hub.eventsNamed("decoder-configured"), []);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

describe("codec string from the configuration", () => {
  const cases = [
    { name: "three-byte start code", data: [0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40], codec: "avc1.42C01F" },
    { name: "four-byte start code, upper-case digits", data: [0, 0, 0, 1, 0x67, 0x64, 0x0a, 0xbc, 0x11, 0x22, 0x33], codec: "avc1.640ABC" },
    { name: "reference bits in the NAL header", data: [0, 0, 0, 1, 0x27, 0x4d, 0x40, 0x1e, 0x11, 0x22, 0x33], codec: "avc1.4D401E" },
    { name: "SPS after a PPS", data: [...PPS, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0x2b, 0x40], codec: "avc1.640028" },
    { name: "SPS start code within the last seven bytes", data: [...PPS, 1, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f], codec: null },
    { name: "no SPS at all", data: [...PPS, ...IDR], codec: null },
    { name: "no start code", data: [0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 0, 0], codec: null },
  ];

  test("every configuration message configures anew; one without SPS leaves the decoder as it was", async () => {
    const player = await openScripted();
    const { page, hub } = player;
    const expected = [];
    const outcomes = () => hub.eventsNamed("decoder-configured").length + hub.eventsNamed("error").length;
    for (const { name, data, codec } of cases) {
      const before = outcomes();
      const errors = hub.eventsNamed("error").length;
      hub.sendFrame(CONFIG, 0, Buffer.from(data));
      await waitFor(() => outcomes() > before, `the outcome of ${name}`);
      if (codec) expected.push(codec);
      assert.deepEqual(hub.eventsNamed("decoder-configured").map((e) => e.detail), expected, name);
      assert.equal(hub.eventsNamed("error").length, errors + (codec ? 0 : 1), name);
      if (!codec) assert.equal(await page.textContent("#toast"), "无法识别平板的视频编码参数", name);
    }
    const [decoder] = await decoderState(page);
    assert.equal(decoder.state, "configured");
    assert.deepEqual(decoder.configs.map((c) => c.codec), expected);
    assert.deepEqual(decoder.configs[0], { codec: "avc1.42C01F", optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" });
    await player.close();
  });
});

test("frames are counted from a configured decoder; deltas wait for a key frame and, once the decoder is warm, for a short queue", async () => {
  const player = await openScripted();
  const { page, hub } = player;
  hub.sendFrame(DELTA, 1, bytes(SLICE));  // no configuration yet: not counted
  hub.sendFrame(DELTA, 2);  // nine bytes: ignored
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  hub.sendFrame(DELTA, 3, bytes(SLICE));
  hub.sendFrame(DELTA, 4, bytes(SLICE));
  hub.sendFrame(KEY, 0x0123456789ab, bytes(SPS, PPS, IDR));
  hub.sendFrame(DELTA, 0x0123456789ab + 33333, bytes(SLICE));
  await handled(player);
  let [decoder] = await decoderState(page);
  assert.deepEqual(decoder.chunks, [
    { type: "key", timestamp: 0x0123456789ab, bytes: SPS.length + PPS.length + IDR.length },
    { type: "delta", timestamp: 0x0123456789ab + 33333, bytes: SLICE.length },
  ]);
  // Lost before the decoder was warm; the two drops of one wait ask the sender for a key frame once.
  assert.deepEqual(await nextStats(player), { received: 4, dropped: 2, rendered: 0, queue: 0, warmupDropped: 2, unshown: 0 });
  assert.equal(keyFrameRequests(hub), 1);

  // Warming up after a configuration, the decoder may fall behind without a drop until a frame
  // comes out with its queue caught up.
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  await setFake(page, { queue: 4 });
  hub.sendFrame(KEY, 4, bytes(SPS, PPS, IDR));
  hub.sendFrame(DELTA, 5, bytes(SLICE));
  await handled(player);
  await onDecoder(page, 0, "emit", 64, 48);
  hub.sendFrame(DELTA, 6, bytes(SLICE));
  await handled(player);
  await setFake(page, { queue: 3 });
  await onDecoder(page, 0, "emit", 64, 48);
  await setFake(page, { queue: 4 });
  hub.sendFrame(DELTA, 10, bytes(SLICE));
  hub.sendFrame(KEY, 11, bytes(SPS, PPS, IDR));
  await handled(player);
  await setFake(page, { queue: 3 });
  hub.sendFrame(DELTA, 12, bytes(SLICE));
  await handled(player);
  [decoder] = await decoderState(page);
  assert.deepEqual(decoder.chunks.slice(2).map((c) => [c.type, c.timestamp]),
    [["key", 4], ["delta", 5], ["delta", 6], ["key", 11], ["delta", 12]]);
  assert.deepEqual(await nextStats(player), { received: 6, dropped: 1, rendered: 2, queue: 3, warmupDropped: 0, unshown: 0 });
  assert.equal(keyFrameRequests(hub), 2);

  // A warm-up that never catches up ends a second after the configuration all the same.
  const reportsBefore = hub.eventsNamed("player-stats").length;
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  await setFake(page, { queue: 4 });
  hub.sendFrame(KEY, 20, bytes(SPS, PPS, IDR));
  hub.sendFrame(DELTA, 21, bytes(SLICE));
  await handled(player);
  await page.clock.runFor(1000);
  hub.sendFrame(DELTA, 22, bytes(SLICE));
  await handled(player);
  await setFake(page, { queue: 3 });
  const reconfigured = (await decoderState(page))[0];
  assert.deepEqual(reconfigured.chunks.slice(7).map((c) => [c.type, c.timestamp]), [["key", 20], ["delta", 21]]);
  await nextStats(player);  // the second may have ended a cycle: the counts are summed over both
  const counted = { received: 0, dropped: 0, warmupDropped: 0 };
  for (const { detail } of hub.eventsNamed("player-stats").slice(reportsBefore)) {
    for (const key of Object.keys(counted)) counted[key] += detail[key];
  }
  assert.deepEqual(counted, { received: 3, dropped: 1, warmupDropped: 0 });
  assert.equal(keyFrameRequests(hub), 3);

  hub.sendFrame(KEY, 23, bytes(SPS, PPS, IDR));
  await handled(player);
  await setFake(page, { decodeThrows: "bad chunk" });
  hub.sendFrame(DELTA, 24, bytes(SLICE));
  await handled(player);
  assert.equal(await page.textContent("#toast"), "视频帧处理失败：bad chunk");
  await hub.waitForEvent((e) => e.event === "error" && e.detail === "视频帧处理失败：bad chunk", "error event");
  assert.deepEqual(await nextStats(player), { received: 2, dropped: 1, rendered: 0, queue: 3, warmupDropped: 0, unshown: 0 });
  assert.equal(keyFrameRequests(hub), 4);

  // A cycle without frames reports nothing.
  const reports = hub.eventsNamed("player-stats").length;
  await page.clock.runFor(4000);
  await handled(player);
  assert.equal(hub.eventsNamed("player-stats").length, reports);
  await player.close();
});

test("a configuration that throws at once is shown and not reported as configured", async () => {
  const player = await openScripted();
  const { page, hub } = player;
  await setFake(page, { configureThrows: "codec not accepted" });
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  hub.sendFrame(KEY, 5, bytes(SPS, PPS, IDR));
  await handled(player);
  assert.equal(await page.textContent("#toast"), "视频解码器配置失败：codec not accepted");
  assert.deepEqual(hub.eventsNamed("decoder-configured"), []);
  const [decoder] = await decoderState(page);
  assert.deepEqual([decoder.state, decoder.chunks], ["unconfigured", []]);
  await player.close();
});

test("hardware refused before any frame: software takes over with the same frames, and keeps the codec", async () => {
  const player = await openScripted();
  const { page, hub } = player;
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  hub.sendFrame(KEY, 100, bytes(SPS, PPS, IDR));
  hub.sendFrame(DELTA, 200, bytes(SLICE));
  await handled(player);
  await onDecoder(page, 0, "fail", "Unsupported configuration.");
  await handled(player);

  const decoders = await decoderState(page);
  assert.equal(decoders.length, 2);
  assert.equal(decoders[0].state, "closed");
  assert.deepEqual(decoders[1].configs.map((c) => c.hardwareAcceleration), ["no-preference"]);
  assert.deepEqual(decoders[1].chunks, decoders[0].chunks);
  assert.deepEqual(hub.eventsNamed("error"), [], "a refused preference is no failure");
  assert.deepEqual(hub.eventsNamed("decoder-configured").map((e) => e.detail), ["avc1.42C01F", "avc1.42C01F"]);

  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  await handled(player);
  const [, software] = await decoderState(page);
  assert.deepEqual(software.configs.map((c) => c.hardwareAcceleration), ["no-preference", "no-preference"]);
  await player.close();
});

test("a failing decoder is replaced; the next key frame configures the new one", async () => {
  const player = await openScripted();
  const { page, hub } = player;
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  hub.sendFrame(KEY, 100, bytes(SPS, PPS, IDR));
  await handled(player);
  await onDecoder(page, 0, "emit", 64, 48);  // a drawn frame proves the configuration
  await nextRefresh(page);
  await hub.waitForEvent((e) => e.event === "first-frame-rendered" && e.detail === "64x48", "first-frame-rendered");

  await onDecoder(page, 0, "fail", "Decoding error.");
  await waitForText(page, "#toast", "视频解码正在恢复：Decoding error.");
  hub.sendFrame(DELTA, 200, bytes(SLICE));  // the new decoder is not configured: not counted
  hub.sendFrame(KEY, 300, bytes(SPS, PPS, IDR));
  hub.sendFrame(DELTA, 400, bytes(SLICE));
  await handled(player);
  const decoders = await decoderState(page);
  assert.equal(decoders.length, 2);
  assert.deepEqual(decoders[1].configs.map((c) => c.hardwareAcceleration), ["prefer-hardware"]);
  assert.deepEqual(decoders[1].chunks.map((c) => [c.type, c.timestamp]), [["key", 300], ["delta", 400]]);
  assert.deepEqual(await nextStats(player), { received: 3, dropped: 0, rendered: 1, queue: 0, warmupDropped: 0, unshown: 0 });
  await player.close();
});

test("drawing shows one frame per display refresh, oldest first, one that finds none waiting drawn as it comes; "
  + "frames that waited too long, or too many, close unshown", async () => {
  const player = await openScripted();
  const { page, hub } = player;
  hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
  for (const [type, pts] of [[KEY, 0], [DELTA, 1], [DELTA, 2], [DELTA, 3]]) hub.sendFrame(type, pts, bytes(type === KEY ? IDR : SLICE));
  await handled(player);

  // The frames of the warm-up come out together; each waits for a refresh of its own, and the
  // stream's first holds the canvas for two.
  for (const level of [40, 120, 220]) await onDecoder(page, 0, "emit", 64, 48, level);
  assert.deepEqual(await openFrames(page), [true, true, true]);
  assert.deepEqual(hub.eventsNamed("first-frame-rendered"), [], "nothing is drawn between refreshes");
  for (const level of [40, 40, 120, 220]) {
    await nextRefresh(page);
    assert.equal(await canvasLevel(page), level);
  }
  await hub.waitForEvent((e) => e.event === "first-frame-rendered" && e.detail === "64x48", "first-frame-rendered");
  assert.deepEqual(await openFrames(page), [false, false, false], "a drawn frame is closed at once");
  await nextRefresh(page);  // a refresh without a new frame draws nothing
  assert.equal(await canvasLevel(page), 220);

  // Past the warm-up a frame that finds none waiting is drawn as it comes, and the next refresh
  // paints it; the ones behind it wait for a refresh each. Arriving 12 ms past a refresh, the third
  // in line has waited 55 ms at its turn, more than the 40 ms a frame may wait: it gives way to the
  // newest.
  await refreshPhase(page, 12);
  for (const level of [10, 20, 30, 60, 90]) await onDecoder(page, 0, "emit", 64, 48, level);
  assert.equal(await canvasLevel(page), 10, "drawn as it came");
  assert.deepEqual((await openFrames(page)).slice(3), [false, true, true, true, true]);
  for (const level of [10, 20, 30, 90]) {
    await nextRefresh(page);
    assert.equal(await canvasLevel(page), level);
  }
  // A frame that comes before the refresh after one drawn at a refresh waits for that refresh.
  await onDecoder(page, 0, "emit", 64, 48, 95);
  assert.equal(await canvasLevel(page), 90);
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 95);
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 95);
  // At most four wait: the oldest gives way.
  for (const level of [100, 101, 102, 103, 104, 105]) await onDecoder(page, 0, "emit", 64, 48, level);
  assert.deepEqual((await openFrames(page)).slice(-6), [false, false, true, true, true, true]);
  await nextRefresh(page);
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 102);
  await page.clock.fastForward(200);  // a stall of the page: the frames that waited through it give way to the newest
  assert.equal(await canvasLevel(page), 105);
  assert.deepEqual((await openFrames(page)).slice(-4), [false, false, false, false]);
  // Unshown frames were decoded fine: they are no drops, so the bitrate is left alone.
  assert.deepEqual(await nextStats(player), { received: 4, dropped: 0, rendered: 11, queue: 0, warmupDropped: 0, unshown: 4 });
  await page.click("#stats-toggle");
  assert.equal(await page.textContent("#stat-fps"), "5.5 fps", "the panel counts frames shown");
  assert.equal(await page.textContent("#stat-unshown"), "4");

  // A frame parked when the stream ends is closed and never drawn.
  await onDecoder(page, 0, "emit", 64, 48, 10);
  hub.send(statusMessage({ title: "已断开" }));
  await waitForText(page, "#title", "已断开");
  assert.deepEqual((await openFrames(page)).at(-1), false);
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 0, "the canvas stays cleared");

  // The next stream's first frame holds the canvas for two refreshes again.
  const startNextStream = async () => {
    await showStreaming(player);
    hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
    hub.sendFrame(KEY, 0, bytes(IDR));
    await handled(player);
  };
  await startNextStream();
  for (const level of [50, 70]) await onDecoder(page, 0, "emit", 64, 48, level);
  for (const level of [50, 50, 70]) {
    await nextRefresh(page);
    assert.equal(await canvasLevel(page), level);
  }

  // A first frame that comes alone, from a decoder that has caught up: the frames that wait behind
  // its slow paint are still the stream's start, and every one of them is shown.
  hub.send(statusMessage({ title: "已断开" }));
  await waitForText(page, "#title", "已断开");
  await startNextStream();
  await onDecoder(page, 0, "emit", 64, 48, 150);
  await nextRefresh(page);
  assert.equal(await canvasLevel(page), 150);
  for (const level of [160, 170, 180]) await onDecoder(page, 0, "emit", 64, 48, level);
  await page.clock.fastForward(100);
  const shown = [];
  for (let refresh = 0; refresh < 6; refresh += 1) {
    await nextRefresh(page);
    shown.push(await canvasLevel(page));
  }
  assert.deepEqual([...new Set(shown)], [160, 170, 180]);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

describe("a frame lost before decoding", () => {
  const losses = [
    { name: "dropped for a full decoder queue", before: { queue: 4 }, after: { queue: 0 }, toast: null },
    { name: "refused by the decoder", before: { decodeThrows: "bad chunk" }, after: { decodeThrows: null }, toast: "视频帧处理失败：bad chunk" },
  ];
  for (const { name, before, after: restore, toast } of losses) {
    test(`${name}: the sender is asked for a key frame at once, and the delta frames after it wait for one`, async () => {
      const player = await openScripted();
      const { page, hub } = player;
      hub.sendFrame(CONFIG, 0, bytes(SPS, PPS));
      hub.sendFrame(KEY, 10, bytes(SPS, PPS, IDR));
      hub.sendFrame(DELTA, 11, bytes(SLICE));
      await handled(player);
      await onDecoder(page, 0, "emit", 64, 48);  // warm: what follows is no start-up loss
      await setFake(page, before);
      hub.sendFrame(DELTA, 12, bytes(SLICE));  // lost
      await handled(player);
      assert.equal(keyFrameRequests(hub), 1);
      await setFake(page, restore);
      hub.sendFrame(DELTA, 13, bytes(SLICE));
      hub.sendFrame(DELTA, 14, bytes(SLICE));
      await handled(player);
      assert.equal(keyFrameRequests(hub), 1, "asked once for the wait");
      assert.deepEqual(await nextStats(player), { received: 5, dropped: 3, rendered: 1, queue: 0, warmupDropped: 0, unshown: 0 });
      if (toast) assert.equal(await page.textContent("#toast"), toast);

      hub.sendFrame(DELTA, 15, bytes(SLICE));  // still waiting a cycle later: asked again
      await handled(player);
      assert.equal(keyFrameRequests(hub), 2);
      hub.sendFrame(KEY, 16, bytes(SPS, PPS, IDR));
      hub.sendFrame(DELTA, 17, bytes(SLICE));
      await handled(player);
      const [decoder] = await decoderState(page);
      assert.deepEqual(decoder.chunks.map((c) => [c.type, c.timestamp]), [["key", 10], ["delta", 11], ["key", 16], ["delta", 17]]);
      assert.deepEqual(hub.eventsNamed("key-frame-request").map((e) => e.detail), ["", ""]);
      await player.close();
    });
  }
});
