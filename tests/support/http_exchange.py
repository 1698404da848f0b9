#!/usr/bin/env python3
"""Sends requests with Python's http.client, one connection each, and prints
what came back, for tests that check a server's replies as a common client
reads them.

Usage: http_exchange.py <host> <port> <method> <path> [<method> <path> ...]
Prints one JSON list: per request {"status", "reason", "headers" (name and
value pairs in the order received), "body"} or {"error"} when no reply came.
"""
import http.client
import json
import sys


def exchange(host, port, method, path):
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        connection.request(method, path)
        answer = connection.getresponse()
        body = answer.read().decode("utf-8", "replace")
        return {"status": answer.status, "reason": answer.reason, "headers": answer.getheaders(), "body": body}
    except (OSError, http.client.HTTPException) as error:
        return {"error": type(error).__name__}
    finally:
        connection.close()


def main():
    host, port = sys.argv[1:3]
    pairs = sys.argv[3:]
    print(json.dumps([exchange(host, port, pairs[i], pairs[i + 1]) for i in range(0, len(pairs), 2)]))


if __name__ == "__main__":
    main()
