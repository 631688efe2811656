// ReceiverStatus: what the receiver is doing, as the page and the tray show it. An immutable value
// record: producers build a new one for every change. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_text.hpp"

namespace vistrel {

// The decoding path of a stream the page decodes and shows itself.
inline constexpr const char* PAGE_DECODER_LABEL = "WebCodecs（优先硬件）";

struct ReceiverStatus {
    std::string state = "waiting";
    std::string title = "等待设备连接";
    std::string detail = "Android 打开“Tavrin”；iPad 打开“控制中心 → 屏幕镜像”";
    std::string device_name;
    long long width = 0;
    long long height = 0;
    long long fps = 0;
    std::string quality = "auto";
    std::string protocol;
    long long bitrate = 0;
    double latency_ms = -1.0;
    std::string decoder;

    // The status message object: kind "status" first, then the fields in camelCase.
    Json to_json() const;
    // The message text in the page layout (", " and ": ").
    std::string to_message() const;
    bool operator==(const ReceiverStatus&) const = default;
};

}  // namespace vistrel
