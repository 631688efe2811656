// The Windows tray: the icon decoded from the shipped icon file, the popup menu as the shell shows
// it (labels, default, grey, checked, separators), the actions behind its commands, and the live
// icon's window: a click runs the default item, a menu command reaches its action, a refresh
// rebuilds the menu from the builder, balloons, and the icon coming back with a new taskbar.
// Windows need a display under Wine: tray_on_desktop.sh runs this program on an X server of its
// own, where Wine's shell draws a taskbar with its notification area, and saves a screenshot
// while ShowsTheIconABalloonAndTheMenu holds them on screen.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "platform/tray_icon.hpp"
#include "platform/win32/tray_parts.hpp"
#include "platform/win32/wide_text.hpp"

using namespace std::chrono_literals;

namespace vistrel::platform::win32 {
namespace {

// Only to avoid a hung test; no test depends on how quickly anything happens.
constexpr auto HANG_GUARD = 60s;

std::string icon_file_bytes() {
    std::ifstream in(VISTREL_ICON_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TrayMenuItem item(std::string label, std::function<void()> action = {}) {
    TrayMenuItem made;
    made.label = std::move(label);
    made.action = std::move(action);
    return made;
}

TrayMenuItem separator() {
    TrayMenuItem made;
    made.separator = true;
    return made;
}

struct ShownItem {
    std::wstring label;
    UINT state = 0;
    bool separator = false;
};

ShownItem shown_item(HMENU menu, int position) {
    wchar_t label[128] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = label;
    info.cch = std::size(label);
    EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info));
    return {label, info.fState, (info.fType & MFT_SEPARATOR) != 0};
}

TEST(Win32TrayIconImage, DecodesTheShippedIconAndRefusesOtherBytes) {
    const std::string bytes = icon_file_bytes();
    ASSERT_FALSE(bytes.empty()) << VISTREL_ICON_FILE;
    // The sizes a tray asks for: small icons at 100 % to 200 % scale (the file's 256-pixel image is
    // a PNG of 16 bits a channel, which Wine's decoder refuses).
    for (const int size : {16, 20, 24, 32}) {
        const UniqueIcon icon = icon_from_image(bytes, size);
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon.get(), &info)) << size;
        BITMAP colour{};
        GetObjectW(info.hbmColor, sizeof colour, &colour);
        EXPECT_EQ(colour.bmWidth, size);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    std::string cut = bytes.substr(0, 40);  // directory promises images beyond the end
    const std::string not_an_icon = "GIF89a not an icon at all";
    for (const std::string& bad : {cut, not_an_icon, std::string()}) {
        EXPECT_THROW(icon_from_image(bad, 16), std::runtime_error);
    }
}

TEST(Win32TrayMenu, ShowsLabelsDefaultGreyCheckedAndSeparators) {
    TrayMenuItem open = item("打开Tavrin");
    open.is_default = true;
    TrayMenuItem status = item("状态：R&D 等待");
    status.enabled = false;
    TrayMenuItem paused = item("暂停接收新连接");
    paused.checked = true;
    TrayMenuItem startup = item("开机自动启动");
    startup.checked = false;
    const TrayMenu menu({open, status, separator(), paused, startup, separator(), item("退出Tavrin")});

    const HMENU handle = menu.handle();
    ASSERT_EQ(GetMenuItemCount(handle), 7);
    struct Expected {
        const wchar_t* label;
        bool separator, grey, checked;
    };
    const Expected expected[] = {
        {L"打开Tavrin", false, false, false},   {L"状态：R&&D 等待", false, true, false},
        {L"", true, false, false},              {L"暂停接收新连接", false, false, true},
        {L"开机自动启动", false, false, false}, {L"", true, false, false},
        {L"退出Tavrin", false, false, false},
    };
    for (int i = 0; i < 7; ++i) {
        const ShownItem shown = shown_item(handle, i);
        SCOPED_TRACE(i);
        EXPECT_EQ(shown.separator, expected[i].separator);
        if (expected[i].separator) continue;
        EXPECT_EQ(shown.label, expected[i].label) << "an ampersand is shown, not taken as a mnemonic";
        EXPECT_EQ((shown.state & MFS_DISABLED) != 0, expected[i].grey);
        EXPECT_EQ((shown.state & MFS_CHECKED) != 0, expected[i].checked);
    }
    EXPECT_EQ(GetMenuDefaultItem(handle, TRUE, 0), 0u) << "the first item is the default";
}

TEST(Win32TrayMenu, CommandsRunEnabledActionsOnly) {
    int runs[4] = {};
    TrayMenuItem grey = item("grey", [&] { ++runs[1]; });
    grey.enabled = false;
    TrayMenuItem throws = item("throws", [&] {
        ++runs[3];
        throw std::runtime_error("handed on and failed");
    });
    throws.is_default = true;
    const TrayMenu menu({item("open", [&] { ++runs[0]; }), grey, separator(), item("no action"), throws});
    const UINT first = TrayMenu::FIRST_COMMAND;

    struct Case {
        UINT command;
        bool runs;
    };
    for (const Case c : {Case{first, true}, {first + 1, false}, {first + 2, false}, {first + 3, false},
                         {first + 4, true}, {first + 5, false}, {0, false}}) {
        EXPECT_EQ(menu.run(c.command), c.runs) << c.command;
    }
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 0) << "a grey item does nothing";
    EXPECT_EQ(runs[3], 1) << "a failing action stays inside the menu";
    EXPECT_TRUE(menu.run_default());
    EXPECT_EQ(runs[3], 2);
    EXPECT_FALSE(TrayMenu({item("no default", [&] { ++runs[0]; })}).run_default());
}

