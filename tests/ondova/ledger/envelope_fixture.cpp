#include "envelope_fixture.h"

#include <stdexcept>

#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "ondova/ledger/hashing.h"

namespace talix::ondova::ledger::testing {

ContinuityEventEnvelope sample_envelope(std::int64_t sequence) {
    ContinuityEventEnvelope e;
    e.event_id = "event.phone." + std::to_string(sequence);
    e.stream_id = "stream.phone";
    e.stream_sequence = sequence;
    e.hlc = {"2026-03-01T09:15:02.417Z", 0, "node.phone"};
    e.occurred_at = "2026-03-01T09:15:02Z";
    e.entity_id = "card.one";
    e.revision = 1;
    e.tombstone = false;
    e.origin = {"account.42", "ondova", "device.phone", "runtime.phone"};
    e.correlation_id = "corr.one";
    e.causation_id = "cause.one";
    e.payload.domain = "cards";
    e.payload.event_type = "card.upserted";
    e.payload.entity_id = "card.one";
    e.payload.data = json::Value::object();
    e.payload.data["cardId"] = "card.one";
    e.payload.data["cardKind"] = "note";
    e.payload.data["text"] = "Füße \u2028 / \t";
    e.integrity.hash_algorithm = "sha256";
    e.signature.algorithm = "Ed25519";
    e.signature.key_id = "key.phone";
    return e;
}

std::string test_seed() { return std::string(32, '\x07'); }

void seal(ContinuityEventEnvelope& envelope, const std::string& seed, const std::string& key_id) {
    envelope.integrity.content_hash = continuity_content_hash(envelope).value();
    envelope.signature.algorithm = "Ed25519";
    envelope.signature.key_id = key_id;
    const std::string bytes = canonical_signed_envelope(envelope).value();
    const auto signature = talix::crypto::ed25519_sign(talix::crypto::as_bytes(seed), talix::crypto::as_bytes(bytes));
    if (!signature) throw std::runtime_error(signature.error());
    envelope.signature.value = talix::crypto::base64url_encode(talix::crypto::ByteView(*signature));
}

}  // namespace talix::ondova::ledger::testing
