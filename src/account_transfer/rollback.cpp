#include "account_transfer/rollback.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/tables.h"
#include "account_transfer/values.h"
#include "base/failpoint.h"
#include "common/account_ref.h"
#include "crypto/sha256.h"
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

// Titles in what a rollback says it kept are cut, whole characters kept.
constexpr std::size_t MAX_KEPT_TITLE_BYTES = 120;

std::string kept_title(std::string_view title) {
    if (title.size() <= MAX_KEPT_TITLE_BYTES) return std::string(title);
    return std::string(memory::projection::cut_at_char_boundary(title, MAX_KEPT_TITLE_BYTES)) + "…";
}

// What the owner calls a row of each plan table, and the column that names
// the thing it belongs to: a version belongs to its page, skill, rule or
// artifact, whose title it is known by.
struct Thing {
    std::string_view table;
    std::string_view word;
    std::string_view id_column;
    std::string_view titled_table;  // empty: the thing has no title
};
constexpr Thing THINGS[] = {
    {"wiki_items", "wiki page", "item_id", "wiki_items"},
    {"wiki_item_versions", "wiki page", "item_id", "wiki_items"},
    {"plans", "plan", "id", "plans"},
    {"skill_packages", "skill", "skill_id", "skill_packages"},
    {"skill_versions", "skill", "skill_id", "skill_packages"},
    {"skill_sensitivity", "skill", "skill_id", "skill_packages"},
    {"skill_id_sensitivity", "skill", "skill_id", "skill_packages"},
    {"rule_sets", "rule", "rule_id", "rule_sets"},
    {"rule_versions", "rule", "rule_id", "rule_sets"},
    {"artifact_records", "artifact", "artifact_id", "artifact_records"},
    {"artifact_revisions", "artifact", "artifact_id", "artifact_records"},
    {"artifact_conflicts", "artifact", "artifact_id", "artifact_records"},
    {"memory_node_events", "link between memory records", "event_id", ""},
    {"session_seals", "coding session seal", "id", ""},
    {"session_sources", "coding-session transcript folder", "root_path", ""},
};

const Thing* thing_of(std::string_view table) {
    for (const Thing& candidate : THINGS)
        if (candidate.table == table) return &candidate;
    return nullptr;
}

std::string page_group(std::string_view item_id) { return fmt::format("wiki page:\"{}\"", item_id); }

// The id the session index gives a coding session's memory record
// (sessions::thread_id; the index links this library, not the other way).
std::string session_memory_id(std::string_view session_id) {
    return "memory.runtime-session." + crypto::sha256_hex(session_id);
}

// The thing a changed row belongs to, with its title read from the row's
// own table or its parent's (still there: children are removed first). A
// title that cannot be read leaves the title empty; the row stays either way.
KeptEntry describe_kept(storage::Connection& db, std::string_view table, const std::vector<std::string>& columns,
                        const Row& row, std::string_view destination) {
    KeptEntry out;
    out.thing = std::string(table);
    const Thing* thing = thing_of(table);
    if (!thing) return out;
    out.thing = std::string(thing->word);
    const SqlValue* id = nullptr;
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
        if (columns[i] == thing->id_column) id = &row[i];
    if (!id) return out;
    out.group = fmt::format("{}:{}", thing->word, json::write_compact(value_to_json(*id)).value_or(""));
    if (table == "session_sources") out.title = kept_title(id_text(*id));
    if (thing->titled_table.empty()) return out;
    const Spec* titled = find_spec(thing->titled_table);
    if (!titled || titled->key.empty()) return out;
    // A plan keeps its title inside its document.
    std::string title_sql;
    if (titled->table == "plans") title_sql = "json_extract(\"plan_json\", '$.title')";
    else if (titled->title) title_sql = migrate::quoted(*titled->title);
    else return out;
    std::string sql = fmt::format("SELECT {} FROM {} WHERE {} = ?1", title_sql, migrate::quoted(titled->table),
                                  migrate::quoted(titled->key[0]));
    if (titled->owner) sql += " AND " + migrate::quoted(*titled->owner) + " = ?2";
    auto stmt = db.prepare(sql);
    if (!stmt || !bind_value(*stmt, 1, *id)) return out;
    if (titled->owner && !stmt->bind(2, destination)) return out;
    auto step = stmt->step();
    if (step && *step == storage::Step::Row) {
        if (const auto title = column_value(*stmt, 0); std::holds_alternative<std::string>(title))
            out.title = kept_title(std::get<std::string>(title));
    }
    return out;
}

