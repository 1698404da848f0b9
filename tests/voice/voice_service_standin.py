#!/usr/bin/python3
"""A local voice service for the voice tests, speaking its wire format on
127.0.0.1: GET /health (the JSON of the health file, re-read per request),
POST /speak and GET /ack (WAV from espeak-ng), POST /transcribe (16-bit mono
PCM WAV through pocketsphinx, 400 otherwise), and the listening endpoints.
The script file (argv[2], JSON, re-read per request) may name per-path
replies: {"status": {"/speak": 404}, "slow": ["/health"], "empty": [...],
"oversized": [...]}. Every request is logged as a JSON line (method, path,
"X-Speaking", content type, body size and, for frames, whether another
frame of its session was still being answered). Prints the port on its
first line; runs until killed.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

HEALTH_FILE = sys.argv[1]
SCRIPT_FILE = sys.argv[2]
LOG_FILE = sys.argv[3]
SESSIONS = {}
# Sessions with a frames request being answered, to tell overlapping frames.
IN_FLIGHT = set()
IN_FLIGHT_LOCK = threading.Lock()


def read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def espeak(text, speed=1.0):
    with tempfile.NamedTemporaryFile(suffix=".wav") as out:
        subprocess.run(["espeak-ng", "-s", str(int(175 * speed)), "-w", out.name, "--", text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return open(out.name, "rb").read()


def recognise(wav_bytes):
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.wav")
        resampled = os.path.join(folder, "16k.wav")
        with open(source, "wb") as f:
            f.write(wav_bytes)
        subprocess.run(["sox", source, "-r", "16000", "-c", "1", "-b", "16", resampled], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        done = subprocess.run(["pocketsphinx_continuous", "-infile", resampled, "-logfn", "/dev/null"],
                              capture_output=True, text=True, check=True)
        return " ".join(line.strip() for line in done.stdout.splitlines() if line.strip())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def scripted(self, path, body=b"", overlapped=False):
        script = read_json(SCRIPT_FILE, {})
        with open(LOG_FILE, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "speaking": self.headers.get("X-Speaking"),
                                  "content_type": self.headers.get("Content-Type"),
                                  "bytes": len(body), "overlapped": overlapped}) + "\n")
        if path in script.get("slow", []):
            time.sleep(5)
        if path in script.get("status", {}):
            self.reply(int(script["status"][path]))
            return True
        if path in script.get("empty", []):
            self.reply(200, b"", "audio/wav")
            return True
        if path in script.get("oversized", []):
            self.reply(200, b"\0" * (12582912 + 1), "audio/wav")
            return True
        return False

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        url = urlparse(self.path)
        if self.scripted(url.path):
            return
        if url.path == "/health":
            self.reply(200, json.dumps(read_json(HEALTH_FILE, {})).encode())
        elif url.path == "/ack":
            query = parse_qs(url.query)
            self.reply(200, espeak(query.get("intent", ["okay"])[0]), "audio/wav")
        else:
            self.reply(404)

    def do_POST(self):
        url = urlparse(self.path)
        body = self.body()
        parts = url.path.strip("/").split("/")
        frames = len(parts) == 3 and parts[0] == "listen" and parts[2] == "frames"
        overlapped = False
        if frames:
            with IN_FLIGHT_LOCK:
                overlapped = parts[1] in IN_FLIGHT
                IN_FLIGHT.add(parts[1])
        try:
            self.answer_post(url, parts, body, overlapped)
        finally:
            if frames and not overlapped:
                with IN_FLIGHT_LOCK:
                    IN_FLIGHT.discard(parts[1])

    def answer_post(self, url, parts, body, overlapped):
        if self.scripted(url.path, body, overlapped):
            return
        if url.path == "/speak":
            request = json.loads(body)
            if list(request) != ["speed", "text", "voice_id"]:
                self.reply(400)
                return
            self.reply(200, espeak(request["text"], request["speed"]), "audio/wav")
        elif url.path == "/transcribe":
            try:
                with wave.open(__import__("io").BytesIO(body)) as w:
                    if w.getsampwidth() != 2 or w.getnchannels() != 1:
                        raise ValueError("not 16-bit mono")
            except (wave.Error, ValueError, EOFError):
                self.reply(400)
                return
            self.reply(200, json.dumps({"text": "  " + recognise(body) + "  ", "language": "en"}).encode())
        elif url.path == "/listen/start":
            session = "s%d" % (len(SESSIONS) + 1)
            SESSIONS[session] = 0
            self.reply(200, json.dumps({"sessionId": session, "keyword": "velmarr", "sampleRate": 16000,
                                        "finalPass": "local"}).encode())
        elif len(parts) == 3 and parts[0] == "listen" and parts[2] == "frames":
            if parts[1] not in SESSIONS:
                self.reply(404)
                return
            SESSIONS[parts[1]] += 1
            event = {"type": "speech" if self.headers.get("X-Speaking") == "1" else "silence",
                     "t": SESSIONS[parts[1]], "text": str(len(body))}
            self.reply(200, json.dumps({"events": [event], "state": "listening"}).encode())
        elif len(parts) == 3 and parts[0] == "listen" and parts[2] == "stop":
            self.reply(200 if SESSIONS.pop(parts[1], None) is not None else 404)
        else:
            self.reply(404)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
