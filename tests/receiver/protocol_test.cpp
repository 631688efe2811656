/*
 * Pins the receiver's side of the protocol to exact bytes, texts and verdicts, so a change that a
 * peer could notice fails here. The tests follow a session: the opening line and its judgement,
 * discovery, the reply and control lines, then the binary packet header and the payloads behind
 * it. Inputs are literals turned into strings, JSON values or byte vectors, and the two reading
 * functions are fed by lambdas that play the peer, where a return of 0 means it has closed. No
 * socket is opened, and each test builds its own input, so the tests can run in any order.
 */
#include "receiver/protocol.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/quality_profile.hpp"

namespace vistrel::protocol {
namespace {

// Each char becomes one byte, so "\xff" arrives as 0xFF even where char is signed. A literal
// passed here ends at its first NUL, because string_view measures it as a C string.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The count is in pieces, not bytes: "平" takes three bytes in UTF-8, so 100 copies make a string
// of 300 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// ---- First line ------------------------------------------------------------------------------

struct FirstLineCase {
    const char* label;
    std::string line;
    FirstLineVerdict verdict;
};

// GoogleTest finds this overload through the argument's namespace and prints the label when a case
// fails, instead of dumping the raw bytes of the struct.
void PrintTo(const FirstLineCase& c, std::ostream* out) { *out << c.label; }

class FirstLineTest : public ::testing::TestWithParam<FirstLineCase> {};

// Compares the verdict alone; what a successful hello carries is checked in HelloTest. Cases with
// two faults at once fix the order of the steps, because each fault on its own would give a
// different verdict.
TEST_P(FirstLineTest, ReachesTheVerdictOfTheFirstFailingStep) {
    EXPECT_EQ(judge_first_line(GetParam().line).verdict, GetParam().verdict);
}

// Ends the JSON object and adds no LF, so whatever is put in front must open the object and finish
// with a comma. Most cases then stand for a line without its terminator, which is judged the same
// way.
const std::string HELLO_TAIL = R"("codec":"h264","sourceWidth":1920,"sourceHeight":1080})";

// An unreadable protocol or size closes without a reply, whereas a readable protocol other than 2
// gets Unsupported. So 2.5 is cut to 2 and passes, a missing protocol counts as 0 and is
// unsupported, and "two" closes. No name generator is given, so the tests are numbered by
// position, and a case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Handshake, FirstLineTest,
    ::testing::Values(
        FirstLineCase{"plain_hello", R"({"type":"hello","protocol":2,)" + HELLO_TAIL + "\n",
                      FirstLineVerdict::Hello},
        FirstLineCase{"protocol_as_string", R"({"type":"hello","protocol":"2",)" + HELLO_TAIL,
                      FirstLineVerdict::Hello},
        FirstLineCase{"protocol_string_with_blanks",
                      R"({"type":"hello","protocol":" 2\t",)" + HELLO_TAIL, FirstLineVerdict::Hello},
        FirstLineCase{"protocol_fraction_truncated",
                      R"({"type":"hello","protocol":2.5,)" + HELLO_TAIL, FirstLineVerdict::Hello},
        FirstLineCase{"protocol_3", R"({"type":"hello","protocol":3,)" + HELLO_TAIL,
                      FirstLineVerdict::Unsupported},
        FirstLineCase{"protocol_word", R"({"type":"hello","protocol":"two",)" + HELLO_TAIL,
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"protocol_boolean", R"({"type":"hello","protocol":true,)" + HELLO_TAIL,
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"protocol_absent_counts_as_0", R"({"type":"hello",)" + HELLO_TAIL,
                      FirstLineVerdict::Unsupported},
        FirstLineCase{"codec_in_capitals",
                      R"({"type":"hello","protocol":2,"codec":"H264","sourceWidth":8,"sourceHeight":8})",
                      FirstLineVerdict::Unsupported},
        FirstLineCase{"codec_absent", R"({"type":"hello","protocol":2,"sourceWidth":8,"sourceHeight":8})",
                      FirstLineVerdict::Unsupported},
        // The type is judged before the protocol is read.
        FirstLineCase{"other_type_with_unreadable_protocol",
                      R"({"type":"hi","protocol":"two",)" + HELLO_TAIL, FirstLineVerdict::Unsupported},
        FirstLineCase{"type_absent", R"({"protocol":2,)" + HELLO_TAIL, FirstLineVerdict::Unsupported},
        // The codec is judged before the sizes.
        FirstLineCase{"bad_codec_and_bad_size",
                      R"({"type":"hello","protocol":2,"codec":"vp8","sourceWidth":1,"sourceHeight":1})",
                      FirstLineVerdict::Unsupported},
        FirstLineCase{"size_2_and_8192",
                      R"({"type":"hello","protocol":2,"codec":"h264","sourceWidth":2,"sourceHeight":8192})",
                      FirstLineVerdict::Hello},
        FirstLineCase{"size_1",
                      R"({"type":"hello","protocol":2,"codec":"h264","sourceWidth":1,"sourceHeight":100})",
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"size_8193",
                      R"({"type":"hello","protocol":2,"codec":"h264","sourceWidth":100,"sourceHeight":8193})",
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"size_as_string",
                      R"({"type":"hello","protocol":2,"codec":"h264","sourceWidth":"720","sourceHeight":" 1280 "})",
                      FirstLineVerdict::Hello},
        FirstLineCase{"size_absent", R"({"type":"hello","protocol":2,"codec":"h264","sourceWidth":720})",
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"size_unreadable",
                      R"({"type":"hello","protocol":2,"codec":"h264","sourceWidth":[720],"sourceHeight":720})",
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"discovery", "VISTREL_DISCOVER/2\n", FirstLineVerdict::Discovery},
        FirstLineCase{"discovery_with_cr_lf", "VISTREL_DISCOVER/2\r\n", FirstLineVerdict::Discovery},
        FirstLineCase{"discovery_without_lf", "VISTREL_DISCOVER/2", FirstLineVerdict::Discovery},
        FirstLineCase{"discovery_other_version", "VISTREL_DISCOVER/3\n",
                      FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"empty_line", "\n", FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"json_array", "[1,2]\n", FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"not_json", "hello\n", FirstLineVerdict::CloseWithoutReply},
        FirstLineCase{"invalid_utf8", "{\"type\":\"hello\xff\"}\n", FirstLineVerdict::CloseWithoutReply}));

// The limit counts code points, not bytes: 300 bytes go in and 64 characters, or 192 bytes, come
// out. A cut after 64 bytes would keep 21 characters and a broken piece of the next.
TEST(HelloTest, KeepsTheSourceSizeAndTheFirst64CodePointsOfTheDeviceName) {
    const std::string name100 = repeat("平", 100);
    const auto outcome = judge_first_line(R"({"type":"hello","protocol":2,"codec":"h264",)"
                                          R"("deviceName":")" + name100 +
                                          R"(","sourceWidth":1600,"sourceHeight":1000})");
    ASSERT_EQ(outcome.verdict, FirstLineVerdict::Hello);
    EXPECT_EQ(outcome.hello.device_name, repeat("平", 64));
    EXPECT_EQ(outcome.hello.source_width, 1600);
    EXPECT_EQ(outcome.hello.source_height, 1000);
}

