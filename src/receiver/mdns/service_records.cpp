#include "receiver/mdns/service_records.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/ip/address_v4.hpp>

#include "core/interfaces.hpp"
#include "core/text.hpp"

namespace vistrel::mdns {
namespace {

constexpr std::uint16_t CLASS_ANY = 255;
const DnsName SERVICES_META = {"_services", "_dns-sd", "_udp", "local"};

std::string fitted_label(std::string_view text, std::string_view what) {
    if (!text::is_valid_utf8(text)) throw MdnsError(std::string(what) + " is not valid UTF-8");
    std::string label = cut_utf8(text, MAX_LABEL_BYTES);
    if (label.empty()) throw MdnsError(std::string(what) + " is empty");
    return label;
}

DnsName parse_name(const std::string& text, std::string_view what) {
    try {
        DnsName name = name_from_text(text);
        if (name.empty()) throw MdnsError(std::string(what) + " is empty");
        for (auto& label : name) label = fitted_label(label, what);
        return name;
    } catch (const DnsError& error) {
        throw MdnsError(std::string(what) + " '" + text + "': " + error.what());
    }
}

std::array<std::uint8_t, 4> parse_address(const std::string& text) {
    const auto bytes = parse_ipv4(text);
    if (!bytes) throw MdnsError("not an IPv4 address: '" + text + "'");
    return {(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
}

std::string txt_entry(const std::pair<std::string, std::string>& property) {
    const auto& [key, value] = property;
    const bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return c >= 0x20 && c <= 0x7E && c != '=';
    });
    if (!key_ok) throw MdnsError("TXT key '" + key + "' is not printable ASCII without '='");
    std::string entry = key + "=" + value;
    if (entry.size() > MAX_TXT_STRING_BYTES) throw MdnsError("TXT property '" + key + "' is longer than 255 bytes");
    return entry;
}

bool matches_type(const Question& question, std::uint16_t type) {
    return (question.klass == CLASS_IN || question.klass == CLASS_ANY) &&
           (question.type == type || question.type == TYPE_ANY);
}

bool is_known_answer(const ResourceRecord& record, const DnsMessage& query) {
    return std::any_of(query.answers.begin(), query.answers.end(), [&](const ResourceRecord& known) {
        return same_record(known, record) && known.ttl >= record.ttl / 2;
    });
}

void add_unique(std::vector<ResourceRecord>& into, const ResourceRecord& record) {
    const bool present = std::any_of(into.begin(), into.end(), [&](const auto& r) { return same_record(r, record); });
    if (!present) into.push_back(record);
}

// Answers and additional records for one question.
void collect(const ServiceRecords& records, const Question& question, std::vector<ResourceRecord>& answers,
             std::vector<ResourceRecord>& extra) {
    const auto add_host = [&](std::vector<ResourceRecord>& into) {
        for (const auto& a : records.addresses) add_unique(into, a);
    };
    if (same_name(question.name, records.service_type) && matches_type(question, TYPE_PTR)) {
        add_unique(answers, records.ptr);
        add_unique(extra, records.srv);
        add_unique(extra, records.txt);
        add_host(extra);
    }
    if (same_name(question.name, SERVICES_META) && matches_type(question, TYPE_PTR))
        add_unique(answers, records.services_ptr);
    if (same_name(question.name, records.instance)) {
        if (matches_type(question, TYPE_SRV)) {
            add_unique(answers, records.srv);
            add_host(extra);
        }
        if (matches_type(question, TYPE_TXT)) add_unique(answers, records.txt);
    }
    if (same_name(question.name, records.host) && matches_type(question, TYPE_A)) add_host(answers);
}

void make_legacy(DnsMessage& reply, const DnsMessage& query) {
    reply.id = query.id;
    reply.questions = query.questions;
    for (auto& question : reply.questions) question.unicast_response = false;
    for (auto* section : {&reply.answers, &reply.additionals}) {
        for (auto& record : *section) {
            record.ttl = std::min(record.ttl, LEGACY_UNICAST_TTL);
            record.cache_flush = false;
        }
    }
}

using SortKey = std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>;

std::vector<SortKey> sorted_keys(const std::vector<const ResourceRecord*>& set) {
    std::vector<SortKey> keys;
    for (const auto* record : set) keys.emplace_back(record->klass, record->type, rdata_bytes(*record));
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

std::string instance_label(std::string_view base, int attempt, std::size_t room) {
    room = std::min(room, MAX_LABEL_BYTES);
    if (attempt <= 1) return cut_utf8(base, room);
    const std::string suffix = " (" + std::to_string(attempt) + ")";
    if (suffix.size() >= room) throw MdnsError("no room for a numbered instance label");
    std::string head = cut_utf8(base, room - suffix.size());
    while (!head.empty() && head.back() == ' ') head.pop_back();
    return head + suffix;
}

std::vector<ResourceRecord> ServiceRecords::published() const {
    std::vector<ResourceRecord> all{ptr, srv, txt};
    all.insert(all.end(), addresses.begin(), addresses.end());
    return all;
}

ServiceRecords make_service_records(const ServiceInfo& info, const std::string& label) {
    ServiceRecords records;
    records.service_type = parse_name(info.service_type, "service type");
    records.instance = records.service_type;
    records.instance.insert(records.instance.begin(), fitted_label(label, "instance name"));
    records.host = parse_name(info.host_name, "host name");

    std::vector<std::string> strings;
    for (const auto& property : info.properties) strings.push_back(txt_entry(property));

    records.ptr = ptr_record(records.service_type, records.instance, OTHER_RECORD_TTL);
    records.srv = srv_record(records.instance, SrvData{0, 0, info.port, records.host}, HOST_RECORD_TTL, true);
    records.txt = txt_record(records.instance, std::move(strings), OTHER_RECORD_TTL, true);
    for (const auto& address : info.addresses)
        records.addresses.push_back(a_record(records.host, parse_address(address), HOST_RECORD_TTL, false));
    records.services_ptr = ptr_record(SERVICES_META, records.service_type, OTHER_RECORD_TTL);

    try {
        if (encode_message(announcement(records)).size() > MAX_MDNS_MESSAGE)
            throw MdnsError("service records do not fit one mDNS message");
    } catch (const DnsError& error) {
        throw MdnsError(std::string("service records cannot be encoded: ") + error.what());
    }
    return records;
}

DnsMessage probe_message(const ServiceRecords& records) {
    DnsMessage probe;
    probe.questions.push_back({records.instance, TYPE_ANY, CLASS_IN, false});
    probe.authorities = {records.srv, records.txt};
    return probe;
}

DnsMessage announcement(const ServiceRecords& records) {
    DnsMessage message;
    message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    message.answers = records.published();
    return message;
}

DnsMessage goodbye(const ServiceRecords& records) {
    DnsMessage message = announcement(records);
    for (auto& record : message.answers) record.ttl = 0;
    return message;
}

std::optional<Reply> answer_query(const ServiceRecords& records, const DnsMessage& query, bool legacy_unicast) {
    if (query.is_response() || (query.flags & OPCODE_MASK) != 0) return std::nullopt;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> extra;
    bool multicast_asked = false;
    for (const auto& question : query.questions) {
        const std::size_t before = answers.size();
        collect(records, question, answers, extra);
        if (answers.size() > before && !question.unicast_response) multicast_asked = true;
    }
    std::erase_if(answers, [&](const auto& record) { return is_known_answer(record, query); });
    if (answers.empty()) return std::nullopt;
    std::erase_if(extra, [&](const auto& record) {
        return is_known_answer(record, query) ||
               std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return same_record(a, record); });
    });

