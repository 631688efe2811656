#!/usr/bin/env python3
"""Bounded fuzzing of what the AirPlay server parses from any LAN host before the user has
allowed a device: request lines and headers, the binary property lists of /info and of the session
SETUP, and the FairPlay set-up. Starts the server itself (with the receiver's environment: event
lines, approval file, session lock) and refuses every approval request it makes, as a user would.

    airplay_fuzz.py SERVER HOST [--iterations N] [--seconds S] [--seed N] [--out DIR]

SERVER is the server's executable (an ASan build for this: scripts/build-airplay.sh --asan).
Every 25 inputs, and at the end, GET /info must be answered (any status) within 20 s. Stops at the first crash
(the server ended), sanitizer report or hang, writes the inputs since the last good check to
DIR/reproducer-N.bin with the server's output to DIR/server.txt, and exits 1; exits 0 when the
bounds were reached with the server well, 77 without the server. Prints a summary line.
"""
import argparse
import os
import plistlib
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from airplay_client import FP_HEADER, read_response  # noqa: E402

RTSP_OFFSET = 1  # with -p BASE the server serves RTSP on BASE + 1
BASE_PORT = 47000
CHECK_EVERY = 25
ANSWER_TIMEOUT = 5.0
HANG_LIMIT = 20.0


# ---- inputs ----

def request(method, url, body=b"", headers=None, content_type="application/x-apple-binary-plist"):
    head = [f"{method} {url} RTSP/1.0", "CSeq: 1", "User-Agent: AirPlay/670.6.2",
            "DACP-ID: 14413BE4996FEA4D", "Active-Remote: 2543110914"]
    head += headers or []
    if body:
        head += [f"Content-Type: {content_type}", f"Content-Length: {len(body)}"]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def random_value(rng, depth=0):
    kinds = ["int", "str", "bytes", "bool", "float"] + (["list", "dict"] if depth < 3 else [])
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.choice([0, 1, -1, 110, 96, 2 ** 63 - 1, -(2 ** 63), rng.getrandbits(32)])
    if kind == "str":
        return rng.choice(["", "A" * rng.randrange(1, 300), "AA:BB:CC:DD:EE:FF", "NTP", "None", "\u4f1a\u8bae"])
    if kind == "bytes":
        return os.urandom(rng.choice([0, 1, 15, 16, 17, 71, 72, 73, 200]))
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "float":
        return rng.choice([0.0, -1.0, 1e300, float("nan")])
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(SETUP_KEYS): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


SETUP_KEYS = ["deviceID", "model", "name", "macAddress", "ekey", "eiv", "et", "timingProtocol", "timingPort",
              "streams", "type", "streamConnectionID", "isRemoteControlOnly", "qualifier", "sessionUUID",
              "controlPort", "ct", "spf", "audioFormat"]


def flip(rng, data):
    data = bytearray(data)
    for _ in range(rng.randrange(1, 8)):
        if not data:
            break
        choice = rng.random()
        at = rng.randrange(len(data))
        if choice < 0.5:
            data[at] = rng.randrange(256)
        elif choice < 0.75:
            del data[at:at + rng.randrange(1, 16)]
        else:
            data[at:at] = os.urandom(rng.randrange(1, 16))
    return bytes(data)


def setup_body(rng):
    body = {"deviceID": "AA:BB:CC:DD:EE:%02X" % rng.randrange(256), "model": "iPad8,1", "name": "Fuzz iPad",
            "ekey": os.urandom(72), "eiv": os.urandom(16), "timingProtocol": "NTP", "timingPort": 7010}
    for key in rng.sample(SETUP_KEYS, rng.randrange(4)):
        if rng.random() < 0.3:
            body.pop(key, None)
        else:
            body[key] = random_value(rng)
    return plistlib.dumps(body, fmt=plistlib.FMT_BINARY)


def make_input(rng):
    """One connection's bytes: a case chosen at random, often mutated at the byte level."""
    case = rng.randrange(6)
    if case == 0:
        data = request("GET", "/info")
    elif case == 1:
        qualifier = plistlib.dumps({"qualifier": [random_value(rng) for _ in range(rng.randrange(3))]},
                                   fmt=plistlib.FMT_BINARY)
        data = request("GET", "/info", qualifier)
    elif case == 2:
        mode = rng.randrange(256) if rng.random() < 0.5 else rng.randrange(4)
        hello = FP_HEADER + bytes([rng.choice([1, 3])]) + b"\x00\x00\x00\x00\x04\x02\x00" + bytes([mode]) + b"\xbb"
        data = request("POST", "/fp-setup", hello, content_type="application/octet-stream")
        message = FP_HEADER + b"\x03\x00\x00\x00\x00\x98" + bytes([rng.randrange(256)]) + os.urandom(151)
        data += request("POST", "/fp-setup", message, content_type="application/octet-stream")
    elif case == 3:
        body = os.urandom(rng.choice([0, 15, 16, 17, 163, 164, 165, 1000]))
        data = request("POST", "/fp-setup", body, content_type="application/octet-stream")
    elif case == 4:
        data = request("SETUP", "rtsp://host/1", setup_body(rng))
    else:
        method = rng.choice(["GET", "POST", "SETUP", "RECORD", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER",
                             "FLUSH", "OPTIONS", "PUT", "X" * 300])
        url = rng.choice(["/info", "/feedback", "/pair-setup", "/pair-verify", "/fp-setup", "/audioMode",
                          "/play", "/reverse", "/server-info", "/playback-info", "rtsp://h/1", "/" + "a" * 2000])
        headers = rng.choice([[], ["Content-Length: 99999999"], ["Content-Length: -5"], ["X: " + "y" * 5000],
                              ["Transfer-Encoding: chunked"], ["Authorization: Digest nonce=\""]])
        data = request(method, url, os.urandom(rng.randrange(0, 64)), headers)
    return flip(rng, data) if rng.random() < 0.5 else data


