#include "account_transfer/rollback.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/tables.h"
#include "account_transfer/values.h"
#include "base/failpoint.h"
#include "common/account_ref.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/projection/projection.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::migrate {

namespace {

constexpr std::string_view LEDGER_MISSING =
    "The destination memory ledger is missing; rollback refused so nothing else is touched";

const std::string* string_member(const json::Value& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

std::optional<std::int64_t> int64_member(const json::Value& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end()) return std::nullopt;
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    return std::nullopt;
}

MemoryInsert memory_insert_from(const json::Value& record) {
    MemoryInsert insert;
    insert.memory_id = *string_member(record, "memoryId");
    insert.source_memory_id = *string_member(record, "sourceMemoryId");
    const auto sensitive = record.find("sensitive");
    insert.sensitive = sensitive != record.end() && sensitive->is_boolean() && sensitive->get<bool>();
    if (const auto* marker = string_member(record, "marker")) insert.marker = *marker;
    return insert;
}

}  // namespace

InsertedRows inserted_rows_from(const std::vector<json::Value>& records) {
    InsertedRows out;
    std::unordered_map<std::string, std::int64_t> revisions;
    // Memory ids with a "memory-insert" line, and the intents without one: a
    // record written just before an interruption keeps only its intent line,
    // and must still be rolled back (its marker and revision are checked as
    // for any insert).
    std::unordered_map<std::string, std::size_t> inserted_at;
    std::vector<MemoryInsert> intents;
    for (const auto& record : records) {
        if (!record.is_object()) continue;
        const auto* kind = string_member(record, "kind");
        if (!kind) continue;
        if (*kind == "commit") {
            const auto* table = string_member(record, "table");
            const auto keys = record.find("insertedKeys");
            if (!table || keys == record.end() || !keys->is_array()) continue;
            auto& entries = out.tables[*table];
            const auto hashes = record.find("insertedHashes");
            for (std::size_t i = 0; i < keys->size(); ++i) {
                const auto& key = (*keys)[i];
                if (!key.is_array()) continue;
                std::string hash;
                if (hashes != record.end() && hashes->is_array() && i < hashes->size() && (*hashes)[i].is_string())
                    hash = (*hashes)[i].get<std::string>();
                entries.push_back({key, std::move(hash)});
            }
        } else if (*kind == "memory-insert" || *kind == "memory-insert-intent") {
            if (!string_member(record, "memoryId") || !string_member(record, "sourceMemoryId")) continue;
            MemoryInsert insert = memory_insert_from(record);
            if (*kind == "memory-insert-intent") {
                intents.push_back(std::move(insert));
                continue;
            }
            if (inserted_at.contains(insert.memory_id)) continue;
            inserted_at.emplace(insert.memory_id, out.memory.size());
            out.memory.push_back(std::move(insert));
        } else if (*kind == "memory-revision") {
            const auto* id = string_member(record, "memoryId");
            const auto revision = int64_member(record, "revision");
            if (id && revision) revisions[*id] = *revision;
        }
    }
    for (auto& intent : intents) {
        if (intent.marker.empty() || inserted_at.contains(intent.memory_id)) continue;
        inserted_at.emplace(intent.memory_id, out.memory.size());
        out.memory.push_back(std::move(intent));
    }
    for (auto& insert : out.memory)
        if (const auto found = revisions.find(insert.memory_id); found != revisions.end())
            insert.revision = found->second;
    return out;
}

