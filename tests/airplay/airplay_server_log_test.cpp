#include "airplay/airplay_server_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vistrel {
namespace {

TEST(AirPlayLineKind, LinesThatDifferInNumbersAndAddedDataAreOneKind) {
    struct Case {
        const char* line;
        const char* same_kind_as;
    };
    const Case cases[] = {
        {"Accepted IPv4 client on socket 12, port 47001", "Accepted IPv4 client on socket 977, port 5"},
        {"removing connection type Unknown socket 9 conn 0x55d0c0ffee10", "removing connection type Unknown socket 31 conn 0xab"},
        {"*** ERROR: httpd error in parsing: HPE_INVALID_METHOD AAAA", "*** ERROR: httpd error in parsing: HPE_INVALID_METHOD BBBB"},
        {"connection 3 type 0 socket 7 conn deadbeef1 Unknown", "connection 4 type 1 socket 8 conn 12ab Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(airplay_line_kind(c.line), airplay_line_kind(c.same_kind_as));
    }
    EXPECT_NE(airplay_line_kind("Accepted IPv4 client on socket 12"), airplay_line_kind("Connection closed on socket 12"));
    // Words that merely look hexadecimal are text.
    EXPECT_EQ(airplay_line_kind("added a face"), "added a face");
}

TEST(AirPlayServerLog, EventLinesAlwaysPassOtherKindsAFewTimesInAPeriod) {
    struct Case {
        const char* line;
        int admitted_of_100;
    };
    const Case cases[] = {
        {"VISTREL_EVENT APPROVAL_REQUEST token=t1 device=Lab_iPad", 100},
        {"Accepted IPv4 client on socket 12, port 47001", 3},
        {"*** ERROR: httpd: recv error 104 on socket 9: Connection reset", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AirPlayServerLog log;
        int admitted = 0;
        for (int i = 0; i < 100; ++i) admitted += log.admit(c.line) ? 1 : 0;
        EXPECT_EQ(admitted, c.admitted_of_100);
    }
}

TEST(AirPlayServerLog, ManyKindsShareABoundedTotal) {
    AirPlayServerLog log;
    int admitted = 0;
    for (int i = 0; i < 500; ++i) admitted += log.admit("line of kind " + std::string(1, static_cast<char>('A' + i % 26)) + std::string(1, static_cast<char>('a' + i / 26))) ? 1 : 0;
    EXPECT_EQ(admitted, 60);
}

}  // namespace
}  // namespace vistrel
