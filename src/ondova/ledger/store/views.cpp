#include "ondova/ledger/store/views.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

const dispatcher::RecordTable& record_table(const OndovaContinuityOpenGap*) {
    using G = OndovaContinuityOpenGap;
    using dispatcher::field;
    constexpr auto REQUIRED = dispatcher::Presence::required;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&G::stream_id>("streamId", REQUIRED),         field<&G::device_id>("deviceId", REQUIRED),
        field<&G::missing_from>("missingFrom", REQUIRED),   field<&G::missing_through>("missingThrough", REQUIRED),
        field<&G::status>("status", REQUIRED),              field<&G::requested_at>("requestedAt", REQUIRED),
    };
    static constexpr dispatcher::RecordTable TABLE{"OndovaContinuityOpenGap", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const OndovaContinuityOpenGap& gap) { out = dispatcher::to_ordered(gap); }

Result<ContinuityGapList> load_open_continuity_gaps(storage::Connection& db, std::string_view device_id) {
    const std::string account = TRY(store::active_account_ref(db));
    struct Row {
        ContinuityGap gap;
        std::string gap_id;
        bool delivered;
    };
    // One more than a page lists, as a number in the text: SQLite plans a
    // statement whose LIMIT is a parameter again at every binding, and every
    // pull asks.
    static const std::string open_gaps = fmt::format(
        "SELECT stream_id, expected_sequence, observed_sequence, missing_from, missing_through, gap_id, "
        "json_valid(metadata_json) AND json_extract(metadata_json, '$.deliveredAt') IS NOT NULL AS delivered FROM "
        "ondova_continuity_gaps WHERE owner_account_ref = ?1 AND device_id = ?2 AND status = 'requested' ORDER BY "
        "delivered, stream_id, missing_from LIMIT {}",
        PULL_GAP_LIMIT + 1);
    auto rows = TRY(db.query_all_cached(
        open_gaps,
        [](const storage::Statement& r) {
            Row row;
            row.gap.stream_id = r.column_text(0);
            row.gap.expected_sequence = r.column_int64(1);
            row.gap.observed_sequence = r.column_int64(2);
            row.gap.missing_from = r.column_int64(3);
            row.gap.missing_through = r.column_int64(4);
            row.gap_id = r.column_text(5);
            row.delivered = r.column_int64(6) != 0;
            return row;
        },
        account, std::string(device_id)));
    ContinuityGapList list;
    if (rows.size() > PULL_GAP_LIMIT) {
        list.more = true;
        list.more_undelivered = !rows.back().delivered;
        rows.pop_back();
    }
    for (auto& row : rows) {
        list.gaps.push_back(std::move(row.gap));
        list.gap_ids.push_back(std::move(row.gap_id));
        list.delivered.push_back(row.delivered);
    }
    return list;
}

Result<void> mark_continuity_gap_delivered(storage::Connection& db, std::string_view gap_id, std::string_view now) {
    const std::string account = TRY(store::active_account_ref(db));
    return db.execute_cached(
        "UPDATE ondova_continuity_gaps SET metadata_json = json_set(CASE WHEN json_valid(metadata_json) THEN "
        "metadata_json ELSE '{}' END, '$.deliveredAt', ?3) WHERE owner_account_ref = ?1 AND gap_id = ?2",
        account, std::string(gap_id), std::string(now));
}

Result<std::vector<OndovaContinuityOpenGap>> load_open_ondova_continuity_gaps(storage::Connection& db) {
    const std::string account = TRY(store::active_account_ref(db));
    return db.query_all(
        "SELECT stream_id, device_id, missing_from, missing_through, status, requested_at FROM ondova_continuity_gaps "
        "WHERE owner_account_ref = ?1 AND status IN ('requested', 'abandoned') ORDER BY requested_at ASC, stream_id "
        "ASC, missing_from ASC",
        [](const storage::Statement& r) {
            return OndovaContinuityOpenGap{r.column_text(0),  r.column_text(1), r.column_int64(2),
                                           r.column_int64(3), r.column_text(4), r.column_text(5)};
        },
        account);
}

Result<ContinuityConflictRows> load_recent_continuity_conflict_rows(storage::Connection& db,
                                                                    const ContinuityDeliveryMark& after,
                                                                    const std::vector<ContinuityListItem>& out) {
    ContinuityConflictRows list;
    list.account_ref = TRY(store::active_account_ref(db));
    const auto row_of = [](const storage::Statement& r) {
        return SealedContinuityConflict{r.column_text(0), r.column_int64(1), r.column_text(2), r.column_text(3)};
    };
    std::vector<SealedContinuityConflict> owed;
    if (!after.owed.empty()) {
        owed = TRY(db.query_all_cached(
            "SELECT conflict_id, revision, detail_json, created_at FROM ondova_continuity_conflicts WHERE "
            "owner_account_ref = ?1 AND (created_at, conflict_id) IN (SELECT json_extract(value, '$[0]'), "
            "json_extract(value, '$[1]') FROM json_each(?2)) ORDER BY created_at ASC, conflict_id ASC",
            row_of, list.account_ref, TRY(list_items_text(after.owed))));
    }
    // The ones given at the mark's own time, those owed and those out on a
    // page come back too; they are skipped, so the limit leaves room for
    // them.
    auto rows = TRY(db.query_all_cached(
        "SELECT conflict_id, revision, detail_json, created_at FROM ondova_continuity_conflicts WHERE "
        "owner_account_ref = ?1 AND created_at >= ?2 ORDER BY created_at ASC, conflict_id ASC LIMIT ?3",
        row_of, list.account_ref, after.at,
        static_cast<std::int64_t>(PULL_CONFLICT_LIMIT + 1 + after.ids.size() + after.owed.size() + out.size())));
    auto pick = pick_continuity_list_rows(after, out, std::move(owed), std::move(rows), PULL_CONFLICT_LIMIT,
                                          [](const SealedContinuityConflict& row) {
                                              return ContinuityListItem{row.created_at, row.conflict_id};
                                          });
    list.rows = std::move(pick.rows);
    list.more = pick.more;
    list.gone = std::move(pick.gone);
    return list;
}

Result<ContinuityConflictReceipt> open_continuity_conflict(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                           const ContinuityConflictRows& list,
                                                           const SealedContinuityConflict& row) {
    const std::string opened = TRY(store::open_text(
        db, keys, store::binding(row.conflict_id, "conflict", "detail", row.revision, list.account_ref, std::nullopt),
        row.detail_json));
    auto conflict = decode_conflict_receipt_text(opened);
    if (!conflict) return fail("Unable to decode continuity conflict receipt: " + conflict.error());
    return std::move(*conflict);
}

Result<ContinuityConflictList> load_recent_continuity_conflicts(storage::Connection& db,
                                                               crypto::ContinuityKeyStore& keys,
                                                               const ContinuityDeliveryMark& after,
                                                               const std::vector<ContinuityListItem>& out) {
    const auto rows = TRY(load_recent_continuity_conflict_rows(db, after, out));
    ContinuityConflictList list;
    list.more = rows.more;
    list.gone = rows.gone;
    for (const auto& row : rows.rows) {
        list.conflicts.push_back(TRY(open_continuity_conflict(db, keys, rows, row)));
        list.created_at.push_back(row.created_at);
    }
    return list;
}

}  // namespace talix::ondova::ledger