TEST(Win32TrayMenu, CopyFieldCutsWithoutSplittingASurrogatePair) {
    wchar_t field[4];
    struct Case {
        std::wstring text, kept;
    };
    for (const Case& c : {Case{L"ab", L"ab"}, {L"abcdef", L"abc"}, {L"ab\U0001F600", L"ab"}, {L"a\U0001F600", L"a\U0001F600"}}) {
        copy_field(c.text, field, std::size(field));
        EXPECT_EQ(std::wstring(field), c.kept);
    }
}

// A live tray whose menu has a default item, a grey item that a refresh turns on, and a plain one;
// each action counts and signals.
class LiveTray : public ::testing::Test {
protected:
    void SetUp() override {
        TrayIconOptions options;
        options.name = "VistrelTest";
        options.tooltip = "Tavrin";
        options.image = icon_file_bytes();
        options.menu = [this] {
            ++builds;
            TrayMenuItem open = item("open", [this] { ran("open"); });
            open.is_default = true;
            TrayMenuItem later = item("later " + std::to_string(builds.load()), [this] { ran("later"); });
            later.enabled = later_enabled.load();
            return std::vector<TrayMenuItem>{open, later, separator(), item("exit", [this] { ran("exit"); })};
        };
        tray = create_tray_icon(std::move(options));
        window = FindWindowW(TRAY_WINDOW_CLASS, nullptr);
        ASSERT_NE(window, nullptr);
    }

    void ran(const std::string& name) {
        {
            std::lock_guard guard(lock);
            last_action = name;
            on_tray_thread = GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
        }
        action_ran.set();
    }

    std::string wait_for_action() {
        if (!action_ran.wait_for(HANG_GUARD)) return "none";
        action_ran.clear();
        std::lock_guard guard(lock);
        return last_action;
    }

    std::unique_ptr<TrayIcon> tray;
    HWND window = nullptr;
    std::atomic<int> builds{0};
    std::atomic<bool> later_enabled{false};
    Event action_ran;
    std::mutex lock;  // guards last_action, on_tray_thread
    std::string last_action;
    bool on_tray_thread = false;
};

TEST_F(LiveTray, ClickRunsTheDefaultItemAndCommandsReachTheirActions) {
    tray->show();
    ASSERT_TRUE(PostMessageW(window, TRAY_CALLBACK_MESSAGE, TRAY_ICON_ID, WM_LBUTTONUP));
    EXPECT_EQ(wait_for_action(), "open");
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(on_tray_thread) << "actions run on the tray's own thread";
    }
    EXPECT_EQ(builds.load(), 1) << "showing builds the menu once";

    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, TrayMenu::FIRST_COMMAND + 3, 0));
    EXPECT_EQ(wait_for_action(), "exit");
}

