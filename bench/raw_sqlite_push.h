// The floor of a push's growth with its ledger: the rows a signed push of the
// phone's message events stores in the ledger, entities and messages tables,
// inserted by plain SQLite statements into copies of those three tables (the
// workspace's own CREATE statements, every index with them) in a database
// file of its own beside the workspace's, on the same disk and with the
// settings the push's connection has: WAL, the build's synchronous level and
// page size, the push's page cache, the request's BEGIN IMMEDIATE with a
// savepoint for the append inside it, and the copy-back after the commit on
// a connection opened for it, as the intake runs it after a reply. Header
// only, for benchmarks; one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "crypto/uuid.h"
#include "must.h"

namespace talix::bench::raw_push {

inline constexpr const char* TABLES[] = {"ondova_continuity_ledger", "ondova_continuity_entities",
                                         "ondova_continuity_messages"};

struct Raw {
    sqlite3* db = nullptr;
    Raw() = default;
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    ~Raw() { sqlite3_close_v2(db); }
};

inline void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        give_up("raw SQLite: " + why + " in " + sql.substr(0, 200));
    }
}

inline sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        give_up(std::string("raw SQLite: ") + sqlite3_errmsg(db) + " in " + sql.substr(0, 200));
    return stmt;
}

inline std::int64_t scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = prepare(db, sql);
    const std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return value;
}

inline void open(Raw& raw, const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &raw.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        give_up("raw SQLite: cannot open " + file.string());
    sqlite3_busy_timeout(raw.db, 5000);
    exec(raw.db, "PRAGMA foreign_keys = ON");
    exec(raw.db, "PRAGMA journal_mode = WAL");
}

// One column's value of a template row.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
struct Column {
    Value value;
    bool blob = false;
};
using Row = std::vector<Column>;

// One side: a raw database, its writer connection (kept, as the program keeps
// the workspace's), and the rows of one stored push of each table to copy
// the sizes from, with the ids they name.
struct Side {
    std::filesystem::path file;
    Raw writer;
    std::vector<Row> templates[3];
    std::string template_stream, template_conversation;
    std::vector<std::string> template_events, template_entities;
    int pushes = 0;
};

// The template rows of `table` from `source`, the SQL's rows in its order.
inline std::vector<Row> rows_of(sqlite3* source, const std::string& sql) {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = prepare(source, sql);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            Column c;
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER: c.value = sqlite3_column_int64(stmt, i); break;
                case SQLITE_FLOAT: c.value = sqlite3_column_double(stmt, i); break;
                case SQLITE_NULL: break;
                default: {
                    c.blob = sqlite3_column_type(stmt, i) == SQLITE_BLOB;
                    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                    c.value = std::string(bytes != nullptr ? bytes : "", sqlite3_column_bytes(stmt, i));
                }
            }
            row.push_back(std::move(c));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

// Makes `side` from the workspace database `workspace_file`: its three tables
// and their indexes as that schema creates them (no triggers), their rows
// copied (the indexes take the random keys in the order the rows were
// stored, as the pushes stored them), and the newest stream's rows as the
// templates of a push. Untimed.
inline void make_side(Side& side, const std::filesystem::path& workspace_file, const std::filesystem::path& file,
                      int events) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ignored);
    side.file = file;
    open(side.writer, file);
    sqlite3* db = side.writer.db;
    exec(db, "ATTACH DATABASE 'file:" + workspace_file.string() + "?mode=ro' AS source");
    exec(db, "BEGIN IMMEDIATE");
    for (const char* table : TABLES) {
        const std::string t(table);
        for (const Row& r : rows_of(db, "SELECT sql FROM source.sqlite_schema WHERE tbl_name = '" + t +
                                            "' AND type IN ('table', 'index') AND sql IS NOT NULL "
                                            "ORDER BY type = 'index', rowid"))
            exec(db, std::get<std::string>(r[0].value));
        exec(db, "INSERT INTO main." + t + " SELECT * FROM source." + t + " ORDER BY rowid");
    }
    exec(db, "COMMIT");
    // One push's rows: the first `events` ledger rows of the newest stream,
    // the entities and messages they made.
    const std::string stream_sql =
        "(SELECT stream_id FROM source.ondova_continuity_ledger ORDER BY rowid DESC LIMIT 1)";
    const std::string first = " AND stream_sequence <= " + std::to_string(events);
    side.templates[0] = rows_of(db, "SELECT * FROM source.ondova_continuity_ledger WHERE stream_id = " + stream_sql +
                                        first + " ORDER BY stream_sequence");
    const std::string entities = "(SELECT entity_id FROM source.ondova_continuity_ledger WHERE stream_id = " +
                                 stream_sql + first + ")";
    side.templates[1] =
        rows_of(db, "SELECT * FROM source.ondova_continuity_entities WHERE entity_id IN " + entities);
    side.templates[2] =
        rows_of(db, "SELECT * FROM source.ondova_continuity_messages WHERE message_id IN " + entities);
    for (const Row& r : rows_of(db, "SELECT stream_id, event_id, entity_id FROM source.ondova_continuity_ledger "
                                    "WHERE stream_id = " + stream_sql + first + " ORDER BY stream_sequence")) {
        side.template_stream = std::get<std::string>(r[0].value);
        side.template_events.push_back(std::get<std::string>(r[1].value));
        side.template_entities.push_back(std::get<std::string>(r[2].value));
    }
    for (const Row& r : rows_of(db, "SELECT conversation_id FROM source.ondova_continuity_messages WHERE "
                                    "message_id IN " + entities + " LIMIT 1"))
        side.template_conversation = std::get<std::string>(r[0].value);
    exec(db, "DETACH DATABASE source");
    if (side.templates[0].size() != static_cast<std::size_t>(events) ||
        side.templates[0].size() != side.templates[1].size() ||
        side.templates[0].size() != side.templates[2].size())
        give_up("raw SQLite: the workspace's newest stream has not a ledger, entity and message row for each of a push's events");
    // The push's connection settings: its page cache; the copy-back comes
    // after the commit, from a connection of its own.
    exec(db, "PRAGMA cache_size = -32768");
    exec(db, "PRAGMA wal_autocheckpoint = 0");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

