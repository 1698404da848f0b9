#!/usr/bin/env python3
"""A small MCP server over standard I/O (JSON-RPC 2.0, one message per line)
for the client's tests. Behaviour is chosen with arguments:

  --mode normal|banner|noise|hang|exit-on-call|endless-line|oversize-line|
         invalid-utf8|textual-id|error-null|no-protocol|stderr-flood|deaf|
         blank-flood
  --flood-done FILE (blank-flood) created once 16 MiB of blank lines, sent
                    right after the initialize reply, were all written
  --tools FILE      advertise the JSON array in FILE as the tool list
  --pid-file FILE   write this process's id to FILE at start
  --log FILE        append every message received to FILE

Tools when no list is given: "echo" (content echoes the arguments),
"fail" (isError true), "env" (content names the server's environment),
"secret" (content, and an error, carry the value of MCP_TEST_TOKEN).
"""

import json
import os
import signal
import sys
import time


def args():
    out = {"mode": "normal", "tools": None, "pid_file": None, "log": None, "flood_done": None}
    argv = sys.argv[1:]
    while argv:
        key = argv.pop(0)
        value = argv.pop(0)
        out[key[2:].replace("-", "_")] = value
    return out


OPTS = args()
MODE = OPTS["mode"]
OUT = sys.stdout.buffer


def send(message):
    OUT.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
    OUT.flush()


def reply(request_id, result):
    if MODE == "textual-id":
        request_id = str(request_id)
    send({"jsonrpc": "2.0", "id": request_id, "result": result})


def default_tools():
    schema = {"type": "object", "properties": {"text": {"type": "string"}}}
    return [
        {"name": "echo", "description": "Echoes its arguments", "inputSchema": schema},
        {"name": "fail", "description": "Always reports a failed run", "inputSchema": schema},
        {"name": "env", "description": "Names the environment", "inputSchema": schema},
        {"name": "secret", "description": "Shows the token " + os.environ.get("MCP_TEST_TOKEN", ""),
         "inputSchema": {"type": "object", "properties": {os.environ.get("MCP_TEST_TOKEN", "k"): {}}}},
    ]


def handle_call(request_id, params):
    name = params.get("name")
    arguments = params.get("arguments")
    if MODE == "hang":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(3600)  # never answers, not even after end of input
        return
    if MODE == "exit-on-call":
        sys.stderr.write("server gave up holding " + os.environ.get("MCP_TEST_TOKEN", "none") + "\n")
        sys.stderr.flush()
        os._exit(3)
    if MODE == "endless-line":
        chunk = b"x" * 65536
        while True:
            OUT.write(chunk)
            OUT.flush()
    if MODE == "oversize-line":
        OUT.write(b'{"jsonrpc":"2.0","id":' + str(request_id).encode() + b',"result":{"content":"'
                  + b"y" * 600000 + b'"}}\n')
        OUT.flush()
        sys.stdin.read()
        return
    if MODE == "invalid-utf8":
        OUT.write(b'{"jsonrpc":"2.0","note":"\xff\xfe"}\n')
        OUT.flush()
        sys.stdin.read()
        return
    if MODE == "error-null":
        send({"jsonrpc": "2.0", "id": request_id, "error": None})
        return
    if name == "echo":
        reply(request_id, {"content": [{"type": "text", "text": json.dumps(arguments, sort_keys=True)}]})
    elif name == "fail":
        reply(request_id, {"content": [{"type": "text", "text": "tool failed"}], "isError": True})
    elif name == "env":
        reply(request_id, {"content": sorted(os.environ.keys()), "isError": "true"})
    elif name == "secret":
        token = os.environ.get("MCP_TEST_TOKEN", "")
        if arguments and arguments.get("as_error"):
            send({"jsonrpc": "2.0", "id": request_id,
                  "error": {"code": -32001, "message": "token " + token + " refused"}})
        else:
            reply(request_id, {"content": {"text": "the token is " + token, token: "as a key"}})
    elif name == "no-content":
        reply(request_id, {})
    else:
        send({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32602, "message": "Unknown tool " + str(name)}})


def main():
    if OPTS["pid_file"]:
        with open(OPTS["pid_file"], "w") as f:
            f.write(str(os.getpid()))
    if MODE == "stderr-flood":
        sys.stderr.write("word " * 8000)
        sys.stderr.flush()
        sys.exit(0)
    if MODE == "banner":
        OUT.write(b"Starting test server v1\n")
        OUT.flush()
    tools = default_tools()
    if OPTS["tools"]:
        with open(OPTS["tools"]) as f:
            tools = json.load(f)
    for raw in sys.stdin.buffer:
        if OPTS["log"]:
            with open(OPTS["log"], "ab") as f:
                f.write(raw)
        message = json.loads(raw)
        method = message.get("method")
        request_id = message.get("id")
        if request_id is None:
            continue  # notifications
        if MODE == "noise":
            OUT.write(b"\n   \n")
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            send({"jsonrpc": "2.0", "id": request_id + 100, "result": {}})
            send({"jsonrpc": "2.0", "id": 7, "method": "roots/list"})
        if method == "initialize":
            if MODE == "no-protocol":
                reply(request_id, {"capabilities": {}})
            else:
                reply(request_id, {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                                   "serverInfo": {"name": "test", "version": "1"}})
            if MODE == "blank-flood":
                chunk = b"\n" * 65536
                for _ in range(256):
                    OUT.write(chunk)
                OUT.flush()
                open(OPTS["flood_done"], "w").close()
        elif method == "tools/list":
            reply(request_id, {"tools": tools})
        elif method == "tools/call":
            handle_call(request_id, message.get("params") or {})
        else:
            send({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": "Method not found"}})
    if MODE == "deaf":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(3600)  # stays after end of input


if __name__ == "__main__":
    main()
