#include "memory/projection/note_rescreen.h"

#include <optional>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "base/step_progress.h"
#include "common/credential_shapes.h"
#include "common/redaction.h"
#include "crypto/uuid.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/search_index.h"
#include "memory/wiki/store.h"

namespace talix::memory::projection {

namespace {

const std::string& current_mark() {
    static const std::string mark = "\"" + credential_shapes::rules_mark("imported_notes") + "\"";
    return mark;
}

Result<bool> marked(storage::Connection& db) {
    const auto stored = TRY(db.query_one("SELECT value_json FROM memory_node_runtime_state WHERE state_key = ?1",
                                         [](const storage::Statement& s) { return s.column_text(0); },
                                         IMPORTED_NOTES_MARK_KEY));
    return stored && *stored == current_mark();
}

std::string screened(std::string_view text) { return redact_credentials_in_text(text); }

// The texts of a stored record or continuity event that carry the note:
// only these members are screened, so ids, hashes and times stay as stored.
bool screen_note_members(json::Value& value) {
    bool changed = false;
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (member.is_string() && (name == "title" || name == "markdown" || name == "body")) {
                const std::string& text = member.get_ref<const std::string&>();
                std::string clean = screened(text);
                if (clean != text) {
                    member = std::move(clean);
                    changed = true;
                }
            } else if (member.is_object() || member.is_array()) {
                changed = screen_note_members(member) || changed;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) changed = screen_note_members(element) || changed;
    }
    return changed;
}

// Screens one JSON column of the rows of `memory_id`, in place. The rows'
// content hashes stay those of what was first written: they identify a
// version, and every receipt and event names it by them.
Result<void> screen_history_column(storage::Connection& db, std::string_view table, std::string_view column,
                                   std::string_view memory_id) {
    struct Row {
        std::int64_t rowid = 0;
        std::string text;
    };
    const auto rows = TRY(db.query_all(
        "SELECT rowid, " + std::string(column) + " FROM " + std::string(table) + " WHERE memory_id = ?1",
        [](const storage::Statement& s) { return Row{s.column_int64(0), s.column_text(1)}; }, memory_id));
    for (const Row& row : rows) {
        auto value = json::parse_strict(row.text);
        // A row this pass cannot read is left as it is; the ledger's own
        // reads meet it as before.
        if (!value || !screen_note_members(*value)) continue;
        const std::string text = TRY(ledger::canonical_text(*value));
        TRY(db.execute("UPDATE " + std::string(table) + " SET " + std::string(column) + " = ?2 WHERE rowid = ?1",
                       row.rowid, text));
    }
    return {};
}

struct ImportedNote {
    std::string account_ref;
    std::string item_id;
    std::optional<std::string> recorded_version_id;
};

// The file hash on the second line an import writes atop a note, or none.
std::optional<std::string> header_content_sha256(std::string_view body) {
    constexpr std::string_view HASH_PREFIX = "\nContent SHA-256: ";
    if (!body.starts_with("Source file: ")) return std::nullopt;
    const std::size_t first_end = body.find('\n');
    if (first_end == std::string_view::npos || body.substr(first_end, HASH_PREFIX.size()) != HASH_PREFIX)
        return std::nullopt;
    const std::string_view hash = body.substr(first_end + HASH_PREFIX.size(), 64);
    if (hash.size() != 64) return std::nullopt;
    for (const char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return std::string(hash);
}

Result<bool> rescreen_note(ledger::MemoryStore& store, const WikiProjection& projection, const ImportedNote& note,
                           std::string_view now) {
    auto& db = store.connection();
    const std::string_view account_ref = note.account_ref;
    const auto current = TRY(wiki::load_current(db, account_ref, note.item_id));
    if (!current) return false;
    const std::string title = screened(current->title);
    const std::string body = screened(current->body);
    const bool current_changed = title != current->title || body != current->body;
    const std::string memory_id = wiki_memory_id(account_ref, note.item_id);

    // An earlier build kept no word of why it sealed an imported note and
    // wrote the seal down as the owner's. Nobody can seal a wiki item by
    // hand, so an imported note found sealed was sealed by the screen: it
    // is named by its screened title from now on.
    wiki::WikiItem shown = *current;
    shown.title = title;
    TRY(db.execute("UPDATE memory_seal_provenance SET sealed_by = ?2, shown_title = ?3"
                   " WHERE memory_id = ?1 AND sealed_by IN ('owner', 'legacy-automatic')",
                   memory_id, ledger::MemoryStore::SEALED_BY_SCREEN, projected_title(shown)));

    // The note's versions are the user's text and stay as they are: a guess
    // of the rules must never take what it cannot give back. Only what is
    // derived from the note (the current wiki copy, the record's copies,
    // the index) is redacted, and the user's text goes into the record
    // sealed.
    if (!current_changed) return false;
    {
        // A deleted note keeps its tombstone: its new version is deleted too.
        TRY(wiki::persist_version(db, account_ref, note.item_id,
                                  wiki::NewVersion{.kind = current->kind,
                                                   .title = title,
                                                   .body = body,
                                                   .source_version_ids = current->source_version_ids,
                                                   .revision = current->revision + 1,
                                                   .deleted = current->deleted},
                                  now));
        // The import still owns the note it wrote, so a later sync of a
        // changed file updates it rather than calling it the owner's edit.
        // A note filed before imports kept a record was the import's while
        // it was the untouched first version under the import's header;
        // that header's hash becomes its record.
        std::optional<std::string> owned_hash;
        if (!note.recorded_version_id && current->revision == 1 && !current->deleted)
            owned_hash = header_content_sha256(current->body);
        if (note.recorded_version_id == current->version_id || owned_hash) {
            TRY(db.execute(
                "INSERT INTO wiki_folder_import_versions (account_ref, item_id, version_id, content_sha256)"
                " SELECT ?1, ?2, version_id, ?3 FROM wiki_items WHERE account_ref = ?1 AND item_id = ?2"
                " ON CONFLICT (account_ref, item_id) DO UPDATE SET version_id = excluded.version_id",
                account_ref, note.item_id, owned_hash.value_or("")));
        }
        const auto rewritten = TRY(wiki::load_current(db, account_ref, note.item_id));
        if (!rewritten) return fail("wiki item is missing after its own write");
        // Without the account's field cipher nothing can be sealed; the
        // user's text then stays in the note's earlier version.
        const bool seal = projection.field_cipher != nullptr;
        TRY(project_wiki_item(store, projection, account_ref, *rewritten, std::nullopt, now, seal,
                              seal ? &current->body : nullptr));
        // The version the record now holds sealed need not stay in clear
        // beside it: it reads as the new one does. Earlier versions with
        // other text have no sealed copy and stay as they are.
        if (seal)
            TRY(db.execute("UPDATE wiki_item_versions SET title = ?4, body = ?5"
                           " WHERE account_ref = ?1 AND item_id = ?2 AND version_id = ?3",
                           account_ref, note.item_id, current->version_id, title, body));
    }
    TRY(screen_history_column(db, "memory_record_versions", "record_json", memory_id));
    TRY(screen_history_column(db, "memory_events", "continuity_json", memory_id));
    // The event candidates keep no index by memory: they are screened for
    // every rewritten note at once (screen_candidates).
    return true;
}

// The event candidates of the records in `memory_ids`, screened as
// screen_history_column does, in one pass over the table: a pass for each
// rewritten note read every candidate once per note (a minute at 50,000
// imported notes with one in a hundred rewritten).
Result<void> screen_candidates(storage::Connection& db, const std::vector<std::string>& memory_ids) {
    if (memory_ids.empty()) return {};
    struct Row {
        std::int64_t rowid = 0;
        std::string text;
    };
    const auto rows = TRY(db.query_all(
        "SELECT rowid, record_json FROM memory_event_candidates"
        " WHERE memory_id IN (SELECT value FROM json_each(?1))",
        [](const storage::Statement& s) { return Row{s.column_int64(0), s.column_text(1)}; },
        TRY(json::write_compact(json::Value(memory_ids)))));
    for (const Row& row : rows) {
        auto value = json::parse_strict(row.text);
        // A row this pass cannot read is left as it is; the ledger's own
        // reads meet it as before.
        if (!value || !screen_note_members(*value)) continue;
        const std::string text = TRY(ledger::canonical_text(*value));
        TRY(db.execute("UPDATE memory_event_candidates SET record_json = ?2 WHERE rowid = ?1", row.rowid, text));
    }
    return {};
}

Result<std::size_t> screen_in_one_transaction(ledger::MemoryStore& store, const WikiProjection& projection,
                                              std::string_view now);

}  // namespace

Result<std::size_t> rescreen_imported_notes(ledger::MemoryStore& store, const WikiProjection& projection,
                                            std::string_view now) {
    auto& db = store.connection();
    if (TRY(marked(db))) return std::size_t{0};
    TRY(wiki::ensure_schema(db));
    const std::size_t rewritten = TRY(screen_in_one_transaction(store, projection, now));
    if (rewritten > 0) ledger::checkpoint_after_rewrite(db);
    return rewritten;
}

Result<bool> rescreen_database_copy(const std::filesystem::path& copy, const WikiProjection& projection,
                                    std::string_view now) {
    {
        // Read without writing: a copy already screened keeps its bytes.
        auto look = TRY(storage::Connection::open(copy.string(), {.mode = storage::OpenMode::ReadOnly, .uri = false}));
        const auto has_state = TRY(look.query_one(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memory_node_runtime_state'",
            [](const storage::Statement&) { return true; }));
        if (has_state && TRY(marked(look))) return false;
    }
    {
        auto store = TRY(ledger::MemoryStore::open(copy.string()));
        TRY(rescreen_imported_notes(store, projection, now));
        // Back to the one file the snapshot took: the switch moves the log's
        // pages in and empties it.
        const auto mode = TRY(store.connection().query_one("PRAGMA journal_mode = DELETE",
                                                           [](const storage::Statement& s) { return s.column_text(0); }));
        if (!mode || *mode != "delete") return fail("The snapshot copy " + copy.string() + " stayed in write-ahead mode.");
    }
    // Every connection keeps its log files; the copy's, empty now, go.
    std::error_code ec;
    const std::filesystem::path log(copy.string() + "-wal");
    if (std::filesystem::file_size(log, ec) == 0 && !ec) std::filesystem::remove(log, ec);
    std::filesystem::remove(copy.string() + "-shm", ec);
    return true;
}

namespace {

Result<std::size_t> screen_in_one_transaction(ledger::MemoryStore& store, const WikiProjection& projection,
                                              std::string_view now) {
    return store.with_immediate_transaction([&](storage::Connection& tx) -> Result<std::size_t> {
        // Another connection may have done it while this one waited.
        if (TRY(marked(tx))) return std::size_t{0};
        // A folder import's items, by the id it gives them, with the version
        // it last wrote when it kept a record of it.
        const auto notes = TRY(tx.query_all(
            "SELECT items.account_ref, items.item_id, imports.version_id FROM wiki_items AS items"
            " LEFT JOIN wiki_folder_import_versions AS imports"
            "   ON imports.account_ref = items.account_ref AND imports.item_id = items.item_id"
            " WHERE items.kind = 'source' AND items.item_id LIKE 'import.%'"
            " ORDER BY items.account_ref, items.item_id",
            [](const storage::Statement& s) {
                return ImportedNote{s.column_text(0), s.column_text(1), s.column_optional_text(2)};
            }));
        // The first activation after the rules grew reads every imported
        // note: the start-up window counts them.
        step_progress::Report progress(NOTE_RESCREEN_STEP, notes.size());
        std::vector<std::string> rewritten_ids;
        for (const ImportedNote& note : notes) {
            if (TRY(rescreen_note(store, projection, note, now)))
                rewritten_ids.push_back(wiki_memory_id(note.account_ref, note.item_id));
            progress.advance();
        }
        TRY(screen_candidates(tx, rewritten_ids));
        const std::size_t rewritten = rewritten_ids.size();
        // The index's trigrams of the old text go in this same transaction,
        // not at the next search, and the merge drops the deleted entries
        // that its segments would otherwise keep until a later merge.
        if (rewritten > 0) {
            while (TRY(ledger::search_index_pending(tx))) {
                if (TRY(ledger::refresh_search_index(tx, 256)) == 0) break;
            }
            TRY(tx.exec("INSERT INTO memory_search_text (memory_search_text) VALUES ('optimize');"
                        " INSERT INTO memory_search_words (memory_search_words) VALUES ('optimize')"));
        }
        TALIX_FAILPOINT("note_rescreen.before_mark");
        TRY(tx.execute(
            "INSERT INTO memory_node_runtime_state (state_key, value_json, updated_at) VALUES (?1, ?2,"
            " strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
            " ON CONFLICT(state_key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
            IMPORTED_NOTES_MARK_KEY, current_mark()));
        return rewritten;
    });
}

}  // namespace

Result<bool> imported_notes_present(ledger::MemoryStore& store) {
    auto& db = store.connection();
    const auto table = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'wiki_items'",
                                        [](const storage::Statement&) { return 1; }));
    if (!table) return false;
    const auto one = TRY(db.query_one("SELECT 1 FROM wiki_items WHERE kind = 'source' AND item_id LIKE 'import.%' LIMIT 1",
                                      [](const storage::Statement&) { return 1; }));
    return one.has_value();
}

}  // namespace talix::memory::projection
