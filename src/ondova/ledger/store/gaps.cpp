#include "ondova/ledger/store/gaps.h"

#include <limits>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/rfc3339.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/sealing.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

// The stored count of exact-range requests plus one; 2 when the metadata
// cannot be read.
std::int64_t next_range_request_count(const std::string& metadata_json) {
    const auto metadata = json::parse_strict(metadata_json);
    if (!metadata || !metadata->is_object()) return 2;
    auto found = metadata->find("rangeRequestCount");
    if (found == metadata->end()) found = metadata->find("requestCount");
    if (found == metadata->end()) return 2;
    std::int64_t value = 0;
    if (found->is_number_unsigned()) {
        const auto unsigned_value = found->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 2;
        value = static_cast<std::int64_t>(unsigned_value);
    } else if (found->is_number_integer()) {
        value = found->get<std::int64_t>();
    } else {
        return 2;
    }
    return value == std::numeric_limits<std::int64_t>::max() ? value : value + 1;
}

std::int64_t seconds_between(std::string_view from, std::string_view to) {
    const auto a = common::parse_rfc3339_instant(from);
    const auto b = common::parse_rfc3339_instant(to);
    if (!a || !b) return 0;
    std::int64_t seconds = b->seconds - a->seconds;
    if (b->nanoseconds < a->nanoseconds) --seconds;
    return seconds < 0 ? 0 : seconds;
}

Result<void> recover_stream(storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityGap& gap,
                            std::string_view trusted_device_id,
                            const accounts::authority::ActiveAccountAuthority& authority, std::string_view now,
                            std::int64_t gap_age, std::int64_t range_count) {
    const std::string& account = authority.owner_account_ref;
    const auto counts =
        TRY(reset_continuity_stream_baseline_transactional(db, keys, authority, gap.stream_id, now, AUTO_RESET_REASON));
    const std::string receipt_id =
        "receipt.continuity.auto-reset." +
        continuity_hash(fmt::format("{}:{}:{}:{}:{}:{}", account, trusted_device_id, gap.stream_id, gap.missing_from,
                                    gap.missing_through, now))
            .substr(0, 24);
    json::Ordered receipt = json::Ordered::object();
    receipt["accountRef"] = account;
    receipt["receiptId"] = receipt_id;
    receipt["streamId"] = gap.stream_id;
    receipt["deviceId"] = std::string(trusted_device_id);
    receipt["status"] = "completed";
    receipt["reason"] = AUTO_RESET_REASON;
    receipt["priorMaxSequence"] = counts.prior_max_sequence;
    receipt["archivedCount"] = counts.archived_count;
    receipt["abandonedGapCount"] = counts.abandoned_gap_count;
    receipt["missingFrom"] = gap.missing_from;
    receipt["missingThrough"] = gap.missing_through;
    receipt["gapAge"] = gap_age;
    receipt["requestCount"] = range_count;
    receipt["resetAt"] = std::string(now);
    const std::string text = TRY(json::write_compact(receipt));
    const std::string sealed = TRY(store::seal_text(
        db, keys,
        store::binding(receipt_id, "receipt.auto_baseline_reset", "receipt", 1, account, trusted_device_id), text));
    auto inserted = db.execute(
        "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES (?1, ?2, ?2, ?3, 'auto_baseline_reset', 'completed', ?4, ?5)",
        account, receipt_id, std::string(trusted_device_id), sealed, std::string(now));
    if (!inserted) return fail("Unable to store automatic continuity recovery receipt: " + inserted.error());
    TALIX_FAILPOINT("continuity.recovery_receipt_stored");

    auto state = TRY(load_ondova_sync_state(db));
    state.status =
        "Sync recovered automatically: the phone could not resupply older events, so the desktop adopted the "
        "phone's current position. Archived history is retained.";
    state.last_peer_error_code = "continuity_gap_abandoned";
    state.last_peer_error_message = fmt::format(
        "Sync abandoned missing events {} through {} on {}; the peer could not resupply them and the desktop "
        "adopted its current sequence.",
        gap.missing_from, gap.missing_through, gap.stream_id);
    state.last_peer_error_at = std::string(now);
    state.updated_at = std::string(now);
    state.last_peer_error_device_id = std::string(trusted_device_id);
    TRY(upsert_ondova_sync_state(db, state));
    return {};
}

}  // namespace

