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
#include "crypto/sha256.h"
#include "memory/cipher/key_store.h"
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

// One step of writes: a transaction of its own, or inside a caller's
// transaction a savepoint of it.
class WriteStep {
public:
    static Result<WriteStep> begin(storage::Connection& db) {
        WriteStep step;
        if (db.is_autocommit())
            step.m_transaction.emplace(TRY(storage::Transaction::begin(db)));
        else
            step.m_savepoint.emplace(TRY(storage::Savepoint::begin(db)));
        return step;
    }
    Result<void> commit() { return m_transaction ? m_transaction->commit() : m_savepoint->release(); }

private:
    std::optional<storage::Transaction> m_transaction;
    std::optional<storage::Savepoint> m_savepoint;
};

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

Result<std::optional<std::string>> sealed_text_behind(storage::Connection& db, std::string_view owner,
                                                      std::string_view stored);
Result<void> keep_sealed(storage::Connection& db, std::string_view owner, std::string_view stored,
                         std::optional<std::string_view> own);

// Each saved document through this build's table, inside the caller's write
// step: what the table now finds is replaced in the row, and the user's own
// text is kept sealed behind it as a save keeps it, so the owner still reads
// it as typed. A document whose seal cannot be opened or made now is left
// for the next opening (false); one that redaction would make invalid, or
// that does not read, is left for its next save.
Result<bool> rescreen_documents(storage::Connection& db) {
    const auto rows = TRY(db.query_all("SELECT owner_account_ref, state_json FROM teams_state",
                                       [](const storage::Statement& row) {
                                           return std::pair{row.column_text(0), row.column_text(1)};
                                       }));
    bool all = true;
    for (const auto& [owner, stored] : rows) {
        auto behind = sealed_text_behind(db, owner, stored);
        if (!behind) {
            all = false;
            continue;
        }
        const std::string own = behind->value_or(stored);
        auto state = read_state_text(own);
        if (!state) continue;
        auto clean = redact_state_credentials(*state);
        if (!clean || !validate_state(*clean)) continue;
        auto as_read = write_state_text(*state);
        auto text = write_state_text(*clean);
        if (!as_read || !text || *as_read == *text) continue;
        if (auto kept = keep_sealed(db, owner, *text, own); !kept) {
            all = false;
            continue;
        }
        TRY(db.execute("UPDATE teams_state SET state_json = ?2 WHERE owner_account_ref = ?1", owner, *text));
    }
    return all;
}

