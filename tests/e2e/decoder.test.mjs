// The page's decoder on real H.264 made by x264 at test time, in Debian's Chromium (which refuses
// hardware decoding here, so the software fall-back is what runs). A busy machine may make the page
// drop delta frames for the decoder queue, so these tests count frames that must reach the decoder
// exactly and drawn frames loosely; decoder_logic.test.mjs checks the exact counting rules.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { encodeTestPattern, expectedCodec, senderPackets } from "./support/h264.mjs";
import { launchBrowser, openPlayer, sleep, statusMessage, visible, waitFor, waitForText } from "./support/player_harness.mjs";

const CONFIG = 1;
const KEY = 2;
const DELTA = 3;

let browser;
let stream;
before(async () => {
  browser = await launchBrowser();
  // One key frame for the whole clip: a lost key frame would leave nothing to draw.
  stream = senderPackets(encodeTestPattern({ width: 320, height: 240, frames: 45, keyint: 300 }));
});
after(async () => {
  await browser.close();
});

const streamingStatus = statusMessage({ state: "streaming", title: "正在投屏", protocol: "Android", width: 320, height: 240,
  fps: 30, decoder: "WebCodecs（优先硬件）" });

// As the hub relays them: key frames carry the configuration in front.
async function sendFrames(hub, frames, paceMs = 20) {
  for (const frame of frames) {
    hub.sendFrame(frame.key ? KEY : DELTA, frame.ptsUs, frame.key ? Buffer.concat([stream.config, frame.data]) : frame.data);
    await sleep(paceMs);
  }
}

function totals(hub) {
  const sum = { received: 0, dropped: 0, rendered: 0 };
  for (const { detail } of hub.eventsNamed("player-stats")) {
    for (const key of Object.keys(sum)) sum[key] += detail[key];
  }
  return sum;
}

const waitForTotal = (hub, key, count) =>
  waitFor(() => totals(hub)[key] >= count, `${count} ${key} in player-stats (have ${JSON.stringify(totals(hub))})`, 20000);

async function startStreaming(player) {
  player.hub.send(streamingStatus);
  await waitForText(player.page, "#title", "正在投屏");
}

// Counts pixels that are not near-black, to tell a drawn picture from a cleared canvas.
const litPixels = (page) => page.$eval("#video", (canvas) => {
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 60) lit += 1;
  return lit;
});

