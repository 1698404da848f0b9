#include "ondova/continuity_bridge.h"

#include <unordered_set>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/json.h"
#include "common/ids.h"
#include "ondova/crypto/key_store.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

namespace talix::ondova::bridge {

namespace {

constexpr std::size_t EVENT_ID_HASH_DIGITS = 24;
constexpr std::string_view FRAME_SAVEPOINT = "talix_continuity_bridge";

// The run's own transaction, or a savepoint inside the caller's (the served
// pull materializes inside its request transaction).
class BridgeScope {
public:
    static Result<BridgeScope> begin(storage::Connection& db, std::string_view begin_prefix) {
        const bool nested = !db.is_autocommit();
        auto begun = db.exec(nested ? std::string("SAVEPOINT ") + std::string(FRAME_SAVEPOINT) : "BEGIN IMMEDIATE");
        if (!begun) return fail(std::string(begin_prefix) + begun.error());
        return BridgeScope(db, nested);
    }
    BridgeScope(BridgeScope&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)), m_nested(other.m_nested) {}
    BridgeScope& operator=(BridgeScope&&) = delete;
    ~BridgeScope() { abandon(); }

    Result<void> commit(std::string_view commit_prefix) {
        storage::Connection* db = std::exchange(m_db, nullptr);
        auto done = db->exec(m_nested ? std::string("RELEASE ") + std::string(FRAME_SAVEPOINT) : "COMMIT");
        if (done) return {};
        m_db = db;
        abandon();
        return fail(std::string(commit_prefix) + done.error());
    }

