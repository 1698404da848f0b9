#include "teams/store.h"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <set>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/files.h"
#include "common/credential_shapes.h"
#include "common/ids.h"
#include "common/redaction.h"
#include "storage/sqlite.h"
#include "teams/validation.h"

namespace talix::teams {

namespace {

constexpr std::string_view MIGRATIONS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS teams_schema_migrations (\n"
    "            version INTEGER PRIMARY KEY,\n"
    "            checksum TEXT NOT NULL,\n"
    "            applied_at TEXT NOT NULL\n"
    "        );";

constexpr std::string_view UPSERT_SQL =
    "INSERT INTO teams_state (owner_account_ref, state_json, updated_at)\n"
    "VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(owner_account_ref) DO UPDATE SET\n"
    "state_json = excluded.state_json,\n"
    "updated_at = excluded.updated_at";

Result<void> rollback_with(storage::Connection& db, std::string sentence) {
    (void)db.exec("ROLLBACK");
    return fail(std::move(sentence));
}

std::string_view column_type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
    }
}

void redact_strings(json::Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (credential_shapes::contains_credential(text)) {
            value = credential_shapes::redact_credentials(text, REDACTED_TEXT);
        }
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) redact_strings(item);
    }
}

// The table of the credential table's marks: which table the saved
// documents were last screened with.
constexpr std::string_view MARKS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS teams_redaction_marks (\n"
    "    name TEXT PRIMARY KEY NOT NULL,\n"
    "    applied_at TEXT NOT NULL\n"
    ");";

const std::string& screened_mark() {
    static const std::string mark = credential_shapes::rules_mark("teams_state_screened");
    return mark;
}

// The database files whose documents this process saw screened, so a read
// asks once per process, not once per read.
struct ScreenedFiles {
    std::mutex mutex;
    std::set<std::string> files;
};
ScreenedFiles& screened_files() {
    static auto* files = new ScreenedFiles();
    return *files;
}

Result<bool> screened_mark_present(storage::Connection& db) {
    const auto table = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                        "'teams_redaction_marks'",
                                        [](const storage::Statement&) { return 1; }));
    if (!table) return false;
    const auto found = TRY(db.query_one("SELECT 1 FROM teams_redaction_marks WHERE name = ?1",
                                        [](const storage::Statement&) { return 1; }, screened_mark()));
    return found.has_value();
}

// The saved documents went through the credential table of the build that
// saved them. The mark of this build's table is recorded once, in one
// transaction; the documents themselves are left as they were saved.
Result<void> rescreen_saved_states(storage::Connection& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    const std::string file = name != nullptr ? name : "";
    if (!file.empty()) {
        std::lock_guard lock(screened_files().mutex);
        if (screened_files().files.contains(file)) return {};
    }
    if (!TRY(screened_mark_present(db))) {
        // Inside a caller's transaction the pass is a savepoint of it.
        std::optional<storage::Transaction> transaction;
        std::optional<storage::Savepoint> savepoint;
        if (db.is_autocommit())
            transaction.emplace(TRY(storage::Transaction::begin(db)));
        else
            savepoint.emplace(TRY(storage::Savepoint::begin(db)));
        TRY(db.exec(MARKS_TABLE_SQL));
        if (!TRY(screened_mark_present(db))) {
            // A saved document is the user's own text: a later, broader rule
            // set never rewrites it in place (what it would take could not
            // be given back). Its next save goes through the current rules;
            // what is derived from it (prompts, summaries) is screened where
            // it is made.
            TRY(db.execute("INSERT INTO teams_redaction_marks (name, applied_at) VALUES (?1, ?2)", screened_mark(),
                           now()));
        }
        if (transaction)
            TRY(transaction->commit());
        else
            TRY(savepoint->release());
    }
    if (!file.empty()) {
        std::lock_guard lock(screened_files().mutex);
        screened_files().files.insert(file);
    }
    return {};
}

// A failed screening pass is tried again on the next opening; on a full
// disk the documents are still read (the next save screens them anyway).
Result<void> rescreen_or_wait_for_space(storage::Connection& db) {
    auto done = rescreen_saved_states(db);
    if (!done && !files::names_full_disk(done.error()))
        return fail("Unable to screen saved Teams state: " + done.error());
    return {};
}

}  // namespace

Result<TeamsState> redact_state_credentials(const TeamsState& state) {
    auto text = write_state_text(state);
    if (!text) return fail("Unable to encode Teams state: " + text.error());
    auto value = json::parse_strict(*text);
    if (!value) return fail("Unable to encode Teams state: " + value.error());
    redact_strings(*value);
    auto redacted = read_state_text(value->dump());
    if (!redacted) return fail(std::string(SAVED_STATE_INVALID));
    // The reader never takes the authority list back; it holds no text.
    redacted->dispatch_authorities = state.dispatch_authorities;
    return std::move(*redacted);
}