Result<InsertedRows> read_inserted_rows(const std::filesystem::path& journal) {
    auto text = read_journal(journal);
    if (!text) {
        if (text.error() == JOURNAL_CORRUPT) return Error(text.error());
        return fail("Transfer journal is unavailable: " + text.error());
    }
    if (text->missing) {
        return fail("Transfer journal is unavailable: " +
                    std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    return inserted_rows_from(text->records);
}

Result<void> delete_rows_in_database(const std::filesystem::path& database, std::string_view destination,
                                     const std::vector<std::string_view>& tables, const InsertedRows& rows,
                                     std::map<std::string, std::int64_t>& counts, std::vector<std::string>& notes) {
    auto db = TRY(open_database(database, true));
    TRY(db.exec("BEGIN DEFERRED"));
    std::map<std::string, std::int64_t> local_counts;
    std::vector<std::string> local_notes;
    const auto body = [&]() -> Result<void> {
        for (std::string_view table : tables) {
            const Spec& spec = *find_spec(table);
            const auto columns = TRY(table_columns(db, table));
            std::vector<std::size_t> digest_positions;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                bool skipped = false;
                for (std::string_view skip : spec.skip) skipped = skipped || skip == columns[i];
                if (!skipped) digest_positions.push_back(i);
            }
            std::string select_columns;
            for (std::size_t i = 0; i < columns.size(); ++i) select_columns += (i ? ", " : "") + migrate::quoted(columns[i]);
            std::string where;
            for (std::size_t i = 0; i < spec.key.size(); ++i) where += (i ? " AND " : "") + migrate::quoted(spec.key[i]) + " = ?";
            if (spec.owner) where += " AND " + migrate::quoted(*spec.owner) + " = ?";
            const std::string select_sql = fmt::format("SELECT {} FROM {} WHERE {}", select_columns, migrate::quoted(table), where);
            const std::string delete_sql = fmt::format("DELETE FROM {} WHERE {}", migrate::quoted(table), where);
            std::int64_t count = 0;
            const auto found_entries = rows.tables.find(std::string(table));
            for (const auto& entry : found_entries->second) {
                if (entry.key.size() != spec.key.size())
                    return fail(fmt::format("{}'s journal entry does not match its key columns; rollback refused", table));
                const auto bind = [&](storage::Statement& stmt) -> Result<void> {
                    int index = 0;
                    for (const auto& value : entry.key) TRY(bind_value(stmt, ++index, json_to_value(value)));
                    if (spec.owner) TRY(stmt.bind(++index, destination));
                    return {};
                };
                if (!entry.hash.empty()) {
                    auto stmt = TRY(db.prepare(select_sql));
                    TRY(bind(stmt));
                    if (TRY(stmt.step()) != storage::Step::Row) continue;
                    Row row;
                    for (std::size_t i = 0; i < columns.size(); ++i) row.push_back(column_value(stmt, int(i)));
                    if (digest_row_hex(row, digest_positions) != entry.hash) {
                        std::string keys;
                        for (std::size_t i = 0; i < entry.key.size(); ++i)
                            keys += (i ? "," : "") + TRY(json::write_compact(entry.key[i]));
                        local_notes.push_back(fmt::format("{} {}: changed since transfer; left in place", table, keys));
                        continue;
                    }
                }
                auto stmt = TRY(db.prepare(delete_sql));
                TRY(bind(stmt));
                TRY(stmt.run());
                count += db.changes();
            }
            local_counts[std::string(table)] = count;
        }
        return db.exec("COMMIT");
    }();
    if (!body) {
        if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
        return Error(body.error());
    }
    for (auto& [table, count] : local_counts) counts[table] += count;
    for (auto& note : local_notes) notes.push_back(std::move(note));
    return {};
}

Result<DeletionResult> delete_inserted_rows(const std::filesystem::path& workspace, std::string_view destination,
                                            const InsertedRows& rows) {
    TRY(common::validate_account_ref(destination));
    std::vector<std::string_view> workspace_tables;
    std::vector<std::string_view> ledger_tables;
    const auto& all = specs();
    for (auto spec = all.rbegin(); spec != all.rend(); ++spec) {
        const auto found = rows.tables.find(std::string(spec->table));
        if (found == rows.tables.end() || found->second.empty()) continue;
        (spec->workspace ? workspace_tables : ledger_tables).push_back(spec->table);
    }
    DeletionResult result;
    if (!workspace_tables.empty())
        TRY(delete_rows_in_database(workspace / "system" / "talix.db", destination, workspace_tables, rows,
                                    result.counts, result.notes));
    if (!ledger_tables.empty()) {
        const auto ledger = ledger_database(workspace, destination);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(ledger, ec)) return fail(std::string(LEDGER_MISSING));
        TRY(delete_rows_in_database(ledger, destination, ledger_tables, rows, result.counts, result.notes));
    }
    return result;
}

