#include "ondova/velmarr_bridge/ingest.h"

#include <array>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/validation.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/ledger/bridge_hooks.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace ingest_detail {

// Refusals whose cause a later push can remove: the repair passes over them.
constexpr std::array<std::string_view, 5> PASSED_OVER = {
    "has no TALIX-owned session", "missing a current thread binding", "missing its activation",
    "activation is stale or rejected", "binding is stale for the current account or trust"};

struct LedgerRow {
    std::string event_id;
    std::int64_t revision = 0;
    std::string source_device_id;
    std::string envelope_json;
};

// BEGIN IMMEDIATE, or a savepoint inside a transaction the caller holds: a
// deferred transaction that reads and then writes fails with SQLITE_BUSY
// once another connection wrote in between.
class IngestScope {
public:
    static Result<IngestScope> begin(storage::Connection& db) {
        if (db.is_autocommit()) {
            auto transaction = storage::Transaction::begin(db);
            if (!transaction) return fail("Unable to begin Velmarr continuity projection: " + transaction.error());
            return IngestScope(std::move(*transaction));
        }
        auto savepoint = storage::Savepoint::begin(db);
        if (!savepoint) return fail("Unable to begin Velmarr continuity projection: " + savepoint.error());
        return IngestScope(std::move(*savepoint));
    }
    Result<void> commit() {
        auto done = m_transaction ? m_transaction->commit() : m_savepoint->release();
        if (!done) return fail("Unable to commit Velmarr continuity projection: " + done.error());
        return {};
    }

private:
    explicit IngestScope(storage::Transaction transaction) : m_transaction(std::move(transaction)) {}
    explicit IngestScope(storage::Savepoint savepoint) : m_savepoint(std::move(savepoint)) {}
    std::optional<storage::Transaction> m_transaction;
    std::optional<storage::Savepoint> m_savepoint;
};

Result<std::size_t> project_all(storage::Connection& db, VelmarrIngestContext& context,
                                const std::vector<ledger::ContinuityEventEnvelope>& events,
                                const accounts::authority::ActiveAccountAuthority& authority,
                                const VelmarrTrustBinding& trust) {
    std::size_t count = 0;
    for (const auto& e : events) {
        if (e.payload.domain != VELMARR_DOMAIN) continue;
        TRY(validate_velmarr_event_shape(e));
        TRY(validate_inbound_velmarr_event(e));
        TRY(accounts::ref::validate_account_ref(e.origin.account_ref));
        if (e.origin.account_ref != authority.owner_account_ref)
            return fail(std::string(accounts::authority::OTHER_ACCOUNT));
        if (e.origin.device_id != trust.device_id) return fail("Velmarr continuity event does not match the trusted device");
        const std::string_view type = e.payload.event_type;
        if (type == THREAD_UPSERTED || type == THREAD_TOMBSTONED) {
            TRY(project_velmarr_thread(db, e, authority, trust, type == THREAD_TOMBSTONED));
        } else if (type == ACTIVATION_REQUESTED) {
            TRY(project_velmarr_activation_request(db, context, e, authority, trust));
        } else if (type == TURN_REQUESTED) {
            if (TRY(project_velmarr_turn_request(db, context, e, authority, trust))) ++count;
        } else if (type == TURN_STATUS || type == ACTIVATION_RECEIPTED) {
            return fail("Peer-authenticated continuity cannot project TALIX-owned Velmarr events");
        }
    }
    return count;
}

}  // namespace ingest_detail

using namespace ingest_detail;

Result<std::size_t> ingest_velmarr_events(storage::Connection& db, VelmarrIngestContext& context,
                                          const std::vector<ledger::ContinuityEventEnvelope>& events,
                                          const accounts::authority::ActiveAccountAuthority& authority,
                                          const ledger::ContinuityAuthContext& auth) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const VelmarrTrustBinding trust = TRY(load_current_velmarr_trust(db, authority, auth));
    // The signing key comes from the keyring: read it before the write lock
    // is taken, not while holding it.
    if (context.sign_progress()) {
        for (const auto& e : events) {
            if (e.payload.domain == VELMARR_DOMAIN && e.payload.event_type == TURN_REQUESTED) {
                TRY(context.signer(db));
                break;
            }
        }
    }
    auto scope = TRY(IngestScope::begin(db));
    const std::size_t count = TRY(project_all(db, context, events, authority, trust));
    TALIX_FAILPOINT("velmarr_bridge.ingest_projected");
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(scope.commit());
    return count;
}

Result<std::size_t> repair_velmarr_projection(storage::Connection& db, VelmarrIngestContext& context,
                                              const accounts::authority::ActiveAccountAuthority& authority,
                                              const ledger::ContinuityAuthContext& auth) {
    const VelmarrTrustBinding trust = TRY(load_current_velmarr_trust(db, authority, auth));
    const auto rows = TRY(db.query_all(
        "SELECT event_id, revision, source_device_id, envelope_json FROM ondova_continuity_ledger "
        "WHERE owner_account_ref = ?1 AND entity_type = 'velmarr' AND origin_product = 'ondova' "
        "AND source_device_id = ?2 AND received_at >= ?3 ORDER BY received_at, stream_sequence, event_id",
        [](const storage::Statement& r) {
            return LedgerRow{r.column_text(0), r.column_int64(1), r.column_text(2), r.column_text(3)};
        },
        authority.owner_account_ref, trust.device_id, trust.issued_at));
    crypto::TalixSensitiveFieldCipher cipher(context.keys());
    std::size_t total = 0;
    for (const auto& row : rows) {
        crypto::ContinuityFieldBinding binding;
        binding.revision = row.revision;
        binding.entity_type = std::string(VELMARR_DOMAIN);
        binding.entity_id = row.event_id;
        binding.field = "envelope";
        binding.account_ref = authority.owner_account_ref;
        binding.source_device_id = row.source_device_id;
        const std::string text = TRY(cipher.reveal_text(db, binding, row.envelope_json));
        auto envelope = ledger::decode_envelope_text(text);
        if (!envelope) return fail("Unable to decode Velmarr continuity ledger event: " + envelope.error());
        auto counted = ingest_velmarr_events(db, context, {std::move(*envelope)}, authority, auth);
        if (counted) {
            total += *counted;
            continue;
        }
        bool passed_over = false;
        for (const auto phrase : PASSED_OVER) passed_over = passed_over || counted.error().find(phrase) != std::string::npos;
        if (!passed_over) return fail(std::move(counted).error());
    }
    return total;
}

}  // namespace talix::ondova::velmarr_bridge
