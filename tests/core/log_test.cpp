#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vistrel::log::Level;
using vistrel::log::Logger;
using vistrel::testing::TempDir;
using vistrel::testing::read_bytes;

namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Runs `body` in a child process; its exit status (0: every check in it held).
int in_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Installs a logger on `path` for the test's scope.
struct InstalledLog {
    explicit InstalledLog(const fs::path& path) {
        vistrel::log::install(std::make_unique<Logger>(path, 2, path.parent_path() / "fallback.log", 1));
    }
    ~InstalledLog() { vistrel::log::install(nullptr); }
};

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

TEST(LogFormat, EscapesControlCharactersInValuesOnly) {
    using vistrel::log::format;
    struct Case {
        std::string value;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"Pad\r\n2026-01-01 00:00:00,000 INFO MainThread Session accepted", "Pad\\r\\n2026-01-01 00:00:00,000 INFO MainThread Session accepted"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2Jcleared", "\\x1B[2Jcleared"},
        {"tab\there", "tab\\there"},
        {"del\x7f", "del\\x7F"},
        {"next\xc2\x85line", "next\\u0085line"},              // NEL, a C1 control
        {"sep\xe2\x80\xa8" "arator\xe2\x80\xa9", "sep\\u2028arator\\u2029"},
        {"小米平板 6 – “会议室”", "小米平板 6 – “会议室”"},  // ordinary text stays as it is
        {"C:\\Users\\Vistrel 100% \xc2\xa0ok", "C:\\Users\\Vistrel 100% \xc2\xa0ok"},
        {"broken \xff\xc2 bytes", "broken \xff\xc2 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(format("device=%s end", c.value), "device=" + c.logged + " end") << c.logged;
    // The fixed text is the program's own and is left alone.
    EXPECT_EQ(format("line one\r\nline two %s", 1), "line one\r\nline two 1");
}

TEST(LogFormat, CutsLongValuesAtTheLimitInCharacters) {
    using vistrel::log::format;
    using vistrel::log::MAX_VALUE_CHARACTERS;
    struct Case {
        const char* name;
        std::string value;
        std::string logged;
    };
    const std::string at_limit(MAX_VALUE_CHARACTERS, 'a');
    std::string chinese_at_limit;
    for (std::size_t i = 0; i < MAX_VALUE_CHARACTERS; ++i) chinese_at_limit += "平";
    const std::vector<Case> cases = {
        {"at the limit", at_limit, at_limit},
        {"one over", at_limit + "b", at_limit + "…"},
        {"a page event of 256 KB", std::string(256 * 1024, 'x'), std::string(MAX_VALUE_CHARACTERS, 'x') + "…"},
        {"counted in characters, not bytes", chinese_at_limit, chinese_at_limit},
        {"cut between characters", chinese_at_limit + "板", chinese_at_limit + "…"},
        {"escaped after the cut", std::string(MAX_VALUE_CHARACTERS - 1, 'a') + "\n\n", std::string(MAX_VALUE_CHARACTERS - 1, 'a') + "\\n" + "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(format("detail=%s end", c.value), "detail=" + c.logged + " end") << c.name;
}

TEST(LogLine, RemoteTextCannotStartALineOfItsOwn) {
    TempDir dir;
    {
        InstalledLog installed(dir / "receiver.log");
        vistrel::log::info("Approval request rejected device=%s", "Pad\r\n2026-01-01 00:00:00,000 INFO MainThread Session accepted\n");
        try {
            throw std::runtime_error("bad hello \"x\r\nINFO forged\"");
        } catch (const std::exception&) {
            vistrel::log::error_with_cause("Connection ended");
        }
    }
    const std::string text = read_bytes(dir / "receiver.log");
    EXPECT_EQ(count_of(text, "\r\n"), 3u) << text;  // two lines, the second with its cause
    EXPECT_EQ(count_of(text, "\n"), 3u) << text;
    EXPECT_NE(text.find("device=Pad\\r\\n2026"), std::string::npos) << text;
    EXPECT_NE(text.find("bad hello \"x\\r\\nINFO forged\""), std::string::npos) << text;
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

    std::string cut;
    std::thread([&cut] {
        set_thread_name(std::string(MAX_THREAD_NAME_BYTES - 1, 'x') + "线程");
        cut = thread_name();
    }).join();
    EXPECT_EQ(cut, std::string(MAX_THREAD_NAME_BYTES - 1, 'x')) << "cut before the character that does not fit";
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

// The log cannot be moved aside (its folder takes no new names): the file is kept and appended to.
TEST(LogRotation, ALogThatCannotBeMovedKeepsEveryLine) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directories(folder);
    const fs::path log = folder / "receiver.log";
    std::ofstream(log).close();
    // Root moves anything: the child runs as nobody, which may write the file but not the folder.
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string message(300, 'r');
    constexpr int LINES = 4000;  // about 1.3 MB: past the limit
    const int status = in_child([&] {
        if (setuid(65534) != 0) return 10;
        Logger logger(log, 2, folder / "fallback.log", 1);
        for (int i = 0; i < LINES; ++i) logger.write_line(Level::Info, "T", message + std::to_string(i));
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string text = read_bytes(log);
    EXPECT_EQ(count_of(text, "\r\n"), static_cast<std::size_t>(LINES));
    EXPECT_NE(text.find(message + "0\r\n"), std::string::npos) << "the first line is still there";
    EXPECT_NE(text.find(message + std::to_string(LINES - 1) + "\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "receiver.log.1"));
}

// Only the log cannot move (a sticky folder, the log owned by another user), the backups could:
// they stay as they are, however often rotation is tried again.
TEST(LogRotation, BackupsStayWhenTheLogCannotMove) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directories(folder);
    const fs::path log = folder / "receiver.log";
    std::ofstream(log).close();
    std::ofstream(folder / "receiver.log.1") << "first backup\r\n";
    std::ofstream(folder / "receiver.log.2") << "second backup\r\n";
    for (const char* name : {"receiver.log.1", "receiver.log.2"})
        ASSERT_EQ(chown((folder / name).c_str(), 65534, 65534), 0);
    fs::permissions(log, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    const std::string message(300, 's');
    constexpr int LINES = 4500;  // past the limit and several retries
    const int status = in_child([&] {
        if (setuid(65534) != 0) return 10;
        Logger logger(log, 2, folder / "fallback.log", 1);
        for (int i = 0; i < LINES; ++i) logger.write_line(Level::Info, "T", message);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_bytes(folder / "receiver.log.1"), "first backup\r\n");
    EXPECT_EQ(read_bytes(folder / "receiver.log.2"), "second backup\r\n");
    EXPECT_EQ(count_of(read_bytes(log), "\r\n"), static_cast<std::size_t>(LINES));
}

// The new file cannot be created at rotation (no inode left on its file system): the lines while
// that lasts are lost, the ones after it are written.
TEST(LogRotation, ANewFileThatCannotBeOpenedIsTriedAgain) {
    TempDir dir;
    const fs::path mount_point = dir / "small";
    fs::create_directories(mount_point);
    const std::string message(300, 'o');
    const int status = in_child([&] {
        if (unshare(CLONE_NEWNS) != 0) return 20;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
        // Inodes: the root folder, the log, one spare.
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8m,nr_inodes=3") != 0) return 22;
        const fs::path log = mount_point / "receiver.log";
        const fs::path spare = mount_point / "spare";
        Logger logger(log, 2, mount_point / "fallback.log", 1);
        std::ofstream(spare).close();  // takes the last inode
        int i = 0;
        for (; fs::file_size(log) + 400 < vistrel::log::MAX_LOG_BYTES; ++i)
            logger.write_line(Level::Info, "T", message);
        // Each longer than the room left: the first one rotates.
        for (int lost = 0; lost < 10; ++lost)
            logger.write_line(Level::Info, "T", "lost " + std::to_string(lost) + std::string(400, 'l'));
        if (!fs::exists(mount_point / "receiver.log.1") || fs::exists(log)) return 23;  // moved, none made
        fs::remove(spare);
        logger.write_line(Level::Info, "T", "written again");
        logger.write_line(Level::Info, "T", "and after");
        const std::string text = read_bytes(log);
        if (text.find("INFO T written again\r\n") == std::string::npos) return 24;
        if (text.find("INFO T and after\r\n") == std::string::npos) return 25;
        if (count_of(read_bytes(mount_point / "receiver.log.1"), "\r\n") != static_cast<std::size_t>(i)) return 26;
        return 0;
    });
    EXPECT_EQ(status, 0) << "20-22: no private tmpfs; 23: no rotation; 24-25: the log stayed lost; 26: lines lost";
}

TEST(RepeatSummaryTest, OneCountPerIntervalNamingTheSourceOrHowMany) {
    struct Step {
        const char* source;
        bool written;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string summary;  // the one line written for the interval
    };
    const std::vector<Case> cases = {
        {"one source cut short",
         {{"192.168.1.7", true}, {"192.168.1.7", false}, {"192.168.1.8", true}, {"192.168.1.7", false}},
         "Approval request rejected: 2 more from 192.168.1.7 not logged in 0.2 s\r\n"},
        {"several sources cut short",
         {{"192.168.1.7", true}, {"192.168.1.7", false}, {"192.168.1.8", true}, {"192.168.1.8", false},
          {"192.168.1.7", false}},
         "Approval request rejected: 3 more from 2 sources not logged in 0.2 s\r\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        {
            InstalledLog installed(dir / "receiver.log");
            vistrel::log::RepeatSummary summary("Approval request rejected", std::chrono::milliseconds(200));
            for (const Step& step : c.steps) EXPECT_EQ(summary.admit(step.source), step.written) << c.name << step.source;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_TRUE(summary.admit("192.168.1.9")) << c.name << ": a new interval";
            EXPECT_TRUE(summary.admit("192.168.1.7")) << c.name << ": a new interval";
        }
        const std::string text = read_bytes(dir / "receiver.log");
        EXPECT_EQ(count_of(text, c.summary), 1u) << c.name << "\n" << text;
        EXPECT_EQ(count_of(text, "\r\n"), 1u) << c.name << "\n" << text;
    }
}

TEST(RepeatSummaryTest, ABurstPerSourceIsWrittenInFull) {
    vistrel::log::RepeatSummary summary("Player event", std::chrono::seconds(60), 3);
    std::vector<bool> written;
    for (int i = 0; i < 6; ++i) written.push_back(summary.admit("page 1"));
    EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_TRUE(summary.admit("page 2"));
}

// However many sources a flood comes from, the kind writes at most its total in an interval.
TEST(RepeatSummaryTest, TheTotalHoldsAcrossAnyNumberOfSources) {
    struct Case {
        std::uint64_t burst;
        std::uint64_t total;  // 0: the default
        std::size_t written;
    };
    for (const Case& c : std::vector<Case>{{1, 0, 20}, {5, 0, 20}, {10, 0, 40}, {5, 12, 12}, {3, 2, 3}}) {
        vistrel::log::RepeatSummary summary("Approval request rejected", std::chrono::seconds(60), c.burst, c.total);
        std::size_t written = 0;
        for (int round = 0; round < 5; ++round)
            for (int i = 0; i < 1000; ++i) written += summary.admit("192.168." + std::to_string(i / 250) + "." + std::to_string(i % 250)) ? 1 : 0;
        EXPECT_EQ(written, c.written) << "burst " << c.burst << " total " << c.total;
    }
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
