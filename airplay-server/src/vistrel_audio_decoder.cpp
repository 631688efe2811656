#include "vistrel_audio_decoder.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// The stream parameters AirPlay implies for each type: the ALAC magic cookie (352 samples a
// frame, 16 bits, stereo, 44.1 kHz) and the MPEG-4 AudioSpecificConfig of AAC-ELD (480 samples)
// and of AAC-LC.
const uint8_t ALAC_COOKIE[] = {0x00, 0x00, 0x00, 0x24, 'a',  'l',  'a',  'c',  0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0a, 0x0e, 0x02, 0x00, 0xff,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xac, 0x44};
const uint8_t AAC_ELD_CONFIG[] = {0xf8, 0xe8, 0x50, 0x00};
const uint8_t AAC_LC_CONFIG[] = {0x12, 0x10};

int16_t from_float(float sample) {
    const float scaled = std::round(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
    return static_cast<int16_t>(scaled);
}

// Sample `i` of channel `c`, whatever layout the decoder chose.
int16_t sample_at(const AVFrame *frame, int c, int i, int channels) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int plane = planar ? c : 0;
    const int index = planar ? i : i * channels + c;
    switch (format) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        return reinterpret_cast<const int16_t *>(frame->extended_data[plane])[index];
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        return static_cast<int16_t>(reinterpret_cast<const int32_t *>(frame->extended_data[plane])[index] >> 16);
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        return from_float(reinterpret_cast<const float *>(frame->extended_data[plane])[index]);
    default:
        return 0;
    }
}

}  // namespace

VistrelAudioDecoder::~VistrelAudioDecoder() { close(); }

void VistrelAudioDecoder::close() {
    avcodec_free_context(&_context);
    av_frame_free(&_frame);
    av_packet_free(&_packet);
    _type = 0;
}

bool VistrelAudioDecoder::open(unsigned char ct) {
    close();
    // Any host on the LAN can send audio frames: FFmpeg's complaint about each bad one would flood
    // the receiver's log, which takes every line of this server's output.
    av_log_set_level(AV_LOG_QUIET);
    const uint8_t *config = nullptr;
    std::size_t config_size = 0;
    AVCodecID id = AV_CODEC_ID_NONE;
    switch (ct) {
    case AIRPLAY_AUDIO_ALAC:
        id = AV_CODEC_ID_ALAC;
        config = ALAC_COOKIE;
        config_size = sizeof(ALAC_COOKIE);
        break;
    case AIRPLAY_AUDIO_AAC_ELD:
        id = AV_CODEC_ID_AAC;
        config = AAC_ELD_CONFIG;
        config_size = sizeof(AAC_ELD_CONFIG);
        break;
    case AIRPLAY_AUDIO_AAC_LC:
        id = AV_CODEC_ID_AAC;
        config = AAC_LC_CONFIG;
        config_size = sizeof(AAC_LC_CONFIG);
        break;
    default:
        return false;
    }
    const AVCodec *codec = avcodec_find_decoder(id);
    if (!codec) return false;
    _context = avcodec_alloc_context3(codec);
    _frame = av_frame_alloc();
    _packet = av_packet_alloc();
    if (!_context || !_frame || !_packet) {
        close();
        return false;
    }
    _context->sample_rate = SAMPLE_RATE;
    av_channel_layout_default(&_context->ch_layout, CHANNELS);
    _context->extradata = static_cast<uint8_t *>(av_mallocz(config_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!_context->extradata) {
        close();
        return false;
    }
    std::copy(config, config + config_size, _context->extradata);
    _context->extradata_size = static_cast<int>(config_size);
    if (avcodec_open2(_context, codec, nullptr) < 0) {
        close();
        return false;
    }
    _type = ct;
    return true;
}

std::vector<int16_t> VistrelAudioDecoder::decode(const unsigned char *data, int length) {
    std::vector<int16_t> pcm;
    if (!_context || !data || length <= 0) return pcm;
    // The decoders read ahead in padded input: a copy with the padding FFmpeg asks for.
    if (av_new_packet(_packet, length) < 0) return pcm;
    std::copy(data, data + length, _packet->data);
    const int sent = avcodec_send_packet(_context, _packet);
    av_packet_unref(_packet);
    if (sent < 0) return pcm;
    while (avcodec_receive_frame(_context, _frame) == 0) {
        const int channels = _frame->ch_layout.nb_channels;
        if (channels >= 1) {
            for (int i = 0; i < _frame->nb_samples; ++i) {
                for (int c = 0; c < CHANNELS; ++c) pcm.push_back(sample_at(_frame, std::min(c, channels - 1), i, channels));
            }
        }
        av_frame_unref(_frame);
    }
    return pcm;
}
