import calendar, datetime, errno, fcntl, glob, http.client, json, math, os, re, select, shutil, signal, sqlite3, ssl, stat, subprocess, sys, tempfile, time, urllib.parse, uuid

NAMES = ("Claude", "Codex", "Grok", "Cursor")
SOURCES = ("Codex local snapshot", "Grok CLI billing log", "Claude Code usage report", "Cursor account API", "fixture")
FRESH_SECONDS = 900
MAX_AGE_SECONDS = 86400
MAX_WINDOWS = 4
MAX_BYTES = 65536
GROK_MARK = "billing: fetched credits config"
CURSOR_PATH = "/aiserver.v1.DashboardService/GetCurrentPeriodUsage"
CURSOR_DEFAULT_URL = "https://api2.cursor.sh"


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def row(d):
    if not isinstance(d, dict):
        return None
    label = d.get("label")
    used = d.get("used_percent")
    seen = d.get("observed_at")
    resets = d.get("resets_at")
    source = d.get("source")
    minutes = d.get("window_minutes")
    if not isinstance(label, str) or len(label) > 40:
        return None
    if not is_num(used) or used < 0 or used > 100:
        return None
    if not is_num(seen):
        return None
    if resets is not None and not is_num(resets):
        return None
    if source not in SOURCES:
        return None
    return {"label": label, "used_percent": used, "observed_at": seen, "resets_at": resets,
            "source": source, "window_minutes": minutes if is_num(minutes) and minutes > 0 else None}


def home():
    return os.path.expanduser("~")


def state_folder():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(home(), ".local", "state")
    return os.path.join(base, "talix-os")


def snapshot_path():
    return os.path.join(state_folder(), "runtime-usage.json")


def lock_path():
    return os.path.splitext(snapshot_path())[0] + ".lock"


def unsafe_snapshot():
    return os.path.islink(state_folder()) or os.path.islink(snapshot_path())


def read_limited_json(path):
    with open(path, "rb") as f:
        data = f.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise ValueError("too large")
    return json.loads(data.decode("utf-8"))


def read_object(path):
    try:
        value = read_limited_json(path)
    except Exception:
        return {}
    return value if isinstance(value, dict) else {}


def parse_time(text):
    if not isinstance(text, str):
        return None
    try:
        t = text[:-1] + "+00:00" if text.endswith("Z") else text
        d = datetime.datetime.fromisoformat(t)
        return d.timestamp()
    except Exception:
        return None


def finite_values(items, key):
    return [i.get(key) for i in items if isinstance(i, dict) and is_num(i.get(key))]


def merge_rows(existing, observed):
    out = dict(existing) if isinstance(existing, dict) else {}
    for name in NAMES:
        incoming = observed.get(name) if isinstance(observed, dict) else None
        if not isinstance(incoming, list) or not incoming:
            continue
        stored = out.get(name) if isinstance(out.get(name), list) else []
        newest_stored = max(finite_values(stored, "observed_at"), default=0)
        oldest_incoming = min(finite_values(incoming, "observed_at"), default=0)
        if oldest_incoming >= newest_stored:
            out[name] = incoming[:MAX_WINDOWS]
    return out


def tail_lines(path, limit):
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        f.seek(max(0, size - limit))
        data = f.read(limit)
    return data.decode("utf-8", "replace").splitlines()


def number_text(v):
    return "%g" % v


def codex_label(minutes, key):
    if is_num(minutes) and minutes >= 1440:
        return number_text(minutes / 1440) + "d"
    if is_num(minutes):
        return str(minutes) + "m"
    return key


def codex_rows(now):
    base = os.path.join(home(), ".codex", "sessions")
    files = []
    for back in range(3):
        day = datetime.datetime.fromtimestamp(now, datetime.timezone.utc) - datetime.timedelta(days=back)
        files += glob.glob(os.path.join(base, day.strftime("%Y"), day.strftime("%m"), day.strftime("%d"), "*.jsonl"))

    def mtime(p):
        try:
            return os.stat(p).st_mtime
        except OSError:
            return 0
    files.sort(key=mtime, reverse=True)
    best = []
    for path in files[:8]:
        try:
            lines = tail_lines(path, 2000000)
        except OSError:
            continue
        for line in reversed(lines):
            try:
                item = json.loads(line)
                payload = item["payload"]
                if payload.get("type") != "token_count":
                    continue
                limits = payload.get("rate_limits") or {}
                if not isinstance(limits, dict) or limits.get("limit_id") not in (None, "codex"):
                    continue
                seen = parse_time(item.get("timestamp"))
                rows = []
                for key in ("primary", "secondary"):
                    quota = limits.get(key)
                    if not isinstance(quota, dict):
                        continue
                    minutes = quota.get("window_minutes")
                    r = row({"label": codex_label(minutes, key), "used_percent": quota.get("used_percent"),
                             "observed_at": seen, "resets_at": quota.get("resets_at"),
                             "source": "Codex local snapshot", "window_minutes": minutes})
                    if r:
                        rows.append(r)
            except Exception:
                continue
            if rows:
                if not best or rows[0]["observed_at"] > best[0]["observed_at"]:
                    best = rows
                break
    return best


