#include "airplay/airplay_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace vistrel {
namespace {

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.label;
}

struct ValueCase {
    const char* label;
    std::string line;
    std::string key;
    std::string expected;
};
void PrintTo(const ValueCase& value, std::ostream* out) { *out << value.label; }

class EventValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(EventValueTest, ReadsTheFirstMatchingItem) {
    EXPECT_EQ(airplay_event_value(GetParam().line, GetParam().key), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EventValueTest,
    ::testing::Values(
        ValueCase{"Underscores", "VISTREL_EVENT SESSION_START device=Meeting_Room_iPad", "device", "Meeting Room iPad"},
        ValueCase{"NoItem", "VISTREL_EVENT SESSION_START", "device", ""},
        ValueCase{"EmptyValue", "VISTREL_EVENT SESSION_START device=", "device", ""},
        // a key is matched whole: "mydevice=" is not "device="
        ValueCase{"WholeKeyOnly", "VISTREL_EVENT SESSION_START mydevice=x device=y", "device", "y"},
        // items before the event text count too, and the first one wins
        ValueCase{"FirstItemEvenBeforeTheEvent", "[uxplay] device=A VISTREL_EVENT SESSION_START device=B", "device", "A"},
        ValueCase{"TabsAndCarriageReturn", "  VISTREL_EVENT\tAPPROVAL_REQUEST\ttoken=abc  model=iPad13_4 \r", "model", "iPad13 4"},
        // U+3000 (ideographic space) separates items like any white space
        ValueCase{"UnicodeSpace", "VISTREL_EVENT SESSION_START device=A\xE3\x80\x80model=B", "device", "A"},
        ValueCase{"CutTo64", "VISTREL_EVENT SESSION_START device=" + repeat("x", 70), "device", repeat("x", 64)},
        // the cut counts code points, not bytes
        ValueCase{"CutCountsCodePoints", "VISTREL_EVENT SESSION_START device=" + repeat("\xC3\xA9", 70), "device", repeat("\xC3\xA9", 64)}),
    case_name<ValueCase>);

struct StatsCase {
    const char* label;
    std::string items;
    std::optional<std::string> expected;  // the page text; nothing when the line is dropped
};
void PrintTo(const StatsCase& value, std::ostream* out) { *out << value.label; }

class StreamStatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(StreamStatsTest, BuildsTheMessageOrDropsTheLine) {
    const auto message = airplay_stream_stats("12:00:00 uxplay VISTREL_EVENT STATS " + GetParam().items);
    if (!GetParam().expected) {
        EXPECT_FALSE(message) << page_json(*message);
        return;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(page_json(*message), "{\"kind\": \"stream-stats\", \"protocol\": \"AirPlay\", " + *GetParam().expected +
                                       ", \"decoder\": \"GStreamer / D3D11\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StreamStatsTest,
    ::testing::Values(
        StatsCase{"Full", "width=1920 height=1080 fps=59.94 bitrate=8000000",
                  "\"width\": 1920, \"height\": 1080, \"fps\": 59.94, \"bitrate\": 8000000, \"latencyMs\": -1.0"},
        StatsCase{"NothingPresent", "", "\"width\": 0, \"height\": 0, \"fps\": 0.0, \"bitrate\": 0, \"latencyMs\": -1.0"},
        // an empty value counts as absent; a present 0 is 0
        StatsCase{"EmptyAndZero", "width= latency=0 fps=0",
                  "\"width\": 0, \"height\": 0, \"fps\": 0.0, \"bitrate\": 0, \"latencyMs\": 0.0"},
        // whole-number members are cut toward zero
        StatsCase{"WholeNumbersTruncated", "width=1920.9 height=-3.7 bitrate=1.5e6 latency=12.25 fps=+30",
                  "\"width\": 1920, \"height\": -3, \"fps\": 30.0, \"bitrate\": 1500000, \"latencyMs\": 12.25"},
        StatsCase{"FractionForms", "width=.5 height=7. fps=1E1",
                  "\"width\": 0, \"height\": 7, \"fps\": 10.0, \"bitrate\": 0, \"latencyMs\": -1.0"},
        StatsCase{"NotANumber", "width=1920 fps=fast", std::nullopt},
        StatsCase{"Infinity", "fps=inf", std::nullopt},
        StatsCase{"Nan", "latency=nan", std::nullopt},
        StatsCase{"Hexadecimal", "bitrate=0x10", std::nullopt},
        StatsCase{"Overflow", "fps=1e999", std::nullopt},
        // finite, but no 64-bit integer holds it
        StatsCase{"BeyondInt64", "width=1e30", std::nullopt}),
    case_name<StatsCase>);

// The TXT record "deviceid=AA:BB" "pw=false" in hex.
const std::string TXT_HEX = "0E6465766963656964" "3D41413A4242" "08" "70773D66616C7365";

TEST(AirPlayServiceLine, TakesOnlyTheServersOwnServicesWhole) {
    const std::string head = "uxplay[7] INFO VISTREL_EVENT SERVICE ";
    const auto audio = airplay_service(head + "type=_raop._tcp port=47001 prefix=A1B2C3D4E5F6@ txt=" + TXT_HEX);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->service_type, "_raop._tcp.local.");
    EXPECT_EQ(audio->port, 47001);
    EXPECT_EQ(audio->label_prefix, "A1B2C3D4E5F6@");
    EXPECT_EQ(audio->properties, (std::vector<std::pair<std::string, std::string>>{{"deviceid", "AA:BB"}, {"pw", "false"}}));
    const auto video = airplay_service(head + "type=_airplay._tcp port=47001 prefix= txt=" + TXT_HEX);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->label_prefix, "");

    const std::vector<std::pair<const char*, std::string>> refused = {
        {"another service type", "type=_ssh._tcp port=22 prefix= txt=" + TXT_HEX},
        {"port 0", "type=_airplay._tcp port=0 prefix= txt=" + TXT_HEX},
        {"port beyond 65535", "type=_airplay._tcp port=70000 prefix= txt=" + TXT_HEX},
        {"no prefix item", "type=_airplay._tcp port=47001 txt=" + TXT_HEX},
        {"prefix that is not an address", "type=_raop._tcp port=47001 prefix=x.y@ txt=" + TXT_HEX},
        {"odd hex", "type=_airplay._tcp port=47001 prefix= txt=" + TXT_HEX + "0"},
        {"string longer than the record", "type=_airplay._tcp port=47001 prefix= txt=0A6B3D76"},
        {"string without '='", "type=_airplay._tcp port=47001 prefix= txt=026B76"},
        {"TXT beyond its limit", "type=_airplay._tcp port=47001 prefix= txt=" + repeat("03613D62", 330)},
    };
    for (const auto& [label, items] : refused) EXPECT_FALSE(airplay_service(head + items)) << label;
}

}  // namespace
}  // namespace vistrel

