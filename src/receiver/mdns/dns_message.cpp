#include "receiver/mdns/dns_message.hpp"

#include <algorithm>
#include <map>

namespace vistrel::mdns {
namespace {

constexpr std::uint16_t TOP_BIT = 0x8000;
constexpr std::uint8_t POINTER_TAG = 0xC0;
constexpr std::size_t MAX_POINTER_OFFSET = 0x3FFF;
constexpr std::size_t HEADER_BYTES = 12;
// Far more than any valid name needs (a name has at most 127 labels); a second guard besides the
// strictly-backwards rule.
constexpr int MAX_POINTER_JUMPS = 128;

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

void check_name(const DnsName& name) {
    std::size_t total = 1;
    for (const auto& label : name) {
        if (label.empty() || label.size() > MAX_LABEL_BYTES)
            throw DnsError("DNS label of " + std::to_string(label.size()) + " bytes");
        total += label.size() + 1;
    }
    if (total > MAX_NAME_BYTES) throw DnsError("DNS name longer than 255 bytes");
}

class Writer {
public:
    explicit Writer(bool compress) : _compress(compress) {}

    void u8(std::uint8_t value) { _out.push_back(value); }
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }
    void bytes(std::string_view data) { _out.insert(_out.end(), data.begin(), data.end()); }
    void bytes(std::span<const std::uint8_t> data) { _out.insert(_out.end(), data.begin(), data.end()); }

    // Writes `name`, pointing at an earlier copy of its longest known suffix when allowed.
    void name(const DnsName& name, bool may_compress = true) {
        check_name(name);
        for (std::size_t i = 0; i < name.size(); ++i) {
            const std::string key = suffix_key(name, i);
            if (_compress && may_compress) {
                if (auto found = _suffixes.find(key); found != _suffixes.end()) {
                    u16(static_cast<std::uint16_t>((POINTER_TAG << 8) | found->second));
                    return;
                }
            }
            if (_out.size() <= MAX_POINTER_OFFSET) _suffixes.emplace(key, _out.size());
            u8(static_cast<std::uint8_t>(name[i].size()));
            bytes(name[i]);
        }
        u8(0);
    }

    std::size_t size() const { return _out.size(); }
    void patch_u16(std::size_t at, std::uint16_t value) {
        _out[at] = static_cast<std::uint8_t>(value >> 8);
        _out[at + 1] = static_cast<std::uint8_t>(value);
    }
    std::vector<std::uint8_t> take() { return std::move(_out); }

private:
    static std::string suffix_key(const DnsName& name, std::size_t from) {
        std::string key;
        for (std::size_t i = from; i < name.size(); ++i) {
            key += static_cast<char>(name[i].size());
            key += name[i];
        }
        return key;
    }

    bool _compress;
    std::vector<std::uint8_t> _out;
    std::map<std::string, std::size_t> _suffixes;  // exact suffix -> offset of its first copy
};

void write_rdata(Writer& out, const ResourceRecord& record) {
    const auto expect = [&](std::uint16_t type) {
        if (record.type != type) throw DnsError("record data does not match type " + std::to_string(record.type));
    };
    std::visit(
        [&](const auto& data) {
            using T = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<T, AData>) {
                expect(TYPE_A);
                out.bytes(data.address);
            } else if constexpr (std::is_same_v<T, PtrData>) {
                expect(TYPE_PTR);
                out.name(data.target);
            } else if constexpr (std::is_same_v<T, SrvData>) {
                expect(TYPE_SRV);
                out.u16(data.priority);
                out.u16(data.weight);
                out.u16(data.port);
                out.name(data.target, false);
            } else if constexpr (std::is_same_v<T, TxtData>) {
                expect(TYPE_TXT);
                if (data.strings.empty()) out.u8(0);
                for (const auto& text : data.strings) {
                    if (text.size() > MAX_TXT_STRING_BYTES) throw DnsError("TXT string longer than 255 bytes");
                    out.u8(static_cast<std::uint8_t>(text.size()));
                    out.bytes(text);
                }
            } else {
                out.bytes(data.bytes);
            }
        },
        record.data);
}

void write_key(Writer& out, const DnsName& name, std::uint16_t type, std::uint16_t klass, bool top_bit) {
    out.name(name);
    out.u16(type);
    out.u16(static_cast<std::uint16_t>((klass & ~TOP_BIT) | (top_bit ? TOP_BIT : 0)));
}

