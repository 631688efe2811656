#!/usr/bin/env python3
"""Asks one mDNS question out of the interface that holds a given IPv4 address, from a port other
than 5353 (so responders answer by unicast), and prints what comes back within a few seconds.

    mdns_query.py INTERFACE_ADDRESS SERVICE_TYPE [WAIT_SECONDS]

SERVICE_TYPE is for example _airplay._tcp.local. Prints one line per record of every answer:
    PTR <instance>      SRV <port> <target>      A <address>
and "no answer" when nothing came. Exits 0, or 2 on bad arguments.
"""
import random
import socket
import struct
import sys
import time

MDNS = ("224.0.0.251", 5353)
TYPES = {1: "A", 12: "PTR", 16: "TXT", 33: "SRV", 28: "AAAA"}


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(packet, offset):
    labels, jumped, end = [], False, offset
    for _ in range(64):
        length = packet[offset]
        if length == 0:
            offset += 1
            break
        if length & 0xC0 == 0xC0:
            pointer = ((length & 0x3F) << 8) | packet[offset + 1]
            if not jumped:
                end = offset + 2
            jumped, offset = True, pointer
            continue
        labels.append(packet[offset + 1:offset + 1 + length].decode("utf-8", "replace"))
        offset += 1 + length
    return ".".join(labels), (end if jumped else offset)


def records(packet):
    _, _, questions, answers, authority, additional = struct.unpack("!6H", packet[:12])
    offset = 12
    for _ in range(questions):
        _, offset = read_name(packet, offset)
        offset += 4
    for _ in range(answers + authority + additional):
        name, offset = read_name(packet, offset)
        rtype, _, _, length = struct.unpack("!HHIH", packet[offset:offset + 10])
        offset += 10
        data = packet[offset:offset + length]
        if rtype == 1:
            yield f"A {socket.inet_ntoa(data)}"
        elif rtype == 12:
            yield f"PTR {read_name(packet, offset)[0]}"
        elif rtype == 33:
            yield f"SRV {struct.unpack('!H', data[4:6])[0]} {read_name(packet, offset + 6)[0]}"
        offset += length


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    interface_address, service = argv[1], argv[2]
    wait = float(argv[3]) if len(argv) == 4 else 3.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
    sock.bind((interface_address, 0))
    query = struct.pack("!6H", random.randint(1, 0xFFFF), 0, 1, 0, 0, 0) + encode_name(service) + struct.pack("!HH", 12, 1)
    sock.sendto(query, MDNS)
    deadline = time.monotonic() + wait
    answered = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            packet, _ = sock.recvfrom(9000)
        except socket.timeout:
            break
        for line in records(packet):
            answered = True
            print(line, flush=True)
    if not answered:
        print("no answer", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
