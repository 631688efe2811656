#!/usr/bin/env python3
"""FFmpeg's Windows decoders under Wine on packets that Debian's ffmpeg makes now.

Left a 1 kHz tone, right 1.5 kHz, 44.1 kHz stereo 16 bits as AirPlay sends them: ALAC in AirPlay's
frames of 352 samples (one encode each, since the encoder takes no other frame size from the command
line), AAC-LC as ADTS frames stripped of their headers, since AirPlay sends bare frames. The Windows
check program (ffmpeg_windows_decoder_check.cpp) decodes them with the server's decoder and compares
them with the source's PCM.
"""
import argparse
import os
import struct
import subprocess
import sys

RATE = 44100
LEFT_HZ, RIGHT_HZ = 1000, 1500
ALAC_FRAME = 352
ALAC_FRAMES = 40
AAC_SECONDS = 2


def tones(samples):
    return (f"sine=frequency={LEFT_HZ}:sample_rate={RATE}[l];sine=frequency={RIGHT_HZ}:sample_rate={RATE}[r];"
            f"[l][r]join=inputs=2:channel_layout=stereo,atrim=end_sample={samples}")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def write_packets(path, packets):
    with open(path, "wb") as out:
        for packet in packets:
            out.write(struct.pack("<I", len(packet)) + packet)


def make_alac(work):
    graph = tones(ALAC_FRAMES * ALAC_FRAME) + f",asplit={ALAC_FRAMES + 1}[ref]"
    graph += "".join(f"[s{i}]" for i in range(ALAC_FRAMES))
    outputs = []
    for i in range(ALAC_FRAMES):
        graph += f";[s{i}]atrim=start_sample={i * ALAC_FRAME}:end_sample={(i + 1) * ALAC_FRAME}[o{i}]"
        # The data muxer writes the one packet's bytes as they are.
        outputs += ["-map", f"[o{i}]", "-c:a", "alac", "-sample_fmt", "s16p", "-f", "data",
                    os.path.join(work, f"alac-{i}.bin")]
    ffmpeg("-filter_complex", graph, "-map", "[ref]", "-f", "s16le", os.path.join(work, "alac.pcm"), *outputs)
    packets = []
    for i in range(ALAC_FRAMES):
        name = os.path.join(work, f"alac-{i}.bin")
        with open(name, "rb") as f:
            packets.append(f.read())
        os.remove(name)
    write_packets(os.path.join(work, "alac.packets"), packets)


def make_aac(work):
    graph = tones(AAC_SECONDS * RATE) + ",asplit=2[ref][enc]"
    adts = os.path.join(work, "aac.adts")
    ffmpeg("-filter_complex", graph, "-map", "[ref]", "-f", "s16le", os.path.join(work, "aac.pcm"),
           "-map", "[enc]", "-c:a", "aac", "-b:a", "192k", "-f", "adts", adts)
    with open(adts, "rb") as f:
        data = f.read()
    packets, at = [], 0
    while at < len(data):
        if data[at] != 0xFF or data[at + 1] & 0xF0 != 0xF0:
            sys.exit(f"no ADTS frame at byte {at} of {adts}")
        header = 7 if data[at + 1] & 1 else 9
        length = (data[at + 3] & 3) << 11 | data[at + 4] << 3 | data[at + 5] >> 5
        packets.append(data[at + header:at + length])
        at += length
    write_packets(os.path.join(work, "aac.packets"), packets)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True, help="ffmpeg_windows_decoder_check.exe")
    parser.add_argument("--wine-run", required=True, help="scripts/wine-run.sh")
    parser.add_argument("--prefix", required=True, help="the Wine prefix")
    parser.add_argument("--work", required=True, help="folder for the packets")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    make_alac(args.work)
    make_aac(args.work)
    failed = 0
    # Relative names: the program runs in the work folder, which Wine sees as its current folder.
    for run in (["alac", "alac.packets", "alac.pcm", str(LEFT_HZ), str(RIGHT_HZ)],
                ["aac", "aac.packets", "aac.pcm", str(LEFT_HZ), str(RIGHT_HZ)],
                ["eld"]):
        print(f"== {run[0]}", flush=True)
        status = subprocess.run([args.wine_run, args.prefix, args.check, *run], cwd=args.work).returncode
        if status != 0:
            print(f"== {run[0]}: exit status {status}", flush=True)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