std::string migration_checksum(std::string_view sql) {
    std::string normalized;
    normalized.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\r') {
            normalized.push_back('\n');
            if (i + 1 < sql.size() && sql[i + 1] == '\n') ++i;
        } else {
            normalized.push_back(sql[i]);
        }
    }
    return sha256_hex(normalized);
}

TeamsState empty_state() { return TeamsState{}; }

Result<void> initialize_schema(storage::Connection& db) {
    if (auto made = db.exec(MIGRATIONS_TABLE_SQL); !made) {
        return fail("Unable to initialize Teams migrations: " + made.error());
    }
    const std::string checksum = migration_checksum(MIGRATION_1_SQL);
    auto stored = db.query_one(
        "SELECT checksum FROM teams_schema_migrations WHERE version = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, std::int64_t{1});
    if (!stored) return fail("Unable to inspect Teams migrations: " + stored.error());
    if (*stored) {
        if (**stored == checksum) return rescreen_or_wait_for_space(db);
        return fail(std::string(CHECKSUM_DRIFT));
    }
    if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return fail("Unable to start Teams migration: " + begun.error());
    if (auto applied = db.exec(MIGRATION_1_SQL); !applied) {
        return rollback_with(db, "Unable to apply Teams migration: " + applied.error());
    }
    TALIX_FAILPOINT("teams.migration_applied");
    if (auto recorded = db.execute("INSERT INTO teams_schema_migrations (version, checksum, applied_at) VALUES (?1, "
                                   "?2, ?3)",
                                   std::int64_t{1}, checksum, now());
        !recorded) {
        return rollback_with(db, "Unable to record Teams migration: " + recorded.error());
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        return rollback_with(db, "Unable to commit Teams migration: " + committed.error());
    }
    return rescreen_or_wait_for_space(db);
}

Result<TeamsState> read_state_for(storage::Connection& db, std::string_view owner_account_ref) {
    if (auto valid = accounts::ref::validate_account_ref(owner_account_ref); !valid) {
        return fail("Unable to read Teams state: " + valid.error());
    }
    if (auto made = initialize_schema(db); !made) {
        // On a full disk the table of an area never used cannot be made: its
        // document is the empty one, and the first read or save with space
        // makes the table.
        if (!files::names_full_disk(made.error())) return fail(made.error());
        const auto present = TRY(db.query_one(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'teams_state'",
            [](const storage::Statement&) { return 1; }));
        if (present) return fail(made.error());
        return empty_state();
    }
    auto stmt = db.prepare("SELECT state_json FROM teams_state WHERE owner_account_ref = ?1");
    if (!stmt) return fail("Unable to read Teams state: " + stmt.error());
    if (auto bound = stmt->bind(1, owner_account_ref); !bound) return fail("Unable to read Teams state: " + bound.error());
    auto step = stmt->step();
    if (!step) return fail("Unable to read Teams state: " + step.error());
    if (*step != storage::Step::Row) return empty_state();
    if (const int type = sqlite3_column_type(stmt->handle(), 0); type != SQLITE_TEXT) {
        return fail("Unable to read Teams state: invalid column type " + std::string(column_type_name(type)) +
                    " at index: 0, name: state_json");
    }
    auto state = read_state_text(stmt->column_text(0));
    if (!state) return fail(std::string(SAVED_STATE_INVALID));
    TRY(validate_state(*state));
    return std::move(*state);
}

Result<TeamsState> save_state_for(storage::Connection& db, std::string_view owner_account_ref,
                                  const TeamsState& state) {
    if (auto valid = accounts::ref::validate_account_ref(owner_account_ref); !valid) {
        return fail("Unable to save Teams state: " + valid.error());
    }
    TRY(initialize_schema(db));
    // Instructions, outcomes and notes are free text a user or a tool may
    // have pasted a key into; the stored row (and every copy made from it:
    // replies, transfers, backups) keeps only the redacted form.
    const TeamsState clean = TRY(redact_state_credentials(state));
    TRY(validate_state(clean));
    auto text = write_state_text(clean);
    if (!text) return fail("Unable to encode Teams state: " + text.error());
    if (auto saved = db.execute(UPSERT_SQL, owner_account_ref, *text, now()); !saved) {
        return fail("Unable to save Teams state: " + saved.error());
    }
    TALIX_FAILPOINT("teams.state_upserted");
    return read_state_for(db, owner_account_ref);
}

}  // namespace talix::teams
