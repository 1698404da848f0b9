#!/usr/bin/env python3
"""Kelda setup tool: connects agent runtimes to the TALIX OS local brain.

The desktop runs it with python3 and one of three command lines:

  check --expected-agent-id ID   verifies the grant in $TALIX_BRAIN_CONFIG
                                 against the local listener; exit 0 verified,
                                 4 rejected, 5 unconfigured, 3 on any failure
  init --local --only RUNTIME --no-prompt
                                 writes the runtime's brain configuration
                                 (key from $TALIX_BRAIN_KEY, else the one kept
                                 in the file), registers the brain tool server
                                 (talix_brain_mcp.py beside this file) in the
                                 runtime's own configuration (Claude Code:
                                 ~/.claude.json, Codex: ~/.codex/config.toml)
                                 and writes its instruction file
  detect --json                  prints which runtimes are installed

Standard library only. The brain configuration holds the node key, so it is
written owner-only (0600) inside an owner-only folder (0700), and a symbolic
link in its place is refused rather than followed. The runtimes' own files
get only the "talix-brain" entry: everything else in them stays byte for
byte, and a file this tool cannot edit safely is left unchanged.
"""

import json
import os
import re
import stat
import sys
import tempfile
import tomllib
import urllib.error
import urllib.request

RUNTIMES = {
    "claude": ("Claude Code", ["claude"]),
    "codex": ("Codex", ["codex"]),
    "grok": ("Grok CLI", ["grok"]),
    "cursor": ("Cursor", ["cursor-agent", "cursor"]),
    "dizido": ("Dizido", ["dizido"]),
}
# The global instruction file of each runtime, under HOME; Cursor gets a
# rule file of its own instead, which this tool always owns.
INSTRUCTION_FILES = {
    "claude": ".claude/CLAUDE.md",
    "codex": ".codex/AGENTS.md",
    "grok": ".grok/AGENTS.md",
}
CURSOR_RULE = ".cursor/rules/talix-brain.mdc"
BLOCK_BEGIN = "<!-- talix-brain:begin -->"
BLOCK_END = "<!-- talix-brain:end -->"
URL_FILE = ".config/talix-brain/desktop-url"
STATUS_PATH = "/v1/brain/status"
CONFIG_LIMIT = 1024 * 1024
CHECK_TIMEOUT_SECONDS = 10

EXIT_VERIFIED = 0
EXIT_FAILED = 3
EXIT_REJECTED = 4
EXIT_UNCONFIGURED = 5

NOT_CHANGED = "NOT changed \u2014 "

# The local (stdio) tool server every connected runtime starts to use the
# brain; its only argument is the brain configuration, which holds the key.
SERVER_ENTRY = "talix-brain"
SERVER_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "talix_brain_mcp.py")


class Refused(Exception):
    """A file this tool must not touch; the message says why."""


def home():
    value = os.environ.get("HOME")
    if not value:
        raise Refused("HOME is not set")
    return value


def read_owned_file(path, limit):
    """The bytes of a regular file (never through a link), or None."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            return None
        data = handle.read(limit + 1)
    if len(data) > limit:
        return None
    return data


def read_config(path):
    data = read_owned_file(path, CONFIG_LIMIT)
    if data is None:
        return None
    try:
        value = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def desktop_url():
    """The listener address the desktop published, when it is owner-only."""
    path = os.path.join(home(), URL_FILE)
    try:
        info = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode) or info.st_mode & 0o077 or info.st_uid != os.getuid():
        return None
    data = read_owned_file(path, 4096)
    if data is None:
        return None
    url = data.decode("utf-8", "replace").strip()
    if not (url.startswith("http://127.0.0.1:") or url.startswith("http://[::1]:")):
        return None
    return url


def private_folder(folder):
    """Makes `folder` (0700) and refuses one that is a link."""
    if os.path.islink(folder):
        raise Refused(folder + " is a symbolic link")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    if os.path.islink(folder) or not os.path.isdir(folder):
        raise Refused(folder + " is not a folder")
    os.chmod(folder, 0o700)


def replace_file(path, data, mode):
    """Replaces `path` atomically with `data` in a new file of `mode`."""
    folder = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_private(path, data):
    """Replaces `path` atomically with an owner-only file."""
    if os.path.islink(path):
        raise Refused(path + " is a symbolic link")
    replace_file(path, data, 0o600)


def write_like(path, data, default_mode=0o600):
    """Replaces `path` atomically, keeping the mode of the file it replaces."""
    try:
        mode = stat.S_IMODE(os.lstat(path).st_mode)
    except FileNotFoundError:
        mode = default_mode
    replace_file(path, data, mode)


def server_command(config_path):
    program = sys.executable if os.path.isabs(sys.executable or "") else "python3"
    return program, [SERVER_PROGRAM, "--config", config_path]


def read_runtime_file(path, what):
    """The text of a runtime's own file, None when there is none yet."""
    if os.path.islink(path):
        raise Refused(path + " is a symbolic link")
    if not os.path.exists(path):
        return None
    data = read_owned_file(path, CONFIG_LIMIT)
    if data is None:
        raise Refused(path + " cannot be read as a regular file of at most 1 MiB")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(path + " is not UTF-8 " + what)