test("decodes and draws the stream from its only key frame and reports the frames", async () => {
  const player = await openPlayer(browser);
  const { page, hub } = player;
  await startStreaming(player);
  hub.sendFrame(CONFIG, 0, stream.config);
  await sendFrames(hub, stream.frames, 33);

  await waitForTotal(hub, "received", stream.frames.length);
  await waitForTotal(hub, "rendered", 1);
  await sleep(2100);  // the last cycle
  const counted = totals(hub);
  assert.equal(counted.received, stream.frames.length);
  assert.ok(counted.rendered + counted.dropped <= counted.received, JSON.stringify(counted));
  const configured = hub.eventsNamed("decoder-configured").map((e) => e.detail);
  assert.ok(configured.length >= 1 && configured.every((codec) => codec === expectedCodec(stream.config)), configured);
  assert.deepEqual(hub.eventsNamed("first-frame-rendered").map((e) => e.detail), ["320x240"]);
  assert.deepEqual(hub.eventsNamed("error"), []);
  for (const { detail } of hub.eventsNamed("player-stats")) assert.deepEqual(Object.keys(detail), ["received", "dropped", "rendered", "queue", "warmupDropped", "unshown"]);
  assert.ok((await litPixels(page)) > 320 * 240 * 0.5, "the test pattern is on the canvas");

  await page.click("#stats-toggle");
  assert.match(await page.textContent("#stat-fps"), /^\d+\.\d fps$/);
  assert.notEqual(await page.textContent("#stat-fps"), "0.0 fps");
  assert.match(await page.textContent("#stats"), /^Android · 320×240 · \d+\.\d fps · —$/);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

test("a configuration without SPS is refused; nothing counts before a configuration; deltas before the key frame drop", async () => {
  const player = await openPlayer(browser);
  const { page, hub } = player;
  await startStreaming(player);
  const ppsOnly = stream.config.subarray(stream.config.indexOf(Buffer.from([0, 0, 0, 1, 0x68])));

  hub.sendFrame(DELTA, 0);  // nine bytes: no data at all
  hub.sendFrame(CONFIG, 0, ppsOnly);
  await waitForText(page, "#toast", "无法识别平板的视频编码参数");
  await hub.waitForEvent((e) => e.event === "error" && e.detail === "无法识别平板的视频编码参数", "error event");
  await sendFrames(hub, stream.frames.slice(1, 4));  // decoder not configured: not even received

  hub.sendFrame(CONFIG, 0, stream.config);
  await hub.waitForEvent((e) => e.event === "decoder-configured", "decoder-configured");
  await sendFrames(hub, stream.frames.slice(1, 3));  // before any key frame
  await sendFrames(hub, stream.frames.slice(0, 6));

  await waitForTotal(hub, "received", 8);
  await waitForTotal(hub, "rendered", 1);
  await sleep(2100);  // one more cycle: nothing further may be counted
  const counted = totals(hub);
  assert.equal(counted.received, 8);
  assert.ok(counted.dropped >= 2 && counted.rendered + counted.dropped <= 8, JSON.stringify(counted));
  await player.close();
});

test("a size change resets the decoder until the next key frame, which configures it again", async () => {
  const player = await openPlayer(browser);
  const { page, hub } = player;
  await startStreaming(player);
  await sendFrames(hub, stream.frames.slice(0, 5));  // the key frame alone configures the decoder
  await waitForTotal(hub, "received", 5);
  await waitForTotal(hub, "rendered", 1);
  const configurations = hub.eventsNamed("decoder-configured").length;

  hub.send({ ...streamingStatus, width: 240, height: 320 });
  await waitForText(page, "#toast", "屏幕方向已改变：240×320");
  assert.deepEqual(await page.$eval("#video", (c) => [c.width, c.height]), [240, 320]);
  assert.equal(await litPixels(page), 0, "the canvas is cleared");
  await sendFrames(hub, stream.frames.slice(5, 8));  // reset decoder: dropped without counting
  await sendFrames(hub, stream.frames.slice(0, 4));

  await waitForTotal(hub, "received", 9);
  await waitFor(() => hub.eventsNamed("first-frame-rendered").length === 2, "a first frame after the size change", 20000);
  assert.equal(totals(hub).received, 9);
  assert.ok(hub.eventsNamed("decoder-configured").length > configurations);
  assert.deepEqual(hub.eventsNamed("first-frame-rendered").map((e) => e.detail), ["320x240", "320x240"]);
  assert.deepEqual(await page.$eval("#video", (c) => [c.width, c.height]), [320, 240], "the frame sets the canvas size");
  await player.close();
});

test("a decoding failure shows a recovery toast and the next key frame brings the picture back", async () => {
  const player = await openPlayer(browser);
  const { page, hub } = player;
  await startStreaming(player);
  await sendFrames(hub, stream.frames.slice(0, 3));
  await waitForTotal(hub, "rendered", 1);

  const junk = Buffer.from(Array.from({ length: 400 }, (_, i) => (i * 37 + 11) & 0xff));
  hub.sendFrame(KEY, 5_000_000, Buffer.concat([stream.config, Buffer.from([0, 0, 0, 1, 0x65]), junk]));
  const failure = await hub.waitForEvent((e) => e.event === "error", "a decoder failure");
  assert.match(failure.detail, /^视频解码正在恢复：./);
  assert.equal(await page.textContent("#toast"), failure.detail);

  await sleep(2100);  // everything drawn before the failure is reported; the fresh decoder draws nothing yet
  const before = totals(hub).rendered;
  await sendFrames(hub, stream.frames.slice(0, 4));
  await waitForTotal(hub, "rendered", before + 1);
  await player.close();
});

// What the <video> of the generator track shows: pixels that are not near-black, read through a
// canvas of the test's own.
const litVideoPixels = (page) => page.$eval("#video-track", (video) => {
  const reader = document.createElement("canvas");
  Object.assign(reader, { width: video.videoWidth, height: video.videoHeight });
  if (!reader.width || !reader.height) return 0;
  const context = reader.getContext("2d");
  context.drawImage(video, 0, 0);
  const data = context.getImageData(0, 0, reader.width, reader.height).data;
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 60) lit += 1;
  return lit;
});

test("with a generator track the frames go to a video, counted as presented; a session end hides the last one", async () => {
  const player = await openPlayer(browser, { generatorTrack: true });
  const { page, hub } = player;
  assert.equal(await page.$("#video"), null, "the canvas gives way to the video");
  assert.equal(await visible(page, "#video-track"), false, "nothing shown before the first frame");
  assert.equal(await page.$eval("#video-track", (v) => v.srcObject?.getVideoTracks().length), 1,
    "the track is attached at load: a video's player made at the first frame let the first frames go by");
  await startStreaming(player);
  await sendFrames(hub, stream.frames, 33);

  await waitForTotal(hub, "received", stream.frames.length);
  await waitForTotal(hub, "rendered", 1);
  await sleep(2100);
  const counted = totals(hub);
  assert.ok(counted.rendered + counted.dropped <= counted.received, JSON.stringify(counted));
  assert.deepEqual(hub.eventsNamed("first-frame-rendered").map((e) => e.detail), ["320x240"]);
  assert.deepEqual(await page.$eval("#video-track", (v) => [v.videoWidth, v.videoHeight]), [320, 240]);
  assert.ok((await litVideoPixels(page)) > 320 * 240 * 0.5, "the test pattern is on the video");
  assert.equal(await visible(page, "#video-track"), true);

  hub.send(statusMessage({ state: "waiting" }));
  await waitFor(async () => !(await visible(page, "#video-track")), "the video hidden at the session end");
  await startStreaming(player);
  await sendFrames(hub, stream.frames.slice(0, 5));
  await waitFor(() => hub.eventsNamed("first-frame-rendered").length === 2, "a first frame of the next session", 20000);
  assert.equal(await visible(page, "#video-track"), true);
  assert.deepEqual(hub.eventsNamed("error"), []);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

// Whose canvas #video is: a canvas handed over to the picture worker has no context on the page.
const canvasOwner = (page) => page.$eval("#video", (canvas) => {
  try {
    canvas.getContext("2d");
    return "page";
  } catch (_) {
    return "worker";
  }
});

// Lit pixels of #video as it is on the screen (a handed-over canvas cannot be read from the page).
async function litPixelsOnScreen(page) {
  const png = await page.locator("#video").screenshot();
  return page.evaluate(async (base64) => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))]));
    const reader = Object.assign(document.createElement("canvas"), { width: bitmap.width, height: bitmap.height });
    const context = reader.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, reader.width, reader.height).data;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 60) lit += 1;
    return lit / (reader.width * reader.height);
  }, png.toString("base64"));
}

