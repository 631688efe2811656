#!/usr/bin/env python3
"""A scripted AirPlay sender playing the part of an iPad: GET /info, the FairPlay set-up, the
session SETUP with the device's name, model and id, and, with --stream, the mirror stream SETUP
and an encrypted H.264 mirror stream made from an Annex-B clip, with the timing answers and the
feedback a device sends.

    airplay_client.py HOST PORT NAME MODEL DEVICE_ID [WAIT_SECONDS [HOLD_SECONDS]] [options]

Without --playfair the key material is random: the server then decrypts a key that nobody
knows, which is enough to reach the approval prompt but not to stream. With --playfair LIB (the
server's own FairPlay decryption, built from its unchanged source as a shared library) the
client computes the session key the server will use and can stream.

    --source ADDRESS    the control connection's own address (another device on the LAN)
    --playfair LIB      FairPlay decryption library (needed for --stream)
    --stream CLIP       mirror CLIP (Annex-B H.264, SPS and PPS in band) once the set-up is allowed
    --fps N             frames per second of the stream (default 30)
    --seconds N         how long to stream, the clip looped (default: the clip once)
    --then CLIP         after --then-after seconds go on with CLIP (another picture size: a rotation)
    --then-after N      seconds into the stream (default 4)
    --end HOW           teardown (default): TEARDOWN as a device's user stops mirroring;
                        vanish: everything stops as when a device walks away (no TEARDOWN, no FIN:
                        the sockets stay open, silent, for --vanish-hold seconds, then the process ends)
    --vanish-hold N     (default 20)
    --stamp             print "frame N EPOCH_MS" as each frame is written (for latency figures)
    --music N           instead of mirroring, play N seconds of music as an iPad does: the audio
                        stream SETUP (ALAC, 44.1 kHz stereo, 352 samples a frame), RTP packets
                        encrypted with the session key (AES-CBC), sync packets on the control
                        port; a 1 kHz tone on the left, 1.5 kHz on the right, at half of full scale
    --volume DB         with --music or --sound: set the volume to DB (SET_PARAMETER) a second in
    --sound LIB         with --stream: the sound an iPad sends beside its mirror stream, AAC-ELD
                        (44.1 kHz stereo, 480 samples a frame) encoded with LIB (libfdk-aac, a
                        test-only encoder: eld_encoder.py), RTP packets encrypted as for --music,
                        each sent three times as a device does, after a few without data; the
                        same tones as --music for as long as the picture

Prints one line per step, for the calling test to read:
    info <status code>
    setup <status code>           or: setup closed (the server ended the connection unanswered)
    connection closed|open        without --stream: whether the server closed the connection after
                                  its answer (watched for HOLD_SECONDS, default 3)
    mirror setup <status> port N  the mirror stream's set-up
    streaming WIDTHxHEIGHT        the first codec packet; "size WIDTHxHEIGHT" for a later one
    frames N                      every second, frames written so far
    timing answered N             timing requests of the server answered so far (at the end)
    teardown <status code>        or: vanished
    stream closed                 the server closed the stream connection while streaming
    audio setup <status>          the audio stream's set-up (--music, --sound)
    audio frames N                audio frames sent (at the end)
    volume <status code>          the answer to the volume change
Exits 0 when every step got an answer or a close, 1 on a protocol failure, 2 on bad arguments.
"""
import argparse
import ctypes
import math
import os
import plistlib
import random
import socket
import struct
import sys
import threading
import time

# ---- RTSP over the control connection ----