def grok_log_rows():
    try:
        lines = tail_lines(os.path.join(home(), ".grok", "logs", "unified.jsonl"), 524288)
    except OSError:
        return []
    for line in reversed(lines):
        if GROK_MARK not in line:
            continue
        try:
            item = json.loads(line)
            if not isinstance(item, dict) or item.get("msg") != GROK_MARK:
                continue
            config = item["ctx"]["config"]
            period = config.get("currentPeriod") or {}
            used = config.get("creditUsagePercent", 0)
            reset = parse_time(period.get("end") or config.get("billingPeriodEnd"))
            weekly = str(period.get("type", "")).endswith("WEEKLY")
            r = row({"label": "7d" if weekly else "period", "used_percent": used, "observed_at": item.get("ts"),
                     "resets_at": reset, "source": "Grok CLI billing log", "window_minutes": 10080 if weekly else None})
        except Exception:
            continue
        return [r] if r else []
    return []


def find_executable(name):
    for folder in (os.path.join(home(), ".local", "bin"), os.path.join(home(), ".npm-global", "bin")):
        p = os.path.join(folder, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return shutil.which(name)


def stop_group(pid):
    def wait(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                return True
            if done:
                return True
            time.sleep(0.05)
        return False
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return
    except ChildProcessError:
        return
    for sig, seconds in ((signal.SIGTERM, 2), (signal.SIGKILL, 1)):
        try:
            os.killpg(pid, sig)
        except OSError:
            pass
        if wait(seconds):
            return


def grok_probe(now):
    exe = find_executable("grok")
    if not exe:
        return []
    try:
        import pty
    except ImportError:
        return []
    session = str(uuid.uuid4())
    sock = os.path.join(state_folder(), "grok-usage-%d.sock" % os.getpid())
    start = now - 2
    # A private working folder: a shared one such as /tmp could hold another
    # user's files that the tool would read as project settings.
    work = tempfile.mkdtemp(prefix="talix-grok-usage-")
    pid, fd = -1, -1
    try:
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.setpgid(0, 0)
            except OSError:
                pass
            try:
                os.chdir(work)
                os.execv(exe, [exe, "--no-alt-screen", "--leader-socket", sock, "--session-id", session])
            finally:
                os._exit(127)
        end = time.monotonic() + 25
        while time.monotonic() < end:
            try:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready and not os.read(fd, 4096):
                    pass
            except OSError:
                pass
            rows = grok_log_rows()
            if rows and rows[0]["observed_at"] >= start:
                return rows
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done:
                pid = -1
                break
        return []
    except Exception:
        return []
    finally:
        if pid > 0:
            stop_group(pid)
        if fd >= 0:
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.unlink(sock)
        except OSError:
            pass
        sessions = os.path.realpath(os.path.join(home(), ".grok", "sessions"))
        folder = os.path.realpath(os.path.join(sessions, urllib.parse.quote(work, safe=""), session))
        if folder.startswith(sessions + os.sep):
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


MONTHS = {m: i for i, m in enumerate(calendar.month_abbr) if m}
CLAUDE_LINE = re.compile(r"^Current (session|week)(?: \(([^)]*)\))?:\s*(\d{1,3})% used(?:\s*·\s*resets\s*(.+?))?\s*$")
CLAUDE_RESET = re.compile(r"^([A-Z][a-z]{2}) (\d{1,2}), (\d{1,2})(?::(\d{2}))?(am|pm)(?: \(([^)]+)\))?$")


def claude_reset(text, now):
    if not text:
        return None
    m = CLAUDE_RESET.fullmatch(text)
    if not m or m.group(1) not in MONTHS:
        return None
    try:
        if m.group(6):
            import zoneinfo
            zone = zoneinfo.ZoneInfo(m.group(6))
        else:
            zone = datetime.timezone.utc
        year = datetime.datetime.fromtimestamp(now, zone).year
        hour = int(m.group(3)) % 12 + (12 if m.group(5) == "pm" else 0)
        minute = int(m.group(4) or 0)
        at = datetime.datetime(year, MONTHS[m.group(1)], int(m.group(2)), hour, minute, tzinfo=zone).timestamp()
        if at < now - 86400:
            at = datetime.datetime(year + 1, MONTHS[m.group(1)], int(m.group(2)), hour, minute, tzinfo=zone).timestamp()
        return at
    except Exception:
        return None


def claude_rows_from(text, now):
    rows = []
    for line in text.splitlines():
        m = CLAUDE_LINE.match(line)
        if not m:
            continue
        if m.group(1) == "session":
            label, minutes = "5h", 300
        else:
            scope = m.group(2)
            label = "7d" if scope is None or scope == "all models" else ("7d " + scope)[:40]
            minutes = 10080
        r = row({"label": label, "used_percent": int(m.group(3)), "observed_at": now,
                 "resets_at": claude_reset(m.group(4), now), "source": "Claude Code usage report",
                 "window_minutes": minutes})
        if r:
            rows.append(r)
    return rows


def claude_probe(now):
    exe = find_executable("claude")
    if not exe:
        return []
    try:
        done = subprocess.run([exe, "-p", "/usage", "--output-format", "json", "--tools", "", "--no-session-persistence"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=25, start_new_session=True)
        if done.returncode != 0:
            return []
        text = done.stdout.decode("utf-8", "replace")
        if len(text) > MAX_BYTES:
            return []
        result = json.loads(text).get("result")
        return claude_rows_from(result, now) if isinstance(result, str) else []
    except Exception:
        return []


def cursor_origin():
    url = urllib.parse.urlsplit(os.environ.get("TALIX_CURSOR_URL") or CURSOR_DEFAULT_URL)
    if url.scheme == "https":
        return url
    if url.scheme == "http" and url.hostname in ("127.0.0.1", "localhost", "::1"):
        return url
    raise ValueError("unsupported origin")


def cursor_token():
    uid = os.getuid()
    folder = os.path.join(home(), ".config", "Cursor")
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != uid or info.st_mode & 0o077:
        return None
    db = os.path.join(folder, "User", "globalStorage", "state.vscdb")
    info = os.lstat(db)
    if stat.S_ISLNK(info.st_mode) or info.st_uid != uid:
        return None
    conn = sqlite3.connect("file:" + urllib.parse.quote(db) + "?mode=ro", uri=True, timeout=2)
    try:
        found = conn.execute("SELECT value FROM ItemTable WHERE key=?", ("cursorAuth/accessToken",)).fetchone()
    finally:
        conn.close()
    token = found[0] if found else None
    if not isinstance(token, str) or not token or "\r" in token or "\n" in token:
        return None
    return token


def cursor_rows(now):
    try:
        token = cursor_token()
        if not token:
            return []
        url = cursor_origin()
        if url.scheme == "https":
            context = ssl.create_default_context()
            ca = os.environ.get("TALIX_CURSOR_CA_FILE")
            if ca:
                context.load_verify_locations(cafile=ca)
            conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=20, context=context)
        else:
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
        try:
            conn.request("POST", CURSOR_PATH, body=b"{}", headers={
                "Authorization": "Bearer " + token, "Content-Type": "application/json",
                "Connect-Protocol-Version": "1"})
            answer = conn.getresponse()
            # http.client never follows a redirect; anything but 200 gives no rows.
            if answer.status != 200:
                return []
            body = answer.read(MAX_BYTES + 1)
        finally:
            conn.close()
        del token
        if len(body) > MAX_BYTES:
            return []
        data = json.loads(body.decode("utf-8"))
        if not isinstance(data, dict) or data.get("enabled") is not True:
            return []
        start, end = data.get("billingCycleStart"), data.get("billingCycleEnd")
        if not is_num(start) or not is_num(end) or not (0 < start / 1000 <= now < end / 1000):
            return []
        plan = data.get("planUsage") or {}
        if not isinstance(plan, dict):
            return []
        rows = []
        for key, label in (("autoPercentUsed", "Cursor Models"), ("apiPercentUsed", "Other Models")):
            v = plan.get(key)
            used = min(v, 100) if is_num(v) and v >= 0 else None
            r = row({"label": label, "used_percent": used, "observed_at": now, "resets_at": end / 1000,
                     "source": "Cursor account API", "window_minutes": (end - start) / 60000})
            if not r:
                return []
            rows.append(r)
        return rows
    except Exception:
        return []


def window(r, now):
    age = max(0, now - r["observed_at"])
    expired = r["resets_at"] is not None and r["resets_at"] <= now
    if r["observed_at"] > now + 5 or age > MAX_AGE_SECONDS or expired:
        fresh = "unavailable"
    elif age > FRESH_SECONDS:
        fresh = "stale"
    else:
        fresh = "fresh"
    out = dict(r)
    out["remaining_percent"] = 100 - r["used_percent"]
    out["freshness"] = fresh
    out["scope"] = "model" if r["label"].startswith("7d ") else "general"
    out["age_seconds"] = int(round(age))
    out["issue"] = "reset_expired" if expired else None
    return out


def normalize(raw, now):
    runtimes = {}
    for name in NAMES:
        candidates = raw.get(name, []) if isinstance(raw, dict) else []
        # A member that is not an array is one invalid candidate, whatever it holds.
        invalid = not isinstance(candidates, list)
        if invalid:
            candidates = []
        windows = []
        for c in candidates[:MAX_WINDOWS]:
            r = row(c)
            if r is None:
                invalid = True
                continue
            windows.append(window(r, now))
        general = [w for w in windows if w["scope"] == "general"]
        fresh = bool(general) and not invalid and all(w["freshness"] == "fresh" for w in general)
        tightest = min((w["remaining_percent"] for w in general), default=None)
        if not fresh:
            availability = "unknown"
        elif tightest == 0:
            availability = "exhausted"
        elif tightest <= 20:
            availability = "constrained"
        else:
            availability = "available"
        if invalid:
            reason = "invalid_window"
        elif name == "Cursor" and not windows:
            reason = "cursor_usage_unavailable"
        elif not windows:
            reason = "no_observation"
        elif not general:
            reason = "model_only_observation"
        elif not fresh:
            reason = "stale_observation"
        else:
            reason = None
        runtimes[name] = {"windows": windows, "tightest_remaining_percent": tightest, "availability": availability,
                          "freshness": "fresh" if fresh else ("stale" if windows else "unknown"), "reason": reason}
    return {"observed_at": now, "runtimes": runtimes}


def read_snapshot(now):
    if unsafe_snapshot():
        return normalize({}, now)
    return normalize(read_object(snapshot_path()), now)


def next_state(previous, rows, now):
    if rows:
        return {"failures": 0, "retry_after": now + 600}
    count = previous.get("failures") if isinstance(previous, dict) else 0
    count = max(0, int(count)) if is_num(count) else 0
    failures = min(5, count + 1)
    return {"failures": failures, "retry_after": now + min(3600, 300 * 2 ** failures)}


def write_snapshot(folder, out):
    fd, temp = tempfile.mkstemp(prefix=".usage-", dir=folder)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(out, f, allow_nan=False)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, 0o600)
        os.replace(temp, snapshot_path())
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def collect(now, probes):
    if unsafe_snapshot():
        raise RuntimeError("unsafe_snapshot_path")
    folder = state_folder()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    with open(lock_path(), "a") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        os.chmod(lock_path(), 0o600)
        old = read_object(snapshot_path())
        snap = merge_rows(old, {"Codex": codex_rows(now), "Grok": grok_log_rows()})
        states = snap.get("_refresh") if isinstance(snap.get("_refresh"), dict) else {}
        refresh = {}
        for name, probe, age_limit in (("Claude", probes["Claude"], 600), ("Grok", probes["Grok"], 900),
                                        ("Cursor", probes["Cursor"], 600)):
            stored = snap.get(name) if isinstance(snap.get(name), list) else []
            oldest = min((i.get("observed_at") if isinstance(i, dict) and is_num(i.get("observed_at")) else 0
                          for i in stored), default=0)
            state = states.get(name) if isinstance(states.get(name), dict) else {}
            retry_after = state.get("retry_after") if is_num(state.get("retry_after")) else 0
            if now >= retry_after and (not stored or now - oldest > age_limit):
                rows = probe(now)
                if rows:
                    snap[name] = rows[:MAX_WINDOWS]
                state = next_state(state, rows, now)
            if state:
                refresh[name] = state
        out = {name: (snap.get(name) if isinstance(snap.get(name), list) else []) for name in NAMES}
        out["_refresh"] = refresh
        # A snapshot that already holds exactly these rows is left as it is.
        if out != old:
            write_snapshot(folder, out)
    return read_snapshot(now)


def main(argv):
    now = time.time()
    args = list(argv)
    refresh = "--refresh" in args
    merge = "--merge" in args
    given = None
    if "--now" in args:
        now = float(args[args.index("--now") + 1])
    if "--input" in args:
        given = args[args.index("--input") + 1]
    try:
        if given is not None:
            raw = read_limited_json(given)
            if merge:
                raw = merge_rows(raw.get("existing"), raw.get("observed"))
            report = normalize(raw, now)
        elif refresh:
            report = collect(now, {"Claude": claude_probe, "Grok": grok_probe, "Cursor": cursor_rows})
        else:
            report = read_snapshot(now)
    except Exception as error:
        sys.stderr.write(str(error) if str(error) == "unsafe_snapshot_path" else "collector failed")
        sys.stderr.write("\n")
        return 1
    sys.stdout.write(json.dumps(report, allow_nan=False, ensure_ascii=False) + "\n")
    return 0


sys.exit(main(sys.argv[1:]))
