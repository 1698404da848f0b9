// A thin RAII wrapper over SQLite: Connection owns one sqlite3 handle,
// Statement owns one prepared statement, Transaction and Savepoint scope a
// unit of work and roll it back unless it was finished. Errors are SQLite's
// own text (sqlite3_errmsg / sqlite3_errstr), passed on unchanged.
// Threads: a Connection, and everything made from it, is used by one thread at
// a time (connections are opened without SQLite's per-connection mutex).
// Connections opened with open_kept go back to a small process-wide set of
// idle connections when dropped and are handed out again, to any thread, by
// a later open_kept of the same file with the same settings; the set has its
// own leaf lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/c_handle.h"
#include "base/result.h"

// Forward declarations keep sqlite3.h out of every includer; these match the
// declarations in sqlite3.h (which wraps its API in extern "C").
struct sqlite3;
struct sqlite3_stmt;
extern "C" int sqlite3_close_v2(sqlite3*);
extern "C" int sqlite3_finalize(sqlite3_stmt*);

namespace talix::storage {

using SqliteDb = CHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = CHandle<sqlite3_stmt, sqlite3_finalize>;

enum class OpenMode {
    ReadWriteCreate,  // read-write, creating the file when missing
    ReadWrite,        // read-write, the file must exist
    ReadOnly,
};

struct OpenOptions {
    OpenMode mode = OpenMode::ReadWriteCreate;
    bool uri = true;  // accept "file:" URI names
};

// The per-connection settings applied right after open, in this order.
struct ConnectionOptions {
    bool foreign_keys = true;      // PRAGMA foreign_keys = ON (checked after setting)
    int busy_timeout_ms = 5000;    // sqlite3_busy_timeout
    bool write_ahead_log = true;   // PRAGMA journal_mode = WAL
};

// How a kept connection is opened: the open, the settings right after it and
// further fixed statements of this program (never outside input) run once
// per new connection, such as "PRAGMA secure_delete = ON".
struct KeptRecipe {
    OpenOptions open;
    ConnectionOptions options;
    std::string_view setup_sql;
};

// Every connection checkpoints its write-ahead log after a commit, as
// SQLite's own automatic checkpoint does once the log holds
// CHECKPOINT_PAGES pages; after a commit that leaves LARGE_WRITE_PAGES or
// more (a bulk import), once every page is copied back, the log is
// checkpointed with TRUNCATE, so the file shrinks to nothing instead of
// keeping the space the write took. Files get mode 0600
// and a journal size limit of 4 MiB from the build of SQLite itself.
inline constexpr int CHECKPOINT_PAGES = 1000;
inline constexpr int LARGE_WRITE_PAGES = 2048;
// A checkpoint deferred past a reply (DeferredCheckpoints) truncates the log
// only from this many pages (64 MiB of 4 KiB pages), more than the largest
// signed request writes; below it the log file is left for the next commit.
inline constexpr int KEPT_LOG_PAGES = 16384;

// What SQLite's "disk I/O error" reads as when a database's first
// connection in a process could not make the shared-memory index of its
// write-ahead log (the "-shm" file, which that first open always empties and
// grows again) for want of room: nothing in the database can be read until
// it is made. It names the full disk, so callers that tell a full disk tell
// this too; missing_index_file() tells it from every other full-disk error.
inline constexpr std::string_view INDEX_FILE_NO_ROOM =
    "database or disk is full: there is no room on the disk to make the database's index file";
[[nodiscard]] bool missing_index_file(std::string_view sentence);

// While one lives on a thread, the checkpoint that a commit made on that
// thread would run right after itself waits until it ends, and then runs
// once for each file on a connection of its own: a signed request that
// wrote thousands of pages answers first, and its pages go back to the
// database file after the reply. In a large database most of those pages
// lie far apart, so copying them back costs as much as the write itself.
// Not movable; scopes nest (each keeps its own).
class DeferredCheckpoints {
public:
    DeferredCheckpoints();
    ~DeferredCheckpoints();
    DeferredCheckpoints(const DeferredCheckpoints&) = delete;
    DeferredCheckpoints& operator=(const DeferredCheckpoints&) = delete;

