// The AirPlay server's main program without GLib or GStreamer (uxplay.cpp needs both): reads the
// receiver's command line, picks the name and hardware address to announce, runs the server core
// (MirrorServer) until a stop request, and ends the session on the way out, as the patched UxPlay
// does in its clean-up. Main thread only; frontend_platform.hpp tells which threads set the stop.
#include <cstdio>
#include <string>
#include <vector>

#include "frontend_log.hpp"
#include "frontend_options.hpp"
#include "frontend_platform.hpp"
#include "lib/crypto.h"
#include "lib/logger.h"
#include "lib/raop.h"
#include "mirror_server.hpp"
#include "vistrel_contract.h"

namespace frontend {
namespace {

// A locally administered address, when the machine shows none.
std::string random_hardware_address() {
    unsigned char octets[6] = {};
    get_random_bytes(octets, sizeof(octets));
    octets[0] = static_cast<unsigned char>((octets[0] & ~0x01) | 0x02);
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2], octets[3],
                  octets[4], octets[5]);
    return text;
}

std::string hardware_address() {
    std::string address = system_hardware_address();
    if (!address.empty()) {
        log_format(LOGGER_INFO, "using system MAC address %s", address.c_str());
        return address;
    }
    address = random_hardware_address();
    log_format(LOGGER_INFO, "using randomly-generated MAC address %s", address.c_str());
    return address;
}

// "xx:xx:xx:xx:xx:xx" to its six bytes.
std::vector<char> octets_of(const std::string& address) {
    std::vector<char> octets;
    for (std::size_t i = 0; i + 1 < address.size(); i += 3) {
        octets.push_back(static_cast<char>(std::stoul(address.substr(i, 2), nullptr, 16)));
    }
    return octets;
}

std::string announced_name(const FrontendOptions& options) {
    if (!options.append_host_name) return options.name;
    return options.name + "@" + host_name();
}

void log_ports(const FrontendOptions& options) {
    if (options.udp_ports[0] == 0) return;
    log_format(LOGGER_INFO, "using network ports UDP %d %d %d TCP %d %d %d", options.udp_ports[0], options.udp_ports[1],
               options.udp_ports[2], options.tcp_ports[0], options.tcp_ports[1], options.tcp_ports[2]);
}

bool serve(const FrontendOptions& options) {
    const std::string device_id = hardware_address();
    MirrorServer server(options);
    const bool started = server.start(announced_name(options), octets_of(device_id), device_id);
    if (started) server.run(stop_requested);
    log_line(LOGGER_INFO, "Stopping RAOP Server...");
    server.stop();
    return started;
}

int run(const FrontendOptions& options) {
    set_log_level(options.debug_log ? LOGGER_DEBUG : LOGGER_INFO);
    watch_stop_requests();
    if (!start_sockets()) {
        log_format(LOGGER_ERR, "the socket library could not be started: %s", last_socket_error_text().c_str());
        return 1;
    }
#ifdef _WIN32
    ntp_global_init();  // the clock the core stamps packets with
#endif
    log_line(LOGGER_INFO, version_line());
    log_ports(options);
    const bool served = serve(options);
    vistrel_session_end();
    stop_sockets();
    confirm_stopped();
    return served ? 0 : 1;
}

}  // namespace
}  // namespace frontend

int main(int argc, char** argv) {
    using namespace frontend;
    prepare_output();
    const std::string program = argc > 0 && argv[0] ? argv[0] : "uxplay";
    const ParsedCommandLine parsed = parse_command_line(utf8_arguments(argc, argv));
    switch (parsed.action) {
    case FrontendAction::refuse:
        std::fprintf(stderr, "%s\n%s\n", parsed.error.c_str(), usage_line(program).c_str());
        return 1;
    case FrontendAction::print_version:
        std::printf("%s\n", version_line().c_str());
        return 0;
    case FrontendAction::print_help:
        std::printf("%s\n", usage_line(program).c_str());
        return 0;
    case FrontendAction::run:
        break;
    }
    return run(parsed.options);
}