def read_response(sock):
    """Status code and body of one RTSP response; None when the server closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return status, body


class Control:
    """The RTSP connection; requests may come from the main and the feedback thread."""

    def __init__(self, host, port, source=None):
        self.sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0) if source else None)
        self.host = host
        self.cseq = 0
        self.lock = threading.Lock()

    def send(self, method, url, body=b"", content_type=None):
        self.cseq += 1
        head = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}", "User-Agent: AirPlay/670.6.2",
                "DACP-ID: 14413BE4996FEA4D", "Active-Remote: 2543110914"]
        if body:
            head += [f"Content-Type: {content_type}", f"Content-Length: {len(body)}"]
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)

    def exchange(self, method, url, body=b"", content_type=None, timeout=10.0):
        """Status and body of the answer; None when the server closed the connection instead."""
        with self.lock:
            self.sock.settimeout(timeout)
            try:
                self.send(method, url, body, content_type)
                return read_response(self.sock)
            except ConnectionError:
                return None

    def plist(self, method, url, value, timeout=10.0):
        body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
        return self.exchange(method, url, body, "application/x-apple-binary-plist", timeout)

    def closed_by_peer(self, wait):
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionError:
            return True


# ---- FairPlay: the key the server will decrypt from ekey ----

FP_HEADER = b"FPLY\x03\x01"


def fairplay_setup(control):
    """The two fp-setup steps; returns the 164-byte key message the server keeps."""
    mode = random.randrange(4)
    hello = FP_HEADER + b"\x01\x00\x00\x00\x00\x04\x02\x00" + bytes([mode]) + b"\xbb"
    answer = control.exchange("POST", "/fp-setup", hello, "application/octet-stream")
    if answer is None or answer[0] != 200 or len(answer[1]) != 142:
        raise ProtocolError(f"fp-setup 1: {answer and answer[0]}")
    # Byte 12 repeats the mode: the server's decryption picks its tables by it.
    key_message = FP_HEADER + b"\x03\x00\x00\x00\x00\x98" + bytes([mode]) + os.urandom(151)
    answer = control.exchange("POST", "/fp-setup", key_message, "application/octet-stream")
    # The server echoes the message's last 20 bytes behind its own header.
    if answer is None or answer[0] != 200 or answer[1][12:] != key_message[144:]:
        raise ProtocolError(f"fp-setup 2: {answer and answer[0]}")
    return key_message


def session_key(library_path, key_message, ekey):
    library = ctypes.CDLL(library_path)
    out = ctypes.create_string_buffer(16)
    library.playfair_decrypt(ctypes.create_string_buffer(key_message, len(key_message)),
                             ctypes.create_string_buffer(ekey, len(ekey)), out)
    return out.raw


def stream_cipher(key, connection_id):
    """The mirror stream's AES-CTR, keyed as the server derives it from the session key."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    def derive(label):
        digest = hashes.Hash(hashes.SHA512())
        digest.update(f"{label}{connection_id}".encode("ascii"))
        digest.update(key)
        return digest.finalize()[:16]

    return Cipher(algorithms.AES(derive("AirPlayStreamKey")), modes.CTR(derive("AirPlayStreamIV"))).encryptor()


class ProtocolError(Exception):
    pass


# ---- H.264: access units of an Annex-B clip, the picture size from the SPS ----


def nal_units(data):
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    for n, start in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(data)
        unit = data[start:end]
        if n + 1 < len(starts) and unit.endswith(b"\x00"):
            unit = unit[:-1]  # the first byte of a four-byte start code
        if unit:
            units.append(unit)
    return units


def access_units(data):
    """Frames as lists of NAL units; a frame begins at a slice whose first macroblock is 0."""
    frames, current, seen_slice = [], [], False
    for unit in nal_units(data):
        kind = unit[0] & 0x1F
        if kind in (1, 5):
            if seen_slice and len(unit) > 1 and unit[1] & 0x80:
                frames.append(current)
                current, seen_slice = [], False
            seen_slice = True
        elif kind in (6, 7, 8, 9) and seen_slice:
            frames.append(current)
            current, seen_slice = [], False
        current.append(unit)
    if current:
        frames.append(current)
    return frames


class Bits:
    def __init__(self, data):
        # Emulation prevention bytes do not belong to the syntax.
        self.data = data.replace(b"\x00\x00\x03", b"\x00\x00")
        self.at = 0

    def bit(self):
        value = (self.data[self.at >> 3] >> (7 - (self.at & 7))) & 1
        self.at += 1
        return value

    def bits(self, n):
        value = 0
        for _ in range(n):
            value = (value << 1) | self.bit()
        return value

    def ue(self):
        zeros = 0
        while self.bit() == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.bits(zeros)

    def se(self):
        value = self.ue()
        return (value + 1) // 2 if value & 1 else -(value // 2)


