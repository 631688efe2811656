#!/usr/bin/env python3
"""AAC-ELD access units of a stereo tone, made with libfdk-aac (a test-only encoder, loaded from
the folder tests/airplay/fetch_eld_encoder.sh unpacks it into; nothing that ships links it), in
the stream format a mirroring iPad sends: 44.1 kHz, stereo, 480 samples a frame, raw access units.

    eld_encoder.py LIBRARY OUT [--seconds N] [--left HZ] [--right HZ] [--amplitude A]

writes OUT as the encoder's AudioSpecificConfig and then each access unit, each led by its length
(u16, big-endian), and prints the configuration in hex. Exits 77 when LIBRARY cannot be loaded.
"""
import argparse
import ctypes
import math
import struct
import sys

RATE = 44100
FRAME = 480
CHANNELS = 2

# aacenc_lib.h
AOT_ER_AAC_ELD = 39
AACENC_AOT, AACENC_BITRATE, AACENC_SAMPLERATE = 0x0100, 0x0101, 0x0103
AACENC_GRANULE_LENGTH, AACENC_CHANNELMODE, AACENC_AFTERBURNER = 0x0105, 0x0106, 0x0200
AACENC_TRANSMUX, AACENC_SBR_MODE = 0x0300, 0x0104
IN_AUDIO_DATA, OUT_BITSTREAM_DATA = 0, 3
MODE_2, TT_MP4_RAW = 2, 0


class BufDesc(ctypes.Structure):
    _fields_ = [("numBufs", ctypes.c_int), ("bufs", ctypes.POINTER(ctypes.c_void_p)),
                ("bufferIdentifiers", ctypes.POINTER(ctypes.c_int)), ("bufSizes", ctypes.POINTER(ctypes.c_int)),
                ("bufElSizes", ctypes.POINTER(ctypes.c_int))]


class InArgs(ctypes.Structure):
    _fields_ = [("numInSamples", ctypes.c_int), ("numAncBytes", ctypes.c_int)]


class OutArgs(ctypes.Structure):
    _fields_ = [("numOutBytes", ctypes.c_int), ("numInSamples", ctypes.c_int), ("numAncBytes", ctypes.c_int),
                ("bitResState", ctypes.c_int)]


class InfoStruct(ctypes.Structure):
    _fields_ = [("maxOutBufBytes", ctypes.c_uint), ("maxAncBytes", ctypes.c_uint), ("inBufFillLevel", ctypes.c_uint),
                ("inputChannels", ctypes.c_uint), ("frameLength", ctypes.c_uint), ("nDelay", ctypes.c_uint),
                ("nDelayCore", ctypes.c_uint), ("confBuf", ctypes.c_ubyte * 64), ("confSize", ctypes.c_uint)]


def one_buffer(pointer, size, identifier, element_size):
    desc = BufDesc()
    desc.numBufs = 1
    desc.bufs = (ctypes.c_void_p * 1)(ctypes.cast(pointer, ctypes.c_void_p))
    desc.bufferIdentifiers = (ctypes.c_int * 1)(identifier)
    desc.bufSizes = (ctypes.c_int * 1)(size)
    desc.bufElSizes = (ctypes.c_int * 1)(element_size)
    return desc


class EldEncoder:
    """One encoder; `encode` takes FRAME interleaved stereo samples and gives what came out (the
    encoder's delay means the first calls may give nothing)."""

    def __init__(self, library_path, bitrate=128000):
        self.lib = ctypes.CDLL(library_path)
        self.handle = ctypes.c_void_p()
        if self.lib.aacEncOpen(ctypes.byref(self.handle), 0, CHANNELS) != 0:
            raise RuntimeError("aacEncOpen failed")
        for param, value in ((AACENC_AOT, AOT_ER_AAC_ELD), (AACENC_SAMPLERATE, RATE), (AACENC_CHANNELMODE, MODE_2),
                             (AACENC_GRANULE_LENGTH, FRAME), (AACENC_BITRATE, bitrate), (AACENC_SBR_MODE, 0),
                             (AACENC_TRANSMUX, TT_MP4_RAW), (AACENC_AFTERBURNER, 1)):
            if self.lib.aacEncoder_SetParam(self.handle, param, value) != 0:
                raise RuntimeError(f"aacEncoder_SetParam {param:#x}={value} failed")
        if self.lib.aacEncEncode(self.handle, None, None, None, None) != 0:
            raise RuntimeError("aacEncEncode (initialisation) failed")
        info = InfoStruct()
        if self.lib.aacEncInfo(self.handle, ctypes.byref(info)) != 0:
            raise RuntimeError("aacEncInfo failed")
        if info.frameLength != FRAME:
            raise RuntimeError(f"frame length {info.frameLength}")
        self.config = bytes(info.confBuf[:info.confSize])
        self.out = ctypes.create_string_buffer(max(info.maxOutBufBytes, 8192))

    def encode(self, samples):
        pcm = (ctypes.c_int16 * len(samples))(*samples)
        in_desc = one_buffer(pcm, ctypes.sizeof(pcm), IN_AUDIO_DATA, 2)
        out_desc = one_buffer(self.out, len(self.out), OUT_BITSTREAM_DATA, 1)
        in_args, out_args = InArgs(), OutArgs()
        in_args.numInSamples = len(samples)
        if self.lib.aacEncEncode(self.handle, ctypes.byref(in_desc), ctypes.byref(out_desc), ctypes.byref(in_args),
                                 ctypes.byref(out_args)) != 0:
            raise RuntimeError("aacEncEncode failed")
        return self.out.raw[:out_args.numOutBytes]

    def close(self):
        self.lib.aacEncClose(ctypes.byref(self.handle))


def tone(first, count, left_hz, right_hz, amplitude):
    """`count` stereo samples from sample `first` on, interleaved."""
    samples = []
    for i in range(first, first + count):
        t = i / RATE
        for hz in (left_hz, right_hz):
            samples.append(int(round(amplitude * 32767 * math.sin(2 * math.pi * hz * t))))
    return samples


def tone_frames(library_path, frames, left_hz=1000.0, right_hz=1500.0, amplitude=0.5):
    """The configuration and `frames` access units of the tone (the encoder's delay flushed with more tone)."""
    encoder = EldEncoder(library_path)
    units, n = [], 0
    while len(units) < frames:
        unit = encoder.encode(tone(n * FRAME, FRAME, left_hz, right_hz, amplitude))
        n += 1
        if unit:
            units.append(unit)
        if n > frames + 16:
            raise RuntimeError("the encoder gives no access units")
    encoder.close()
    return encoder.config, units


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("library")
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--left", type=float, default=1000.0)
    parser.add_argument("--right", type=float, default=1500.0)
    parser.add_argument("--amplitude", type=float, default=0.5)
    args = parser.parse_args(argv[1:])
    try:
        ctypes.CDLL(args.library)
    except OSError as error:
        print(f"no AAC-ELD encoder: {error}", file=sys.stderr)
        return 77
    config, units = tone_frames(args.library, int(args.seconds * RATE / FRAME), args.left, args.right, args.amplitude)
    with open(args.out, "wb") as out:
        out.write(struct.pack(">H", len(config)) + config)
        for unit in units:
            out.write(struct.pack(">H", len(unit)) + unit)
    print(config.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
