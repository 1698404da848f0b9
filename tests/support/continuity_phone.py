#!/usr/bin/env python3
"""A paired phone on the continuity sync routes, written from the wire format
alone (python3-cryptography keys, its own canonical JSON and hash chain): it
pairs through the consume route, then pushes signed, hash-chained events,
pulls pages until hasMore is false, acknowledges each page, repeats requests
and pulls message dispatches, all over HTTP on loopback.

Each call runs one step and keeps the phone's key, session and stream in a
state file between calls, so a test can look at the desktop between steps.

Usage: continuity_phone.py <port> <state file> <step> [arguments]
  pair <setupCode or QR deep link> <accountRef> <suffix> [displayName]
  push <requestId> <idempotencyKey> <first sequence> <count> [artifact-own|artifact-other|side|message|project|memory|
       persona:<displayName>:<revision>|persona-deleted:<revision>|agent:<agentId>:<displayName>|vault-...|work|
       schedule:<scheduleId>:<revision>]
      ("side": a second stream of the phone's own; "message": conversation
      messages, "project": projects, "memory": memories the phone's Ruvek
      captured, on the phone's stream instead of cards
      ("memory-badnode": one whose clock names another node than its device); "persona": the Ruvek
      persona renamed at that revision, "persona-deleted" its deletion,
      "agent": one agent of the phone's own, revision 1;
      vault-upsert:<entryId>:<revision>[:<ownerAccount>:<ownerDevice>],
      vault-tombstone:<entryId>:<revision>, vault-index: the phone's redacted
      vault metadata, an entry, its deletion or its vault's index; "work": work
      events of one unit of work the phone observed, the body kinds in turn by
      sequence, from an independent verifier)
      (a count of 0 repeats the last push as it was sent, signed anew)
  pull-all <limit> [saved]
      pull and acknowledge pages until hasMore is false, from the stream's
      start or ("saved") from the cursor of the last page received
  pull-lost <limit>       the next pull from that cursor, the connection
      closed as soon as the request is out (the reply is never read)
  prepare-pull <limit> <file>
      the next pull from that cursor, signed and written to <file>
  pull-stream <streamId> <limit> <installation public key>
      pull a desktop stream from its start and check its hash chain and
      signatures ("chainValid", "signaturesValid")
  conversation <requestId> <idempotencyKey>
      a conversation with the phone's agent on the phone's stream: the
      conversation (with its participants), a message, a tool card and its
      receipt, in one push (a fifth event, the agent's contact entry, is
      pushed by "conversation-contact")
  pull-replies <limit> <installation public key>
      pull the phone's own stream from its start as the phone app does:
      every event's content hash and link to the one before it, the
      desktop's events signed under the installation key; acknowledges each
      page with exactly the ids it served
  repeat-pull             send the last pull again with the same requestId
  repeat-ack              send the last acknowledgement again
  dispatch <requestId> [installationKey receiptsJson agentIdsJson]
  preferences <requestId> <installation public key>
      one voice preference record of the phone's own; "verified" says
      whether the reply's signature holds under the installation key
  preferences-sync <requestId>
      an exchange with no record of its own that acknowledges the records
      the previous exchange brought, as the phone app does
  push-clash <requestId> <idempotencyKey> <first sequence> [kind]
      [event at first, the same event id with other content (every text it
      shows marked "Refused"), event at first + 1] in one push, of a kind
      as push takes it
  velmarr-clash <conversationA> <conversationB>
      the same on the Velmarr stream: thread A, thread A's event id with
      the thread of another conversation (titled "Refused ..."), thread B
  push-as <requestId> <idempotencyKey> <sequence> <kind> <eventType>
      one event of a kind as push makes it, under another event type
  velmarr-event <eventType> <entityId> <data JSON> [correlationId]
      one Velmarr event of any type and data, authored by the phone
  raw-push <contentType>  the last push's body under another Content-Type
  prepare-push <requestId> <idempotencyKey> <first sequence> <count>
      prints the signed push {"path", "headers", "body"} without sending it
  Runtime-agent steps (each reply's signature checked under the
  installation key, "verified"; error replies carry none):
  agents-catalog <requestId> <installation public key>
  agents-connect <requestId> <runtimeId> <clientConnectionId> <installation public key>
  agents-submit <requestId> <agentId> <conversationId> <turnId> <text> <installation public key>
  agents-follow <turnId> <installation public key>
      long-polls the turn's events page after page until a final page,
      verifying every reply; prints the pages' events, the last turn state
      and the final object
  agents-page <turnId> <afterSequence> <installation public key>
      one long-poll page of the turn's events after that sequence, verified
  agents-cancel <requestId> <turnId> <installation public key>
  agents-renew <requestId> <installation public key>
  Velmarr steps, on the phone's Velmarr stream (each first pulls the stream
  from its start, so a push continues after the desktop's receipts and
  statuses there):
  velmarr-conversation <conversationId> <title>
      the conversation with a Velmarr participant (conversations.messages)
  velmarr-thread <conversationId> <title> <revision>
  velmarr-tombstone <conversationId> <revision>
  velmarr-activate <activationId> <conversationId> <accountGeneration> [redactionCount]
      the trust id is the one of the pairing reply (redactionCount 0 unless given)
  velmarr-turn <requestId> <conversationId> <activationId> <content>
      caused by the accepted receipt of the activation pulled from the stream
  artifacts <requestId> <blobId> <blobSha256> [<attachment title> <attachment file name>]
      pulls the account's artifact stream ("stream.talix.artifacts." and the
      account) from its start, then pushes after its newest event one
      artifact event of each phone domain: a file, an edoc, a document and
      an attachment of the given blob (titled "photo.png" with no file name
      unless both are given)
  pull-artifacts <installation public key>
      pulls the artifact stream from its start and checks every content
      hash, chain link and sequence, and each signature (the desktop's under
      the installation key, the phone's under its own); acknowledges each
      page with exactly the artifact ids it served
  velmarr-verify <installation public key> [requestId]
      pulls the Velmarr stream (and the request's progress stream) and
      checks every content hash and chain link, and each signature: the
      desktop's under the installation key, the phone's under its own; each
      event with its type, request, status, milestone and, for a message,
      its text, format and sender
  Blob, avatar and trust steps:
  blob-upload <blobId> <byteLength> <chunkSize> [good|corrupt|resume|first:<n>]
      announces the file's manifest and puts its chunks, each signed over
      the chunk message (base64 data); "corrupt" sends a last chunk that is
      right by its own hash but not the file's; "resume" announces again and
      puts only the chunks the receipt lists as missing ("resume:<n>" at
      most n of them); "first:<n>" stops
      after n chunks. The file's bytes are a function of blobId and offset.
  blob-prepare <blobId> <byteLength> <chunkSize> <index> <file>
      writes that chunk's signed PUT {"method", "path", "headers",
      "bodyBase64"} to the file without sending it
  avatar <requestId> <byteLength>
      uploads a JPEG under its content address and fetches it back
  revoke <requestId>    asks the desktop to revoke this phone's own trust
Prints one JSON document: the step's HTTP statuses and replies (with
"retryAfter" where a reply carried a Retry-After header).
"""
import base64
import hashlib
import http.client
import json
import os
import socket
import sys
import urllib.parse
from datetime import datetime, timezone

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# The phone's unit of work and its verifier, named by reference only, and one
# body of each kind with a proof hash standing in for the phone's proof.
WORK_REF = "work.zurirorer." + hashlib.sha256("phone unit of work".encode()).hexdigest()[:32]
WORK_AUTHORITY_REF = "authority.zurirorer." + hashlib.sha256("phone verifier:IndependentVerifier".encode()).hexdigest()[:32]
WORK_PROOF_HASH = hashlib.sha256(b"phone proof").hexdigest()
WORK_BODIES = [
    {"type": "lifecycle_observed", "state": "active", "detail": "started on the phone"},
    {"type": "observation_lost"},
    {"type": "observation_restored", "detail": "seen again"},
    {"type": "interrupt_requested", "reason": "asked to stop"},
    {"type": "interrupt_acknowledged", "cancelled": False},
    {"type": "evidence_claimed", "summary": "tests pass", "proofHash": WORK_PROOF_HASH},
    {"type": "evidence_verdict", "verdict": "verified", "claimEventId": "phone.work.event.6", "summary": "checked",
     "proofHash": WORK_PROOF_HASH.upper()},
    {"type": "terminal_reported", "outcome": "succeeded", "summary": "finished", "proofHash": WORK_PROOF_HASH},
]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Phone:
    def __init__(self, port, state_path):
        self.port = int(port)
        self.state_path = state_path
        try:
            with open(state_path) as f:
                self.state = json.load(f)
        except FileNotFoundError:
            self.state = {}
        if "seed" in self.state:
            self.key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(self.state["seed"]))

    def save(self):
        with open(self.state_path, "w") as f:
            json.dump(self.state, f)

    def sign(self, value):
        return b64url(self.key.sign(canonical(value).encode("utf-8")))

    def send(self, path, body_text, headers):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("POST", path, body=body_text, headers=headers)
        return self.answer_of(connection.getresponse())

    @staticmethod
    def answer_of(answer):
        """The status and JSON reply, and the Retry-After a refusal may carry."""
        text = answer.read().decode("utf-8")
        try:
            reply = json.loads(text)
        except ValueError:
            reply = text
        out = {"status": answer.status, "reply": reply}
        if answer.getheader("Retry-After") is not None:
            out["retryAfter"] = answer.getheader("Retry-After")
        return out

    def put_signed(self, path, body_hash, raw, request_id, send=True):
        s = self.state
        requested_at = now_text()
        material = {"accountRef": s["accountRef"], "bodyHash": body_hash, "idempotencyKey": None,
                    "keyId": s["keyId"], "method": "PUT", "path": path, "requestId": request_id,
                    "requestedAt": requested_at, "sessionId": s["sessionId"]}
        headers = {
            "Content-Type": "application/octet-stream",
            "X-Corvantis-Account-Ref": s["accountRef"],
            "X-Corvantis-Session-Id": s["sessionId"],
            "X-Corvantis-Key-Id": s["keyId"],
            "X-Corvantis-Request-Id": request_id,
            "X-Corvantis-Requested-At": requested_at,
            "X-Corvantis-Signature": self.sign(material),
        }
        if not send:
            return {"method": "PUT", "path": path, "headers": {k.lower(): v for k, v in headers.items()},
                    "bodyBase64": base64.b64encode(raw).decode("ascii")}
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        connection.request("PUT", path, body=raw, headers=headers)
        return self.answer_of(connection.getresponse())

    def signed(self, path, body, request_id, idempotency=None, content_type="application/json", send=True):
        s = self.state
        requested_at = now_text()
        material = {
            "accountRef": s["accountRef"],
            "bodyHash": sha256_hex(canonical(body)),
            "idempotencyKey": idempotency,
            "keyId": s["keyId"],
            "method": "POST",
            "path": path,
            "requestId": request_id,
            "requestedAt": requested_at,
            "sessionId": s["sessionId"],
        }
        headers = {
            "Content-Type": content_type,
            "X-Corvantis-Account-Ref": s["accountRef"],
            "X-Corvantis-Session-Id": s["sessionId"],
            "X-Corvantis-Key-Id": s["keyId"],
            "X-Corvantis-Request-Id": request_id,
            "X-Corvantis-Requested-At": requested_at,
            "X-Corvantis-Signature": self.sign(material),
        }
        if idempotency is not None:
            headers["Idempotency-Key"] = idempotency
        # The phone's own spelling: indented, members in its own order.
        if not send:
            return {"path": path, "headers": {k.lower(): v for k, v in headers.items()},
                    "body": json.dumps(body, indent=2)}
        return self.send(path, json.dumps(body, indent=2), headers)

    # ------------------------------------------------------------- steps

    def pair(self, code, account_ref, suffix, display_name="Sync phone", attempt=""):
        """Pairs as device.phone.<suffix> with a new key; a phone pairing
        again names its consume attempt."""
        if code.startswith("ondova://"):
            # The QR's deep link carries the setup code as "c".
            code = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(code).query))["c"]
        key = ed25519.Ed25519PrivateKey.generate()
        self.key = key
        raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        key_id = "key.phone." + suffix
        device_id = "device.phone." + suffix
        record = {"algorithm": "Ed25519", "keyId": key_id, "value": b64url(raw),
                  "thumbprint": hashlib.sha256(raw).hexdigest()}
        request = {
            "protocolId": "corvantis.continuity.pairing.v1",
            "version": 1,
            "messageType": "consumeRequest",
            "consumeId": "consume.phone." + suffix + ("." + attempt if attempt else ""),
            "accountRef": account_ref,
            "setupCode": code,
            "requestedAt": now_text(),
            "device": {"deviceId": device_id, "product": "ondova", "kind": "phone", "displayName": display_name,
                       "platform": "android", "publicKey": record},
            "runtime": {"runtimeId": "runtime.phone." + suffix, "runtimeKind": "ondova-android", "version": "2.0.1",
                        "agentIds": ["agent.phone"], "capabilities": ["sync.push", "sync.pull", "sync.ack", "pairing.trust"]},
            "requestedCapabilities": ["sync.push", "sync.pull", "sync.ack", "pairing.trust"],
        }
        material = dict(request)
        material["challengeId"] = "challenge.phone"
        request["proof"] = {"algorithm": "Ed25519", "keyId": key_id, "challengeId": "challenge.phone",
                            "signature": b64url(key.sign(canonical(material).encode("utf-8")))}
        answer = self.send("/v1/continuity/pairing/consume", json.dumps(request),
                           {"Content-Type": "application/json"})
        if answer["status"] == 200:
            self.state = {"seed": seed.hex(), "keyId": key_id, "deviceId": device_id, "accountRef": account_ref,
                          "sessionId": answer["reply"]["session"]["sessionId"],
                          "streamId": "stream.phone." + suffix, "hashes": {},
                          "trustId": answer["reply"]["trustRecord"]["trustId"]}
            self.save()
        return answer

    def envelope(self, sequence, kind):
        s = self.state
        owner = s["accountRef"] if kind != "artifact-other" else "account.777"
        revision = 1
        if kind in ("artifact-own", "artifact-other"):
            stream = "stream.talix.artifacts." + owner
            entity = "file.phone.%d" % sequence
            payload = {"domain": "files", "eventType": "file.upserted", "entityId": entity,
                       "data": {"fileId": entity, "ownerAccountRef": owner, "name": "notes.txt",
                                "title": "notes.txt"}}
        elif kind == "message":
            stream = s["streamId"]
            entity = "message.phone.%d" % sequence
            payload = {"domain": "conversations.messages", "eventType": "message.created", "entityId": entity,
                       "data": {"messageId": entity, "conversationId": "conversation.phone", "role": "user",
                                "text": "Message %d from the phone: I plan my week on Sunday evenings in a "
                                        "paper notebook." % sequence}}
        elif kind == "conversation":
            stream = s["streamId"]
            conversation = "conversation.phone." + s["deviceId"].rsplit(".", 1)[-1]
            entity, payload = self.conversation_event(sequence, conversation)
        elif kind.startswith("schedule:"):
            # schedule:<scheduleId>:<revision>: a schedule the phone defined.
            stream = s["streamId"]
            entity, _, revision = kind[len("schedule:"):].rpartition(":")
            revision = int(revision)
            payload = {"domain": "schedules", "eventType": "schedule.upserted", "entityId": entity,
                       "data": {"scheduleId": entity, "title": "Evening walk", "rrule": "FREQ=DAILY;BYHOUR=18",
                                "timeZone": "Etc/UTC", "enabled": True, "nextRunAt": "2026-03-01T18:00:00Z"}}
        elif kind == "project":
            stream = s["streamId"]
            entity = "project.phone.%d" % sequence
            payload = {"domain": "projects", "eventType": "project.upserted", "entityId": entity,
                       "data": {"itemId": entity, "projectId": entity, "title": "Phone project %d" % sequence,
                                "status": "active", "ownerAgentId": "ruvek"}}
        elif kind.split(":", 1)[0] in ("persona", "persona-deleted", "agent"):
            stream = s["streamId"]
            word, _, rest = kind.partition(":")
            if word == "persona":
                name, _, revision = rest.rpartition(":")
                entity, agent = "agent.ruvek", "ruvek"
                payload = {"domain": "contacts.agents", "eventType": "agent.customized", "entityId": entity,
                           "data": {"agentId": agent, "displayName": name}}
            elif word == "persona-deleted":
                revision, entity, agent = rest, "agent.ruvek", "ruvek"
                payload = {"domain": "contacts.agents", "eventType": "agent.deleted", "entityId": entity,
                           "data": {"agentId": agent, "deleted": True}}
            else:
                agent, _, name = rest.partition(":")
                revision, entity = "1", "agent." + agent
                payload = {"domain": "contacts.agents", "eventType": "agent.upserted", "entityId": entity,
                           "data": {"agentId": agent, "displayName": name, "relationship": "external",
                                    "capabilities": ["chat"]}}
            revision = int(revision)
        elif kind.split(":", 1)[0] in ("vault-upsert", "vault-tombstone", "vault-index"):
            stream = s["streamId"]
            entity, payload, revision = self.vault_event(kind)
        elif kind == "work":
            stream = s["streamId"]
            entity = WORK_REF
            revision = sequence
            payload = {"domain": "zurirorer.work", "eventType": "work.event.appended", "entityId": entity,
                       "data": {"workRef": entity, "sourceEventId": "phone.work.event.%d" % sequence,
                                "localSequence": sequence, "occurredAt": "2026-03-01T10:15:%02d+01:00" % (sequence % 60),
                                "receivedAt": "2026-03-01T09:15:%02dZ" % (sequence % 60),
                                "authorityKind": "independent_verifier", "authorityRef": WORK_AUTHORITY_REF,
                                "redactionCount": 2, "body": WORK_BODIES[(sequence - 1) % len(WORK_BODIES)]}}
        elif kind in ("memory", "memory-badnode"):
            stream = s["streamId"]
            entity = "memory.phone.%d" % sequence
            when = "2026-03-01T10:15:%02dZ" % (sequence % 60)
            payload = {"domain": "memory", "eventType": "memory.upserted", "entityId": entity,
                       "data": {"memoryId": entity, "canonicalKind": "fact", "kind": "context",
                                "title": "Phone memory %d" % sequence, "markdown": "Captured on the phone",
                                "data": {"sequence": sequence}, "tags": ["phone", "ruvek"], "links": [],
                                "provenance": {"sourceKind": "phone_capture", "sourceId": s["accountRef"],
                                               "originAgentId": "ruvek", "originDeviceId": s["deviceId"],
                                               "capturedAt": when, "evidenceRefs": []},
                                "confidence": 0.75, "assertionState": "active", "createdAt": when,
                                "updatedAt": when}}
        else:
            stream = s["streamId"] + (".side" if kind == "side" else "")
            entity = "card.phone.%d" % sequence
            payload = {"domain": "cards", "eventType": "card.upserted", "entityId": entity,
                       "data": {"cardId": entity, "cardKind": "note", "text": "Card %d" % sequence}}
        previous = s["hashes"].get("%s:%d" % (stream, sequence - 1))
        if previous is None and sequence > 1:
            previous = "0" * 64  # a stream the desktop has not seen this far
        env = {
            "eventId": "event.%s.%s.%d" % (s["deviceId"], stream.rsplit(".", 1)[-1], sequence),
            "streamId": stream,
            "streamSequence": sequence,
            # A memory's clock names the device that wrote it, as the memory
            # ledger requires ("memory-badnode" names another node).
            "hlc": {"wallTime": "2026-03-01T10:15:%02dZ" % (sequence % 60), "counter": 0,
                    "nodeId": s["deviceId"] if kind == "memory" else "node.phone"},
            "occurredAt": "2026-03-01T10:15:%02dZ" % (sequence % 60),
            "entityId": entity,
            "revision": revision,
            "tombstone": kind.startswith("persona-deleted") or kind.startswith("vault-tombstone"),
            "origin": {"accountRef": s["accountRef"], "product": "ondova", "deviceId": s["deviceId"],
                       "runtimeId": "runtime.phone"},
            "correlationId": "corr.phone",
            "causationId": "cause.phone.%d" % sequence,
            "payload": payload,
            "integrity": {"hashAlgorithm": "sha256", "contentHash": "", "previousEventHash": previous},
        }
        env["integrity"]["contentHash"] = sha256_hex(
            canonical({k: v for k, v in env.items() if k != "integrity"}))
        env["signature"] = {"algorithm": "Ed25519", "keyId": s["keyId"], "value": self.sign(env)}
        s["hashes"]["%s:%d" % (stream, sequence)] = env["integrity"]["contentHash"]
        return env

    def vault_event(self, kind):
        """The phone's redacted vault metadata: an entry of its own vault, its
        deletion, or the index of its vault. "vault-upsert:<entry>:<revision>
        [:<owner account>:<owner device>]" may name another owner in the data."""
        s = self.state
        parts = kind.split(":")
        word = parts[0]
        if word == "vault-index":
            entity = "vault.index." + s["deviceId"].rsplit(".", 1)[-1]
            return entity, {"domain": "vault.metadata", "eventType": "vault.metadata.upserted", "entityId": entity,
                            "data": {"vaultId": entity, "metadataKind": "index", "label": "Phone vault",
                                     "status": "active", "redacted": True}}, 1
        entry, revision = parts[1], int(parts[2])
        owner = parts[3] if len(parts) > 3 else s["accountRef"]
        device = parts[4] if len(parts) > 4 else s["deviceId"]
        if word == "vault-tombstone":
            data = {"vaultId": "vault." + owner, "entryId": entry, "metadataKind": "revocation",
                    "label": "Deleted openai credential", "status": "deleted", "redacted": True,
                    "provider": "openai", "ownerAccountRef": owner, "ownerDeviceId": device,
                    "secretSyncAuthorized": False, "updatedAt": "2026-03-01T10:20:00Z"}
            return entry, {"domain": "vault.metadata", "eventType": "vault.metadata.tombstoned", "entityId": entry,
                           "data": data}, revision
        data = {"vaultId": "vault." + owner, "entryId": entry, "metadataKind": "api-key",
                "label": "Phone key %s" % entry.rsplit(".", 1)[-1], "status": "active", "redacted": True,
                "provider": "openai", "keyKind": "api-key", "priority": 0, "selectionRole": "standard",
                "healthState": "healthy", "capabilities": ["chat"], "quotaState": "available",
                "ownerAccountRef": owner, "ownerDeviceId": device, "availability": ["trusted-mobile"],
                "syncPolicy": "mobile-only", "secretSyncAuthorized": False, "updatedAt": "2026-03-01T10:20:00Z"}
        return entry, {"domain": "vault.metadata", "eventType": "vault.metadata.upserted", "entityId": entry,
                       "data": data}, revision

    def conversation_event(self, sequence, conversation):
        """The conversation's events in push order, by stream sequence."""
        if sequence == 1:
            data = {"conversationId": conversation, "title": "Phone chat", "status": "open", "unreadCount": 2,
                    "avatarRef": "avatar.0123456789ab",
                    "participants": [{"participantId": "participant.phone", "deviceId": "device.phone"},
                                     {"participantId": "participant.agent.phone", "agentId": "agent.phone"}]}
            return conversation, {"domain": "conversations.messages", "eventType": "conversation.upserted",
                                  "entityId": conversation, "data": data}
        if sequence == 2:
            entity = "message.phone.first"
            return entity, {"domain": "conversations.messages", "eventType": "message.created", "entityId": entity,
                            "data": {"messageId": entity, "conversationId": conversation, "role": "user",
                                     "text": "Hello from the phone"}}
        if sequence == 3:
            entity = "card.phone.tool"
            return entity, {"domain": "cards", "eventType": "card.upserted", "entityId": entity,
                            "data": {"cardId": entity, "cardKind": "tool", "conversationId": conversation,
                                     "messageId": "message.phone.first", "receiptId": "receipt.phone.tool",
                                     "toolName": "search", "toolState": "done"}}
        if sequence == 4:
            entity = "receipt.phone.tool"
            return entity, {"domain": "receipts", "eventType": "receipt.upserted", "entityId": entity,
                            "data": {"receiptId": entity, "status": "done", "summary": "Searched once"}}
        entity = "agent.entry.phone"
        return entity, {"domain": "contacts.agents", "eventType": "agent.upserted", "entityId": entity,
                        "data": {"agentId": "agent.phone", "displayName": "Phone agent",
                                 "avatarRef": "avatar.phone"}}

    def pull_replies(self, limit, installation_key):
        s = self.state
        raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
        key = ed25519.Ed25519PublicKey.from_public_bytes(raw)
        cursor = {"streamId": s["streamId"], "lastSequence": 0, "lastEventId": None, "lastHlc": None,
                  "opaque": "cursor_start"}
        chain_valid, signatures_valid, previous = True, True, None
        desktop, acks = [], []
        for number in range(1, 50):
            s["pulls"] = s.get("pulls", 0) + 1
            tag = "%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["pulls"])
            body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "pull",
                    "accountRef": s["accountRef"], "requestId": "pull.replies." + tag,
                    "requestingDeviceId": s["deviceId"], "cursors": [cursor], "limit": int(limit)}
            answer = self.signed("/v1/continuity/sync/pull", body, "pull.replies." + tag)
            if answer["status"] != 200:
                return {"status": answer["status"], "reply": answer["reply"]}
            reply = answer["reply"]
            served = reply["cursors"][0]
            ids = []
            for event in reply["events"]:
                if event["streamId"] != s["streamId"]:
                    continue
                ids.append(event["eventId"])
                content = {k: v for k, v in event.items() if k not in ("integrity", "signature")}
                if sha256_hex(canonical(content)) != event["integrity"]["contentHash"]:
                    chain_valid = False
                if event["integrity"].get("previousEventHash") != previous:
                    chain_valid = False
                previous = event["integrity"]["contentHash"]
                if event["origin"]["product"] != "talix":
                    continue
                unsigned = {k: v for k, v in event.items() if k != "signature"}
                value = event["signature"]["value"]
                try:
                    key.verify(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)),
                               canonical(unsigned).encode("utf-8"))
                except Exception:  # noqa: BLE001
                    signatures_valid = False
                desktop.append(event)
            if ids:
                ack_id = "ack.replies." + tag
                ack = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "ack",
                       "accountRef": s["accountRef"], "ackId": ack_id, "deviceId": s["deviceId"],
                       "streamId": s["streamId"], "acceptedThroughSequence": served["lastSequence"],
                       "eventIds": ids, "cursor": served, "gaps": []}
                acked = self.signed("/v1/continuity/sync/ack", ack, ack_id)
                acks.append(acked["status"])
                s["lastAck"] = {"body": ack, "ackId": ack_id}
            cursor = served
            if not reply["hasMore"]:
                break
        self.save()
        return {"status": 200, "events": desktop, "acks": acks, "chainValid": chain_valid,
                "signaturesValid": signatures_valid}

    def conversation(self, request_id, key):
        return self.push(request_id, key, 1, 4, "conversation")

    def conversation_contact(self, request_id, key):
        return self.push(request_id, key, 5, 1, "conversation")

    def prepare_push(self, request_id, key, first, count):
        return self.push(request_id, key, first, count, "cards", False)

    def push(self, request_id, key, first, count, kind="cards", send=True):
        s = self.state
        if int(count) == 0:
            last = s["lastPush"]
            return self.signed("/v1/continuity/sync/push", last["body"], last["requestId"], last["key"])
        events = [self.envelope(q, kind) for q in range(int(first), int(first) + int(count))]
        body = {
            "protocolId": "corvantis.continuity.sync.v1",
            "version": 1,
            "messageType": "push",
            "accountRef": s["accountRef"],
            "requestId": request_id,
            "sourceDeviceId": s["deviceId"],
            "streamId": events[0]["streamId"],
            "events": events,
        }
        s["lastPush"] = {"body": body, "requestId": request_id, "key": key}
        self.save()
        return self.signed("/v1/continuity/sync/push", body, request_id, key, send=send)

    def reseal(self, env):
        """Hashes and signs an envelope again after its content changed."""
        env["integrity"]["contentHash"] = sha256_hex(
            canonical({k: v for k, v in env.items() if k not in ("integrity", "signature")}))
        unsigned = {k: v for k, v in env.items() if k != "signature"}
        env["signature"] = {"algorithm": "Ed25519", "keyId": self.state["keyId"], "value": self.sign(unsigned)}
        return env

    @staticmethod
    def refused_copy(env):
        """The envelope with the same event id and other content: every text
        a domain shows is marked "Refused"."""
        other = json.loads(json.dumps(env))

        def mark(value):
            if isinstance(value, dict):
                for name in list(value):
                    if name in ("title", "text", "displayName", "name", "markdown", "detail", "summary"):
                        value[name] = "Refused " + str(value[name])
                    else:
                        mark(value[name])
            elif isinstance(value, list):
                for item in value:
                    mark(item)
        mark(other["payload"]["data"])
        return other

    def push_clash(self, request_id, key, first, kind="cards"):
        """[good 1, the same event id as good 1 with other content, good 2]
        in one push."""
        s = self.state
        first = int(first)
        good1 = self.envelope(first, kind)
        clash = self.reseal(self.refused_copy(good1))
        good2 = self.envelope(first + 1, kind)
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "push",
                "accountRef": s["accountRef"], "requestId": request_id, "sourceDeviceId": s["deviceId"],
                "streamId": good1["streamId"], "events": [good1, clash, good2]}
        self.save()
        return self.signed("/v1/continuity/sync/push", body, request_id, key)

    def push_unchained(self, request_id, key, first, kind="cards"):
        """[good first, first + 1 whose previousEventHash names no event of
        its stream] in one push."""
        s = self.state
        first = int(first)
        good = self.envelope(first, kind)
        unchained = self.envelope(first + 1, kind)
        unchained["integrity"]["previousEventHash"] = "0" * 64
        self.reseal(unchained)
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "push",
                "accountRef": s["accountRef"], "requestId": request_id, "sourceDeviceId": s["deviceId"],
                "streamId": good["streamId"], "events": [good, unchained]}
        self.save()
        return self.signed("/v1/continuity/sync/push", body, request_id, key)

    def push_as(self, request_id, key, first, kind, event_type):
        """One event of a kind as push makes it, under another event type."""
        s = self.state
        env = self.envelope(int(first), kind)
        env["payload"]["eventType"] = event_type
        self.reseal(env)
        s["hashes"]["%s:%d" % (env["streamId"], int(first))] = env["integrity"]["contentHash"]
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "push",
                "accountRef": s["accountRef"], "requestId": request_id, "sourceDeviceId": s["deviceId"],
                "streamId": env["streamId"], "events": [env]}
        self.save()
        return self.signed("/v1/continuity/sync/push", body, request_id, key)

    def velmarr_event(self, event_type, entity, data_json, correlation=None):
        """One Velmarr event of any type with the given data, authored by
        the phone."""
        return self.velmarr_push(entity, event_type, json.loads(data_json), correlation=correlation)

    def velmarr_clash(self, conversation_a, conversation_b):
        """The clash on the phone's Velmarr stream: the thread of A, A's event
        id with another conversation's thread, then the thread of B."""
        s = self.state
        stream = self.velmarr_stream()
        existing = self.pull_events(stream)
        sequence = existing[-1]["streamSequence"] if existing else 0
        previous = existing[-1]["integrity"]["contentHash"] if existing else None
        events = []
        for conversation in (conversation_a, conversation_b):
            sequence += 1
            s["velmarrPushes"] = s.get("velmarrPushes", 0) + 1
            binding = self.binding_id(conversation)
            data = {"agentId": "velmarr", "bindingId": binding, "conversationId": conversation,
                    "title": "Thread " + conversation, "origin": "native_ondova", "archived": False}
            env = {
                "eventId": "event.%s.velmarr.%d" % (s["deviceId"], s["velmarrPushes"]),
                "streamId": stream, "streamSequence": sequence,
                "hlc": {"wallTime": now_text(), "counter": 0, "nodeId": "node.phone"}, "occurredAt": now_text(),
                "entityId": binding, "revision": 1, "tombstone": False,
                "origin": {"accountRef": s["accountRef"], "product": "ondova", "deviceId": s["deviceId"],
                           "runtimeId": "runtime.phone"},
                "correlationId": binding, "causationId": "cause.phone.velmarr.%d" % s["velmarrPushes"],
                "payload": {"domain": "velmarr", "eventType": "velmarr.thread.upserted", "entityId": binding,
                            "data": data},
                "integrity": {"hashAlgorithm": "sha256", "contentHash": "", "previousEventHash": previous},
            }
            self.reseal(env)
            previous = env["integrity"]["contentHash"]
            events.append(env)
            if len(events) == 1:
                # Good 1's event id, another conversation's thread.
                other = self.refused_copy(env)
                refused = conversation + ".refused"
                other["entityId"] = other["correlationId"] = self.binding_id(refused)
                other["payload"]["entityId"] = self.binding_id(refused)
                other["payload"]["data"].update({"bindingId": self.binding_id(refused), "conversationId": refused})
                events.append(self.reseal(other))
        request_id = "push.velmarr.clash.%d" % s["velmarrPushes"]
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "push",
                "accountRef": s["accountRef"], "requestId": request_id, "sourceDeviceId": s["deviceId"],
                "streamId": stream, "events": events}
        self.save()
        return self.signed("/v1/continuity/sync/push", body, request_id, "key." + request_id)

    def raw_push(self, content_type):
        last = self.state["lastPush"]
        return self.signed("/v1/continuity/sync/push", last["body"], last["requestId"], last["key"], content_type)

    def start_cursor(self):
        return {"streamId": self.state["streamId"], "lastSequence": 0, "lastEventId": None, "lastHlc": None,
                "opaque": "cursor_start"}

    def pull_body(self, request_id, cursor, limit):
        s = self.state
        return {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "pull",
                "accountRef": s["accountRef"], "requestId": request_id, "requestingDeviceId": s["deviceId"],
                "cursors": [cursor], "limit": int(limit)}

    def pull_all(self, limit, start="start"):
        s = self.state
        cursor = s.get("cursor", self.start_cursor()) if start == "saved" else self.start_cursor()
        pages = []
        for number in range(1, 50):
            request_id = "pull.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], number + s.get("pulls", 0))
            body = self.pull_body(request_id, cursor, limit)
            answer = self.signed("/v1/continuity/sync/pull", body, request_id)
            page = {"pull": answer}
            s["lastPull"] = {"body": body, "requestId": request_id}
            if answer["status"] != 200:
                pages.append(page)
                break
            reply = answer["reply"]
            served = reply["cursors"][0]
            ids = [e["eventId"] for e in reply["events"] if e["streamId"] == s["streamId"]]
            if ids:
                ack_id = "ack.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], number + s.get("pulls", 0))
                ack = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "ack",
                       "accountRef": s["accountRef"], "ackId": ack_id, "deviceId": s["deviceId"],
                       "streamId": s["streamId"], "acceptedThroughSequence": served["lastSequence"],
                       "eventIds": ids, "cursor": served, "gaps": []}
                page["ack"] = self.signed("/v1/continuity/sync/ack", ack, ack_id)
                s["lastAck"] = {"body": ack, "ackId": ack_id}
            pages.append(page)
            cursor = served
            s["cursor"] = served
            if not reply["hasMore"]:
                break
        s["pulls"] = s.get("pulls", 0) + len(pages)
        self.save()
        return {"pages": pages}

    def next_pull(self, limit, send=True):
        """One pull from the cursor of the last page received, signed; sent
        or returned as the request."""
        s = self.state
        s["pulls"] = s.get("pulls", 0) + 1
        request_id = "pull.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["pulls"])
        body = self.pull_body(request_id, s.get("cursor", self.start_cursor()), limit)
        self.save()
        return self.signed("/v1/continuity/sync/pull", body, request_id, send=send)

    def pull_lost(self, limit):
        """A phone that leaves the network mid-request: the next pull goes out
        whole and the connection is closed before any reply is read."""
        prepared = self.next_pull(limit, send=False)
        self.send_and_close(prepared)
        return {"sent": prepared["path"], "requestId": prepared["headers"]["x-corvantis-request-id"]}

    def prepare_pull(self, limit, out_path):
        """The next pull, signed, written to a file for another server to
        answer; its reply never reaches this phone."""
        prepared = self.next_pull(limit, send=False)
        with open(out_path, "w") as f:
            json.dump(prepared, f)
        return {"written": out_path, "requestId": prepared["headers"]["x-corvantis-request-id"]}

    # A phone that keeps a cursor per stream and pulls them in requests of
    # its own shape: each pull carries the cursors of the streams named, and
    # each stream a received page served events of is acknowledged.
    def shape_body(self, streams, limit):
        s = self.state
        cursors = s.setdefault("shapeCursors", {})
        s["pulls"] = s.get("pulls", 0) + 1
        request_id = "pull.shape.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["pulls"])
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "pull",
                "accountRef": s["accountRef"], "requestId": request_id, "requestingDeviceId": s["deviceId"],
                "cursors": [cursors.get(stream, {"streamId": stream, "lastSequence": 0, "lastEventId": None,
                                                 "lastHlc": None, "opaque": "cursor_start"}) for stream in streams],
                "limit": int(limit)}
        return request_id, body

    def shape_received(self, status, reply):
        """What the phone makes of a pull's reply: its record, the streams'
        new cursors kept and their served events acknowledged."""
        s = self.state
        record = {"status": status, "conflicts": [], "manifests": [], "events": 0, "acks": []}
        if status != 200:
            record["reply"] = reply
            return record
        record["conflicts"] = [c["conflictId"] for c in reply["conflicts"]]
        record["manifests"] = [m["blobId"] for m in reply["blobManifests"]]
        record["events"] = len(reply["events"])
        record["hasMore"] = reply["hasMore"]
        for cursor in reply["cursors"]:
            stream = cursor["streamId"]
            s["shapeCursors"][stream] = cursor
            ids = [e["eventId"] for e in reply["events"] if e["streamId"] == stream]
            if not ids:
                continue
            s["acks"] = s.get("acks", 0) + 1
            ack_id = "ack.shape.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["acks"])
            ack = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "ack",
                   "accountRef": s["accountRef"], "ackId": ack_id, "deviceId": s["deviceId"], "streamId": stream,
                   "acceptedThroughSequence": cursor["lastSequence"], "eventIds": ids, "cursor": cursor, "gaps": []}
            record["acks"].append(self.signed("/v1/continuity/sync/ack", ack, ack_id)["status"])
        return record

    def pull_shape(self, limit, plan):
        """Runs a plan, a JSON list of steps. A pull is {"streams": [...]},
        with "lost": true for one whose connection closes before the reply is
        read (the phone keeps its cursors), or "drain": N to pull those
        streams again while hasMore holds, N pulls at most. {"manifests":
        [...]} announces uploads that send no chunk yet."""
        records = []
        for step in json.loads(plan):
            if "manifests" in step:
                for blob_id in step["manifests"]:
                    announced = self.announce_manifest(blob_id, 3000, 1024)
                    records.append({"manifest": blob_id, "status": announced["status"]})
                continue
            for _ in range(int(step.get("drain", 1))):
                request_id, body = self.shape_body(step["streams"], limit)
                if step.get("lost"):
                    prepared = self.signed("/v1/continuity/sync/pull", body, request_id, send=False)
                    self.send_and_close(prepared)
                    records.append({"lost": True})
                    break
                answer = self.signed("/v1/continuity/sync/pull", body, request_id)
                records.append(self.shape_received(answer["status"], answer["reply"]))
                if answer["status"] != 200 or not answer["reply"]["hasMore"]:
                    break
        self.save()
        return {"pulls": records}

    def pull_rounds(self, limit, streams, max_rounds):
        """Pulls one page of each stream named (a JSON list), one stream a
        request, round after round for as long as any page of the last round
        said hasMore, max_rounds rounds at most: a phone with a fair
        scheduler."""
        records = []
        rounds = 0
        streams = json.loads(streams)
        while rounds < int(max_rounds):
            rounds += 1
            more = False
            for stream in streams:
                request_id, body = self.shape_body([stream], limit)
                answer = self.signed("/v1/continuity/sync/pull", body, request_id)
                record = self.shape_received(answer["status"], answer["reply"])
                record["round"] = rounds
                records.append(record)
                if answer["status"] != 200:
                    self.save()
                    return {"rounds": rounds, "pulls": records}
                more = more or answer["reply"]["hasMore"]
            if not more:
                break
        self.save()
        return {"rounds": rounds, "pulls": records}

    def push_clashes(self, count, first):
        """count pushes of [good, a refused copy of good, good] on the side
        stream from sequence first on; the conflicts they recorded."""
        conflicts = []
        sequence = int(first)
        for number in range(int(count)):
            request_id = "request.clashes.%d" % sequence
            answer = self.push_clash(request_id, "key." + request_id, str(sequence), "side")
            if answer["status"] != 202:
                return {"status": answer["status"], "reply": answer["reply"], "conflicts": conflicts}
            conflicts += [c["conflictId"] for c in answer["reply"]["conflicts"]]
            sequence += 2
        return {"status": 202, "conflicts": conflicts, "next": sequence}

    def prepare_shape(self, limit, streams, out_path):
        """The next pull of the streams named (a JSON list), signed and
        written to a file for another run to answer."""
        request_id, body = self.shape_body(json.loads(streams), limit)
        prepared = self.signed("/v1/continuity/sync/pull", body, request_id, send=False)
        with open(out_path, "w") as f:
            json.dump(prepared, f)
        self.save()
        return {"written": out_path, "requestId": request_id}

    def take_shape(self, answered_path):
        """Takes the reply another run gave to the prepared pull
        ({"status", "value"}) as received."""
        with open(answered_path) as f:
            answered = json.load(f)
        record = self.shape_received(answered["status"], answered["value"])
        self.save()
        return record

    def send_and_close(self, prepared):
        """Sends a prepared request whole and closes the connection at once:
        what the desktop answers is never read."""
        body = prepared["body"].encode("utf-8")
        head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (prepared["path"], len(body))
        for name, value in prepared["headers"].items():
            head += "%s: %s\r\n" % (name, value)
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as connection:
            connection.sendall(head.encode("ascii") + b"\r\n" + body)

    def pull_stream(self, stream_id, limit, installation_key):
        """Pulls one desktop stream from its start until hasMore is false and
        checks every event as the phone app does: the content hash, the link
        to the event before it and the Ed25519 signature under the
        installation key."""
        s = self.state
        raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
        key = ed25519.Ed25519PublicKey.from_public_bytes(raw)
        cursor = {"streamId": stream_id, "lastSequence": 0, "lastEventId": None, "lastHlc": None,
                  "opaque": "cursor_start"}
        events, statuses = [], []
        chain_valid, signatures_valid = True, True
        previous = None
        for number in range(1, 50):
            s["pulls"] = s.get("pulls", 0) + 1
            request_id = "pull.stream.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["pulls"])
            body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "pull",
                    "accountRef": s["accountRef"], "requestId": request_id, "requestingDeviceId": s["deviceId"],
                    "cursors": [cursor], "limit": int(limit)}
            answer = self.signed("/v1/continuity/sync/pull", body, request_id)
            statuses.append(answer["status"])
            if answer["status"] != 200:
                # The request id is spent even when refused: the next pull takes a new one.
                self.save()
                return {"status": answer["status"], "reply": answer["reply"], "events": events}
            reply = answer["reply"]
            for event in reply["events"]:
                if event["streamId"] != stream_id:
                    continue
                unsigned = {k: v for k, v in event.items() if k != "signature"}
                content = {k: v for k, v in event.items() if k not in ("integrity", "signature")}
                if sha256_hex(canonical(content)) != event["integrity"]["contentHash"]:
                    chain_valid = False
                if event["integrity"].get("previousEventHash") != previous:
                    chain_valid = False
                previous = event["integrity"]["contentHash"]
                value = event["signature"]["value"]
                try:
                    key.verify(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)),
                               canonical(unsigned).encode("utf-8"))
                except Exception:  # noqa: BLE001
                    signatures_valid = False
                events.append(event)
            cursor = reply["cursors"][0]
            if not reply["hasMore"]:
                break
        self.save()
        return {"status": statuses[-1], "events": events, "chainValid": chain_valid,
                "signaturesValid": signatures_valid}

    def repeat_pull(self):
        last = self.state["lastPull"]
        return self.signed("/v1/continuity/sync/pull", last["body"], last["requestId"])

    def repeat_ack(self):
        last = self.state["lastAck"]
        return self.signed("/v1/continuity/sync/ack", last["body"], last["ackId"])

    def dispatch(self, request_id, installation_key=None, receipts="[]", agents='["agent.phone"]'):
        """A dispatch pull naming the phone's agents (a JSON list) and
        reporting its receipts (a JSON list); with the desktop's installation
        key, whether the reply's signature over its canonical JSON holds."""
        body = {"protocolId": "talix.message-dispatch.v1", "accountRef": self.state["accountRef"],
                "requestId": request_id, "agentIds": json.loads(agents)}
        reported = json.loads(receipts)
        if reported:
            body["receipts"] = reported
        out = self.signed("/v1/continuity/dispatch/pull", body, request_id)
        reply = out["reply"]
        if installation_key and isinstance(reply, dict) and isinstance(reply.get("signature"), dict):
            raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
            desktop_key = ed25519.Ed25519PublicKey.from_public_bytes(raw)
            unsigned = {k: v for k, v in reply.items() if k != "signature"}
            value = reply["signature"]["value"]
            try:
                desktop_key.verify(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)),
                                   canonical(unsigned).encode("utf-8"))
                out["verified"] = True
            except Exception:  # noqa: BLE001
                out["verified"] = False
        return out


    def preferences(self, request_id, installation_key):
        s = self.state
        record = {"recordId": "profile." + request_id, "agentId": "velmarr", "revision": 3,
                  "originDeviceId": s["deviceId"],
                  "voicePreferences": {"voiceChoice": "Nova", "elevenLabsVoiceId": "", "elevenLabsVoiceName": "",
                                       "elevenLabsVoiceSource": "Managed", "textToSpeechProvider": "System",
                                       "voiceRoute": None, "premiumVoicePreferences": {}}}
        body = {"protocolId": "talix.profile-preferences.v1", "accountRef": s["accountRef"],
                "requestId": request_id, "records": [record], "acknowledgedRecordIds": []}
        answer = self.signed("/v1/continuity/profile-preferences", body, request_id)
        reply = answer["reply"]
        verified = False
        if answer["status"] == 200 and isinstance(reply, dict) and "signature" in reply:
            unsigned = dict(reply)
            signature = unsigned.pop("signature")
            raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
            value = signature["value"]
            try:
                ed25519.Ed25519PublicKey.from_public_bytes(raw).verify(
                    base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)), canonical(unsigned).encode("utf-8"))
                verified = True
            except Exception:  # noqa: BLE001
                verified = False
        answer["verified"] = verified
        return answer

    def preferences_sync(self, request_id):
        s = self.state
        body = {"protocolId": "talix.profile-preferences.v1", "accountRef": s["accountRef"],
                "requestId": request_id, "records": [],
                "acknowledgedRecordIds": s.get("receivedRecordIds", [])}
        answer = self.signed("/v1/continuity/profile-preferences", body, request_id)
        reply = answer["reply"]
        if answer["status"] == 200 and isinstance(reply, dict):
            s["receivedRecordIds"] = [record["recordId"] for record in reply.get("records", [])]
            self.save()
        return answer

    # ------------------------------------------------------------- runtime agents

    def verify_reply(self, answer, installation_key):
        reply = answer["reply"]
        answer["verified"] = False
        if answer["status"] != 200 or not isinstance(reply, dict) or "signature" not in reply:
            return answer
        unsigned = dict(reply)
        signature = unsigned.pop("signature")
        raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
        value = signature["value"]
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(raw).verify(
                base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)), canonical(unsigned).encode("utf-8"))
            answer["verified"] = True
        except Exception:  # noqa: BLE001
            pass
        return answer

    def agents_call(self, route, request_id, members, installation_key):
        body = {"protocolId": "talix.runtime-agents.v1", "accountRef": self.state["accountRef"],
                "requestId": request_id}
        body.update(members)
        path = route if route.startswith("/") else "/v1/continuity/runtime-agents/" + route
        return self.verify_reply(self.signed(path, body, request_id), installation_key)

    def agents_catalog(self, request_id, installation_key):
        return self.agents_call("catalog", request_id, {}, installation_key)

    def agents_connect(self, request_id, runtime_id, client_connection_id, installation_key):
        return self.agents_call("connect", request_id, {"runtimeId": runtime_id,
                                                        "clientConnectionId": client_connection_id},
                                installation_key)

    def agents_submit(self, request_id, agent_id, conversation_id, turn_id, text, installation_key):
        return self.agents_call("turns/submit", request_id,
                                {"agentId": agent_id, "conversationId": conversation_id, "turnId": turn_id,
                                 "messageId": "message." + turn_id, "text": text}, installation_key)

    def agents_follow(self, turn_id, installation_key):
        after = 0
        events = []
        statuses = []
        verified = True
        state = None
        final = None
        for page in range(400):
            answer = self.agents_call("turns/events", "follow.%s.%d" % (turn_id, page),
                                      {"turnId": turn_id, "afterSequence": after, "waitMs": 20000},
                                      installation_key)
            statuses.append(answer["status"])
            verified = verified and answer["verified"]
            if answer["status"] != 200:
                return {"statuses": statuses, "verified": False, "reply": answer["reply"], "events": events}
            reply = answer["reply"]
            events.extend(reply["events"])
            if reply["events"]:
                after = reply["events"][-1]["sequence"]
            state = reply["turn"]["state"]
            if reply["terminal"]:
                final = reply["final"]
                break
        return {"statuses": statuses, "verified": verified, "state": state, "final": final, "events": events}

    def agents_page(self, turn_id, after_sequence, installation_key):
        return self.agents_call("turns/events", "page.%s.%s.%s" % (turn_id, after_sequence, os.urandom(6).hex()),
                                {"turnId": turn_id, "afterSequence": int(after_sequence), "waitMs": 20000},
                                installation_key)

    def agents_cancel(self, request_id, turn_id, installation_key):
        return self.agents_call("turns/cancel", request_id, {"turnId": turn_id}, installation_key)

    def agents_renew(self, request_id, installation_key):
        return self.agents_call("/v1/continuity/pairing/renew", request_id,
                                {"sessionId": self.state["sessionId"]}, installation_key)

    # ------------------------------------------------------------- Velmarr

    def velmarr_stream(self):
        return self.state["streamId"] + ".velmarr"

    def pull_events(self, stream_id):
        """Every event of the stream from its start, as the pull serves it."""
        s = self.state
        cursor = {"streamId": stream_id, "lastSequence": 0, "lastEventId": None, "lastHlc": None,
                  "opaque": "cursor_start"}
        events = []
        for _ in range(1, 50):
            s["pulls"] = s.get("pulls", 0) + 1
            request_id = "pull.velmarr.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["pulls"])
            body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "pull",
                    "accountRef": s["accountRef"], "requestId": request_id, "requestingDeviceId": s["deviceId"],
                    "cursors": [cursor], "limit": 200}
            answer = self.signed("/v1/continuity/sync/pull", body, request_id)
            if answer["status"] != 200:
                raise RuntimeError("pull failed: %s" % json.dumps(answer))
            reply = answer["reply"]
            # The generation an activation names, as the desktop's pull tells it.
            if isinstance(reply.get("accountGeneration"), int):
                s["accountGeneration"] = reply["accountGeneration"]
            events.extend(e for e in reply["events"] if e["streamId"] == stream_id)
            cursor = reply["cursors"][0]
            if not reply["hasMore"]:
                break
        self.save()
        return events

    def velmarr_push(self, entity, event_type, data, revision=1, tombstone=False, correlation=None, causation=None,
                     domain="velmarr"):
        s = self.state
        stream = self.velmarr_stream()
        existing = self.pull_events(stream)
        sequence = existing[-1]["streamSequence"] + 1 if existing else 1
        previous = existing[-1]["integrity"]["contentHash"] if existing else None
        s["velmarrPushes"] = s.get("velmarrPushes", 0) + 1
        number = s["velmarrPushes"]
        env = {
            "eventId": "event.%s.velmarr.%d" % (s["deviceId"], number),
            "streamId": stream,
            "streamSequence": sequence,
            "hlc": {"wallTime": now_text(), "counter": 0, "nodeId": "node.phone"},
            "occurredAt": now_text(),
            "entityId": entity,
            "revision": int(revision),
            "tombstone": tombstone,
            "origin": {"accountRef": s["accountRef"], "product": "ondova", "deviceId": s["deviceId"],
                       "runtimeId": "runtime.phone"},
            "correlationId": correlation or entity,
            "causationId": causation or "cause.phone.velmarr.%d" % number,
            "payload": {"domain": domain, "eventType": event_type, "entityId": entity, "data": data},
            "integrity": {"hashAlgorithm": "sha256", "contentHash": "", "previousEventHash": previous},
        }
        env["integrity"]["contentHash"] = sha256_hex(canonical({k: v for k, v in env.items() if k != "integrity"}))
        env["signature"] = {"algorithm": "Ed25519", "keyId": s["keyId"], "value": self.sign(env)}
        request_id = "push.velmarr.%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], number)
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "push",
                "accountRef": s["accountRef"], "requestId": request_id, "sourceDeviceId": s["deviceId"],
                "streamId": stream, "events": [env]}
        self.save()
        answer = self.signed("/v1/continuity/sync/push", body, request_id, "key." + request_id)
        answer["eventId"] = env["eventId"]
        return answer

    def artifact_stream(self):
        return "stream.talix.artifacts." + self.state["accountRef"]

    def artifacts(self, request_id, blob_id, blob_sha256, attachment_title="photo.png", attachment_file=None):
        s = self.state
        stream = self.artifact_stream()
        existing = self.pull_events(stream)
        sequence = existing[-1]["streamSequence"] if existing else 0
        previous = existing[-1]["integrity"]["contentHash"] if existing else None
        owner = s["accountRef"]
        when = now_text()
        payloads = [
            ("files", "file.upserted", "artifact.phone.file",
             {"fileId": "artifact.phone.file", "ownerAccountRef": owner, "title": "Phone file", "kind": "image",
              "mediaType": "image/png", "status": "created"}),
            ("edocs", "edoc.upserted", "artifact.phone.edoc",
             {"documentId": "artifact.phone.edoc", "ownerAccountRef": owner, "title": "Phone edoc",
              "blocks": [{"blockId": "block.1", "kind": "paragraph", "text": "Written on the phone"}],
              "provenance": {"sourceKind": "phone_editor", "sourceId": "message.phone.edoc",
                             "sourceMessageIds": ["message.phone.edoc"]}}),
            ("documents", "document.upserted", "artifact.phone.document",
             {"documentId": "artifact.phone.document", "ownerAccountRef": owner, "title": "Phone document"}),
            ("attachments", "attachment.linked", "artifact.phone.attachment",
             {"attachmentId": "artifact.phone.attachment", "ownerAccountRef": owner, "title": attachment_title,
              "blobId": blob_id, "blobSha256": blob_sha256, "parentId": "message.phone.photo"}),
        ]
        if attachment_file is not None:
            payloads[-1][3]["fileName"] = attachment_file
        events = []
        for domain, event_type, entity, data in payloads:
            sequence += 1
            env = {
                "eventId": "event.%s.artifact.%d" % (s["deviceId"], sequence),
                "streamId": stream,
                "streamSequence": sequence,
                "hlc": {"wallTime": when, "counter": 0, "nodeId": "node.phone"},
                "occurredAt": when,
                "entityId": entity,
                "revision": 1,
                "tombstone": False,
                "origin": {"accountRef": owner, "product": "ondova", "deviceId": s["deviceId"],
                           "runtimeId": "runtime.phone"},
                "correlationId": entity,
                "causationId": "cause." + entity,
                "payload": {"domain": domain, "eventType": event_type, "entityId": entity, "data": data},
                "integrity": {"hashAlgorithm": "sha256", "contentHash": "", "previousEventHash": previous},
            }
            env["integrity"]["contentHash"] = sha256_hex(
                canonical({k: v for k, v in env.items() if k != "integrity"}))
            env["signature"] = {"algorithm": "Ed25519", "keyId": s["keyId"], "value": self.sign(env)}
            previous = env["integrity"]["contentHash"]
            events.append(env)
        body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "push",
                "accountRef": owner, "requestId": request_id, "sourceDeviceId": s["deviceId"],
                "streamId": stream, "events": events}
        self.save()
        return self.signed("/v1/continuity/sync/push", body, request_id, "key." + request_id)

    def pull_artifacts(self, installation_key):
        s = self.state
        raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
        desktop_key = ed25519.Ed25519PublicKey.from_public_bytes(raw)
        phone_key = self.key.public_key()
        stream = self.artifact_stream()
        cursor = {"streamId": stream, "lastSequence": 0, "lastEventId": None, "lastHlc": None,
                  "opaque": "cursor_start"}
        out = {"chainValid": True, "signaturesValid": True, "events": [], "acks": []}
        previous, number = None, 0
        for _ in range(1, 50):
            s["pulls"] = s.get("pulls", 0) + 1
            tag = "%s.%d" % (s["deviceId"].rsplit(".", 1)[-1], s["pulls"])
            body = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "pull",
                    "accountRef": s["accountRef"], "requestId": "pull.artifacts." + tag,
                    "requestingDeviceId": s["deviceId"], "cursors": [cursor], "limit": 2}
            answer = self.signed("/v1/continuity/sync/pull", body, "pull.artifacts." + tag)
            if answer["status"] != 200:
                return {"status": answer["status"], "reply": answer["reply"]}
            reply = answer["reply"]
            served = reply["cursors"][0]
            ids = []
            for event in reply["events"]:
                if event["streamId"] != stream:
                    continue
                number += 1
                ids.append(event["eventId"])
                unsigned = {k: v for k, v in event.items() if k != "signature"}
                content = {k: v for k, v in event.items() if k not in ("integrity", "signature")}
                if sha256_hex(canonical(content)) != event["integrity"]["contentHash"]:
                    out["chainValid"] = False
                if event["integrity"].get("previousEventHash") != previous or event["streamSequence"] != number:
                    out["chainValid"] = False
                previous = event["integrity"]["contentHash"]
                key = desktop_key if event["origin"]["product"] == "talix" else phone_key
                value = event["signature"]["value"]
                try:
                    key.verify(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)),
                               canonical(unsigned).encode("utf-8"))
                except Exception:  # noqa: BLE001
                    out["signaturesValid"] = False
                out["events"].append({"eventId": event["eventId"], "product": event["origin"]["product"],
                                      "eventType": event["payload"]["eventType"],
                                      "entityId": event["entityId"]})
            if ids:
                ack_id = "ack.artifacts." + tag
                ack = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "ack",
                       "accountRef": s["accountRef"], "ackId": ack_id, "deviceId": s["deviceId"],
                       "streamId": stream, "acceptedThroughSequence": served["lastSequence"],
                       "eventIds": ids, "cursor": served, "gaps": []}
                acked = self.signed("/v1/continuity/sync/ack", ack, ack_id)
                out["acks"].append(acked["status"])
                s["lastAck"] = {"body": ack, "ackId": ack_id}
            cursor = served
            if not reply["hasMore"]:
                break
        self.save()
        out["status"] = 200
        return out

    def binding_id(self, conversation_id):
        return "binding.velmarr." + sha256_hex(self.state["accountRef"] + ":" + conversation_id)[:24]

    def velmarr_conversation(self, conversation_id, title):
        data = {"conversationId": conversation_id, "title": title,
                "participants": [{"participantId": "participant.velmarr", "agentId": "velmarr"},
                                 {"participantId": "participant.owner", "contactId": "contact.owner"}]}
        return self.velmarr_push(conversation_id, "conversation.upserted", data, domain="conversations.messages")

    def velmarr_thread(self, conversation_id, title, revision):
        binding = self.binding_id(conversation_id)
        data = {"agentId": "velmarr", "bindingId": binding, "conversationId": conversation_id, "title": title,
                "origin": "native_ondova", "archived": False}
        return self.velmarr_push(binding, "velmarr.thread.upserted", data, revision)

    def velmarr_tombstone(self, conversation_id, revision):
        binding = self.binding_id(conversation_id)
        data = {"agentId": "velmarr", "bindingId": binding, "conversationId": conversation_id, "archived": True}
        return self.velmarr_push(binding, "velmarr.thread.tombstoned", data, revision, tombstone=True)

    def velmarr_activate(self, activation_id, conversation_id, generation, redactions="0"):
        stream = self.velmarr_stream()
        if generation == "pulled":
            self.pull_events(stream)
            if "accountGeneration" not in self.state:
                return {"status": 0, "reply": "no pull named the account generation"}
            generation = self.state["accountGeneration"]
        data = {"agentId": "velmarr", "activationId": activation_id, "conversationId": conversation_id,
                "source": "native_ondova", "target": "talix_os", "accountGeneration": int(generation),
                "trustId": self.state["trustId"],
                "watermarks": {"native": {"streamId": stream, "lastSequence": 0, "lastEventId": None},
                               "zurirorer": {"streamId": stream + ".zurirorer", "lastSequence": 0,
                                             "lastEventId": None}},
                "selectedReceiptRefs": [], "redactionCount": int(redactions),
                "contentHash": sha256_hex(activation_id + ":" + conversation_id)}
        answer = self.velmarr_push(activation_id, "velmarr.activation.requested", data)
        answer["accountGeneration"] = int(generation)
        return answer

    def velmarr_turn(self, request_id, conversation_id, activation_id, content):
        receipts = [e for e in self.pull_events(self.velmarr_stream())
                    if e["payload"]["eventType"] == "velmarr.activation.receipted"
                    and e["payload"]["data"].get("activationId") == activation_id
                    and e["payload"]["data"].get("status") == "accepted"]
        if not receipts:
            return {"status": 0, "reply": "no accepted receipt pulled for " + activation_id}
        data = {"agentId": "velmarr", "conversationId": conversation_id, "requestId": request_id,
                "messageId": "message." + request_id, "content": content, "attachmentRefs": [],
                "activationId": activation_id}
        answer = self.velmarr_push(request_id, "velmarr.turn.requested", data, correlation=request_id,
                                   causation=receipts[-1]["entityId"])
        answer["receiptId"] = receipts[-1]["entityId"]
        return answer

    def velmarr_verify(self, installation_key, request_id=None):
        raw = base64.urlsafe_b64decode(installation_key + "=" * (-len(installation_key) % 4))
        desktop_key = ed25519.Ed25519PublicKey.from_public_bytes(raw)
        phone_key = self.key.public_key()
        streams = [self.velmarr_stream()]
        if request_id:
            tag = "corvantis.talix.velmarr-remote.v1"
            material = "\0".join([tag, self.state["accountRef"], request_id, "milestones"])
            streams.append("stream.talix.velmarr.progress." + sha256_hex(material)[:24])
        out = {"chainValid": True, "signaturesValid": True, "events": []}
        for stream in streams:
            previous = None
            for number, event in enumerate(self.pull_events(stream), start=1):
                unsigned = {k: v for k, v in event.items() if k != "signature"}
                content = {k: v for k, v in event.items() if k not in ("integrity", "signature")}
                if sha256_hex(canonical(content)) != event["integrity"]["contentHash"]:
                    out["chainValid"] = False
                if event["integrity"].get("previousEventHash") != previous or event["streamSequence"] != number:
                    out["chainValid"] = False
                previous = event["integrity"]["contentHash"]
                key = desktop_key if event["origin"]["product"] == "talix" else phone_key
                value = event["signature"]["value"]
                try:
                    key.verify(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)),
                               canonical(unsigned).encode("utf-8"))
                except Exception:  # noqa: BLE001
                    out["signaturesValid"] = False
                data = event["payload"]["data"]
                out["events"].append({"stream": "progress" if stream != streams[0] else "velmarr",
                                      "product": event["origin"]["product"],
                                      "eventType": event["payload"]["eventType"],
                                      "occurredAt": event.get("occurredAt"),
                                      "status": data.get("status") if isinstance(data, dict) else None,
                                      "milestone": data.get("milestone") if isinstance(data, dict) else None,
                                      "requestId": data.get("requestId") if isinstance(data, dict) else None,
                                      "format": data.get("format") if isinstance(data, dict) else None,
                                      "senderAgentId": data.get("senderAgentId") if isinstance(data, dict) else None,
                                      "text": data.get("text") if isinstance(data, dict) else None})
        return out

    # ------------------------------------------------------ blobs, avatars

    @staticmethod
    def blob_chunk(blob_id, offset, length, corrupt=False):
        block = hashlib.sha256(("%s:%d:%s" % (blob_id, offset, "x" if corrupt else "")).encode()).digest()
        return (block * (length // len(block) + 1))[:length]

    def announce_manifest(self, blob_id, byte_length, chunk_size):
        """Announces the blob's manifest; its chunks are sent apart."""
        count = (byte_length + chunk_size - 1) // chunk_size
        whole = hashlib.sha256()
        for index in range(count):
            offset = index * chunk_size
            whole.update(self.blob_chunk(blob_id, offset, min(chunk_size, byte_length - offset)))
        s = self.state
        manifest = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "blobManifest",
                    "accountRef": s["accountRef"], "deviceId": s["deviceId"],
                    "manifest": {"blobId": blob_id, "sha256": whole.hexdigest(), "byteLength": byte_length,
                                 "chunkSize": chunk_size, "chunkCount": count, "fileName": "phone-video.mp4",
                                 "mediaType": "video/mp4"}}
        s["requests"] = s.get("requests", 0) + 1
        announced = self.signed("/v1/continuity/sync/blob/manifest", manifest,
                                "request.blob.%s.%d" % (blob_id, s["requests"]))
        self.save()
        announced["sha256"] = whole.hexdigest()
        return announced

    def blob_upload(self, blob_id, byte_length, chunk_size, mode="good"):
        byte_length, chunk_size = int(byte_length), int(chunk_size)
        count = (byte_length + chunk_size - 1) // chunk_size
        announced = self.announce_manifest(blob_id, byte_length, chunk_size)
        sha256 = announced.pop("sha256")
        out = {"manifest": announced, "sent": 0, "last": None, "sha256": sha256}
        if announced["status"] != 202:
            return out
        indexes = list(range(count))
        if mode.startswith("resume"):
            indexes = announced["reply"]["missingChunkIndexes"]
            if ":" in mode:
                indexes = indexes[:int(mode.split(":")[1])]
        elif mode.startswith("first:"):
            indexes = indexes[:int(mode.split(":")[1])]
        for index in indexes:
            out["last"] = self.chunk_put(blob_id, byte_length, chunk_size, index,
                                         corrupt=(mode == "corrupt" and index == count - 1))
            out["sent"] += 1
            if out["last"]["status"] != 202:
                break
        return out

    def chunk_put(self, blob_id, byte_length, chunk_size, index, corrupt=False, send=True):
        s = self.state
        offset = index * chunk_size
        length = min(chunk_size, byte_length - offset)
        raw = self.blob_chunk(blob_id, offset, length, corrupt=corrupt)
        chunk = {"protocolId": "corvantis.continuity.sync.v1", "version": 1, "messageType": "blobChunk",
                 "accountRef": s["accountRef"], "deviceId": s["deviceId"],
                 "chunk": {"blobId": blob_id, "index": index, "offset": offset, "byteLength": length,
                           "sha256": hashlib.sha256(raw).hexdigest(),
                           "data": base64.b64encode(raw).decode("ascii")}}
        s["requests"] = s.get("requests", 0) + 1
        path = "/v1/continuity/sync/blob/%s/chunks/%d" % (blob_id, index)
        answer = self.put_signed(path, sha256_hex(canonical(chunk)), raw,
                                 "request.blob.%s.%d" % (blob_id, s["requests"]), send)
        self.save()
        return answer

    def blob_prepare(self, blob_id, byte_length, chunk_size, index, out_path):
        prepared = self.chunk_put(blob_id, int(byte_length), int(chunk_size), int(index), send=False)
        with open(out_path, "w") as f:
            json.dump(prepared, f)
        return {"written": out_path, "path": prepared["path"]}

    def avatar(self, request_id, byte_length):
        picture = bytes([0xFF, 0xD8, 0xFF]) + self.blob_chunk("avatar", 0, int(byte_length) - 3)
        ref = "avatar." + hashlib.sha256(picture).hexdigest()[:12]
        path = "/v1/continuity/asset/avatar/" + ref
        account = self.state["accountRef"]
        uploaded = self.signed(path, {"accountRef": account, "ref": ref, "requestId": request_id + ".up",
                                      "bytes": base64.b64encode(picture).decode("ascii")}, request_id + ".up")
        fetched = self.signed(path, {"accountRef": account, "reference": ref, "requestId": request_id + ".get",
                                     "messageType": "avatarAssetRequest"}, request_id + ".get")
        reply = fetched["reply"] if isinstance(fetched["reply"], dict) else {}
        same = base64.b64decode(reply.get("bytesBase64", "")) == picture
        return {"ref": ref, "upload": uploaded, "fetch": {"status": fetched["status"], "sameBytes": same,
                                                          "sha256": reply.get("sha256")}}

    def revoke(self, request_id):
        return self.signed("/v1/continuity/pairing/trust",
                           {"accountRef": self.state["accountRef"], "action": "selfRevoke"}, request_id)


def main():
    port, state_path, step = sys.argv[1:4]
    args = sys.argv[4:]
    phone = Phone(port, state_path)
    steps = {"pair": phone.pair, "push": phone.push, "pull-all": phone.pull_all, "pull-lost": phone.pull_lost,
             "prepare-pull": phone.prepare_pull, "repeat-pull": phone.repeat_pull,
             "repeat-ack": phone.repeat_ack, "dispatch": phone.dispatch, "preferences": phone.preferences,
             "preferences-sync": phone.preferences_sync, "raw-push": phone.raw_push, "prepare-push": phone.prepare_push,
             "pull-stream": phone.pull_stream, "pull-shape": phone.pull_shape, "pull-rounds": phone.pull_rounds,
             "push-clashes": phone.push_clashes,
             "prepare-shape": phone.prepare_shape, "take-shape": phone.take_shape, "conversation": phone.conversation,
             "pull-replies": phone.pull_replies, "conversation-contact": phone.conversation_contact,
             "velmarr-conversation": phone.velmarr_conversation,
             "velmarr-thread": phone.velmarr_thread, "velmarr-tombstone": phone.velmarr_tombstone,
             "velmarr-activate": phone.velmarr_activate, "velmarr-turn": phone.velmarr_turn,
             "velmarr-verify": phone.velmarr_verify, "artifacts": phone.artifacts,
             "pull-artifacts": phone.pull_artifacts,
             "agents-catalog": phone.agents_catalog, "agents-connect": phone.agents_connect,
             "agents-submit": phone.agents_submit, "agents-follow": phone.agents_follow,
             "agents-page": phone.agents_page,
             "agents-cancel": phone.agents_cancel, "agents-renew": phone.agents_renew,
             "push-clash": phone.push_clash, "push-unchained": phone.push_unchained, "velmarr-clash": phone.velmarr_clash, "push-as": phone.push_as,
             "velmarr-event": phone.velmarr_event,
             "blob-upload": phone.blob_upload, "blob-prepare": phone.blob_prepare, "avatar": phone.avatar, "revoke": phone.revoke}
    print(json.dumps(steps[step](*args)))


if __name__ == "__main__":
    main()
