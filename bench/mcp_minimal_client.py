#!/usr/bin/env python3
"""The least an MCP client can do over standard I/O: start the server, send
initialize, notifications/initialized and one tools/call, read the two
replies, then kill the server without waiting for it to exit on its own
(a server may keep timers alive for a while after its input closes). Usage:
    mcp_minimal_client.py TOOL ARGUMENTS_JSON -- COMMAND [ARG...]
Prints the tools/call reply line; exits non-zero when there is none."""
import json
import subprocess
import sys


def main() -> int:
    split = sys.argv.index("--")
    tool, arguments = sys.argv[1], json.loads(sys.argv[2])
    server = subprocess.Popen(sys.argv[split + 1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def send(message):
        server.stdin.write(json.dumps(message) + "\n")
        server.stdin.flush()

    def reply(wanted):
        for line in server.stdout:
            line = line.strip()
            if line and json.loads(line).get("id") == wanted:
                return line
        return None

    send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
          "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                     "clientInfo": {"name": "floor", "version": "1"}}})
    answered = reply(1) is not None
    send({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}})
    send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": tool, "arguments": arguments}})
    line = reply(2) if answered else None
    server.kill()
    server.wait()
    if line is None:
        return 1
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