def known_crashes():
    """Inputs that once crashed the server, sent first on every run whatever the seed."""
    mode_without_tables = FP_HEADER + b"\x01\x00\x00\x00\x00\x04\x02\x00\x07\xbb"
    return [
        request("POST", "/fp-setup", mode_without_tables, content_type="application/octet-stream"),
        b"GET /info",  # the URL ends the data: no protocol after it
        request("POST", "/audioMode"),  # no property list, so no mode
        request("POST", "/audioMode", plistlib.dumps({"audioMode": 1}, fmt=plistlib.FMT_BINARY)),
    ]


# ---- the server ----

class Server:
    def __init__(self, executable, host, folder):
        self.folder = folder
        env = dict(os.environ, VISTREL_SESSION_LOCK=os.path.join(folder, "session.lock"),
                   VISTREL_APPROVAL_INPUT="1", VISTREL_MDNS_IPV4=host,
                   ASAN_OPTIONS="abort_on_error=0:detect_leaks=0")
        env.pop("VISTREL_VIDEO_PORT", None)
        self.output = []
        self.process = subprocess.Popen([executable, "-n", "Fuzz", "-nh", "-p", str(BASE_PORT), "-reset", "5",
                                         "-nofreeze", "-vsync", "no", "-vs", "0"],
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip()
            self.output.append(line)
            if "VISTREL_EVENT APPROVAL_REQUEST" in line:
                self._deny(line)

    def _deny(self, line):
        # The user refuses every device; the answer goes on the server's input, as the receiver sends it.
        token = next((item[6:] for item in line.split() if item.startswith("token=")), "")
        if token:
            try:
                self.process.stdin.write(f"{token} deny\r\n".encode("ascii"))
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass  # the server has gone; its end is reported on its own

    def reported(self):
        return any("ERROR: AddressSanitizer" in line for line in self.output)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


def send(host, port, data):
    try:
        with socket.create_connection((host, port), timeout=2) as sock:
            sock.sendall(data)
            sock.settimeout(0.3)
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
    except OSError:
        pass


def answers_info(host, port):
    """Whether GET /info is answered within the hang limit. The server resets itself when a
    connection stays open without a device's feedback (its -reset rule), and is briefly away
    then: asked again until the limit."""
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=ANSWER_TIMEOUT) as sock:
                sock.settimeout(ANSWER_TIMEOUT)
                sock.sendall(request("GET", "/info"))
                # Any answer will do: 409 is the server's own refusal while another device is set up.
                if read_response(sock) is not None:
                    return True
        except OSError:
            pass
        time.sleep(0.5)
    return False


def wait_listening(host, port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server")
    parser.add_argument("host")
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--out", default=tempfile.gettempdir())
    args = parser.parse_args(argv[1:])
    if not os.access(args.server, os.X_OK):
        print(f"fuzz: no server at {args.server} (scripts/build-airplay.sh --asan)")
        return 77
    seed = args.seed if args.seed is not None else random.randrange(2 ** 32)
    rng = random.Random(seed)
    port = BASE_PORT + RTSP_OFFSET
    with tempfile.TemporaryDirectory() as folder:
        server = Server(args.server, args.host, folder)
        try:
            if not wait_listening(args.host, port, 30):
                print(f"fuzz: the server never listened\n" + "\n".join(server.output[-20:]))
                return 1
            started, done, pending, failure = time.monotonic(), 0, [], None
            known = known_crashes()
            while done < args.iterations and time.monotonic() - started < args.seconds:
                data = known[done] if done < len(known) else make_input(rng)
                pending.append(data)
                send(args.host, port, data)
                done += 1
                if done % CHECK_EVERY == 0 or done == args.iterations:
                    failure = check(server, args.host, port)
                    if failure:
                        break
                    pending = []
            failure = failure or check(server, args.host, port)
            print(f"fuzz: seed {seed}, {done} inputs in {time.monotonic() - started:.0f} s: {failure or 'server well'}")
            if failure:
                keep(args.out, pending, server)
                return 1
            return 0
        finally:
            server.stop()


def check(server, host, port):
    if server.process.poll() is not None:
        return f"the server ended (status {server.process.returncode})"
    if server.reported():
        return "sanitizer report"
    if not answers_info(host, port):
        return f"the server did not answer GET /info for {HANG_LIMIT:.0f} s"
    return None


def keep(folder, pending, server):
    os.makedirs(folder, exist_ok=True)
    for n, data in enumerate(pending):
        with open(os.path.join(folder, f"reproducer-{n}.bin"), "wb") as out:
            out.write(data)
    with open(os.path.join(folder, "server.txt"), "w") as out:
        out.write("\n".join(server.output))
    print(f"fuzz: {len(pending)} inputs since the last good check and the server's output in {folder}")
    for line in [line for line in server.output if "ERROR" in line or "#" in line][:40]:
        print(line)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
