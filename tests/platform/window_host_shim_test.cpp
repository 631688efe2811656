// The shim as the Windows host injects it (WebView2 web messages both ways), run by Node in a page
// stand-in, against the answers the Windows host's channel sends (bridge_answer_message). WebView2
// itself runs only on Windows; this checks the page's half of the channel everywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/win32/window_host_bridge.hpp"
#include "platform/window_host.hpp"

namespace vistrel::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(WebView2Shim, CallsGoOutAsMessagesAndSettleFromAnswerMessages) {
    const fs::path node = VISTREL_NODE;
    if (node.empty() || !fs::exists(node)) GTEST_SKIP() << "needs Node.js";
    const fs::path folder = fs::temp_directory_path() / ("vistrel-shim-" + std::to_string(process_id()));
    fs::create_directories(folder);
    write_file(folder / "shim.js", bridge_shim_script({"echo", "fail", "nothing"}, win32::WEBVIEW2_POST_EXPRESSION,
                                                      win32::WEBVIEW2_LISTEN_EXPRESSION));
    // Out of order, with what no call waits for among them: an unknown id, not an object.
    const Json answers = Json::array({
        bridge_answer_message(3, {true, nullptr}),
        Json{{"id", 99}, {"ok", true}, {"value", 1}},
        nullptr,
        "text",
        bridge_answer_message(2, {false, "没有网络"}),
        bridge_answer_message(1, {true, Json::parse(R"(["名字", true, {"n": 1}])")}),
        bridge_answer_message(1, {false, "settled twice"}),
    });
    write_file(folder / "answers.json", answers.dump());

    const ToolResult run = run_tool(node, {std::string(VISTREL_SHIM_DRIVER), (folder / "shim.js").string(),
                                           (folder / "answers.json").string()},
                                    {}, std::chrono::seconds(60));
    fs::remove_all(folder);
    ASSERT_EQ(run.exit_code, 0) << run.output << run.error_output;
    const Json seen = Json::parse(run.output);
    EXPECT_TRUE(seen["ready"]);
    EXPECT_TRUE(seen["frozen"]);
    EXPECT_EQ(seen["posted"], Json::parse(R"([
        {"id": 1, "method": "echo", "args": ["名字", true, {"n": 1}]},
        {"id": 2, "method": "fail", "args": []},
        {"id": 3, "method": "nothing", "args": []}])"));
    EXPECT_EQ(seen["results"], Json::parse(R"([
        {"resolved": ["名字", true, {"n": 1}]},
        {"rejected": "没有网络"},
        {"resolved": "undefined"}])"));
}

}  // namespace
}  // namespace vistrel::platform