def sps_size(sps):
    """Width and height the SPS describes, cropping applied."""
    bits = Bits(sps[1:])
    profile = bits.bits(8)
    bits.bits(16)  # constraint flags, level
    bits.ue()  # sps id
    chroma = 1
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        chroma = bits.ue()
        if chroma == 3:
            bits.bit()
        bits.ue()
        bits.ue()
        bits.bit()
        if bits.bit():  # scaling matrices
            for n in range(8 if chroma != 3 else 12):
                if bits.bit():
                    last, following = 8, 8
                    for _ in range(16 if n < 6 else 64):
                        if following:
                            following = (last + bits.se() + 256) % 256
                        last = following or last
    bits.ue()  # log2_max_frame_num
    order = bits.ue()
    if order == 0:
        bits.ue()
    elif order == 1:
        bits.bit()
        bits.se()
        bits.se()
        for _ in range(bits.ue()):
            bits.se()
    bits.ue()  # reference frames
    bits.bit()
    width_mbs = bits.ue() + 1
    height_units = bits.ue() + 1
    frame_only = bits.bit()
    if not frame_only:
        bits.bit()
    bits.bit()
    width, height = width_mbs * 16, height_units * 16 * (2 - frame_only)
    if bits.bit():  # cropping
        left, right, top, bottom = bits.ue(), bits.ue(), bits.ue(), bits.ue()
        crop_x = 2 if chroma in (1, 2) else 1
        crop_y = (2 if chroma == 1 else 1) * (2 - frame_only)
        width -= (left + right) * crop_x
        height -= (top + bottom) * crop_y
    return width, height


# ---- the mirror stream's packets ----
#
# Every packet has a 128-byte header, little-endian:
#   0-3    payload size
#   4      kind: 0 video (encrypted), 1 codec (SPS and PPS, in the clear), 5 report
#   5      0x10 for a key frame
#   6-7    0x16 0x01 on a codec packet
#   8-15   time stamp: NTP form (seconds << 32 | fraction) of the device's clock
#   codec packets only: the picture size as floats at 16, 20 (source), 40, 44, 56, 60.


def ntp_form(seconds):
    whole = int(seconds)
    return (whole << 32) | int((seconds - whole) * (1 << 32))


def header(kind, payload_size, stamp, key_frame=False, option=b"\x00\x00"):
    head = bytearray(128)
    struct.pack_into("<IBB2sQ", head, 0, payload_size, kind, 0x10 if key_frame else 0, option, stamp)
    return head


def codec_packet(sps, pps, stamp):
    """avcC record: version, profile, compatibility, level, 0xFF, 0xE1, SPS size and SPS, 1, PPS size and PPS."""
    payload = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps
    payload += b"\x01" + struct.pack(">H", len(pps)) + pps
    width, height = sps_size(sps)
    head = header(1, len(payload), stamp, option=b"\x16\x01")
    for offset in (16, 40, 56):
        struct.pack_into("<ff", head, offset, float(width), float(height))
    struct.pack_into("<ff", head, 48, float(width), float(height))
    return bytes(head) + payload, (width, height)


class Clock:
    """The device's clock: seconds since the client started, on the monotonic clock."""

    def __init__(self):
        self.origin = time.monotonic() - 1000.0

    def now(self):
        return time.monotonic() - self.origin


# ---- timing answers: the server's NTP requests on the device's timing port ----