    Reply reply;
    reply.message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    reply.message.answers = std::move(answers);
    reply.message.additionals = std::move(extra);
    const bool probe = !query.authorities.empty();
    if (legacy_unicast) {
        make_legacy(reply.message, query);
        reply.route = Reply::Route::Unicast;
    } else if (!probe && !multicast_asked) {
        reply.route = Reply::Route::Unicast;
    }
    reply.to_probe = probe;
    reply.may_delay = reply.route == Reply::Route::Multicast && !probe &&
                      std::none_of(reply.message.answers.begin(), reply.message.answers.end(),
                                   [](const auto& record) { return record.cache_flush; });
    return reply;
}

bool conflicts_with(const ServiceRecords& records, const DnsMessage& response) {
    for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
        for (const auto& record : *section) {
            if (record.ttl == 0 || record.klass != CLASS_IN || !same_name(record.name, records.instance)) continue;
            if (record.type == TYPE_SRV && !same_record(record, records.srv)) return true;
            if (record.type == TYPE_TXT && !same_record(record, records.txt)) return true;
        }
    }
    return false;
}

ProbeContest contest_probe(const ServiceRecords& records, const DnsMessage& query) {
    if (query.is_response()) return ProbeContest::NotOurs;
    std::vector<const ResourceRecord*> theirs;
    for (const auto& record : query.authorities)
        if (same_name(record.name, records.instance)) theirs.push_back(&record);
    if (theirs.empty()) return ProbeContest::NotOurs;
    const auto our_keys = sorted_keys({&records.srv, &records.txt});
    const auto their_keys = sorted_keys(theirs);
    // Vectors of tuples compare element by element; a longer list that agrees on the shorter
    // one's length is later, exactly the tie-break's rule.
    if (our_keys == their_keys) return ProbeContest::Identical;
    return our_keys > their_keys ? ProbeContest::WeWin : ProbeContest::WeLose;
}

}  // namespace vistrel::mdns
