// The Windows AirPlay server's sound path: its decoder (airplay-server/src/vistrel_audio_decoder.cpp)
// on FFmpeg's static Windows build (scripts/build-ffmpeg-windows.sh), under Wine, fed packets that
// Debian's FFmpeg made at test time (ffmpeg_windows_decoder_test.py).
//   ffmpeg_windows_decoder_check alac|aac PACKETS REFERENCE LEFT_HZ RIGHT_HZ
//   ffmpeg_windows_decoder_check eld
// PACKETS: each packet as a 4-byte little-endian length and its bytes; REFERENCE: the source's
// 44.1 kHz stereo 16-bit PCM. ALAC must give the reference back exactly; AAC-LC its tones at its
// level. Prints what it measured; exits non-zero on the first mismatch.
#include "vistrel_audio_decoder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int RATE = VistrelAudioDecoder::SAMPLE_RATE;

int failures = 0;

void expect(bool ok, const std::string &what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

std::vector<uint8_t> read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<uint8_t>> read_packets(const char *path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<std::vector<uint8_t>> packets;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const std::size_t length = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::size_t{bytes[at + 3]} << 24;
        at += 4;
        if (length > bytes.size() - at) break;
        packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    if (at != bytes.size() || packets.empty()) {
        std::fprintf(stderr, "%s is not a list of packets\n", path);
        std::exit(2);
    }
    return packets;
}

std::vector<int16_t> read_pcm(const char *path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return pcm;
}

// One channel of interleaved stereo, from frame `from` on.
struct Tone {
    double hz;
    double rms;
};

Tone measure(const std::vector<int16_t> &pcm, int channel, std::size_t from) {
    std::size_t rises = 0, frames = 0;
    double squares = 0;
    double previous = 0;
    for (std::size_t i = 2 * from + static_cast<std::size_t>(channel); i < pcm.size(); i += 2, ++frames) {
        const double s = pcm[i];
        if (frames > 0 && previous < 0 && s >= 0) ++rises;
        previous = s;
        squares += s * s;
    }
    if (frames == 0) return {0, 0};
    return {static_cast<double>(rises) * RATE / static_cast<double>(frames), std::sqrt(squares / static_cast<double>(frames))};
}

std::string describe(const char *what, double value) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %.2f", what, value);
    return text;
}

void expect_tones(const std::vector<int16_t> &decoded, const std::vector<int16_t> &reference, std::size_t from,
                  const double hz[2], double level_tolerance_db) {
    for (int c = 0; c < 2; ++c) {
        const Tone got = measure(decoded, c, from);
        const Tone want = measure(reference, c, from);
        const std::string channel = c == 0 ? "left" : "right";
        expect(std::abs(want.hz - hz[c]) < hz[c] * 0.01, describe((channel + " tone of the reference, Hz").c_str(), want.hz));
        expect(std::abs(got.hz - hz[c]) < hz[c] * 0.01, describe((channel + " tone decoded, Hz").c_str(), got.hz));
        const double db = want.rms > 0 && got.rms > 0 ? 20 * std::log10(got.rms / want.rms) : -200;
        expect(std::abs(db) <= level_tolerance_db, describe((channel + " level against the reference, dB").c_str(), db));
    }
}

int check_stream(unsigned char type, const char *packets_path, const char *reference_path, const double hz[2]) {
    const auto packets = read_packets(packets_path);
    const std::vector<int16_t> reference = read_pcm(reference_path);
    VistrelAudioDecoder decoder;
    expect(decoder.open(type), "the decoder opens");
    if (failures) return 1;
    std::vector<int16_t> decoded;
    std::size_t empty = 0;
    for (const auto &packet : packets) {
        const std::vector<int16_t> pcm = decoder.decode(packet.data(), static_cast<int>(packet.size()));
        if (pcm.empty()) ++empty;
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    std::printf("%zu packets, %zu frames decoded, %zu frames of reference\n", packets.size(), decoded.size() / 2,
                reference.size() / 2);
    expect(empty == 0, describe("packets that gave no sound", static_cast<double>(empty)));
    if (type == AIRPLAY_AUDIO_ALAC) {
        expect(decoded.size() == reference.size(), "as many frames as the reference");
        std::size_t first_difference = 0;
        while (first_difference < decoded.size() && first_difference < reference.size() &&
               decoded[first_difference] == reference[first_difference])
            ++first_difference;
        expect(first_difference == reference.size(),
               describe("samples equal to the reference before the first difference", static_cast<double>(first_difference)));
        expect_tones(decoded, reference, 0, hz, 0.01);
    } else {
        // An AAC encoder's frames of 1024 samples; its first frame is its delay, the start of the
        // tone is shaped by the transform: both are left out.
        expect(decoded.size() == packets.size() * 1024 * 2, "1024 frames for each packet");
        expect(decoded.size() >= reference.size() + 2 * 1024, "the whole reference decoded after the delay");
        std::vector<int16_t> aligned(decoded.begin() + std::min<std::ptrdiff_t>(2 * 1024, static_cast<std::ptrdiff_t>(decoded.size())),
                                     decoded.end());
        aligned.resize(std::min(aligned.size(), reference.size()));
        std::vector<int16_t> window(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(aligned.size()));
        expect_tones(aligned, window, 2048, hz, 0.5);
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "eld" && argc == 2) {
        // Debian's FFmpeg cannot encode AAC-ELD: the mirroring format's parameters at least.
        VistrelAudioDecoder decoder;
        expect(decoder.open(AIRPLAY_AUDIO_AAC_ELD), "the AAC-ELD decoder opens with AirPlay's stream parameters");
        return failures ? 1 : 0;
    }
    if ((kind == "alac" || kind == "aac") && argc == 6) {
        const double hz[2] = {std::atof(argv[4]), std::atof(argv[5])};
        return check_stream(kind == "alac" ? AIRPLAY_AUDIO_ALAC : AIRPLAY_AUDIO_AAC_LC, argv[2], argv[3], hz);
    }
    std::fprintf(stderr, "usage: %s alac|aac PACKETS REFERENCE LEFT_HZ RIGHT_HZ | eld\n", argv[0]);
    return 2;
}
