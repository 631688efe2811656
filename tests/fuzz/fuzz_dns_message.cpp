// A datagram on the mDNS port, taken the way the responder takes it: decoded, answered against
// a registered instance (as a multicast and as a legacy unicast query), checked for a name
// conflict and a probe tie-break.
// Properties: only DnsError escapes the decoder; a decoded message encodes, and its encoding
// decodes and encodes to the same bytes; a reply is never empty, encodes, and a legacy reply
// keeps the query's id.
#include "fuzz/fuzz_support.hpp"
#include "receiver/mdns/dns_message.hpp"
#include "receiver/mdns/service_records.hpp"

using namespace vistrel::mdns;
namespace fuzz = vistrel::fuzz;

namespace {

const ServiceRecords& registered() {
    static const ServiceRecords records = [] {
        ServiceInfo info;
        info.instance_label = "Tavrin - FUZZ";
        info.host_name = "fuzz.local.";
        info.addresses = {"192.168.137.1", "10.0.0.2"};
        info.properties = {{"v", "2"}, {"id", "5b8f1c52-3d5e-4a39-9d1e-7f0a2c4b6e81"}};
        return make_service_records(info, info.instance_label);
    }();
    return records;
}

void check_round_trip(const DnsMessage& message) {
    std::vector<std::uint8_t> first;
    try {
        first = encode_message(message);
    } catch (const DnsError&) {
        fuzz::require(false, "a decoded message encodes");
    }
    const std::vector<std::uint8_t> second = encode_message(decode_message(first));
    fuzz::require(first == second, "encoding is stable through decode");
}

void check_reply(const DnsMessage& query, bool legacy_unicast) {
    const std::optional<Reply> reply = answer_query(registered(), query, legacy_unicast);
    if (!reply) return;
    fuzz::require(!reply->message.answers.empty(), "a reply answers something");
    fuzz::require(reply->message.is_response(), "a reply is a response");
    if (legacy_unicast) fuzz::require(reply->message.id == query.id, "a legacy reply keeps the id");
    try {
        encode_message(reply->message);
    } catch (const DnsError&) {
        fuzz::require(false, "a reply encodes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DnsMessage message;
    try {
        message = decode_message(fuzz::as_bytes(data, size));
    } catch (const DnsError&) {
        return 0;
    }
    check_round_trip(message);
    check_reply(message, false);
    check_reply(message, true);
    conflicts_with(registered(), message);
    contest_probe(registered(), message);
    return 0;
}
