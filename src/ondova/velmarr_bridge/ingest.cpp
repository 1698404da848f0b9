#include "ondova/velmarr_bridge/ingest.h"

#include <algorithm>
#include <array>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/validation.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/store/sealing.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace ingest_detail {

// Refusals whose cause a later push can remove: the repair passes over them.
constexpr std::array<std::string_view, 6> PASSED_OVER = {
    "has no TALIX-owned session", "missing a current thread binding", "missing its activation",
    "activation is stale or rejected", "binding is stale for the current account or trust", "missing its conversation"};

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

// One Velmarr event of the phone's; whether it queued a new turn.
Result<bool> project_one(storage::Connection& db, VelmarrIngestContext& context, const ledger::ContinuityEventEnvelope& e,
                         const accounts::authority::ActiveAccountAuthority& authority,
                         const VelmarrTrustBinding& trust) {
    TRY(validate_velmarr_event_shape(e));
    TRY(validate_inbound_velmarr_event(e));
    TRY(accounts::ref::validate_account_ref(e.origin.account_ref));
    if (e.origin.account_ref != authority.owner_account_ref) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    if (e.origin.device_id != trust.device_id) return fail("Velmarr continuity event does not match the trusted device");
    const std::string_view type = e.payload.event_type;
    if (type == THREAD_UPSERTED || type == THREAD_TOMBSTONED) {
        TRY(project_velmarr_thread(db, e, authority, trust, type == THREAD_TOMBSTONED));
    } else if (type == ACTIVATION_REQUESTED) {
        TRY(project_velmarr_activation_request(db, context, e, authority, trust));
    } else if (type == TURN_REQUESTED) {
        return project_velmarr_turn_request(db, context, e, authority, trust);
    } else if (type == TURN_STATUS || type == ACTIVATION_RECEIPTED) {
        return fail("Peer-authenticated continuity cannot project TALIX-owned Velmarr events");
    }
    return false;
}

Result<bool> recorded_as_refused(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                                 std::string_view event_id) {
    const auto found = TRY(db.query_one_cached(
        "SELECT 1 FROM ondova_continuity_conflicts WHERE owner_account_ref = ?1 AND conflict_id = ?2",
        [](const storage::Statement&) { return true; }, authority.owner_account_ref,
        refused_velmarr_conflict_id(event_id)));
    return found.has_value();
}

Result<std::size_t> project_all(storage::Connection& db, VelmarrIngestContext& context,
                                const std::vector<ledger::ContinuityEventEnvelope>& events,
                                const accounts::authority::ActiveAccountAuthority& authority,
                                const VelmarrTrustBinding& trust) {
    std::size_t count = 0;
    for (const auto& e : events) {
        if (e.payload.domain != VELMARR_DOMAIN) continue;
        // A replay of an event already recorded as refused was answered once.
        if (TRY(recorded_as_refused(db, authority, e.event_id))) continue;
        if (TRY(project_one(db, context, e, authority, trust))) ++count;
    }
    return count;
}

bool passed_over(std::string_view error) {
    for (const auto phrase : PASSED_OVER)
        if (error.find(phrase) != std::string_view::npos) return true;
    return false;
}

// The conflict that marks a stored event as refused for good; its id is
// the same at every repair, so the event is recorded once.
ledger::ContinuityConflictReceipt refused_conflict(const ledger::ContinuityEventEnvelope& e, std::string_view reason) {
    ledger::ContinuityConflictReceipt conflict;
    conflict.conflict_id = refused_velmarr_conflict_id(e.event_id);
    conflict.kind = "velmarr";
    conflict.entity_id = e.entity_id;
    conflict.revision = e.revision;
    conflict.candidate_event_ids = {e.event_id};
    conflict.rule = std::string(REFUSED_VELMARR_EVENT_RULE);
    conflict.retained = true;
    conflict.detail = json::Value::object();
    conflict.detail["eventId"] = e.event_id;
    conflict.detail["eventType"] = e.payload.event_type;
    conflict.detail["streamId"] = e.stream_id;
    conflict.detail["streamSequence"] = e.stream_sequence;
    conflict.detail["reason"] = std::string(reason);
    return conflict;
}

}  // namespace ingest_detail

