// The network and mobile-hotspot dialog: rendering, failures, revealed passwords and the switch.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { networkStatus } from "./support/fixtures.mjs";
import {
  hostCalls, launchBrowser, openPlayer, setHostAnswer, settleHost, visible, waitFor, waitForText,
} from "./support/player_harness.mjs";

const MASK = "••••••••";
const LOADING = "正在读取 Windows 网络状态…";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const fields = (page) => page.evaluate(() => Object.fromEntries(
  ["network-type", "network-name", "network-interface", "network-ip", "hotspot-state", "hotspot-ssid", "hotspot-clients",
    "hotspot-summary"].map((id) => [id, document.getElementById(id).textContent])));
const toggle = (page) => page.$eval("#toggle-hotspot", (b) => [b.textContent, b.disabled]);
const secrets = (page) => page.$$eval("#wifi-password, #hotspot-password", (all) => all.map((s) => s.textContent));

async function openDialog(page) {
  await page.click(".settings .network-status-button");
  await waitFor(async () => (await page.textContent("#network-summary")) !== LOADING, "the network status");
}

test("renders each kind of network status", async () => {
  const player = await openPlayer(browser);
  const { page } = player;
  const cases = [
    {
      name: "Wi-Fi with the hotspot off",
      status: networkStatus(),
      summary: "当前通过无线 Wi-Fi连接；移动设备应与本机处于同一局域网。",
      shown: { "network-type": "无线 Wi-Fi", "network-name": "Office-5G", "network-interface": "wlan0",
        "network-ip": "192.168.1.20", "hotspot-state": "已关闭", "hotspot-ssid": "TAVRIN-PC", "hotspot-clients": "0 / 8",
        "hotspot-summary": "本机支持移动热点；开启后可让移动设备连接。" },
      wifiRow: true, toggle: ["开启移动热点", false], revealHotspotDisabled: false,
    },
    {
      name: "Ethernet with the hotspot on, two of eight",
      status: networkStatus({ connectionType: "ethernet", networkName: "网络 2", interfaceName: "以太网", ipAddress: null,
        hotspotState: "On", hotspotClients: 2 }),
      summary: "当前通过有线网络连接；移动设备应与本机处于同一局域网。",
      shown: { "network-type": "有线网络", "network-name": "网络 2", "network-interface": "以太网", "network-ip": "—",
        "hotspot-state": "已开启", "hotspot-ssid": "TAVRIN-PC", "hotspot-clients": "2 / 8",
        "hotspot-summary": "当前为有线网络，可开启热点供平板或手机直接连接。" },
      wifiRow: false, toggle: ["关闭移动热点", false], revealHotspotDisabled: false,
    },
    {
      name: "no network, no hotspot",
      status: networkStatus({ connected: false, connectionType: "none", networkName: "", interfaceName: "", ipAddress: "",
        hotspotAvailable: false, hotspotState: "Unavailable", hotspotSsid: "", hotspotClients: 0, hotspotMaxClients: 0 }),
      summary: "当前没有可用网络，请连接网线或 Wi-Fi。",
      shown: { "network-type": "未连接", "network-name": "—", "network-interface": "—", "network-ip": "—",
        "hotspot-state": "不可用", "hotspot-ssid": "—", "hotspot-clients": "—",
        "hotspot-summary": "当前网络或无线网卡不支持 Windows 移动热点。" },
      wifiRow: false, toggle: ["开启移动热点", true], revealHotspotDisabled: true,
    },
    {
      name: "hotspot in transition",
      status: networkStatus({ connectionType: "cellular", hotspotState: "InTransition", hotspotClients: undefined }),
      summary: "当前通过移动网络连接；移动设备应与本机处于同一局域网。",
      shown: { "network-type": "移动网络", "hotspot-state": "状态切换中", "hotspot-clients": "0 / 8" },
      wifiRow: false, toggle: ["关闭移动热点", true], revealHotspotDisabled: false,
    },
    {
      name: "an unknown hotspot state and connection type",
      status: networkStatus({ connectionType: "satellite", hotspotState: "Unknown" }),
      summary: "当前通过未知连接；移动设备应与本机处于同一局域网。",
      shown: { "network-type": "未知", "hotspot-state": "状态切换中" },
      wifiRow: false, toggle: ["开启移动热点", false], revealHotspotDisabled: false,
    },
  ];
  for (const c of cases) {
    await setHostAnswer(page, "get_network_status", { value: c.status });
    await openDialog(page);
    assert.equal(await page.textContent("#network-summary"), c.summary, c.name);
    const shown = await fields(page);
    for (const [id, text] of Object.entries(c.shown)) assert.equal(shown[id], text, `${c.name}: ${id}`);
    assert.deepEqual(await page.$$eval(".wifi-secret-row", (rows) => rows.map((r) => !r.hidden)), [c.wifiRow, c.wifiRow], c.name);
    assert.deepEqual(await toggle(page), c.toggle, c.name);
    assert.equal(await page.isDisabled("#reveal-hotspot-password"), c.revealHotspotDisabled, c.name);
    assert.equal(await page.isDisabled("#reveal-wifi-password"), false, c.name);
    await page.click("#close-network");
    assert.equal(await visible(page, "#network-overlay"), false);
  }
  assert.equal((await hostCalls(page, "get_network_status")).length, cases.length);
  await player.close();
});

