#include "network_tools/network_api.hpp"

#include <exception>
#include <thread>

#include "core/log.hpp"
#include "network_tools/network_tools.hpp"

namespace vistrel {
namespace {

Json failure(const char* message) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["error"] = message;
    return answer;
}

Json success() {
    Json answer = Json::object();
    answer["ok"] = true;
    return answer;
}

template <class Action>
Json answer_of(const char* method, Action&& action) {
    try {
        return action();
    } catch (const NetworkToolError& error) {
        return failure(error.what());
    } catch (const std::exception&) {
        // Library and system errors name types and paths, never a value read from a tool.
        log::error_with_cause("Network tool call failed method=%s", method);
        return failure(network_text::INTERNAL_ERROR);
    }
}

}  // namespace

NetworkApi::NetworkApi(std::unique_ptr<NetworkTools> tools, std::chrono::milliseconds hotspot_settle)
    : _tools(std::move(tools)), _hotspot_settle(hotspot_settle) {}

Json NetworkApi::get_network_status() const {
    return answer_of("get_network_status", [this] {
        Json answer = success();
        answer.update(_tools->get_network_status());
        return answer;
    });
}

Json NetworkApi::reveal_wifi_password() const {
    return answer_of("reveal_wifi_password", [this] {
        const Json status = _tools->get_network_status();
        if (network_tools::member_text(status, "connectionType") != "wifi")
            throw NetworkToolError(network_text::NOT_ON_WIFI);
        Json answer = success();
        answer["password"] = _tools->get_wifi_password(network_tools::member_text(status, "networkName"));
        answer["expiresSeconds"] = PASSWORD_SHOWN_SECONDS;
        return answer;
    });
}

Json NetworkApi::reveal_hotspot_password() const {
    return answer_of("reveal_hotspot_password", [this] {
        HotspotCredentials credentials = _tools->get_hotspot_password();
        Json answer = success();
        answer["ssid"] = std::move(credentials.ssid);
        answer["password"] = std::move(credentials.password);
        answer["expiresSeconds"] = PASSWORD_SHOWN_SECONDS;
        return answer;
    });
}

Json NetworkApi::set_mobile_hotspot(bool enabled) const {
    return answer_of("set_mobile_hotspot", [this, enabled] {
        Json operation = _tools->set_hotspot(enabled);
        std::this_thread::sleep_for(_hotspot_settle);
        Json answer = success();
        answer["operation"] = std::move(operation);
        answer["network"] = _tools->get_network_status();
        return answer;
    });
}

}  // namespace vistrel
