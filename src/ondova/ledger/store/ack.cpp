#include "ondova/ledger/store/ack.h"

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/deliveries.h"
#include "ondova/ledger/store/outbox_hooks.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

Result<void> check_ack(storage::Connection& db, const ContinuityAck& ack, const ContinuityAuthContext& auth,
                       ContinuityTrustedDeviceVerifier& verifier,
                       const accounts::authority::ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(accounts::ref::validate_account_ref(ack.account_ref));
    if (ack.account_ref != authority.owner_account_ref) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    TRY(validate_continuity_message(ack.protocol_id, ack.version, ack.message_type, "ack"));
    TRY(validate_continuity_auth(auth));
    TRY(verifier.authorize_session(auth));
    TRY(validate_continuity_id(ack.ack_id, "ackId"));
    TRY(validate_continuity_id(ack.device_id, "deviceId"));
    TRY(validate_continuity_id(ack.stream_id, "streamId"));
    if (ack.device_id != auth.trusted_device_id) {
        return fail("Continuity ack deviceId does not match the session-bound trusted device");
    }
    if (ack.accepted_through_sequence < 0 || ack.accepted_through_sequence != ack.cursor.last_sequence) {
        return fail("Continuity ack cursor must match acceptedThroughSequence");
    }
    if (ack.cursor.stream_id != ack.stream_id) return fail("Continuity ack cursor streamId does not match ack streamId");
    if (ack.event_ids.empty()) return fail("Continuity ack requires at least one exact eventId from the served pull page");
    for (const auto& id : ack.event_ids) TRY(validate_continuity_id(id, "eventIds[]"));
    TRY(validate_continuity_cursor(ack.cursor));
    const std::string signed_bytes = TRY(json::canonical_json(to_value(ack)));
    return verifier.verify_request_signature(auth, signed_bytes);
}

std::int64_t count_of(const storage::Statement& row) { return row.column_int64(0); }

Result<void> acknowledge_body(storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityAck& ack,
                              const accounts::authority::ActiveAccountAuthority& authority) {
    const std::string& account = authority.owner_account_ref;
    const std::int64_t through = ack.accepted_through_sequence;
    for (const auto& id : ack.event_ids) {
        const auto n = TRY(db.query_one(
            "SELECT COUNT(*) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2 AND "
            "stream_id = ?3 AND stream_sequence <= ?4",
            count_of, account, id, ack.stream_id, through));
        if (n.value_or(0) != 1) return fail("Continuity acknowledgement references an event outside its accepted stream cursor");
    }
    // Sequences counted from the lowest stored one: a stream adopted at a
    // baseline N > 1 has nothing below N and is still whole.
    struct Span {
        std::int64_t present;
        std::optional<std::int64_t> lowest;
    };
    const auto span = TRY(db.query_one(
                              "SELECT COUNT(DISTINCT stream_sequence), MIN(stream_sequence) FROM "
                              "ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND "
                              "stream_sequence <= ?3",
                              [](const storage::Statement& r) { return Span{r.column_int64(0), r.column_optional_int64(1)}; },
                              account, ack.stream_id, through))
                          .value_or(Span{0, std::nullopt});
    const std::int64_t lowest = span.lowest.value_or(1);
    if (span.present != through - lowest + 1 && !(through == 0 && span.present == 0)) {
        return fail("Continuity acknowledgement cannot advance across a missing stream sequence");
    }
    const auto open_gaps = TRY(db.query_one(
        "SELECT COUNT(*) FROM ondova_continuity_gaps WHERE owner_account_ref = ?1 AND device_id = ?2 AND stream_id = "
        "?3 AND status = 'requested' AND missing_from <= ?4",
        count_of, account, ack.device_id, ack.stream_id, through));
    if (open_gaps.value_or(0) != 0) return fail("Continuity acknowledgement has unresolved gap repair metadata");
    const auto served = TRY(load_continuity_served_cursor(db, ack.device_id, ack.stream_id));
    if (!served) return fail("Continuity acknowledgement requires a prior authenticated pull for the same device and stream");
    if (served->served_through_sequence != through) {
        return fail("Continuity acknowledgement sequence does not match the last served cursor for this device");
    }
    if (!(served->cursor == ack.cursor)) {
        return fail("Continuity acknowledgement cursor does not match the last served cursor for this device");
    }
    if (served->event_ids != ack.event_ids) {
        return fail("Continuity acknowledgement eventIds must exactly match the last served event page for this device");
    }

    const std::string now = now_rfc3339();
    const auto& hlc = ack.cursor.last_hlc;
    TRY(db.execute(
        "INSERT INTO ondova_continuity_cursors (owner_account_ref, device_id, stream_id, last_sequence, last_event_id, "
        "last_hlc_wall_time, last_hlc_counter, last_hlc_node_id, opaque, acknowledged_at, updated_at) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(owner_account_ref, device_id, stream_id) DO UPDATE SET "
        "last_sequence = excluded.last_sequence, last_event_id = excluded.last_event_id, last_hlc_wall_time = "
        "excluded.last_hlc_wall_time, last_hlc_counter = excluded.last_hlc_counter, last_hlc_node_id = "
        "excluded.last_hlc_node_id, opaque = excluded.opaque, acknowledged_at = excluded.acknowledged_at, updated_at = "
        "excluded.updated_at",
        account, ack.device_id, ack.stream_id, through, ack.cursor.last_event_id,
        hlc ? std::optional<std::string>(hlc->wall_time) : std::nullopt,
        hlc ? std::optional<std::int64_t>(hlc->counter) : std::nullopt,
        hlc ? std::optional<std::string>(hlc->node_id) : std::nullopt, ack.cursor.opaque, now, now));
    TALIX_FAILPOINT("continuity.ack_cursor_written");
    const std::string text = TRY(to_direct_text(ack));
    const std::string sealed = TRY(store::seal_text(
        db, keys, store::binding(ack.ack_id, "receipt.ack", "receipt", 1, account, ack.device_id), text));
    TRY(db.execute(
        "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, 'ack', 'accepted', ?5, ?6)",
        account, ack.ack_id, ack.ack_id, ack.device_id, sealed, now));
    TALIX_FAILPOINT("continuity.ack_receipt_stored");
    TRY(clear_continuity_served_cursor(db, ack.device_id, ack.stream_id));
    // The phone has the page: what it offered besides the events is given.
    TRY(confirm_continuity_pull_offer(db, ack.device_id, ack.cursor));
    TRY(messages::acknowledge_ondova_messages_outbox_events_under_authority(db, authority, ack.stream_id,
                                                                           ack.event_ids, ack.ack_id));
    const auto owner = TRY(artifacts::artifact_stream_owner(ack.stream_id));
    if (owner) {
        TRY(accounts::authority::require_account_ref(authority, *owner));
        TRY(artifacts::acknowledge_ondova_artifact_outbox_events_under_authority(db, authority, ack.stream_id,
                                                                                ack.event_ids, ack.ack_id));
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    TALIX_FAILPOINT("continuity.ack_before_commit");
    return {};
}

}  // namespace

