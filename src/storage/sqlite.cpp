#include "storage/sqlite.h"
#include "storage/kept_connections.h"
#include "storage/commit_hold_hook.h"
#include "storage/commit_mark.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <cerrno>
#include <mutex>
#include <thread>

#include "sqlite3.h"

namespace talix::storage {
namespace {

// Whether `rc`, the connection's last error, is its shared-memory index
// that could not be made or grown because the disk had no room.
bool missing_index(sqlite3* db, int rc) {
    if ((rc & 0xff) != SQLITE_IOERR) return false;
    const int code = sqlite3_extended_errcode(db);
    if (code != SQLITE_IOERR_SHMOPEN && code != SQLITE_IOERR_SHMSIZE && code != SQLITE_IOERR_SHMMAP) return false;
    const int error = sqlite3_system_errno(db);
    return error == ENOSPC || error == EDQUOT;
}

// SQLite's text for `rc`: the connection's message when the connection's last
// error is this one (it carries detail such as the failing constraint),
// otherwise the generic text for the code.
std::string error_text(sqlite3* db, int rc) {
    // A commit refused by a hold (commit_hold.h) says why in the holder's
    // words, not SQLite's "constraint failed".
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK ||
        (db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK)) {
        const std::string& sentence = detail::refused_commit_sentence();
        if (!sentence.empty()) return sentence;
    }
    if (db != nullptr && missing_index(db, rc)) return std::string(INDEX_FILE_NO_ROOM);
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

sqlite3* db_of(sqlite3_stmt* stmt) { return sqlite3_db_handle(stmt); }

Result<void> check_bind(sqlite3_stmt* stmt, int rc) {
    if (rc == SQLITE_OK) return {};
    return fail(error_text(db_of(stmt), rc));
}

// Runs one SQL text of fixed statements (BEGIN, COMMIT, SAVEPOINT …).
Result<void> exec_plain(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string text = message != nullptr && sqlite3_extended_errcode(db) != SQLITE_CONSTRAINT_COMMITHOOK
                           ? std::string(message)
                           : error_text(db, rc);
    sqlite3_free(message);
    return fail(std::move(text));
}

// Runs after every commit on a connection in WAL mode (the write lock
// already released), with the number of pages in the log. It counts the
// commit for its file (commit_mark.h). It also takes the
// place of SQLite's automatic checkpoint (itself a hook of this kind), so it
// does that passive checkpoint too. After a large write, once the passive
// pass has copied every page (no reader holds an older snapshot), the log is
// truncated; that step waits only for readers still inside a transaction,
// within the connection's busy time-out. A checkpoint that cannot finish (a
// reader, a full disk) is left for a later commit; the commit itself has
// already succeeded.
void checkpoint_log(sqlite3* db, const char* schema, int pages, int truncate_from = LARGE_WRITE_PAGES) {
    int in_log = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
    if (rc == SQLITE_OK && pages >= truncate_from && in_log == copied)
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// The innermost DeferredCheckpoints of this thread, if any.
thread_local DeferredCheckpoints* t_deferred_checkpoints = nullptr;

int checkpoint_after_commit(void*, sqlite3* db, const char* schema, int pages) {
    const char* file = sqlite3_db_filename(db, schema);
    detail::count_commit(file);
    if (pages < CHECKPOINT_PAGES) return SQLITE_OK;
    // A file without a name (a temporary or in-memory database) has no
    // other connection to checkpoint it later.
    if (t_deferred_checkpoints != nullptr && file != nullptr && *file != '\0') {
        t_deferred_checkpoints->defer(file, pages);
        return SQLITE_OK;
    }
    checkpoint_log(db, schema, pages);
    return SQLITE_OK;
}

}  // namespace

// ---- DeferredCheckpoints ----------------------------------------------------

DeferredCheckpoints::DeferredCheckpoints() : m_outer(t_deferred_checkpoints) { t_deferred_checkpoints = this; }

DeferredCheckpoints::~DeferredCheckpoints() {
    t_deferred_checkpoints = m_outer;
    for (const auto& [file, pages] : m_files) {
        // A connection of its own: the one that committed may be closed or
        // serving another command by now. Opening one can fail (the file
        // removed meanwhile); the next large commit checkpoints then.
        auto db = Connection::open(file, OpenOptions{.mode = OpenMode::ReadWrite, .uri = false});
        if (!db) continue;
        (void)db->set_busy_timeout(5000);
        // A new connection learns that the file is in write-ahead-log mode
        // only once it has read it; until then a checkpoint does nothing.
        if (!db->exec("SELECT 1 FROM sqlite_schema LIMIT 1")) continue;
        // Passive only, up to a bound: a truncation from this connection
        // would start the log over under the writer's feet, and every other
        // connection would then drop its page cache at its next read. The
        // writer's next commit starts the log over itself, keeping its cache
        // and the log file's blocks, and trims the file to the journal size
        // limit or to what that commit wrote.
        checkpoint_log(db->handle(), "main", pages, KEPT_LOG_PAGES);
    }
}

void DeferredCheckpoints::defer(const char* file, int pages) {
    for (auto& [kept, most] : m_files) {
        if (kept == file) {
            most = std::max(most, pages);
            return;
        }
    }
    m_files.emplace_back(file, pages);
}

// ---- Statement ------------------------------------------------------------

Result<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(m_stmt.get(), sqlite3_bind_int64(m_stmt.get(), index, value));
}

Result<void> Statement::bind(int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("parameter {} holds an unsigned integer above SQLite's 64-bit signed range", index));
    return bind(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind(int index, double value) {
    return check_bind(m_stmt.get(), sqlite3_bind_double(m_stmt.get(), index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
    // A default std::string_view has data() == nullptr, which SQLite would
    // bind as NULL; an empty text must stay ''.
    const char* data = text.data() != nullptr ? text.data() : "";
    return check_bind(m_stmt.get(),
                      sqlite3_bind_text64(m_stmt.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // sqlite3_bind_blob binds NULL for a null pointer; an empty blob must stay
    // a zero-length blob.
    if (blob.empty()) return check_bind(m_stmt.get(), sqlite3_bind_zeroblob(m_stmt.get(), index, 0));
    return check_bind(m_stmt.get(), sqlite3_bind_blob64(m_stmt.get(), index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
    return check_bind(m_stmt.get(), sqlite3_bind_null(m_stmt.get(), index));
}

Result<Step> Statement::step() {
    const int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    return fail(error_text(db_of(m_stmt.get()), rc));
}

Result<void> Statement::run() {
    for (;;) {
        auto status = step();
        if (!status) {
            reset();
            return fail(std::move(status).error());
        }
        if (*status == Step::Done) break;
    }
    reset();
    return {};
}

// sqlite3_reset repeats the last step's error code; that error was already
// reported by step(), so it is not reported again here.
void Statement::reset() { sqlite3_reset(m_stmt.get()); }

void Statement::clear_bindings() { sqlite3_clear_bindings(m_stmt.get()); }

int Statement::column_count() const { return sqlite3_column_count(m_stmt.get()); }

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(m_stmt.get(), column);
    return name != nullptr ? std::string(name) : std::string();
}

namespace {
bool column_in_range(sqlite3_stmt* stmt, int column) {
    return column >= 0 && column < sqlite3_data_count(stmt);
}
}  // namespace

bool Statement::is_null(int column) const {
    return !column_in_range(m_stmt.get(), column) || sqlite3_column_type(m_stmt.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
    if (!column_in_range(m_stmt.get(), column)) return 0;
    return sqlite3_column_int64(m_stmt.get(), column);
}

double Statement::column_double(int column) const {
    if (!column_in_range(m_stmt.get(), column)) return 0.0;
    return sqlite3_column_double(m_stmt.get(), column);
}

std::string Statement::column_text(int column) const { return std::string(column_view(column)); }

std::string_view Statement::column_view(int column) const {
    if (!column_in_range(m_stmt.get(), column)) return {};
    // The pointer first, then its length: the length call must follow the
    // conversion to text.
    const auto* text = sqlite3_column_text(m_stmt.get(), column);
    const int size = sqlite3_column_bytes(m_stmt.get(), column);
    if (text == nullptr || size <= 0) return {};
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
    if (!column_in_range(m_stmt.get(), column)) return {};
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt.get(), column));
    const int size = sqlite3_column_bytes(m_stmt.get(), column);
    if (data == nullptr || size <= 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

// ---- the kept connections -------------------------------------------------

namespace {

std::atomic<std::uint64_t> next_serial{1};

struct IdleConnection {
    std::string key;
    SqliteDb db;
    std::uint64_t serial = 0;
    std::uint64_t next_savepoint = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // After db, so its statements are finalized before db closes.
    Connection::StatementCache cached;
};

// Idle connections, the most recently returned last. The lock is a leaf:
// nothing else is taken while it is held, and no SQLite call runs under it
// (closing happens after it is released).
struct KeptSet {
    std::mutex mutex;
    std::deque<IdleConnection> idle;
};

KeptSet& kept_set() {
    // Never destroyed: idle connections may be dropped at exit by threads
    // that outlive static destruction.
    static auto* set = new KeptSet();
    return *set;
}

bool plain_file_name(const std::string& path, const OpenOptions& options) {
    if (path.empty() || path == ":memory:") return false;
    return !(options.uri && path.starts_with("file:"));
}

std::string kept_key(const std::string& path, const KeptRecipe& recipe) {
    return fmt::format("{}\n{}{}{}{}{}\n{}", path, static_cast<int>(recipe.open.mode), recipe.open.uri ? 1 : 0,
                       recipe.options.foreign_keys ? 1 : 0, recipe.options.write_ahead_log ? 1 : 0,
                       recipe.options.busy_timeout_ms, recipe.setup_sql);
}

struct RegularFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::optional<RegularFile> regular_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return RegularFile{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

constexpr std::string_view TEMPORARY_OBJECTS_SQL = "SELECT COUNT(*) FROM temp.sqlite_schema";

// The clock of Connection::cached: which kept statement was used least
// recently.
std::atomic<std::uint64_t> statement_clock{0};

}  // namespace

// Whether this connection, about to be kept, is as it was made: nothing
// pending, no temporary object, foreign keys as asked, and no statement
// besides its own kept ones, each reset (a statement someone still holds
// would go to the next thread with it).
bool Connection::quiet_and_as_made() {
    sqlite3* db = m_db.get();
    if (sqlite3_get_autocommit(db) == 0) return false;
    int foreign_keys = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys) != SQLITE_OK ||
        (foreign_keys != 0) != m_kept_foreign_keys)
        return false;
    {
        auto use = cached(TEMPORARY_OBJECTS_SQL);
        if (!use) return false;
        sqlite3_stmt* check = use->statement().handle();
        if (sqlite3_step(check) != SQLITE_ROW || sqlite3_column_int64(check, 0) != 0) return false;
    }
    std::size_t statements = 0;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
        if (sqlite3_stmt_busy(stmt) != 0) return false;
        ++statements;
    }
    return statements == m_cached.size();
}

Connection::Connection(SqliteDb db) : m_db(std::move(db)), m_serial(next_serial.fetch_add(1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this == &other) return *this;
    give_back();
    m_cached = std::move(other.m_cached);
    m_db = std::move(other.m_db);
    m_next_savepoint = other.m_next_savepoint;
    m_serial = other.m_serial;
    m_reused = other.m_reused;
    m_kept_key = std::move(other.m_kept_key);
    other.m_kept_key.clear();
    m_kept_foreign_keys = other.m_kept_foreign_keys;
    m_device = other.m_device;
    m_inode = other.m_inode;
    return *this;
}

Connection::~Connection() { give_back(); }

void Connection::give_back() noexcept {
    bool keep = false;
    try {
        keep = m_db && !m_kept_key.empty() && quiet_and_as_made();
    } catch (...) {
        // Out of memory while checking it: close it instead.
    }
    if (!keep) {
        // Its statements go before the connection closes.
        m_cached.clear();
        m_db.reset();
        return;
    }
    std::deque<IdleConnection> closing;
    try {
        KeptSet& set = kept_set();
        const std::lock_guard guard(set.mutex);
        const auto same = std::count_if(set.idle.begin(), set.idle.end(),
                                        [&](const IdleConnection& idle) { return idle.key == m_kept_key; });
        if (static_cast<std::size_t>(same) >= KEPT_PER_RECIPE) {
            const auto oldest = std::find_if(set.idle.begin(), set.idle.end(),
                                             [&](const IdleConnection& idle) { return idle.key == m_kept_key; });
            closing.push_back(std::move(*oldest));
            set.idle.erase(oldest);
        }
        set.idle.push_back(IdleConnection{std::move(m_kept_key), std::move(m_db), m_serial, m_next_savepoint,
                                          m_device, m_inode, std::move(m_cached)});
        while (set.idle.size() > KEPT_CONNECTIONS) {
            closing.push_back(std::move(set.idle.front()));
            set.idle.pop_front();
        }
    } catch (...) {
        // Out of memory while keeping it: close it instead.
        m_cached.clear();
        m_db.reset();
    }
    // `closing` closes its connections here, outside the lock.
}

Result<Connection> Connection::open_kept(const std::string& path, const KeptRecipe& recipe) {
    if (!plain_file_name(path, recipe.open)) {
        Connection db = TRY(open(path, recipe.open));
        TRY(db.apply_recipe(recipe.options));
        if (!recipe.setup_sql.empty()) TRY(db.exec(recipe.setup_sql));
        return db;
    }
    std::string key = kept_key(path, recipe);
    const std::optional<RegularFile> now = regular_file(path);
    std::optional<IdleConnection> found;
    std::vector<IdleConnection> stale;
    {
        KeptSet& set = kept_set();
        const std::lock_guard guard(set.mutex);
        for (auto it = set.idle.end(); it != set.idle.begin();) {
            --it;
            if (it->key != key) continue;
            // A connection to a file that was since removed or replaced
            // would read and write the old file: close it.
            if (!now || it->device != now->device || it->inode != now->inode) {
                stale.push_back(std::move(*it));
                it = set.idle.erase(it);
                continue;
            }
            found = std::move(*it);
            set.idle.erase(it);
            break;
        }
    }
    stale.clear();
    if (found) {
        Connection db(std::move(found->db));
        db.m_cached = std::move(found->cached);
        db.m_serial = found->serial;
        db.m_next_savepoint = found->next_savepoint;
        db.m_reused = true;
        db.m_kept_key = std::move(key);
        db.m_kept_foreign_keys = recipe.options.foreign_keys;
        db.m_device = found->device;
        db.m_inode = found->inode;
        // Someone may have changed the time-out while it was out.
        TRY(db.set_busy_timeout(recipe.options.busy_timeout_ms));
        return db;
    }
    Connection db = TRY(open(path, recipe.open));
    TRY(db.apply_recipe(recipe.options));
    if (!recipe.setup_sql.empty()) TRY(db.exec(recipe.setup_sql));
    // Known only once the file exists (the settings above create it).
    if (const auto opened = regular_file(path)) {
        db.m_kept_key = std::move(key);
        db.m_kept_foreign_keys = recipe.options.foreign_keys;
        db.m_device = opened->device;
        db.m_inode = opened->inode;
    }
    return db;
}

std::size_t close_kept(const std::string& path) {
    const std::string prefix = path + "\n";
    std::vector<IdleConnection> closing;
    {
        KeptSet& set = kept_set();
        const std::lock_guard guard(set.mutex);
        for (auto it = set.idle.begin(); it != set.idle.end();) {
            if (it->key.starts_with(prefix)) {
                closing.push_back(std::move(*it));
                it = set.idle.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closed here, outside the lock.
    return closing.size();
}

// ---- Connection -----------------------------------------------------------

namespace {

// Keeps the write-ahead log's files when `db` is the last connection to
// close. The first connection to open a database truncates its
// shared-memory index and grows it again at once, into the blocks it has
// just freed; an index the last close deleted needs new blocks, which a
// full disk no longer has, and without it nothing can be read. With the
// journal size limit every connection has, the last close still empties
// the log itself. A database without a file (in memory) has no log files:
// nothing to keep, and the call says so.
void keep_log_files(sqlite3* db) {
    int keep = 1;
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, OpenOptions options) {
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (options.mode) {
        case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    if (options.uri) flags |= SQLITE_OPEN_URI;

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite hands back a handle even when the open fails (unless out of
    // memory); it carries the error text and must still be closed.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) return fail(error_text(db.get(), rc));
    sqlite3_extended_result_codes(db.get(), 1);
    // Every connection, whatever its settings: whichever closes last decides.
    keep_log_files(db.get());
    sqlite3_wal_hook(db.get(), &checkpoint_after_commit, nullptr);
    sqlite3_commit_hook(db.get(), &detail::refuse_held_commit, db.get());
    return Connection(std::move(db));
}


Result<std::string> Connection::apply_recipe(const ConnectionOptions& options) {
    if (options.foreign_keys) {
        TRY(exec("PRAGMA foreign_keys = ON"));
        // The pragma is silently ignored inside a transaction or in a build
        // without foreign keys; a connection that did not take it must not
        // pass as one that enforces them.
        auto enabled = TRY(query_one("PRAGMA foreign_keys", [](const Statement& s) { return s.column_int64(0); }));
        if (!enabled || *enabled != 1) return fail("foreign key enforcement could not be turned on");
    }
    TRY(set_busy_timeout(options.busy_timeout_ms));
    const char* sql = options.write_ahead_log ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode";
    // Switching a new file to write-ahead logging while another connection
    // opens the same file can answer "database is locked" at once: some of
    // the locks that switch takes never wait in the busy handler. So the
    // switch is tried again, a little later each time, within the same
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto mode = query_one(sql, [](const Statement& s) { return s.column_text(0); });
        if (mode) return mode->value_or(std::string());
        const bool busy = (sqlite3_errcode(m_db.get()) & 0xff) == SQLITE_BUSY;
        if (!busy || std::chrono::steady_clock::now() + pause > deadline) return fail(std::move(mode).error());
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

Result<void> Connection::exec(std::string_view sql) {
    return exec_plain(m_db.get(), std::string(sql).c_str());
}

Connection::CachedUse::~CachedUse() {
    if (m_kept == nullptr) return;
    m_kept->statement.reset();
    m_kept->statement.clear_bindings();
    m_kept->running = false;
}

Result<Connection::CachedUse> Connection::cached(std::string_view sql) {
    const std::uint64_t now = statement_clock.fetch_add(1, std::memory_order_relaxed) + 1;
    if (auto found = m_cached.find(sql); found != m_cached.end()) {
        if (found->second.running) return CachedUse(TRY(prepare(sql)));
        found->second.used = now;
        return CachedUse(found->second);
    }
    auto statement = TRY(prepare(sql));
    if (m_cached.size() >= CACHED_STATEMENTS) {
        // The least recently used statement not running gives way; when
        // every one runs, this one is used once and dropped.
        auto oldest = m_cached.end();
        for (auto it = m_cached.begin(); it != m_cached.end(); ++it)
            if (!it->second.running && (oldest == m_cached.end() || it->second.used < oldest->second.used))
                oldest = it;
        if (oldest == m_cached.end()) return CachedUse(std::move(statement));
        m_cached.erase(oldest);
    }
    const auto slot =
        m_cached.emplace(std::string(sql), CachedStatement{std::move(statement), false, now}).first;
    return CachedUse(slot->second);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(m_db.get(), sql.data() != nullptr ? sql.data() : "",
                                      static_cast<int>(sql.size()), 0, &raw, &tail);
    SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) return fail(error_text(m_db.get(), rc));
    if (!stmt) return fail("the SQL text holds no statement");

    // Anything after the first statement other than white space and comments
    // is a second statement that would otherwise be dropped without a word.
    const char* end = sql.data() + sql.size();
    while (tail != nullptr && tail < end) {
        sqlite3_stmt* extra_raw = nullptr;
        const char* next = nullptr;
        const int extra_rc =
            sqlite3_prepare_v3(m_db.get(), tail, static_cast<int>(end - tail), 0, &extra_raw, &next);
        SqliteStmt extra(extra_raw);
        if (extra_rc != SQLITE_OK) return fail(error_text(m_db.get(), extra_rc));
        if (extra) return fail("the SQL text holds more than one statement; run scripts with exec");
        if (next == tail) break;
        tail = next;
    }
    return Statement(std::move(stmt));
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(m_db.get(), milliseconds);
    if (rc != SQLITE_OK) return fail(error_text(m_db.get(), rc));
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db.get()); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(m_db.get()); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db.get()); }

std::string Connection::main_file_name() const {
    const char* file = sqlite3_db_filename(m_db.get(), "main");
    return file != nullptr ? std::string(file) : std::string();
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(m_db.get()) != 0; }

bool missing_index_file(std::string_view sentence) { return sentence.find(INDEX_FILE_NO_ROOM) != std::string_view::npos; }

std::string Connection::error_message() const { return sqlite3_errmsg(m_db.get()); }

// ---- Transaction ----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
    TRY(exec_plain(connection.handle(), "BEGIN IMMEDIATE"));
    return Transaction(connection);
}

Transaction::~Transaction() {
    if (m_connection != nullptr) (void)rollback();
}

Result<void> Transaction::commit() {
    if (m_connection == nullptr) return fail("the transaction is already finished");
    Connection* connection = std::exchange(m_connection, nullptr);
    auto committed = exec_plain(connection->handle(), "COMMIT");
    if (committed) return {};
    // A failed COMMIT (a deferred constraint, a busy database) can leave the
    // transaction open; it is rolled back so no half-decided work lingers.
    if (!connection->is_autocommit()) {
        auto rolled_back = exec_plain(connection->handle(), "ROLLBACK");
        if (!rolled_back)
            return fail(fmt::format("{} (the rollback that followed failed too: {})", committed.error(),
                                    rolled_back.error()));
    }
    return committed;
}

Result<void> Transaction::rollback() {
    if (m_connection == nullptr) return fail("the transaction is already finished");
    Connection* connection = std::exchange(m_connection, nullptr);
    // Some errors (a full disk, an I/O error) make SQLite roll back on its
    // own; there is nothing left to undo then.
    if (connection->is_autocommit()) return {};
    return exec_plain(connection->handle(), "ROLLBACK");
}

// ---- Savepoint ------------------------------------------------------------

Result<Savepoint> Savepoint::begin(Connection& connection) {
    // The name comes only from this counter, never from outside input, so it
    // needs no quoting.
    std::string name = fmt::format("talix_sp_{}", connection.m_next_savepoint++);
    TRY(exec_plain(connection.handle(), fmt::format("SAVEPOINT {}", name).c_str()));
    return Savepoint(connection, std::move(name));
}

Savepoint::~Savepoint() {
    if (m_connection != nullptr) (void)rollback();
}

Result<void> Savepoint::release() {
    if (m_connection == nullptr) return fail("the savepoint is already finished");
    auto released = exec_plain(m_connection->handle(), fmt::format("RELEASE {}", m_name).c_str());
    if (released) {
        m_connection = nullptr;
        return {};
    }
    // RELEASE of an outermost savepoint is a COMMIT and can fail the same
    // way; its work is undone rather than left pending.
    auto rolled_back = rollback();
    if (!rolled_back)
        return fail(fmt::format("{} (the rollback that followed failed too: {})", released.error(),
                                rolled_back.error()));
    return released;
}

Result<void> Savepoint::rollback() {
    if (m_connection == nullptr) return fail("the savepoint is already finished");
    Connection* connection = std::exchange(m_connection, nullptr);
    // An error that made SQLite roll back the whole transaction also removed
    // every savepoint in it.
    if (connection->is_autocommit()) return {};
    TRY(exec_plain(connection->handle(), fmt::format("ROLLBACK TO {0}; RELEASE {0}", m_name).c_str()));
    return {};
}

}  // namespace talix::storage
