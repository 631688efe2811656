#include "player/player_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vistrel {
namespace {

// The build joins page/ into one document; these are the marks of a correct join.
TEST(PlayerPageTest, DocumentHoldsItsStyleAndScript) {
    const std::string page(player_page());
    for (const char* present : {"<!DOCTYPE html>", "<html lang=\"zh-CN\">", "<title>Tavrin</title>",
                                "<meta charset=\"utf-8\">", "<style>", "#080b12", "<script>",
                                "ws://127.0.0.1:45882", "src=\"brand-logo.png\"", "id=\"title\"",
                                "id=\"detail\"", "等待设备连接", "function createHubConnection(",
                                "function createStreamDecoder(", "startPage();"})
        EXPECT_NE(page.find(present), std::string::npos) << present;
    for (const char* absent : {"href=\"player.css\"", "<script src=", "innerHTML", "outerHTML",
                               "insertAdjacentHTML", "document.write"})
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    EXPECT_LT(page.find("</style>"), page.find("</head>"));
    EXPECT_LT(page.find("</script>"), page.find("</body>"));
}

}  // namespace
}  // namespace vistrel
