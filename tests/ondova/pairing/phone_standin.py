#!/usr/bin/env python3
"""A phone pairing with the desktop, written from the wire format alone: it
reads the deep link of the QR, makes its own key (Ed25519 or ES256 with DER
signatures), sends one consume request to the listener on loopback in the
form asked for (JSON, JSON with the code in the query, or the earlier
wrapped form), verifies the desktop's signed reply under the reply's own
peerDevice.publicKey, and signs a later sync request as the phone app does.

Usage: phone_standin.py <port> <qrPayloadText> <accountRef> <Ed25519|ES256> <json|query|wrapped>
Prints one JSON document: {"reply": ..., "request": {"headers", "body", "method", "path"}}.
Exits 1 with a message on stderr when the desktop's reply does not verify.

Usage: phone_standin.py verify-revocation <installation public key value> <revocation response>
Checks the revocation's trustRecordHash, receipt hash and receipt signature
under the installation's Ed25519 key; prints "verified" or exits 1.
"""
import base64
import hashlib
import http.client
import json
import sys
import urllib.parse
from datetime import datetime, timezone

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519


def canonical(value):
    # Members in byte order of their names, no white space, minimal escapes.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Key:
    def __init__(self, algorithm, key_id):
        self.algorithm = algorithm
        self.key_id = key_id
        if algorithm == "Ed25519":
            self.private = ed25519.Ed25519PrivateKey.generate()
            raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        else:
            self.private = ec.generate_private_key(ec.SECP256R1())
            raw = self.private.public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        self.record = {"algorithm": algorithm, "keyId": key_id, "value": b64url(raw),
                       "thumbprint": hashlib.sha256(raw).hexdigest()}

    def sign(self, value):
        data = canonical(value)
        if self.algorithm == "Ed25519":
            return b64url(self.private.sign(data))
        return b64url(self.private.sign(data, ec.ECDSA(hashes.SHA256())))


def verify_revocation(public_key_value, response_text):
    response = json.loads(response_text)
    record = response["record"]
    receipt = dict(response["receipt"])
    digest = receipt.pop("hash")
    signature = receipt.pop("signature")
    if receipt["trustRecordHash"] != hashlib.sha256(canonical(record)).hexdigest():
        sys.exit("trustRecordHash does not match the record")
    if digest != hashlib.sha256(canonical(receipt)).hexdigest():
        sys.exit("the receipt hash does not match the receipt")
    if signature["algorithm"] != "Ed25519":
        sys.exit("unexpected signature algorithm %r" % signature["algorithm"])
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(b64url_decode(public_key_value)).verify(
            b64url_decode(signature["value"]), canonical(receipt))
    except Exception as error:  # noqa: BLE001
        sys.exit("the revocation receipt does not verify: %r" % error)
    print("verified")


def main():
    if sys.argv[1] == "verify-revocation":
        verify_revocation(sys.argv[2], sys.argv[3])
        return
    port, qr_text, account_ref, algorithm, form = sys.argv[1:6]
    link = urllib.parse.urlsplit(qr_text)
    assert link.scheme == "ondova" and link.netloc == "pair" and link.path == "/talix", qr_text
    pairs = dict(urllib.parse.parse_qsl(link.query, keep_blank_values=True))
    assert pairs["protocolId"] == "corvantis.continuity.pairing.v1" and pairs["version"] == "1", pairs
    code = pairs["c"]
    suffix = algorithm.lower()
    key = Key(algorithm, "key.standin." + suffix)
    request = {
        "protocolId": "corvantis.continuity.pairing.v1",
        "version": 1,
        "messageType": "consumeRequest",
        "consumeId": "consume.standin." + suffix + "." + form,
        "accountRef": account_ref,
        "setupCode": code,
        "requestedAt": now_text(),
        "device": {"deviceId": "device.standin." + suffix, "product": "ondova", "kind": "phone",
                   "displayName": "Stand-in phone", "platform": "android", "publicKey": key.record},
        "runtime": {"runtimeId": "runtime.standin." + suffix, "runtimeKind": "ondova-android", "version": "2.0.1",
                    "agentIds": ["agent.standin"], "capabilities": ["sync.push", "sync.pull", "sync.ack"]},
        "requestedCapabilities": ["sync.push", "sync.pull"],
    }
    material = dict(request)
    material["challengeId"] = "challenge.standin"
    request["proof"] = {"algorithm": algorithm, "keyId": key.key_id, "challengeId": "challenge.standin",
                        "signature": key.sign(material)}
    target = "/v1/continuity/pairing/consume"
    body = dict(request)
    if form == "query":
        del body["setupCode"]
        target += "?" + urllib.parse.urlencode({"c": code})
    elif form == "wrapped":
        body["contract"] = body.pop("protocolId")
        body["contractVersion"] = body.pop("version")
        del body["messageType"]
        del body["setupCode"]
        body["pairing"] = {"setup_code": " " + code + " "}
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
    connection.request("POST", target, body=json.dumps(body, indent=1), headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    text = answer.read().decode("utf-8")
    if answer.status != 200:
        sys.exit("consume refused: %d %s" % (answer.status, text))
    reply = json.loads(text)
    signature = reply.pop("signature")
    peer = reply["peerDevice"]["publicKey"]
    raw = b64url_decode(peer["value"])
    assert peer["algorithm"] == "Ed25519" and hashlib.sha256(raw).hexdigest() == peer["thumbprint"], peer
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(raw).verify(b64url_decode(signature["value"]), canonical(reply))
    except Exception as error:  # noqa: BLE001
        sys.exit("the desktop's reply does not verify: %r" % error)
    assert signature["keyId"] == peer["keyId"], signature
    assert reply["setupCodeHash"] == hashlib.sha256(code.encode()).hexdigest()

    session = reply["session"]
    sync_body = {"accountRef": account_ref, "events": [], "note": "caf\u00e9"}
    headers = {
        "x-corvantis-account-ref": account_ref,
        "x-corvantis-session-id": session["sessionId"],
        "x-corvantis-key-id": key.key_id,
        "x-corvantis-request-id": "request.standin." + suffix,
        "x-corvantis-requested-at": now_text(),
    }
    signed = {
        "accountRef": account_ref,
        "bodyHash": hashlib.sha256(canonical(sync_body)).hexdigest(),
        "idempotencyKey": "push-1",
        "keyId": key.key_id,
        "method": "POST",
        "path": "/v1/continuity/sync/push",
        "requestId": headers["x-corvantis-request-id"],
        "requestedAt": headers["x-corvantis-requested-at"],
        "sessionId": session["sessionId"],
    }
    headers["x-corvantis-signature"] = key.sign(signed)
    headers["idempotency-key"] = " push-1 "
    reply["signature"] = signature
    print(json.dumps({"reply": reply, "request": {"headers": headers, "body": sync_body, "method": "POST",
                                                  "path": "/v1/continuity/sync/push"}}))


if __name__ == "__main__":
    main()
