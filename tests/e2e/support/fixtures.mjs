// Host answers shaped as the Window API gives them.
export const PROFILES = [
  ["auto", "自动", 1600, 8000000], ["smooth", "流畅", 1152, 4500000], ["high", "高清", 1600, 8000000],
  ["ultra", "超清", 1920, 14000000], ["original", "原画", 2560, 24000000],
].map(([key, label, max_dimension, bitrate]) => ({ key, label, max_dimension, bitrate, fps: 30, adaptive: true }));

export const SETTINGS = {
  quality: "high", receiverName: "Tavrin - 会议室", minimizeToTray: true, startWithWindows: false,
  notificationSound: true, profiles: PROFILES,
};

export function networkStatus(fields = {}) {
  return {
    ok: true, connected: true, connectionType: "wifi", networkName: "Office-5G", interfaceName: "wlan0",
    ipAddress: "192.168.1.20", connectivity: "InternetAccess", hotspotAvailable: true, hotspotState: "Off",
    hotspotSsid: "TAVRIN-PC", hotspotClients: 0, hotspotMaxClients: 8, ...fields,
  };
}

export const SELF_CHECK = {
  ok: true,
  overall: "warning",
  items: [
    { key: "network", label: "局域网连接", status: "ok", detail: "192.168.1.20" },
    { key: "android", label: "Android 接收服务", status: "ok", detail: "TCP 45880 与 UDP 45879 正常" },
    { key: "mdns", label: "Android 自动发现", status: "ok", detail: "mDNS 已广播“Tavrin - 会议室”" },
    { key: "airplay", label: "Apple AirPlay", status: "warning", detail: "运行库完整，等待有效网络后启动" },
    { key: "firewall", label: "Windows 防火墙", status: "ok", detail: "5 条局域网投屏规则完整" },
    { key: "decoder", label: "Windows 视频播放器", status: "ok", detail: "WebView2 VideoDecoder 可用" },
    { key: "session", label: "投屏会话", status: "ok", detail: "当前没有设备占用" },
  ],
};
