#!/usr/bin/env python3
"""A crowd that holds connections on their first line while the real sender tries its hellos.

Runs as a process of its own, so that the receiver's process alone is at its descriptor limit:
  descriptor_crowd.py PORT SENDER REAL_HOST TRIES
32 addresses (127.0.6.1-32) keep 4 connections each open, a byte a second, reopened when closed.
Meanwhile the sender simulator says hello TRIES times from REAL_HOST; one line per try on stdout:
"try N: READY" or "try N: <what it met>". Ends after the tries, 60 s at most in all.
"""
import resource
import select
import socket
import subprocess
import sys
import threading
import time

ADDRESSES, EACH = 32, 4


def crowd(port, stop):
    slots = {}

    def reopen(key):
        old = slots.pop(key, None)
        if old:
            old.close()
        try:
            connection = socket.socket()
            connection.bind((f"127.0.6.{key[0] + 1}", 0))
            connection.settimeout(0.2)
            connection.connect(("127.0.0.1", port))
            connection.send(b" ")
            slots[key] = connection
        except OSError:
            pass

    keys = [(a, k) for k in range(EACH) for a in range(ADDRESSES)]
    last_byte = time.monotonic()
    while not stop.is_set():
        for key in keys:
            if key not in slots:
                reopen(key)
        readable, _, _ = select.select(list(slots.values()), [], [], 0.05)
        for key, connection in list(slots.items()):
            if connection in readable:
                reopen(key)  # the receiver closed it (nothing else ever comes)
        if time.monotonic() - last_byte >= 1.0:
            last_byte = time.monotonic()
            for key, connection in list(slots.items()):
                try:
                    connection.send(b" ")
                except OSError:
                    reopen(key)
    for connection in slots.values():
        connection.close()


def main():
    port, sender, host, tries = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    stop = threading.Event()
    thread = threading.Thread(target=crowd, args=(port, stop))
    thread.start()
    deadline = time.monotonic() + 60
    try:
        time.sleep(2)  # the crowd fills the receiver's descriptors
        for number in range(tries):
            left = max(1, deadline - time.monotonic())
            try:
                run = subprocess.run([sender, "--host", host, "--port", str(port), "--print-reply-only",
                                      "--device-name", "Real Pad"], capture_output=True, text=True,
                                     timeout=min(25, left))
                output = run.stdout + run.stderr
            except subprocess.TimeoutExpired:
                output = "reply: none in time"
            met = "READY" if "reply: VISTREL/2 READY" in output else output.strip().splitlines()[-1:]
            print(f"try {number}: {met if met == 'READY' else (met[0] if met else 'nothing')}", flush=True)
            time.sleep(0.5)
    finally:
        stop.set()
        thread.join()


if __name__ == "__main__":
    main()