class TimingResponder(threading.Thread):
    SECONDS_1900_TO_1970 = 2208988800

    def __init__(self, host, clock):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.clock = clock
        self.answered = 0
        self.running = True

    def stamp(self):
        # The device's timing answers count from 1900, as NTP does.
        return ntp_form(self.clock.now() + self.SECONDS_1900_TO_1970)

    def run(self):
        while self.running:
            try:
                request, peer = self.sock.recvfrom(128)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(request) < 32 or not self.running:
                continue
            received = self.stamp()
            answer = bytearray(32)
            answer[0:4] = b"\x80\xd3\x00\x07"
            answer[8:16] = request[24:32]  # the server's send time, back as the origin
            struct.pack_into(">QQ", answer, 16, received, self.stamp())
            try:
                self.sock.sendto(answer, peer)
                self.answered += 1
            except OSError:
                pass


# ---- the device ----


class Device:
    def __init__(self, args):
        self.args = args
        self.control = Control(args.host, args.port, args.source)
        self.clock = Clock()
        self.timing = TimingResponder(self._local_address(), self.clock)
        self.key_message = None
        self.ekey = os.urandom(72)
        self.eiv = os.urandom(16)
        self.feedback_running = False
        self.frames = 0

    def _local_address(self):
        return self.control.sock.getsockname()[0]

    def info(self):
        answer = self.control.exchange("GET", "/info")
        say("info closed" if answer is None else f"info {answer[0]}")
        return None if answer is None else answer[0]

    def setup(self):
        if self.args.playfair:
            self.key_message = fairplay_setup(self.control)
        self.timing.start()
        answer = self.control.plist("SETUP", f"rtsp://{self.args.host}/1234567890", {
            "deviceID": self.args.device_id, "model": self.args.model, "name": self.args.name,
            "macAddress": self.args.device_id, "ekey": self.ekey, "eiv": self.eiv, "et": 32,
            "timingProtocol": "NTP", "timingPort": self.timing.port,
            "sessionUUID": "5F9A1A7E-0C57-4D47-A54B-2C2D0DB3F8E1",
            "osName": "iPadOS", "osVersion": "17.5", "sourceVersion": "670.6.2",
        }, timeout=self.args.wait)  # the answer waits for the user: the approval time-out and a margin
        say("setup closed" if answer is None else f"setup {answer[0]}")
        return None if answer is None else answer[0]

    def hold(self):
        say("connection " + ("closed" if self.control.closed_by_peer(self.args.hold) else "open"))

    def mirror(self):
        connection_id = random.getrandbits(63)
        answer = self.control.plist("SETUP", f"rtsp://{self.args.host}/1234567890", {
            "streams": [{"type": 110, "streamConnectionID": connection_id, "timestampInfo": []}]})
        if answer is None or answer[0] != 200:
            say(f"mirror setup {answer and answer[0]}")
            return False
        port = plistlib.loads(answer[1])["streams"][0]["dataPort"]
        say(f"mirror setup {answer[0]} port {port}")
        key = session_key(self.args.playfair, self.key_message, self.ekey)
        cipher = stream_cipher(key, connection_id)
        self._start_feedback()
        sound = None
        if self.args.sound:
            sound = self._start_mirror_sound(key)
            if sound is None:
                return False
        stream = socket.create_connection((self.args.host, port), timeout=10)
        ended = self._play(stream, cipher)
        if sound is not None:
            sound.running = False
            sound.join()
        self.feedback_running = False
        if ended == "closed":
            say("stream closed")
        elif self.args.end == "vanish":
            say("vanished")
            time.sleep(self.args.vanish_hold)
            return True
        else:
            self._teardown()
        stream.close()
        return True

    # ---- music: ALAC over RTP ----

    ALAC_SAMPLES = 352
    RATE = 44100

    def music(self):
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control.bind((self._local_address(), 0))
        answer = self.control.plist("SETUP", f"rtsp://{self.args.host}/1234567890", {
            "streams": [{"type": 96, "ct": 2, "spf": self.ALAC_SAMPLES, "sr": self.RATE, "audioFormat": 0x40000,
                         "controlPort": control.getsockname()[1], "isMedia": True, "usingScreen": False}]})
        if answer is None or answer[0] != 200:
            say(f"audio setup {answer and answer[0]}")
            return False
        stream = plistlib.loads(answer[1])["streams"][0]
        say(f"audio setup {answer[0]}")
        data_port, control_port = stream["dataPort"], stream["controlPort"]
        key = session_key(self.args.playfair, self.key_message, self.ekey)
        self._start_feedback()
        audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        frames = int(self.args.music * self.RATE / self.ALAC_SAMPLES)
        rtp_start = random.getrandbits(31)
        started = time.monotonic()
        # The sync packets tie the RTP time to the device's clock along the frames' own schedule.
        sync_origin = self.clock.now() + TimingResponder.SECONDS_1900_TO_1970
        volume_set = self.args.volume is None
        for n in range(frames):
            rtp = (rtp_start + n * self.ALAC_SAMPLES) & 0xFFFFFFFF
            if n % 125 == 0:  # about every second, as a device does
                stamp = ntp_form(sync_origin + n * self.ALAC_SAMPLES / self.RATE)
                sync = struct.pack(">BBHIQI", 0x90 if n == 0 else 0x80, 0xD4, 4, rtp, stamp,
                                   (rtp + 77175) & 0xFFFFFFFF)
                control.sendto(sync, (self.args.host, control_port))
            payload = self._encrypt_audio(key, alac_frame(n * self.ALAC_SAMPLES, self.ALAC_SAMPLES, self.RATE))
            packet = struct.pack(">BBHII", 0x80, 0xE0 if n == 0 else 0x60, n & 0xFFFF, rtp, 0x12345678) + payload
            audio.sendto(packet, (self.args.host, data_port))
            volume_set = volume_set or self._set_volume_after(started)
            self._pace(started, (n + 1) * self.ALAC_SAMPLES)
        self.feedback_running = False
        say(f"audio frames {frames}")
        answer = self.control.plist("TEARDOWN", f"rtsp://{self.args.host}/1234567890", {"streams": [{"type": 96}]})
        self.control.plist("TEARDOWN", f"rtsp://{self.args.host}/1234567890", {})
        say("teardown closed" if answer is None else f"teardown {answer[0]}")
        audio.close()
        control.close()
        return True

    # ---- the mirror's sound: AAC-ELD over RTP ----

    ELD_SAMPLES = 480

    def _audio_setup(self, stream):
        """The audio stream's SETUP; the socket for the control port and the server's ports, or None."""
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control.bind((self._local_address(), 0))
        stream = dict(stream, type=96, sr=self.RATE, controlPort=control.getsockname()[1])
        answer = self.control.plist("SETUP", f"rtsp://{self.args.host}/1234567890", {"streams": [stream]})
        say(f"audio setup {answer and answer[0]}")
        if answer is None or answer[0] != 200:
            control.close()
            return None
        ports = plistlib.loads(answer[1])["streams"][0]
        return control, ports["dataPort"], ports["controlPort"]

    def _start_mirror_sound(self, key):
        import eld_encoder
        setup = self._audio_setup({"ct": 8, "spf": self.ELD_SAMPLES, "audioFormat": 0x1000000,
                                   "isMedia": True, "usingScreen": True})
        if setup is None:
            return None
        seconds = self.args.seconds or 4.0
        # Encoded ahead: the encoder is slower in Python than the frames' pace leaves time for.
        _, units = eld_encoder.tone_frames(self.args.sound, int(seconds * self.RATE / self.ELD_SAMPLES))
        sender = threading.Thread(target=self._send_mirror_sound, args=(key, setup, units), daemon=True)
        sender.running = True
        sender.start()
        return sender

    def _send_mirror_sound(self, key, setup, units):
        control, data_port, control_port = setup
        me = threading.current_thread()
        audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp_start = random.getrandbits(31)
        seq_start = random.getrandbits(16)
        quiet = 10  # packets without data lead the stream, as a device's do
        started = time.monotonic()
        sync_origin = self.clock.now() + TimingResponder.SECONDS_1900_TO_1970
        volume_set = self.args.volume is None
        recent = []  # each packet goes out three times: with the two after it
        sent = 0
        for n in range(quiet + len(units)):
            if not me.running:
                break
            rtp = (rtp_start + n * self.ELD_SAMPLES) & 0xFFFFFFFF
            if n % 92 == 0:  # about every second
                stamp = ntp_form(sync_origin + n * self.ELD_SAMPLES / self.RATE)
                sync = struct.pack(">BBHIQI", 0x90 if n == 0 else 0x80, 0xD4, 4, rtp, stamp, (rtp + 7497) & 0xFFFFFFFF)
                control.sendto(sync, (self.args.host, control_port))
            body = b"\x00\x68\x34\x00" if n < quiet else self._encrypt_audio(key, units[n - quiet])
            packet = struct.pack(">BBHII", 0x80, 0xE0 if n == 0 else 0x60, (seq_start + n) & 0xFFFF, rtp, 0) + body
            recent = (recent + [packet])[-3:]
            for copy in recent:
                audio.sendto(copy, (self.args.host, data_port))
            sent += n >= quiet
            volume_set = volume_set or self._set_volume_after(started)
            self._pace(started, (n + 1) * self.ELD_SAMPLES)
        say(f"audio frames {sent}")
        audio.close()
        control.close()

    def _set_volume_after(self, started):
        """The volume change a second into the sound; whether it was sent."""
        if time.monotonic() - started < 1.0:
            return False
        volume = self.control.exchange("SET_PARAMETER", f"rtsp://{self.args.host}/1234567890",
                                       f"volume: {self.args.volume:.6f}\r\n".encode("ascii"), "text/parameters")
        say("volume closed" if volume is None else f"volume {volume[0]}")
        return True

    def _pace(self, started, samples):
        """Waits until `samples` have played since `started`."""
        delay = started + samples / self.RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def _encrypt_audio(self, key, frame):
        """AES-CBC from the session's IV for each packet; a last part shorter than a block stays plain."""
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        whole = len(frame) // 16 * 16
        encryptor = Cipher(algorithms.AES(key), modes.CBC(self.eiv)).encryptor()
        return encryptor.update(frame[:whole]) + encryptor.finalize() + frame[whole:]

    def _start_feedback(self):
        # A device sends feedback every two seconds; a server that misses it gives the device up.
        self.feedback_running = True

        def beat():
            while self.feedback_running:
                time.sleep(2)
                if self.feedback_running:
                    self.control.exchange("POST", "/feedback")

        threading.Thread(target=beat, daemon=True).start()

    def _clips(self):
        first = access_units(read(self.args.stream))
        switch = access_units(read(self.args.then)) if self.args.then else None
        return first, switch

    def _play(self, stream, cipher):
        """Writes frames at the clip's rate; "closed" when the server closed the stream."""
        frames, switch = self._clips()
        period = 1.0 / self.args.fps
        total = round(self.args.seconds * self.args.fps) if self.args.seconds else len(frames)
        switch_at = round(self.args.then_after * self.args.fps) if switch else None
        parameters = None
        first = 0  # the frame written as the current clip's first
        started = time.monotonic()
        last_report = started
        for n in range(total):
            if switch is not None and n == switch_at:
                frames, switch, parameters, first = switch, None, None, n
            units = frames[(n - first) % len(frames)]
            due = started + n * period
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                parameters = self._write_frame(stream, cipher, units, parameters)
            except (BrokenPipeError, ConnectionError):
                return "closed"
            self.frames += 1
            if self.args.stamp:
                say(f"frame {n} {time.time() * 1000:.1f}")
            if time.monotonic() - last_report >= 1:
                last_report = time.monotonic()
                say(f"frames {self.frames}")
        say(f"frames {self.frames}")
        return "done"

    def _write_frame(self, stream, cipher, units, parameters):
        """The codec packet first when the parameter sets are new (start, rotation), then the frame."""
        stamp = ntp_form(self.clock.now())
        sps = next((u for u in units if u[0] & 0x1F == 7), None)
        pps = next((u for u in units if u[0] & 0x1F == 8), None)
        out = b""
        if sps and pps and (sps, pps) != parameters:
            packet, size = codec_packet(sps, pps, stamp)
            say(("size" if self.frames else "streaming") + f" {size[0]}x{size[1]}")
            parameters = (sps, pps)
            out += packet
        if parameters is None:
            return None  # nothing can be decoded before the first parameter sets
        body = b"".join(struct.pack(">I", len(u)) + u for u in units if u[0] & 0x1F not in (7, 8, 9))
        key_frame = any(u[0] & 0x1F == 5 for u in units)
        out += bytes(header(0, len(body), stamp, key_frame)) + cipher.update(body)
        stream.sendall(out)
        return parameters

    def _teardown(self):
        if self.args.sound:
            self.control.plist("TEARDOWN", f"rtsp://{self.args.host}/1234567890", {"streams": [{"type": 96}]})
        self.control.plist("TEARDOWN", f"rtsp://{self.args.host}/1234567890", {"streams": [{"type": 110}]})
        answer = self.control.plist("TEARDOWN", f"rtsp://{self.args.host}/1234567890", {})
        say("teardown closed" if answer is None else f"teardown {answer[0]}")

    def close(self):
        self.timing.running = False
        say(f"timing answered {self.timing.answered}")
        self.control.sock.close()


