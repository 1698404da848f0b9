#include "ondova/ledger/store/baseline_reset.h"

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const ResetOndovaContinuityStreamBaselineInput*) {
    using I = ResetOndovaContinuityStreamBaselineInput;
    static constexpr FieldRow FIELDS[] = {
        field<&I::stream_id>("streamId", Presence::required),
        field<&I::confirm>("confirm", Presence::required),
    };
    static constexpr RecordTable TABLE{"ResetOndovaContinuityStreamBaselineInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ResetOndovaContinuityStreamBaselineInput& out) {
    out = dispatcher::read_or_throw<ResetOndovaContinuityStreamBaselineInput>(value);
}

const RecordTable& record_table(const OndovaContinuityBaselineResetReceipt*) {
    using R = OndovaContinuityBaselineResetReceipt;
    static constexpr FieldRow FIELDS[] = {
        field<&R::account_ref>("accountRef", Presence::required),
        field<&R::receipt_id>("receiptId", Presence::required),
        field<&R::stream_id>("streamId", Presence::required),
        field<&R::status>("status", Presence::required),
        field<&R::prior_max_sequence>("priorMaxSequence", Presence::required),
        field<&R::archived_count>("archivedCount", Presence::required),
        field<&R::abandoned_gap_count>("abandonedGapCount", Presence::required),
        field<&R::reset_at>("resetAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaContinuityBaselineResetReceipt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const OndovaContinuityBaselineResetReceipt& receipt) {
    out = dispatcher::to_ordered(receipt);
}

namespace {

constexpr std::string_view LEDGER_COLUMNS =
    "owner_account_ref, event_id, source_device_id, source_runtime_id, origin_product, stream_id, stream_sequence, "
    "hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, "
    "correlation_id, causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
    "signature_key_id, signature_value, envelope_json, received_at";

Result<bool> event_in_stream(storage::Connection& db, const std::string& account, const std::string& event_id,
                             const std::string& stream_id) {
    auto found = TRY(db.query_one(
        "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2 AND stream_id = ?3",
        [](const storage::Statement&) { return true; }, account, event_id, stream_id));
    return found.has_value();
}

// Whether a stored append receipt concerns the stream, tested in the order
// stream, gaps, accepted, replayed, then conflict candidates.
Result<bool> receipt_targets_stream(storage::Connection& db, const std::string& account,
                                    const ContinuityAppendReceipt& receipt, const std::string& stream_id) {
    if (receipt.stream_id == stream_id) return true;
    for (const auto& gap : receipt.gaps) {
        if (gap.stream_id == stream_id) return true;
    }
    for (const auto* ids : {&receipt.accepted_event_ids, &receipt.replayed_event_ids}) {
        for (const auto& id : *ids) {
            if (TRY(event_in_stream(db, account, id, stream_id))) return true;
        }
    }
    for (const auto& conflict : receipt.conflicts) {
        for (const auto& id : conflict.candidate_event_ids) {
            if (TRY(event_in_stream(db, account, id, stream_id))) return true;
        }
    }
    return false;
}

}  // namespace

Result<ContinuityBaselineResetCounts> reset_continuity_stream_baseline_transactional(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view stream_id,
    std::string_view archived_at, std::string_view reason) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string& account = authority.owner_account_ref;
    const std::string stream(stream_id);
    ContinuityBaselineResetCounts counts;
    counts.prior_max_sequence = TRY(db.query_one(
                                        "SELECT COALESCE(MAX(stream_sequence), 0) FROM ondova_continuity_ledger "
                                        "WHERE owner_account_ref = ?1 AND stream_id = ?2",
                                        [](const storage::Statement& r) { return r.column_int64(0); }, account, stream))
                                    .value_or(0);

    struct IdempotencyRow {
        std::string device;
        std::string key;
        std::string receipt_json;
    };
    const auto rows = TRY(db.query_all(
        "SELECT trusted_device_id, idempotency_key, receipt_json FROM ondova_continuity_idempotency WHERE "
        "owner_account_ref = ?1",
        [](const storage::Statement& r) { return IdempotencyRow{r.column_text(0), r.column_text(1), r.column_text(2)}; },
        account));
    std::vector<std::pair<std::string, std::string>> forget;
    for (const auto& row : rows) {
        const std::string opened = TRY(store::open_text(
            db, keys, store::binding(row.device + ":" + row.key, "idempotency.receipt", "receipt", 1, account, row.device),
            row.receipt_json));
        const auto receipt = decode_append_receipt_text(opened);
        if (!receipt) return fail("Unable to read continuity idempotency receipt: " + receipt.error());
        if (TRY(receipt_targets_stream(db, account, *receipt, stream))) forget.emplace_back(row.device, row.key);
    }

    auto archived = db.execute(fmt::format("INSERT INTO ondova_continuity_ledger_archive ({0}, archived_at, "
                                           "archive_reason) SELECT {0}, ?3, ?4 FROM ondova_continuity_ledger WHERE "
                                           "owner_account_ref = ?1 AND stream_id = ?2",
                                           LEDGER_COLUMNS),
                               account, stream, std::string(archived_at), std::string(reason));
    if (!archived) return fail("Unable to archive continuity stream: " + archived.error());
    counts.archived_count = db.changes();
    auto cleared = db.execute("DELETE FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2",
                              account, stream);
    if (!cleared) return fail("Unable to clear continuity stream: " + cleared.error());
    auto abandoned = db.execute(
        "UPDATE ondova_continuity_gaps SET status = 'abandoned' WHERE owner_account_ref = ?1 AND stream_id = ?2",
        account, stream);
    if (!abandoned) return fail("Unable to abandon continuity gaps: " + abandoned.error());
    counts.abandoned_gap_count = db.changes();
    for (const char* table : {"ondova_continuity_cursors", "ondova_continuity_served_cursors"}) {
        auto dropped = db.execute(
            fmt::format("DELETE FROM {} WHERE owner_account_ref = ?1 AND stream_id = ?2", table), account, stream);
        if (!dropped) return fail("Unable to clear continuity stream cursor: " + dropped.error());
    }
    for (const auto& [device, key] : forget) {
        auto removed = db.execute(
            "DELETE FROM ondova_continuity_idempotency WHERE owner_account_ref = ?1 AND trusted_device_id = ?2 AND "
            "idempotency_key = ?3",
            account, device, key);
        if (!removed) return fail("Unable to clear continuity idempotency record: " + removed.error());
    }
    TALIX_FAILPOINT("continuity.stream_reset");
    return counts;
}

Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_with_connection(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority) {
    return reset_ondova_continuity_stream_baseline_at(db, keys, input, authority, now_rfc3339());
}

Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_at(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view reset_at) {
    if (input.confirm != RESET_CONFIRMATION) return fail(std::string(RESET_CONFIRMATION_REFUSED));
    TRY(validate_continuity_id(input.stream_id, "streamId"));
    TRY(accounts::authority::assert_unchanged(db, authority));
    crypto::OperationKeyCache cache(keys);
    return store::in_immediate_transaction(
        db, "Unable to begin continuity baseline reset: ", "Unable to commit continuity baseline reset: ",
        [&]() -> Result<OndovaContinuityBaselineResetReceipt> {
            TRY(accounts::authority::assert_unchanged(db, authority));
            const auto counts = TRY(reset_continuity_stream_baseline_transactional(
                db, cache, authority, input.stream_id, reset_at, "baseline_reset"));
            OndovaContinuityBaselineResetReceipt receipt;
            receipt.account_ref = authority.owner_account_ref;
            receipt.receipt_id =
                "receipt.continuity.reset." +
                continuity_hash(fmt::format("{}:{}:{}", authority.owner_account_ref, input.stream_id, reset_at))
                    .substr(0, 24);
            receipt.stream_id = input.stream_id;
            receipt.status = "completed";
            receipt.prior_max_sequence = counts.prior_max_sequence;
            receipt.archived_count = counts.archived_count;
            receipt.abandoned_gap_count = counts.abandoned_gap_count;
            receipt.reset_at = std::string(reset_at);
            const std::string text = TRY(dispatcher::write_text(receipt));
            const std::string sealed = TRY(store::seal_text(
                db, cache,
                store::binding(receipt.receipt_id, "receipt.baseline_reset", "receipt", 1, authority.owner_account_ref,
                               MAINTENANCE_DEVICE_ID),
                text));
            auto inserted = db.execute(
                "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, "
                "status, receipt_json, created_at) VALUES (?1, ?2, ?2, 'talix.desktop.maintenance', 'baseline_reset', "
                "'completed', ?3, ?4)",
                authority.owner_account_ref, receipt.receipt_id, sealed, receipt.reset_at);
            if (!inserted) return fail("Unable to store continuity baseline reset receipt: " + inserted.error());
            TALIX_FAILPOINT("continuity.reset_receipt_stored");
            TRY(accounts::authority::assert_unchanged(db, authority));
            return receipt;
        });
}

}  // namespace talix::ondova::ledger
