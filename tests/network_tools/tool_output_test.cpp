// Decoding a tool's output, its line ends, and the error line the user is shown.
#include <gtest/gtest.h>

#include "network_tools/tool_output.hpp"

namespace vistrel::network_tools {
namespace {

TEST(ToolOutputTest, DecodesAnAnsiCodePageAndReplacesWhatItCannot) {
    // "当前没有" in GBK (Windows' ANSI code page for Simplified Chinese).
    EXPECT_EQ(decode_code_page("\xB5\xB1\xC7\xB0\xC3\xBB\xD3\xD0", "windows-936"), "当前没有");
#ifdef _WIN32
    EXPECT_EQ(decode_code_page("ok \x81", "windows-936"), "ok ?");
#else
    EXPECT_EQ(decode_code_page("ok \x81", "windows-936"), "ok \xEF\xBF\xBD");
#endif
}

// The system's own text: UTF-8 here, the ANSI code page on Windows.
TEST(ToolOutputTest, DecodesTheSystemsTextAndNormalisesLineEnds) {
    EXPECT_EQ(tool_text("a\r\nb\rc\nd\r\n\r"), "a\nb\nc\nd\n\n");
#ifdef _WIN32
    EXPECT_EQ(tool_text("\xFF"), decode_code_page("\xFF", nullptr));
    EXPECT_NE(tool_text("\xFF"), "\xFF") << "never passed on as bytes that are not UTF-8";
#else
    EXPECT_EQ(tool_text("\xFF"), "\xEF\xBF\xBD");
#endif
}

struct LineCase {
    std::string output;
    std::string error_output;
    ErrorSource source;
    std::string line;
};

class LastErrorLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LastErrorLineTest, TakesTheLastLine) {
    const LineCase& c = GetParam();
    EXPECT_EQ(last_error_line(c.output, c.error_output, c.source), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LastErrorLineTest,
    ::testing::Values(LineCase{"out", "one\n  two  \n\n", ErrorSource::ErrorOrStandardOutput, "  two"},
                      LineCase{"out 1\nout 2\n", "", ErrorSource::ErrorOrStandardOutput, "out 2"},
                      LineCase{"secret", "", ErrorSource::ErrorOutputOnly, ""},
                      LineCase{"", "   \n\t", ErrorSource::ErrorOrStandardOutput, ""},
                      LineCase{"", std::string(241, 'x'), ErrorSource::ErrorOrStandardOutput, std::string(240, 'x')}));

}  // namespace
}  // namespace vistrel::network_tools
