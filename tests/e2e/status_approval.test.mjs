// Status display, reconnection, approval prompt and toolbar of the player page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  ScriptedHub, hostCalls, launchBrowser, openPlayer, setHostAnswer, sleep, statusMessage, visible, waitFor,
  waitForText,
} from "./support/player_harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const streaming = (fields) => statusMessage({ state: "streaming", title: "正在投屏", protocol: "Android", ...fields });

describe("status", () => {
  test("the page opens on the waiting screen and tells the hub what it can decode", async () => {
    const player = await openPlayer(browser);
    const { page, hub } = player;
    assert.deepEqual(hub.eventsNamed("websocket-open").map((e) => e.detail),
      ["VideoDecoder=true; secure=true; decoder=unconfigured"]);
    assert.equal(await page.title(), "Tavrin");
    assert.equal(await page.textContent("#title"), "等待设备连接");
    assert.equal(await page.textContent("#detail"), "Android 打开“Tavrin”；iPad 打开“控制中心 → 屏幕镜像”");
    assert.equal(await page.textContent(".badge"), "电脑端已准备好");
    assert.equal(await page.getAttribute(".logo", "alt"), "Tavrin Logo");
    assert.equal(await page.textContent("#stats"), "等待画面");
    for (const hidden of ["#toolbar", "#stats-panel", "#toast", "#approval-overlay", "#network-overlay", "#self-check-overlay"]) {
      assert.equal(await visible(page, hidden), false, hidden);
    }
    assert.deepEqual(player.pageErrors, []);
    await player.close();
  });

  test("statuses switch between the welcome screen and the stream view; size changes are announced", async () => {
    const player = await openPlayer(browser, { clock: true });
    const { page, hub } = player;
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);

    hub.send(statusMessage({ title: "", detail: "<b>设备</b>已断开" }));
    await waitForText(page, "#title", "Tavrin");
    assert.equal(await page.textContent("#detail"), "<b>设备</b>已断开");
    assert.equal(await page.$("#detail b"), null, "hub text is never markup");

    hub.send(streaming({ width: 1280, height: 720, fps: 30 }));
    await waitForText(page, "#title", "正在投屏");
    assert.equal(await visible(page, "#welcome"), false);
    assert.equal(await visible(page, "#toolbar"), true);
    assert.equal(await page.textContent("#stats"), "1280×720 · 30 fps");
    assert.equal(await visible(page, "#toast"), false, "the start of a session turns nothing");
    assert.deepEqual(await page.$eval("#video", (c) => [c.width, c.height]), [1280, 720]);

    await page.clock.runFor(5000);
    assert.equal(await visible(page, "#toast"), false, "a toast goes after 4.2 s");

    hub.send(streaming({ width: 1280, height: 720, fps: 60 }));
    await waitForText(page, "#stats", "1280×720 · 60 fps");
    assert.equal(await visible(page, "#toast"), false, "same size is no size change");

    hub.send(streaming({ width: 720, height: 1280, fps: 60 }));
    await waitForText(page, "#toast", "屏幕方向已改变：720×1280");
    assert.deepEqual(await page.$eval("#video", (c) => [c.width, c.height]), [720, 1280]);
    // Portrait video in a landscape window: full height, bars at the sides.
    const box = await page.locator("#video").boundingBox();
    assert.ok(Math.abs(box.height - 760) < 1 && box.width < 760, JSON.stringify(box));

    await page.click("#stats-toggle");
    assert.equal(await visible(page, "#stats-panel"), true);
    hub.send(statusMessage({ state: "error", title: "播放器服务启动失败", detail: "本地端口 45882 被占用" }));
    await waitForText(page, "#title", "播放器服务启动失败");
    assert.equal(await visible(page, "#welcome"), true);
    assert.equal(await visible(page, "#toolbar"), false);
    assert.equal(await visible(page, "#stats-panel"), false);

    await page.clock.runFor(5000);
    hub.send(streaming({ width: 0, height: 0, protocol: "AirPlay", title: "AirPlay 投屏中" }));
    await waitForText(page, "#title", "AirPlay 投屏中");
    assert.equal(await visible(page, "#toast"), false, "a streaming status without a size is no size change");
    assert.deepEqual(player.pageErrors, []);
    await player.close();
  });

  test("the orientation toast comes only when the running stream turns; every size change resizes the canvas", async () => {
    const cases = [
      { name: "session start", sizes: [[1280, 720]], toast: null },
      { name: "landscape to portrait", sizes: [[1280, 720], [720, 1280]], toast: "屏幕方向已改变：720×1280" },
      { name: "portrait to landscape", sizes: [[720, 1280], [1280, 720]], toast: "屏幕方向已改变：1280×720" },
      { name: "larger, same orientation", sizes: [[1280, 720], [1920, 1080]], toast: null },
      { name: "new session in the other orientation", sizes: [[1280, 720], "waiting", [720, 1280]], toast: null },
      { name: "an AirPlay status without a size in between", sizes: [[1280, 720], [0, 0], [720, 1280]], toast: "屏幕方向已改变：720×1280" },
    ];
    const player = await openPlayer(browser, { clock: true });
    const { page, hub } = player;
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    let step = 0;
    for (const { name, sizes, toast } of cases) {
      hub.send(statusMessage({ title: `准备 ${name}` }));
      await waitForText(page, "#title", `准备 ${name}`);
      await page.clock.runFor(5000);  // any earlier toast is gone
      for (const size of sizes) {
        step += 1;
        const status = size === "waiting" ? statusMessage({ title: `步骤 ${step}` })
          : streaming({ title: `步骤 ${step}`, width: size[0], height: size[1] });
        hub.send(status);
        await waitForText(page, "#title", `步骤 ${step}`);
      }
      const [width, height] = sizes.at(-1);
      assert.deepEqual(await page.$eval("#video", (c) => [c.width, c.height]), [width, height], name);
      if (toast) assert.equal(await page.textContent("#toast"), toast, name);
      assert.equal(await visible(page, "#toast"), toast !== null, name);
    }
    assert.deepEqual(player.pageErrors, []);
    await player.close();
  });

  test("after the hub goes away the page keeps reconnecting and shows the current status again", async () => {
    const player = await openPlayer(browser, { greeting: statusMessage({ title: "第一次连接" }) });
    const { page, hub } = player;
    await waitForText(page, "#title", "第一次连接");
    const port = hub.port;
    await hub.close();
    await sleep(2500);
    const again = await new ScriptedHub().listen(port);
    again.greeting = statusMessage({ title: "重新连接后的状态" });
    try {
      await again.waitForEvent((e) => e.event === "websocket-open", "websocket-open after the break");
      await waitForText(page, "#title", "重新连接后的状态");
    } finally {
      await again.close();
    }
    await player.close();
  });

  test("unreadable hub messages change nothing", async () => {
    const player = await openPlayer(browser);
    const { page, hub } = player;
    for (const client of hub.clients) {
      client.send("{not json");
      client.send("[1, 2]");
      client.send(JSON.stringify({ kind: "status" }));
      client.send(JSON.stringify({ kind: "something-new", title: "x" }));
    }
    hub.send(statusMessage({ title: "之后的状态" }));
    await waitForText(page, "#title", "之后的状态");
    assert.deepEqual(player.pageErrors, []);
    await player.close();
  });
});

