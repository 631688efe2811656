// The receiver's side of this AirPlay server: event lines on standard output, the user's approval
// of each new device answered on standard input (a pipe from the receiver that started this
// server, $VISTREL_APPROVAL_INPUT set), and the display claim in the session lock file.
// Everything is off while the receiver's environment variables are absent, so the server then
// behaves as it always did.
//
// Threads: the HTTP server thread asks vistrel_approve_client and vistrel_approval_waiting; the
// mirror thread reports frames and sizes; any thread may end the session; a thread of its own
// reads the answers, another ends an unanswered request. One internal lock guards the approval
// state and the claim; the event lines have a lock of their own.
#pragma once

#include <stdint.h>

struct dnssd_s;

// 1: go on with the session (the display is claimed), 0: refuse the device, -1: still waiting for
// the user; ask again later. Never blocks. `address`: the peer's, which the receiver's line and
// refusals go by. Several devices may wait at once.
int vistrel_approve_client(const char *device_id, const char *model, const char *name, const char *address);
// True while this device's request (any device's, for a null id) waits for the user: its repeated
// set-up is not logged again, and the missing client feedback does not reset the server.
bool vistrel_approval_waiting(const char *device_id);
// True while a new client is to be told the server is busy with another (409): while a session is
// on, or always without the receiver. A device waiting for the user turns no other away.
bool vistrel_clients_held_apart();
// True while a device is to send feedback every two seconds: while a session is on, or always
// without the receiver. Before that, only set-ups and other LAN hosts' connections are open.
bool vistrel_feedback_expected();
// The last connection closed or the server stops: SESSION_END, the claim removed, a waiting
// request forgotten.
void vistrel_session_end();
// Statistics of the mirror stream, sent as STATS lines every two seconds.
void vistrel_video_size(float width, float height);
void vistrel_video_frame(int bytes);
// The receiver announces this server's services (VISTREL_MDNS_BY_RECEIVER set, and the server's
// own responder then stays off): one SERVICE line for each, with its port, the label prefix of
// the audio service and the TXT record's bytes in hex. Nothing otherwise.
void vistrel_report_services(struct dnssd_s *dnssd, unsigned short raop_port, unsigned short airplay_port);
// The mirror stream for the receiver's page, when $VISTREL_VIDEO_PORT and $VISTREL_VIDEO_TOKEN name
// the receiver's loopback relay: each access unit as the server core hands it over (H.264 Annex B,
// a key frame led by its SPS and PPS) with its time in nanoseconds. H.265 is not relayed. Mirror
// thread; connects on first use and again after a failure.
void vistrel_video_relay(const unsigned char *data, int length, bool is_h265, uint64_t time_ns);
// True when the receiver takes the mirror stream (the variables are set): the server need not show it.
bool vistrel_video_relayed(void);
// The sound for the receiver's page, on the same connection as the picture, with the sender's
// clock: the audio stream's compression type at its set-up (2 ALAC, 4 AAC-LC, 8 AAC-ELD), each
// frame as it comes (decoded with FFmpeg where the build has it, VISTREL_AUDIO_DECODER; dropped
// otherwise) and the sender's volume in dB. Audio thread.
void vistrel_audio_format(unsigned char ct);
void vistrel_audio_frame(const unsigned char *data, int length, uint64_t time_ns);
void vistrel_audio_volume(float db);