    // For the commit hook: `file` left `pages` pages in its log.
    void defer(const char* file, int pages);

private:
    DeferredCheckpoints* m_outer;
    std::vector<std::pair<std::string, int>> m_files;
};

// At most this many idle connections are kept, the least recently used going
// first, and at most KEPT_PER_RECIPE of one file and recipe.
inline constexpr std::size_t KEPT_CONNECTIONS = 16;
inline constexpr std::size_t KEPT_PER_RECIPE = 4;

enum class Step { Row, Done };

class Connection;

class Statement {
public:
    explicit Statement(SqliteStmt stmt) : m_stmt(std::move(stmt)) {}

    // Binds take a 1-based parameter index, as SQLite does. Text and blobs
    // are copied (SQLITE_TRANSIENT); an empty text binds '' and an empty blob
    // binds a zero-length blob, never NULL.
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, std::uint64_t value);  // error above INT64_MAX
    Result<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
    Result<void> bind(int index, unsigned value) { return bind(index, std::int64_t{value}); }
    Result<void> bind(int index, long long value) { return bind(index, std::int64_t(value)); }
    Result<void> bind(int index, unsigned long long value) { return bind(index, std::uint64_t(value)); }
    Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::span<const std::uint8_t> blob);
    Result<void> bind(int index, const std::vector<std::uint8_t>& blob) {
        return bind(index, std::span<const std::uint8_t>(blob));
    }
    Result<void> bind(int index, std::nullptr_t) { return bind_null(index); }
    Result<void> bind_null(int index);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    }

    // Binds the values to parameters 1..N in order; stops at the first error.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        int index = 0;
        Result<void> status;
        ((status = status ? bind(++index, args) : status), ...);
        return status;
    }

    // One step: Row when a row is ready for the column getters, Done when the
    // statement has finished, or SQLite's error text.
    Result<Step> step();

    // Rewinds the statement so it can run again; bindings are kept.
    void reset();
    void clear_bindings();

    // Column getters take a 0-based column index, as SQLite does. A NULL (or
    // an index past the last column) reads as "", 0, 0.0 or an empty blob.
    int column_count() const;
    std::string column_name(int column) const;
    bool is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    // The column's text in place, without a copy: valid until the next step
    // or reset of the statement, or another getter on this column.
    std::string_view column_view(int column) const;
    std::vector<std::uint8_t> column_blob(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;

    // Runs the statement to its end and maps every row with
    // `map_row(const Statement&)`, which returns T or Result<T>.
    template <class F>
    auto query_all(F&& map_row);
    // Maps the first row, or nullopt when there is none; the statement is
    // reset afterwards, so any further rows are not read.
    template <class F>
    auto query_one(F&& map_row);
    // Steps until done (for INSERT/UPDATE/DELETE and DDL).
    Result<void> run();

    sqlite3_stmt* handle() const { return m_stmt.get(); }

private:
    SqliteStmt m_stmt;
};

// Statements may outlive their Connection object: sqlite3_close_v2 defers the
// real close until the last statement is finalized.
class Connection {
public:
    // Opens `path` (a file name, ":memory:", or a "file:" URI when
    // options.uri). The library's per-connection mutex is always off.
    [[nodiscard]] static Result<Connection> open(const std::string& path, OpenOptions options = {});

    // An idle connection to `path` opened with `recipe`, when one is kept and
    // the path still names the file it was opened on (same device and inode);
    // otherwise a new one (open, apply_recipe, setup_sql). Its parsed schema,
    // page cache and kept statements (the *_cached ones) come with it; every
    // read still starts from the latest commit of any connection or process.
    // Dropping it keeps it for reuse when it is quiet and as it was made: no
    // open transaction, no statement but its kept ones (each reset), no
    // temporary object, foreign keys as the recipe says; otherwise it is
    // closed. A path SQLite does not read as a plain file name (":memory:",
    // "", a "file:" URI) gives an ordinary connection.
    [[nodiscard]] static Result<Connection> open_kept(const std::string& path, const KeptRecipe& recipe);

    Connection(Connection&& other) noexcept = default;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Unique per SQLite connection in this process, kept across reuse: two
    // Connection values with the same serial share one SQLite connection's
    // history (its parsed schema, its PRAGMA data_version sequence).
    std::uint64_t serial() const { return m_serial; }
    // True when this value was handed out again from the kept set.
    bool reused() const { return m_reused; }

    // Applies foreign keys, busy time-out and journal mode as asked and
    // returns the journal mode SQLite reports afterwards ("wal"; an in-memory
    // database stays "memory"). Fails when foreign keys do not read back ON.
    [[nodiscard]] Result<std::string> apply_recipe(const ConnectionOptions& options = {});

