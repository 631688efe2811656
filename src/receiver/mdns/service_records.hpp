// One DNS-SD service instance (RFC 6763) as Multicast DNS records (RFC 6762), and the decisions a
// responder makes about them: what to probe, announce and say goodbye with, how to answer a query,
// when a response conflicts with the instance, and who wins a simultaneous probe.
//
// Pure functions and plain values; any thread; no locks. MdnsResponder supplies sockets, timing
// and state.
//
// Records of an instance "<label>.<type>" on host "<host>":
//   <type>                       PTR  <label>.<type>          TTL 4500  shared
//   <label>.<type>               SRV  0 0 <port> <host>       TTL 120   unique (cache-flush)
//   <label>.<type>               TXT  "v=2" "id=…" …          TTL 4500  unique (cache-flush)
//   <host>                       A    each address, in order  TTL 120   shared
//   _services._dns-sd._udp.local PTR  <type>                  TTL 4500  shared (answered only)
// Only SRV and TXT are probed and defended. The host name is the computer's own, which the
// system's responder usually announces too; A records are therefore neither probed nor sent with
// the cache-flush bit, so that they add to that responder's records instead of flushing them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/mdns/dns_message.hpp"

namespace vistrel::mdns {

inline constexpr std::uint32_t HOST_RECORD_TTL = 120;     // SRV and A: records that name a host
inline constexpr std::uint32_t OTHER_RECORD_TTL = 4500;   // PTR and TXT
inline constexpr std::uint32_t LEGACY_UNICAST_TTL = 10;   // cap in replies to one-shot queriers
inline constexpr std::size_t MAX_MDNS_MESSAGE = 8972;     // 9000-byte datagram less IP and UDP headers

// A registration that cannot be made: an address or text that cannot be encoded, a responder that
// is not running, or no free instance name.
class MdnsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServiceInfo {
    std::string service_type = "_vistrel._tcp.local.";
    // The instance label, e.g. the receiver name "Tavrin - DESKTOP-7": one label, may hold spaces,
    // dots and any UTF-8; cut to 63 bytes on a code-point boundary when longer.
    std::string instance_label;
    // "<computer name>.local."; its first label is cut like the instance label.
    std::string host_name;
    std::uint16_t port = 45880;
    std::vector<std::string> addresses;                            // dotted IPv4, in order
    std::vector<std::pair<std::string, std::string>> properties;  // TXT key/value pairs, in order
    // Only for a companion instance (MdnsResponder::set_companions), whose label is this prefix
    // before the registered instance's label, e.g. "AABBCCDDEEFF@" for the AirPlay audio service.
    std::string label_prefix;

    // "<label>.<service type>" as given, before any cut or rename.
    std::string full_name() const { return instance_label + "." + service_type; }
    bool operator==(const ServiceInfo&) const = default;
};

// The label for the `attempt`-th try of a registration (attempt 1 = the base itself):
// "Name", "Name (2)", "Name (3)", …, the base cut on a code-point boundary (and trailing spaces
// dropped) so the whole label stays within `room` bytes (at most 63).
std::string instance_label(std::string_view base, int attempt, std::size_t room = MAX_LABEL_BYTES);

struct ServiceRecords {
    DnsName service_type;
    DnsName instance;
    DnsName host;
    ResourceRecord ptr;
    ResourceRecord srv;
    ResourceRecord txt;
    std::vector<ResourceRecord> addresses;
    ResourceRecord services_ptr;  // the DNS-SD service-type enumeration entry

    std::string instance_text() const { return name_to_text(instance); }
    // PTR, SRV, TXT, then the A records.
    std::vector<ResourceRecord> published() const;
};

// The records of `info` under `label` (already fitted). Throws MdnsError when a name, address or
// TXT property cannot be encoded, or the whole set does not fit one mDNS message.
ServiceRecords make_service_records(const ServiceInfo& info, const std::string& label);

// Query for the instance name (ANY) with the proposed SRV and TXT in the authority section.
// The unicast-response bit stays clear: other responders on a host share port 5353, and a
// unicast answer would reach only one of them.
DnsMessage probe_message(const ServiceRecords& records);
// Unsolicited response with every published record; TTL 0 makes it the goodbye.
DnsMessage announcement(const ServiceRecords& records);
DnsMessage goodbye(const ServiceRecords& records);

struct Reply {
    enum class Route { Multicast, Unicast };
    DnsMessage message;
    Route route = Route::Multicast;
    // Only shared records answered: a multicast reply waits 20-120 ms (RFC 6762 §6).
    bool may_delay = false;
    // The query was a probe: its answer may repeat a record sooner (RFC 6762 §6).
    bool to_probe = false;
};

// The reply to `query`, or nothing when no question is ours or every answer is a known answer.
// `legacy_unicast`: the query came from a port other than 5353 (RFC 6762 §6.7): unicast reply with
// the query's id and questions, TTLs cut to 10 s, no cache-flush bits. A probe (a query with an
// authority section) is answered by multicast at once; questions all carrying the QU bit get a
// unicast reply; anything else a multicast one.
std::optional<Reply> answer_query(const ServiceRecords& records, const DnsMessage& query, bool legacy_unicast);

// True when `response` holds a live SRV or TXT record for the instance name whose data differs
// from ours: another host uses the name. Goodbyes (TTL 0) and identical records are no conflict.
bool conflicts_with(const ServiceRecords& records, const DnsMessage& response);

enum class ProbeContest { NotOurs, Identical, WeWin, WeLose };
// Simultaneous probe tie-break (RFC 6762 §8.2) between our SRV/TXT and the authority records of
// `query` for the instance name: the lexicographically later set wins.
ProbeContest contest_probe(const ServiceRecords& records, const DnsMessage& query);

}  // namespace vistrel::mdns