void write_record(Writer& out, const ResourceRecord& record) {
    write_key(out, record.name, record.type, record.klass, record.cache_flush);
    out.u32(record.ttl);
    const std::size_t length_at = out.size();
    out.u16(0);
    write_rdata(out, record);
    const std::size_t length = out.size() - length_at - 2;
    if (length > 0xFFFF) throw DnsError("record data longer than 65535 bytes");
    out.patch_u16(length_at, static_cast<std::uint16_t>(length));
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet) : _packet(packet) {}

    std::size_t position() const { return _pos; }
    std::size_t remaining() const { return _packet.size() - _pos; }
    void need(std::size_t count) const {
        if (count > remaining()) throw DnsError("DNS message ends early");
    }
    std::uint8_t u8() {
        need(1);
        return _packet[_pos++];
    }
    std::uint16_t u16() {
        need(2);
        const auto value = static_cast<std::uint16_t>((_packet[_pos] << 8) | _packet[_pos + 1]);
        _pos += 2;
        return value;
    }
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    std::span<const std::uint8_t> bytes(std::size_t count) {
        need(count);
        auto data = _packet.subspan(_pos, count);
        _pos += count;
        return data;
    }

    // Reads a name at the current position; pointers may lead anywhere earlier in the packet.
    DnsName name() {
        DnsName labels;
        std::size_t at = _pos;
        std::size_t segment_start = _pos;  // every pointer must point before this
        std::size_t total = 1;
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (at >= _packet.size()) throw DnsError("DNS name runs past the end");
            const std::uint8_t length = _packet[at];
            if (length == 0) {
                ++at;
                break;
            }
            if ((length & POINTER_TAG) == POINTER_TAG) {
                if (at + 1 >= _packet.size()) throw DnsError("DNS name pointer runs past the end");
                const std::size_t target = ((length & ~POINTER_TAG) << 8) | _packet[at + 1];
                if (target >= segment_start || ++jumps > MAX_POINTER_JUMPS)
                    throw DnsError("DNS name pointer does not point backwards");
                if (!jumped) _pos = at + 2;
                jumped = true;
                at = segment_start = target;
                continue;
            }
            if ((length & POINTER_TAG) != 0) throw DnsError("reserved DNS label type");
            if (at + 1 + length > _packet.size()) throw DnsError("DNS label runs past the end");
            total += length + 1u;
            if (total > MAX_NAME_BYTES) throw DnsError("DNS name longer than 255 bytes");
            labels.emplace_back(reinterpret_cast<const char*>(_packet.data() + at + 1), length);
            at += 1u + length;
        }
        if (!jumped) _pos = at;
        return labels;
    }

private:
    std::span<const std::uint8_t> _packet;
    std::size_t _pos = 0;
};

RecordData read_rdata(Reader& in, std::uint16_t type, std::size_t length) {
    const std::size_t end = in.position() + length;
    in.need(length);
    const auto check_end = [&](RecordData data) {
        if (in.position() != end) throw DnsError("record data length mismatch for type " + std::to_string(type));
        return data;
    };
    switch (type) {
        case TYPE_A: {
            if (length != 4) throw DnsError("A record data is not 4 bytes");
            AData data;
            const auto bytes = in.bytes(4);
            std::copy(bytes.begin(), bytes.end(), data.address.begin());
            return data;
        }
        case TYPE_PTR:
            return check_end(PtrData{in.name()});
        case TYPE_SRV: {
            SrvData data;
            if (length < 7) throw DnsError("SRV record data too short");
            data.priority = in.u16();
            data.weight = in.u16();
            data.port = in.u16();
            data.target = in.name();
            return check_end(std::move(data));
        }
        case TYPE_TXT: {
            TxtData data;
            while (in.position() < end) {
                const std::size_t size = in.u8();
                if (in.position() + size > end) throw DnsError("TXT string runs past its record");
                const auto text = in.bytes(size);
                data.strings.emplace_back(text.begin(), text.end());
            }
            return data;
        }
        default: {
            const auto bytes = in.bytes(length);
            return RawData{{bytes.begin(), bytes.end()}};
        }
    }
}

// Name, type and class, the class's top bit apart (QU in a question, cache-flush in a record).
struct Key {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    bool top_bit = false;
};

Key read_key(Reader& in) {
    Key key;
    key.name = in.name();
    key.type = in.u16();
    const std::uint16_t klass = in.u16();
    key.klass = klass & ~TOP_BIT;
    key.top_bit = (klass & TOP_BIT) != 0;
    return key;
}

