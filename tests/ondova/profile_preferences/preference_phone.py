#!/usr/bin/env python3
"""Two phones' side of the voice preference exchange, written from the wire
format alone.

Usage: preference_phone.py records <accountRef>
Prints {"bodies": [...], "orders": [...], "winners": {agentId: recordId}}:
one exchange body per record (each from the phone that made it, named in the
extra member "device", which the desktop ignores), every order in which to
send them, and the winner per agent by the phone's own reading of the merge
order (greater revision, then greater origin device id, then greater record
id, texts compared as UTF-8 bytes).

Usage: preference_phone.py verify <installation public key> <reply file> <winners>
Checks the desktop's signed exchange reply: its members, the records' form,
the winners, and the Ed25519 signature over the canonical JSON of the reply
without "signature". Prints "verified" or exits 1.
"""
import base64
import itertools
import json
import sys

from cryptography.hazmat.primitives.asymmetric import ed25519

PROTOCOL = "talix.profile-preferences.v1"
PHONE_ONE = "device.ondova.phone.one"
PHONE_TWO = "device.ondova.phone.two"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def preferences(name, route):
    return {"voiceChoice": "System default", "elevenLabsVoiceId": "v-" + name, "elevenLabsVoiceName": name,
            "elevenLabsVoiceSource": "Byok", "textToSpeechProvider": "ElevenLabs", "voiceRoute": route,
            "premiumVoicePreferences": {"OpenAI": {"voiceId": "alloy", "voiceName": "Alloy"}}}


def records():
    # Equal revisions from both phones, a later and an earlier revision, and a
    # second agent sent in the array form.
    return [
        {"recordId": "profile.one.a", "agentId": "agent.main", "revision": 2, "originDeviceId": PHONE_ONE,
         "voicePreferences": preferences("Ana", "Premium")},
        {"recordId": "profile.two.a", "agentId": "agent.main", "revision": 2, "originDeviceId": PHONE_TWO,
         "voicePreferences": preferences("B\u00e9a", None)},
        {"recordId": "profile.one.b", "agentId": "agent.main", "revision": 1, "originDeviceId": PHONE_ONE,
         "voicePreferences": preferences("Cy", "Local")},
        ["profile.two.c", "velmarr", 4, PHONE_TWO, ["Echo", "", "", "Managed", "", None, {}]],
        {"recordId": "profile.one.c", "agentId": "velmarr", "revision": 4, "originDeviceId": PHONE_ONE,
         "voicePreferences": {"voiceChoice": "Dee", "elevenLabsVoiceId": "", "elevenLabsVoiceName": "",
                              "elevenLabsVoiceSource": "Managed", "textToSpeechProvider": "",
                              "premiumVoicePreferences": {}}},
    ]


def fields(record):
    if isinstance(record, list):
        return {"recordId": record[0], "agentId": record[1], "revision": record[2], "originDeviceId": record[3]}
    return record


def key(record):
    r = fields(record)
    return (r["revision"], r["originDeviceId"].encode("utf-8"), r["recordId"].encode("utf-8"))


def make_records(account_ref):
    all_records = records()
    bodies = []
    for i, record in enumerate(all_records):
        bodies.append({"protocolId": PROTOCOL, "accountRef": account_ref, "requestId": "request.phone.%d" % i,
                       "records": [record], "acknowledgedRecordIds": [], "device": fields(record)["originDeviceId"]})
    winners = {}
    for record in all_records:
        agent = fields(record)["agentId"]
        if agent not in winners or key(record) > key(winners[agent]):
            winners[agent] = record
    print(json.dumps({"bodies": bodies,
                      "orders": [list(p) for p in itertools.permutations(range(len(all_records)))],
                      "winners": {agent: fields(r)["recordId"] for agent, r in winners.items()}}))


def verify(public_key, reply_path, winners_text):
    with open(reply_path, "rb") as f:
        reply = json.loads(f.read().decode("utf-8"))
    signature = reply.pop("signature")
    expected_members = {"acceptedRecordIds", "accountRef", "protocolId", "records", "requestId",
                        "responderDeviceId", "requestingDeviceId", "capability"}
    if set(reply) != expected_members:
        sys.exit("unexpected reply members %r" % sorted(reply))
    if reply["protocolId"] != PROTOCOL or reply["capability"] != "agent.voicePreferences.v1":
        sys.exit("wrong protocol or capability")
    agents = [r["agentId"] for r in reply["records"]]
    if agents != sorted(agents, key=lambda a: a.encode("utf-8")):
        sys.exit("records are not in agent order: %r" % agents)
    for r in reply["records"]:
        if set(r) != {"recordId", "agentId", "revision", "originDeviceId", "voicePreferences"}:
            sys.exit("record members %r" % sorted(r))
        if "voiceRoute" not in r["voicePreferences"] or len(r["voicePreferences"]) != 7:
            sys.exit("preferences members %r" % sorted(r["voicePreferences"]))
    if {r["agentId"]: r["recordId"] for r in reply["records"]} != json.loads(winners_text):
        sys.exit("winners differ from the phone's own merge")
    if signature["algorithm"] != "Ed25519":
        sys.exit("unexpected algorithm %r" % signature["algorithm"])
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(b64url_decode(public_key)).verify(
            b64url_decode(signature["value"]), canonical(reply))
    except Exception as error:  # noqa: BLE001
        sys.exit("the reply does not verify: %r" % error)
    print("verified")


def main():
    if sys.argv[1] == "records":
        make_records(sys.argv[2])
    elif sys.argv[1] == "verify":
        verify(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
