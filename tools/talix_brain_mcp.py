#!/usr/bin/env python3
"""TALIX brain tool server: a local (stdio) MCP server that an agent runtime
starts to use the TALIX OS local brain.

  talix_brain_mcp.py --config PATH

PATH is the runtime's brain configuration written by talix_cli.py init
(owner-only, never through a link): the listener's loopback address and the
runtime's node key. The key is read from that file on every call, so it never
appears on a command line or in this process's environment, and a key the
desktop revoked or regenerated takes effect at once: the listener's refusal
is the tool's answer.

Speaks MCP over standard input and output (one JSON-RPC message per line) and
offers the tools that ~/TALIX OS/AGENTS.md tells agents to use, each one
node-agent route of the local listener: brain_status, project_list,
brain_search, project_create, knowledge_import, session_journal and
brain_contribute, and brain_read for one record a search found. The earlier
names memory_write and journal_append still answer, as brain_contribute and
session_journal, for agents that learnt them. Standard library only; every
message and reply is bounded.
"""

import json
import os
import re
import stat
import sys

SERVER_NAME = "talix-brain"
SERVER_VERSION = "1"
PROTOCOL_VERSIONS = ("2025-06-18", "2025-03-26", "2024-11-05")
MESSAGE_LIMIT = 1024 * 1024
# Bytes of a line too long to take that are held at once while its id is looked for.
OVERSIZED_CHUNK = 64 * 1024
OVERSIZED_TOP_LEVEL_LIMIT = 64 * 1024
OVERSIZED_STRING_KEEP = 256
TOO_LARGE_SENTENCE = ("The message is larger than the 1 MiB (1048576 bytes) this server takes in one call; "
                      "send a shorter text, or split it over several calls.")
REPLY_LIMIT = 1024 * 1024
CONFIG_LIMIT = 1024 * 1024
REQUEST_TIMEOUT_SECONDS = 30
URL_FILE = ".config/talix-brain/desktop-url"

TOOLS = [
    {
        "name": "brain_status",
        "description": "What this runtime may do with KELDA, the owner's TALIX brain (shared memory), and how many records it can read.",
        "inputSchema": {"type": "object", "properties": {}},
    },
    {
        "name": "project_list",
        "description": "List the owner's TALIX projects.",
        "inputSchema": {"type": "object", "properties": {}},
    },
    {
        "name": "brain_search",
        "description": "Search KELDA, the owner's TALIX brain (shared memory), for records matching a query.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "query": {"type": "string", "description": "Words to look for"},
                "limit": {"type": "integer", "minimum": 1, "maximum": 50, "description": "Most matches to return"},
            },
            "required": ["query"],
        },
    },
    {
        "name": "brain_read",
        "description": "Read one record of KELDA by its memory id (from brain_search).",
        "inputSchema": {
            "type": "object",
            "properties": {"memoryId": {"type": "string"}},
            "required": ["memoryId"],
        },
    },
    {
        "name": "project_create",
        "description": "Start a TALIX project with its folder in ~/TALIX OS/Projects (an existing one is kept).",
        "inputSchema": {
            "type": "object",
            "properties": {
                "name": {"type": "string", "description": "The project's name"},
                "goal": {"type": "string", "description": "What the project is for"},
            },
            "required": ["name"],
        },
    },
    {
        "name": "knowledge_import",
        "description": "Import a folder of existing notes below the home folder into KELDA. Use mode \"sync\" to refresh "
                       "what an earlier import brought in; review the conflicts it reports.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "path": {"type": "string", "description": "The folder's absolute path"},
                "mode": {"type": "string", "enum": ["add", "sync"], "description": "add (the default) or sync"},
                "label": {"type": "string", "description": "A name for this source of notes"},
            },
            "required": ["path"],
        },
    },
    {
        "name": "session_journal",
        "description": "Record what this session did, found, decided and left in a TALIX project's journal "
                       "(JOURNAL.md) and in KELDA.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "project": {"type": "string", "description": "Project id, folder or name"},
                "entry": {"type": "string", "description": "Done, found, decided, left"},
                "sensitive": {"type": "boolean", "description": "Only when the entry holds a secret or personal information"},
            },
            "required": ["project", "entry"],
        },
    },
    {
        "name": "brain_contribute",
        "description": "Send a decision or a fact to KELDA; the owner's desktop reviews it before it lands. Never send "
                       "secrets, keys or passwords.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "claim": {"type": "string", "description": "The fact or decision to remember"},
                "provenance": {"type": "string", "enum": ["owner_stated", "agent_inferred"]},
                "quote": {"type": "string", "description": "The owner's own words, for owner_stated"},
                "sensitive": {"type": "boolean", "description": "Only when it holds a secret or personal information"},
            },
            "required": ["claim", "provenance"],
        },
    },
]


