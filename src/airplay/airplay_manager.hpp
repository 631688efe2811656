// AirPlayManager: everything the receiver does about the AirPlay server, a separate process. It
// runs the server from the runtime in the program's own folder (never from a copy in a folder
// that other accounts may write), one process at a time for the life of the program
// ("VistrelAirPlay" supervisor), restarts it when it ends or when the receiver's name or
// addresses change (at once, or after the running AirPlay session), turns its event lines into
// page statuses and statistics, puts its approval requests to the shared approval manager and
// answers on the server's standard input (no other program can read or forge the answer), and
// removes an "airplay" display claim a finished server left behind.
//
// Owns the server process handle and the supervisor thread.
// The server's mDNS records: when services_changed is set, the server announces nothing itself
// and reports its services instead; they are handed on as they come and withdrawn (an empty list)
// when it ends, so that the receiver's own responder announces them.
// Threads: the main thread calls start() and shutdown() (the window-closed handler may call
// shutdown() concurrently); the network monitor or a page-call thread calls update_discovery();
// the tray or a page-call thread calls disconnect_active(); the self-check reads process_running(),
// process_id(), last_error() and runtime_dir() from a page-call thread; "VistrelAirPlay" runs the
// loop, reads the server's output, sets statuses and blocks in approval requests.
// Locks: `_config_lock` and `_process_lock` are leaves, never held together and never held while
// calling the arbiter, the hub, the approval manager or the process, nor while waiting. Both come
// after every lock a caller may hold.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "airplay/airplay_events.hpp"
#include "airplay/airplay_server_log.hpp"
#include "airplay/airplay_video_relay.hpp"
#include "core/event.hpp"
#include "platform/process.hpp"
#include "session/connection_approval.hpp"

namespace vistrel {

class PlayerHub;
class SessionArbiter;
class ConnectionApprovalManager;

inline constexpr unsigned short AIRPLAY_PORT = 47000;
#ifdef _WIN32
inline constexpr const char* AIRPLAY_EXECUTABLE = "bin/uxplay.exe";
inline constexpr const char* AIRPLAY_VIDEO_SINK = "d3d11videosink";
inline constexpr const char* SEARCH_PATH_SEPARATOR = ";";
#else
inline constexpr const char* AIRPLAY_EXECUTABLE = "bin/uxplay";
inline constexpr const char* AIRPLAY_VIDEO_SINK = "autovideosink";
inline constexpr const char* SEARCH_PATH_SEPARATOR = ":";
#endif
// The server shows no picture and plays no sound of its own on either system: the page shows its
// stream and plays its decoded sound.
inline constexpr bool AIRPLAY_RELAYS_VIDEO = true;
inline constexpr bool AIRPLAY_PLAYS_SOUND = true;
inline constexpr const char* AIRPLAY_STREAMING_DETAIL = "AirPlay 无线投屏";
inline constexpr const char* AIRPLAY_SILENT_STREAMING_DETAIL = "AirPlay 无线投屏（暂不支持声音）";

struct AirPlayOptions {
    // The program's resource folder, which holds `airplay-runtime`; empty: the executable's folder.
    std::filesystem::path resource_dir;
    // Pause after a run ended, and the longest wait for an address before looking again.
    std::chrono::milliseconds restart_delay{2000};
    // How long shutdown waits for a terminated server before killing it.
    std::chrono::milliseconds termination_wait{5000};
    // Every service the running server reported so far (empty once it ended). Called on
    // "VistrelAirPlay" with no lock of the manager held. Unset: the server announces itself.
    std::function<void(const std::vector<AirPlayService>&)> services_changed;
    // The server hands its mirror stream to the page through the receiver (AirPlayVideoRelay)
    // instead of showing it in a window of its own.
    bool relay_video = AIRPLAY_RELAYS_VIDEO;
    // Whether the device's sound is played (by the page); the streaming status says so when it is not.
    bool plays_sound = AIRPLAY_PLAYS_SOUND;
    // The server's decoded sound goes on to the page, while the device is allowed; otherwise it is dropped.
    bool relay_sound = AIRPLAY_PLAYS_SOUND;
};

class AirPlayManager {
public:
    // Sets the members only; reads nothing from disk.
    // Without an approval manager, a new one on the same hub is made and owned.
    AirPlayManager(PlayerHub& player_hub, SessionArbiter& arbiter, std::vector<std::string> addresses,
                   std::string receiver_name, ConnectionApprovalManager* approval_manager = nullptr,
                   AirPlayOptions options = {});
    // Shuts down and joins the supervisor.
    ~AirPlayManager();
    AirPlayManager(const AirPlayManager&) = delete;
    AirPlayManager& operator=(const AirPlayManager&) = delete;

