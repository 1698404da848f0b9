#!/usr/bin/env python3
"""An earlier phone build on the plain android-sync routes, written from their
wire format alone: it authenticates with its bearer token and pairing nonce
(in the Authorization and X-Ondova-Pairing-Nonce headers, or as members of
the body), reads the desktop's sync state and events and posts its sync
payload, over HTTP on loopback with Python's http.client.

Usage: legacy_phone.py <port> <token> <nonce> <where> <step> [arguments]
  <where>: "headers" or "body" (where the token and nonce travel)
  state                    GET /android/sync/state
  events                   GET /android/sync/events
  post <path> <body JSON>  POST the body (the credentials added in "body" mode)
Prints {"status", "reply"} with the reply parsed as JSON.
"""
import http.client
import json
import sys


def exchange(port, method, path, headers, body):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    try:
        data = None if body is None else json.dumps(body).encode("utf-8")
        if data is not None:
            headers = dict(headers, **{"Content-Type": "application/json"})
        connection.request(method, path, body=data, headers=headers)
        answer = connection.getresponse()
        return {"status": answer.status, "reply": json.loads(answer.read().decode("utf-8"))}
    finally:
        connection.close()


def main():
    port, token, nonce, where, step = sys.argv[1:6]
    rest = sys.argv[6:]
    headers = {}
    credentials = {}
    if where == "headers":
        headers = {"Authorization": "Bearer " + token, "X-Ondova-Pairing-Nonce": nonce}
    else:
        credentials = {"token": token, "nonce": nonce}
    if step == "state":
        result = exchange(port, "GET", "/android/sync/state", headers, None)
    elif step == "events":
        result = exchange(port, "GET", "/android/sync/events", headers, None)
    elif step == "post":
        path, body_text = rest
        body = json.loads(body_text)
        if credentials and isinstance(body, dict):
            body.update(credentials)
        result = exchange(port, "POST", path, headers, body)
    else:
        raise SystemExit("unknown step " + step)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
