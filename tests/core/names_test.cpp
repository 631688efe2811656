#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/names.hpp"
#include "core/quality_profile.hpp"

using vistrel::normalize_receiver_name;

struct NameCase {
    const char* name;
    std::string input;
    std::string expected;  // empty: InvalidValue
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

class ReceiverName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReceiverName, Normalizes) {
    const NameCase& c = GetParam();
    if (c.expected.empty()) {
        try {
            normalize_receiver_name(c.input);
            FAIL() << "expected InvalidValue";
        } catch (const vistrel::InvalidValue& error) {
            EXPECT_STREQ(error.what(), "投屏名称不能为空");
        }
    } else {
        EXPECT_EQ(normalize_receiver_name(c.input), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverName,
    ::testing::Values(
        NameCase{"plain", "Room 101", "Room 101"},
        NameCase{"tab_cr_lf", "A\tB\r\nC", "A B C"},
        NameCase{"nbsp_and_ideographic_space", "A\u00A0B\u3000C", "A B C"},
        NameCase{"zero_width_and_format", "A\u200BB\u200DC\uFEFF", "A B C"},
        NameCase{"line_and_paragraph_separators", "A\u2028B\u2029C", "A B C"},
        NameCase{"private_use_and_unassigned", "A\uE000B\U000E0080C", "A B C"},
        NameCase{"collapse_and_trim", "   Tavrin  -   Hall  ", "Tavrin - Hall"},
        NameCase{"chinese_kept", "会议室 三楼", "会议室 三楼"},
        NameCase{"emoji_is_one_character", std::string(31, 'x') + "\U0001F600Z", std::string(31, 'x') + "\U0001F600"},
        NameCase{"cut_after_trim_keeps_a_trailing_space", std::string(31, 'a') + " b", std::string(31, 'a') + " "},
        NameCase{"only_spaces", " \t \u3000 ", ""},
        NameCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ComputerName, FollowsTheHostNameRules) {
    EXPECT_EQ(vistrel::computer_name_from_host("desk.corp.example"), "desk-corp-example");
    EXPECT_EQ(vistrel::computer_name_from_host(""), "Windows PC");
    EXPECT_EQ(vistrel::computer_name_from_host("   "), "Windows PC");
    EXPECT_EQ(vistrel::computer_name_from_host(std::string(60, 'h')), std::string(48, 'h'));
    EXPECT_EQ(vistrel::computer_name_from_host(" pc-7 "), "pc-7");
}

TEST(QualityProfiles, JsonFormsAreExact) {
    EXPECT_EQ(vistrel::compact_json(vistrel::find_profile("auto")->protocol_dict()),
              R"({"quality":"auto","label":"自动","maxDimension":1600,"bitrate":8000000,"fps":30,"adaptive":true})");
    const vistrel::Json catalog = vistrel::profile_catalog();
    ASSERT_EQ(catalog.size(), 5u);
    EXPECT_EQ(vistrel::compact_json(catalog[4]),
              R"({"key":"original","label":"原画","max_dimension":2560,"bitrate":24000000,"fps":30,"adaptive":true})");
    std::vector<std::string> keys;
    for (const auto& entry : catalog) keys.push_back(entry["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"auto", "smooth", "high", "ultra", "original"}));
}

TEST(JsonText, PageLayoutUsesSpacedSeparatorsAndRawUnicode) {
    vistrel::Json value = vistrel::Json::object();
    value["kind"] = "status";
    value["title"] = "等待设备连接";
    value["list"] = vistrel::Json::array({1, "a"});
    value["latencyMs"] = -1.0;
    EXPECT_EQ(vistrel::page_json(value), R"({"kind": "status", "title": "等待设备连接", "list": [1, "a"], "latencyMs": -1.0})");
}

TEST(JsonText, TextThatIsNotUtf8IsReplacedNotFatal) {
    vistrel::Json value = vistrel::Json::object();
    value["deviceName"] = std::string("Pad\xFF");
    EXPECT_EQ(vistrel::page_json(value), "{\"deviceName\": \"Pad\xEF\xBF\xBD\"}");
    EXPECT_EQ(vistrel::compact_json(value), "{\"deviceName\":\"Pad\xEF\xBF\xBD\"}");
}

TEST(JsonText, TruthOfValuesReadAsBooleans) {
    using vistrel::Json;
    const std::vector<std::pair<Json, bool>> cases = {
        {Json(), false},          {Json(false), false},       {Json(0), false},
        {Json(0u), false},        {Json(0.0), false},         {Json(""), false},
        {Json::array(), false},   {Json::object(), false},    {Json(true), true},
        {Json(-1), true},         {Json(0.5), true},          {Json("false"), true},
        {Json::array({0}), true}, {Json{{"a", false}}, true},
    };
    for (const auto& [value, truth] : cases) EXPECT_EQ(vistrel::json_truth(value), truth) << value.dump();
}
