// DNS message codec for Multicast DNS: the RFC 1035 wire format with the mDNS meanings of the top
// class bit (RFC 6762 §10.2 cache-flush on records, §5.4 unicast-response on questions).
//
// Pure functions and plain values; any thread; no locks. The decoder reads packets from the
// network: it checks every length against the end of the packet, caps labels (63 bytes) and names
// (255 bytes), and accepts only compression pointers that point strictly before the segment they
// jump from, so a pointer loop cannot exist. Any fault throws DnsError.
//
//   header   0      2      4        6        8        10       12
//            | id   | flags| qdcount| ancount| nscount| arcount|
//   question  name | type(2) | QU bit + class(15 bits)
//   record    name | type(2) | cache-flush bit + class(15 bits) | ttl(4) | rdlength(2) | rdata
//   name      length-prefixed labels ending in a zero byte, or ending in a pointer 11pppppp pppppppp
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vistrel::mdns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;

inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;
inline constexpr std::uint16_t OPCODE_MASK = 0x7800;

inline constexpr std::size_t MAX_LABEL_BYTES = 63;
inline constexpr std::size_t MAX_NAME_BYTES = 255;  // encoded, length bytes and root included
inline constexpr std::size_t MAX_TXT_STRING_BYTES = 255;

class DnsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A domain name as its labels, root excluded. Labels are raw bytes (UTF-8 in mDNS) and may hold
// dots and spaces; comparisons ignore ASCII case only.
using DnsName = std::vector<std::string>;

// "a.b.local." (or without the final dot) to its labels; no escapes. Throws DnsError on an empty
// label in the middle.
DnsName name_from_text(std::string_view dotted);
// Labels joined by "." with a final ".", for logs and for names without dots in their labels.
std::string name_to_text(const DnsName& name);
bool same_name(const DnsName& a, const DnsName& b);
// The longest prefix of `utf8` of at most `max_bytes` bytes that ends on a code-point boundary.
std::string cut_utf8(std::string_view utf8, std::size_t max_bytes);

struct AData {
    std::array<std::uint8_t, 4> address{};
    bool operator==(const AData&) const = default;
};
struct PtrData {
    DnsName target;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
};
struct TxtData {
    std::vector<std::string> strings;  // each 0..255 bytes, in order
};
// Any other type, kept as received.
struct RawData {
    std::vector<std::uint8_t> bytes;
};
using RecordData = std::variant<RawData, AData, PtrData, SrvData, TxtData>;

struct Question {
    DnsName name;
    std::uint16_t type = TYPE_ANY;
    std::uint16_t klass = CLASS_IN;  // without the top bit
    bool unicast_response = false;   // the QU bit
};

struct ResourceRecord {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // without the top bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    RecordData data;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
};

// Record builders: the type follows from the data.
ResourceRecord a_record(DnsName name, std::array<std::uint8_t, 4> address, std::uint32_t ttl,
                        bool cache_flush);
ResourceRecord ptr_record(DnsName name, DnsName target, std::uint32_t ttl);
ResourceRecord srv_record(DnsName name, SrvData data, std::uint32_t ttl, bool cache_flush);
ResourceRecord txt_record(DnsName name, std::vector<std::string> strings, std::uint32_t ttl,
                          bool cache_flush);

// Wire form. Names are compressed against earlier names (case-sensitively, so every name reads
// back as written), except the SRV target, which unicast DNS readers expect uncompressed. A TXT
// record without strings is written as one empty string (RFC 6763 §6.1). Throws DnsError for an
// empty or over-long label, an over-long name or TXT string, or data that does not match its
// record type.
std::vector<std::uint8_t> encode_message(const DnsMessage& message);
DnsMessage decode_message(std::span<const std::uint8_t> packet);

// The record's rdata in uncompressed wire form, names in their own case: the bytes RFC 6762 §8.2
// compares in a probe tie-break.
std::vector<std::uint8_t> rdata_bytes(const ResourceRecord& record);
// Same name (any case), type, class and rdata; TTL and cache-flush bit ignored.
bool same_record(const ResourceRecord& a, const ResourceRecord& b);

}  // namespace vistrel::mdns
