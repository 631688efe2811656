#include "airplay/airplay_manager.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "airplay/airplay_events.hpp"
#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "player/player_hub.hpp"
#include "player/receiver_status.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

constexpr const char* STATS_EVENT = "VISTREL_EVENT STATS";
constexpr const char* SESSION_START_EVENT = "VISTREL_EVENT SESSION_START";
constexpr const char* SESSION_END_EVENT = "VISTREL_EVENT SESSION_END";
constexpr const char* BUSY_EVENT = "VISTREL_EVENT BUSY";
constexpr const char* APPROVAL_REQUEST_EVENT = "VISTREL_EVENT APPROVAL_REQUEST";
constexpr const char* SERVICE_EVENT = "VISTREL_EVENT SERVICE";
// The server keeps no more waiting set-ups than this.
constexpr std::size_t MAX_WAITING_APPROVALS = 32;

bool contains(const std::string& line, const char* needle) { return line.find(needle) != std::string::npos; }

std::string joined_addresses(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "none";
    std::string out;
    for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address;
    return out;
}

std::string describe_current_error() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace

// What one server run is started with, read from one consistent configuration.
struct AirPlayManager::Launch {
    std::vector<std::string> command;
    platform::Environment environment;
    unsigned long long generation = 0;
};

AirPlayManager::AirPlayManager(PlayerHub& player_hub, SessionArbiter& arbiter, std::vector<std::string> addresses,
                               std::string receiver_name, ConnectionApprovalManager* approval_manager,
                               AirPlayOptions options)
    : _player_hub(player_hub),
      _arbiter(arbiter),
      _owned_approval(approval_manager ? nullptr : std::make_unique<ConnectionApprovalManager>(player_hub)),
      _approval_manager(approval_manager ? *approval_manager : *_owned_approval),
      _options(std::move(options)),
      _runtime_dir(bundled_runtime_dir()),
      _addresses(std::move(addresses)),
      _receiver_name(std::move(receiver_name)) {}

AirPlayManager::~AirPlayManager() {
    shutdown();
    // A request of the supervisor may still wait for the user; our own manager ends it here.
    if (_owned_approval) _owned_approval->shutdown();
    if (_thread.joinable()) _thread.join();
}

fs::path AirPlayManager::bundled_runtime_dir() const {
    const fs::path resources = _options.resource_dir.empty() ? platform::executable_dir() : _options.resource_dir;
    return resources / "airplay-runtime";
}

// ---- start ----

// The server runs where the administrator installed it, never from a copy in a folder that other
// accounts could write to.
void AirPlayManager::_check_runtime() const {
    const fs::path executable = runtime_executable().make_preferred();
    if (!fs::is_regular_file(executable))
        throw OsError(std::make_error_code(std::errc::no_such_file_or_directory),
                      "AirPlay runtime missing: " + executable.string());
}

void AirPlayManager::start() {
    if (_stop_event.is_set() || _thread.joinable()) return;
    try {
        _check_runtime();
    } catch (const std::system_error&) {  // OsError and the filesystem errors
        _fail_start("Unable to use the bundled AirPlay runtime");
        return;
    }
    if (_options.relay_video) {
        try {
            _video_relay = std::make_unique<AirPlayVideoRelay>(_player_hub, _options.relay_sound);
            _video_relay->start();
        } catch (const std::system_error&) {  // OsError and the socket errors
            _video_relay.reset();
            _fail_start("Unable to open the AirPlay video relay");
            return;
        }
    }
    _thread = start_named_thread("VistrelAirPlay", [this] { _supervise(); });
}

void AirPlayManager::_fail_start(const char* what) {
    log::error_with_cause(what);
    _record_error(describe_current_error());
    ReceiverStatus status;
    status.state = "error";
    status.title = "AirPlay 接收模块启动失败";
    status.detail = "请查看接收端日志；Android 投屏仍可继续使用";
    _player_hub.set_status(status);
}

const char* AirPlayManager::_decoder_label() const { return _video_relay ? PAGE_DECODER_LABEL : AIRPLAY_DECODER_LABEL; }

// ---- command line and environment ----

std::vector<std::string> AirPlayManager::_command(const std::string& receiver_name) const {
    return {runtime_executable().make_preferred().string(),
            "-n",
            receiver_name,
            "-nh",
            "-p",
            std::to_string(AIRPLAY_PORT),
            "-reset",
            "5",
            "-nofreeze",
            "-vsync",
            "no",
            "-vs",
            AIRPLAY_VIDEO_SINK};
}