test("a failed status read says why and leaves the fields as they were", async () => {
  const player = await openPlayer(browser, { answers: { get_network_status: { value: networkStatus() } } });
  const { page } = player;
  await page.click(".settings .network-status-button");
  await waitForText(page, "#network-type", "无线 Wi-Fi");
  const failures = [
    [{ value: { ok: false, error: "无法调用 Windows 网络服务" } }, "读取失败：Error: 无法调用 Windows 网络服务"],
    [{ value: { ok: false } }, "读取失败：Error: 网络状态读取失败"],
    [{ reject: "桥接失败" }, "读取失败：Error: 桥接失败"],
  ];
  for (const [answer, summary] of failures) {
    await setHostAnswer(page, "get_network_status", answer);
    await page.click("#refresh-network");
    await waitForText(page, "#network-summary", summary);
    assert.equal(await page.textContent("#network-type"), "无线 Wi-Fi");
  }
  await player.close();
});

test("a revealed password goes back to bullets 30 s after the latest reveal", async () => {
  const player = await openPlayer(browser, {
    clock: true,
    answers: {
      get_network_status: { value: networkStatus() },
      reveal_wifi_password: { hold: true },
      reveal_hotspot_password: { value: { ok: true, ssid: "TAVRIN-热点", password: "hotspot-99", expiresSeconds: 30 } },
    },
  });
  const { page } = player;
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await openDialog(page);
  assert.deepEqual(await secrets(page), [MASK, MASK]);

  await page.click("#reveal-wifi-password");
  await waitForText(page, "#wifi-password", "正在读取…");
  await settleHost(page, "reveal_wifi_password", { value: { ok: true, password: "p@ss <word> 1", expiresSeconds: 30 } });
  await waitForText(page, "#wifi-password", "p@ss <word> 1");
  await page.clock.runFor(20000);
  await setHostAnswer(page, "reveal_wifi_password", { value: { ok: true, password: "p@ss <word> 1" } });
  await page.click("#reveal-wifi-password");
  await waitForText(page, "#wifi-password", "p@ss <word> 1");
  await page.click("#reveal-hotspot-password");
  await waitForText(page, "#hotspot-password", "hotspot-99");
  assert.equal(await page.textContent("#hotspot-ssid"), "TAVRIN-热点");
  await page.clock.runFor(20000);
  assert.deepEqual(await secrets(page), ["p@ss <word> 1", "hotspot-99"], "40 s after the first reveal, 20 s after the second");
  await page.clock.runFor(10500);
  assert.deepEqual(await secrets(page), [MASK, MASK]);
  await player.close();
});