TEST(HelloTest, DeviceNameDefaultsWhenAbsentNullOrEmpty) {
    for (const char* hello : {R"({})", R"({"deviceName":null})", R"({"deviceName":""})"})
        EXPECT_EQ(device_name_from(Json::parse(hello)), "安卓平板") << hello;
    EXPECT_EQ(device_name_from(Json::parse(R"({"deviceName":"Pixel 7"})")), "Pixel 7");
    // A number is turned into its text rather than replaced by the default name.
    EXPECT_EQ(device_name_from(Json::parse(R"({"deviceName":42})")), "42");
}

// The limit includes the LF, so a line of 4097 bytes is refused although only 4096 of them come
// before its end.
TEST(FirstLineLimitTest, ALineOf4096BytesIsReadAndOneOf4097IsTooLong) {
    const std::string hello_start = R"({"type":"hello","protocol":2,)" + HELLO_TAIL;
    // Builds a valid hello of exactly the requested size, LF included. The JSON is 83 bytes, so
    // 4096 gives 4012 blanks, the JSON and the LF. A total below 84 would wrap the unsigned
    // subtraction around and ask for an enormous string.
    const auto padded = [&](std::size_t total_with_lf) {
        // Padding is white space before the JSON, which the trim removes.
        return std::string(total_with_lf - hello_start.size() - 1, ' ') + hello_start + "\n";
    };
    // Plays a peer that hands over as much as the buffer takes and then closes. Each call starts
    // again at position 0, so the streams don't affect each other.
    const auto read_all = [](const std::string& stream) {
        std::size_t pos = 0;
        return read_first_line([&](std::span<std::uint8_t> buffer) -> std::size_t {
            if (pos == stream.size()) return 0;
            const std::size_t n = std::min(buffer.size(), stream.size() - pos);
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
            pos += n;
            return n;
        });
    };

    const auto fits = read_all(padded(4096) + "AFTER");
    ASSERT_EQ(fits.status, FirstLine::Status::Line);
    EXPECT_EQ(fits.bytes.size(), 4096u);  // nothing beyond the LF
    EXPECT_EQ(judge_first_line(fits.bytes).verdict, FirstLineVerdict::Hello);

    EXPECT_EQ(read_all(padded(4097)).status, FirstLine::Status::TooLong);
    // Without any LF the limit alone has to stop the reading.
    EXPECT_EQ(read_all(std::string(5000, 'x')).status, FirstLine::Status::TooLong);
    // Closing before the first byte is reported as Closed, while closing after some bytes, as
    // below, still yields them as a line.
    EXPECT_EQ(read_all("").status, FirstLine::Status::Closed);

    const auto unterminated = read_all("VISTREL_DISCOVER/2");
    EXPECT_EQ(unterminated.status, FirstLine::Status::Line);
    EXPECT_EQ(unterminated.bytes, "VISTREL_DISCOVER/2");
}

