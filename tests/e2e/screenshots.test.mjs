// The page at the window's default and minimum sizes: nothing spills out of the window, and
// screenshots of every screen go to the artifacts folder for a person to look at.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { encodeTestPattern, senderPackets } from "./support/h264.mjs";
import { SELF_CHECK, SETTINGS, networkStatus } from "./support/fixtures.mjs";
import { artifactsDir, launchBrowser, openPlayer, sleep, statusMessage, waitFor, waitForText } from "./support/player_harness.mjs";

const SIZES = [{ width: 1180, height: 760 }, { width: 760, height: 500 }];

let browser;
let stream;
let folder;
before(async () => {
  browser = await launchBrowser();
  stream = senderPackets(encodeTestPattern({ width: 1280, height: 720, frames: 3 }));
  folder = artifactsDir();
  console.log(`screenshots in ${folder}`);
});
after(async () => {
  await browser.close();
});

// Every visible element of `selector` lies inside the window.
async function assertInside(page, selector, viewport) {
  const boxes = await page.$$eval(selector, (all) => all.filter((e) => e.offsetParent !== null || getComputedStyle(e).position === "fixed")
    .map((e) => {
      const r = e.getBoundingClientRect();
      return { what: e.id || e.className || e.tagName, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }));
  assert.ok(boxes.length > 0, selector);
  for (const box of boxes) {
    assert.ok(box.left >= 0 && box.top >= 0 && box.right <= viewport.width + 0.5 && box.bottom <= viewport.height + 0.5,
      `${selector}: ${JSON.stringify(box)} outside ${viewport.width}×${viewport.height}`);
  }
}

async function assertNoScrolling(page) {
  const size = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight,
    window.innerWidth, window.innerHeight]);
  assert.ok(size[0] <= size[2] && size[1] <= size[3], `the page scrolls: ${size}`);
}

const shot = (page, name, viewport) => page.screenshot({ path: path.join(folder, `${name}-${viewport.width}x${viewport.height}.png`) });

for (const viewport of SIZES) {
  describe(`${viewport.width} × ${viewport.height}`, () => {
    test("welcome screen, dialogs and approval prompt fit the window", async () => {
      const player = await openPlayer(browser, {
        viewport,
        answers: { get_settings: { value: SETTINGS }, run_self_check: { value: SELF_CHECK },
          get_network_status: { value: networkStatus() },
          reveal_wifi_password: { value: { ok: true, password: "meeting-room-2024" } },
          set_receiver_name: { value: { ok: true, receiverName: "Tavrin - 会议室" } } },
      });
      const { page, hub } = player;
      await waitFor(async () => (await page.inputValue("#receiver-name")) !== "", "the settings");
      await page.evaluate(() => document.fonts.ready);
      await page.click("#save-name");
      await waitForText(page, "#toast", "投屏名称已更新为“Tavrin - 会议室”");
      await page.mouse.move(0, 0);
      await assertNoScrolling(page);
      await assertInside(page, ".panel, .panel button, .panel select, .panel input, .panel label, #toast", viewport);
      await shot(page, "welcome", viewport);

      await page.click("#self-check");
      await waitForText(page, "#self-check-title", "检查完成，有需要留意的项目");
      await assertInside(page, "#self-check-overlay .dialog", viewport);
      await shot(page, "self-check", viewport);
      await page.click("#close-self-check");

      await page.click(".settings .network-status-button");
      await waitForText(page, "#network-type", "无线 Wi-Fi");
      await page.click("#reveal-wifi-password");
      await waitForText(page, "#wifi-password", "meeting-room-2024");
      await assertInside(page, "#network-overlay .dialog", viewport);
      await shot(page, "network", viewport);
      await page.click("#close-network");

      hub.send({ kind: "approval-request", token: "t", protocol: "Android", deviceName: "Galaxy Tab S9 · 三年级二班",
        model: "SM-X710", address: "192.168.1.57", timeoutSeconds: 30 });
      await waitFor(() => page.isVisible("#approval-overlay"), "the prompt");
      await assertInside(page, "#approval-overlay .dialog, #approval-overlay button", viewport);
      await shot(page, "approval", viewport);
      await assertNoScrolling(page);
      await player.close();
    });

    test("stream view with toolbar, statistics and a toast fits the window", async () => {
      const player = await openPlayer(browser, { viewport, answers: { get_settings: { value: SETTINGS } } });
      const { page, hub } = player;
      hub.send(statusMessage({ state: "streaming", title: "正在接收 Galaxy Tab", protocol: "Android", width: 1280, height: 720,
        fps: 30, quality: "high", bitrate: 8000000, decoder: "WebCodecs（优先硬件）" }));
      await waitFor(() => page.isVisible("#toolbar"), "the toolbar");
      hub.sendFrame(1, 0, stream.config);
      for (const frame of stream.frames) {
        hub.sendFrame(frame.key ? 2 : 3, frame.ptsUs, frame.key ? Buffer.concat([stream.config, frame.data]) : frame.data);
        await sleep(30);
      }
      await hub.waitForEvent((e) => e.event === "first-frame-rendered", "a drawn frame");
      hub.send({ kind: "stream-stats", protocol: "Android", width: 1280, height: 720, fps: 30, bitrate: 7620000,
        configuredBitrate: 8000000, latencyMs: 18.4, decoder: "WebCodecs（优先硬件）" });
      await page.click("#stats-toggle");
      await waitForText(page, "#stat-latency", "18.4 ms");
      await page.mouse.move(viewport.width / 2, viewport.height / 2);
      await assertNoScrolling(page);
      await assertInside(page, "#toolbar, #toolbar > *, #stats-panel, #toast, #video", viewport);
      const overlap = await page.evaluate(() => {
        const bar = document.getElementById("toolbar").getBoundingClientRect();
        const panel = document.getElementById("stats-panel").getBoundingClientRect();
        return panel.top < bar.bottom;
      });
      assert.equal(overlap, false, "the statistics panel sits below the toolbar");
      await shot(page, "streaming", viewport);
      await player.close();
    });
  });
}
