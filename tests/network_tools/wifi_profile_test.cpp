// Reading the key out of exported Wi-Fi profiles: local names in any namespace, the exact name,
// the shared key only, unreadable files passed over; the private export folder.
#include <gtest/gtest.h>

#include <fstream>

#include "network_tools/network_tool_error.hpp"
#include "network_tools/wifi_profile.hpp"
#include "support/temp_dir.hpp"

namespace vistrel::network_tools {
namespace {

namespace fs = std::filesystem;

struct ProfileCase {
    const char* label;
    std::string xml;
    std::optional<std::string> key;  // found for the name "Home"
};

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

std::ostream& operator<<(std::ostream& out, const ProfileCase& c) { return out << c.label; }

class ExportedKeyTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ExportedKeyTest, FindsTheKeyOfTheExactName) {
    testing::TempDir folder;
    std::ofstream(folder / "Wi-Fi-Home.xml") << GetParam().xml;
    EXPECT_EQ(find_exported_key(folder.path(), "Home"), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ExportedKeyTest,
    ::testing::Values(
        ProfileCase{"default namespace",
                    R"(<?xml version="1.0"?><WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1">)"
                    "<name>Home</name><MSM><security><sharedKey><keyMaterial>k-1</keyMaterial></sharedKey></security>"
                    "</MSM></WLANProfile>",
                    "k-1"},
        ProfileCase{"prefixed namespaces",
                    R"(<w:WLANProfile xmlns:w="urn:a" xmlns:v="urn:b"><w:name>Home</w:name><w:MSM><v:sharedKey>)"
                    "<v:keyMaterial>k-2</v:keyMaterial></v:sharedKey></w:MSM></w:WLANProfile>",
                    "k-2"},
        ProfileCase{"UTF-16 with byte order mark",
                    std::string("\xFF\xFE", 2) +
                        [] {
                            std::string wide;
                            for (const char c : std::string("<WLANProfile><name>Home</name><sharedKey><keyMaterial>k-3"
                                                            "</keyMaterial></sharedKey></WLANProfile>"))
                                wide += std::string{c, '\0'};
                            return wide;
                        }(),
                    "k-3"},
        ProfileCase{"first shared key wins",
                    "<WLANProfile><name>Home</name><a><sharedKey><keyMaterial>first</keyMaterial></sharedKey></a>"
                    "<sharedKey><keyMaterial>second</keyMaterial></sharedKey></WLANProfile>",
                    "first"},
        ProfileCase{"name in another letter case",
                    "<WLANProfile><name>HOME</name><sharedKey><keyMaterial>k</keyMaterial></sharedKey></WLANProfile>",
                    std::nullopt},
        ProfileCase{"only the SSID element carries the name",
                    "<WLANProfile><name>Office</name><SSIDConfig><SSID><name>Home</name></SSID></SSIDConfig>"
                    "<sharedKey><keyMaterial>k</keyMaterial></sharedKey></WLANProfile>",
                    std::nullopt},
        ProfileCase{"enterprise: key material outside a shared key",
                    "<WLANProfile><name>Home</name><OneX><keyMaterial>k</keyMaterial></OneX></WLANProfile>",
                    std::nullopt},
        ProfileCase{"open network: empty key",
                    "<WLANProfile><name>Home</name><sharedKey><keyMaterial></keyMaterial></sharedKey></WLANProfile>",
                    std::nullopt},
        ProfileCase{"escapes and CDATA",
                    "<WLANProfile><name>Home</name><sharedKey><keyMaterial>a&amp;<![CDATA[<b>]]>&#x43;"
                    "</keyMaterial></sharedKey></WLANProfile>",
                    "a&<b>C"},
        ProfileCase{"a DTD is refused",
                    "<!DOCTYPE WLANProfile [<!ENTITY k \"from-dtd\">]><WLANProfile><name>Home</name><sharedKey>"
                    "<keyMaterial>k</keyMaterial></sharedKey></WLANProfile>",
                    std::nullopt},
        ProfileCase{"nested too deep",
                    "<WLANProfile><name>Home</name>" + repeated("<a>", 200) +
                        "<sharedKey><keyMaterial>k</keyMaterial></sharedKey>" + repeated("</a>", 200) + "</WLANProfile>",
                    std::nullopt},
        ProfileCase{"not XML", "<WLANProfile><name>Home</name><sharedKey><keyMaterial>k", std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ExportedKeyFolderTest, PassesOverOtherFilesAndUnparsableOnes) {
    testing::TempDir folder;
    const std::string good = "<WLANProfile><name>Home</name><sharedKey><keyMaterial>k-good</keyMaterial></sharedKey>"
                             "</WLANProfile>";
    std::ofstream(folder / "broken.xml") << "<WLANProfile>";
    std::ofstream(folder / "notes.txt") << good;
    fs::create_directory(folder / "folder.xml");
    EXPECT_EQ(find_exported_key(folder.path(), "Home"), std::nullopt);

    std::ofstream(folder / "Wi-Fi-Home.XML") << good;
    EXPECT_EQ(find_exported_key(folder.path(), "Home"), "k-good");
}

// netsh exports the key encrypted (hex of a protected blob) for a program without administrator
// rights: that is no password to show.
TEST(ExportedKeyProtectionTest, AnEncryptedKeyIsReportedAsNeedingAdministratorRights) {
    const auto profile = [](const char* protection) {
        return std::string("<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\"><name>家里 Wi-Fi</name>"
                           "<MSM><security><sharedKey><keyType>passPhrase</keyType><protected>") +
               protection + "</protected><keyMaterial>01000000D08C9DDF0115D1118C7A00C04FC297EB</keyMaterial>"
                            "</sharedKey></security></MSM></WLANProfile>";
    };
    testing::TempDir folder;
    std::ofstream(folder / "Wi-Fi-Home.xml") << profile("true");
    try {
        find_exported_key(folder.path(), "家里 Wi-Fi");
        ADD_FAILURE() << "the encrypted key was taken for the password";
    } catch (const NetworkToolError& error) {
        EXPECT_STREQ(error.what(), network_text::WIFI_KEY_NEEDS_ADMIN);
    }
    std::ofstream(folder / "Wi-Fi-Home.xml") << profile("false");
    EXPECT_EQ(find_exported_key(folder.path(), "家里 Wi-Fi"), "01000000D08C9DDF0115D1118C7A00C04FC297EB");
}

TEST(PrivateExportFolderTest, IsNewPrivateAndGoesWithEverythingInIt) {
    testing::TempDir parent;
    fs::path made;
    {
        PrivateExportFolder first(parent.path());
        PrivateExportFolder second(parent.path());
        made = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(made.parent_path(), parent.path());
        EXPECT_EQ(made.filename().string().rfind("Vistrel-WiFi-", 0), 0u);
#ifndef _WIN32  // Windows keeps only a read-only bit here; the folder takes the ACL of its parent
        EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
        fs::create_directory(made / "inner");
        std::ofstream(made / "inner" / "p.xml") << "key";
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_empty(parent.path()));
}

}  // namespace
}  // namespace vistrel::network_tools