Question read_question(Reader& in) {
    Key key = read_key(in);
    return {std::move(key.name), key.type, key.klass, key.top_bit};
}

ResourceRecord read_record(Reader& in) {
    Key key = read_key(in);
    ResourceRecord record{std::move(key.name), key.type, key.klass, key.top_bit, 0, {}};
    record.ttl = in.u32();
    const std::size_t length = in.u16();
    record.data = read_rdata(in, record.type, length);
    return record;
}

void read_records(Reader& in, std::size_t count, std::vector<ResourceRecord>& into) {
    for (std::size_t i = 0; i < count; ++i) into.push_back(read_record(in));
}

}  // namespace

DnsName name_from_text(std::string_view dotted) {
    if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
    DnsName name;
    if (dotted.empty()) return name;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = dotted.find('.', start);
        const std::string_view label = dotted.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty()) throw DnsError("empty label in DNS name");
        name.emplace_back(label);
        if (dot == std::string_view::npos) return name;
        start = dot + 1;
    }
}

std::string name_to_text(const DnsName& name) {
    std::string text;
    for (const auto& label : name) text += label + ".";
    return text.empty() ? "." : text;
}

bool same_name(const DnsName& a, const DnsName& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return same_label(x, y);
           });
}

std::string cut_utf8(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return std::string(utf8);
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return std::string(utf8.substr(0, end));
}

ResourceRecord a_record(DnsName name, std::array<std::uint8_t, 4> address, std::uint32_t ttl, bool cache_flush) {
    return {std::move(name), TYPE_A, CLASS_IN, cache_flush, ttl, AData{address}};
}

ResourceRecord ptr_record(DnsName name, DnsName target, std::uint32_t ttl) {
    return {std::move(name), TYPE_PTR, CLASS_IN, false, ttl, PtrData{std::move(target)}};
}

ResourceRecord srv_record(DnsName name, SrvData data, std::uint32_t ttl, bool cache_flush) {
    return {std::move(name), TYPE_SRV, CLASS_IN, cache_flush, ttl, std::move(data)};
}

ResourceRecord txt_record(DnsName name, std::vector<std::string> strings, std::uint32_t ttl, bool cache_flush) {
    return {std::move(name), TYPE_TXT, CLASS_IN, cache_flush, ttl, TxtData{std::move(strings)}};
}

std::vector<std::uint8_t> encode_message(const DnsMessage& message) {
    Writer out(true);
    out.u16(message.id);
    out.u16(message.flags);
    for (std::size_t count : {message.questions.size(), message.answers.size(), message.authorities.size(),
                              message.additionals.size()}) {
        if (count > 0xFFFF) throw DnsError("too many DNS entries");
        out.u16(static_cast<std::uint16_t>(count));
    }
    for (const auto& question : message.questions)
        write_key(out, question.name, question.type, question.klass, question.unicast_response);
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
        for (const auto& record : *section) write_record(out, record);
    return out.take();
}

DnsMessage decode_message(std::span<const std::uint8_t> packet) {
    if (packet.size() < HEADER_BYTES) throw DnsError("DNS message shorter than its header");
    Reader in(packet);
    DnsMessage message;
    message.id = in.u16();
    message.flags = in.u16();
    const std::size_t questions = in.u16();
    const std::size_t answers = in.u16();
    const std::size_t authorities = in.u16();
    const std::size_t additionals = in.u16();
    for (std::size_t i = 0; i < questions; ++i) message.questions.push_back(read_question(in));
    read_records(in, answers, message.answers);
    read_records(in, authorities, message.authorities);
    read_records(in, additionals, message.additionals);
    return message;
}

std::vector<std::uint8_t> rdata_bytes(const ResourceRecord& record) {
    Writer out(false);
    write_rdata(out, record);
    return out.take();
}

bool same_record(const ResourceRecord& a, const ResourceRecord& b) {
    if (a.type != b.type || a.klass != b.klass || !same_name(a.name, b.name)) return false;
    if (const auto* pa = std::get_if<PtrData>(&a.data)) {
        const auto* pb = std::get_if<PtrData>(&b.data);
        return pb && same_name(pa->target, pb->target);
    }
    if (const auto* sa = std::get_if<SrvData>(&a.data)) {
        const auto* sb = std::get_if<SrvData>(&b.data);
        return sb && sa->priority == sb->priority && sa->weight == sb->weight && sa->port == sb->port &&
               same_name(sa->target, sb->target);
    }
    return rdata_bytes(a) == rdata_bytes(b);
}

}  // namespace vistrel::mdns