Result<bool> continuity_ack_receipt_matches_for_authority(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                          const ContinuityAck& ack,
                                                          const accounts::authority::ActiveAccountAuthority& authority) {
    struct Row {
        std::string request_id;
        std::string device_id;
        std::string kind;
        std::string status;
        std::string receipt_json;
    };
    const auto row = TRY(db.query_one(
        "SELECT request_id, device_id, kind, status, receipt_json FROM ondova_continuity_receipts WHERE "
        "owner_account_ref = ?1 AND receipt_id = ?2",
        [](const storage::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4)};
        },
        authority.owner_account_ref, ack.ack_id));
    if (!row) return false;
    if (row->request_id != ack.ack_id || row->device_id != ack.device_id || row->kind != "ack" ||
        row->status != "accepted") {
        return fail("ack_id_reused: acknowledgement id is already bound to another receipt");
    }
    const std::string opened = TRY(store::open_text(
        db, keys, store::binding(ack.ack_id, "receipt.ack", "receipt", 1, authority.owner_account_ref, std::nullopt),
        row->receipt_json));
    const auto stored = decode_ack_text(opened);
    if (!stored) return fail("continuity_data_unavailable: saved acknowledgement is invalid");
    if (!(*stored == ack)) return fail("ack_id_reused: acknowledgement id was reused with different content");
    return true;
}

Result<void> acknowledge_continuity_stream_for_authority(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                         const ContinuityAck& ack, const ContinuityAuthContext& auth,
                                                         ContinuityTrustedDeviceVerifier& verifier,
                                                         const accounts::authority::ActiveAccountAuthority& authority) {
    TRY(check_ack(db, ack, auth, verifier, authority));
    crypto::OperationKeyCache cache(keys);
    if (TRY(continuity_ack_receipt_matches_for_authority(db, cache, ack, authority))) return {};
    return store::in_immediate_transaction(db, "Unable to begin continuity acknowledgement: ",
                                           "Unable to commit continuity acknowledgement: ",
                                           [&] { return acknowledge_body(db, cache, ack, authority); });
}

}  // namespace talix::ondova::ledger
