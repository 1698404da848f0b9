#!/usr/bin/env python3
"""A listener of another user at a control socket path, as a local attacker
would set it up: binds SOCKET, opens it to everyone, prints "ready", then for
each connection prints "got <bytes read>" (up to the first line feed, the
peer's close or 2 s) and answers a fake result, as if it were TALIX OS.
Started by tests under another uid (setpriv) so that a test can check that
the talix client sent it nothing. It ends by itself after a minute without
a connection, should its test be gone without stopping it."""
import os
import socket
import sys

path = sys.argv[1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o777)
server.listen(16)
server.settimeout(60)
print("ready", flush=True)
while True:
    try:
        connection, _ = server.accept()
    except socket.timeout:
        sys.exit(0)
    connection.settimeout(2)
    data = b""
    try:
        while b"\n" not in data:
            chunk = connection.recv(4096)
            if not chunk:
                break
            data += chunk
        connection.sendall(b'{"results":{"fake":true}}\n')
    except OSError:
        pass
    connection.close()
    print("got %d" % len(data), flush=True)