# Names earlier versions of this server offered; an agent that learnt them
# still reaches the same route.
ALIASES = {"memory_write": "brain_contribute", "journal_append": "session_journal"}


class ToolFailure(Exception):
    """A call that cannot be made; the message is shown to the agent."""


def read_private_file(path, limit):
    """The bytes of an owner-only regular file of this user, never through a link."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as handle:
        info = os.fstat(handle.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
            return None
        data = handle.read(limit + 1)
    return data if len(data) <= limit else None


def loopback(url):
    return isinstance(url, str) and (url.startswith("http://127.0.0.1:") or url.startswith("http://[::1]:"))


def grant(config_path):
    """(listener URL, node key) of this runtime."""
    data = read_private_file(config_path, CONFIG_LIMIT)
    if data is None:
        raise ToolFailure("The TALIX brain configuration is missing or not private; run talix connect")
    try:
        config = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ToolFailure("The TALIX brain configuration is not JSON; run talix connect")
    key = config.get("key") if isinstance(config, dict) else None
    if not isinstance(key, str) or not key:
        raise ToolFailure("The TALIX brain configuration holds no key; run talix connect")
    url = None
    home = os.environ.get("HOME")
    if home:
        published = read_private_file(os.path.join(home, URL_FILE), 4096)
        if published is not None:
            url = published.decode("utf-8", "replace").strip()
    if not loopback(url):
        url = config.get("url")
    if not loopback(url):
        raise ToolFailure("The TALIX OS listener address is unknown; start TALIX OS")
    return url.rstrip("/"), key


def call_route(config_path, method, path, body=None):
    """The listener's answer: (HTTP status, parsed JSON or text)."""
    # Imported at the first call, not at start: the HTTP client is most of
    # this program's start-up, and a runtime may begin its first turn before
    # a server that is still starting has offered its tools.
    import urllib.error
    import urllib.request

    url, key = grant(config_path)
    data = None if body is None else json.dumps(body).encode("utf-8")
    headers = {"Authorization": "Bearer " + key}
    if data is not None:
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(url + path, data=data, method=method, headers=headers)
    # Loopback only: a proxy setting of the runtime must not carry the key away.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=REQUEST_TIMEOUT_SECONDS) as reply:
            status, text = reply.status, reply.read(REPLY_LIMIT)
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read(REPLY_LIMIT)
    except (urllib.error.URLError, OSError) as error:
        raise ToolFailure("TALIX OS could not be reached: %s" % getattr(error, "reason", error))
    text = text.decode("utf-8", "replace")
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def text_argument(arguments, name, required=True):
    value = arguments.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str) or not value.strip():
        raise ToolFailure("%s must be a non-empty text" % name)
    return value


def sensitive_argument(arguments, body):
    if "sensitive" in arguments:
        if not isinstance(arguments["sensitive"], bool):
            raise ToolFailure("sensitive must be true or false")
        body["sensitive"] = arguments["sensitive"]