// ---- Integers --------------------------------------------------------------------------------

TEST(ReadIntegerTest, AcceptsNumbersAndDecimalTextOnly) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The table holds JSON text inside C++ literals, so \\t reaches the parser as the escape \t
    // and only then becomes a tab. A fraction is cut off when it is a JSON number, but the same
    // fraction as text is refused: 7.9 gives 7, "42.0" gives nothing. Values outside the signed
    // 64-bit range stop at its nearest end instead of wrapping.
    const Case cases[] = {
        {"7", 7},
        {"-7", -7},
        {"7.9", 7},
        {"-7.9", -7},  // toward zero
        {"\"42\"", 42},
        {"\" \\t42\\n \"", 42},
        {"\"+42\"", 42},
        {"\"-42\"", -42},
        {"\"4 2\"", std::nullopt},
        {"\"42.0\"", std::nullopt},
        {"\"0x10\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"-\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
        {"18446744073709551615", INT64_MAX},  // saturates
        {"\"99999999999999999999\"", INT64_MAX},
        {"\"-99999999999999999999\"", INT64_MIN},
        {"1e300", INT64_MAX},
        {"9007199254740993", 9007199254740993},  // beyond 2^53, exact
    };
    for (const auto& c : cases) EXPECT_EQ(read_integer(Json::parse(c.json)), c.expected) << c.json;
}

// ---- Discovery -------------------------------------------------------------------------------

TEST(DiscoveryTest, AnswerBytesAreExact) {
    const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Comparing the whole string fixes the member order, the absence of blanks, the unescaped
    // UTF-8 name and the missing LF at the end. Port, protocol and codec are not passed in; the
    // function supplies them itself.
    EXPECT_EQ(discovery_answer(id, "Tavrin - 书房", {"192.168.137.1", "192.168.1.20"}),
              "VISTREL_HERE/2 "
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Tavrin - 书房","port":45880,)"
              R"("protocol":2,"codec":"h264","addresses":["192.168.137.1","192.168.1.20"]})");
    // No address: the member is left out entirely.
    EXPECT_EQ(discovery_answer(id, "PC", {}),
              "VISTREL_HERE/2 "
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"PC","port":45880,)"
              R"("protocol":2,"codec":"h264"})");
}

