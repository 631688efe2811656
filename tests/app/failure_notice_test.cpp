// The notices a user reads when the window cannot run: each names the remedy for what failed, so
// a missing WebView2 Runtime is never "fixed" by reinstalling the program, nor the other way round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/application.hpp"

namespace vistrel {
namespace {

using platform::WebViewFailure;
using testing::HasSubstr;
using testing::Not;

struct NoticeCase {
    WebViewFailure kind;
    const char* says;
    const char* never_says;
};

class WindowFailureNotice : public testing::TestWithParam<NoticeCase> {};

TEST_P(WindowFailureNotice, NamesTheRemedyForWhatFailed) {
    const NoticeCase& given = GetParam();
    const std::string notice = window_failure_notice(given.kind, "the cause");
    EXPECT_THAT(notice, HasSubstr("Tavrin 的窗口无法运行，程序已退出。"));
    EXPECT_THAT(notice, HasSubstr(given.says));
    EXPECT_THAT(notice, Not(HasSubstr(given.never_says)));
    EXPECT_THAT(notice, HasSubstr("原因：the cause"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WindowFailureNotice,
    testing::Values(
        NoticeCase{WebViewFailure::loader_missing, "请重新安装 Tavrin", "WebView2 Runtime"},
        NoticeCase{WebViewFailure::runtime_missing, "https://developer.microsoft.com/microsoft-edge/webview2/",
                   "重新安装 Tavrin"},
        NoticeCase{WebViewFailure::other, "请修复或重新安装 Microsoft Edge WebView2 Runtime", "重新安装 Tavrin"}));

}  // namespace
}  // namespace vistrel