describe("approval prompt", () => {
  const request = (fields) => ({ kind: "approval-request", token: "tok-1", protocol: "Android", deviceName: "会议室平板",
    model: "SM-X700", address: "192.168.1.23", timeoutSeconds: 30, ...fields });

  test("shows the device, counts down without going below 0 and stays until the hub clears it", async () => {
    const player = await openPlayer(browser, { clock: true, answers: { respond_connection: { value: { ok: true } } } });
    const { page, hub } = player;
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);

    hub.send(request());
    await waitForText(page, "#approval-countdown", "请在 30 秒内选择，超时将自动拒绝。");
    assert.equal(await page.textContent("#approval-detail"),
      "设备：会议室平板\u3000·\u3000连接方式：Android\u3000·\u3000型号：SM-X700\u3000·\u3000地址：192.168.1.23");
    assert.equal(await page.textContent("#approval-overlay h2"), "是否允许设备投屏？");
    assert.deepEqual(await page.$$eval("#approval-overlay button", (b) => b.map((x) => [x.id, x.textContent, x.disabled])),
      [["deny-connection", "拒绝", false], ["allow-connection", "允许投屏", false]]);
    await page.clock.runFor(3000);
    assert.equal(await page.textContent("#approval-countdown"), "请在 27 秒内选择，超时将自动拒绝。");

    // A second request replaces the first and restarts one countdown, from 30 when none is given.
    hub.send(request({ token: "tok-2", deviceName: "", protocol: "", model: "", address: "", timeoutSeconds: undefined }));
    await waitForText(page, "#approval-detail", "设备：未知设备\u3000·\u3000连接方式：未知");
    assert.equal(await page.textContent("#approval-countdown"), "请在 30 秒内选择，超时将自动拒绝。");
    await page.clock.runFor(1000);
    assert.equal(await page.textContent("#approval-countdown"), "请在 29 秒内选择，超时将自动拒绝。");
    await page.clock.runFor(45000);
    assert.equal(await page.textContent("#approval-countdown"), "请在 0 秒内选择，超时将自动拒绝。");
    assert.equal(await visible(page, "#approval-overlay"), true, "the host, not the page, decides the time-out");

    await page.click("#allow-connection");
    await waitFor(async () => (await hostCalls(page, "respond_connection")).length === 1, "respond_connection");
    assert.deepEqual(await hostCalls(page, "respond_connection"), [["tok-2", true]]);
    assert.deepEqual(await page.$$eval("#approval-overlay button", (b) => b.map((x) => x.disabled)), [true, true]);
    assert.equal(await visible(page, "#approval-overlay"), true);

    hub.send({ kind: "approval-cleared", token: "some-other", allowed: false });
    await waitFor(async () => !(await visible(page, "#approval-overlay")), "the prompt to go");
    await page.clock.runFor(3000);
    assert.deepEqual(await hostCalls(page, "respond_connection"), [["tok-2", true]]);
    assert.equal(await visible(page, "#toast"), false);
    await player.close();
  });

  const refusals = [
    { name: "the host says the approval is gone", answer: { value: { ok: false } }, toast: "该连接请求已经失效" },
    { name: "the host call fails", answer: { reject: "桥接已断开" }, toast: "无法提交连接确认：Error: 桥接已断开" },
  ];
  for (const refusal of refusals) {
    test(`deny when ${refusal.name}: error toast, reported to the hub, prompt kept`, async () => {
      const player = await openPlayer(browser, { answers: { respond_connection: refusal.answer } });
      const { page, hub } = player;
      hub.send(request({ token: "tok-9" }));
      await waitFor(() => visible(page, "#approval-overlay"), "the prompt");
      await page.click("#deny-connection");
      await waitForText(page, "#toast", refusal.toast);
      assert.deepEqual(await hostCalls(page, "respond_connection"), [["tok-9", false]]);
      await hub.waitForEvent((e) => e.event === "error" && e.detail === refusal.toast, "error event");
      assert.equal(await visible(page, "#approval-overlay"), true);
      assert.deepEqual(await page.$$eval("#approval-overlay button", (b) => b.map((x) => x.disabled)), [true, true]);
      await player.close();
    });
  }
  test("says how many other devices wait in line, from the request and from each change of the line", async () => {
    const player = await openPlayer(browser);
    const { page, hub } = player;
    hub.send(request({ waiting: 3 }));
    await waitForText(page, "#approval-waiting", "另有 3 个设备在排队等待确认。");
    assert.equal(await visible(page, "#approval-waiting"), true);
    const lines = [[1, "另有 1 个设备在排队等待确认。"], [0, ""], [7.9, "另有 7 个设备在排队等待确认。"], [-2, ""], ["x", ""]];
    for (const [waiting, text] of lines) {
      hub.send({ kind: "approval-queue", waiting });
      await waitForText(page, "#approval-waiting", text);
      assert.equal(await visible(page, "#approval-waiting"), text !== "", `shown for ${waiting}`);
    }
    hub.send(request({ token: "tok-3" }));  // a request without the member: nobody else waits
    hub.send({ kind: "approval-queue", waiting: 2 });
    await waitForText(page, "#approval-waiting", "另有 2 个设备在排队等待确认。");
    hub.send(request({ token: "tok-4" }));
    await waitForText(page, "#approval-waiting", "");
    assert.deepEqual(player.pageErrors, []);
    await player.close();
  });
});

test("toolbar buttons call the host without waiting for an answer", async () => {
  const player = await openPlayer(browser, { answers: { disconnect_current: { hold: true } } });
  const { page, hub } = player;
  hub.send(streaming({ width: 1920, height: 1080, fps: 30 }));
  await waitFor(() => visible(page, "#toolbar"), "the toolbar");
  assert.deepEqual(await page.$$eval("#toolbar > *", (all) => all.map((e) => e.textContent.trim() || e.className)),
    ["1920×1080 · 30 fps", "详细统计", "quality-select", "网络与热点", "断开投屏", "切换全屏", "最小化"]);
  await page.click("#disconnect-cast");
  await page.click("#disconnect-cast");
  await page.click("#toggle-fullscreen");
  await page.click("#minimize-window");
  await setHostAnswer(page, "close_app", { reject: "window gone" });
  await page.click("#minimize-window");
  assert.equal((await hostCalls(page, "disconnect_current")).length, 2);
  assert.deepEqual(await hostCalls(page, "toggle_fullscreen"), [[]]);
  assert.deepEqual(await hostCalls(page, "close_app"), [[], []]);
  assert.equal(await visible(page, "#toast"), false);
  assert.deepEqual(player.pageErrors, []);
  await player.close();
});