TEST(DiscoveryTest, DatagramMatchesAfterDroppingBadBytesAndTrimming) {
    EXPECT_TRUE(is_discovery_datagram(bytes_of("VISTREL_DISCOVER/2")));
    EXPECT_TRUE(is_discovery_datagram(bytes_of(" VISTREL_DISCOVER/2\r\n")));
    // The literal is split because D is a hex digit and would otherwise be read as part of the
    // \xff escape. The bad byte is dropped here, whereas a first line containing one is closed
    // without a reply.
    EXPECT_TRUE(is_discovery_datagram(bytes_of("VISTREL_\xff" "DISCOVER/2\n")));
    EXPECT_FALSE(is_discovery_datagram(bytes_of("VISTREL_DISCOVER/1")));
    // The whole trimmed text has to match, so a correct beginning is not enough.
    EXPECT_FALSE(is_discovery_datagram(bytes_of("VISTREL_DISCOVER/2 please")));
    EXPECT_FALSE(is_discovery_datagram({}));
}

// ---- Reply and CONTROL lines -----------------------------------------------------------------

TEST(LinesTest, ReadyLineForAutoIsExact) {
    // The dereference relies on "auto" being a known profile. The expected figures are that
    // profile's own, so changing them there means changing them here. Unlike the discovery answer,
    // this line ends with an LF.
    EXPECT_EQ(ready_line(*find_profile("auto")),
              "VISTREL/2 READY "
              R"({"quality":"auto","label":"自动","maxDimension":1600,"bitrate":8000000,"fps":30,"adaptive":true})"
              "\n");
}

TEST(LinesTest, ReplyLinesAreExact) {
    EXPECT_EQ(UNSUPPORTED_LINE, "VISTREL/2 UNSUPPORTED\n");
    EXPECT_EQ(BUSY_LINE, "VISTREL/2 BUSY\n");
    EXPECT_EQ(DENIED_LINE, "VISTREL/2 DENIED\n");
}

TEST(LinesTest, ControlLinesAreExactAndPingKeepsAll64Bits) {
    // Without a third argument the ping member is left out, not sent as 0 or null.
    EXPECT_EQ(control_line(24000000, true),
              "VISTREL/2 CONTROL {\"bitrate\":24000000,\"requestKeyFrame\":true}\n");
    // 2^53 + 1 has no exact double; a detour through one would print ...992.
    EXPECT_EQ(control_line(8000000, false, 9007199254740993ull),
              "VISTREL/2 CONTROL {\"bitrate\":8000000,\"requestKeyFrame\":false,"
              "\"ping\":9007199254740993}\n");
    // The largest unsigned value; passing through a signed 64-bit integer would print -1.
    EXPECT_EQ(control_line(8000000, false, 18446744073709551615ull),
              "VISTREL/2 CONTROL {\"bitrate\":8000000,\"requestKeyFrame\":false,"
              "\"ping\":18446744073709551615}\n");
}

// ---- Packet header ---------------------------------------------------------------------------

TEST(HeaderTest, EncodesEveryFieldBigEndian) {
    // Magic and version are left untouched, so the expected bytes also check their defaults. The
    // other multi-byte fields use different values in each byte, which makes a swapped order
    // visible. The fields add up to 20 bytes: 4 + 1 + 1 + 2 + 4 + 8.
    PacketHeader header;
    header.type = TYPE_KEY_FRAME;
    header.reserved = 0xABCD;
    header.length = 0x01020304;
    header.pts = 0x1122334455667788ull;
    const HeaderBytes expected = {
        0x56, 0x52, 0x4C, 0x31,                          // magic "VRL1"
        0x02,                                            // version
        0x02,                                            // type: key frame
        0xAB, 0xCD,                                      // reserved
        0x01, 0x02, 0x03, 0x04,                          // length
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // pts
    };
    EXPECT_EQ(encode_header(header), expected);
    EXPECT_EQ(decode_header(expected), header);
}