platform::Environment AirPlayManager::_environment(const std::string& first_address) const {
    platform::Environment environment{
        {"PATH", (_runtime_dir / "bin").make_preferred().string() + SEARCH_PATH_SEPARATOR + env_value("PATH")},
        {"VISTREL_SESSION_LOCK", _arbiter.path.string()},
        {"VISTREL_APPROVAL_INPUT", "1"},
    };
    if (!first_address.empty()) environment["VISTREL_MDNS_IPV4"] = first_address;
    if (_options.services_changed) environment["VISTREL_MDNS_BY_RECEIVER"] = "1";
    if (_video_relay) {
        environment["VISTREL_VIDEO_PORT"] = std::to_string(_video_relay->port());
        environment["VISTREL_VIDEO_TOKEN"] = _video_relay->token();
    }
    return environment;
}

// Name and address come from one configuration. The new run carries the newest values, so no
// restart is pending for it any more.
std::optional<AirPlayManager::Launch> AirPlayManager::_prepare_launch() {
    std::string name;
    std::string address;
    Launch launch;
    {
        std::lock_guard guard(_config_lock);
        if (_addresses.empty()) return std::nullopt;
        name = _receiver_name;
        address = _addresses.front();
        launch.generation = _generation;
        _server_address = address;
        _restart_pending = false;
    }
    launch.command = _command(name);
    // Each server gets a token of its own: one that ended cannot feed the page any more.
    if (_video_relay) _video_relay->renew_token();
    launch.environment = _environment(address);
    return launch;
}

// ---- supervisor ----

void AirPlayManager::_supervise() {
    while (!_stop_event.is_set()) {
        const std::optional<Launch> launch = _prepare_launch();
        if (!launch) {
            // The server never runs without a usable address.
            _reload_event.wait_for(_options.restart_delay);
            _reload_event.clear();
            continue;
        }
        _run_server(*launch);
        _after_run();
        if (_reload_event.wait_for(_options.restart_delay)) _reload_event.clear();
    }
}

void AirPlayManager::_run_server(const Launch& launch) {
    std::shared_ptr<platform::Process> process;
    try {
        log::info("Starting AirPlay service port=%s", AIRPLAY_PORT);
        platform::ProcessOptions options;
        options.extra_environment = launch.environment;
        options.merge_error_output = true;
        options.input_pipe = true;  // the approval answers
        // The command is UTF-8 text; a path made from it directly would widen it byte by byte.
        process = platform::start_process(path_from_utf8(launch.command.front()),
                                          std::vector<std::string>(launch.command.begin() + 1, launch.command.end()),
                                          options);
        _set_process(process);
        _end_stale_launch(*process, launch.generation);
        _read_events(process);
        const std::optional<int> code = process->wait();
        log::warning("AirPlay service exited code=%s", code.value_or(-1));
    } catch (const std::exception&) {
        log::error_with_cause("AirPlay process failed");
        _record_error(describe_current_error());
        if (process) _stop_process(*process);
    }
}

// A shutdown or a change that came while the process was being started found no handle to end.
void AirPlayManager::_end_stale_launch(platform::Process& process, unsigned long long generation) {
    if (_stop_event.is_set()) {
        _stop_process(process);
        return;
    }
    bool changed;
    {
        std::lock_guard guard(_config_lock);
        changed = _generation != generation;
    }
    if (changed) run_safely([&] { process.terminate(); });
}

void AirPlayManager::_read_events(const std::shared_ptr<platform::Process>& process) {
    while (const std::optional<std::string> raw = process->read_line()) {
        const std::string line = text::trim(*raw);
        if (line.empty()) continue;
        if (_server_log.admit(line)) log::info("AirPlay: %s", line);
        try {
            _handle_line(line, process);
        } catch (const std::exception&) {
            log::error_with_cause("Unable to handle AirPlay event line");
        }
    }
}

// A claim the ended server left behind would block every later session.
void AirPlayManager::_after_run() {
    _end_approval_requests();
    if (_video_relay) _video_relay->allow_sound(false);
    _set_process(nullptr);
    _withdraw_services();
    {
        std::lock_guard guard(_config_lock);
        _restart_pending = false;
        _server_address.clear();
    }
    if (_stop_event.is_set() || _arbiter.owner() != AIRPLAY_OWNER) return;
    std::error_code ignored;
    fs::remove(_arbiter.path, ignored);
}

// ---- event lines ----

