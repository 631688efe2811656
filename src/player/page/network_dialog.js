// The network dialog: the PC's connection, address and mobile hotspot as the host reads them, the
// Wi-Fi and hotspot passwords shown for 30 s on request, and the hotspot switched on and off.
// Owns the dialog and the revealed passwords, masked again whenever it opens, closes, refreshes or
// switches; opened by the network buttons (welcome screen and toolbar).
const REVEAL_MS = 30000;
const MASK = "\u2022".repeat(8);
const CONNECTION_TYPES = new Map([
  ["wifi", "无线 Wi-Fi"],
  ["ethernet", "有线网络"],
  ["cellular", "移动网络"],
  ["none", "未连接"],
]);

function hotspotStateText(state, available) {
  if (state === "On") return "已开启";
  if (state === "Off") return "已关闭";
  return available ? "状态切换中" : "不可用";
}

function hotspotSummaryText(status, available) {
  if (!available) return "当前网络或无线网卡不支持 Windows 移动热点。";
  if (status.connectionType === "ethernet") return "当前为有线网络，可开启热点供平板或手机直接连接。";
  return "本机支持移动热点；开启后可让移动设备连接。";
}

function installNetworkDialog({ toast }) {
  const overlay = $("network-overlay");
  const summary = $("network-summary");
  const fields = { type: $("network-type"), name: $("network-name"), interface: $("network-interface"), ip: $("network-ip") };
  const wifiSecretRows = [...document.querySelectorAll(".wifi-secret-row")];
  const hotspotSummary = $("hotspot-summary");
  const hotspotFields = { state: $("hotspot-state"), ssid: $("hotspot-ssid"), clients: $("hotspot-clients") };
  const toggleButton = $("toggle-hotspot");
  let hotspotRenderedActive = false;

  // A masking bumps `generation`, so an answer to a reveal made before it is dropped.
  const secretSlot = (valueId, buttonId, method, fallback, onShown) =>
    ({ value: $(valueId), button: $(buttonId), method, fallback, onShown, timer: null, generation: 0 });
  const wifiSecret = secretSlot("wifi-password", "reveal-wifi-password", "reveal_wifi_password", "无法读取 Wi-Fi 密码");
  const hotspotSecret = secretSlot("hotspot-password", "reveal-hotspot-password", "reveal_hotspot_password",
    "无法读取热点密码", (answer) => {
      hotspotFields.ssid.textContent = orDash(answer.ssid);
    });

  function maskPasswords() {
    for (const slot of [wifiSecret, hotspotSecret]) {
      slot.value.textContent = MASK;
      clearTimeout(slot.timer);
      slot.timer = null;
      slot.generation += 1;
    }
  }

  async function revealPassword(slot) {
    const generation = slot.generation;
    slot.value.textContent = "正在读取…";
    try {
      const answer = requireOk(await callHost(slot.method), slot.fallback);
      if (generation !== slot.generation) return;
      slot.value.textContent = String(answer.password ?? "");
      clearTimeout(slot.timer);
      slot.timer = setTimeout(() => {
        slot.value.textContent = MASK;
        slot.timer = null;
      }, REVEAL_MS);
      if (slot.onShown) slot.onShown(answer);
    } catch (failure) {
      if (generation === slot.generation) slot.value.textContent = `读取失败：${textForm(failure)}`;
    }
  }

  function render(status) {
    const typeLabel = CONNECTION_TYPES.get(status.connectionType) || "未知";
    const available = status.hotspotAvailable === true;
    const state = status.hotspotState;
    fields.type.textContent = typeLabel;
    fields.name.textContent = orDash(status.networkName);
    fields.interface.textContent = orDash(status.interfaceName);
    fields.ip.textContent = orDash(status.ipAddress);
    summary.textContent =
      status.connected === true
        ? `当前通过${typeLabel}连接；移动设备应与本机处于同一局域网。`
        : "当前没有可用网络，请连接网线或 Wi-Fi。";
    for (const row of wifiSecretRows) row.hidden = status.connectionType !== "wifi";

    hotspotFields.state.textContent = hotspotStateText(state, available);
    hotspotFields.ssid.textContent = orDash(status.hotspotSsid);
    hotspotFields.clients.textContent = available
      ? `${status.hotspotClients ?? 0} / ${status.hotspotMaxClients ?? 0}`
      : DASH;
    hotspotSummary.textContent = hotspotSummaryText(status, available);
    hotspotRenderedActive = state === "On" || state === "InTransition";
    toggleButton.disabled = !available || state === "InTransition";
    toggleButton.textContent = hotspotRenderedActive ? "关闭移动热点" : "开启移动热点";
    hotspotSecret.button.disabled = !available;
  }

  async function refresh() {
    summary.textContent = "正在读取 Windows 网络状态…";
    try {
      render(requireOk(await callHost("get_network_status"), "网络状态读取失败"));
    } catch (failure) {
      summary.textContent = `读取失败：${textForm(failure)}`;
    }
  }

  // The button becomes usable again only through a successful render.
  async function switchHotspot() {
    const switchOn = !hotspotRenderedActive;
    toggleButton.disabled = true;
    toggleButton.textContent = switchOn ? "正在开启…" : "正在关闭…";
    maskPasswords();
    try {
      const answer = requireOk(await callHost("set_mobile_hotspot", switchOn), "移动热点操作失败");
      render(answer.network);
      toast(switchOn ? "移动热点已开启" : "移动热点已关闭");
    } catch (failure) {
      toast(`移动热点操作失败：${textForm(failure)}`, true);
      await refresh();
    }
  }

  for (const button of document.querySelectorAll(".network-status-button")) {
    button.addEventListener("click", () => {
      maskPasswords();
      overlay.hidden = false;
      refresh();
    });
  }
  $("close-network").addEventListener("click", () => {
    maskPasswords();
    overlay.hidden = true;
  });
  $("refresh-network").addEventListener("click", () => {
    maskPasswords();
    refresh();
  });
  wifiSecret.button.addEventListener("click", () => revealPassword(wifiSecret));
  hotspotSecret.button.addEventListener("click", () => revealPassword(hotspotSecret));
  toggleButton.addEventListener("click", switchHotspot);
}