// Runs each header through both ways of judging: check_header returns a result, while parse_header
// returns the header or throws with a message.
TEST(HeaderTest, JudgesMagicVersionAndLength) {
    struct Case {
        const char* label;
        std::uint32_t magic;
        std::uint8_t version;
        std::uint32_t length;
        HeaderCheck expected;
        // Null marks a header that parse_header has to accept.
        const char* message;
    };
    // The largest payload, 8388608 bytes (8 * 1024 * 1024), is itself allowed. The last case has
    // both a wrong magic and an excessive length and expects Invalid, so the magic is judged
    // before the length.
    const Case cases[] = {
        {"largest payload", MAGIC, 2, 8388608, HeaderCheck::Valid, nullptr},
        {"empty payload", MAGIC, 2, 0, HeaderCheck::Valid, nullptr},
        {"one byte too many", MAGIC, 2, 8388609, HeaderCheck::TooLarge, "视频帧过大"},
        {"bad magic", 0x56524C32, 2, 10, HeaderCheck::Invalid, "视频帧头无效"},
        {"version 1", MAGIC, 1, 10, HeaderCheck::Invalid, "视频帧头无效"},
        {"bad magic and too long", 0, 2, 0xFFFFFFFF, HeaderCheck::Invalid, "视频帧头无效"},
    };
    for (const auto& c : cases) {
        PacketHeader header;
        header.magic = c.magic;
        header.version = c.version;
        header.length = c.length;
        // encode_header writes the fields without judging them, which is what lets a bad header
        // reach parse_header as bytes.
        const HeaderBytes bytes = encode_header(header);
        EXPECT_EQ(check_header(header), c.expected) << c.label;
        if (c.message == nullptr) {
            EXPECT_EQ(parse_header(bytes).length, c.length) << c.label;
        } else {
            try {
                parse_header(bytes);
                // Records the failure without throwing, so the loop goes on to the next case.
                ADD_FAILURE() << c.label << ": accepted";
            } catch (const ProtocolError& error) {
                EXPECT_STREQ(error.what(), c.message) << c.label;
            }
        }
    }
}

TEST(HeaderTest, PacketIsHeaderThenPayload) {
    const auto payload = bytes_of("abc");
    const auto packet = encode_packet(TYPE_PONG, 5, payload);
    // Has to stop the test on failure, because the fixed-size span below reads HEADER bytes from
    // the packet without checking that they exist.
    ASSERT_EQ(packet.size(), HEADER + 3);
    const auto header = parse_header(std::span<const std::uint8_t, HEADER>(packet.data(), HEADER));
    EXPECT_EQ(header.type, TYPE_PONG);
    EXPECT_EQ(header.length, 3u);
    EXPECT_EQ(header.pts, 5u);
    EXPECT_EQ(std::string(packet.begin() + HEADER, packet.end()), "abc");
}

// ---- Stream info -----------------------------------------------------------------------------

TEST(StreamInfoTest, ReadsSizesAndTakesMissingRatesFromTheSessionProfile) {
    const QualityProfile smooth = *find_profile("smooth");
    // Sizes and rates follow the integer rules above, so "1600" is read as 1600 and 60.7 becomes
    // 60. The payload's own values win over the smooth profile that is passed in.
    const auto full = parse_stream_info(
        bytes_of(R"({"width":"1600","height":1000,"fps":60.7,"bitrate":5000000,"quality":"high"})"),
        smooth);
    EXPECT_EQ(full.width, 1600);
    EXPECT_EQ(full.height, 1000);
    EXPECT_EQ(full.fps, 60);
    EXPECT_EQ(full.bitrate, 5000000);
    EXPECT_EQ(full.quality, "high");

    // Missing rates come from the profile, 30 and 4500000 for smooth, but a missing quality stays
    // empty. Sizes of 0 pass, since only their presence and readability matter here.
    const auto bare = parse_stream_info(bytes_of(R"({"height":0,"width":0})"), smooth);
    EXPECT_EQ(bare.width, 0);
    EXPECT_EQ(bare.fps, 30);
    EXPECT_EQ(bare.bitrate, 4500000);
    EXPECT_FALSE(bare.quality.has_value());
}

