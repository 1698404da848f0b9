#!/usr/bin/env python3
"""Writes approval tokens signed with a fresh Ed25519 key, as an independent
signer would make them, for the desktop's verifier to check. Prints one JSON
object: the key (base64url) and named tokens."""
import base64
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_padded(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode()


key = Ed25519PrivateKey.generate()
public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

HEADER = '{"alg":"EdDSA","typ":"JWT"}'
PREVIEW = "ab" * 32


def claims(**changes):
    body = {
        "aud": "talix-account-transfer",
        "exp": 1001,
        "iat": 900,
        "transferId": "aat_vector",
        "sourceAccountId": 7,
        "destinationAccountId": 9,
        "deviceId": "talix-os-desktop",
        "previewHash": PREVIEW,
    }
    body.update(changes)
    return json.dumps({k: v for k, v in body.items() if v is not None}, separators=(",", ":"))


def token(payload: str, header: str = HEADER, encode=b64url) -> str:
    signed = encode(header.encode()) + "." + encode(payload.encode())
    return signed + "." + encode(key.sign(signed.encode()))


def signed_over_padded(payload: str) -> str:
    # The signature covers padded segments while the token carries unpadded ones.
    padded = b64url_padded(HEADER.encode()) + "." + b64url_padded(payload.encode())
    plain = b64url(HEADER.encode()) + "." + b64url(payload.encode())
    return plain + "." + b64url(key.sign(padded.encode()))


tokens = {
    "valid": token(claims()),
    "header_reordered": token(claims(), header='{"typ":"JWT","alg":"EdDSA"}'),
    "header_with_kid": token(claims(), header='{"alg":"EdDSA","typ":"JWT","kid":"k1"}'),
    "header_alg_ed25519": token(claims(), header='{"alg":"Ed25519","typ":"JWT"}'),
    "header_typ_lower": token(claims(), header='{"alg":"EdDSA","typ":"jwt"}'),
    "padded_segments": token(claims(), encode=b64url_padded),
    "signed_over_padded": signed_over_padded(claims()),
    "aud_list": token(claims(aud=["talix-account-transfer"])),
    "aud_missing": token(claims(aud=None)),
    "exp_equal_now": token(claims(exp=1000)),
    "exp_float": token(claims().replace('"exp":1001', '"exp":1001.0')),
    "exp_string": token(claims(exp="1001")),
    "source_as_string": token(claims(sourceAccountId="7")),
    "source_as_float": token(claims().replace('"sourceAccountId":7', '"sourceAccountId":7.0')),
    "source_as_float_text": token(claims(sourceAccountId="7.0")),
    "source_leading_zero": token(claims(sourceAccountId="07")),
    "transfer_and_device_wrong": token(claims(transferId="aat_other", deviceId="other-desktop")),
    "preview_wrong": token(claims(previewHash="cd" * 32)),
}

json.dump({"publicKey": b64url(public), "tokens": tokens}, sys.stdout)
