// Quality selects, receiver name, background preferences and the self-check dialog.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { SELF_CHECK, SETTINGS } from "./support/fixtures.mjs";
import {
  hostCalls, launchBrowser, openPlayer, setHostAnswer, settleHost, statusMessage, visible, waitFor, waitForText,
} from "./support/player_harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const selects = (page) => page.$$eval(".quality-select", (all) => all.map((s) => ({
  value: s.value, options: [...s.options].map((o) => `${o.value}=${o.textContent}`) })));
const boxes = (page) => page.$$eval("#minimize-to-tray, #start-with-windows, #notification-sound", (all) => all.map((b) => b.checked));

async function toastAfter(page, hub, action, text, isError) {
  await page.evaluate(() => {
    document.getElementById("toast").textContent = "";
  });
  await action();
  await waitForText(page, "#toast", text);
  assert.equal(await page.$eval("#toast", (t) => t.classList.contains("error")), isError, text);
  if (isError) await hub.waitForEvent((e) => e.event === "error" && e.detail === text, `error event ${text}`);
}

describe("settings controls", () => {
  const empty = [
    { name: "the bridge-ready event never comes", options: { hostReady: false, answers: { get_settings: { value: SETTINGS } } } },
    { name: "get_settings fails", options: { answers: { get_settings: { reject: "设置读取失败" } } } },
  ];
  for (const { name, options } of empty) {
    test(`the controls stay empty when ${name}`, async () => {
      const player = await openPlayer(browser, options);
      const { page, hub } = player;
      hub.send(statusMessage({ quality: "ultra", title: "已收到状态" }));
      await waitForText(page, "#title", "已收到状态");
      assert.deepEqual(await selects(page), [{ value: "", options: [] }, { value: "", options: [] }]);
      assert.equal(await page.inputValue("#receiver-name"), "");
      assert.deepEqual(await boxes(page), [false, false, false]);
      assert.deepEqual(player.pageErrors, []);
      await player.close();
    });
  }

  test("the settings fill both selects, the name and the boxes once; statuses keep the selects in step", async () => {
    const player = await openPlayer(browser, { answers: { get_settings: { value: SETTINGS } } });
    const { page, hub } = player;
    const options = ["auto=自动", "smooth=流畅", "high=高清", "ultra=超清", "original=原画"];
    await waitFor(async () => (await selects(page))[0].options.length === 5, "the profiles");
    assert.deepEqual(await selects(page), [{ value: "high", options }, { value: "high", options }]);
    assert.equal(await page.inputValue("#receiver-name"), "Tavrin - 会议室");
    assert.deepEqual(await boxes(page), [true, false, true]);
    await page.evaluate(() => window.dispatchEvent(new Event("vistrel-host-ready")));
    assert.equal((await hostCalls(page, "get_settings")).length, 1, "loaded once per page load");

    hub.send(statusMessage({ quality: "ultra", title: "画质更新" }));
    await waitForText(page, "#title", "画质更新");
    assert.deepEqual((await selects(page)).map((s) => s.value), ["ultra", "ultra"]);
    hub.send(statusMessage({ quality: "", title: "无画质" }));
    await waitForText(page, "#title", "无画质");
    assert.deepEqual((await selects(page)).map((s) => s.value), ["ultra", "ultra"]);
    await player.close();
  });

  test("choosing a quality moves both selects at once and reports the host's answer", async () => {
    const player = await openPlayer(browser, { answers: { get_settings: { value: SETTINGS }, set_quality: { hold: true } } });
    const { page, hub } = player;
    hub.send(statusMessage({ state: "streaming", title: "正在投屏", width: 1280, height: 720, quality: "high" }));
    await waitFor(() => visible(page, "#toolbar"), "the toolbar");
    await waitFor(async () => (await selects(page))[0].options.length === 5, "the profiles");

    await page.selectOption("#toolbar-quality", "original");
    assert.deepEqual((await selects(page)).map((s) => s.value), ["original", "original"], "before the host answers");
    await settleHost(page, "set_quality", { value: { ok: true, quality: "original", label: "原画", active: true } });
    await waitForText(page, "#toast", "画质已调整；分辨率将在下次连接时完全生效");

    const outcomes = [
      { answer: { value: { ok: true, quality: "smooth", label: "流畅", active: false } }, toast: "画质设置已保存", isError: false },
      { answer: { value: { ok: false, error: "未知画质" } }, toast: "未知画质", isError: true },
      { answer: { value: { ok: false } }, toast: "画质设置失败", isError: true },
      { answer: { reject: "接收服务无响应" }, toast: "画质设置失败：Error: 接收服务无响应", isError: true },
    ];
    const keys = ["smooth", "auto", "ultra", "high"];
    for (const [index, { answer, toast, isError }] of outcomes.entries()) {
      await setHostAnswer(page, "set_quality", answer);
      const select = index % 2 ? "#toolbar-quality" : "#welcome-quality";
      await toastAfter(page, hub, () => page.selectOption(select, keys[index], { force: true }), toast, isError);
      assert.deepEqual((await selects(page)).map((s) => s.value), [keys[index], keys[index]], "the choice stays");
    }
    assert.deepEqual(await hostCalls(page, "set_quality"), [["original"], ...keys.map((k) => [k])]);
    await player.close();
  });

  test("the name is saved by the button or Enter, trimmed, and comes back as the host normalised it", async () => {
    const player = await openPlayer(browser, { answers: { get_settings: { value: SETTINGS } } });
    const { page, hub } = player;
    await waitFor(async () => (await page.inputValue("#receiver-name")) !== "", "the name");

    await page.fill("#receiver-name", "  前台  电脑 ");
    await page.press("#receiver-name", "a");
    await page.press("#receiver-name", "Tab");
    assert.deepEqual(await hostCalls(page, "set_receiver_name"), [], "only Enter saves");

    await setHostAnswer(page, "set_receiver_name", { value: { ok: true, receiverName: "前台 电脑a" } });
    await toastAfter(page, hub, () => page.press("#receiver-name", "Enter"), "投屏名称已更新为“前台 电脑a”", false);
    assert.equal(await page.inputValue("#receiver-name"), "前台 电脑a");

    const outcomes = [
      { typed: "前台 电脑a", answer: { value: { ok: true, receiverName: "前台 电脑a" } }, toast: "投屏名称已更新为“前台 电脑a”", isError: false },
      { typed: "   ", answer: { value: { ok: false, error: "投屏名称不能为空" } }, toast: "投屏名称不能为空", isError: true },
      { typed: "x", answer: { value: { ok: false } }, toast: "名称保存失败", isError: true },
      { typed: "y", answer: { reject: "桥接失败" }, toast: "名称保存失败：Error: 桥接失败", isError: true },
    ];
    for (const { typed, answer, toast, isError } of outcomes) {
      await page.fill("#receiver-name", typed);
      await setHostAnswer(page, "set_receiver_name", answer);
      await toastAfter(page, hub, () => page.click("#save-name"), toast, isError);
    }
    assert.deepEqual(await hostCalls(page, "set_receiver_name"), [["前台  电脑 a"], ["前台 电脑a"], [""], ["x"], ["y"]]);
    assert.equal(await page.inputValue("#receiver-name"), "y", "a failed save leaves the field as typed");
    assert.equal(await page.getAttribute("#receiver-name", "maxlength"), "32");
    await player.close();
  });

  test("background preferences go to the host in their order and keep their boxes either way", async () => {
    const player = await openPlayer(browser, { answers: { get_settings: { value: SETTINGS } } });
    const { page, hub } = player;
    await waitFor(async () => (await boxes(page)).some(Boolean), "the boxes");
    await page.click("#minimize-to-tray");
    await page.click("#start-with-windows");
    const outcomes = [
      { answer: { value: { ok: true } }, toast: "后台设置已保存", isError: false },
      { answer: { value: { ok: false, error: "无法修改开机启动设置" } }, toast: "无法修改开机启动设置", isError: true },
      { answer: { value: { ok: false } }, toast: "设置保存失败", isError: true },
      { answer: { reject: "磁盘已满" }, toast: "设置保存失败：Error: 磁盘已满", isError: true },
    ];
    for (const { answer, toast, isError } of outcomes) {
      await setHostAnswer(page, "set_tray_preferences", answer);
      await toastAfter(page, hub, () => page.click("#save-preferences"), toast, isError);
      assert.deepEqual(await boxes(page), [false, true, true]);
    }
    assert.deepEqual(await hostCalls(page, "set_tray_preferences"), Array(4).fill([false, true, true]));
    await player.close();
  });
});