Result<bool> has_table(storage::Connection& db, std::string_view name) {
    auto found = TRY(db.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                  [](const storage::Statement& r) { return r.column_int64(0); }, name));
    return found.value_or(0) > 0;
}

// What the program derives from a row of the session index that came with
// the transfer goes with the row.
Result<void> undo_what_a_start_derived(storage::Connection& db, std::string_view table, const InsertedRow& entry) {
    if (table == "session_seals") {
        // Each start sets a session's seal column from its seal row and
        // writes the row back from the column: the seal this row gave the
        // destination's own session goes with it, or the next start restores
        // it. A seal the destination made itself was either there before (so
        // never inserted) or renewed the row (so it no longer matches and
        // stays).
        if (!TRY(has_table(db, "runtime_sessions"))) return {};
        auto unseal = TRY(db.prepare("UPDATE runtime_sessions SET sealed_by_owner = 0 WHERE id = ?1"));
        TRY(bind_value(unseal, 1, json_to_value(entry.key[0])));
        return unseal.run();
    }
    if (table == "session_sources") {
        // The sessions indexed from a transcript folder only the transfer
        // attached read as detached, as after the owner's own detach; a
        // folder the destination attaches itself gives them back at its next
        // indexing pass.
        if (!TRY(has_table(db, "runtime_sessions"))) return {};
        auto detach = TRY(db.prepare(
            "UPDATE runtime_sessions SET source_state = 'detached' WHERE runtime = ?1 AND "
            "substr(file_path, 1, length(?2) + 1) = ?2 || '/' AND NOT EXISTS (SELECT 1 FROM session_sources s WHERE "
            "s.runtime = ?1 AND s.state = 'attached' AND substr(runtime_sessions.file_path, 1, length(s.root_path) + "
            "1) = s.root_path || '/')"));
        TRY(bind_value(detach, 1, json_to_value(entry.key[0])));
        TRY(bind_value(detach, 2, json_to_value(entry.key[1])));
        return detach.run();
    }
    return {};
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
                                     std::map<std::string, std::int64_t>& counts, std::vector<std::string>& notes,
                                     std::vector<KeptEntry>* kept) {
    auto db = TRY(open_database(database, true));
    TRY(db.exec("BEGIN DEFERRED"));
    std::map<std::string, std::int64_t> local_counts;
    std::vector<std::string> local_notes;
    std::vector<KeptEntry> local_kept;
    // Per table: its plan row, its columns, the positions its hashes cover
    // and the statements that find and remove one entry's row.
    struct TableSql {
        const Spec* spec = nullptr;
        std::vector<std::string> columns;
        std::vector<std::size_t> digest_positions;
        std::string select_sql;
        std::string delete_sql;
    };
    const auto table_sql = [&](std::string_view table) -> Result<TableSql> {
        TableSql out;
        out.spec = find_spec(table);
        const Spec& spec = *out.spec;
        out.columns = TRY(table_columns(db, table));
        const auto& columns = out.columns;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            bool skipped = false;
            for (std::string_view skip : spec.skip) skipped = skipped || skip == columns[i];
            if (!skipped) out.digest_positions.push_back(i);
        }
        std::string select_columns;
        for (std::size_t i = 0; i < columns.size(); ++i) select_columns += (i ? ", " : "") + migrate::quoted(columns[i]);
        std::string where;
        for (std::size_t i = 0; i < spec.key.size(); ++i) where += (i ? " AND " : "") + migrate::quoted(spec.key[i]) + " = ?";
        if (spec.owner) where += " AND " + migrate::quoted(*spec.owner) + " = ?";
        out.select_sql = fmt::format("SELECT {} FROM {} WHERE {}", select_columns, migrate::quoted(table), where);
        out.delete_sql = fmt::format("DELETE FROM {} WHERE {}", migrate::quoted(table), where);
        return out;
    };
    const auto bind_entry = [&](const TableSql& sql, storage::Statement& stmt, const InsertedRow& entry) -> Result<void> {
        int index = 0;
        for (const auto& value : entry.key) TRY(bind_value(stmt, ++index, json_to_value(value)));
        if (sql.spec->owner) TRY(stmt.bind(++index, destination));
        return {};
    };
    // The entry's row as it is now, or nothing when it is gone.
    const auto read_row = [&](const TableSql& sql, const InsertedRow& entry) -> Result<std::optional<Row>> {
        auto stmt = TRY(db.prepare(sql.select_sql));
        TRY(bind_entry(sql, stmt, entry));
        if (TRY(stmt.step()) != storage::Step::Row) return std::optional<Row>();
        Row row;
        for (std::size_t i = 0; i < sql.columns.size(); ++i) row.push_back(column_value(stmt, int(i)));
        return std::optional<Row>(std::move(row));
    };
    const auto keys_text = [](const InsertedRow& entry) -> Result<std::string> {
        std::string keys;
        for (std::size_t i = 0; i < entry.key.size(); ++i) keys += (i ? "," : "") + TRY(json::write_compact(entry.key[i]));
        return keys;
    };
    const auto check_keys = [](std::string_view table, const Spec& spec, const InsertedRow& entry) -> Result<void> {
        if (entry.key.size() != spec.key.size())
            return fail(fmt::format("{}'s journal entry does not match its key columns; rollback refused", table));
        return {};
    };
    const auto body = [&]() -> Result<void> {
        // The things that stay because they changed (a page the owner
        // edited, a skill, a rule, an artifact): their versions, revisions
        // and conflicts stay with them, or the rollback would take a kept
        // page's history, or the version it shows, from under it.
        std::map<std::string, std::set<std::string>, std::less<>> kept_ids;
        for (std::string_view table : tables) {
            const Thing* thing = thing_of(table);
            if (!thing || thing->titled_table != table) continue;
            bool has_children = false;
            for (std::string_view other : tables) {
                const Thing* child = thing_of(other);
                has_children = has_children || (child && other != table && child->titled_table == table);
            }
            if (!has_children) continue;
            const TableSql sql = TRY(table_sql(table));
            for (const auto& entry : rows.tables.find(std::string(table))->second) {
                TRY(check_keys(table, *sql.spec, entry));
                if (entry.hash.empty() || entry.key.size() != 1) continue;
                const auto row = TRY(read_row(sql, entry));
                if (row && digest_row_hex(*row, sql.digest_positions) != entry.hash)
                    kept_ids[std::string(table)].insert(id_text(json_to_value(entry.key[0])));
            }
        }
        for (std::string_view table : tables) {
            const TableSql sql = TRY(table_sql(table));
            const Spec& spec = *sql.spec;
            const auto& columns = sql.columns;
            const Thing* thing = thing_of(table);
            const std::set<std::string>* kept_parents = nullptr;
            std::optional<std::size_t> parent_column;
            if (thing && thing->titled_table != table) {
                if (const auto found = kept_ids.find(thing->titled_table); found != kept_ids.end()) {
                    kept_parents = &found->second;
                    for (std::size_t i = 0; i < columns.size(); ++i)
                        if (columns[i] == thing->id_column) parent_column = i;
                }
            }
            std::int64_t count = 0;
            for (const auto& entry : rows.tables.find(std::string(table))->second) {
                TRY(check_keys(table, spec, entry));
                if (!entry.hash.empty() || (kept_parents && parent_column)) {
                    const auto row = TRY(read_row(sql, entry));
                    if (!row) continue;
                    if (kept_parents && parent_column && kept_parents->contains(id_text((*row)[*parent_column]))) {
                        local_notes.push_back(fmt::format("{} {}: belongs to a {} changed since transfer; left in place",
                                                          table, TRY(keys_text(entry)), thing->word));
                        local_kept.push_back(describe_kept(db, table, columns, *row, destination));
                        continue;
                    }
                    if (!entry.hash.empty() && digest_row_hex(*row, sql.digest_positions) != entry.hash) {
                        local_notes.push_back(
                            fmt::format("{} {}: changed since transfer; left in place", table, TRY(keys_text(entry))));
                        local_kept.push_back(describe_kept(db, table, columns, *row, destination));
                        continue;
                    }
                }
                auto stmt = TRY(db.prepare(sql.delete_sql));
                TRY(bind_entry(sql, stmt, entry));
                TRY(stmt.run());
                const auto removed = db.changes();
                count += removed;
                if (removed > 0) TRY(undo_what_a_start_derived(db, table, entry));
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
    if (kept)
        for (auto& entry : local_kept) kept->push_back(std::move(entry));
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
                                    result.counts, result.notes, &result.kept));
    if (!ledger_tables.empty()) {
        const auto ledger = ledger_database(workspace, destination);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(ledger, ec)) return fail(std::string(LEDGER_MISSING));
        TRY(delete_rows_in_database(ledger, destination, ledger_tables, rows, result.counts, result.notes,
                                    &result.kept));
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
    // The memory projection of each journaled page is that page, to the
    // owner.
    std::unordered_map<std::string, std::string> page_of;
    if (has_pages)
        for (const auto& page : pages->second)
            if (page.key.size() == 1 && page.key[0].is_string())
                page_of.emplace(memory::projection::wiki_memory_id(destination, page.key[0].get<std::string>()),
                                page.key[0].get<std::string>());
    // The journaled pages still at the destination (changed since, so the
    // deletion left them): only a projection of one of these is said as its
    // page. A projection whose page went stays as what it is, a memory
    // record.
    std::unordered_set<std::string> pages_here;
    // A coding session's own memory record, by the seal row the transfer
    // wrote for that session and the deletion left (the owner sealed it
    // again): unsealing and sealing rewrite the record, so it stays with
    // its seal and is said as that seal, once.
    std::unordered_map<std::string, std::string> seal_of;
    if (const auto seals = rows.tables.find("session_seals"); seals != rows.tables.end() && !seals->second.empty()) {
        auto present = TRY(store.connection().prepare("SELECT 1 FROM session_seals WHERE id = ?1"));
        for (const auto& seal : seals->second) {
            if (seal.key.size() != 1 || !seal.key[0].is_string()) continue;
            const std::string session = seal.key[0].get<std::string>();
            present.reset();
            TRY(present.bind(1, session));
            if (TRY(present.step()) != storage::Step::Row) continue;
            seal_of.emplace(session_memory_id(session),
                            fmt::format("coding session seal:{}", TRY(json::write_compact(seal.key[0]))));
        }
    }
    const auto kept_record = [&](const memory::types::MemoryRecord& record) {
        KeptEntry entry;
        const bool sealed = record.field_classification == memory::types::MemoryFieldClassification::sensitive;
        const auto page = page_of.find(record.memory_id);
        const auto seal = seal_of.find(record.memory_id);
        if (page != page_of.end() && pages_here.contains(page->second)) {
            entry.thing = "wiki page";
            entry.group = page_group(page->second);
        } else if (seal != seal_of.end()) {
            entry.thing = "coding session seal";
            entry.group = seal->second;
            return entry;
        } else {
            entry.thing = sealed ? "sealed memory record" : "memory record";
            entry.group = "memory record:" + record.memory_id;
        }
        // A sealed title stays sealed; the owner reads it in Memory.
        if (!sealed) entry.title = kept_title(record.title);
        return entry;
    };
    // The seal provenance the transfer copied beside a sealed record names
    // who sealed a record that is gone once it is tombstoned.
    const auto drop_seal_provenance = [&](std::string_view memory_id) -> Result<void> {
        return store.connection().execute("DELETE FROM memory_seal_provenance WHERE memory_id = ?1", memory_id);
    };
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
            if (TRY(present.step()) == storage::Step::Row) {
                pages_here.insert(item_id);
                continue;
            }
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
        if (found == index.end()) continue;
        const auto& record = found->second;
        if (record.tombstone) {
            // Tombstoned by an earlier run of this rollback that stopped
            // before its provenance went.
            if (record.event_id.ends_with("-rb")) TRY(drop_seal_provenance(insert.memory_id));
            continue;
        }
        const auto edited_note = [&] {
            result.notes.push_back(fmt::format("{} ({}): edited since the transfer (revision {}); left in place",
                                               insert.memory_id, insert.source_memory_id, record.revision));
            result.kept.push_back(kept_record(record));
        };
        if (insert.derived) {
            if (record.provenance.source_kind != "default_wiki") continue;
            insert.sensitive = record.field_classification == memory::types::MemoryFieldClassification::sensitive;
            insert.revision = record.revision;
        } else {
            bool evidenced = false;
            if (!insert.marker.empty())
                for (const auto& ref : record.provenance.evidence_refs) evidenced = evidenced || ref == insert.marker;
            else
                evidenced = record.provenance.source_kind == "default_wiki";
            if (!evidenced) {
                // The owner's write gives the record provenance of its own,
                // so the transfer's evidence is gone: a later revision of the
                // id the transfer wrote is that write, and the record stays
                // as any edited one does, said as such.
                if (record.revision > insert.revision) edited_note();
                continue;
            }
        }
        if (record.revision > insert.revision) {
            edited_note();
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
        if (insert.sensitive) TRY(drop_seal_provenance(insert.memory_id));
    }
    return result;
}

}  // namespace talix::account_transfer::migrate