TEST(StreamInfoTest, MalformedPayloadsEndTheSession) {
    const QualityProfile profile = *find_profile("auto");
    // A rate may be missing but not unreadable: bitrate null throws, although leaving the member
    // out would take the profile's value. An empty payload passes the header check yet fails here,
    // because this packet needs a JSON object.
    for (const char* payload : {
             "",                                          // empty: not JSON
             "[1280,720]",                                // not an object
             R"({"height":720})",                         // no width
             R"({"width":1280})",                         // no height
             R"({"width":"wide","height":720})",          // width unreadable
             R"({"width":1280,"height":720,"fps":"x"})",  // fps unreadable
             R"({"width":1280,"height":720,"bitrate":null})",
             "{\"width\":1280,\"height\":720,\"quality\":\"\xff\"}",  // not UTF-8
         }) {
        EXPECT_THROW(parse_stream_info(bytes_of(payload), profile), ProtocolError) << payload;
    }
}

// ---- PONG ------------------------------------------------------------------------------------

TEST(PongTest, ReadsAsciiDecimalDigitsOnly) {
    // This is 2^53 + 1, which a detour through double would change.
    EXPECT_EQ(read_pong(bytes_of("9007199254740993")), 9007199254740993);
    EXPECT_EQ(read_pong(bytes_of(" 12\n")), 12);
    EXPECT_EQ(read_pong(bytes_of("abc")), std::nullopt);
    EXPECT_EQ(read_pong(bytes_of("")), std::nullopt);
    EXPECT_EQ(read_pong(bytes_of("１２")), std::nullopt);  // not ASCII
}

TEST(PongTest, LatencyIsMillisecondsAndNeverNegative) {
    // The clock comes first, the echoed value second, both in nanoseconds: 5,500,000 - 1,000,000 =
    // 4,500,000 ns, which is 4.5 ms.
    EXPECT_DOUBLE_EQ(pong_latency_ms(5'500'000, 1'000'000), 4.5);
    EXPECT_DOUBLE_EQ(pong_latency_ms(1'000'000, 9'000'000), 0.0);  // echo above the clock
    // The difference is 2^64 - 1, too large for a signed 64-bit integer, so a plain signed
    // subtraction would overflow.
    EXPECT_DOUBLE_EQ(pong_latency_ms(INT64_MAX, INT64_MIN), 18446744073709.551615);
}

// ---- read_exact ------------------------------------------------------------------------------

TEST(ReadExactTest, GathersShortReadsAndFailsWhenThePeerCloses) {
    // The chunks are shared by all three reads below, so their order matters. Asking for 5 bytes
    // takes "ab", "c" and the "de" of the last chunk, leaving "fg"; asking for 3 then gets those
    // two bytes and meets the end of the stream.
    std::deque<std::string> chunks = {"ab", "c", "defg"};
    const ReadSome source = [&](std::span<std::uint8_t> buffer) -> std::size_t {
        if (chunks.empty()) return 0;
        std::string& chunk = chunks.front();
        const std::size_t n = std::min(buffer.size(), chunk.size());
        std::copy_n(chunk.begin(), n, buffer.begin());
        chunk.erase(0, n);
        // A used-up chunk has to go at once; left in place, it would make the next call return 0,
        // which means the peer has closed.
        if (chunk.empty()) chunks.pop_front();
        return n;
    };
    EXPECT_EQ(read_exact(source, 5), bytes_of("abcde"));
    EXPECT_TRUE(read_exact(source, 0).empty());
    // Written out instead of using EXPECT_THROW because the message is checked as well as the
    // type.
    try {
        read_exact(source, 3);
        ADD_FAILURE() << "no end of stream";
    } catch (const EndOfStream& error) {
        EXPECT_STREQ(error.what(), "连接已断开");
    }
}

}  // namespace
}  // namespace vistrel::protocol