test("failed reveals stay until the next masking; closing, reopening and refreshing mask at once", async () => {
  const player = await openPlayer(browser, {
    clock: true,
    answers: {
      get_network_status: { value: networkStatus() },
      reveal_wifi_password: { value: { ok: false } },
      reveal_hotspot_password: { reject: "无法调用 Windows 网络服务" },
    },
  });
  const { page } = player;
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await openDialog(page);
  await page.click("#reveal-wifi-password");
  await page.click("#reveal-hotspot-password");
  await waitForText(page, "#hotspot-password", "读取失败：Error: 无法调用 Windows 网络服务");
  await waitForText(page, "#wifi-password", "读取失败：Error: 无法读取 Wi-Fi 密码");
  await page.clock.runFor(45000);
  assert.deepEqual(await secrets(page), ["读取失败：Error: 无法读取 Wi-Fi 密码", "读取失败：Error: 无法调用 Windows 网络服务"]);
  await setHostAnswer(page, "reveal_wifi_password", { value: { ok: false, error: "当前 Wi-Fi 配置不允许读取密码" } });
  await page.click("#reveal-wifi-password");
  await waitForText(page, "#wifi-password", "读取失败：Error: 当前 Wi-Fi 配置不允许读取密码");

  await page.click("#refresh-network");
  assert.deepEqual(await secrets(page), [MASK, MASK]);

  await setHostAnswer(page, "reveal_wifi_password", { value: { ok: true, password: "secret-1" } });
  await page.click("#reveal-wifi-password");
  await waitForText(page, "#wifi-password", "secret-1");
  await page.click("#close-network");
  assert.deepEqual(await secrets(page), [MASK, MASK]);
  await page.click(".settings .network-status-button");
  assert.deepEqual(await secrets(page), [MASK, MASK]);

  // An answer that arrives after a masking is not shown.
  await setHostAnswer(page, "reveal_wifi_password", { hold: true });
  await page.click("#reveal-wifi-password");
  await waitForText(page, "#wifi-password", "正在读取…");
  await page.click("#refresh-network");
  await settleHost(page, "reveal_wifi_password", { value: { ok: true, password: "late-secret" } });
  await page.clock.runFor(100);
  assert.deepEqual(await secrets(page), [MASK, MASK]);
  await player.close();
});

test("switching the hotspot: a success renders the answer, a failure refreshes and keeps the button busy", async () => {
  const player = await openPlayer(browser, {
    answers: {
      get_network_status: { value: networkStatus({ connectionType: "ethernet" }) },
      reveal_hotspot_password: { value: { ok: true, ssid: "TAVRIN-PC", password: "hotspot-99" } },
      set_mobile_hotspot: { hold: true },
    },
  });
  const { page, hub } = player;
  await openDialog(page);
  await page.click("#reveal-hotspot-password");
  await waitForText(page, "#hotspot-password", "hotspot-99");

  await page.click("#toggle-hotspot");
  assert.deepEqual(await toggle(page), ["正在开启…", true]);
  assert.deepEqual(await secrets(page), [MASK, MASK]);
  const on = networkStatus({ connectionType: "ethernet", hotspotState: "On", hotspotClients: 1 });
  await settleHost(page, "set_mobile_hotspot", { value: { ok: true, operation: { success: true, state: "On" }, network: on } });
  await waitForText(page, "#toast", "移动热点已开启");
  assert.deepEqual(await toggle(page), ["关闭移动热点", false]);
  assert.equal(await page.textContent("#hotspot-clients"), "1 / 8");

  await setHostAnswer(page, "set_mobile_hotspot", { value: { ok: false, error: "移动热点操作失败：WiFiDeviceOff" } });
  await setHostAnswer(page, "get_network_status", { value: { ok: false, error: "无法调用 Windows 网络服务" } });
  await page.click("#toggle-hotspot");
  const failure = "移动热点操作失败：Error: 移动热点操作失败：WiFiDeviceOff";
  await waitForText(page, "#toast", failure);
  await hub.waitForEvent((e) => e.event === "error" && e.detail === failure, "error event");
  await waitForText(page, "#network-summary", "读取失败：Error: 无法调用 Windows 网络服务");
  assert.deepEqual(await toggle(page), ["正在关闭…", true], "busy until a render succeeds");

  await setHostAnswer(page, "get_network_status", { value: on });
  await page.click("#refresh-network");
  await waitFor(async () => (await toggle(page))[1] === false, "a usable switch");
  assert.deepEqual(await toggle(page), ["关闭移动热点", false]);
  assert.deepEqual(await hostCalls(page, "set_mobile_hotspot"), [[true], [false]]);

  await setHostAnswer(page, "set_mobile_hotspot", { reject: "桥接失败" });
  await page.click("#toggle-hotspot");
  await waitForText(page, "#toast", "移动热点操作失败：Error: 桥接失败");
  await waitFor(async () => (await toggle(page))[1] === false, "the refresh after the failure");
  await player.close();
});