    // Rolls the run back; an error of the rollback itself is ignored. An
    // error that made SQLite end the whole transaction took the savepoint
    // with it.
    void abandon() {
        storage::Connection* db = std::exchange(m_db, nullptr);
        if (db == nullptr || db->is_autocommit()) return;
        if (m_nested) {
            const std::string name(FRAME_SAVEPOINT);
            static_cast<void>(db->exec("ROLLBACK TO " + name + "; RELEASE " + name));
        } else {
            static_cast<void>(db->exec("ROLLBACK"));
        }
    }

private:
    BridgeScope(storage::Connection& db, bool nested) : m_db(&db), m_nested(nested) {}
    storage::Connection* m_db;
    bool m_nested;
};

// The content hash of the stream's event at `sequence`; none when no row
// sits there.
Result<std::optional<std::string>> content_hash_at(storage::Connection& db, std::string_view account_ref,
                                                   std::string_view stream_id, std::int64_t sequence) {
    return db.query_one_cached(
        "SELECT content_hash FROM ondova_continuity_ledger "
        "WHERE owner_account_ref=?1 AND stream_id=?2 AND stream_sequence=?3",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, stream_id, sequence);
}

// Whether the account's ledger holds the event id. The ledger's own lookup
// reads the active authority for every call; the run holds its captured
// authority (checked again before the commit), so one cached indexed SELECT
// per record is the whole cost of a record already published.
Result<bool> event_known(storage::Connection& db, std::string_view account_ref, std::string_view event_id) {
    const auto found = TRY(db.query_one_cached(
        "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const storage::Statement&) { return true; }, account_ref, event_id));
    return found.has_value();
}

Result<ledger::ContinuityEventEnvelope> signed_envelope(const BridgeRun& run, BridgeEvent event,
                                                        std::string event_id, std::int64_t sequence,
                                                        const std::optional<std::string>& previous_hash) {
    const auto& installation = run.signing.identity();
    ledger::ContinuityEventEnvelope envelope;
    envelope.causation_id = event.causation_id ? std::move(*event.causation_id) : event_id;
    envelope.event_id = std::move(event_id);
    envelope.stream_id = run.stream_id;
    envelope.stream_sequence = sequence;
    envelope.hlc = std::move(event.hlc);
    envelope.hlc.node_id = installation.device_id;
    envelope.occurred_at = std::move(event.occurred_at);
    envelope.entity_id = std::move(event.entity_id);
    envelope.revision = event.revision;
    envelope.tombstone = event.tombstone;
    envelope.origin.account_ref = run.authority.owner_account_ref;
    envelope.origin.product = "talix";
    envelope.origin.device_id = installation.device_id;
    envelope.origin.runtime_id = installation.runtime_id;
    envelope.correlation_id = std::move(event.correlation_id);
    envelope.payload = std::move(event.payload);
    envelope.integrity.hash_algorithm = std::string(ledger::HASH_ALGORITHM_SHA256);
    envelope.integrity.previous_event_hash = previous_hash;
    envelope.signature.algorithm = "Ed25519";
    envelope.signature.key_id = installation.public_key.key_id;

    envelope.integrity.content_hash = TRY(ledger::continuity_content_hash(envelope));
    const std::string unsigned_text = TRY(ledger::canonical_signed_envelope(envelope));
    const json::Value unsigned_value = TRY(json::parse_strict(unsigned_text));
    const identity::OndovaSigningKey* key = TRY(run.signing.key());
    const json::Value signature =
        TRY(identity::sign_ondova_value(unsigned_value, *key, installation.public_key.key_id));
    envelope.signature = TRY(ledger::decode_signature_metadata_tree(signature));
    // The phone's gate refuses an oversized envelope; one built here must
    // never reach the ledger either.
    TRY(check_event_bounds(envelope));
    return envelope;
}

Result<std::uint64_t> bridge_body(const BridgeRun& run, BridgeDomain& domain) {
    auto& db = run.db;
    // A stream being reset is left alone until the reset is through.
    if (TRY(ledger::continuity_stream_reset_running(db, run.authority.owner_account_ref, run.stream_id)))
        return std::uint64_t{0};
    const std::int64_t highest = TRY(ledger::highest_stream_sequence(db, run.stream_id));
    std::optional<std::string> previous;
    if (highest > 0) previous = TRY(content_hash_at(db, run.authority.owner_account_ref, run.stream_id, highest));

    std::int64_t sequence = highest;
    std::uint64_t count = 0;
    for (std::size_t index = 0; index < domain.size(); ++index) {
        const std::optional<std::string> material = TRY(domain.material(index));
        if (!material) continue;
        std::string event_id = domain_event_id(run.event_id_prefix, *material);
        if (TRY(event_known(db, run.authority.owner_account_ref, event_id))) continue;
        ++sequence;
        BridgeEvent event = TRY(domain.event(index, event_id));
        const std::string received_at = event.received_at;
        const auto envelope = TRY(signed_envelope(run, std::move(event), std::move(event_id), sequence, previous));
        TRY(ledger::insert_continuity_event(db, run.keys, envelope, received_at));
        TALIX_FAILPOINT("continuity_bridge.inserted");
        const auto conflict = TRY(communications::apply_continuity_projection(db, run.keys, envelope));
        if (conflict) TRY(ledger::store_continuity_conflict(db, run.keys, *conflict, received_at));
        TALIX_FAILPOINT("continuity_bridge.projected");
        previous = envelope.integrity.content_hash;
        ++count;
    }
    TRY(accounts::authority::assert_unchanged(db, run.authority));
    return count;
}

Result<OwnerSignedStep> owner_signed_body(const OwnerSignedRun& run, OwnerSignedDomain& domain, std::size_t from,
                                          std::size_t limit) {
    const std::string& account_ref = run.authority.owner_account_ref;
    if (TRY(ledger::continuity_stream_reset_running(run.db, account_ref, run.stream_id)))
        return OwnerSignedStep{.appended = 0, .next = from, .done = false, .held_back = true};
    const OwnerSignedPlace place = TRY(owner_signed_place(run.db, account_ref, run.stream_id));
    const OwnerSignedBatch batch = TRY(sign_owner_signed_batch(run, domain, from, limit, place));
    const std::uint64_t appended = TRY(append_owner_signed_envelopes(run, batch.envelopes));
    return OwnerSignedStep{.appended = appended, .next = batch.next, .done = batch.done};
}

}  // namespace

Result<std::string> domain_stream_id(std::string_view prefix, std::string_view field, std::string_view account_ref,
                                     std::string_view device_id) {
    TRY(accounts::ref::validate_account_ref(account_ref));
    std::string id;
    id.reserve(prefix.size() + account_ref.size() + device_id.size() + 2);
    id.append(prefix).append(".").append(account_ref).append(".").append(device_id);
    TRY(ledger::validate_continuity_id(id, field));
    return id;
}

std::string domain_event_id(std::string_view prefix, std::string_view material) {
    return std::string(prefix) + ledger::continuity_hash(material).substr(0, EVENT_ID_HASH_DIGITS);
}

Result<void> check_event_bounds(const ledger::ContinuityEventEnvelope& envelope) {
    if (TRY(ledger::to_direct_text(envelope.payload)).size() > ledger::MAX_PAYLOAD_BYTES)
        return fail("Continuity payload exceeds the bounded payload size");
    if (TRY(ledger::to_direct_text(envelope)).size() > ledger::MAX_ENVELOPE_BYTES)
        return fail("Continuity event exceeds the bounded event size");
    return {};
}

Result<BridgeSigning> load_bridge_signing(storage::Connection& db) {
    identity::OsOndovaSigningKeyStore store;
    auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, store));
    auto key = TRY(identity::ondova_signing_key(installation, store));
    return BridgeSigning{std::move(installation), std::move(key)};
}

Result<const identity::OndovaSigningKey*> BridgeSigner::key() {
    if (m_held) return m_held;
    if (!m_read) {
        identity::OsOndovaSigningKeyStore store;
        m_read.emplace(TRY(identity::ondova_signing_key(m_identity, store)));
    }
    return &*m_read;
}