def json_string_end(text, at):
    """The index just past the JSON string that opens at `at`."""
    at += 1
    while True:
        c = text[at]
        if c == "\\":
            at += 2
        elif c == '"':
            return at + 1
        else:
            at += 1


def json_skip_space(text, at):
    while text[at] in " \t\r\n":
        at += 1
    return at


def json_value_end(text, at):
    """The index just past the (valid) JSON value that starts at `at`."""
    c = text[at]
    if c == '"':
        return json_string_end(text, at)
    if c in "[{":
        depth = 0
        while True:
            c = text[at]
            if c == '"':
                at = json_string_end(text, at)
                continue
            if c in "[{":
                depth += 1
            elif c in "]}":
                depth -= 1
                if depth == 0:
                    return at + 1
            at += 1
    while at < len(text) and text[at] not in ",]} \t\r\n":
        at += 1
    return at


def json_members(text, opening):
    """[(name, value start, value end)] of the (valid) object at `opening`."""
    members = []
    at = json_skip_space(text, opening + 1)
    if text[at] == "}":
        return members
    while True:
        end = json_string_end(text, at)
        name = json.loads(text[at:end])
        at = json_skip_space(text, end)
        at = json_skip_space(text, at + 1)  # past ":"
        value_end = json_value_end(text, at)
        members.append((name, at, value_end))
        at = json_skip_space(text, value_end)
        if text[at] == "}":
            return members
        at = json_skip_space(text, at + 1)  # past ","