using namespace ingest_detail;

std::string refused_velmarr_conflict_id(std::string_view event_id) {
    return ledger::continuity_conflict_id("velmarr-refused", event_id);
}

bool is_lasting_velmarr_refusal(std::string_view error) {
    if (passed_over(error)) return false;
    // The session, the keyring and the database failing underneath are no
    // verdict on the event.
    for (const std::string_view underneath :
         {"Velmarr continuity requires a current trusted device session", "Velmarr continuity trusted session",
          "Unable to read Velmarr trusted session", "database is locked", "disk", "out of memory", "readonly"}) {
        if (error.find(underneath) != std::string_view::npos) return false;
    }
    if (error == accounts::authority::OTHER_ACCOUNT) return true;
    if (error.starts_with("Unable to ")) return error.find("constraint failed") != std::string_view::npos;
    return error.starts_with("Velmarr ") || error.starts_with("Continuity Velmarr ") ||
           error.starts_with("Peer-authenticated continuity ");
}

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
    TRY(carry_velmarr_bindings_forward(db, authority, now_rfc3339()));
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
        if (TRY(recorded_as_refused(db, authority, row.event_id))) continue;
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
        auto counted = ingest_velmarr_events(db, context, {*envelope}, authority, auth);
        if (counted) {
            total += *counted;
            continue;
        }
        if (passed_over(counted.error())) continue;
        if (!is_lasting_velmarr_refusal(counted.error())) return fail(std::move(counted).error());
        // Refused whatever comes later (a replay that changed content, an
        // activation of an earlier account generation): recorded once and
        // left alone from then on, so it never holds back the device's
        // other events and pushes.
        auto recorded = ledger::store::in_immediate_transaction(
            db, "Unable to begin Velmarr continuity projection: ", "Unable to commit Velmarr continuity projection: ",
            [&]() -> Result<void> {
                TRY(accounts::authority::assert_unchanged(db, authority));
                return ledger::store_continuity_conflict(db, context.keys(), refused_conflict(*envelope, counted.error()),
                                                         now_rfc3339());
            });
        TRY(std::move(recorded));
    }
    return total;
}

Result<void> check_velmarr_events_before_append(storage::Connection& db, VelmarrIngestContext& context,
                                                const std::vector<ledger::ContinuityEventEnvelope>& events,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                const ledger::ContinuityAuthContext& auth) {
    const bool any = std::any_of(events.begin(), events.end(),
                                 [](const auto& e) { return e.payload.domain == VELMARR_DOMAIN; });
    if (!any) return {};
    // A session that is no longer current is the ingest's to answer after
    // the append, as before; only the events themselves are judged here.
    auto trust = load_current_velmarr_trust(db, authority, auth);
    if (!trust) return {};
    auto savepoint = storage::Savepoint::begin(db);
    if (!savepoint) return fail("Unable to begin Velmarr continuity projection: " + savepoint.error());
    std::optional<std::string> refusal;
    if (auto carried = carry_velmarr_bindings_forward(db, authority, now_rfc3339()); !carried) {
        (void)savepoint->rollback();
        return fail(std::move(carried).error());
    }
    for (const auto& e : events) {
        if (e.payload.domain != VELMARR_DOMAIN) continue;
        auto recorded = recorded_as_refused(db, authority, e.event_id);
        if (!recorded || *recorded) continue;
        auto projected = project_one(db, context, e, authority, *trust);
        if (projected) continue;
        // What a later push could remove is refused now as well: appended,
        // the event would be answered 400 at every try and kept anyway.
        // Only a failure underneath (a locked database, the disk) is left
        // to the ingest after the append.
        if (!passed_over(projected.error()) && !is_lasting_velmarr_refusal(projected.error())) break;
        refusal = projected.error() + " (event " + e.event_id + ")";
        break;
    }
    // The projection is tried, never kept: the real one runs after the
    // append, in push order.
    if (auto undone = savepoint->rollback(); !undone)
        return fail("Unable to check Velmarr continuity events: " + undone.error());
    if (refusal) return fail(std::move(*refusal));
    return {};
}

}  // namespace talix::ondova::velmarr_bridge
