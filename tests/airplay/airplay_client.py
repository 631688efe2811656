#!/usr/bin/env python3
"""A scripted AirPlay sender, as far as a test without Apple's keys can go: GET /info, then the
first session SETUP with the device's name, model and id in a binary property list (its key
material is random, so a real stream cannot follow).

    airplay_client.py HOST PORT NAME MODEL DEVICE_ID [WAIT_SECONDS [HOLD_SECONDS]]

Prints one line per step, for the calling test to read:
    info <status code>
    setup <status code>           or: setup closed (the server ended the connection unanswered)
    connection closed|open        whether the server closed the connection after its answer
                                  (watched for HOLD_SECONDS, default 3, then the client leaves)
Exits 0 when every step got an answer or a close, 1 on a protocol failure, 2 on bad arguments.
"""
import os
import plistlib
import socket
import sys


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


def request(sock, method, url, cseq, body=b"", content_type=None):
    head = [f"{method} {url} RTSP/1.0", f"CSeq: {cseq}", "User-Agent: AirPlay/670.6.2",
            "DACP-ID: 14413BE4996FEA4D", "Active-Remote: 2543110914"]
    if body:
        head += [f"Content-Type: {content_type}", f"Content-Length: {len(body)}"]
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)


def closed_by_peer(sock, wait):
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionError:
        return True


def main(argv):
    if len(argv) not in (6, 7, 8):
        print(__doc__, file=sys.stderr)
        return 2
    host, port, name, model, device_id = argv[1], int(argv[2]), argv[3], argv[4], argv[5]
    wait = float(argv[6]) if len(argv) >= 7 else 60.0
    hold = float(argv[7]) if len(argv) == 8 else 3.0
    sock = socket.create_connection((host, port), timeout=10)

    request(sock, "GET", "/info", 1)
    info = read_response(sock)
    if info is None:
        print("info closed", flush=True)
        return 1
    print(f"info {info[0]}", flush=True)

    setup = plistlib.dumps({
        "deviceID": device_id, "model": model, "name": name, "macAddress": device_id,
        "ekey": os.urandom(72), "eiv": os.urandom(16), "et": 32, "timingProtocol": "NTP",
        "timingPort": 7010, "sessionUUID": "5F9A1A7E-0C57-4D47-A54B-2C2D0DB3F8E1",
        "osName": "iPadOS", "osVersion": "17.5", "sourceVersion": "670.6.2",
    }, fmt=plistlib.FMT_BINARY)
    request(sock, "SETUP", f"rtsp://{host}/1234567890", 2, setup, "application/x-apple-binary-plist")
    # The answer waits for the user: up to the approval time-out and a margin.
    sock.settimeout(wait)
    try:
        answer = read_response(sock)
    except ConnectionError:
        answer = None
    print("setup closed" if answer is None else f"setup {answer[0]}", flush=True)
    if answer is not None:
        print("connection " + ("closed" if closed_by_peer(sock, hold) else "open"), flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
