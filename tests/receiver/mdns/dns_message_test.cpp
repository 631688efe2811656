#include "receiver/mdns/dns_message.hpp"

#include <random>

#include <gtest/gtest.h>

namespace vistrel::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values) out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

void append_label(Bytes& out, std::string_view label) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
}

// A 12-byte header followed by `body`.
Bytes packet(std::initializer_list<int> counts, const Bytes& body) {
    Bytes out = {0, 0, 0x84, 0};
    for (int count : counts) {
        out.push_back(static_cast<std::uint8_t>(count >> 8));
        out.push_back(static_cast<std::uint8_t>(count));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(DnsMessage, EncodesAnAnswerToTheExactBytes) {
    DnsMessage message;
    message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    message.answers.push_back(a_record({"h", "local"}, {10, 0, 0, 1}, 120, true));
    const Bytes expected = bytes_of({
        0x00, 0x00,                                      // id
        0x84, 0x00,                                      // flags: response, authoritative
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // 0 questions, 1 answer, 0, 0
        0x01, 'h', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00,  // h.local.
        0x00, 0x01,                                      // type A
        0x80, 0x01,                                      // cache-flush bit + class IN
        0x00, 0x00, 0x00, 0x78,                          // TTL 120
        0x00, 0x04,                                      // rdlength
        0x0A, 0x00, 0x00, 0x01,                          // 10.0.0.1
    });
    EXPECT_EQ(encode_message(message), expected);
}

TEST(DnsMessage, CompressesRepeatedSuffixesButNotTheSrvTarget) {
    DnsMessage message;
    message.answers.push_back(ptr_record({"_x", "local"}, {"A b", "_x", "local"}, 10));
    message.answers.push_back(srv_record({"A b", "_x", "local"}, {0, 0, 80, {"h", "local"}}, 10, false));
    const Bytes encoded = encode_message(message);
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    append_label(expected, "_x");                       // offset 12: _x.local.
    append_label(expected, "local");
    expected.push_back(0);
    expected.insert(expected.end(), {0, 12, 0, 1, 0, 0, 0, 10, 0, 6});  // PTR IN ttl 10, rdlength 6
    append_label(expected, "A b");                      // offset 32: "A b" + pointer to _x.local.
    expected.insert(expected.end(), {0xC0, 12});
    expected.insert(expected.end(), {0xC0, 32});       // SRV owner: pointer to "A b._x.local."
    expected.insert(expected.end(), {0, 33, 0, 1, 0, 0, 0, 10, 0, 15, 0, 0, 0, 0, 0, 80});
    append_label(expected, "h");                        // target written in full
    append_label(expected, "local");
    expected.push_back(0);
    EXPECT_EQ(encoded, expected);
}

TEST(DnsMessage, RoundTripsEverySectionAndRecordType) {
    DnsMessage message;
    message.id = 0x1234;
    message.flags = FLAG_RESPONSE;
    message.questions.push_back({{"Tavrin 测试 v1.2", "_vistrel", "_tcp", "local"}, TYPE_ANY, CLASS_IN, true});
    message.answers.push_back(ptr_record({"_vistrel", "_tcp", "local"}, {"Tavrin 测试 v1.2", "_vistrel", "_tcp", "local"}, 4500));
    message.answers.push_back(txt_record({"Tavrin 测试 v1.2", "_vistrel", "_tcp", "local"},
                                         {"v=2", "id=a b", "codec=h264", "quality=auto"}, 4500, true));
    message.authorities.push_back(srv_record({"x", "local"}, {1, 2, 45880, {"PC", "local"}}, 120, true));
    message.additionals.push_back(a_record({"PC", "LOCAL"}, {192, 168, 137, 1}, 120, false));
    message.additionals.push_back({{"PC", "local"}, TYPE_AAAA, CLASS_IN, false, 120, RawData{Bytes(16, 0xFE)}});

    const DnsMessage back = decode_message(encode_message(message));
    EXPECT_EQ(back.id, 0x1234);
    EXPECT_TRUE(back.is_response());
    ASSERT_EQ(back.questions.size(), 1u);
    EXPECT_EQ(back.questions[0].name, message.questions[0].name);
    EXPECT_TRUE(back.questions[0].unicast_response);
    ASSERT_EQ(back.answers.size(), 2u);
    EXPECT_TRUE(same_record(back.answers[0], message.answers[0]));
    EXPECT_EQ(std::get<TxtData>(back.answers[1].data).strings, std::get<TxtData>(message.answers[1].data).strings);
    EXPECT_TRUE(back.answers[1].cache_flush);
    ASSERT_EQ(back.authorities.size(), 1u);
    EXPECT_EQ(std::get<SrvData>(back.authorities[0].data).port, 45880);
    EXPECT_EQ(back.authorities[0].ttl, 120u);
    ASSERT_EQ(back.additionals.size(), 2u);
    EXPECT_EQ(back.additionals[0].name, (DnsName{"PC", "LOCAL"}));  // case kept despite compression
    EXPECT_FALSE(back.additionals[0].cache_flush);
    EXPECT_EQ(std::get<RawData>(back.additionals[1].data).bytes, Bytes(16, 0xFE));
}

TEST(DnsMessage, EmptyTxtIsWrittenAsOneEmptyString) {
    DnsMessage message;
    message.answers.push_back(txt_record({"x", "local"}, {}, 10, false));
    const auto back = decode_message(encode_message(message));
    EXPECT_EQ(std::get<TxtData>(back.answers[0].data).strings, std::vector<std::string>{""});
}

TEST(DnsMessage, RefusesToEncodeWhatTheWireCannotCarry) {
    const auto encode_name = [](DnsName name) {
        DnsMessage message;
        message.questions.push_back({std::move(name), TYPE_A});
        return encode_message(message);
    };
    EXPECT_NO_THROW(encode_name({std::string(63, 'a'), "local"}));
    EXPECT_THROW(encode_name({std::string(64, 'a'), "local"}), DnsError);
    EXPECT_THROW(encode_name({"a", "", "local"}), DnsError);
    EXPECT_THROW(encode_name(DnsName(128, "a")), DnsError);  // 257 bytes encoded

    DnsMessage txt;
    txt.answers.push_back(txt_record({"x"}, {std::string(256, 'a')}, 10, false));
    EXPECT_THROW(encode_message(txt), DnsError);
    DnsMessage mismatch;
    mismatch.answers.push_back({{"x"}, TYPE_SRV, CLASS_IN, false, 10, AData{}});
    EXPECT_THROW(encode_message(mismatch), DnsError);
}

struct BadPacket {
    const char* what;
    Bytes packet;
};

std::vector<BadPacket> bad_packets() {
    const Bytes a_rr_tail = {0, 1, 0, 1, 0, 0, 0, 10};  // type A, IN, TTL 10
    Bytes long_name;
    for (int i = 0; i < 5; ++i) append_label(long_name, std::string(60, 'a'));  // 305 bytes
    long_name.push_back(0);
    long_name.insert(long_name.end(), {0, 1, 0, 1});
    Bytes a_five = {1, 'h', 0};
    a_five.insert(a_five.end(), a_rr_tail.begin(), a_rr_tail.end());
    a_five.insert(a_five.end(), {0, 5, 1, 2, 3, 4, 5});
    Bytes txt_overrun = {1, 'h', 0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 3, 5, 'a', 'b'};
    Bytes rdata_overrun = {1, 'h', 0};
    rdata_overrun.insert(rdata_overrun.end(), a_rr_tail.begin(), a_rr_tail.end());
    rdata_overrun.insert(rdata_overrun.end(), {0, 4, 1, 2});
    Bytes srv_short = {1, 'h', 0, 0, 33, 0, 1, 0, 0, 0, 10, 0, 6, 0, 0, 0, 0, 0, 80};
    Bytes ptr_spill = {1, 'h', 0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 2, 1, 'x', 0};  // name longer than rdlength
    return {
        {"shorter than a header", {0, 0, 0, 0, 0, 1}},
        {"question count with no question", packet({1, 0, 0, 0}, {})},
        {"label past the end", packet({1, 0, 0, 0}, {5, 'a', 'b'})},
        {"name without its end", packet({1, 0, 0, 0}, {1, 'a', 1, 'b'})},
        {"question without type", packet({1, 0, 0, 0}, {1, 'a', 0, 0})},
        {"pointer to itself", packet({1, 0, 0, 0}, {0xC0, 12, 0, 1, 0, 1})},
        {"pointer forwards", packet({1, 0, 0, 0}, {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1})},
        {"two pointers in a loop", packet({2, 0, 0, 0}, {1, 'a', 0xC0, 20, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1})},
        {"pointer cut in half", packet({1, 0, 0, 0}, {0xC0})},
        {"reserved label type 01", packet({1, 0, 0, 0}, {0x40, 'a', 0, 0, 1, 0, 1})},
        {"reserved label type 10", packet({1, 0, 0, 0}, {0x80, 'a', 0, 0, 1, 0, 1})},
        {"name over 255 bytes", packet({1, 0, 0, 0}, long_name)},
        {"A record of 5 bytes", packet({0, 1, 0, 0}, a_five)},
        {"TXT string past its record", packet({0, 1, 0, 0}, txt_overrun)},
        {"rdata past the end", packet({0, 1, 0, 0}, rdata_overrun)},
        {"SRV without target", packet({0, 1, 0, 0}, srv_short)},
        {"PTR name past its rdata", packet({0, 1, 0, 0}, ptr_spill)},
    };
}

void PrintTo(const BadPacket& c, std::ostream* out) { *out << c.what; }

class DnsMessageBadPacket : public ::testing::TestWithParam<BadPacket> {};

TEST_P(DnsMessageBadPacket, IsRefused) { EXPECT_THROW(decode_message(GetParam().packet), DnsError); }

INSTANTIATE_TEST_SUITE_P(Table, DnsMessageBadPacket, ::testing::ValuesIn(bad_packets()),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(DnsMessage, ReadsAPointerChainThatGoesBackwards) {
    // "b" -> "a" -> "local": each pointer lands before the segment it jumps from.
    Bytes body = {5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};  // offset 12: local.
    body.insert(body.end(), {1, 'a', 0xC0, 12, 0, 1, 0, 1});    // offset 23: a.local.
    body.insert(body.end(), {1, 'b', 0xC0, 23, 0, 1, 0, 1});    // b.a.local.
    const auto message = decode_message(packet({3, 0, 0, 0}, body));
    EXPECT_EQ(message.questions[2].name, (DnsName{"b", "a", "local"}));
}

TEST(DnsMessage, EveryTruncationOfAValidMessageIsRefused) {
    DnsMessage message;
    message.questions.push_back({{"x", "_vistrel", "_tcp", "local"}, TYPE_ANY});
    message.authorities.push_back(srv_record({"x", "_vistrel", "_tcp", "local"}, {0, 0, 1, {"h", "local"}}, 120, true));
    message.authorities.push_back(txt_record({"x", "_vistrel", "_tcp", "local"}, {"v=2"}, 4500, true));
    const Bytes full = encode_message(message);
    for (std::size_t size = 0; size < full.size(); ++size)
        EXPECT_THROW(decode_message(std::span(full.data(), size)), DnsError) << "size " << size;
    EXPECT_NO_THROW(decode_message(full));
}

TEST(DnsMessage, GarbageAndMutatedPacketsNeverCrash) {
    DnsMessage message;
    message.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR});
    message.answers.push_back(ptr_record({"_vistrel", "_tcp", "local"}, {"A", "_vistrel", "_tcp", "local"}, 4500));
    message.additionals.push_back(srv_record({"A", "_vistrel", "_tcp", "local"}, {0, 0, 1, {"h", "local"}}, 120, true));
    message.additionals.push_back(txt_record({"A", "_vistrel", "_tcp", "local"}, {"v=2", "id=x"}, 4500, true));
    const Bytes valid = encode_message(message);

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes input;
        if (round % 2 == 0) {
            input = valid;
            for (int flips = 1 + round % 4; flips > 0; --flips) input[random() % input.size()] = static_cast<std::uint8_t>(byte(random));
        } else {
            input.resize(random() % 200);
            for (auto& b : input) b = static_cast<std::uint8_t>(byte(random));
            if (input.size() >= 12) input[4] = 0;  // keep some counts small enough to get past the header
        }
        try {
            decode_message(input);
            ++decoded;
        } catch (const DnsError&) {
        }
    }
    EXPECT_GT(decoded, 0);  // the mutations reach past the parser's first checks
}

