#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vistrel::log::Level;
using vistrel::log::Logger;
using vistrel::testing::TempDir;

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(LogFormat, FillsPlaceholdersWithTextForms) {
    using vistrel::log::format;
    EXPECT_EQ(format("accepting=%s pending=%s", false, true), "accepting=False pending=True");
    EXPECT_EQ(format("size=%sx%s port=%s", 1280, 720, 45880u), "size=1280x720 port=45880");
    EXPECT_EQ(format("name=%s", std::string("名字")), "name=名字");
    EXPECT_EQ(format("no placeholders", 1), "no placeholders");
    EXPECT_EQ(format("left %s and %s", "one"), "left one and %s");
    EXPECT_EQ(format("100%% %s", "x"), "100%% x");
}

TEST(LogLine, HasTheExactLayout) {
    TempDir dir;
    {
        Logger logger(dir / "receiver.log", 2, dir / "fallback.log", 1);
        logger.write_line(Level::Info, "VistrelVideo", "Video server listening on 45880");
        logger.write_line(Level::Error, "MainThread", "UDP discovery failed\r\nOSError: bind");
    }
    const std::string text = read_bytes(dir / "receiver.log");
    const std::regex layout(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO VistrelVideo Video server listening on 45880\r\n)"
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} ERROR MainThread UDP discovery failed\r\nOSError: bind\r\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(LogLine, ThreadNameAndLevelFilterComeFromTheWriter) {
    TempDir dir;
    vistrel::log::install(std::make_unique<Logger>(dir / "receiver.log", 2, dir / "fallback.log", 1));
    std::thread([] {
        vistrel::log::set_thread_name("VistrelClient-192.168.1.7");
        vistrel::log::debug("never written %s", 1);
        vistrel::log::warning("Connection ended: %s", "连接已断开");
    }).join();
    vistrel::log::install(nullptr);
    const std::string text = read_bytes(dir / "receiver.log");
    EXPECT_NE(text.find(" WARNING VistrelClient-192.168.1.7 Connection ended: 连接已断开\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("never written"), std::string::npos);
}

// The OS side of thread names, as the program installs it: a named thread reaches it, an unnamed
// one is labelled by it; without it the log still names and labels threads.
std::vector<std::string> g_os_names;  // written by the naming thread, read after join
std::string os_label() { return "4242"; }

TEST(LogThreadNames, GoThroughTheInstalledOsNaming) {
    using namespace vistrel::log;
    install_os_thread_naming({[](const std::string& name) { g_os_names.push_back(name); }, os_label});
    std::string unnamed;
    std::thread([] { set_thread_name("VistrelTray"); }).join();
    std::thread([&unnamed] { unnamed = thread_name(); }).join();
    install_os_thread_naming({});
    EXPECT_EQ(g_os_names, std::vector<std::string>{"VistrelTray"});
    EXPECT_EQ(unnamed, "Thread-4242");

    std::string named, fallback;
    std::thread([&named] {
        set_thread_name("VistrelVideo");
        named = thread_name();
    }).join();
    std::thread([&fallback] { fallback = thread_name(); }).join();
    EXPECT_EQ(named, "VistrelVideo");
    EXPECT_EQ(g_os_names.size(), 1u) << "nothing installed: the OS is not asked";
    EXPECT_TRUE(std::regex_match(fallback, std::regex(R"(Thread-\d+)"))) << fallback;
}

TEST(LogRotation, KeepsTheLogAndTwoBackupsUnderTheLimit) {
    TempDir dir;
    const std::string message(300, 'x');
    {
        Logger logger(dir / "receiver.log", 2, dir / "fallback.log", 1);
        for (int i = 0; i < 14000; ++i) logger.write_line(Level::Info, "T", message);  // about 4.6 MB
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"receiver.log", "receiver.log.1", "receiver.log.2"}));
    for (const auto& name : names) {
        EXPECT_LT(fs::file_size(dir / name), vistrel::log::MAX_LOG_BYTES) << name;
        EXPECT_GT(fs::file_size(dir / name), 0u) << name;
    }
    // A full backup was rotated just before the next line would have reached the limit.
    const auto line_size = std::string("2026-01-01 00:00:00,000 INFO T ").size() + message.size() + 2;
    EXPECT_GE(fs::file_size(dir / "receiver.log.1") + line_size, vistrel::log::MAX_LOG_BYTES);
}

TEST(LogFallback, AccessDeniedWritesToTheFallbackFile) {
    TempDir dir;
    const fs::path locked = dir / "locked";
    const fs::path open = dir / "open";
    fs::create_directories(locked);
    fs::create_directories(open);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(open, fs::perms::all);

    // Root ignores permissions: check as an unprivileged user in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
        try {
            Logger logger(locked / "receiver.log", 2, open / "vistrel-receiver-42.log", 1);
            logger.write_line(Level::Info, "MainThread", "fallback works");
            _exit(logger.path() == open / "vistrel-receiver-42.log" ? 0 : 11);
        } catch (...) {
            _exit(12);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_bytes(open / "vistrel-receiver-42.log").find("INFO MainThread fallback works\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(locked / "receiver.log"));
}

TEST(LogFallback, OtherOpenFailuresAreErrors) {
    TempDir dir;
    fs::create_directories(dir / "receiver.log");  // a folder where the file should be
    EXPECT_THROW(Logger(dir / "receiver.log", 2, dir / "fallback.log", 1), std::system_error);
}
