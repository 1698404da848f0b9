#include "memory/ledger/reads.h"

#include <algorithm>

#include "base/unicode.h"
#include "memory/cipher/secret_screen.h"
#include "memory/ledger/canonical.h"
#include "memory/types/cognition.h"

namespace talix::memory::ledger {
namespace {

using types::MemoryFieldClassification;

constexpr std::string_view OWNER_RECEIPT_BY_ID =
    "SELECT receipts.receipt_id, receipts.action, receipts.status, receipts.target_id, receipts.input_hash,"
    " receipts.output_hash, receipts.proof_json, receipts.created_at, receipts.proof_authority,"
    " EXISTS (SELECT 1 FROM memory_event_candidates candidates"
    "         WHERE candidates.receipt_id = receipts.receipt_id"
    "           AND candidates.field_classification <> 'standard')"
    " FROM memory_receipts receipts WHERE receipts.receipt_id = ?1";

// A decoder or JSON failure of one column, as the row's conversion failure.
template <class T>
Result<T> column(Result<T> value) {
    if (!value) return to_sql_error(value.error());
    return value;
}

Result<types::MemoryReceipt> row_to_owner_receipt(const storage::Statement& row) {
    const std::string proof_text = row.column_text(6);
    types::MemoryReceipt receipt;
    receipt.receipt_id = row.column_text(0);
    receipt.action = row.column_text(1);
    receipt.status = row.column_text(2);
    receipt.target_id = row.column_optional_text(3);
    receipt.input_hash = row.column_optional_text(4);
    receipt.output_hash = row.column_optional_text(5);
    receipt.proof = TRY(column(parse_json<json::Value>(proof_text)));
    receipt.created_at = row.column_text(7);
    const std::string authority = row.column_text(8);
    const bool classified = row.column_int64(9) != 0;
    return receipt_for_owner_surface(std::move(receipt), authority, classified);
}

void sort_for_owner(std::vector<types::MemoryRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const types::MemoryRecord& a, const types::MemoryRecord& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.memory_id < b.memory_id;
    });
}

}  // namespace

Error to_sql_error(std::string_view message) {
    return fail("Conversion error from type Text at index: 0, " + std::string(message));
}

Result<std::string> encode_json(const json::Value& value) { return canonical_text(canonical_value(value)); }

Result<std::string> encode_json(const std::vector<std::string>& values) { return encode_json(json::Value(values)); }

Result<std::string> encode_json(const types::MemoryRecord& record) {
    return encode_json(dispatcher::to_plain(record));
}

Result<void> require_value(std::string_view field, std::string_view value, std::size_t max_bytes) {
    if (unicode::trim_whitespace(value).empty()) return fail(std::string(field) + " is required");
    if (value.size() > max_bytes) return fail(std::string(field) + " exceeds its maximum length");
    return {};
}

Result<types::MemoryRecord> row_to_record(const storage::Statement& row) {
    const std::string data_text = row.column_text(4);
    const std::string tags_text = row.column_text(5);
    const std::string links_text = row.column_text(6);
    const std::string provenance_text = row.column_text(9);
    types::MemoryRecord record;
    record.memory_id = row.column_text(0);
    record.kind = TRY(column(types::memory_kind_from_column(row.column_text(1))));
    record.title = row.column_text(2);
    record.markdown = row.column_text(3);
    record.data = TRY(column(parse_json<json::Value>(data_text)));
    record.tags = TRY(column(parse_json<std::vector<std::string>>(tags_text)));
    record.links = TRY(column(parse_json<std::vector<std::string>>(links_text)));
    record.project_id = row.column_optional_text(7);
    record.thread_id = row.column_optional_text(8);
    record.provenance = TRY(column(parse_json<types::MemoryProvenance>(provenance_text)));
    record.confidence = row.column_double(10);
    record.fresh_until = row.column_optional_text(11);
    record.assertion_state = TRY(column(types::assertion_state_from_column(row.column_text(12))));
    record.correction_of = row.column_optional_text(13);
    record.revision = row.column_int64(14);
    record.tombstone = row.column_int64(15) != 0;
    record.hlc.wall_time = row.column_text(16);
    record.hlc.counter = row.column_int64(17);
    record.hlc.node_id = row.column_text(18);
    record.origin_device_id = row.column_text(19);
    record.event_id = row.column_text(20);
    record.content_hash = row.column_text(21);
    record.created_at = row.column_text(22);
    record.updated_at = row.column_text(23);
    record.field_classification = TRY(column(types::field_classification_from_column(row.column_text(24))));
    return record;
}