TEST(DnsNames, TextFormAndComparison) {
    EXPECT_EQ(name_from_text("_vistrel._tcp.local."), (DnsName{"_vistrel", "_tcp", "local"}));
    EXPECT_EQ(name_from_text("DESKTOP-7.local"), (DnsName{"DESKTOP-7", "local"}));
    EXPECT_TRUE(name_from_text(".").empty());
    EXPECT_THROW(name_from_text("a..local."), DnsError);
    EXPECT_EQ(name_to_text({"Tavrin - PC", "_vistrel", "_tcp", "local"}), "Tavrin - PC._vistrel._tcp.local.");
    EXPECT_TRUE(same_name({"Desktop-7", "LOCAL"}, {"desktop-7", "local"}));
    EXPECT_FALSE(same_name({"投屏", "local"}, {"投", "local"}));
    EXPECT_FALSE(same_name({"a", "local"}, {"a", "local", "x"}));
}

TEST(DnsNames, CutUtf8KeepsWholeCodePoints) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    std::string han;
    for (int i = 0; i < 32; ++i) han += "投";  // 3 bytes each
    const std::vector<Case> cases = {
        {"Tavrin", 63, "Tavrin"},
        {"Tavrin", 3, "Tav"},
        {han, 63, han.substr(0, 63)},  // 21 whole characters
        {han, 62, han.substr(0, 60)},
        {"a😀", 4, "a"},               // the 4-byte emoji does not fit
        {"a😀", 5, "a😀"},
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace vistrel::mdns