    // Runs one or more statements separated by ';' (no parameters).
    [[nodiscard]] Result<void> exec(std::string_view sql);
    // Prepares exactly one statement; SQL holding a second statement is
    // refused rather than silently cut short.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);

    // Prepares one statement, binds `args` to parameters 1..N and runs it.
    template <class... Args>
    Result<void> execute(std::string_view sql, const Args&... args) {
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(args...));
        return stmt.run();
    }
    template <class F, class... Args>
    auto query_all(std::string_view sql, F&& map_row, const Args&... args)
        -> decltype(std::declval<Statement&>().query_all(std::forward<F>(map_row))) {
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(args...));
        return stmt.query_all(std::forward<F>(map_row));
    }
    template <class F, class... Args>
    auto query_one(std::string_view sql, F&& map_row, const Args&... args)
        -> decltype(std::declval<Statement&>().query_one(std::forward<F>(map_row))) {
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(args...));
        return stmt.query_one(std::forward<F>(map_row));
    }

    // The same three for fixed SQL of this program that runs often (never
    // text built from outside input): the statement is prepared once per
    // connection and kept, and after each use it is reset with its bindings
    // cleared. A kept connection keeps its statements while it waits in the
    // idle set, so the next open_kept that gets it finds them prepared. At
    // most CACHED_STATEMENTS texts are kept, the least recently used giving
    // way to a new one; a text whose kept statement is running at that
    // moment (asked for again from inside a row mapping) is prepared afresh
    // for that one use.
    template <class... Args>
    Result<void> execute_cached(std::string_view sql, const Args&... args) {
        auto use = TRY(cached(sql));
        TRY(use.statement().bind_all(args...));
        return use.statement().run();
    }
    template <class F, class... Args>
    auto query_all_cached(std::string_view sql, F&& map_row, const Args&... args)
        -> decltype(std::declval<Statement&>().query_all(std::forward<F>(map_row))) {
        auto use = TRY(cached(sql));
        TRY(use.statement().bind_all(args...));
        return use.statement().query_all(std::forward<F>(map_row));
    }
    template <class F, class... Args>
    auto query_one_cached(std::string_view sql, F&& map_row, const Args&... args)
        -> decltype(std::declval<Statement&>().query_one(std::forward<F>(map_row))) {
        auto use = TRY(cached(sql));
        TRY(use.statement().bind_all(args...));
        return use.statement().query_one(std::forward<F>(map_row));
    }
    static constexpr std::size_t CACHED_STATEMENTS = 64;

    Result<void> set_busy_timeout(int milliseconds);
    std::int64_t changes() const;
    // Rows this connection has inserted, updated or deleted since it opened
    // (kept across reuse).
    std::int64_t total_changes() const;
    std::int64_t last_insert_rowid() const;
    // The main database's file as SQLite names it (absolute), or empty for an
    // in-memory or temporary database: the name commit_mark.h counts by.
    std::string main_file_name() const;
    // True when no transaction is open on this connection.
    bool is_autocommit() const;
    // The text of the most recent error on this connection.
    std::string error_message() const;

    sqlite3* handle() const { return m_db.get(); }