void AirPlayManager::_handle_line(const std::string& line, const std::shared_ptr<platform::Process>& process) {
    if (contains(line, STATS_EVENT)) {
        _publish_stats(line);
    } else if (contains(line, SESSION_START_EVENT)) {
        _on_session_start(line);
    } else if (contains(line, SESSION_END_EVENT)) {
        _on_session_end(*process);
    } else if (contains(line, BUSY_EVENT)) {
        log::info("AirPlay request rejected: another session is active");
    } else if (contains(line, APPROVAL_REQUEST_EVENT)) {
        _on_approval_request(line, process);
    } else if (contains(line, SERVICE_EVENT)) {
        _on_service(line);
    }
}

void AirPlayManager::_on_service(const std::string& line) {
    if (!_options.services_changed) return;
    const std::optional<AirPlayService> service = airplay_service(line);
    if (!service) {
        log::warning("Invalid AirPlay service line: %s", line);
        return;
    }
    const auto same_type = [&](const AirPlayService& known) { return known.service_type == service->service_type; };
    if (const auto known = std::find_if(_services.begin(), _services.end(), same_type); known != _services.end())
        *known = *service;
    else
        _services.push_back(*service);
    _options.services_changed(_services);
}

void AirPlayManager::_withdraw_services() {
    if (_services.empty()) return;
    _services.clear();
    run_safely([this] { _options.services_changed(_services); });
}

void AirPlayManager::_publish_stats(const std::string& line) {
    const std::optional<Json> message = airplay_stream_stats(line, _decoder_label());
    if (!message) {
        log::debug("Invalid AirPlay statistics line: %s", line);
        return;
    }
    _player_hub.broadcast(page_json(*message));
}

void AirPlayManager::_on_session_start(const std::string& line) {
    std::string device = airplay_event_value(line, "device");
    if (device.empty()) device = "iPad";
    ReceiverStatus status;
    status.state = "streaming";
    status.title = "正在接收 " + device;
    status.detail = _options.plays_sound ? AIRPLAY_STREAMING_DETAIL : AIRPLAY_SILENT_STREAMING_DETAIL;
    status.device_name = device;
    status.protocol = "AirPlay";
    status.decoder = _decoder_label();
    // The server starts a session only for an allowed device.
    if (_video_relay) _video_relay->allow_sound(true);
    _player_hub.set_status(status);
}

void AirPlayManager::_on_session_end(platform::Process& process) {
    if (_video_relay) _video_relay->allow_sound(false);
    _set_waiting("AirPlay 投屏已结束");
    bool pending;
    {
        std::lock_guard guard(_config_lock);
        pending = std::exchange(_restart_pending, false);
    }
    if (pending && process.running()) run_safely([&] { process.terminate(); });
}