Result<TombstoneResult> tombstone_memory_inserts(const std::filesystem::path& workspace, std::string_view destination,
                                                 const CipherProvider& ciphers, const InsertedRows& rows) {
    TombstoneResult result;
    const auto pages = rows.tables.find("wiki_items");
    const bool has_pages = pages != rows.tables.end() && !pages->second.empty();
    if (rows.memory.empty() && !has_pages) return result;
    const auto ledger = ledger_database(workspace, destination);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(ledger, ec)) return fail(std::string(LEDGER_MISSING));
    auto store = TRY(memory::ledger::MemoryStore::open(ledger.string()));
    const auto principal = owner_principal(destination);
    std::unordered_map<std::string, memory::types::MemoryRecord> index;
    for (auto& record : TRY(memory::ledger::list_raw(store.connection(), true)))
        index.insert_or_assign(record.memory_id, std::move(record));
    std::vector<MemoryInsert> inserts = rows.memory;
    if (has_pages) {
        std::unordered_set<std::string> journaled;
        for (const auto& insert : inserts) journaled.insert(insert.memory_id);
        // Gone now or by an earlier, interrupted run of this rollback; a page
        // left in place (changed since) keeps its projection.
        auto present = TRY(store.connection().prepare(
            "SELECT 1 FROM wiki_items WHERE item_id = ?1 AND account_ref = ?2"));
        for (const auto& page : pages->second) {
            if (page.key.size() != 1 || !page.key[0].is_string()) continue;
            const std::string item_id = page.key[0].get<std::string>();
            present.reset();
            TRY(present.bind(1, item_id));
            TRY(present.bind(2, destination));
            if (TRY(present.step()) == storage::Step::Row) continue;
            MemoryInsert derived;
            derived.memory_id = memory::projection::wiki_memory_id(destination, item_id);
            if (journaled.contains(derived.memory_id)) continue;
            derived.source_memory_id = item_id;
            derived.derived = true;
            journaled.insert(derived.memory_id);
            inserts.push_back(std::move(derived));
        }
    }
    std::shared_ptr<const memory::cipher::MemoryFieldCipher> cipher;
    for (auto insert : inserts) {
        const auto found = index.find(insert.memory_id);
        if (found == index.end() || found->second.tombstone) continue;
        const auto& record = found->second;
        if (insert.derived) {
            if (record.provenance.source_kind != "default_wiki") continue;
            insert.sensitive = record.field_classification == memory::types::MemoryFieldClassification::sensitive;
            insert.revision = record.revision;
        } else if (!insert.marker.empty()) {
            bool marked = false;
            for (const auto& ref : record.provenance.evidence_refs) marked = marked || ref == insert.marker;
            if (!marked) continue;
        } else if (record.provenance.source_kind != "default_wiki") {
            continue;
        }
        if (record.revision > insert.revision) {
            result.notes.push_back(fmt::format("{} ({}): edited since the transfer (revision {}); left in place",
                                               insert.memory_id, insert.source_memory_id, record.revision));
            continue;
        }
        auto copy = record;
        if (insert.sensitive) {
            if (!cipher) cipher = TRY(ciphers.cipher(destination));
            const auto fields = TRY(store.read_sensitive_fields(principal, insert.memory_id, *cipher));
            copy.title = fields.title;
            copy.markdown = fields.markdown;
            copy.data = fields.data;
            copy.tags = fields.tags;
            copy.links = fields.links;
            copy.project_id = fields.project_id;
            copy.thread_id = fields.thread_id;
            copy.correction_of = fields.correction_of;
        }
        copy.tombstone = true;
        copy.revision = record.revision + 1;
        copy.content_hash.clear();
        copy.event_id = record.event_id + "-rb";
        const auto outcome = insert.sensitive ? TRY(store.write_sensitive(copy, record.revision, *cipher))
                                              : TRY(store.write(copy, record.revision));
        if (!outcome.applied)
            return fail(fmt::format("Rollback could not tombstone {}: the store did not apply the write",
                                    insert.memory_id));
        ++result.tombstoned;
        TALIX_FAILPOINT("account_transfer.rollback_tombstoned");
    }
    return result;
}

}  // namespace talix::account_transfer::migrate