TEST_F(LiveTray, RefreshRebuildsTheMenuWithTheStatesOfNow) {
    tray->show();
    // Grey: the command is dropped. The exit command behind it proves the grey one was handled.
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, TrayMenu::FIRST_COMMAND + 1, 0));
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, TrayMenu::FIRST_COMMAND + 3, 0));
    EXPECT_EQ(wait_for_action(), "exit");

    later_enabled = true;
    // Refreshes from several threads at once pile up: built once or more, never lost.
    std::vector<std::thread> refreshers;
    for (int i = 0; i < 5; ++i) refreshers.emplace_back([this] { tray->refresh_menu(); });
    for (std::thread& refresher : refreshers) refresher.join();
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, TrayMenu::FIRST_COMMAND + 1, 0));
    EXPECT_EQ(wait_for_action(), "later");
    EXPECT_GE(builds.load(), 2);
    EXPECT_LE(builds.load(), 6);
}

TEST_F(LiveTray, BalloonWithoutAShownIconIsRefused) {
    EXPECT_THROW(tray->notify("已暂停接收新连接。", "Tavrin"), std::runtime_error);
}

// True once the shell holds the tray's icon (it answers a change of nothing), within the guard.
// Wine's shell, started with the process's first window, refuses the first icon for a moment:
// the tray tries again until it is taken.
bool wait_for_the_icon(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// True once the tray's popup menu is open on screen, within the guard.
bool wait_for_the_open_menu() {
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    for (;;) {
        const HWND menu = FindWindowW(L"#32768", nullptr);  // the system's popup-menu class
        if (menu && IsWindowVisible(menu)) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The screenshot script's turn, when it runs this program: it is told the screen is ready (and
// the picture's name) and says when it has saved it.
void hold_for_the_screenshot(const std::string& name) {
    const char* ready = std::getenv("VISTREL_TRAY_SHOT_READY");
    const char* done = std::getenv("VISTREL_TRAY_SHOT_DONE");
    if (!ready || !done) return;
    const std::string written = std::string(ready) + ".part";
    std::ofstream(written) << name << "\n";
    std::filesystem::rename(written, ready);  // the script never reads half a name
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);
    std::error_code ignored;
    std::filesystem::remove(done, ignored);
}

TEST_F(LiveTray, ShowsTheIconABalloonAndTheMenu) {
    tray->show();
    ASSERT_TRUE(wait_for_the_icon(window));
    EXPECT_NO_THROW(tray->notify("R&D 正在请求通过 Android 投屏，请在 30 秒内确认。", "收到投屏请求"));
    // A right click as the shell reports it opens the menu; Down and Enter choose its first item.
    ASSERT_TRUE(PostMessageW(window, TRAY_CALLBACK_MESSAGE, TRAY_ICON_ID, WM_RBUTTONUP));
    ASSERT_TRUE(wait_for_the_open_menu());
    hold_for_the_screenshot("menu");
    ASSERT_TRUE(PostMessageW(window, WM_KEYDOWN, VK_DOWN, 0));
    ASSERT_TRUE(PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0));
    EXPECT_EQ(wait_for_action(), "open");
}

TEST_F(LiveTray, ANewTaskbarGetsTheIconAgain) {
    tray->show();
    ASSERT_TRUE(wait_for_the_icon(window));
    EXPECT_NO_THROW(tray->notify("已暂停接收新连接。", "Tavrin"));
    // The shell forgets the icon, as when the taskbar restarts.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_THROW(tray->notify("已恢复接收新连接。", "Tavrin"), std::runtime_error);

    ASSERT_TRUE(PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
    // A balloon is a sent message, handled before posted ones: wait for a command posted behind.
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, TrayMenu::FIRST_COMMAND + 3, 0));
    ASSERT_EQ(wait_for_action(), "exit");
    EXPECT_NO_THROW(tray->notify("已恢复接收新连接。", "Tavrin")) << "the icon is back";
}

TEST_F(LiveTray, RemoveTakesTheIconAwayAndShowBringsItBack) {
    tray->show();
    ASSERT_TRUE(wait_for_the_icon(window));
    tray->remove();
    // The removal is handled before a command posted behind it.
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, TrayMenu::FIRST_COMMAND + 3, 0));
    ASSERT_EQ(wait_for_action(), "exit");
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the shell no longer holds the icon";
    EXPECT_THROW(tray->notify("已关闭开机自动启动。", "Tavrin"), std::runtime_error);

    tray->show();
    EXPECT_TRUE(wait_for_the_icon(window));
    EXPECT_EQ(builds.load(), 1) << "the menu built for the first showing is kept";
}

TEST_F(LiveTray, GoesAwayWithItsWindow) {
    tray->show();
    tray.reset();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(FindWindowW(TRAY_WINDOW_CLASS, nullptr), nullptr);
}

}  // namespace
}  // namespace vistrel::platform::win32
