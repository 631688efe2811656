// The AirPlay server core (UxPlay's lib/) driven without GLib and without a picture. Owns the
// core's raop and dnssd instances and the callbacks the core calls: connections opened and closed,
// the client's request and the receiver's approval hook, mirror frames and sizes (statistics, and
// the stream handed to the receiver), client feedback; audio is accepted and dropped. The
// receiver's contract (vistrel_contract.h) is called where UxPlay's patched front end calls it.
// What the callbacks may not do on the core's threads (restart the HTTP server, drop the
// connections) they leave as requests for the main loop, which also runs the feedback timer.
// Threads: the main thread calls start, run and stop. The core's HTTP thread calls the connection,
// request and approval callbacks; its mirror thread the video ones; its timing and control
// threads the feedback one.
// Locks: `_request_lock` guards the pending requests alone; a leaf, never held while calling the
// core or the contract. The counters the core's threads touch are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend_options.hpp"

struct raop_s;
struct dnssd_s;

namespace frontend {

class MirrorServer {
public:
    explicit MirrorServer(FrontendOptions options);
    ~MirrorServer();
    MirrorServer(const MirrorServer&) = delete;
    MirrorServer& operator=(const MirrorServer&) = delete;

    // Starts the core under `name` with the hardware address `hardware_address` (6 bytes; its
    // text form "xx:xx:..." is the device id) and registers the services. False: logged.
    bool start(const std::string& name, const std::vector<char>& hardware_address, const std::string& device_id);
    // The main loop: the core's requests and the feedback timer, until `stop_requested` says so.
    void run(bool (*stop_requested)());
    // Ends the core and the session; safe to call twice.
    void stop();

    // Reached through the core's callbacks (mirror_server.cpp), on the core's threads.
    void connection_opened();
    void connection_closed();
    void connection_lost(int reason);
    void feedback_received();
    // The frame as the core hands it over, with the sender's time of it.
    void video_frame(const unsigned char* data, int length, bool is_h265, uint64_t sender_time_ns);
    void video_stream_reset(bool drops_connections);

private:
    enum Request : unsigned { DROP_CONNECTIONS = 1, RESTART_HTTP = 2 };

    bool _start_dnssd(const std::string& name, const std::vector<char>& hardware_address);
    bool _start_raop(const std::string& device_id);
    bool _register_services();
    void _post(Request request);
    void _cancel_drop();
    unsigned _wait_for_requests(std::chrono::steady_clock::time_point until);
    void _serve(unsigned requests);
    void _check_feedback();
    void _restart_http();

    const FrontendOptions _options;
    raop_s* _raop = nullptr;
    dnssd_s* _dnssd = nullptr;
    unsigned short _raop_port = 0;

    std::atomic<int> _open_connections{0};
    std::atomic<unsigned> _missed_feedback{0};

    std::mutex _request_lock;  // guards _requests and _drop_due
    std::condition_variable _requests_posted;
    unsigned _requests = 0;
    std::optional<std::chrono::steady_clock::time_point> _drop_due;
};

}  // namespace frontend