def run_tool(config_path, name, arguments):
    if not isinstance(arguments, dict):
        raise ToolFailure("arguments must be an object")
    name = ALIASES.get(name, name)
    if name == "brain_search":
        body = {"query": text_argument(arguments, "query")}
        limit = arguments.get("limit")
        if limit is not None:
            if not isinstance(limit, int) or isinstance(limit, bool):
                raise ToolFailure("limit must be a whole number")
            body["limit"] = limit
        return call_route(config_path, "POST", "/v1/brain/search", body)
    if name == "brain_read":
        return call_route(config_path, "POST", "/v1/brain/read", {"memoryId": text_argument(arguments, "memoryId")})
    if name == "brain_status":
        return call_route(config_path, "GET", "/v1/brain/status")
    if name == "brain_contribute":
        body = {"claim": text_argument(arguments, "claim"), "provenance": text_argument(arguments, "provenance")}
        quote = text_argument(arguments, "quote", required=False)
        if quote is not None:
            body["quote"] = quote
        sensitive_argument(arguments, body)
        return call_route(config_path, "POST", "/v1/brain/contribute", body)
    if name == "session_journal":
        body = {"project": text_argument(arguments, "project"), "entry": text_argument(arguments, "entry")}
        sensitive_argument(arguments, body)
        return call_route(config_path, "POST", "/v1/journal", body)
    if name == "knowledge_import":
        mode = text_argument(arguments, "mode", required=False) or "add"
        if mode not in ("add", "sync"):
            raise ToolFailure("mode must be add or sync")
        body = {"path": text_argument(arguments, "path"), "mode": mode}
        label = text_argument(arguments, "label", required=False)
        if label is not None:
            body["label"] = label
        return call_route(config_path, "POST", "/v1/knowledge/import", body)
    if name == "project_list":
        return call_route(config_path, "GET", "/v1/projects")
    if name == "project_create":
        body = {"name": text_argument(arguments, "name")}
        goal = text_argument(arguments, "goal", required=False)
        if goal is not None:
            body["goal"] = goal
        return call_route(config_path, "POST", "/v1/projects", body)
    raise ToolFailure("Unknown tool: " + str(name))


def tool_result(config_path, params):
    try:
        status, answer = run_tool(config_path, params.get("name"), params.get("arguments") or {})
    except ToolFailure as failure:
        return {"content": [{"type": "text", "text": str(failure)}], "isError": True}
    text = answer if isinstance(answer, str) else json.dumps(answer, sort_keys=True)
    if not 200 <= status < 300:
        text = "TALIX OS refused the call (HTTP %d): %s" % (status, text)
    return {"content": [{"type": "text", "text": text}], "isError": not 200 <= status < 300}


def answer(config_path, message):
    """The reply to one message, or None for a notification."""
    method = message.get("method")
    params = message.get("params") if isinstance(message.get("params"), dict) else {}
    if method == "initialize":
        wanted = params.get("protocolVersion")
        version = wanted if wanted in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        return {"protocolVersion": version, "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": SERVER_NAME, "version": SERVER_VERSION}}
    if method == "ping":
        return {}
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call":
        return tool_result(config_path, params)
    raise LookupError(method)


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


_STRING_STOP = re.compile(rb'["\\]')
_NESTED_STOP = re.compile(rb'["{}\[\]]')


