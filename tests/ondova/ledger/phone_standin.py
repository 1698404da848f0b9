#!/usr/bin/env python3
"""A phone as the desktop meets it on the continuity sync route: it builds
signed, hash-chained continuity envelopes and pushes with its own keys
(Ed25519, and ES256 with DER signatures) and its own canonical JSON writer,
written from the wire format's rules independently of the desktop's code.

Prints one JSON document: the two public keys, the pushes as the phone would
send them (whitespace, escapes and member orders of its own choosing), and
per envelope the content hash and the signed text the phone computed, plus a
table of one-member changes with the phone's hashes of each changed envelope.
"""
import base64
import copy
import json
import math
import sys
from decimal import Decimal

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
import hashlib


class Raw:
    """A number kept as the JSON text the phone sends (integers beyond 64 bits)."""

    def __init__(self, text):
        self.text = text


def number_text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if v == 0:
        return "-0.0" if math.copysign(1.0, v) < 0 else "0.0"
    sign = "-" if v < 0 else ""
    t = Decimal(repr(abs(v))).as_tuple()
    digits = "".join(str(d) for d in t.digits)
    first = t.exponent + len(digits) - 1  # exponent of the first significant digit
    digits = digits.rstrip("0") or "0"
    if -5 <= first <= 15:
        if first < 0:
            body = "0." + "0" * (-first - 1) + digits
        elif len(digits) <= first + 1:
            body = digits + "0" * (first + 1 - len(digits)) + ".0"
        else:
            body = digits[: first + 1] + "." + digits[first + 1 :]
    else:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        body += "e" + ("+" if first > 0 else "-") + str(abs(first))
    return sign + body


ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def string_text(s):
    out = ['"']
    for ch in s:
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Raw):
        # Beyond both 64-bit ranges: the reader holds a double.
        return number_text(float(v.text))
    if isinstance(v, (int, float)):
        return number_text(v)
    if isinstance(v, str):
        return string_text(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(string_text(k) + ":" + canonical(x) for k, x in items) + "}"


def wire(v, indent=0):
    """The phone's own way of sending a value: reversed member order, white
    space, every non-ASCII character as a \\u escape."""
    pad = "\n" + "  " * (indent + 1)
    if isinstance(v, Raw):
        return v.text
    if isinstance(v, dict):
        if not v:
            return "{ }"
        parts = [json.dumps(k) + " : " + wire(x, indent + 1) for k, x in reversed(list(v.items()))]
        return "{" + pad + ("," + pad).join(parts) + "\n" + "  " * indent + "}"
    if isinstance(v, list):
        return "[ " + " , ".join(wire(x, indent + 1) for x in v) + " ]"
    return json.dumps(v)


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def content_hash(env):
    rest = {k: x for k, x in env.items() if k not in ("integrity", "signature")}
    return sha256_hex(canonical(rest))


def signed_text(env):
    return canonical({k: x for k, x in env.items() if k != "signature"})


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def envelope(sequence, previous, algorithm):
    data = {
        "cardId": "card.%d" % sequence,
        "cardKind": "note",
        "text": "Gr\u00fc\u00dfe \u2028 / \t \"quoted\" \\ \x01",
        "\u00e9t\u00e9": [1, 1.5, -0.0, 1e21, 1e-7, 100.0, 0.1, 18446744073709551615, -9223372036854775808, Raw("18446744073709551616")],
        "Z": {"nested": {"b": None, "a": True, "\U0001f600": 1, "\ufb01": 2}},
        "signature": "inside data",
    }
    env = {
        "eventId": "event.phone.%d" % sequence,
        "streamId": "stream.phone",
        "streamSequence": sequence,
        "hlc": {"wallTime": "2026-03-01T10:15:02.417+01:00", "counter": sequence - 1, "nodeId": "node.phone"},
        "occurredAt": "2026-03-01T09:15:02Z",
        "entityId": "card.%d" % sequence,
        "revision": 1,
        "tombstone": False,
        "origin": {"accountRef": "account.42", "product": "ondova", "deviceId": "device.phone", "runtimeId": "runtime.phone"},
        "correlationId": "corr.phone",
        "causationId": "cause.phone.%d" % sequence,
        "payload": {"domain": "cards", "eventType": "card.upserted", "entityId": "card.%d" % sequence, "data": data},
        "integrity": {"hashAlgorithm": "sha256", "contentHash": "", "previousEventHash": previous},
        "signature": {"algorithm": algorithm, "keyId": "key.phone", "value": ""},
    }
    return env


def sign(env, key, algorithm):
    env["integrity"]["contentHash"] = content_hash(env)
    message = signed_text(env).encode("utf-8")
    if algorithm == "Ed25519":
        signature = key.sign(message)
    else:
        signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
    env["signature"]["value"] = b64url(signature)
    return env


def push(key, algorithm, count):
    events, cases = [], []
    previous = None
    for sequence in range(1, count + 1):
        env = sign(envelope(sequence, previous, algorithm), key, algorithm)
        previous = env["integrity"]["contentHash"]
        events.append(env)
        cases.append({"contentHash": env["integrity"]["contentHash"], "signedText": signed_text(env)})
    message = {
        "protocolId": "corvantis.continuity.sync.v1",
        "version": 1,
        "messageType": "push",
        "accountRef": "account.42",
        "requestId": "request.%s" % algorithm.lower(),
        "sourceDeviceId": "device.phone",
        "streamId": "stream.phone",
        "events": events,
        "unknownFromANewerPhone": {"deep": [[[{"x": 1}]]]},
    }
    return wire(message), cases


CHANGES = [
    # (path, new value, reaches the content hash, reaches the signed text)
    (["signature", "value"], "AAAA", False, False),
    (["signature", "keyId"], "key.other", False, False),
    (["integrity", "previousEventHash"], "b" * 64, False, True),
    (["integrity", "contentHash"], "c" * 64, False, True),
    (["payload", "data", "cardKind"], "notE", True, True),
    (["payload", "data", "signature"], "changed", True, True),
    (["tombstone"], True, True, True),
    (["hlc", "counter"], 7, True, True),
    (["occurredAt"], "2026-03-01T09:15:03Z", True, True),
    (["origin", "product"], "talix", True, True),
]


def main():
    ed_key = ed25519.Ed25519PrivateKey.generate()
    es_key = ec.generate_private_key(ec.SECP256R1())
    ed_push, ed_cases = push(ed_key, "Ed25519", 3)
    es_push, es_cases = push(es_key, "ES256", 3)
    base = sign(envelope(1, None, "Ed25519"), ed_key, "Ed25519")
    changes = []
    for path, value, flips_content, flips_signed in CHANGES:
        changed = copy.deepcopy(base)
        target = changed
        for step in path[:-1]:
            target = target[step]
        target[path[-1]] = value
        changes.append({
            "member": ".".join(path),
            "envelopeText": wire(changed),
            "contentHash": content_hash(changed),
            "signedText": signed_text(changed),
            "reachesContentHash": flips_content,
            "reachesSignedText": flips_signed,
        })
    out = {
        "ed25519PublicKey": ed_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex(),
        "es256PublicKey": es_key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex(),
        "pushes": [
            {"algorithm": "Ed25519", "bytes": ed_push, "events": ed_cases},
            {"algorithm": "ES256", "bytes": es_push, "events": es_cases},
        ],
        "base": {"envelopeText": wire(base), "contentHash": content_hash(base), "signedText": signed_text(base)},
        "changes": changes,
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