Result<std::optional<BridgeSigner>> row_bridge_signer(storage::Connection& db) {
    auto installation = TRY(identity::load_ondova_installation_identity(db));
    if (!installation) return std::optional<BridgeSigner>();
    return std::optional<BridgeSigner>(BridgeSigner(std::move(*installation)));
}

Result<std::uint64_t> materialize_bridge_events(const BridgeRun& run, BridgeDomain& domain) {
    auto scope = TRY(BridgeScope::begin(run.db, run.begin_prefix));
    auto count = bridge_body(run, domain);
    if (!count) {
        scope.abandon();
        return count;
    }
    TRY(scope.commit(run.commit_prefix));
    return count;
}

Result<std::uint64_t> materialize_owner_signed_events(const OwnerSignedRun& run, OwnerSignedDomain& domain) {
    const auto step = TRY(materialize_owner_signed_step(run, domain, 0, 0));
    return step.appended;
}

Result<OwnerSignedPlace> owner_signed_place(storage::Connection& db, std::string_view account_ref,
                                            std::string_view stream_id) {
    OwnerSignedPlace place;
    place.sequence = TRY(ledger::highest_stream_sequence(db, stream_id));
    if (place.sequence > 0) place.previous_hash = TRY(content_hash_at(db, account_ref, stream_id, place.sequence));
    return place;
}

Result<OwnerSignedBatch> sign_owner_signed_batch(const OwnerSignedRun& run, OwnerSignedDomain& domain,
                                                 std::size_t from, std::size_t limit, OwnerSignedPlace place) {
    const std::string& account_ref = run.authority.owner_account_ref;
    OwnerSignedBatch batch;
    std::unordered_set<std::string> signed_ids;
    std::size_t index = from;
    for (; index < domain.size(); ++index) {
        if (limit > 0 && batch.envelopes.size() == limit) break;
        const std::optional<std::string> event_id = domain.event_id(index);
        if (!event_id) continue;
        if (signed_ids.contains(*event_id) || TRY(event_known(run.db, account_ref, *event_id))) continue;
        ++place.sequence;
        const std::string text = TRY(domain.signed_envelope(index, place));
        auto decoded = ledger::decode_envelope_text(text);
        if (!decoded) return fail(std::string(run.decode_prefix) + decoded.error());
        // The owner hashes with its own code; the ledger, the projection and
        // the phone recompute the wire form's hash, so the two must agree.
        if (TRY(ledger::continuity_content_hash(*decoded)) != decoded->integrity.content_hash)
            return fail(std::string(run.hash_mismatch));
        TRY(check_event_bounds(*decoded));
        place.previous_hash = decoded->integrity.content_hash;
        signed_ids.insert(*event_id);
        batch.envelopes.push_back(std::move(*decoded));
    }
    batch.next = index;
    batch.done = index == domain.size();
    return batch;
}

Result<std::uint64_t> append_owner_signed_envelopes(const OwnerSignedRun& run,
                                                    std::span<const ledger::ContinuityEventEnvelope> envelopes) {
    auto& db = run.db;
    std::uint64_t count = 0;
    for (const auto& envelope : envelopes) {
        const std::string received_at = now_rfc3339();
        TRY(ledger::insert_continuity_event(db, run.keys, envelope, received_at));
        TALIX_FAILPOINT("continuity_bridge.inserted");
        const auto conflict = TRY(communications::apply_continuity_projection(db, run.keys, envelope));
        if (conflict) TRY(ledger::store_continuity_conflict(db, run.keys, *conflict, received_at));
        TALIX_FAILPOINT("continuity_bridge.projected");
        ++count;
    }
    return count;
}

Result<OwnerSignedStep> materialize_owner_signed_step(const OwnerSignedRun& run, OwnerSignedDomain& domain,
                                                      std::size_t from, std::size_t limit) {
    auto scope = TRY(BridgeScope::begin(run.db, run.begin_prefix));
    auto step = owner_signed_body(run, domain, from, limit);
    if (!step) {
        scope.abandon();
        return step;
    }
    TRY(scope.commit(run.commit_prefix));
    return step;
}

Result<void> ingest_bridge_events(storage::Connection& db,
                                  const std::vector<ledger::ContinuityEventEnvelope>& envelopes,
                                  const accounts::authority::ActiveAccountAuthority& authority,
                                  std::string_view domain, bool check_after,
                                  const std::function<Result<void>(const ledger::ContinuityEventEnvelope&)>& apply) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    for (const auto& envelope : envelopes) {
        if (envelope.payload.domain != domain) continue;
        TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
        if (envelope.origin.account_ref != authority.owner_account_ref)
            return fail(std::string(accounts::authority::OTHER_ACCOUNT));
        TRY(apply(envelope));
    }
    if (check_after) TRY(accounts::authority::assert_unchanged(db, authority));
    return {};
}

}  // namespace talix::ondova::bridge
