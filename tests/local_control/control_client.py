#!/usr/bin/env python3
"""A client of the local control socket for the tests.

control_client.py SOCKET [--uid N] [--silent] [--hold-open N]
  Sends standard input's bytes as they are (nothing with --silent), shuts its
  sending side (unless --silent), and prints what came back, hex-encoded, or
  "<closed without reply>". --uid switches to that user before connecting.

With --close-after-send the client closes its connection as soon as the
request is sent and reads nothing.

control_client.py SOCKET --idle N
  Opens N connections that send nothing and keeps them open, then sends
  standard input's bytes on one more connection and prints its reply as
  above.

control_client.py SOCKET --many N
  Opens N connections at once, sends nothing, and prints
  "closed=<count> answered=<count>": how many were closed without a reply
  and how many got one.
"""
import os
import select
import socket
import sys
import time


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def read_all(s, timeout):
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def many(path, count):
    sockets = [connect(path) for _ in range(count)]
    closed = answered = 0
    deadline = time.monotonic() + 20
    pending = list(sockets)
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select(pending, [], [], 1.0)
        for s in ready:
            data = read_all(s, 5)
            if data:
                answered += 1
            else:
                closed += 1
            pending.remove(s)
            s.close()
    print("closed=%d answered=%d" % (closed, answered))


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    uid = None
    silent = False
    if "--many" in args:
        many(path, int(args[args.index("--many") + 1]))
        return
    idle = []
    if "--idle" in args:
        idle = [connect(path) for _ in range(int(args[args.index("--idle") + 1]))]
    if "--uid" in args:
        uid = int(args[args.index("--uid") + 1])
    silent = "--silent" in args
    data = b"" if silent else sys.stdin.buffer.read()
    if uid is not None:
        os.setgid(uid)
        os.setuid(uid)
    s = connect(path)
    if data:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            # The server may close a refused peer before its request is sent.
            print("<closed without reply>")
            return
    if "--close-after-send" in args:
        s.close()
        print("<closed by the client>")
        return
    if not silent:
        s.shutdown(socket.SHUT_WR)
    reply = read_all(s, 30)
    print(reply.hex() if reply else "<closed without reply>")
    for held in idle:
        held.close()


main()