Result<types::MemoryConflict> row_to_conflict(const storage::Statement& row) {
    types::MemoryConflict conflict;
    conflict.conflict_id = row.column_text(0);
    conflict.memory_id = row.column_text(1);
    conflict.existing_event_id = row.column_text(2);
    conflict.incoming_event_id = row.column_text(3);
    conflict.existing_revision = row.column_int64(4);
    conflict.incoming_revision = row.column_int64(5);
    conflict.winner_event_id = row.column_text(6);
    const std::string rule = row.column_text(7);
    const auto parsed = dispatcher::enum_from_text<types::ConflictRule>(rule);
    if (!parsed) return to_sql_error("unknown memory conflict rule in database: " + dispatcher::refused_text_prefix(rule));
    conflict.rule = *parsed;
    conflict.created_at = row.column_text(8);
    return conflict;
}

types::MemoryRecord record_for_owner_surface(types::MemoryRecord record) {
    if (record.field_classification == MemoryFieldClassification::standard) return record;
    const bool sensitive = record.field_classification == MemoryFieldClassification::sensitive;
    const bool sealed_placeholder = sensitive && record.title == "Protected memory" && record.markdown.empty() &&
                                    record.data.is_object() && record.data.contains("sealed") &&
                                    record.data.at("sealed") == json::Value(true);
    const std::string label = sealed_placeholder ? "protected" : "quarantined";
    record.title = sealed_placeholder ? "Protected memory" : "Quarantined legacy memory";
    record.markdown.clear();
    record.data = json::Value{{"classification", sensitive ? "sensitive" : "restricted"}, {label, true}};
    record.tags.clear();
    record.links.clear();
    record.project_id.reset();
    record.thread_id.reset();
    record.correction_of.reset();
    record.provenance.source_kind = "memory_" + label;
    record.provenance.source_id.reset();
    record.provenance.origin_agent_id.reset();
    record.provenance.origin_device_id = "device.memory.redacted";
    record.provenance.captured_at = record.created_at;
    record.provenance.evidence_refs.clear();
    return record;
}

types::MemoryReceipt receipt_for_owner_surface(types::MemoryReceipt receipt, std::string_view proof_authority,
                                               bool has_classified_candidate) {
    if (proof_authority == "runtime_generated" && !has_classified_candidate &&
        !cipher::first_secret_violation(receipt.proof, "$")) {
        return receipt;
    }
    receipt.proof = json::Value{{"reason", "unclassified_legacy_receipt"}, {"redacted", true}};
    return receipt;
}

Result<std::vector<types::MemoryRecord>> list_raw(storage::Connection& db, bool include_tombstones) {
    return db.query_all("SELECT " + std::string(RECORD_COLUMNS) + " FROM memory_records WHERE (?1 = 1 OR tombstone = 0)",
                        row_to_record, include_tombstones ? 1 : 0);
}

Result<std::optional<types::MemoryRecord>> read_raw(storage::Connection& db, std::string_view memory_id) {
    static const std::string by_id = "SELECT " + std::string(RECORD_COLUMNS) + " FROM memory_records WHERE memory_id = ?1";
    return db.query_one_cached(by_id, row_to_record, memory_id);
}

Result<std::vector<types::MemoryRecord>> list(storage::Connection& db, bool include_tombstones) {
    auto records = TRY(list_raw(db, include_tombstones));
    sort_for_owner(records);
    for (auto& record : records) record = record_for_owner_surface(std::move(record));
    return records;
}

Result<std::optional<types::MemoryRecord>> read(storage::Connection& db, std::string_view memory_id) {
    auto record = TRY(read_raw(db, memory_id));
    if (!record) return std::optional<types::MemoryRecord>();
    return std::optional<types::MemoryRecord>(record_for_owner_surface(std::move(*record)));
}

Result<std::optional<types::MemoryReceipt>> read_owner_receipt(storage::Connection& db, std::string_view receipt_id) {
    return db.query_one_cached(OWNER_RECEIPT_BY_ID, row_to_owner_receipt, receipt_id);
}

Result<std::vector<types::MemoryConflict>> list_conflicts(storage::Connection& db) {
    auto conflicts = TRY(db.query_all(
        "SELECT conflict_id, memory_id, existing_event_id, incoming_event_id, existing_revision,"
        " incoming_revision, winner_event_id, rule, created_at FROM memory_conflicts",
        row_to_conflict));
    auto collisions = TRY(db.query_all(
        "SELECT conflict_id, incoming_memory_id, event_id, incoming_revision, created_at FROM memory_event_collisions",
        [](const storage::Statement& row) {
            const std::string event_id = row.column_text(2);
            return types::MemoryConflict{
                .conflict_id = row.column_text(0),
                .memory_id = row.column_text(1),
                .existing_event_id = event_id,
                .incoming_event_id = event_id,
                .existing_revision = 0,
                .incoming_revision = row.column_int64(3),
                .winner_event_id = event_id,
                .rule = types::ConflictRule::event_id_content_hash_collision,
                .created_at = row.column_text(4),
            };
        }));
    conflicts.insert(conflicts.end(), std::make_move_iterator(collisions.begin()),
                     std::make_move_iterator(collisions.end()));
    types::sort_conflicts_for_review(conflicts);
    return conflicts;
}

}  // namespace talix::memory::ledger