class OversizedLine:
    """The top level of one JSON object fed in pieces, held in little room:
    nested values become null and long strings empty. What is left parses as
    JSON when the line was an object, so the request's own id is found in a
    line too long to keep (a client may put the id after a large params)."""

    def __init__(self):
        self.depth = 0
        self.in_string = False
        self.escaped = False
        self.string = bytearray()
        self.string_long = False
        self.top = bytearray()
        self.broken = False
        self.done = False

    def _keep(self, piece):
        if self.depth != 1 or self.string_long:
            return
        if len(self.string) + len(piece) > OVERSIZED_STRING_KEEP:
            self.string_long = True
        else:
            self.string += piece

    def _end_string(self):
        if self.depth == 1:
            self.top += b'""' if self.string_long else b'"' + bytes(self.string) + b'"'

    def feed(self, chunk):
        i, n = 0, len(chunk)
        while i < n and not (self.broken or self.done):
            if self.in_string:
                if self.escaped:
                    self.escaped = False
                    self._keep(chunk[i:i + 1])
                    i += 1
                    continue
                stop = _STRING_STOP.search(chunk, i)
                end = stop.start() if stop else n
                self._keep(chunk[i:end])
                if stop is None:
                    return
                if chunk[end:end + 1] == b"\\":
                    self.escaped = True
                    self._keep(b"\\")
                else:
                    self.in_string = False
                    self._end_string()
                i = end + 1
            elif self.depth >= 2:
                stop = _NESTED_STOP.search(chunk, i)
                if stop is None:
                    return
                c = chunk[stop.start():stop.start() + 1]
                i = stop.start() + 1
                if c == b'"':
                    self.in_string = True
                elif c in (b"{", b"["):
                    self.depth += 1
                else:
                    self.depth -= 1
            else:
                c = chunk[i:i + 1]
                i += 1
                if self.depth == 0:
                    if c == b"{":
                        self.depth = 1
                        self.top += c
                    elif not c.isspace():
                        self.broken = True
                elif c == b'"':
                    self.in_string = True
                    self.string.clear()
                    self.string_long = False
                elif c in (b"{", b"["):
                    self.depth = 2
                    self.top += b"null"
                elif c == b"}":
                    self.top += c
                    self.depth = 0
                    self.done = True
                else:
                    self.top += c
                if len(self.top) > OVERSIZED_TOP_LEVEL_LIMIT:
                    self.broken = True

    def message(self):
        """The object's top level, or None when the line was not one."""
        if self.broken or not self.done:
            return None
        try:
            message = json.loads(self.top.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return message if isinstance(message, dict) else None


def refuse_oversized(stream, first):
    """Reads the rest of a line longer than MESSAGE_LIMIT in bounded pieces and
    answers the request under its own id, so the client is not left waiting."""
    scan = OversizedLine()
    piece = first
    while True:
        scan.feed(piece)
        if not piece or piece.endswith(b"\n"):
            break
        piece = stream.readline(OVERSIZED_CHUNK)
    message = scan.message()
    error = {"code": -32600, "message": TOO_LARGE_SENTENCE}
    if message is None:
        send({"jsonrpc": "2.0", "id": None, "error": error})
    elif "method" in message and "id" in message:
        request_id = message["id"]
        if isinstance(request_id, bool) or not isinstance(request_id, (str, int, float, type(None))):
            request_id = None
        send({"jsonrpc": "2.0", "id": request_id, "error": error})
    # A notification or a reply too large gets no answer, as a small one.


def serve(config_path):
    stream = sys.stdin.buffer
    while True:
        line = stream.readline(MESSAGE_LIMIT + 1)
        if not line:
            return 0
        if len(line) > MESSAGE_LIMIT:
            refuse_oversized(stream, line)
            continue
        if not line.strip():
            continue
        try:
            message = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            send({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}})
            continue
        if not isinstance(message, dict) or "method" not in message:
            continue  # a reply or something else this server never asked for
        has_id = "id" in message
        try:
            result = answer(config_path, message)
        except LookupError:
            if has_id:
                send({"jsonrpc": "2.0", "id": message["id"],
                      "error": {"code": -32601, "message": "method not found"}})
            continue
        if has_id:
            send({"jsonrpc": "2.0", "id": message["id"], "result": result})


def main(argv):
    if len(argv) != 3 or argv[1] != "--config":
        print("usage: talix_brain_mcp.py --config PATH", file=sys.stderr)
        return 2
    return serve(argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
