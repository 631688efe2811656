// Statistics label, panel and bitrate text, fed by status and stream-statistics messages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openPlayer, statusMessage, waitFor, waitForText } from "./support/player_harness.mjs";

let browser;
let player;
before(async () => {
  browser = await launchBrowser();
  player = await openPlayer(browser);
});
after(async () => {
  await player.close();
  await browser.close();
});

const panel = () => player.page.$$eval("#stats-panel > *", (cells) => cells.map((c) => c.textContent));
const values = async () => (await panel()).filter((_, i) => i % 2 === 1);
let marker = 0;
// Sends a stream-stats message and waits until the page has rendered it.
async function sendStats(fields) {
  marker += 1;
  player.hub.send({ kind: "stream-stats", ...fields, decoder: `${fields.decoder ?? "WebCodecs（优先硬件）"}#${marker}` });
  await waitFor(async () => (await player.page.textContent("#stat-decoder")).endsWith(`#${marker}`), "stream-stats");
}

test("the panel lists its nine rows, empty at first", async () => {
  assert.deepEqual(await panel(), ["连接方式", "—", "分辨率", "—", "实际帧率", "—", "实时码率", "—",
    "丢帧 / 队列", "—", "解码未显示", "—", "网络往返延迟", "—", "解码通道", "—", "声音", "—"]);
});

test("bitrate text: Mbps from one million up, whole Kbps below, a dash for nothing", async () => {
  const cases = [
    [0, "—"], [undefined, "—"], [null, "—"], ["8000000", "—"], [499, "0 Kbps"], [500, "1 Kbps"],
    [128000, "128 Kbps"], [999499, "999 Kbps"], [999500, "1000 Kbps"], [1000000, "1.00 Mbps"],
    [8250000, "8.25 Mbps"], [24000000, "24.00 Mbps"],
  ];
  for (const [bitrate, shown] of cases) {
    await sendStats({ protocol: "Android", bitrate });
    assert.equal(await player.page.textContent("#stat-bitrate"), shown, `bitrate ${JSON.stringify(bitrate)}`);
  }
});

test("Android and AirPlay statistics fill the panel and the label", async () => {
  const { page, hub } = player;
  hub.send(statusMessage({ state: "streaming", title: "正在投屏", protocol: "Android", width: 1920, height: 1080, fps: 30 }));
  await waitForText(page, "#stats", "1920×1080 · 30 fps");
  await page.click("#stats-toggle");

  await sendStats({ protocol: "Android", width: 1920, height: 1080, fps: 30, bitrate: 8000000,
    configuredBitrate: 8000000, latencyMs: 12.345 });
  assert.deepEqual(await values(), ["Android", "1920 × 1080", "0.0 fps", "8.00 Mbps", "0 / 0", "0", "12.3 ms",
    `WebCodecs（优先硬件）#${marker}`, "—"]);
  assert.equal(await page.textContent("#stats"), "Android · 1920×1080 · 0.0 fps · 8.00 Mbps");

  // A zero size in the statistics falls back to the status; latency 0 is a measurement.
  await sendStats({ width: 0, height: 0, latencyMs: 0 });
  assert.equal(await page.textContent("#stat-resolution"), "1920 × 1080");
  assert.equal(await page.textContent("#stat-latency"), "0.0 ms");

  await sendStats({ protocol: "AirPlay", width: 2048, height: 1536, fps: 59.94, bitrate: 6000000, latencyMs: -1,
    decoder: "GStreamer / D3D11" });
  assert.deepEqual(await values(), ["AirPlay", "2048 × 1536", "59.9 fps", "6.00 Mbps", "—", "—", "—",
    `GStreamer / D3D11#${marker}`, "—"]);
  assert.equal(await page.textContent("#stats"), "AirPlay · 2048×1536 · 59.9 fps · 6.00 Mbps");

  await page.click("#stats-toggle");
  assert.equal(await page.isVisible("#stats-panel"), false);
  await page.click("#stats-toggle");
  assert.equal(await page.isVisible("#stats-panel"), true);

  // Leaving the stream forgets the server's figures and hides the panel.
  hub.send(statusMessage({ title: "等待设备连接" }));
  await waitForText(page, "#title", "等待设备连接");
  assert.equal(await page.isVisible("#stats-panel"), false);
  await sendStats({ bitrate: 0 });
  assert.deepEqual((await values()).slice(0, 4), ["—", "—", "0.0 fps", "—"]);
  assert.deepEqual(player.pageErrors, []);
});

// A sound message: rate (u32, big-endian), channels, then 16-bit little-endian samples.
const soundPayload = (rate, channels, frames) => {
  const payload = Buffer.alloc(5 + 2 * channels * frames);
  payload.writeUInt32BE(rate, 0);
  payload.writeUInt8(channels, 4);
  for (let i = 0; i < channels * frames; i += 1) payload.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), 5 + 2 * i);
  return payload;
};

test("an AirPlay stream's sound: its format in the music view and the panel, gone once the stream ends", async () => {
  const { page, hub } = player;
  for (const [rate, channels, shown] of [[44100, 2, "PCM 44.1 kHz 立体声"], [48000, 1, "PCM 48.0 kHz 单声道"]]) {
    hub.send(statusMessage({ state: "streaming", title: "正在接收 <b>iPad</b>", deviceName: "<b>iPad</b>",
      protocol: "AirPlay", width: 0, height: 0 }));
    await waitForText(page, "#title", "正在接收 <b>iPad</b>");
    hub.sendFrame(5, 0, Buffer.from([0xc1, 0x70, 0, 0]));
    // Sound for two seconds as a sender sends it, with no picture: the music view comes.
    let n = 0;
    const sending = setInterval(() => hub.sendFrame(4, 1000000 + 8000 * n++, soundPayload(rate, channels, 352)), 8);
    try {
      await page.locator("#now-playing").waitFor({ state: "visible", timeout: 5000 });
    } finally {
      clearInterval(sending);
    }
    assert.equal(await page.textContent("#now-playing-device"), "<b>iPad</b>");
    assert.equal(await page.textContent("#now-playing-format"), shown);
    // The panel shows the format, or that this browser has no sound output (headless may have none).
    assert.ok([shown, "无法播放声音"].includes(await page.textContent("#stat-audio")));
    hub.send(statusMessage({ title: "等待设备连接" }));
    await page.locator("#now-playing").waitFor({ state: "hidden", timeout: 5000 });
    assert.notEqual(await page.textContent("#stat-audio"), shown);
  }
});