// The saved documents went through the credential table of the build that
// saved them: each is screened once by this build's table, as the notes
// are, and the mark of the table is recorded with it in one transaction.
Result<void> rescreen_saved_states(storage::Connection& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    const std::string file = name != nullptr ? name : "";
    if (!file.empty()) {
        std::lock_guard lock(screened_files().mutex);
        if (screened_files().files.contains(file)) return {};
    }
    if (!TRY(screened_mark_present(db))) {
        auto step = TRY(WriteStep::begin(db));
        TRY(db.exec(MARKS_TABLE_SQL));
        bool screened = true;
        if (!TRY(screened_mark_present(db))) {
            // The user's text is never lost to a broader rule set: it stays
            // sealed behind the redacted row and is what the owner reads.
            screened = TRY(rescreen_documents(db));
            if (screened)
                TRY(db.execute("INSERT INTO teams_redaction_marks (name, applied_at) VALUES (?1, ?2)",
                               screened_mark(), now()));
        }
        TRY(step.commit());
        if (!screened) return {};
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

// The user's own text of a document whose stored row is a redacted copy,
// sealed with the account's field cipher. A row stands behind exactly the
// stored text whose SHA-256 it names: a document saved later without a
// seal (by an earlier build) is what was saved last, and the seal is not
// opened for it.
constexpr std::string_view SEALED_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS teams_state_sealed (\n"
    "    owner_account_ref TEXT PRIMARY KEY NOT NULL,\n"
    "    revision INTEGER NOT NULL,\n"
    "    redacted_sha256 TEXT NOT NULL,\n"
    "    algorithm TEXT NOT NULL,\n"
    "    key_id TEXT NOT NULL,\n"
    "    nonce TEXT NOT NULL,\n"
    "    ciphertext TEXT NOT NULL,\n"
    "    ciphertext_hash TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");";

constexpr std::string_view SEALED_UNAVAILABLE = "Unable to open the Teams document kept sealed: ";

memory::cipher::MemoryCipherContext sealed_context(std::string_view owner, std::string redacted_sha256,
                                                   std::int64_t revision) {
    return memory::cipher::MemoryCipherContext{.memory_id = "teams-document:" + std::string(owner),
                                               .event_id = std::move(redacted_sha256),
                                               .revision = revision,
                                               .field_names = {"stateJson"}};
}

Result<bool> sealed_table_present(storage::Connection& db) {
    const auto table = TRY(db.query_one(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'teams_state_sealed'",
        [](const storage::Statement&) { return 1; }));
    return table.has_value();
}

struct SealedRow {
    std::int64_t revision = 0;
    std::string redacted_sha256;
    memory::cipher::MemorySealedFields fields;
};

Result<std::optional<SealedRow>> sealed_row(storage::Connection& db, std::string_view owner) {
    if (!TRY(sealed_table_present(db))) return std::optional<SealedRow>();
    return db.query_one(
        "SELECT revision, redacted_sha256, algorithm, key_id, nonce, ciphertext, ciphertext_hash FROM "
        "teams_state_sealed WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) {
            return SealedRow{.revision = row.column_int64(0),
                             .redacted_sha256 = row.column_text(1),
                             .fields = {.algorithm = row.column_text(2),
                                        .key_id = row.column_text(3),
                                        .nonce = row.column_text(4),
                                        .ciphertext = row.column_text(5),
                                        .ciphertext_hash = row.column_text(6)}};
        },
        owner);
}

// The user's own text behind the stored text, when a seal stands behind it.
Result<std::optional<std::string>> sealed_text_behind(storage::Connection& db, std::string_view owner,
                                                      std::string_view stored) {
    const auto row = TRY(sealed_row(db, owner));
    if (!row || row->redacted_sha256 != crypto::sha256_hex(stored)) return std::optional<std::string>();
    auto cipher = memory::cipher::load_existing(owner);
    if (!cipher) return fail(std::string(SEALED_UNAVAILABLE) + cipher.error());
    auto opened = (*cipher)->open(sealed_context(owner, row->redacted_sha256, row->revision), row->fields);
    if (!opened) return fail(std::string(SEALED_UNAVAILABLE) + opened.error());
    return std::optional<std::string>(std::string(opened->reveal()));
}

// Keeps the user's text sealed behind the stored text, or drops the seal
// of a document that needs none; inside the save's write step.
Result<void> keep_sealed(storage::Connection& db, std::string_view owner, std::string_view stored,
                         std::optional<std::string_view> own) {
    if (!own) {
        if (TRY(sealed_table_present(db)))
            TRY(db.execute("DELETE FROM teams_state_sealed WHERE owner_account_ref = ?1", owner));
        return {};
    }
    TRY(db.exec(SEALED_TABLE_SQL));
    const auto previous = TRY(sealed_row(db, owner));
    const std::int64_t revision = previous ? previous->revision + 1 : 1;
    const std::string redacted_sha256 = crypto::sha256_hex(stored);
    auto cipher = memory::cipher::load_or_create(owner);
    if (!cipher) return fail("Unable to save Teams state: its text could not be sealed: " + cipher.error());
    auto sealed = (*cipher)->seal(
        {.context = sealed_context(owner, redacted_sha256, revision), .plaintext = SecretString(*own)});
    if (!sealed) return fail("Unable to save Teams state: its text could not be sealed: " + sealed.error());
    TRY(db.execute(
        "INSERT INTO teams_state_sealed (owner_account_ref, revision, redacted_sha256, algorithm, key_id, nonce, "
        "ciphertext, ciphertext_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(owner_account_ref) DO UPDATE SET revision = excluded.revision, redacted_sha256 = "
        "excluded.redacted_sha256, algorithm = excluded.algorithm, key_id = excluded.key_id, nonce = excluded.nonce, "
        "ciphertext = excluded.ciphertext, ciphertext_hash = excluded.ciphertext_hash, updated_at = "
        "excluded.updated_at",
        owner, revision, redacted_sha256, sealed->algorithm, sealed->key_id, sealed->nonce, sealed->ciphertext,
        sealed->ciphertext_hash, now()));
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
    std::string text;
    {
        auto stmt = db.prepare("SELECT state_json FROM teams_state WHERE owner_account_ref = ?1");
        if (!stmt) return fail("Unable to read Teams state: " + stmt.error());
        if (auto bound = stmt->bind(1, owner_account_ref); !bound)
            return fail("Unable to read Teams state: " + bound.error());
        auto step = stmt->step();
        if (!step) return fail("Unable to read Teams state: " + step.error());
        if (*step != storage::Step::Row) return empty_state();
        if (const int type = sqlite3_column_type(stmt->handle(), 0); type != SQLITE_TEXT) {
            return fail("Unable to read Teams state: invalid column type " + std::string(column_type_name(type)) +
                        " at index: 0, name: state_json");
        }
        text = stmt->column_text(0);
    }
    // The owner reads their own text back; the row is the copy everything
    // else is made from.
    if (auto own = TRY(sealed_text_behind(db, owner_account_ref, text))) text = std::move(*own);
    auto state = read_state_text(text);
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
    // prompts, transfers, backups) keeps only the redacted form. Whatever
    // the redaction took stays the user's: their own text is kept sealed
    // beside the row and is what the owner reads back.
    TRY(validate_state(state));
    const TeamsState clean = TRY(redact_state_credentials(state));
    TRY(validate_state(clean));
    auto text = write_state_text(clean);
    if (!text) return fail("Unable to encode Teams state: " + text.error());
    auto own = write_state_text(state);
    if (!own) return fail("Unable to encode Teams state: " + own.error());
    auto step = TRY(WriteStep::begin(db));
    TRY(keep_sealed(db, owner_account_ref, *text, *own == *text ? std::nullopt : std::optional<std::string_view>(*own)));
    if (auto saved = db.execute(UPSERT_SQL, owner_account_ref, *text, now()); !saved) {
        return fail("Unable to save Teams state: " + saved.error());
    }
    TRY(step.commit());
    TALIX_FAILPOINT("teams.state_upserted");
    return read_state_for(db, owner_account_ref);
}

}  // namespace talix::teams
