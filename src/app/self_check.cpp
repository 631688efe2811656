#include "app/self_check.hpp"

#include <algorithm>
#include <chrono>

#include "airplay/airplay_manager.hpp"
#include "core/log.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "receiver/vistrel_receiver.hpp"

namespace vistrel {
namespace {

Json item(const char* key, const char* label, const char* status, const std::string& detail) {
    Json entry = Json::object();
    entry["key"] = key;
    entry["label"] = label;
    entry["status"] = status;
    entry["detail"] = detail;
    return entry;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

void add_receiver_items(Json& items, const std::optional<SelfCheckFacts::Receiver>& receiver) {
    if (!receiver) {
        items.push_back(item("receiver", "接收服务", "error", "接收服务尚未初始化"));
        return;
    }
    const bool has_address = !receiver->addresses.empty();
    items.push_back(has_address ? item("network", "局域网连接", "ok", joined(receiver->addresses, "、"))
                                : item("network", "局域网连接", "error", "未发现有效 Wi-Fi、网线或电脑热点"));
    if (receiver->video_ready && receiver->discovery_ready)
        items.push_back(item("android", "Android 接收服务", "ok",
                             "TCP " + std::to_string(receiver->video_port) + " 与 UDP " +
                                 std::to_string(receiver->discovery_port) + " 正常"));
    else
        items.push_back(item("android", "Android 接收服务", "error", "Android 接收端口尚未正常监听"));
    if (receiver->announced)
        items.push_back(item("mdns", "Android 自动发现", "ok", "mDNS 已广播“" + receiver->receiver_name + "”"));
    else
        items.push_back(item("mdns", "Android 自动发现", has_address ? "error" : "warning", "当前没有有效的 mDNS 广播"));
}

Json airplay_item(const std::optional<SelfCheckFacts::AirPlay>& airplay) {
    if (!airplay) return item("airplay", "AirPlay 接收服务", "error", "AirPlay 模块尚未初始化");
    if (!airplay->runtime_present) return item("airplay", "Apple AirPlay", "warning", "内置 AirPlay 运行库不完整");
    if (!airplay->running) return item("airplay", "Apple AirPlay", "warning", "运行库完整，等待有效网络后启动");
    return item("airplay", "Apple AirPlay", "ok", "AirPlay 广播进程运行正常");
}

Json firewall_item(const std::optional<std::vector<std::string>>& missing) {
    if (!missing)
        return item("firewall", "防火墙", "ok",
                    "Tavrin 不修改本机防火墙；如已启用防火墙，请放行 TCP 45880、UDP 45879、UDP 5353 与 TCP/UDP 47000-47002");
    if (missing->empty()) return item("firewall", "Windows 防火墙", "ok", "5 条局域网投屏规则完整");
    return item("firewall", "Windows 防火墙", "warning", "缺少规则：" + joined(*missing, "、"));
}

Json decoder_item(bool video_decoder) {
#ifdef _WIN32
    if (video_decoder) return item("decoder", "Windows 视频播放器", "ok", "WebView2 VideoDecoder 可用");
    return item("decoder", "Windows 视频播放器", "warning", "VideoDecoder 不可用，建议更新 Microsoft Edge WebView2 Runtime");
#else
    if (video_decoder) return item("decoder", "视频播放器", "ok", "VideoDecoder 可用");
    return item("decoder", "视频播放器", "warning", "VideoDecoder 不可用，建议更新系统的 WebKitGTK");
#endif
}

Json session_item(const std::string& owner) {
    if (owner.empty()) return item("session", "投屏会话", "ok", "当前没有设备占用");
    return item("session", "投屏会话", "ok", owner == "android" ? "当前由 Android 占用" : "当前由 AirPlay 占用");
}

std::string overall_of(const Json& items) {
    const auto has = [&items](const char* status) {
        return std::any_of(items.begin(), items.end(), [status](const Json& entry) { return entry["status"] == status; });
    };
    if (has("error")) return "error";
    if (has("warning")) return "warning";
    return "ok";
}

bool client_has_decoder(const Json& client) {
    if (!client.is_object()) return false;
    const auto found = client.find("videoDecoder");
    return found != client.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

FirewallRuleProbe netsh_rule_probe(WindowsTools tools) {
    return [tools = std::move(tools)](std::string_view rule_name) {
        const std::string name(rule_name);
        platform::ProcessOptions options;
        options.merge_error_output = true;
        try {
            const platform::ToolResult result =
                platform::run_tool(tools.system32("netsh.exe"),
                                   {"advfirewall", "firewall", "show", "rule", "name=" + name,
                                    "profile=" + std::string(FIREWALL_PROBE_PROFILE)},
                                   options, std::chrono::milliseconds(FIREWALL_PROBE_TIMEOUT_MS));
            if (result.timed_out || result.exit_code != 0) return false;
            return text::to_lower_ascii(text::replace_invalid_utf8(result.output)).find(text::to_lower_ascii(name)) !=
                   std::string::npos;
        } catch (const OsError&) {
            return false;
        }
    };
}

std::vector<std::string> missing_firewall_rules(const FirewallRuleProbe& probe) {
    std::vector<std::string> missing;
    for (const FirewallRule& rule : FIREWALL_RULES)
        if (!probe(rule.name)) missing.emplace_back(rule.name);
    return missing;
}

FirewallRuleProbe system_firewall_probe() {
#ifdef _WIN32
    return netsh_rule_probe(WindowsTools::from_environment());
#else
    return {};
#endif
}

SelfCheckFacts gather_self_check_facts(const AppHandles& handles, const Json& client, const FirewallRuleProbe& probe) {
    SelfCheckFacts facts;
    if (VistrelReceiver* receiver = handles.receiver.get()) {
        VistrelReceiver::NetworkPresence presence = receiver->network_presence();
        facts.receiver = SelfCheckFacts::Receiver{std::move(presence.addresses),
                                                  presence.announced,
                                                  receiver->is_video_listening(),
                                                  receiver->is_discovery_listening(),
                                                  receiver->video_port(),
                                                  receiver->discovery_port(),
                                                  std::move(presence.receiver_name)};
        facts.display_owner = receiver->display_owner();
    }
    if (const AirPlayManager* airplay = handles.airplay.get()) {
        std::error_code error;
        facts.airplay = SelfCheckFacts::AirPlay{airplay->process_running(),
                                                std::filesystem::is_regular_file(airplay->runtime_executable(), error)};
    }
    if (probe) facts.missing_firewall_rules = missing_firewall_rules(probe);
    facts.video_decoder = client_has_decoder(client);
    return facts;
}

Json self_check_report(const SelfCheckFacts& facts) {
    Json items = Json::array();
    add_receiver_items(items, facts.receiver);
    items.push_back(airplay_item(facts.airplay));
    items.push_back(firewall_item(facts.missing_firewall_rules));
    items.push_back(decoder_item(facts.video_decoder));
    items.push_back(session_item(facts.display_owner));

    const std::string overall = overall_of(items);
    std::string pairs;
    for (const Json& entry : items)
        pairs += (pairs.empty() ? "" : ",") + entry["key"].get<std::string>() + ":" + entry["status"].get<std::string>();
    log::info("Self-check completed overall=%s items=%s", overall, pairs);

    Json report = Json::object();
    report["ok"] = true;
    report["overall"] = overall;
    report["items"] = std::move(items);
    return report;
}

}  // namespace vistrel
