// NetworkToolError and the user texts of the network tools (Chinese, shown to the user as they
// are). Header only, no state, no lock.
#pragma once

#include <stdexcept>
#include <string>

namespace vistrel {

// Every failure of the network tools that reaches the page: what() is the user's message.
class NetworkToolError : public std::runtime_error {
public:
    explicit NetworkToolError(const std::string& message) : std::runtime_error(message) {}
};

namespace network_text {

// Windows: PowerShell and the Windows Runtime.
inline constexpr const char* SERVICE_UNAVAILABLE = "无法调用 Windows 网络服务";
inline constexpr const char* SERVICE_ERROR = "Windows 网络服务返回错误";
inline constexpr const char* INVALID_RESULT = "Windows 网络服务返回了无效结果";
inline constexpr const char* NO_HOTSPOT_PASSWORD = "Windows 没有返回热点密码";
// Written by the PowerShell scripts themselves; they come back as PowerShell's error line.
inline constexpr const char* NOTHING_TO_SHARE = "当前没有可共享的网络连接";
inline constexpr const char* HOTSPOT_TIMED_OUT = "移动热点操作超时";

// Both systems.
inline constexpr const char* NO_WIFI_NAME = "当前没有可读取密码的 Wi-Fi";
inline constexpr const char* NOT_ON_WIFI = "当前主机不是通过 Wi-Fi 联网";
inline constexpr const char* WIFI_CONFIG_UNREADABLE = "无法读取 Wi-Fi 配置";
inline constexpr const char* WIFI_KEY_REFUSED = "当前 Wi-Fi 配置不允许读取密码";
inline constexpr const char* WIFI_KEY_MISSING = "该 Wi-Fi 可能使用企业认证或未保存密码";
inline constexpr const char* WIFI_KEY_NEEDS_ADMIN = "读取 Wi-Fi 密码需要管理员权限，请以管理员身份运行 Tavrin 后重试";
inline constexpr const char* HOTSPOT_FAILED = "移动热点操作失败：";
inline constexpr const char* UNKNOWN_ERROR = "未知错误";
// A failure no rule above names (it is logged once where it is caught).
inline constexpr const char* INTERNAL_ERROR = "网络工具内部错误";

// Linux: NetworkManager through nmcli.
inline constexpr const char* NM_MISSING = "未找到 NetworkManager 的 nmcli 工具，无法读取或更改网络设置";
inline constexpr const char* NM_UNAVAILABLE = "无法调用 NetworkManager 网络服务";
inline constexpr const char* NM_NOT_RUNNING = "NetworkManager 未运行";
inline constexpr const char* NM_ERROR = "NetworkManager 返回错误";
inline constexpr const char* NM_NO_HOTSPOT_PASSWORD = "NetworkManager 没有返回热点密码";
inline constexpr const char* NM_NO_HOTSPOT_CONFIG = "尚未设置移动热点，请先开启一次移动热点";
inline constexpr const char* NM_NO_HOTSPOT_DEVICE = "没有可开启移动热点的无线网卡";

}  // namespace network_text
}  // namespace vistrel
