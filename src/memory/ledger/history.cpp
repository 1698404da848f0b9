// The continuity event feed and the accepted standard history: read-only
// looks back over accepted versions that never expose content that is not
// standard now.
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"

namespace talix::memory::ledger {
namespace {

using types::MemoryFieldClassification;
using types::MemoryRecord;

constexpr std::string_view ACCEPTED_STANDARD =
    " FROM memory_event_candidates candidates"
    " JOIN memory_records records ON records.memory_id = candidates.memory_id"
    " WHERE candidates.disposition = 'accepted' AND candidates.field_classification = 'standard'"
    " AND records.field_classification = 'standard' AND candidates.event_id <> records.event_id";

// The continuity feed: events of accepted standard writes of records that
// are standard now.
constexpr std::string_view CONTINUITY_FEED =
    "SELECT events.continuity_json FROM memory_events events"
    " JOIN memory_event_candidates candidates"
    "   ON candidates.event_id = events.event_id AND candidates.content_hash = events.content_hash"
    " JOIN memory_records records ON records.memory_id = candidates.memory_id"
    " WHERE candidates.disposition = 'accepted' AND candidates.field_classification = 'standard'"
    " AND records.field_classification = 'standard'";

Result<hooks::MemoryContinuityEvent> continuity_row(const storage::Statement& row) {
    auto event = hooks::read_event(row.column_text(0));
    if (!event) return to_sql_error(event.error());
    return event;
}

template <class T>
Result<T> row_json(const storage::Statement& row) {
    auto parsed = parse_json<T>(row.column_text(0));
    if (!parsed) return to_sql_error(parsed.error());
    return parsed;
}

}  // namespace

Result<std::vector<hooks::MemoryContinuityEvent>> MemoryStore::continuity_events() {
    return m_db.query_all(std::string(CONTINUITY_FEED) + " ORDER BY events.created_at ASC, events.event_id ASC",
                          continuity_row);
}

Result<ContinuityFeedPosition> MemoryStore::continuity_feed_position() {
    // Each maximum is the last entry of the table's row id tree.
    auto rows = TRY(m_db.query_one_cached(
        "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memory_events),"
        " (SELECT COALESCE(MAX(rowid), 0) FROM memory_event_candidates)",
        [](const storage::Statement& row) { return std::pair(row.column_int64(0), row.column_int64(1)); }));
    if (!rows) return fail("memory continuity feed position: no row");
    return ContinuityFeedPosition{.connection = m_db.serial(),
                                  .last_event_row = rows->first,
                                  .last_candidate_row = rows->second};
}

Result<std::vector<hooks::MemoryContinuityEvent>> MemoryStore::continuity_events_since(
    const ContinuityFeedPosition& since) {
    // The feed's conditions over the events of the records touched since,
    // in a fixed join order: the touched records from the two row id ranges
    // first (a plain UNION would be merged in record order, walking the
    // whole record index), then their events by the record index, each
    // event's candidate and record by their keys.
    static const std::string since_sql =
        "WITH written (memory_id) AS MATERIALIZED ("
        "SELECT memory_id FROM memory_events WHERE rowid > ?1"
        " UNION ALL SELECT memory_id FROM memory_event_candidates WHERE rowid > ?2)"
        " SELECT events.continuity_json FROM (SELECT DISTINCT memory_id FROM written) touched"
        " CROSS JOIN memory_events events ON events.memory_id = touched.memory_id"
        " CROSS JOIN memory_event_candidates candidates"
        "   ON candidates.event_id = events.event_id AND candidates.content_hash = events.content_hash"
        " CROSS JOIN memory_records records ON records.memory_id = candidates.memory_id"
        " WHERE candidates.disposition = 'accepted' AND candidates.field_classification = 'standard'"
        " AND records.field_classification = 'standard'"
        " ORDER BY events.created_at ASC, events.event_id ASC";
    return m_db.query_all_cached(since_sql, continuity_row, since.last_event_row, since.last_candidate_row);
}

Result<std::optional<hooks::MemoryContinuityEvent>> MemoryStore::continuity_event(std::string_view event_id) {
    // The event's primary key and the candidates' event index find the one
    // row; the feed's conditions still decide whether it is listed.
    return m_db.query_one_cached(std::string(CONTINUITY_FEED) + " AND events.event_id = ?1 LIMIT 1", continuity_row,
                                 event_id);
}

Result<std::vector<MemoryRecord>> MemoryStore::accepted_standard_history(std::uint64_t limit) {
    auto records = TRY(m_db.query_all("SELECT candidates.record_json" + std::string(ACCEPTED_STANDARD) +
                                          " ORDER BY candidates.created_at DESC, candidates.revision DESC,"
                                          " candidates.event_id ASC LIMIT ?1",
                                      row_json<MemoryRecord>, limit));
    std::erase_if(records, [](const MemoryRecord& record) {
        return record.field_classification != MemoryFieldClassification::standard;
    });
    return records;
}

Result<std::optional<MemoryRecord>> MemoryStore::accepted_standard_revision(std::string_view memory_id,
                                                                           std::string_view event_id) {
    auto text = TRY(m_db.query_one("SELECT candidates.record_json" + std::string(ACCEPTED_STANDARD) +
                                       " AND candidates.memory_id = ?1 AND candidates.event_id = ?2 LIMIT 1",
                                   [](const storage::Statement& row) { return row.column_text(0); }, memory_id,
                                   event_id));
    if (!text) return std::optional<MemoryRecord>();
    auto record = TRY(parse_json<MemoryRecord>(*text));
    if (record.field_classification != MemoryFieldClassification::standard || record.memory_id != memory_id) {
        return std::optional<MemoryRecord>();
    }
    return std::optional<MemoryRecord>(std::move(record));
}

}  // namespace talix::memory::ledger
