// The Windows command-line rule: exact lines for a table of arguments, and a round trip through
// the Microsoft C runtime's splitting rules for tricky arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vistrel::platform {
namespace {

struct LineCase {
    const char* label;
    std::vector<std::string> arguments;
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

class WindowsCommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(WindowsCommandLineTest, JoinsArgumentsByTheCRuntimeRules) {
    EXPECT_EQ(windows_command_line(GetParam().arguments), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCommandLineTest,
    ::testing::Values(
        LineCase{"plain", {"plain"}, "plain"},
        LineCase{"space", {"two words"}, R"("two words")"},
        LineCase{"tab", {"tab\there"}, "\"tab\there\""},
        LineCase{"embedded_quote", {R"(say"hi)"}, R"(say\"hi)"},
        // Backslashes before a quote are doubled; others stay as they are.
        LineCase{"backslash_before_quote", {R"(a\"b)"}, R"(a\\\"b)"},
        LineCase{"other_backslashes", {R"(C:\dir\file)"}, R"(C:\dir\file)"},
        // A trailing backslash comes before the closing quote only when the argument is quoted.
        LineCase{"trailing_backslash_unquoted", {R"(trailing\)"}, R"(trailing\)"},
        LineCase{"trailing_backslash_quoted", {R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
        LineCase{"empty", {""}, R"("")"},
        LineCase{"empty_then_plain", {"", "x"}, R"("" x)"},
        LineCase{"task_creation",
                 {"/Create", "/TN", "Vistrel Receiver", "/TR", R"("C:\Program Files\Vistrel\vistrel.exe" --background)"},
                 R"(/Create /TN "Vistrel Receiver" /TR "\"C:\Program Files\Vistrel\vistrel.exe\" --background")"}));

// The C runtime's splitting of a command line (arguments after the program name).
std::vector<std::string> split_like_c_runtime(const std::string& line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) argument += line[i++];
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

TEST(WindowsCommandLineRoundTrip, TrickyArgumentsComeBackUnchanged) {
    const std::vector<std::string> arguments{
        "",           "a b",        "\"",         "\\",          "\\\\",        "\\\"",        "a\\\\\"b",
        "end\\ ",     " lead",      "x\ty",       "\"quoted\"",  "name=Vistrel Receiver TCP", "名字 有空格",
        "\\\\server\\share\\",      "a\\b c\\\\", "\"\\\"\"",    "--background"};
    EXPECT_EQ(split_like_c_runtime(windows_command_line(arguments)), arguments);
}

}  // namespace
}  // namespace vistrel::platform
