// The AirPlay server's audio decoder (airplay-server/src/vistrel_audio_decoder.cpp) against real
// frames: ALAC made by FFmpeg's own ALAC encoder in the stream format AirPlay uses (352 samples a
// frame, 16 bits, stereo, 44.1 kHz), a 1 kHz tone on the left and 1.5 kHz on the right, and AAC-ELD
// made by libfdk-aac (tests/airplay/eld_encoder.py, a test-only encoder: Debian's FFmpeg has none)
// as a mirroring iPad sends it (480 samples a frame, raw access units).
#include "vistrel_audio_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr int RATE = VistrelAudioDecoder::SAMPLE_RATE;
constexpr int FRAME = 352;
constexpr double AMPLITUDE = 0.5;

// ALAC frames of `frames` * 352 samples: left a tone of `left_hz`, right of `right_hz`.
std::vector<std::vector<uint8_t>> alac_frames(int frames, double left_hz, double right_hz) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    EXPECT_NE(codec, nullptr);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->sample_rate = RATE;
    av_channel_layout_default(&context->ch_layout, 2);
    context->sample_fmt = AV_SAMPLE_FMT_S16P;
    context->frame_size = FRAME;
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < frames; ++f) {
        frame->nb_samples = FRAME;
        frame->format = context->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        for (int c = 0; c < 2; ++c) {
            auto *plane = reinterpret_cast<int16_t *>(frame->data[c]);
            const double hz = c == 0 ? left_hz : right_hz;
            for (int i = 0; i < FRAME; ++i) {
                const double t = static_cast<double>(f * FRAME + i) / RATE;
                plane[i] = static_cast<int16_t>(std::lround(AMPLITUDE * 32767 * std::sin(2 * std::numbers::pi * hz * t)));
            }
        }
        EXPECT_EQ(avcodec_send_frame(context, frame), 0);
        while (avcodec_receive_packet(context, packet) == 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_frame_unref(frame);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

// The level of `hz` in one channel of interleaved stereo (Goertzel), as an amplitude of full scale.
double level_at(const std::vector<int16_t> &pcm, int channel, double hz) {
    const double w = 2 * std::numbers::pi * hz / RATE;
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    for (std::size_t i = channel; i < pcm.size(); i += 2, ++n) {
        const double s = pcm[i] / 32767.0 + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / static_cast<double>(n);
}

TEST(AirPlayAudioDecoder, AlacFramesBecomeTheTonesInTheirChannels) {
    VistrelAudioDecoder decoder;
    ASSERT_TRUE(decoder.open(AIRPLAY_AUDIO_ALAC));
    const auto frames = alac_frames(50, 1000, 1500);
    ASSERT_EQ(frames.size(), 50u);
    std::vector<int16_t> pcm;
    for (const auto &frame : frames) {
        const std::vector<int16_t> samples = decoder.decode(frame.data(), static_cast<int>(frame.size()));
        ASSERT_EQ(samples.size(), 2u * FRAME) << "one frame's samples for each channel";
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    }
    EXPECT_NEAR(level_at(pcm, 0, 1000), AMPLITUDE, 0.01);
    EXPECT_NEAR(level_at(pcm, 1, 1500), AMPLITUDE, 0.01);
    EXPECT_LT(level_at(pcm, 0, 1500), 0.01) << "the right channel's tone leaked into the left";
    EXPECT_LT(level_at(pcm, 1, 1000), 0.01) << "the left channel's tone leaked into the right";
}

constexpr int ELD_FRAME = 480;

struct EldStream {
    std::vector<uint8_t> config;  // the encoder's AudioSpecificConfig
    std::vector<std::vector<uint8_t>> frames;
};

// One second of AAC-ELD access units of the tones from the test encoder; empty without it.
EldStream eld_frames(double left_hz, double right_hz, double amplitude) {
    EldStream stream;
    vistrel::testing::TempDir dir;
    const std::filesystem::path out = dir.path() / "eld.bin";
    const std::string command = "python3 " VISTREL_ELD_SCRIPT " " VISTREL_ELD_ENCODER " " + out.string() +
                                " --seconds 1 --left " + std::to_string(left_hz) + " --right " + std::to_string(right_hz) +
                                " --amplitude " + std::to_string(amplitude) + " >/dev/null";
    if (std::system(command.c_str()) != 0) return stream;
    std::ifstream file(out, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
        const std::size_t length = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        std::vector<uint8_t> unit(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 2 + length)));
        if (stream.config.empty() && at == 0) {
            stream.config = unit;
        } else {
            stream.frames.push_back(unit);
        }
        at += 2 + length;
    }
    return stream;
}

bool have_eld_encoder() { return std::filesystem::is_regular_file(VISTREL_ELD_ENCODER); }

struct EldCase {
    const char *name;
    double left_hz, right_hz, amplitude;
};

// The case's name in test names, not its bytes.
void PrintTo(const EldCase &c, std::ostream *out) { *out << c.name; }

class AirPlayAudioDecoderEld : public ::testing::TestWithParam<EldCase> {};

// The server assumes the stream parameters of an iPad's AAC-ELD (no configuration comes with the
// stream): they must be the ones an encoder of that format writes, and its frames must decode to
// each frame's 480 samples, the tones in their channels at the level encoded.
TEST_P(AirPlayAudioDecoderEld, FramesBecomeTheTonesAtTheirLevel) {
    if (!have_eld_encoder()) GTEST_SKIP() << "no AAC-ELD test encoder (tests/airplay/fetch_eld_encoder.sh)";
    const EldCase c = GetParam();
    const EldStream stream = eld_frames(c.left_hz, c.right_hz, c.amplitude);
    ASSERT_GE(stream.frames.size(), 80u) << "the encoder made no frames";
    EXPECT_EQ(stream.config, (std::vector<uint8_t>{0xf8, 0xe8, 0x50, 0x00})) << "the encoder's configuration";
    VistrelAudioDecoder decoder;
    ASSERT_TRUE(decoder.open(AIRPLAY_AUDIO_AAC_ELD));
    std::vector<int16_t> pcm;
    for (std::size_t n = 0; n < stream.frames.size(); ++n) {
        const std::vector<int16_t> samples = decoder.decode(stream.frames[n].data(), static_cast<int>(stream.frames[n].size()));
        ASSERT_EQ(samples.size(), 2u * ELD_FRAME) << "frame " << n;
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    }
    // The codec's delay: its first frames fade in.
    const std::vector<int16_t> steady(pcm.begin() + 2 * 10 * ELD_FRAME, pcm.end());
    EXPECT_NEAR(level_at(steady, 0, c.left_hz), c.amplitude, c.amplitude * 0.06);  // within 0.5 dB
    EXPECT_NEAR(level_at(steady, 1, c.right_hz), c.amplitude, c.amplitude * 0.06);
    EXPECT_LT(level_at(steady, 0, c.right_hz), c.amplitude * 0.02) << "the right channel's tone in the left";
    EXPECT_LT(level_at(steady, 1, c.left_hz), c.amplitude * 0.02) << "the left channel's tone in the right";
}

INSTANTIATE_TEST_SUITE_P(Tones, AirPlayAudioDecoderEld,
                         ::testing::Values(EldCase{"HalfScale", 1000, 1500, 0.5}, EldCase{"Quiet", 1500, 1000, 0.05},
                                           EldCase{"NearFullScale", 440, 3000, 0.9}),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame cut short or lost on the way (UDP) gives nothing or a frame's worth, and the next whole
// frame decodes again.
TEST(AirPlayAudioDecoder, EldStreamGoesOnAfterACutFrame) {
    if (!have_eld_encoder()) GTEST_SKIP() << "no AAC-ELD test encoder (tests/airplay/fetch_eld_encoder.sh)";
    const EldStream stream = eld_frames(1000, 1500, 0.5);
    ASSERT_GE(stream.frames.size(), 40u);
    VistrelAudioDecoder decoder;
    ASSERT_TRUE(decoder.open(AIRPLAY_AUDIO_AAC_ELD));
    for (std::size_t n = 0; n < 20; ++n) decoder.decode(stream.frames[n].data(), static_cast<int>(stream.frames[n].size()));
    const std::vector<uint8_t> &cut = stream.frames[20];
    const std::size_t cut_size = decoder.decode(cut.data(), static_cast<int>(cut.size() / 3)).size();
    EXPECT_TRUE(cut_size == 0 || cut_size == 2u * ELD_FRAME) << cut_size;
    std::vector<int16_t> after;
    for (std::size_t n = 22; n < 40; ++n) {
        const auto samples = decoder.decode(stream.frames[n].data(), static_cast<int>(stream.frames[n].size()));
        EXPECT_EQ(samples.size(), 2u * ELD_FRAME) << "frame " << n;
        after.insert(after.end(), samples.begin(), samples.end());
    }
    // The frames after the cut one overlap its garbled end only at first.
    const std::vector<int16_t> later(after.begin() + 2 * 4 * ELD_FRAME, after.end());
    EXPECT_NEAR(level_at(later, 0, 1000), 0.5, 0.03);
    EXPECT_NEAR(level_at(later, 1, 1500), 0.5, 0.03);
}

TEST(AirPlayAudioDecoder, OpensTheMirroringAndMusicFormatsAndNothingElse) {
    struct Case {
        unsigned char ct;
        bool opens;
    };
    for (const Case c : {Case{AIRPLAY_AUDIO_ALAC, true}, Case{AIRPLAY_AUDIO_AAC_ELD, true}, Case{AIRPLAY_AUDIO_AAC_LC, true},
                         Case{1, false}, Case{0, false}, Case{16, false}}) {
        SCOPED_TRACE(int{c.ct});
        VistrelAudioDecoder decoder;
        EXPECT_EQ(decoder.open(c.ct), c.opens);
        EXPECT_EQ(decoder.is_open(), c.opens);
    }
}

// What a LAN host may send as an audio frame: nothing of it is played, and the decoder goes on.
TEST(AirPlayAudioDecoder, MalformedFramesGiveNoSamplesAndTheStreamGoesOn) {
    for (const unsigned char ct : {AIRPLAY_AUDIO_ALAC, AIRPLAY_AUDIO_AAC_ELD}) {
        SCOPED_TRACE(int{ct});
        VistrelAudioDecoder decoder;
        ASSERT_TRUE(decoder.open(ct));
        const std::vector<uint8_t> junk(200, 0xA5);
        for (int i = 0; i < 20; ++i) decoder.decode(junk.data(), static_cast<int>(junk.size()));
        EXPECT_TRUE(decoder.decode(nullptr, 10).empty());
        EXPECT_TRUE(decoder.decode(junk.data(), 0).empty());
    }
    VistrelAudioDecoder decoder;
    ASSERT_TRUE(decoder.open(AIRPLAY_AUDIO_ALAC));
    const std::vector<uint8_t> junk(100, 0xFF);
    decoder.decode(junk.data(), static_cast<int>(junk.size()));
    const auto frames = alac_frames(1, 1000, 1000);
    EXPECT_EQ(decoder.decode(frames[0].data(), static_cast<int>(frames[0].size())).size(), 2u * FRAME)
        << "a good frame after a bad one is decoded";
}

}  // namespace
