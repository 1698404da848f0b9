#!/usr/bin/env python3
"""Kelda setup tool: connects agent runtimes to the TALIX OS local brain.

The desktop runs it with python3 and one of three command lines:

  check --expected-agent-id ID   verifies the grant in $TALIX_BRAIN_CONFIG
                                 against the local listener; exit 0 verified,
                                 4 rejected, 5 unconfigured, 3 on any failure
  init --local --only RUNTIME --no-prompt
                                 writes the runtime's brain configuration
                                 (key from $TALIX_BRAIN_KEY, else the one kept
                                 in the file) and its instruction file
  detect --json                  prints which runtimes are installed

Standard library only. The brain configuration holds the node key, so it is
written owner-only (0600) inside an owner-only folder (0700), and a symbolic
link in its place is refused rather than followed.
"""

import json
import os
import stat
import sys
import tempfile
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


def write_private(path, data):
    """Replaces `path` atomically with an owner-only file."""
    folder = os.path.dirname(path) or "."
    if os.path.islink(path):
        raise Refused(path + " is a symbolic link")
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        os.fchmod(fd, 0o600)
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
            "Use the talix-brain tools for shared memory. This runtime's grant is in "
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
        rule_changed, left_alone = update_instructions(runtime, path)
    except Refused as refusal:
        print(name + ": " + NOT_CHANGED + str(refusal))
        return 0
    print(name + ": " + ("1 configured" if changed or rule_changed else "1 already correct"))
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
