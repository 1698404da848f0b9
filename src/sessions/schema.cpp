#include "sessions/schema.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/poisonable_mutex.h"
#include "base/unicode.h"
#include "common/credential_shapes.h"
#include "storage/sqlite.h"

namespace talix::sessions {

namespace {

constexpr std::string_view CREATION_BATCH[] = {
    "CREATE TABLE IF NOT EXISTS session_sources (runtime TEXT NOT NULL, root_path TEXT NOT NULL, "
    "attached_at TEXT NOT NULL, attached_by TEXT NOT NULL, state TEXT NOT NULL, reason TEXT, "
    "claude_previous_cleanup TEXT, PRIMARY KEY (runtime, root_path))",
    "CREATE TABLE IF NOT EXISTS session_seals (id TEXT PRIMARY KEY, sealed_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS runtime_sessions (id TEXT PRIMARY KEY, runtime TEXT NOT NULL, "
    "session_id TEXT NOT NULL, file_path TEXT NOT NULL UNIQUE, cwd TEXT, project_id TEXT, started_at TEXT, "
    "updated_at TEXT, model TEXT, title TEXT, turn_count INTEGER NOT NULL DEFAULT 0, "
    "bytes INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0, "
    "last_indexed_offset INTEGER NOT NULL DEFAULT 0, last_indexed_at TEXT, "
    "sealed_by_owner INTEGER NOT NULL DEFAULT 0, source_state TEXT NOT NULL DEFAULT 'present', "
    "source_reason TEXT, projection_version INTEGER NOT NULL DEFAULT 0, "
    "truncated_turns INTEGER NOT NULL DEFAULT 0, skipping_large_line INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS runtime_session_turns (id INTEGER PRIMARY KEY, session_key TEXT NOT NULL, "
    "ordinal INTEGER NOT NULL, role TEXT NOT NULL, timestamp TEXT, file_path TEXT NOT NULL, "
    "byte_offset INTEGER NOT NULL, byte_len INTEGER NOT NULL, UNIQUE(session_key, ordinal))",
    "CREATE VIRTUAL TABLE IF NOT EXISTS runtime_session_fts USING fts5(text, content='', contentless_delete=1);",
    // Steps done once per index, by name.
    "CREATE TABLE IF NOT EXISTS runtime_session_index_marks (name TEXT PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS runtime_sessions_updated ON runtime_sessions(updated_at);",
    "CREATE INDEX IF NOT EXISTS runtime_sessions_source ON runtime_sessions(runtime,file_path);",
    "CREATE INDEX IF NOT EXISTS runtime_turns_session ON runtime_session_turns(session_key,ordinal);",
};

struct AddedColumn {
    std::string_view name;
    std::string_view type;
};
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"truncated_turns", "INTEGER NOT NULL DEFAULT 0"},
    {"skipping_large_line", "INTEGER NOT NULL DEFAULT 0"},
    {"source_reason", "TEXT"},
    {"last_indexed_at", "TEXT"},
};

PoisonableMutex& migration_lock() {
    static PoisonableMutex lock;
    return lock;
}
std::set<std::string>& migrated_set() {
    static std::set<std::string> set;
    return set;
}

Result<bool> has_session_column(storage::Connection& db, std::string_view name) {
    auto stmt = TRY(db.prepare("SELECT * FROM runtime_sessions"));
    for (int i = 0; i < stmt.column_count(); ++i)
        if (stmt.column_name(i) == name) return true;
    return false;
}

// An index written before its search words were screened may hold
// credentials: once, its words are dropped (their pages overwritten) and
// every transcript is read again from its start by the next pass.
// Tied to the credential table's version: an index whose words went
// through an earlier table (or none) is read again once under this one.
const std::string& screened_words_mark() {
    static const std::string mark = credential_shapes::rules_mark("search_words_screened");
    return mark;
}

Result<bool> screened_words_marked(storage::Connection& db) {
    const auto marked = TRY(db.query_one(
        "SELECT EXISTS(SELECT 1 FROM runtime_session_index_marks WHERE name=?1)",
        [](const storage::Statement& row) { return row.column_int64(0); }, screened_words_mark()));
    return marked.value_or(0) != 0;
}

Result<void> reindex_unscreened_words(storage::Connection& db) {
    if (TRY(screened_words_marked(db))) return {};
    std::optional<storage::Transaction> transaction;
    std::optional<storage::Savepoint> savepoint;
    if (db.is_autocommit()) transaction.emplace(TRY(storage::Transaction::begin(db)));
    else savepoint.emplace(TRY(storage::Savepoint::begin(db)));
    // Another connection may have done it while this one waited for the lock.
    if (TRY(screened_words_marked(db))) {
        if (transaction) return transaction->commit();
        return savepoint->release();
    }
    const auto indexed = TRY(db.query_one("SELECT EXISTS(SELECT 1 FROM runtime_session_turns)",
                                          [](const storage::Statement& row) { return row.column_int64(0); }));
    if (indexed.value_or(0) != 0) {
        TRY(db.exec("PRAGMA secure_delete = ON"));
        TRY(db.exec("INSERT INTO runtime_session_fts(runtime_session_fts) VALUES('delete-all')"));
        TRY(db.exec("DELETE FROM runtime_session_turns"));
        TRY(db.exec("UPDATE runtime_sessions SET last_indexed_offset=0,turn_count=0,truncated_turns=0,"
                    "skipping_large_line=0,bytes=0,mtime=0,title=NULL,projection_version=0"));
    }
    TRY(db.execute("INSERT INTO runtime_session_index_marks(name) VALUES(?1)", screened_words_mark()));
    if (transaction) return transaction->commit();
    return savepoint->release();
}

