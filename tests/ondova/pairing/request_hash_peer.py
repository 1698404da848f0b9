#!/usr/bin/env python3
"""The phone's side of a signed request's two hashes, written from the wire
format alone: the body hash of the signed material and the replay hash
("logical-v2:" + SHA-256 of the logical record), for request bodies whose one
member "value" is spelled by each literal below.

The phone reads JSON text as the continuity peers do: an integer literal is
an integer while it fits unsigned or signed 64 bits and a double beyond them,
"-0" is the double negative zero, every fraction or exponent a double, and a
repeated member keeps its last value. Numbers are written by the canonical
writer of tests/ondova/ledger/phone_standin.py (shortest digits, "1e+16").

Prints one JSON array: per literal its text, the body text sent, the
canonical body, the body hash and the replay hash.
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ledger"))
from phone_standin import canonical  # noqa: E402

LITERALS = [
    "0", "1", "-1", "9223372036854775807", "9223372036854775808", "18446744073709551615",
    "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "99999999999999999999",
    "123456789012345678901234567890", "-123456789012345678901234567890", "100000000000000000000000",
    "-0", "-0.0", "0.0", "1.0", "1e0", "100", "100.0", "2.5", "0.1", "1e15", "1e16", "1E16", "1e+16",
    "1.5e16", "1e21", "1e-5", "0.00001", "1e-6", "0.000001", "1.25e-7", "5e-324", "4.9e-324",
    "1.7976931348623157e308", "123456.789", "-2.5e-10", "18446744073709551616.0",
    '"\\u0001 \\n\\t \\" \\\\ / \\u00e9 \\ud83d\\udca1 \\u007f"',
    '{"b": 18446744073709551616, "a": -0, "A": 1e16, "\\u00e9": 1, "ab": 2}',
    '{"x": 1, "x": 18446744073709551616}',
]

SESSION = "session.continuity.vectors"
KEY_ID = "key.phone.vectors"
REQUEST_ID = "request.vectors"
PATH = "/v1/continuity/sync/push"
IDEMPOTENCY = "idem-vectors"


def read_int(text):
    value = int(text)
    if text.startswith("-"):
        if value == 0:
            return -0.0
        return value if value >= -(2 ** 63) else float(text)
    return value if value < 2 ** 64 else float(text)


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def main():
    out = []
    for literal in LITERALS:
        body_text = '{"accountRef": "account.42", "value": ' + literal + "}"
        body = json.loads(body_text, parse_int=read_int)
        canonical_body = canonical(body)
        logical = {"body": body, "idempotencyKey": IDEMPOTENCY, "keyId": KEY_ID, "method": "POST", "path": PATH,
                   "requestId": REQUEST_ID, "sessionId": SESSION, "version": 2}
        out.append({"literal": literal, "body": body_text, "canonical": canonical_body,
                    "bodyHash": sha256_hex(canonical_body),
                    "replayHash": "logical-v2:" + sha256_hex(canonical(logical))})
    json.dump(out, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
