#include "ondova/velmarr_bridge/receipts.h"

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/outbound.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace receipts_detail {

struct ActivationRow {
    std::optional<std::string> receipt_event_id;
    std::optional<std::string> receipt_id;
    std::string status;
    std::int64_t account_generation = 0;
    std::optional<std::string> protected_identity_json;
    std::int64_t request_revision = 1;
    std::string source_device_id;
    std::string request_event_id;
};

// The live-trust condition of an activation row `a` at ?3 (now).
constexpr std::string_view LIVE_TRUST = R"sql(
EXISTS (SELECT 1 FROM ondova_device_sessions AS s
        JOIN ondova_trusted_devices AS d ON d.owner_account_ref = s.owner_account_ref AND d.trust_id = s.trust_id
        WHERE s.owner_account_ref = a.owner_account_ref AND s.session_id = a.trusted_session_id
          AND s.trust_id = a.trust_id AND s.revoked_at IS NULL AND s.expires_at > ?3
          AND d.device_id = a.source_device_id AND d.trust_revision = a.trust_revision
          AND d.state = 'trusted' AND d.revoked_at IS NULL))sql";

constexpr std::string_view LIVE_BINDING = R"sql(
EXISTS (SELECT 1 FROM velmarr_thread_bindings AS b
        WHERE b.owner_account_ref = a.owner_account_ref AND b.conversation_id = a.conversation_id
          AND b.archived = 0 AND b.talix_session_id IS NOT NULL
          AND b.trusted_session_id = a.trusted_session_id AND b.trust_id = a.trust_id
          AND b.trust_revision = a.trust_revision AND b.account_generation = a.account_generation))sql";

std::string stale_scan() {
    return std::string("SELECT a.activation_id FROM velmarr_activations AS a WHERE a.owner_account_ref = ?1 "
                       "AND a.status = 'requested' AND (a.account_generation <> ?2 OR NOT ") +
           std::string(LIVE_BINDING) + " OR NOT " + std::string(LIVE_TRUST) +
           ") ORDER BY a.requested_at, a.activation_id LIMIT 1";
}

std::string pending_scan() {
    return std::string("SELECT a.activation_id FROM velmarr_activations AS a WHERE a.owner_account_ref = ?1 "
                       "AND a.status = 'requested' AND a.account_generation = ?2 AND ") +
           std::string(LIVE_BINDING) + " AND " + std::string(LIVE_TRUST) +
           " ORDER BY a.requested_at, a.activation_id LIMIT 1";
}

void ring(VelmarrDoorbell doorbell, std::string event_id) {
    if (doorbell != nullptr) {
        doorbell(std::move(event_id));
    } else {
        outbound::notify_peer_outbox_enqueued(std::move(event_id));
    }
}

std::string receipt_event_id_of(std::string_view owner, std::string_view activation_id) {
    return deterministic_velmarr_id("event.velmarr.activation", owner, activation_id, "receipted");
}

}  // namespace receipts_detail

using namespace receipts_detail;

