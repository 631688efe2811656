#include "player/receiver_status.hpp"

namespace vistrel {

Json ReceiverStatus::to_json() const {
    return Json{
        {"kind", "status"},
        {"state", state},
        {"title", title},
        {"detail", detail},
        {"deviceName", device_name},
        {"width", width},
        {"height", height},
        {"fps", fps},
        {"quality", quality},
        {"protocol", protocol},
        {"bitrate", bitrate},
        {"latencyMs", latency_ms},
        {"decoder", decoder},
    };
}

std::string ReceiverStatus::to_message() const { return page_json(to_json()); }

}  // namespace vistrel
