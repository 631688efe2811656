#include "player/receiver_status.hpp"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

struct StatusCase {
    const char* name;
    ReceiverStatus status;
    std::string message;
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }


ReceiverStatus streaming_status() {
    ReceiverStatus status;
    status.state = "streaming";
    status.title = "正在投屏";
    status.detail = "来自 \"Pad\"";
    status.device_name = "小米平板 6";
    status.width = 2560;
    status.height = 1600;
    status.fps = 60;
    status.quality = "high";
    status.protocol = "Android";
    status.bitrate = 12000000;
    status.latency_ms = 12.0;  // a whole number still goes out as a real
    status.decoder = "WebCodecs（优先硬件）";
    return status;
}

ReceiverStatus measured_latency() {
    ReceiverStatus status;
    status.latency_ms = 3.25;
    return status;
}

class StatusMessageTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMessageTest, KeysInOrderWithPageSeparatorsAndCharactersAsThemselves) {
    EXPECT_EQ(GetParam().status.to_message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusMessageTest,
    ::testing::Values(
        StatusCase{"Default", ReceiverStatus(),
                   R"({"kind": "status", "state": "waiting", "title": "等待设备连接", )"
                   R"("detail": "Android 打开“Tavrin”；iPad 打开“控制中心 → 屏幕镜像”", "deviceName": "", )"
                   R"("width": 0, "height": 0, "fps": 0, "quality": "auto", "protocol": "", "bitrate": 0, )"
                   R"("latencyMs": -1.0, "decoder": ""})"},
        StatusCase{"Streaming", streaming_status(),
                   R"({"kind": "status", "state": "streaming", "title": "正在投屏", "detail": "来自 \"Pad\"", )"
                   R"("deviceName": "小米平板 6", "width": 2560, "height": 1600, "fps": 60, "quality": "high", )"
                   R"("protocol": "Android", "bitrate": 12000000, "latencyMs": 12.0, "decoder": "WebCodecs（优先硬件）"})"},
        StatusCase{"FractionalLatency", measured_latency(),
                   R"({"kind": "status", "state": "waiting", "title": "等待设备连接", )"
                   R"("detail": "Android 打开“Tavrin”；iPad 打开“控制中心 → 屏幕镜像”", "deviceName": "", )"
                   R"("width": 0, "height": 0, "fps": 0, "quality": "auto", "protocol": "", "bitrate": 0, )"
                   R"("latencyMs": 3.25, "decoder": ""})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vistrel