inline std::int64_t stored_events(Side& side) {
    return scalar(side.writer.db, "SELECT COUNT(*) FROM ondova_continuity_ledger");
}

// Binds `row` with every template id replaced by this push's: `ids` maps
// each template text to its new one.
inline void bind_row(sqlite3_stmt* stmt, const Row& row, const std::vector<std::pair<const std::string*, std::string>>& ids) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const Column& c = row[i];
        if (const auto* n = std::get_if<std::int64_t>(&c.value)) {
            sqlite3_bind_int64(stmt, at, *n);
        } else if (const auto* d = std::get_if<double>(&c.value)) {
            sqlite3_bind_double(stmt, at, *d);
        } else if (const auto* s = std::get_if<std::string>(&c.value)) {
            const std::string* text = s;
            for (const auto& [from, to] : ids)
                if (*from == *s) text = &to;
            if (c.blob)
                sqlite3_bind_blob(stmt, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_text(stmt, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, at);
        }
    }
}

// The push's rows with fresh ids, made before the timing: per event, its
// new event id and entity (message) id; the stream and conversation too.
struct PushIds {
    std::string stream, conversation;
    std::vector<std::string> events, entities;
};

inline PushIds next_ids(Side& side) {
    PushIds ids;
    ids.stream = side.template_stream + ".raw." + std::to_string(++side.pushes);
    ids.conversation = side.template_conversation + ".raw." + std::to_string(side.pushes);
    for (std::size_t i = 0; i < side.template_events.size(); ++i) {
        ids.events.push_back("event." + crypto::Uuid::random_v4().compact());
        ids.entities.push_back("message." + crypto::Uuid::random_v4().compact());
    }
    return ids;
}

template <class Counts>
struct Timing {
    double commit_ms = 0;    // BEGIN IMMEDIATE to the end of COMMIT
    double copy_back_ms = 0; // the passive checkpoint after it
    Counts at_commit{};      // what `counted` gave right after the COMMIT
};

// The push: BEGIN IMMEDIATE, a savepoint, per event its ledger row, its
// entity row and its message row, the savepoint released, COMMIT; then a
// new connection copies the log back (passive), as the intake's serving
// thread does after the reply. `counted` is called right after the COMMIT.
template <class Count>
inline auto push(Side& side, const PushIds& ids, Count counted) -> Timing<decltype(counted())> {
    sqlite3* db = side.writer.db;
    std::vector<sqlite3_stmt*> inserts;
    for (std::size_t t = 0; t < 3; ++t) {
        std::string sql = std::string("INSERT INTO ") + TABLES[t] + " VALUES (";
        for (std::size_t i = 0; i < side.templates[t][0].size(); ++i) sql += i == 0 ? "?" : ", ?";
        inserts.push_back(prepare(db, sql + ")"));
    }
    const auto started = std::chrono::steady_clock::now();
    exec(db, "BEGIN IMMEDIATE");
    exec(db, "SAVEPOINT raw_push_body");
    for (std::size_t e = 0; e < ids.events.size(); ++e) {
        const std::vector<std::pair<const std::string*, std::string>> map = {
            {&side.template_events[e], ids.events[e]},
            {&side.template_entities[e], ids.entities[e]},
            {&side.template_stream, ids.stream},
            {&side.template_conversation, ids.conversation}};
        for (std::size_t t = 0; t < 3; ++t) {
            // Entities and messages hold the push's rows in their own order:
            // each event takes the row of the same place.
            bind_row(inserts[t], side.templates[t][e], map);
            if (sqlite3_step(inserts[t]) != SQLITE_DONE)
                give_up(std::string("raw SQLite insert: ") + sqlite3_errmsg(db));
            sqlite3_reset(inserts[t]);
        }
    }
    exec(db, "RELEASE raw_push_body");
    exec(db, "COMMIT");
    const auto committed = std::chrono::steady_clock::now();
    const auto at_commit = counted();
    for (sqlite3_stmt* stmt : inserts) sqlite3_finalize(stmt);
    {
        Raw copier;
        if (sqlite3_open_v2(side.file.c_str(), &copier.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            give_up("raw SQLite: cannot open " + side.file.string() + " for the copy-back");
        sqlite3_busy_timeout(copier.db, 5000);
        exec(copier.db, "SELECT 1 FROM sqlite_schema LIMIT 1");
        int in_log = 0, copied = 0;
        sqlite3_wal_checkpoint_v2(copier.db, "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
    }
    const auto copied_back = std::chrono::steady_clock::now();
    const auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    return {ms(started, committed), ms(committed, copied_back), at_commit};
}

}  // namespace talix::bench::raw_push