def no_repeats(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError("repeated member")
    return dict(pairs)


def claude_entry(config_path):
    command, args = server_command(config_path)
    return {"type": "stdio", "command": command, "args": args, "env": {}}


def require_server():
    if not os.path.isfile(SERVER_PROGRAM):
        raise Refused("the brain tool server " + SERVER_PROGRAM + " is missing beside the setup tool")


def register_claude(config_path):
    """Adds or mends "talix-brain" in the user-scope servers of Claude Code
    (~/.claude.json, or .claude.json in $CLAUDE_CONFIG_DIR); True when the
    file changed."""
    folder = os.environ.get("CLAUDE_CONFIG_DIR") or home()
    path = os.path.join(folder, ".claude.json")
    text = read_runtime_file(path, "JSON")
    wanted = claude_entry(config_path)
    entry_text = json.dumps(wanted)
    if text is None or not text.strip():
        if not os.path.isdir(folder):
            private_folder(folder)
        write_like(path, (json.dumps({"mcpServers": {SERVER_ENTRY: wanted}}, indent=2) + "\n").encode())
        return True
    try:
        document = json.loads(text, object_pairs_hook=no_repeats)
    except ValueError:
        raise Refused(path + " is not valid JSON")
    if not isinstance(document, dict):
        raise Refused(path + " does not hold a JSON object")
    top = json_skip_space(text, 0)
    members = {name: (start, end) for name, start, end in json_members(text, top)}
    if "mcpServers" not in members:
        insert = '"mcpServers": {"%s": %s}' % (SERVER_ENTRY, entry_text) + ("," if members else "")
        updated = text[:top + 1] + insert + text[top + 1:]
    else:
        servers = document["mcpServers"]
        if not isinstance(servers, dict):
            raise Refused(path + ": mcpServers is not an object")
        if servers.get(SERVER_ENTRY) == wanted:
            return False
        start, _ = members["mcpServers"]
        inner = {name: (s, e) for name, s, e in json_members(text, start)}
        if SERVER_ENTRY in inner:
            s, e = inner[SERVER_ENTRY]
            updated = text[:s] + entry_text + text[e:]
        else:
            insert = '"%s": %s' % (SERVER_ENTRY, entry_text) + ("," if inner else "")
            updated = text[:start + 1] + insert + text[start + 1:]
    check = json.loads(updated)
    if check.get("mcpServers", {}).get(SERVER_ENTRY) != wanted:
        raise Refused(path + " could not be edited safely")
    write_like(path, updated.encode())
    return True


TOML_HEADER = re.compile(r"^[ \t]*\[")
OWN_TABLE = re.compile(r"^[ \t]*\[[ \t]*mcp_servers[ \t]*\.[ \t]*(?:talix-brain|\"talix-brain\"|'talix-brain')[ \t]*(?:\]|\.)")


def toml_string(value):
    return json.dumps(value)  # a JSON string is a valid TOML basic string


def register_codex(config_path):
    """Adds or mends the [mcp_servers.talix-brain] table of Codex's
    config.toml ($CODEX_HOME, else ~/.codex); True when the file changed."""
    folder = os.environ.get("CODEX_HOME") or os.path.join(home(), ".codex")
    path = os.path.join(folder, "config.toml")
    text = read_runtime_file(path, "TOML") or ""
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        raise Refused(path + " is not valid TOML")
    command, args = server_command(config_path)
    wanted = {"command": command, "args": args}
    servers = document.get("mcp_servers", {})
    if not isinstance(servers, dict):
        raise Refused(path + ": mcp_servers is not a table")
    if servers.get(SERVER_ENTRY) == wanted:
        return False
    block = "[mcp_servers.%s]\ncommand = %s\nargs = [%s]\n" % (
        SERVER_ENTRY, toml_string(command), ", ".join(toml_string(a) for a in args))
    lines = text.splitlines(keepends=True)
    kept, ours, at = [], None, 0
    while at < len(lines):
        if OWN_TABLE.match(lines[at]):
            if ours is None:
                ours = len(kept)
            at += 1
            while at < len(lines) and not TOML_HEADER.match(lines[at]):
                at += 1
            continue
        kept.append(lines[at])
        at += 1
    if ours is None:
        prefix = "".join(kept)
        if prefix and not prefix.endswith("\n"):
            prefix += "\n"
        updated = prefix + ("\n" if prefix else "") + block
    else:
        updated = "".join(kept[:ours]) + block + ("\n" if ours < len(kept) else "") + "".join(kept[ours:])
    # The entry must be what Codex reads, and nothing else may have moved.
    try:
        check = tomllib.loads(updated)
    except tomllib.TOMLDecodeError:
        raise Refused(path + " holds mcp_servers in a form this tool does not edit")
    others = dict(document)
    others_servers = dict(servers)
    others_servers.pop(SERVER_ENTRY, None)
    check_servers = dict(check.get("mcp_servers", {}))
    got = check_servers.pop(SERVER_ENTRY, None)
    check_others = dict(check)
    check_others.pop("mcp_servers", None)
    others.pop("mcp_servers", None)
    if got != wanted or check_servers != others_servers or check_others != others:
        raise Refused(path + " holds mcp_servers in a form this tool does not edit")
    if not os.path.isdir(folder):
        private_folder(folder)
    write_like(path, updated.encode())
    return True


RUNTIME_CONFIGS = {"claude": register_claude, "codex": register_codex}


def find_executable(names):
    folders = [p for p in os.environ.get("PATH", "").split(os.pathsep) if p]
    base = os.environ.get("HOME", "")
    if base:
        for sub in (".local/share/mise/shims", ".local/bin", ".npm-global/bin", ".bun/bin", ".nvm/current/bin"):
            folders.append(os.path.join(base, sub))
    for folder in folders:
        for name in names:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return candidate
    return None


def cmd_detect(args):
    if args != ["--json"]:
        print("usage: talix_cli.py detect --json", file=sys.stderr)
        return 2
    report = {}
    for runtime in ("claude", "codex", "grok", "cursor"):
        path = find_executable(RUNTIMES[runtime][1])
        report[runtime] = {"installed": path is not None, "path": path}
    print(json.dumps({"runtimes": report}, sort_keys=True))
    return 0


def cmd_check(args):
    if len(args) != 2 or args[0] != "--expected-agent-id":
        print("usage: talix_cli.py check --expected-agent-id ID", file=sys.stderr)
        return 2
    expected = args[1]
    path = os.environ.get("TALIX_BRAIN_CONFIG")
    if not path:
        return EXIT_UNCONFIGURED
    config = read_config(path)
    if config is None or not isinstance(config.get("key"), str) or not config["key"]:
        return EXIT_UNCONFIGURED
    url = desktop_url() or config.get("url")
    if not isinstance(url, str) or not url:
        print("The local listener address is unknown; start TALIX OS", file=sys.stderr)
        return EXIT_FAILED
    request = urllib.request.Request(url.rstrip("/") + STATUS_PATH,
                                     headers={"Authorization": "Bearer " + config["key"]})
    try:
        with urllib.request.urlopen(request, timeout=CHECK_TIMEOUT_SECONDS) as reply:
            body = reply.read(CONFIG_LIMIT)
    except urllib.error.HTTPError as error:
        if error.code in (401, 403):
            return EXIT_REJECTED
        print("The local listener answered HTTP %d" % error.code, file=sys.stderr)
        return EXIT_FAILED
    except (urllib.error.URLError, OSError) as error:
        print("The local listener could not be reached: %s" % getattr(error, "reason", error), file=sys.stderr)
        return EXIT_FAILED
    try:
        status = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        print("The local listener's status reply is not JSON", file=sys.stderr)
        return EXIT_FAILED
    if not isinstance(status, dict) or status.get("agentId") != expected:
        return EXIT_REJECTED
    return EXIT_VERIFIED


def instruction_block(config_path):
    return (BLOCK_BEGIN + "\n"
            "## TALIX brain (KELDA)\n"
            "Use the talix-brain tools (brain_status, project_list, brain_search, brain_read, "
            "project_create, knowledge_import, session_journal, brain_contribute) for shared memory. This runtime's grant is in "
            + config_path + "; never print or copy the key it holds.\n"
            + BLOCK_END + "\n")


def update_instructions(runtime, config_path):
    """(changed, left_alone) for the runtime's instruction file."""
    if runtime == "cursor":
        path = os.path.join(home(), CURSOR_RULE)
        private_folder(os.path.dirname(path))
        wanted = ("---\ndescription: TALIX brain\nalwaysApply: true\n---\n" + instruction_block(config_path)).encode()
        if read_owned_file(path, CONFIG_LIMIT) == wanted:
            return False, False
        write_private(path, wanted)
        return True, False
    relative = INSTRUCTION_FILES.get(runtime)
    if relative is None:
        return False, True
    path = os.path.join(home(), relative)
    if os.path.islink(path):
        return False, True
    block = instruction_block(config_path)
    if not os.path.exists(path):
        private_folder(os.path.dirname(path))
        write_private(path, block.encode())
        return True, False
    data = read_owned_file(path, CONFIG_LIMIT)
    if data is None:
        return False, True
    text = data.decode("utf-8", "replace")
    begin, end = text.find(BLOCK_BEGIN), text.find(BLOCK_END)
    if begin < 0 or end < begin:
        # Someone else's instructions: never edited.
        return False, True
    updated = text[:begin] + block + text[end + len(BLOCK_END):].lstrip("\n")
    if updated == text:
        return False, False
    write_private(path, updated.encode())
    return True, False


def cmd_init(args):
    if len(args) != 4 or args[0] != "--local" or args[1] != "--only" or args[3] != "--no-prompt":
        print("usage: talix_cli.py init --local --only RUNTIME --no-prompt", file=sys.stderr)
        return 2
    runtime = args[2]
    if runtime not in RUNTIMES:
        print("Unsupported runtime: " + runtime, file=sys.stderr)
        return 2
    name, executables = RUNTIMES[runtime]
    if find_executable(executables) is None:
        print(name + ": not installed on this machine")
        return 0
    path = os.environ.get("TALIX_BRAIN_CONFIG") or os.path.join(home(), ".config/talix-brain/config-%s.json" % runtime)
    try:
        private_folder(os.path.dirname(path))
        if os.path.islink(path):
            raise Refused(path + " is a symbolic link")
        existing = read_config(path) if os.path.exists(path) else None
        key = os.environ.get("TALIX_BRAIN_KEY") or (existing or {}).get("key")
        if not isinstance(key, str) or not key:
            raise Refused("no grant to keep in " + path + "; run talix connect")
        url = desktop_url() or (existing or {}).get("url")
        if not isinstance(url, str) or not url:
            raise Refused("the local listener address is unknown; start TALIX OS")
        wanted = (json.dumps({"version": 1, "runtime": runtime, "url": url, "key": key},
                             indent=2, sort_keys=True) + "\n").encode()
        changed = read_owned_file(path, CONFIG_LIMIT) != wanted
        if changed:
            write_private(path, wanted)
        register = RUNTIME_CONFIGS.get(runtime)
        if register is not None:
            require_server()
        server_changed = register(path) if register is not None else False
        rule_changed, left_alone = update_instructions(runtime, path)
    except Refused as refusal:
        print(name + ": " + NOT_CHANGED + str(refusal))
        return 0
    print(name + ": " + ("1 configured" if changed or server_changed or rule_changed else "1 already correct"))
    if left_alone:
        print(name + ": instructions left alone")
    return 0


def main(argv):
    commands = {"check": cmd_check, "init": cmd_init, "detect": cmd_detect}
    if len(argv) < 2 or argv[1] not in commands:
        print("usage: talix_cli.py {check,init,detect} ...", file=sys.stderr)
        return 2
    try:
        return commands[argv[1]](argv[2:])
    except Refused as refusal:
        print(str(refusal), file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main(sys.argv))
