#!/usr/bin/python3
# A TLS front for tests: terminates HTTPS on LISTEN_HOST:LISTEN_PORT with the
# given certificate and forwards each connection's bytes to a plain TCP
# target, as a local HTTPS proxy in front of a loopback service would.
# Prints "ready" once listening.
#   tls_front.py LISTEN_HOST LISTEN_PORT CERT KEY TARGET_HOST TARGET_PORT
import socket
import ssl
import sys
import threading

host, port, cert, key, target_host, target_port = sys.argv[1:7]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = socket.create_server((host, int(port)), backlog=64)


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(raw):
    try:
        client = context.wrap_socket(raw, server_side=True)
        upstream = socket.create_connection((target_host, int(target_port)), timeout=10)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    pump(client, upstream)


print("ready", flush=True)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
