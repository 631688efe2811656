// The Win32 system facilities: the single-instance mutex across processes, the Run value removal
// on a scratch key, thread names, secure random bytes.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/process.hpp"
#include "platform/run_key.hpp"
#include "platform/secure_random.hpp"
#include "platform/system.hpp"

using namespace std::chrono_literals;

namespace vistrel::platform {
namespace {

constexpr auto HANG_GUARD = 60s;

std::filesystem::path child_program() { return executable_dir() / VISTREL_TEST_CHILD; }

std::string instance_answer() {
    return run_tool(child_program(), {"mutex"}, {}, HANG_GUARD).output;
}

// A second start by the same user in the same session finds the holder's show event and asks it
// for its window; once the holder is gone the claim is free again.
TEST(Win32SingleInstance, ASecondStartAsksTheFirstForItsWindowUntilTheFirstEnds) {
    const auto holder = start_process(child_program(), {"mutex", "hold"});
    ASSERT_EQ(holder->read_line(), "first");
    EXPECT_EQ(instance_answer(), "second, asked\r\n");
    EXPECT_EQ(holder->read_line(), "show");
    EXPECT_EQ(instance_answer(), "second, asked\r\n");
    EXPECT_EQ(holder->read_line(), "show");
    holder->kill();
    ASSERT_TRUE(holder->wait(HANG_GUARD).has_value());
    EXPECT_EQ(instance_answer(), "first\r\n");
}

// Seen from here, an instance of another session or account holds the mutex and has no show
// event in this session: the start is told it runs elsewhere, and asks nothing.
TEST(Win32SingleInstance, AnInstanceOfAnotherSessionIsToldApart) {
    const auto holder = start_process(child_program(), {"foreign-holder"});
    ASSERT_EQ(holder->read_line(), "holding");
    EXPECT_EQ(instance_answer(), "second, elsewhere\r\n");
    holder->kill();
    ASSERT_TRUE(holder->wait(HANG_GUARD).has_value());
}

// A key of its own under HKEY_CURRENT_USER, removed with the object.
class ScratchKey {
public:
    ScratchKey() : path("Software\\VistrelTest-" + std::to_string(GetCurrentProcessId())) {
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
    }
    ~ScratchKey() {
        RegCloseKey(key);
        RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
    }
    void set(const std::string& name) {
        const char data[] = "\"C:\\Program Files\\Vistrel\\vistrel-receiver.exe\" --background";
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
    }
    bool has(const std::string& name) const {
        return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }

    const std::string path;
    HKEY key = nullptr;
};

TEST(Win32RunValue, RemovesOnlyTheNamedValue) {
    ScratchKey scratch;
    scratch.set("Vistrel");
    scratch.set("Other");
    remove_run_value(scratch.path, "Vistrel");
    EXPECT_FALSE(scratch.has("Vistrel"));
    EXPECT_TRUE(scratch.has("Other"));
    // A missing value, or a missing key, is nothing to remove.
    EXPECT_NO_THROW(remove_run_value(scratch.path, "Vistrel"));
    EXPECT_NO_THROW(remove_run_value(scratch.path + "\\Missing", "Vistrel"));
}

TEST(Win32ThreadName, IsTheThreadDescription) {
    using Getter = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto getter = reinterpret_cast<Getter>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (getter == nullptr) GTEST_SKIP() << "this Windows has no thread descriptions";
    set_os_thread_name("VistrelTest-名字");
    PWSTR description = nullptr;
    ASSERT_TRUE(SUCCEEDED(getter(GetCurrentThread(), &description)));
    EXPECT_EQ(std::wstring(description), L"VistrelTest-名字");
    LocalFree(description);
}

TEST(Win32SecureRandom, GivesTheCountAskedForAndDiffers) {
    for (const std::size_t count : {0u, 1u, 4096u}) EXPECT_EQ(secure_random_bytes(count).size(), count);
    std::set<std::string> draws;
    for (int i = 0; i < 8; ++i) draws.insert(secure_random_bytes(32));
    EXPECT_EQ(draws.size(), 8u);
}

TEST(Win32Paths, ExecutablePathIsThisProgram) {
    const auto path = executable_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.parent_path(), executable_dir());
}

}  // namespace
}  // namespace vistrel::platform
