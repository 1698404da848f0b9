#!/usr/bin/env python3
"""A program of another user holding a loopback TCP port: listens on
<host> <port> (0 for one the system picks), prints "ready <port>", then for
each connection it accepts prints "got <bytes read>" once the peer closes
or 2 s pass, and never answers. Started by tests under another uid (setpriv)
so the desktop meets a port it cannot bind and does not own."""
import socket
import sys

host, port = sys.argv[1], int(sys.argv[2])
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind((host, port))
server.listen(16)
print("ready %d" % server.getsockname()[1], flush=True)
while True:
    connection, _ = server.accept()
    connection.settimeout(2)
    total = 0
    try:
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            total += len(chunk)
    except OSError:
        pass
    connection.close()
    print("got %d" % total, flush=True)