Result<ContinuityGapStep> record_continuity_gap(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                const ContinuityEventEnvelope& envelope, std::int64_t highest,
                                                std::string_view trusted_device_id,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                std::string_view now) {
    ContinuityGap gap;
    gap.account_ref = authority.owner_account_ref;
    gap.stream_id = envelope.stream_id;
    gap.expected_sequence = highest + 1;
    gap.observed_sequence = envelope.stream_sequence;
    gap.missing_from = highest + 1;
    gap.missing_through = envelope.stream_sequence - 1;
    const std::string account = TRY(store::require_active_account(db, gap.account_ref));
    const std::string device(trusted_device_id);

    struct Exact {
        std::string requested_at;
        std::string metadata_json;
    };
    const auto exact = TRY(db.query_one(
        "SELECT requested_at, metadata_json FROM ondova_continuity_gaps WHERE owner_account_ref = ?1 AND device_id = "
        "?2 AND stream_id = ?3 AND missing_from = ?4 AND missing_through = ?5 AND status = 'requested'",
        [](const storage::Statement& r) { return Exact{r.column_text(0), r.column_text(1)}; }, account, device,
        gap.stream_id, gap.missing_from, gap.missing_through));
    const std::int64_t range_count = exact ? next_range_request_count(exact->metadata_json) : 1;

    struct Floor {
        std::optional<std::string> first;
        std::int64_t count;
    };
    const auto floor = TRY(db.query_one(
                               "SELECT MIN(requested_at), COUNT(*) FROM ondova_continuity_gaps WHERE "
                               "owner_account_ref = ?1 AND device_id = ?2 AND stream_id = ?3 AND missing_from = ?4 "
                               "AND status = 'requested'",
                               [](const storage::Statement& r) { return Floor{r.column_optional_text(0), r.column_int64(1)}; },
                               account, device, gap.stream_id, gap.missing_from))
                           .value_or(Floor{std::nullopt, 0});
    const std::int64_t distinct_ranges = floor.count + (exact ? 0 : 1);
    const std::string first_requested_at = floor.first.value_or(std::string(now));
    const std::int64_t gap_age = seconds_between(first_requested_at, now);

    json::Value metadata = json::Value::object();
    metadata["gap"] = to_value(gap);
    metadata["rangeRequestCount"] = range_count;
    metadata["floorDistinctRangeCount"] = distinct_ranges;
    metadata["floorFirstRequestedAt"] = first_requested_at;
    metadata["lastRequestedAt"] = std::string(now);
    const std::string metadata_json = TRY(json::write_compact(metadata));
    const std::string gap_id = continuity_conflict_id(
        GAP_RECORD, fmt::format("{}:{}:{}:{}", device, gap.stream_id, gap.missing_from, gap.missing_through));
    TRY(db.execute(
        "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
        "observed_sequence, missing_from, missing_through, status, requested_at, repaired_at, metadata_json) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'requested', ?9, NULL, ?10) ON CONFLICT(owner_account_ref, device_id, "
        "stream_id, missing_from, missing_through) DO UPDATE SET expected_sequence = excluded.expected_sequence, "
        "observed_sequence = excluded.observed_sequence, metadata_json = excluded.metadata_json, status = "
        "'requested', requested_at = CASE WHEN status = 'requested' THEN requested_at ELSE excluded.requested_at END",
        account, gap_id, device, gap.stream_id, gap.expected_sequence, gap.observed_sequence, gap.missing_from,
        gap.missing_through, std::string(now), metadata_json));
    TALIX_FAILPOINT("continuity.gap_written");

    if (gap_age < GAP_RECOVERY_AGE_SECONDS && distinct_ranges < GAP_RECOVERY_RANGE_COUNT) {
        return ContinuityGapStep{false, std::move(gap)};
    }
    TRY(recover_stream(db, keys, gap, trusted_device_id, authority, now, gap_age, distinct_ranges));
    return ContinuityGapStep{true, std::move(gap)};
}

Result<void> repair_continuity_gaps(storage::Connection& db, std::string_view stream_id, std::string_view now) {
    const std::string account = TRY(store::active_account_ref(db));
    return repair_continuity_gaps_for_account(db, account, stream_id, now);
}

Result<void> repair_continuity_gaps_for_account(storage::Connection& db, std::string_view account,
                                                std::string_view stream_id, std::string_view now) {
    struct Open {
        std::string gap_id;
        std::int64_t from;
        std::int64_t through;
    };
    const auto open = TRY(db.query_all_cached(
        "SELECT gap_id, missing_from, missing_through FROM ondova_continuity_gaps WHERE owner_account_ref = ?1 AND "
        "stream_id = ?2 AND status = 'requested'",
        [](const storage::Statement& r) { return Open{r.column_text(0), r.column_int64(1), r.column_int64(2)}; },
        account, std::string(stream_id)));
    for (const auto& gap : open) {
        const auto present = TRY(db.query_one_cached(
                                     "SELECT COUNT(DISTINCT stream_sequence) FROM ondova_continuity_ledger WHERE "
                                     "owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence BETWEEN ?3 AND ?4",
                                     [](const storage::Statement& r) { return r.column_int64(0); }, account,
                                     std::string(stream_id), gap.from, gap.through))
                                 .value_or(0);
        if (present != gap.through - gap.from + 1) continue;
        TRY(db.execute_cached(
            "UPDATE ondova_continuity_gaps SET status = 'repaired', repaired_at = ?3 WHERE owner_account_ref = ?1 AND "
            "gap_id = ?2",
            account, gap.gap_id, std::string(now)));
    }
    return {};
}

}  // namespace talix::ondova::ledger
