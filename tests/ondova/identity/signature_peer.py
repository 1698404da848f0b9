#!/usr/bin/env python3
"""A phone's side of the installation signatures, written independently of
the desktop's code: its own canonical writer (the phone stand-in's), Ed25519
from a fixed seed and ES256 keys from python3-cryptography.

Prints one JSON document: the Ed25519 seed and public key, the ES256 public
point, and per value (sent as a text of the phone's own layout) the
canonical text the phone computed, its Ed25519 signature and its ES256
signature in DER and in the 64-byte r||s form.
"""
import base64
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ledger"))
from phone_standin import canonical, wire  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature  # noqa: E402

SEED = bytes(range(1, 33))

VALUES = [
    {},
    [],
    {"b": 1, "a": [3, 2, 1], "A": {"z": None, "y": True, "x": False}},
    {"ab": 1, "a": 2, "B": 3, "é": "ü", "": 0},
    {"text": "line\nfeed\ttab\u0001 / slash \u007f é 💡 \"quote\" \\back"},
    {"numbers": [1.0, 0.0, -0.0, 1e16, 1.5e-7, 0.00001, 123456789.125, -2, 18446744073709551615,
                 -9223372036854775808, 1e300, 2.5]},
    {"nested": {"z": [{"b": 2, "a": 1}], "a": {"d": {"c": {}}}}},
    {"responderDeviceId": "device.talix.desktop.0123456789abcdef0123456789abcdef", "ok": True},
]


P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P


def is_point(encoded):
    """RFC 8032 section 5.1.3: decoding of a point, by its own square root."""
    y = int.from_bytes(encoded, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return False
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return sign == 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * pow(2, (P - 1) // 4, P) % P
    return (x * x - x2) % P == 0


def encodings():
    """Point encodings to decode: small y with both signs, y near p, and
    pseudo-random bytes from a fixed seed."""
    out = []
    for y in list(range(0, 12)) + [P - 1, P, P + 1, 2**255 - 1]:
        for sign in (0, 1):
            out.append(((y % 2**255) | (sign << 255)).to_bytes(32, "little"))
    state = hashlib.sha256(b"ed25519 points").digest()
    for _ in range(64):
        state = hashlib.sha256(state).digest()
        out.append(state)
    return out


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def main():
    ed_key = ed25519.Ed25519PrivateKey.from_private_bytes(SEED)
    ed_public = ed_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    es_key = ec.generate_private_key(ec.SECP256R1())
    es_public = es_key.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)
    cases = []
    for value in VALUES:
        text = canonical(value)
        message = text.encode("utf-8")
        der = es_key.sign(message, ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        cases.append({
            "sent": wire(value),
            "canonical": text,
            "ed25519": b64url(ed_key.sign(message)),
            "es256Der": b64url(der),
            "es256Raw": b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big")),
        })
    json.dump({
        "seed": b64url(SEED),
        "ed25519PublicKey": b64url(ed_public),
        "es256PublicKey": b64url(es_public),
        "cases": cases,
        "points": [{"encoded": b64url(e), "isPoint": is_point(e)} for e in encodings()],
    }, sys.stdout)


if __name__ == "__main__":
    main()