    // `airplay-runtime` in the resource folder.
    std::filesystem::path bundled_runtime_dir() const;
    // Checks that the bundled runtime holds its server, opens the video relay when the options ask
    // for it, then starts "VistrelAirPlay". When either fails: logged, the error status set, and
    // AirPlay stays off for this run.
    void start();
    // Takes over a changed address list or name; restarts the server at once, or after the running
    // AirPlay session when its address is still there.
    void update_discovery(const std::vector<std::string>& addresses, const std::string& receiver_name);
    // True when it ended a running AirPlay session (the server is terminated and started again).
    bool disconnect_active();
    // Stops the supervisor and the server (terminate, wait, kill).
    // Idempotent, safe against a concurrent second call; does not wait for the supervisor.
    void shutdown();

    // For the self-check: a server process that has not exited, its pid, the last start failure.
    bool process_running() const;
    std::optional<long> process_id() const;
    std::string last_error() const;
    const std::filesystem::path& runtime_dir() const { return _runtime_dir; }
    std::filesystem::path runtime_executable() const { return _runtime_dir / AIRPLAY_EXECUTABLE; }

private:
    struct Launch;

    void _check_runtime() const;
    std::vector<std::string> _command(const std::string& receiver_name) const;
    platform::Environment _environment(const std::string& first_address) const;
    const char* _decoder_label() const;
    void _fail_start(const char* what);
    std::optional<Launch> _prepare_launch();

    void _supervise();
    void _run_server(const Launch& launch);
    void _end_stale_launch(platform::Process& process, unsigned long long generation);
    void _read_events(const std::shared_ptr<platform::Process>& process);
    void _after_run();
    void _handle_line(const std::string& line, const std::shared_ptr<platform::Process>& process);
    void _publish_stats(const std::string& line);
    void _on_session_start(const std::string& line);
    void _on_session_end(platform::Process& process);
    void _on_approval_request(const std::string& line, const std::shared_ptr<platform::Process>& process);
    void _ask_user(const ApprovalRequest& ask, const std::shared_ptr<platform::Process>& process);
    void _end_approval_requests();
    void _on_service(const std::string& line);
    void _withdraw_services();
    void _send_approval_answer(platform::Process& process, const std::string& token, bool allowed);
    void _set_waiting(const std::string& detail);
    bool _defer_restart();

    std::shared_ptr<platform::Process> _current_process() const;
    void _set_process(std::shared_ptr<platform::Process> process);
    void _record_error(std::string text);
    void _stop_process(platform::Process& process) const;

    PlayerHub& _player_hub;
    SessionArbiter& _arbiter;
    std::unique_ptr<ConnectionApprovalManager> _owned_approval;
    ConnectionApprovalManager& _approval_manager;
    const AirPlayOptions _options;
    const std::filesystem::path _runtime_dir;  // the bundled runtime, as installed

    Event _stop_event;    // set once, by shutdown
    Event _reload_event;  // wakes the supervisor; consumed by it alone

    mutable std::mutex _config_lock;  // guards _addresses, _receiver_name, _restart_pending, _generation, _server_address
    std::vector<std::string> _addresses;
    std::string _receiver_name;
    bool _restart_pending = false;
    unsigned long long _generation = 0;  // counts stored configuration changes
    std::string _server_address;         // the address the running server was given; empty when none runs

    mutable std::mutex _process_lock;  // guards _process and _last_error
    std::shared_ptr<platform::Process> _process;
    std::string _last_error;

    std::vector<AirPlayService> _services;  // reported by the running server; "VistrelAirPlay" only
    AirPlayServerLog _server_log;  // "VistrelAirPlay" only

    // One thread per set-up that waits in the approval line; ended with the server's run.
    struct ApprovalThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<ApprovalThread> _approval_threads;  // "VistrelAirPlay" only
    Event _run_ended;                               // set while a run's requests are being ended
    std::mutex _answer_lock;                        // one answer at a time on the server's input

    std::unique_ptr<AirPlayVideoRelay> _video_relay;  // set by start() before the supervisor runs

    std::thread _thread;  // main thread only (start, destructor)
};

}  // namespace vistrel
