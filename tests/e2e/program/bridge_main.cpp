// vistrel-receiver-test-bridge: the whole receiver as shipped, plus PageBridgeServer so that a
// browser driven by a test can call the real Window API. Built with the tests only. On Windows its
// window is a plain one (PlainWindowHost): the browser shows the page.
//   vistrel-receiver-test-bridge [--test-bridge-port N] [--test-airplay-relay] [receiver arguments...]
// --test-airplay-relay: the AirPlay server hands its stream to the page, as on Windows.
// The page's address, which holds the window's secret, is written to "test-page-url" in the data
// folder when the window is made, for the test's browser: the shipped program gives it to its own
// window alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/process_start.hpp"
#include "core/paths.hpp"
#include "page_bridge_server.hpp"
#ifdef _WIN32
#include "plain_window_host.hpp"
#endif

namespace {

// Takes "--test-bridge-port N" out of `arguments`; the rest goes to the receiver.
unsigned short take_bridge_port(std::vector<std::string>& arguments) {
    unsigned short port = vistrel::testing::TEST_BRIDGE_PORT;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (*it != "--test-bridge-port" || it + 1 == arguments.end()) continue;
        port = static_cast<unsigned short>(std::stoi(*(it + 1)));
        arguments.erase(it, it + 2);
        break;
    }
    return port;
}

// Takes `flag` out of `arguments`; true when it was there.
bool take_flag(std::vector<std::string>& arguments, const std::string& flag) {
    const auto it = std::find(arguments.begin(), arguments.end(), flag);
    if (it == arguments.end()) return false;
    arguments.erase(it);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const unsigned short port = take_bridge_port(arguments);
    const bool airplay_relay = take_flag(arguments, "--test-airplay-relay");
    std::unique_ptr<vistrel::testing::PageBridgeServer> bridge;
    vistrel::LaunchOptions options = vistrel::parse_command_line(arguments);
    if (airplay_relay) options.airplay_relay_video = true;
    options.extra_page_bridge = [&bridge, port](const vistrel::platform::BridgeDispatcher& dispatcher) {
        bridge = std::make_unique<vistrel::testing::PageBridgeServer>(dispatcher, vistrel::PLAYER_ORIGIN, port);
        bridge->start();
    };
    // Its calls run inside the components: it closes before they go.
    options.close_extra_page_bridge = [&bridge] {
        if (bridge) bridge->shutdown();
    };
    options.page_url_ready = [](const std::string& url) {
        vistrel::write_file_atomically(vistrel::app_data_dir() / "test-page-url", url + "\n");
    };
#ifdef _WIN32
    // The browser stands in for WebView2, which a test machine (Wine) does not have.
    options.window_host_factory = vistrel::testing::create_plain_window_host;
#endif
    int status = 0;
    try {
        vistrel::start_process();
        status = vistrel::run_application(options);
    } catch (const std::exception& error) {
        // As the shipped program: a failed start leaves without destructors (threads still run).
        std::fprintf(stderr, "vistrel-receiver-test-bridge: start-up failed: %s\n", error.what());
        std::fflush(nullptr);
        std::_Exit(3);
    }
    if (bridge) bridge->shutdown();
    return status;
}
