// The AirPlay audio stream's frames decoded into PCM with FFmpeg's decoders: AAC-ELD (a
// mirroring iPad's sound), ALAC (music) and AAC-LC, each 44.1 kHz stereo as AirPlay sends them.
// One thread at a time (the audio stream's); the caller serialises.
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// AirPlay's compression types ("ct" of the stream set-up).
constexpr unsigned char AIRPLAY_AUDIO_ALAC = 2;
constexpr unsigned char AIRPLAY_AUDIO_AAC_LC = 4;
constexpr unsigned char AIRPLAY_AUDIO_AAC_ELD = 8;

class VistrelAudioDecoder {
public:
    static constexpr int SAMPLE_RATE = 44100;
    static constexpr int CHANNELS = 2;

    VistrelAudioDecoder() = default;
    ~VistrelAudioDecoder();
    VistrelAudioDecoder(const VistrelAudioDecoder &) = delete;
    VistrelAudioDecoder &operator=(const VistrelAudioDecoder &) = delete;

    // Opens the decoder for compression type `ct`, closing any open one. False for another type
    // or when FFmpeg refuses the stream's parameters.
    bool open(unsigned char ct);
    void close();
    bool is_open() const { return _context != nullptr; }
    unsigned char type() const { return _type; }

    // One frame's samples, 16-bit, interleaved left/right; empty for a frame the decoder refuses.
    std::vector<int16_t> decode(const unsigned char *data, int length);

private:
    AVCodecContext *_context = nullptr;
    AVFrame *_frame = nullptr;
    AVPacket *_packet = nullptr;
    unsigned char _type = 0;
};
