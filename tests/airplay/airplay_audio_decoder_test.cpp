// The AirPlay server's audio decoder (airplay-server/src/vistrel_audio_decoder.cpp) against real
// frames: ALAC made by FFmpeg's own ALAC encoder in the stream format AirPlay uses (352 samples a
// frame, 16 bits, stereo, 44.1 kHz), a 1 kHz tone on the left and 1.5 kHz on the right. Debian's
// FFmpeg has no AAC-ELD encoder, so for AAC-ELD only its stream parameters are checked here.
#include "vistrel_audio_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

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