def alac_frame(first, count, rate):
    """An uncompressed (verbatim) ALAC frame of a stereo pair: 1 kHz left, 1.5 kHz right.

    Bits: element 1 (a channel pair, 3), instance tag (4), unused (12), has-size 0 (1), extra
    bits 0 (2), not-compressed 1 (1), then each sample's left and right as 16-bit signed, then
    the end element 7 (3), zero-filled to a whole byte."""
    bits = [(1, 3), (0, 4), (0, 12), (0, 1), (0, 2), (1, 1)]
    for i in range(first, first + count):
        t = i / rate
        for hz in (1000.0, 1500.0):
            bits.append((int(round(0.5 * 32767 * math.sin(2 * math.pi * hz * t))) & 0xFFFF, 16))
    bits.append((7, 3))
    value, length = 0, 0
    for field, width in bits:
        value = (value << width) | field
        length += width
    pad = -length % 8
    return (value << pad).to_bytes((length + pad) // 8, "big")


def read(path):
    with open(path, "rb") as clip:
        return clip.read()


def say(line):
    print(line, flush=True)


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("name")
    parser.add_argument("model")
    parser.add_argument("device_id")
    parser.add_argument("wait", type=float, nargs="?", default=60.0)
    parser.add_argument("hold", type=float, nargs="?", default=3.0)
    parser.add_argument("--source")
    parser.add_argument("--playfair")
    parser.add_argument("--stream")
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--seconds", type=float, default=0.0)
    parser.add_argument("--then")
    parser.add_argument("--then-after", type=float, default=4.0)
    parser.add_argument("--end", choices=("teardown", "vanish"), default="teardown")
    parser.add_argument("--vanish-hold", type=float, default=20.0)
    parser.add_argument("--stamp", action="store_true")
    parser.add_argument("--music", type=float)
    parser.add_argument("--volume", type=float)
    parser.add_argument("--sound")
    args = parser.parse_args(argv[1:])
    if (args.stream or args.music) and not args.playfair:
        parser.error("--stream and --music need --playfair")
    if args.sound and not args.stream:
        parser.error("--sound goes beside --stream")
    return args


def main(argv):
    args = parse(argv)
    device = Device(args)
    try:
        status = device.info()
        if status is None:
            return 1
        if status != 200:
            return 0  # refused, as the server refuses a second device: a device goes no further
        status = device.setup()
        if status is None:
            return 0
        if status == 200 and args.music:
            return 0 if device.music() else 1
        if status != 200 or args.stream is None:
            device.hold()
            return 0
        return 0 if device.mirror() else 1
    except ProtocolError as error:
        say(f"protocol failure: {error}")
        return 1
    finally:
        device.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
