// The server core driven without a picture (see mirror_server.hpp for threads and locks).
#include "mirror_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "frontend_log.hpp"
#include "frontend_platform.hpp"
#include "lib/dnssd.h"
#include "lib/logger.h"
#include "lib/raop.h"
#include "lib/stream.h"
#include "vistrel_contract.h"

namespace frontend {
namespace {

constexpr auto FEEDBACK_PERIOD = std::chrono::seconds(1);
// How soon the loop sees a stop request that a signal handler could only flag.
constexpr auto STOP_POLL = std::chrono::milliseconds(100);
// After the mirror stream's end the connections go only after this pause: a device follows its
// stream's TEARDOWN at once with the session's own, which is answered first (UxPlay's front end
// drops them after its next 100 ms tick and its window's end).
constexpr auto DROP_PAUSE = std::chrono::milliseconds(250);
// The size the client is asked to send, as UxPlay asks without -s.
constexpr int DISPLAY_WIDTH = 1920;
constexpr int DISPLAY_HEIGHT = 1080;
// Feature bits 0-31 UxPlay announces with the receiver's options: no HLS video (bits 0 and 4), no
// legacy pairing (bit 27); with photo, mirroring, audio, FairPlay and metadata. Bit 42 (H.265) stays off.
constexpr uint32_t FEATURE_BITS_LOW = 0x527FFEE6;
constexpr int H265_FEATURE_BIT = 42;

MirrorServer& server_of(void* cls) { return *static_cast<MirrorServer*>(cls); }

// ---- the core's callbacks ----

void connection_opened(void* cls) { server_of(cls).connection_opened(); }
void connection_closed(void* cls) { server_of(cls).connection_closed(); }
void connection_lost(void* cls, int reason) { server_of(cls).connection_lost(reason); }
void feedback_received(void* cls) { server_of(cls).feedback_received(); }

void client_request(void*, char* device_id, char* model, char* name, bool* admit) {
    // A device waiting for the user repeats its set-up: logged once.
    if (!vistrel_approval_waiting(device_id)) {
        log_format(LOGGER_INFO, "connection request from %s (%s) with deviceID = %s\n", name ? name : "",
                   model ? model : "", device_id ? device_id : "");
    }
    *admit = true;
}

int approve_client(void*, const char* device_id, const char* model, const char* name, const char* address) {
    return vistrel_approve_client(device_id, model, name, address);
}

bool clients_held_apart(void*) { return vistrel_clients_held_apart(); }

void video_process(void* cls, raop_ntp_t*, video_decode_struct* data) {
    server_of(cls).video_frame(data->data, data->data_len, data->is_h265, data->ntp_time_remote);
}

void video_report_size(void*, float* width_source, float* height_source, float*, float*) {
    vistrel_video_size(*width_source, *height_source);
}

// H.265 is not announced; a client sending it anyway is refused, as UxPlay refuses it without -h265.
int video_set_codec(void*, video_codec_t codec) {
    if (codec == VIDEO_CODEC_H264) return 0;
    log_line(LOGGER_ERR, "video is not H.264: refused (H.265 is not supported)");
    return -1;
}

// The connections go after the mirror stream's end, as UxPlay's front end drops them when it
// closes its window; a hand-over to HLS video keeps them (HLS is not announced).
void video_reset(void* cls, reset_type_t type) {
    const bool drops = type == RESET_TYPE_NOHOLD || type == RESET_TYPE_RTP_SHUTDOWN || type == RESET_TYPE_HLS_EOS;
    server_of(cls).video_stream_reset(drops);
}

// Nothing is shown or played here: the picture and the sound go to the receiver's page.
void video_nothing(void*) {}
void audio_process(void*, raop_ntp_t*, audio_decode_struct* data) {
    vistrel_audio_format(data->ct);
    vistrel_audio_frame(data->data, data->data_len, data->ntp_time_remote);
}
void audio_flush(void*) {}
void audio_set_volume(void*, float volume) { vistrel_audio_volume(volume); }
double audio_client_volume(void*) { return 0.0; }
void audio_get_format(void*, unsigned char* ct, unsigned short*, bool*, bool*, uint64_t*) {
    if (ct) vistrel_audio_format(*ct);
}

void core_log(void*, int level, const char* message) { log_line(level, message ? message : ""); }

// The HLS video callbacks stay unset: the core answers no HLS request unless HLS is switched on
// (raop_set_plist "hls"), which this front end never does.
raop_callbacks_t core_callbacks(MirrorServer* server) {
    raop_callbacks_t callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    callbacks.cls = server;
    callbacks.conn_init = connection_opened;
    callbacks.conn_destroy = connection_closed;
    callbacks.conn_reset = connection_lost;
    callbacks.conn_feedback = feedback_received;
    callbacks.report_client_request = client_request;
    callbacks.approve_client = approve_client;
    callbacks.clients_held_apart = clients_held_apart;
    callbacks.video_process = video_process;
    callbacks.video_report_size = video_report_size;
    callbacks.video_set_codec = video_set_codec;
    callbacks.video_reset = video_reset;
    callbacks.video_pause = video_nothing;
    callbacks.video_resume = video_nothing;
    callbacks.video_flush = video_nothing;
    callbacks.audio_process = audio_process;
    callbacks.audio_flush = audio_flush;
    callbacks.audio_set_volume = audio_set_volume;
    callbacks.audio_set_client_volume = audio_client_volume;
    callbacks.audio_get_format = audio_get_format;
    return callbacks;
}

}  // namespace

MirrorServer::MirrorServer(FrontendOptions options) : _options(std::move(options)) {}

MirrorServer::~MirrorServer() { stop(); }

// ---- start ----

bool MirrorServer::start(const std::string& name, const std::vector<char>& hardware_address,
                         const std::string& device_id) {
    return _start_dnssd(name, hardware_address) && _start_raop(device_id) && _register_services();
}

bool MirrorServer::_start_dnssd(const std::string& name, const std::vector<char>& hardware_address) {
    int error = DNSSD_ERROR_NOERROR;
    _dnssd = dnssd_init(name.c_str(), static_cast<int>(name.size()), hardware_address.data(),
                        static_cast<int>(hardware_address.size()), 0, &error);
    if (!_dnssd || error != DNSSD_ERROR_NOERROR) {
        log_format(LOGGER_ERR, "Could not initialize dnssd library!: error %d", error);
        _dnssd = nullptr;
        return false;
    }
    for (int bit = 0; bit < 32; ++bit) dnssd_set_airplay_features(_dnssd, bit, (FEATURE_BITS_LOW >> bit) & 1u);
    dnssd_set_airplay_features(_dnssd, H265_FEATURE_BIT, 0);
    return true;
}

bool MirrorServer::_start_raop(const std::string& device_id) {
    raop_callbacks_t callbacks = core_callbacks(this);
    _raop = raop_init(&callbacks);
    if (!_raop) {
        log_line(LOGGER_ERR, "Error initializing raop!");
        return false;
    }
    raop_set_log_callback(_raop, core_log, nullptr);
    raop_set_log_level(_raop, log_level());
    // nohold 0: a second client is refused while one is connected; no key file: no stored key.
    if (raop_init2(_raop, 0, device_id.c_str(), "") != 0) {
        log_line(LOGGER_ERR, "Error initializing raop (2)!");
        std::free(_raop);  // half made: raop_destroy would stop what never started
        _raop = nullptr;
        return false;
    }
    raop_set_plist(_raop, "width", DISPLAY_WIDTH);
    raop_set_plist(_raop, "height", DISPLAY_HEIGHT);
    unsigned short tcp[3] = {_options.tcp_ports[0], _options.tcp_ports[1], _options.tcp_ports[2]};
    unsigned short udp[3] = {_options.udp_ports[0], _options.udp_ports[1], _options.udp_ports[2]};
    raop_set_tcp_ports(_raop, tcp);
    raop_set_udp_ports(_raop, udp);
    _raop_port = raop_get_port(_raop);
    // 1: started; 0 (already running) cannot happen here; below 0: no socket.
    if (raop_start_httpd(_raop, &_raop_port) < 0) {
        const std::string cause = last_socket_error_text();
        log_format(LOGGER_ERR, "Error starting the AirPlay server's HTTP server: %s", cause.c_str());
        return false;
    }
    raop_set_port(_raop, _raop_port);
    raop_set_dnssd(_raop, _dnssd);
    return true;
}

// The same port serves both services, as in UxPlay.
bool MirrorServer::_register_services() {
    if (const int error = dnssd_register_raop(_dnssd, _raop_port)) {
        log_format(LOGGER_ERR, "dnssd_register_raop failed with error code %d", error);
        return false;
    }
    if (const int error = dnssd_register_airplay(_dnssd, _raop_port)) {
        log_format(LOGGER_ERR, "dnssd_register_airplay failed with error code %d", error);
        return false;
    }
    vistrel_report_services(_dnssd, _raop_port, _raop_port);
    log_format(LOGGER_DEBUG, "register_dnssd: advertised AirPlay service with \"Features\" code = 0x%llX",
               static_cast<unsigned long long>(dnssd_get_airplay_features(_dnssd)));
    return true;
}

// ---- main loop ----

void MirrorServer::run(bool (*stop_requested)()) {
    auto next_feedback_check = std::chrono::steady_clock::now() + FEEDBACK_PERIOD;
    _missed_feedback = 0;
    while (!stop_requested()) {
        const auto until = std::min(next_feedback_check, std::chrono::steady_clock::now() + STOP_POLL);
        _serve(_wait_for_requests(until));
        if (std::chrono::steady_clock::now() >= next_feedback_check) {
            next_feedback_check += FEEDBACK_PERIOD;
            _check_feedback();
        }
    }
}

void MirrorServer::_post(Request request) {
    {
        std::lock_guard guard(_request_lock);
        if (request == DROP_CONNECTIONS) {
            if (!_drop_due) _drop_due = std::chrono::steady_clock::now() + DROP_PAUSE;
        } else {
            _requests |= request;
        }
    }
    _requests_posted.notify_one();
}

// The connections a pending drop was meant for are gone: it must not take the next device's.
void MirrorServer::_cancel_drop() {
    std::lock_guard guard(_request_lock);
    _drop_due.reset();
}

// The requests due by now; a drop of connections only once its pause has passed.
unsigned MirrorServer::_wait_for_requests(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(_request_lock);
    _requests_posted.wait_until(guard, until, [this] { return _requests != 0; });
    if (_requests & RESTART_HTTP) _drop_due.reset();  // the restart drops every connection anyway
    if (_drop_due && std::chrono::steady_clock::now() >= *_drop_due) {
        _requests |= DROP_CONNECTIONS;
        _drop_due.reset();
    }
    return std::exchange(_requests, 0u);
}

void MirrorServer::_serve(unsigned requests) {
    if (requests & RESTART_HTTP) {
        _restart_http();
    } else if (requests & DROP_CONNECTIONS) {
        raop_remove_known_connections(_raop);
        _missed_feedback = 0;
    }
}

// UxPlay's feedback check with the patched exceptions: a device waiting for the user sends none
// yet, and without a session the open connections are set-ups or another host's, which the
// server's own limits close; a reset then only cut every device's set-up short.
void MirrorServer::_check_feedback() {
    if (_open_connections.load() == 0 || vistrel_approval_waiting(nullptr) || !vistrel_feedback_expected()) {
        _missed_feedback = 0;
        return;
    }
    const unsigned missed = _missed_feedback.load();
    const unsigned limit = _options.missed_feedback_limit;
    if (limit && missed > limit) {
        log_line(LOGGER_INFO, "***ERROR lost connection with client (network problem?)");
        log_format(LOGGER_INFO, "   Interval since last client feedback request exceeds limit of %u seconds", limit);
        _restart_http();
        return;
    }
    if (missed > 2) {
        log_format(LOGGER_ERR,
                   "%3u seconds since last client feedback request (expected every two seconds); client may be offline",
                   missed);
    }
    ++_missed_feedback;
}

// Every connection goes (the last one's end ends the session) and the server listens again.
void MirrorServer::_restart_http() {
    raop_stop_httpd(_raop);
    raop_remove_known_connections(_raop);
    unsigned short port = raop_get_port(_raop);
    raop_start_httpd(_raop, &port);
    raop_set_port(_raop, port);
    _missed_feedback = 0;
}

// ---- from the core's threads ----

void MirrorServer::connection_opened() {
    const int open = ++_open_connections;
    log_format(LOGGER_DEBUG, "Open connections: %i", open);
}

void MirrorServer::connection_closed() {
    const int open = --_open_connections;
    log_format(LOGGER_DEBUG, "Open connections: %i", open);
    if (open == 0) {
        vistrel_session_end();
        _cancel_drop();
    }
}

void MirrorServer::connection_lost(int reason) {
    if (reason == 1) log_line(LOGGER_INFO, "*** ERROR lost connection with client (network problem?)");
    if (reason == 2) log_line(LOGGER_INFO, "*** ERROR Unsupported HLS streaming source: (exit attempt to stream)");
    _post(RESTART_HTTP);
}

void MirrorServer::feedback_received() { _missed_feedback = 0; }

void MirrorServer::video_frame(const unsigned char* data, int length, bool is_h265, uint64_t sender_time_ns) {
    vistrel_video_frame(length);
    vistrel_video_relay(data, length, is_h265, sender_time_ns);
}

void MirrorServer::video_stream_reset(bool drops_connections) {
    if (drops_connections) _post(DROP_CONNECTIONS);
}

// ---- end ----

// Closing the core closes every connection: the last one's end ends the session.
void MirrorServer::stop() {
    if (_raop) {
        raop_destroy(_raop);
        _raop = nullptr;
    }
    if (_dnssd) {
        dnssd_unregister_raop(_dnssd);
        dnssd_unregister_airplay(_dnssd);
        dnssd_destroy(_dnssd);
        _dnssd = nullptr;
    }
}

}  // namespace frontend