test("in the picture worker: the stream is decoded and drawn on the canvas the page handed over, counted, resized and ended there", async () => {
  const player = await openPlayer(browser, { pictureWorker: true });
  const { page, hub } = player;
  assert.equal(await canvasOwner(page), "worker");
  assert.deepEqual(hub.eventsNamed("picture-thread").map((e) => e.detail), ["worker"]);
  await startStreaming(player);
  hub.sendFrame(CONFIG, 0, stream.config);
  await sendFrames(hub, stream.frames, 33);

  await waitForTotal(hub, "received", stream.frames.length);
  await waitForTotal(hub, "rendered", 1);
  await sleep(2100);
  const counted = totals(hub);
  assert.equal(counted.received, stream.frames.length);
  assert.ok(counted.rendered + counted.dropped <= counted.received, JSON.stringify(counted));
  assert.deepEqual(hub.eventsNamed("first-frame-rendered").map((e) => e.detail), ["320x240"]);
  for (const { detail } of hub.eventsNamed("player-stats")) assert.deepEqual(Object.keys(detail), ["received", "dropped", "rendered", "queue", "warmupDropped", "unshown"]);
  assert.deepEqual(await page.$eval("#video", (c) => [c.dataset.width, c.dataset.height]), ["320", "240"]);
  assert.ok((await litPixelsOnScreen(page)) > 0.5, "the test pattern is on the screen");
  await page.click("#stats-toggle");
  assert.notEqual(await page.textContent("#stat-fps"), "0.0 fps", "the worker's counts reach the panel");

  hub.send({ ...streamingStatus, width: 240, height: 320 });
  await waitForText(page, "#toast", "屏幕方向已改变：240×320");
  await waitFor(async () => (await page.$eval("#video", (c) => c.dataset.width)) === "240", "the worker's canvas resized");
  await sendFrames(hub, stream.frames.slice(0, 4));
  await waitFor(() => hub.eventsNamed("first-frame-rendered").length === 2, "a first frame after the size change", 20000);

  hub.send(statusMessage({ state: "waiting" }));
  await waitForText(page, "#title", "等待设备连接");
  await page.evaluate(() => {
    document.getElementById("welcome").style.visibility = "hidden";  // it lies over the canvas
  });
  await waitFor(async () => (await litPixelsOnScreen(page)) === 0, "the canvas cleared at the session end");
  assert.deepEqual(hub.eventsNamed("error"), []);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

test("a worker that cannot decode leaves the picture with the page", async () => {
  const withoutDecoder = () => {
    const EngineWorker = window.Worker;
    window.Worker = class extends EngineWorker {
      constructor(url, options) {
        super(URL.createObjectURL(new Blob([`delete self.VideoDecoder; importScripts(${JSON.stringify(String(url))});`])), options);
      }
    };
  };
  const player = await openPlayer(browser, { pictureWorker: true, initScript: { script: withoutDecoder } });
  const { page, hub } = player;
  assert.equal(await canvasOwner(page), "page");
  assert.deepEqual(hub.eventsNamed("picture-thread").map((e) => e.detail), ["page (lacking worker's VideoDecoder)"]);
  await startStreaming(player);
  await sendFrames(hub, stream.frames.slice(0, 10));
  await waitForTotal(hub, "rendered", 1);
  assert.ok((await litPixels(page)) > 320 * 240 * 0.5, "the test pattern is on the page's canvas");
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});