describe("self-check", () => {
  test("runs with the page's capabilities, waits, then lists the items as plain text", async () => {
    const player = await openPlayer(browser, { answers: { run_self_check: { hold: true } } });
    const { page } = player;
    await page.click("#self-check");
    assert.equal(await visible(page, "#self-check-overlay"), true);
    assert.equal(await page.textContent("#self-check-title"), "正在检查投屏环境…");
    assert.equal(await page.isDisabled("#self-check"), true);
    assert.deepEqual(await hostCalls(page, "run_self_check"), [[{ videoDecoder: true, secureContext: true }]]);

    const items = [...SELF_CHECK.items.slice(0, 3), { key: "x", label: "<img src=x onerror=alert(1)>", status: "error", detail: "<b>端口</b>被占用" }];
    await settleHost(page, "run_self_check", { value: { ok: true, overall: "error", items } });
    await waitForText(page, "#self-check-title", "发现会影响投屏的问题");
    const rows = await page.$$eval("#self-check-results .check-item", (all) => all.map((row) => [
      row.children[0].className, row.children[0].textContent,
      row.querySelector(".check-title").textContent, row.querySelector(".check-detail").textContent]));
    assert.deepEqual(rows, [
      ["check-icon check-ok", "●", "局域网连接", "192.168.1.20"],
      ["check-icon check-ok", "●", "Android 接收服务", "TCP 45880 与 UDP 45879 正常"],
      ["check-icon check-ok", "●", "Android 自动发现", "mDNS 已广播“Tavrin - 会议室”"],
      ["check-icon check-error", "●", "<img src=x onerror=alert(1)>", "<b>端口</b>被占用"],
    ]);
    assert.equal(await page.$$eval("#self-check-results img, #self-check-results b", (n) => n.length), 0);
    assert.equal(await page.isDisabled("#self-check"), false);
    const colours = await page.$$eval("#self-check-results .check-icon", (all) => all.map((i) => getComputedStyle(i).color));
    assert.deepEqual([colours[0], colours[3]], ["rgb(74, 222, 128)", "rgb(251, 113, 133)"]);

    await page.click("#close-self-check");
    assert.equal(await visible(page, "#self-check-overlay"), false);
    assert.equal(await page.$$eval("#self-check-results .check-item", (all) => all.length), 4, "content stays until the next run");
    await player.close();
  });

  test("the title follows the overall verdict; a failed call says so", async () => {
    const player = await openPlayer(browser);
    const { page } = player;
    const verdicts = [["ok", "全部检查通过"], ["warning", "检查完成，有需要留意的项目"], ["error", "发现会影响投屏的问题"], ["unknown", "投屏环境检查"]];
    for (const [overall, title] of verdicts) {
      await setHostAnswer(page, "run_self_check", { value: { ...SELF_CHECK, overall } });
      await page.click("#self-check");
      await waitForText(page, "#self-check-title", title);
      await page.click("#close-self-check");
    }
    assert.deepEqual(await page.$$eval("#self-check-results .check-icon", (all) => all.map((i) => i.textContent)),
      ["●", "●", "●", "▲", "●", "●", "●"]);
    assert.equal(await page.$eval("#self-check-results .check-warning", (i) => getComputedStyle(i).color), "rgb(251, 191, 36)");

    await setHostAnswer(page, "run_self_check", { reject: "调用超时" });
    await page.click("#self-check");
    await waitForText(page, "#self-check-title", "环境检查失败");
    assert.equal(await page.textContent("#self-check-results"), "Error: 调用超时");
    assert.equal(await page.isDisabled("#self-check"), false);
    await player.close();
  });
});
