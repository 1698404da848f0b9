#!/usr/bin/env python3
"""A node-agent client as an outside agent runtime runs it: one HTTP request
to the continuity listener with the node key as a bearer token.

Usage: node_agent.py METHOD URL [BODY]
The key is read from the environment variable TALIX_TEST_NODE_KEY (absent:
no Authorization header). Prints one JSON object: {"status": int, "body":
the reply parsed as JSON, or its text}.
"""
import http.client
import json
import os
import sys
import urllib.parse


def main() -> int:
    method, url = sys.argv[1], sys.argv[2]
    body = sys.argv[3].encode("utf-8") if len(sys.argv) > 3 else None
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    headers = {"Content-Type": "application/json"}
    key = os.environ.get("TALIX_TEST_NODE_KEY")
    if key is not None:
        headers["Authorization"] = "Bearer " + key
    target = parts.path + ("?" + parts.query if parts.query else "")
    connection.request(method, target, body=body, headers=headers)
    reply = connection.getresponse()
    text = reply.read().decode("utf-8")
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = text
    print(json.dumps({"status": reply.status, "body": parsed}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
