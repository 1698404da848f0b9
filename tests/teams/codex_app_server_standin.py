#!/usr/bin/env python3
# A stand-in for "codex app-server --stdio": one JSON message per line in,
# JSON values per line out, as the mode in TEAMS_STANDIN_MODE says. Every
# request it reads is appended to the file TEAMS_STANDIN_LOG.
import json, os, subprocess, sys

mode = os.environ.get("TEAMS_STANDIN_MODE", "pages")
log = open(os.environ["TEAMS_STANDIN_LOG"], "a")
out = sys.stdout

def send(value, pad=0):
    text = json.dumps(value, separators=(",", ":"))
    out.write(text + " " * pad + "\n")
    out.flush()

if mode == "exit":
    sys.exit(0)
if mode == "silent":
    # A child that keeps the output pipe open and never ends by itself.
    child = subprocess.Popen(["sleep", "1000"], stdout=sys.stdout)
    with open(os.environ["TEAMS_STANDIN_CHILD"], "w") as f:
        f.write(str(child.pid))
    for line in sys.stdin:
        log.write(line)
        log.flush()
    sys.exit(0)

out.write("Codex app-server banner, not JSON\n")
out.flush()
for line in sys.stdin:
    log.write(line)
    log.flush()
    message = json.loads(line)
    if "id" not in message:
        continue
    ident = message["id"]
    if message["method"] == "initialize":
        if mode == "error_null":
            send({"id": 1, "error": None, "result": {}})
            continue
        send({"method": "progress", "params": {}})
        send({"id": "1", "result": {}})
        send({"id": 1, "result": {"userAgent": "standin"}})
        continue
    cursor = message["params"]["cursor"]
    if mode == "pages":
        send({"id": 99, "result": {"data": [{"model": "wrong-reply"}]}})
        if cursor is None:
            send({"id": ident, "result": {"data": [
                {"model": "gpt-5", "displayName": "GPT-5"},
                {"model": "secret", "hidden": True},
                {"id": "o3"}, {"model": "gpt-5", "displayName": "dup"}],
                "nextCursor": "page-2"}})
        elif cursor == "page-2":
            send({"id": ident, "result": {"data": [{"model": "gpt-5", "displayName": "GPT-5 again"}],
                                          "nextCursor": None}})
        else:
            send({"id": ident, "error": {"message": "bad cursor"}})
    elif mode == "hidden":
        send({"id": ident, "result": {"data": [{"model": "x", "hidden": True}, {"model": 5}]}})
    elif mode == "endless":
        send({"id": ident, "result": {"data": [{"model": "m%d" % ident}], "nextCursor": "c%d" % ident}})
    elif mode == "no_result":
        send({"id": ident, "other": 1})
    elif mode == "no_list":
        send({"id": ident, "result": {"data": {}}})
    elif mode in ("exact_line", "over_line"):
        value = {"id": ident, "result": {"data": [{"model": "big"}]}}
        size = len(json.dumps(value, separators=(",", ":"))) + 1
        send(value, pad=1048576 - size + (1 if mode == "over_line" else 0))
