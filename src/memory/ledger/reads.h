// The read side of a memory ledger: rows of records, receipts, conflicts and
// collisions turned into the memory record types, and the owner views that
// hide the content of restricted and sensitive records and the proofs of
// receipts that cannot be shown to be free of secrets. Raw reads return what
// is stored, for the ledger's own paths and other subsystems' internal work;
// everything shown to the owner passes through an owner view. Reads run on
// the caller's thread over the store's connection and see the uncommitted
// rows of a write frame they run in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/record.h"
#include "memory/types/writes.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

// The 25 record columns in the order row_to_record reads them.
inline constexpr std::string_view RECORD_COLUMNS =
    "memory_id, kind, title, markdown, data_json, tags_json, links_json, project_id, thread_id,"
    " provenance_json, confidence, fresh_until, assertion_state, correction_of, revision, tombstone,"
    " hlc_wall_time, hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at,"
    " updated_at, field_classification";

// A row's conversion failure: "Conversion error from type Text at index: 0,
// <message>", whatever column failed.
[[nodiscard]] Error to_sql_error(std::string_view message);

// Strict JSON of a column; the parser's or reader's message on failure.
template <class T>
[[nodiscard]] Result<T> parse_json(std::string_view text) {
    if constexpr (std::is_same_v<T, json::Value>) {
        return json::parse_strict(text);
    } else {
        return dispatcher::read_text<T>(text);
    }
}

// The canonical text a JSON column holds: members in byte order at every
// depth, arrays in order, no white space.
[[nodiscard]] Result<std::string> encode_json(const json::Value& value);
[[nodiscard]] Result<std::string> encode_json(const std::vector<std::string>& values);
[[nodiscard]] Result<std::string> encode_json(const types::MemoryRecord& record);

// "<field> is required" when blank after trimming Unicode white space,
// "<field> exceeds its maximum length" when longer than `max_bytes`.
[[nodiscard]] Result<void> require_value(std::string_view field, std::string_view value, std::size_t max_bytes);

// One row of the 25 record columns.
[[nodiscard]] Result<types::MemoryRecord> row_to_record(const storage::Statement& row);
// One memory_conflicts row (conflict_id .. created_at, in table order).
[[nodiscard]] Result<types::MemoryConflict> row_to_conflict(const storage::Statement& row);

// The owner view of a record: standard records unchanged; any other shows
// as "Protected memory" (a sensitive record in its sealed placeholder form)
// or "Quarantined legacy memory", with no content and a redacted provenance.
[[nodiscard]] types::MemoryRecord record_for_owner_surface(types::MemoryRecord record);

// The owner view of a receipt: whole only when its authority is
// "runtime_generated", it has no classified candidate and its proof passes
// the secret screen; otherwise its proof is {"reason":
// "unclassified_legacy_receipt", "redacted": true}.
[[nodiscard]] types::MemoryReceipt receipt_for_owner_surface(types::MemoryReceipt receipt,
                                                             std::string_view proof_authority,
                                                             bool has_classified_candidate);

// Stored records, unredacted, in the database's order.
[[nodiscard]] Result<std::vector<types::MemoryRecord>> list_raw(storage::Connection& db, bool include_tombstones);
[[nodiscard]] Result<std::optional<types::MemoryRecord>> read_raw(storage::Connection& db,
                                                                  std::string_view memory_id);

// Owner views: newest updatedAt first, equal times by memoryId.
[[nodiscard]] Result<std::vector<types::MemoryRecord>> list(storage::Connection& db, bool include_tombstones);
[[nodiscard]] Result<std::optional<types::MemoryRecord>> read(storage::Connection& db, std::string_view memory_id);

[[nodiscard]] Result<std::optional<types::MemoryReceipt>> read_owner_receipt(storage::Connection& db,
                                                                             std::string_view receipt_id);

// Conflicts and event-id collisions, newest first, equal times by id.
[[nodiscard]] Result<std::vector<types::MemoryConflict>> list_conflicts(storage::Connection& db);

}  // namespace talix::memory::ledger