private:
    friend class Savepoint;
    explicit Connection(SqliteDb db);
    void give_back() noexcept;
    bool quiet_and_as_made();

    struct CachedStatement {
        Statement statement;
        bool running = false;
        // When it was last handed out (Connection::cached's clock).
        std::uint64_t used = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    // One use of a kept statement (or of a fresh one): resets the kept one
    // and clears its bindings when it ends.
    class CachedUse {
    public:
        explicit CachedUse(CachedStatement& kept) : m_kept(&kept) { kept.running = true; }
        explicit CachedUse(Statement fresh) : m_fresh(std::move(fresh)) {}
        CachedUse(CachedUse&& other) noexcept
            : m_kept(std::exchange(other.m_kept, nullptr)), m_fresh(std::move(other.m_fresh)) {}
        CachedUse& operator=(CachedUse&&) = delete;
        ~CachedUse();
        Statement& statement() { return m_kept != nullptr ? m_kept->statement : *m_fresh; }

    private:
        CachedStatement* m_kept = nullptr;
        std::optional<Statement> m_fresh;
    };
    [[nodiscard]] Result<CachedUse> cached(std::string_view sql);

public:
    // The kept statements by SQL text (nodes stay put, so a use may hold
    // one); an idle kept connection holds its own while it waits.
    using StatementCache = std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>>;

private:

    SqliteDb m_db;
    // Declared after m_db, so they are finalized before it closes.
    StatementCache m_cached;
    std::uint64_t m_next_savepoint = 0;
    std::uint64_t m_serial = 0;
    bool m_reused = false;
    // Set on kept connections: the set's key and the file opened.
    std::string m_kept_key;
    bool m_kept_foreign_keys = false;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

// BEGIN IMMEDIATE on creation; rolled back on destruction unless committed.
// The Connection must outlive the Transaction and must not be moved meanwhile.
class Transaction {
public:
    [[nodiscard]] static Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept : m_connection(std::exchange(other.m_connection, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // COMMIT. When COMMIT fails the transaction is rolled back and COMMIT's
    // error text is returned; the transaction is finished either way.
    [[nodiscard]] Result<void> commit();
    [[nodiscard]] Result<void> rollback();
    bool is_open() const { return m_connection != nullptr; }

private:
    explicit Transaction(Connection& connection) : m_connection(&connection) {}
    Connection* m_connection;
};

// A savepoint for a nested step, inside a Transaction or on its own (then
// RELEASE commits). Its name is generated from a per-connection counter.
// Rolled back (ROLLBACK TO + RELEASE) on destruction unless released. The
// Connection must outlive the Savepoint and must not be moved meanwhile.
class Savepoint {
public:
    [[nodiscard]] static Result<Savepoint> begin(Connection& connection);

    Savepoint(Savepoint&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr)), m_name(std::move(other.m_name)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    ~Savepoint();

    // RELEASE. When RELEASE fails the savepoint's work is rolled back and
    // RELEASE's error text is returned.
    [[nodiscard]] Result<void> release();
    [[nodiscard]] Result<void> rollback();
    bool is_open() const { return m_connection != nullptr; }
    const std::string& name() const { return m_name; }

private:
    Savepoint(Connection& connection, std::string name) : m_connection(&connection), m_name(std::move(name)) {}
    Connection* m_connection;
    std::string m_name;
};

// ---- templates ------------------------------------------------------------

namespace detail {
template <class T>
struct RowResult {
    using type = T;
    static constexpr bool is_result = false;
};
template <class T>
struct RowResult<Result<T>> {
    using type = T;
    static constexpr bool is_result = true;
};
}  // namespace detail

template <class F>
auto Statement::query_all(F&& map_row) {
    using Mapped = std::remove_cvref_t<std::invoke_result_t<F&, const Statement&>>;
    using Row = typename detail::RowResult<Mapped>::type;
    Result<std::vector<Row>> rows{std::in_place};
    for (;;) {
        auto step_result = this->step();
        if (!step_result) {
            reset();
            return Result<std::vector<Row>>(Error(std::move(step_result).error()));
        }
        if (*step_result == Step::Done) break;
        if constexpr (detail::RowResult<Mapped>::is_result) {
            auto mapped = map_row(static_cast<const Statement&>(*this));
            if (!mapped) {
                reset();
                return Result<std::vector<Row>>(Error(std::move(mapped).error()));
            }
            rows->push_back(std::move(*mapped));
        } else {
            rows->push_back(map_row(static_cast<const Statement&>(*this)));
        }
    }
    reset();
    return rows;
}

template <class F>
auto Statement::query_one(F&& map_row) {
    using Mapped = std::remove_cvref_t<std::invoke_result_t<F&, const Statement&>>;
    using Row = typename detail::RowResult<Mapped>::type;
    using Out = Result<std::optional<Row>>;
    auto step_result = this->step();
    if (!step_result) {
        reset();
        return Out(Error(std::move(step_result).error()));
    }
    if (*step_result == Step::Done) {
        reset();
        return Out(std::nullopt);
    }
    if constexpr (detail::RowResult<Mapped>::is_result) {
        auto mapped = map_row(static_cast<const Statement&>(*this));
        reset();
        if (!mapped) return Out(Error(std::move(mapped).error()));
        return Out(std::optional<Row>(std::move(*mapped)));
    } else {
        Out out(std::optional<Row>(map_row(static_cast<const Statement&>(*this))));
        reset();
        return out;
    }
}

}  // namespace talix::storage