Result<std::optional<std::string>> materialize_velmarr_activation_receipt_with_status(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view activation_id, const VelmarrSigner& signer, std::string_view status,
    const std::optional<std::string>& reason) {
    using Out = std::optional<std::string>;
    if (status != "accepted" && status != "rejected") return fail("Velmarr activation materialization status is invalid");
    const std::string& owner = authority.owner_account_ref;
    const auto row = TRY(db.query_one_cached(
        "SELECT receipt_event_id, receipt_id, status, account_generation, protected_identity_json, request_revision, "
        "source_device_id, request_event_id FROM velmarr_activations WHERE owner_account_ref = ?1 "
        "AND activation_id = ?2",
        [](const storage::Statement& r) {
            return ActivationRow{r.column_optional_text(0), r.column_optional_text(1), r.column_text(2),
                                 r.column_int64(3),         r.column_optional_text(4), r.column_int64(5),
                                 r.column_text(6),          r.column_text(7)};
        },
        owner, activation_id));
    if (!row) return fail("Velmarr activation request was not found");
    const std::string event_id = receipt_event_id_of(owner, activation_id);
    const std::string receipt_id = deterministic_velmarr_id("receipt.velmarr.activation", owner, activation_id, status);
    if (row->receipt_event_id && row->receipt_id) {
        if (row->status == status && *row->receipt_event_id == event_id && *row->receipt_id == receipt_id)
            return Out(receipt_id);
        return fail("Velmarr activation already has terminal receipt " + *row->receipt_event_id);
    }
    if (row->status == "rejected" && status == "rejected") return Out();
    if (row->status != "requested") return fail("Velmarr activation already has a terminal status");
    if (status == "accepted" && row->account_generation != authority.authority_revision)
        return fail("Velmarr activation belongs to a stale account generation");
    if (!row->protected_identity_json) {
        if (status == "accepted") return fail("Velmarr activation identity requires protected migration repair");
        const std::string now = now_rfc3339();
        if (auto done = db.execute(
                "UPDATE velmarr_activations SET status = 'rejected', receipted_at = ?3, updated_at = ?3 "
                "WHERE owner_account_ref = ?1 AND activation_id = ?2 AND status = 'requested' "
                "AND receipt_event_id IS NULL AND receipt_id IS NULL",
                owner, activation_id, now);
            !done) {
            return fail("Unable to reject legacy Velmarr activation: " + done.error());
        }
        if (db.changes() != 1) return fail("Velmarr legacy activation changed before rejection");
        TRY(accounts::authority::assert_unchanged(db, authority));
        return Out();
    }
    crypto::TalixSensitiveFieldCipher cipher(signer.keys);
    crypto::ContinuityFieldBinding binding;
    binding.revision = row->request_revision;
    binding.entity_type = "velmarr.activation";
    binding.entity_id = std::string(activation_id);
    binding.field = "identity";
    binding.account_ref = owner;
    binding.source_device_id = row->source_device_id;
    json::Value data = TRY(cipher.reveal_json(db, binding, *row->protected_identity_json));
    if (!data.is_object()) return fail("Velmarr activation protected identity is not an object");
    data["receiptId"] = receipt_id;
    data["status"] = std::string(status);
    if (reason) data["reason"] = std::string(cut_utf8_bytes(*reason, RECEIPT_REASON_BYTES));

    const auto stream = TRY(db.query_one_cached(
        "SELECT stream_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const storage::Statement& r) { return r.column_optional_text(0); }, owner, row->request_event_id));
    if (!stream || !*stream || (*stream)->empty()) return fail("Velmarr activation request stream is unavailable");

    VelmarrEventInput event;
    event.stream_id = **stream;
    event.event_id = event_id;
    event.entity_id = receipt_id;
    event.correlation_id = std::string(activation_id);
    event.causation_id = std::string(activation_id);
    event.event_type = std::string(ACTIVATION_RECEIPTED);
    event.revision = 1;
    event.data = std::move(data);
    TRY(insert_signed_velmarr_event(db, owner, signer, event));
    TALIX_FAILPOINT("velmarr_bridge.receipt_event_inserted");

    const std::string now = now_rfc3339();
    if (auto done = db.execute(
            "UPDATE velmarr_activations SET receipt_event_id = ?3, receipt_id = ?4, status = ?5, receipted_at = ?6, "
            "updated_at = ?6 WHERE owner_account_ref = ?1 AND activation_id = ?2 AND status = 'requested'",
            owner, activation_id, event_id, receipt_id, status, now);
        !done) {
        return fail("Unable to persist Velmarr activation receipt: " + done.error());
    }
    if (db.changes() != 1) return fail("Velmarr activation changed before receipt materialization");
    TRY(accounts::authority::assert_unchanged(db, authority));
    return Out(receipt_id);
}

Result<bool> terminalize_one_stale_velmarr_activation_with_notify(storage::Connection& db,
                                                                 const VelmarrSigner& signer,
                                                                 VelmarrDoorbell doorbell) {
    const auto authority = TRY(accounts::authority::active(db));
    const std::string now = now_rfc3339();
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin stale Velmarr activation cleanup: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto stale = TRY(db.query_one_cached(stale_scan(), [](const storage::Statement& r) { return r.column_text(0); },
                                               authority.owner_account_ref, authority.authority_revision, now));
    if (!stale) {
        if (auto done = transaction->commit(); !done) return fail("Unable to release stale activation scan: " + done.error());
        return false;
    }
    const auto receipt = TRY(materialize_velmarr_activation_receipt_with_status(
        db, authority, *stale, signer, "rejected", std::string(STALE_ACTIVATION_REASON)));
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit stale activation rejection: " + done.error());
    if (receipt) ring(doorbell, receipt_event_id_of(authority.owner_account_ref, *stale));
    return true;
}

Result<bool> materialize_one_pending_velmarr_activation_with_notify(storage::Connection& db,
                                                                   const VelmarrSigner& signer,
                                                                   VelmarrDoorbell doorbell) {
    const auto authority = TRY(accounts::authority::active(db));
    const std::string now = now_rfc3339();
    // Read before the transaction; the receipt's update names 'requested',
    // so a change in between is found there.
    const auto pending = TRY(db.query_one_cached(pending_scan(), [](const storage::Statement& r) { return r.column_text(0); },
                                                 authority.owner_account_ref, authority.authority_revision, now));
    if (!pending) return false;
    // Immediate, unlike a deferred read-then-write, which fails with
    // SQLITE_BUSY once another connection wrote in between.
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr activation receipt: " + transaction.error());
    const auto receipt =
        TRY(materialize_velmarr_activation_receipt_with_status(db, authority, *pending, signer, "accepted", std::nullopt));
    if (!receipt) return fail("Velmarr accepted activation receipt was not materialized");
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit Velmarr activation receipt: " + done.error());
    ring(doorbell, receipt_event_id_of(authority.owner_account_ref, *pending));
    return true;
}

}  // namespace talix::ondova::velmarr_bridge