// Each set-up waits in the approval line on a thread of its own, so the server's other lines and
// other devices' requests are read meanwhile; the line and its refusals go by the peer's address.
void AirPlayManager::_on_approval_request(const std::string& line, const std::shared_ptr<platform::Process>& process) {
    ApprovalRequest ask;
    ask.protocol = "AirPlay";
    ask.token = airplay_event_value(line, "token");
    if (ask.token.empty()) return;
    ask.device_name = airplay_event_value(line, "device");
    if (ask.device_name.empty()) ask.device_name = "Apple 设备";
    ask.model = airplay_event_value(line, "model");
    ask.address = airplay_event_value(line, "address");
    ask.device_id = airplay_event_value(line, "id");
    ask.abandon = &_run_ended;
    std::erase_if(_approval_threads, [](ApprovalThread& waiting) {
        if (!waiting.done->load()) return false;
        waiting.thread.join();
        return true;
    });
    if (_approval_threads.size() >= MAX_WAITING_APPROVALS) {
        log::warning("AirPlay approval request refused: %s set-ups already wait", MAX_WAITING_APPROVALS);
        _send_approval_answer(*process, ask.token, false);
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    _approval_threads.push_back({std::thread([this, ask, process, done] {
                                     _ask_user(ask, process);
                                     done->store(true);
                                 }),
                                 done});
}

void AirPlayManager::_ask_user(const ApprovalRequest& ask, const std::shared_ptr<platform::Process>& process) {
    bool allowed = false;
    try {
        allowed = _approval_manager.request(ask);
    } catch (const std::exception&) {
        log::error_with_cause("Unable to ask about an AirPlay device");
    }
    _send_approval_answer(*process, ask.token, allowed);
}

// The requests of a run that ended are refused; their threads end within the line's next look.
void AirPlayManager::_end_approval_requests() {
    _run_ended.set();
    for (ApprovalThread& waiting : _approval_threads) waiting.thread.join();
    _approval_threads.clear();
    _run_ended.clear();
}

// On the server's standard input, which only the server we started can read.
void AirPlayManager::_send_approval_answer(platform::Process& process, const std::string& token, bool allowed) {
    try {
        if (!text::is_ascii(token)) throw std::invalid_argument("AirPlay approval token is not ASCII: " + token);
        std::lock_guard guard(_answer_lock);
        process.write_input(token + (allowed ? " allow" : " deny") + "\r\n");
    } catch (const std::exception&) {
        log::error_with_cause("Unable to send AirPlay approval response");
    }
}

void AirPlayManager::_set_waiting(const std::string& detail) {
    ReceiverStatus status;
    status.state = "waiting";
    status.title = "等待设备连接";
    status.detail = detail + "，可使用 Android Tavrin或 iPad AirPlay 重新连接";
    _player_hub.set_status(status);
}

// ---- calls from other threads ----

void AirPlayManager::update_discovery(const std::vector<std::string>& addresses, const std::string& receiver_name) {
    std::string server_address;
    {
        std::lock_guard guard(_config_lock);
        if (addresses == _addresses && receiver_name == _receiver_name) return;
        _addresses = addresses;
        _receiver_name = receiver_name;
        ++_generation;
        server_address = _server_address;
    }
    log::info("AirPlay discovery configuration changed name=%s addresses=%s", receiver_name, joined_addresses(addresses));

    const bool active = _arbiter.owner() == AIRPLAY_OWNER;
    // The address the running server announces on; after a deferred change it is no longer the
    // first of the stored list, so it is remembered at launch.
    const bool lost = !server_address.empty() &&
                      std::find(addresses.begin(), addresses.end(), server_address) == addresses.end();
    if (active && !lost && _defer_restart()) {
        log::info("AirPlay refresh deferred until the active session ends");
        return;
    }
    if (active && lost) log::info("Active AirPlay interface disappeared; restarting immediately");
    {
        std::lock_guard guard(_config_lock);
        _restart_pending = false;
    }
    if (const auto process = _current_process(); process && process->running())
        run_safely([&] { process->terminate(); });
    _reload_event.set();
}

// Leaves the restart to the session's end. False when the session ended while the restart was
// being put off (its SESSION_END may already have passed): the restart is then due at once.
bool AirPlayManager::_defer_restart() {
    {
        std::lock_guard guard(_config_lock);
        _restart_pending = true;
    }
    _reload_event.set();
    if (_arbiter.owner() == AIRPLAY_OWNER) return true;
    std::lock_guard guard(_config_lock);
    // Still pending: no SESSION_END took it, so it is ours to run now. Taken: the end ran it.
    return !std::exchange(_restart_pending, false);
}

bool AirPlayManager::disconnect_active() {
    if (_arbiter.owner() != AIRPLAY_OWNER) return false;
    const auto process = _current_process();
    if (!process || !process->running()) return false;
    run_safely([&] { process->terminate(); });
    _reload_event.set();
    return true;
}

void AirPlayManager::shutdown() {
    _stop_event.set();
    _reload_event.set();
    if (const auto process = _current_process(); process && process->running()) _stop_process(*process);
    if (_video_relay) _video_relay->stop();
}

void AirPlayManager::_stop_process(platform::Process& process) const {
    run_safely([&] { process.terminate(); });
    bool ended = false;
    run_safely([&] { ended = process.wait(_options.termination_wait).has_value(); });
    if (!ended) run_safely([&] { process.kill(); });
}

// ---- process handle ----

std::shared_ptr<platform::Process> AirPlayManager::_current_process() const {
    std::lock_guard guard(_process_lock);
    return _process;
}

void AirPlayManager::_set_process(std::shared_ptr<platform::Process> process) {
    std::lock_guard guard(_process_lock);
    if (process) _last_error.clear();
    _process = std::move(process);
}

void AirPlayManager::_record_error(std::string text) {
    std::lock_guard guard(_process_lock);
    _last_error = std::move(text);
}

bool AirPlayManager::process_running() const {
    const auto process = _current_process();
    return process && process->running();
}

std::optional<long> AirPlayManager::process_id() const {
    const auto process = _current_process();
    if (!process) return std::nullopt;
    return process->pid();
}

std::string AirPlayManager::last_error() const {
    std::lock_guard guard(_process_lock);
    return _last_error;
}

}  // namespace vistrel
