// The text of the system's own error codes. On Windows it comes from the system's message tables
// as UTF-8 (this C++ runtime's std::system_category gives the ANSI code page's bytes, a row of
// boxes on a Chinese PC once logged as UTF-8, or nothing); the expected texts are Wine's.
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace vistrel {
namespace {

#ifdef _WIN32
struct TextCase {
    const char* label;
    int code;
    unsigned language;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.label; }

class SystemErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SystemErrorTextTest, IsTheSystemsMessageInUtf8WithoutItsLineEnd) {
    EXPECT_EQ(system_error_text(GetParam().code, GetParam().language), GetParam().text);
}

constexpr unsigned CHINESE = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
constexpr unsigned ENGLISH = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

INSTANTIATE_TEST_SUITE_P(
    Codes, SystemErrorTextTest,
    ::testing::Values(TextCase{"access_denied_chinese", ERROR_ACCESS_DENIED, CHINESE, "访问被拒绝"},
                      TextCase{"file_not_found_chinese", ERROR_FILE_NOT_FOUND, CHINESE, "找不到文件"},
                      TextCase{"access_denied_english", ERROR_ACCESS_DENIED, ENGLISH, "Access denied"},
                      TextCase{"winsock_code", WSAEACCES, ENGLISH, "Access denied"},
                      // The customer bit: no system message can have this code.
                      TextCase{"no_message", 0x20000123, 0, "system error 536871203"}));

// Whichever way a system code reaches an OsError (the C++ runtime's category, Boost's as Asio
// reports it), its text is the system's and it still compares with the portable conditions.
TEST(OsErrorTest, ASystemCodeCarriesTheSystemsTextAndItsMeaning) {
    const OsError errors[] = {
        OsError(std::error_code(ERROR_ACCESS_DENIED, std::system_category()), "open"),
        OsError(boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category()), "open"),
    };
    for (const OsError& error : errors) {
        EXPECT_EQ(std::string(error.what()), "open: " + system_error_text(ERROR_ACCESS_DENIED));
        EXPECT_EQ(&error.code().category(), &system_error_category());
        EXPECT_EQ(error.code(), std::errc::permission_denied);
        EXPECT_STREQ(error.code().category().name(), "system");
    }
    const OsError in_use(std::error_code(WSAEADDRINUSE, std::system_category()), "bind");
    EXPECT_EQ(in_use.code(), std::errc::address_in_use);
}
#endif

TEST(OsErrorTest, AnErrnoCodeKeepsItsCategoryAndText) {
    const OsError error(std::error_code(ENOENT, std::generic_category()), "open");
    EXPECT_EQ(&error.code().category(), &std::generic_category());
    EXPECT_EQ(std::string(error.what()), "open: " + std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace vistrel