// Sessions of the tools that inject context blocks into the user's
// messages, indexed before those blocks were left out part by part, hold
// them as turns and search words: once, they are read again from the start.
constexpr std::string_view INJECTED_PARTS_MARK = "injected_parts_skipped.v1";

Result<void> reindex_injected_parts(storage::Connection& db) {
    auto marked = [&]() -> Result<bool> {
        const auto found = TRY(db.query_one(
            "SELECT EXISTS(SELECT 1 FROM runtime_session_index_marks WHERE name=?1)",
            [](const storage::Statement& row) { return row.column_int64(0); }, INJECTED_PARTS_MARK));
        return found.value_or(0) != 0;
    };
    if (TRY(marked())) return {};
    std::optional<storage::Transaction> transaction;
    std::optional<storage::Savepoint> savepoint;
    if (db.is_autocommit()) transaction.emplace(TRY(storage::Transaction::begin(db)));
    else savepoint.emplace(TRY(storage::Savepoint::begin(db)));
    if (!TRY(marked())) {
        constexpr std::string_view AFFECTED = "SELECT id FROM runtime_sessions WHERE runtime IN ('codex','claude')";
        TRY(db.exec(fmt::format("DELETE FROM runtime_session_fts WHERE rowid IN (SELECT id FROM "
                                "runtime_session_turns WHERE session_key IN ({}))",
                                AFFECTED)));
        TRY(db.exec(fmt::format("DELETE FROM runtime_session_turns WHERE session_key IN ({})", AFFECTED)));
        TRY(db.exec("UPDATE runtime_sessions SET last_indexed_offset=0,turn_count=0,truncated_turns=0,"
                    "skipping_large_line=0,bytes=0,mtime=0,title=NULL,projection_version=0 "
                    "WHERE runtime IN ('codex','claude')"));
        TRY(db.execute("INSERT INTO runtime_session_index_marks(name) VALUES(?1)", INJECTED_PARTS_MARK));
    }
    if (transaction) return transaction->commit();
    return savepoint->release();
}

}  // namespace

Result<std::string> db_identity(storage::Connection& db) {
    // The main database's file as SQLite names it (what database_list
    // lists), without a statement: every tick asks several times.
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (file != nullptr && *file != '\0') return std::string(file);
    return fmt::format("memory:{}", static_cast<const void*>(&db));
}

std::string now() {
    using namespace std::chrono;
    const auto t = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss hms(t - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (unicode::is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    unicode::for_each_scalar(bytes, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

Result<void> migrate_for_reading(storage::Connection& db) {
    const std::string identity = TRY(db_identity(db));
    {
        auto guard = TRY(migration_lock().lock(POISONED_LOCK));
        if (migrated_set().contains(identity)) return {};
    }
    const auto tables = TRY(db.query_one(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('session_sources','session_seals','runtime_sessions',"
        "'runtime_session_turns','runtime_session_fts','runtime_sessions_updated','runtime_sessions_source',"
        "'runtime_turns_session')",
        [](const storage::Statement& row) { return row.column_int64(0); }));
    bool current = tables.value_or(0) == static_cast<std::int64_t>(std::size(CREATION_BATCH));
    for (const auto& column : ADDED_COLUMNS)
        if (current) current = TRY(has_session_column(db, column.name));
    if (current) return {};
    return migrate(db);
}

Result<void> migrate(storage::Connection& db) {
    const std::string identity = TRY(db_identity(db));
    const bool in_memory = identity.size() >= 7 && identity.starts_with("memory:");
    auto guard = TRY(migration_lock().lock(POISONED_LOCK));
    if (!in_memory && migrated_set().contains(identity)) return {};
    for (const auto sql : CREATION_BATCH) TRY(db.exec(sql));
    for (const auto& column : ADDED_COLUMNS) {
        if (!TRY(has_session_column(db, column.name)))
            TRY(db.exec(fmt::format("ALTER TABLE runtime_sessions ADD COLUMN {} {}", column.name, column.type)));
    }
    TRY(reindex_unscreened_words(db));
    TRY(reindex_injected_parts(db));
    TRY(db.exec("UPDATE runtime_sessions SET title=NULL,projection_version=0 WHERE title IS NOT NULL"));
    TRY(db.exec("UPDATE runtime_sessions SET sealed_by_owner=1 WHERE id IN (SELECT id FROM session_seals) AND "
                "sealed_by_owner=0"));
    TRY(db.execute("INSERT OR IGNORE INTO session_seals(id,sealed_at) SELECT id,?1 FROM runtime_sessions WHERE "
                   "sealed_by_owner=1",
                   now()));
    if (!in_memory) migrated_set().insert(identity);
    return {};
}

}  // namespace talix::sessions
