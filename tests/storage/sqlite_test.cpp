// The SQLite wrapper against real database files in a temporary folder.
#include "storage/sqlite.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "sqlite3.h"
#include "storage/commit_mark.h"
#include "storage/kept_connections.h"
#include "support/open_descriptors.h"
#include "support/small_disk.h"

namespace talix::storage {
namespace sqlite_test {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "talix-sqlite-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string db_path(const char* name = "test.db") const { return (m_dir / name).string(); }

    // A connection with the production settings (foreign keys, 5 s busy
    // time-out, write-ahead log).
    Connection open_with_recipe(const std::string& path) {
        auto conn = Connection::open(path);
        EXPECT_TRUE(conn) << conn.error();
        auto mode = conn->apply_recipe();
        EXPECT_TRUE(mode) << mode.error();
        return std::move(*conn);
    }

    // An 8 MB disk of its own mounted in `disk`, holding the database `path`
    // with one row of 100 kB and no connection open.
    void database_on_a_small_disk(std::optional<talix::test::SmallDisk>& disk, std::string& path) {
        auto mounted = talix::test::SmallDisk::mount(8);
        ASSERT_TRUE(mounted) << mounted.error();
        disk.emplace(std::move(*mounted));
        path = (disk->path() / "full.db").string();
        Connection conn = open_with_recipe(path);
        ASSERT_TRUE(conn.exec("CREATE TABLE t(x BLOB); INSERT INTO t VALUES (randomblob(100000));"));
    }

    static std::int64_t count(Connection& conn, const char* sql) {
        auto n = conn.query_one(sql, [](const Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n && *n ? **n : -1;
    }

    std::filesystem::path m_dir;
};

// ---- binds and columns ----------------------------------------------------

struct RoundTripCase {
    const char* name;
    std::function<Result<void>(Statement&)> bind;
    const char* sqlite_type;  // typeof() of the stored value
    std::function<void(const Statement&)> check;
};

TEST_F(SqliteTest, BindsRoundTripThroughColumnsWithTheirSqliteTypes) {
    auto conn = open_with_recipe(db_path());
    ASSERT_TRUE(conn.exec("CREATE TABLE t(v)"));  // no type affinity: values stay as bound

    const std::string with_nul("a\0b", 3);
    const std::vector<std::uint8_t> bytes{0x00, 0x01, 0xff};
    const std::int64_t int_min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t int_max = std::numeric_limits<std::int64_t>::max();

    const std::vector<RoundTripCase> cases = {
        {"int64 min", [&](Statement& s) { return s.bind(1, int_min); }, "integer",
         [&](const Statement& s) { EXPECT_EQ(s.column_int64(0), int_min); }},
        {"int64 max", [&](Statement& s) { return s.bind(1, int_max); }, "integer",
         [&](const Statement& s) { EXPECT_EQ(s.column_int64(0), int_max); }},
        {"uint64 at the signed limit",
         [&](Statement& s) { return s.bind(1, static_cast<std::uint64_t>(int_max)); }, "integer",
         [&](const Statement& s) { EXPECT_EQ(s.column_int64(0), int_max); }},
        {"int", [](Statement& s) { return s.bind(1, -7); }, "integer",
         [](const Statement& s) { EXPECT_EQ(s.column_int64(0), -7); }},
        {"bool", [](Statement& s) { return s.bind(1, true); }, "integer",
         [](const Statement& s) { EXPECT_EQ(s.column_int64(0), 1); }},
        {"double", [](Statement& s) { return s.bind(1, 2.5); }, "real",
         [](const Statement& s) { EXPECT_DOUBLE_EQ(s.column_double(0), 2.5); }},
        {"utf-8 text", [](Statement& s) { return s.bind(1, std::string_view("h\xc3\xa9llo")); }, "text",
         [](const Statement& s) { EXPECT_EQ(s.column_text(0), "h\xc3\xa9llo"); }},
        {"text with an inner NUL", [&](Statement& s) { return s.bind(1, with_nul); }, "text",
         [&](const Statement& s) { EXPECT_EQ(s.column_text(0), with_nul); }},
        // A default string_view has a null data pointer, which SQLite reads
        // as NULL: an empty text must still be stored as ''.
        {"empty text from a default string_view", [](Statement& s) { return s.bind(1, std::string_view()); },
         "text",
         [](const Statement& s) {
             EXPECT_FALSE(s.is_null(0));
             EXPECT_EQ(s.column_optional_text(0), std::optional<std::string>(""));
         }},
        {"blob", [&](Statement& s) { return s.bind(1, bytes); }, "blob",
         [&](const Statement& s) { EXPECT_EQ(s.column_blob(0), bytes); }},
        // Likewise an empty vector's data() is null: the blob must stay a
        // zero-length blob, not NULL.
        {"empty blob", [](Statement& s) { return s.bind(1, std::vector<std::uint8_t>()); }, "blob",
         [](const Statement& s) {
             EXPECT_FALSE(s.is_null(0));
             EXPECT_TRUE(s.column_blob(0).empty());
         }},
        {"null", [](Statement& s) { return s.bind_null(1); }, "null",
         [](const Statement& s) { EXPECT_TRUE(s.is_null(0)); }},
        {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>()); }, "null",
         [](const Statement& s) { EXPECT_EQ(s.column_optional_int64(0), std::nullopt); }},
        {"filled optional text", [](Statement& s) { return s.bind(1, std::optional<std::string>("x")); }, "text",
         [](const Statement& s) { EXPECT_EQ(s.column_optional_text(0), std::optional<std::string>("x")); }},
    };

    auto insert = conn.prepare("INSERT INTO t(v) VALUES (?1)");
    ASSERT_TRUE(insert) << insert.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(conn.exec("DELETE FROM t"));
        auto bound = c.bind(*insert);
        ASSERT_TRUE(bound) << bound.error();
        auto ran = insert->run();
        ASSERT_TRUE(ran) << ran.error();
        insert->clear_bindings();

        auto select = conn.prepare("SELECT v, typeof(v) FROM t");
        ASSERT_TRUE(select) << select.error();
        auto step = select->step();
        ASSERT_TRUE(step) << step.error();
        ASSERT_EQ(*step, Step::Row);
        EXPECT_EQ(select->column_text(1), c.sqlite_type);
        c.check(*select);
        auto done = select->step();
        ASSERT_TRUE(done);
        EXPECT_EQ(*done, Step::Done);
    }
}

TEST_F(SqliteTest, NullColumnsReadAsEmptyOrNullopt) {
    auto conn = open_with_recipe(db_path());
    auto stmt = conn.prepare("SELECT NULL AS n, '' AS e, 0 AS z");
    ASSERT_TRUE(stmt) << stmt.error();
    ASSERT_EQ(stmt->step().value(), Step::Row);
    ASSERT_EQ(stmt->column_count(), 3);
    EXPECT_EQ(stmt->column_name(0), "n");
    EXPECT_EQ(stmt->column_name(2), "z");

    EXPECT_TRUE(stmt->is_null(0));
    EXPECT_EQ(stmt->column_text(0), "");
    EXPECT_EQ(stmt->column_optional_text(0), std::nullopt);
    EXPECT_EQ(stmt->column_int64(0), 0);
    EXPECT_EQ(stmt->column_optional_int64(0), std::nullopt);
    EXPECT_TRUE(stmt->column_blob(0).empty());

    // '' and 0 are values, not NULL.
    EXPECT_FALSE(stmt->is_null(1));
    EXPECT_EQ(stmt->column_optional_text(1), std::optional<std::string>(""));
    EXPECT_EQ(stmt->column_optional_int64(2), std::optional<std::int64_t>(0));

    // A column past the last one reads as NULL instead of touching memory
    // SQLite does not promise.
    EXPECT_TRUE(stmt->is_null(3));
    EXPECT_EQ(stmt->column_optional_text(3), std::nullopt);
}

struct BindErrorCase {
    const char* name;
    std::function<Result<void>(Statement&)> bind;
    const char* error;
};

TEST_F(SqliteTest, BindErrorsAreReportedAndLeaveTheParameterUnbound) {
    auto conn = open_with_recipe(db_path());
    const std::vector<BindErrorCase> cases = {
        {"uint64 one above the signed limit",
         [](Statement& s) { return s.bind(1, std::uint64_t{1} << 63); },
         "parameter 1 holds an unsigned integer above SQLite's 64-bit signed range"},
        {"uint64 max", [](Statement& s) { return s.bind(1, std::numeric_limits<std::uint64_t>::max()); },
         "parameter 1 holds an unsigned integer above SQLite's 64-bit signed range"},
        {"uint64 through bind_all",
         [](Statement& s) { return s.bind_all(std::numeric_limits<std::uint64_t>::max()); },
         "parameter 1 holds an unsigned integer above SQLite's 64-bit signed range"},
        // SQLite's own text for SQLITE_RANGE.
        {"index past the last parameter", [](Statement& s) { return s.bind(2, 1); }, "column index out of range"},
        {"index zero", [](Statement& s) { return s.bind(0, "x"); }, "column index out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stmt = conn.prepare("SELECT ?1");
        ASSERT_TRUE(stmt) << stmt.error();
        auto bound = c.bind(*stmt);
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error(), c.error);
        // Nothing was bound: the parameter is still NULL, not a wrapped value.
        auto value = stmt->query_one([](const Statement& s) { return s.column_optional_int64(0); });
        ASSERT_TRUE(value) << value.error();
        ASSERT_TRUE(value->has_value());
        EXPECT_EQ(**value, std::nullopt);
    }
}

// ---- prepare, exec, step --------------------------------------------------

struct PrepareCase {
    const char* name;
    const char* sql;
    const char* error;  // nullptr: prepares
};

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
    auto conn = open_with_recipe(db_path());
    ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
    const std::vector<PrepareCase> cases = {
        {"one statement", "SELECT 1", nullptr},
        {"trailing semicolon, space and comment", "SELECT 1;  -- done\n/* end */ ", nullptr},
        {"syntax error, SQLite's text", "SELEC 1", "near \"SELEC\": syntax error"},
        {"missing table, SQLite's text", "SELECT * FROM missing", "no such table: missing"},
        // prepare stops after the first statement; the rest must not vanish
        // silently.
        {"second statement", "SELECT 1; DELETE FROM t", "the SQL text holds more than one statement; run scripts with exec"},
        {"empty text", "", "the SQL text holds no statement"},
        {"only a comment", "-- nothing", "the SQL text holds no statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stmt = conn.prepare(c.sql);
        if (c.error == nullptr) {
            EXPECT_TRUE(stmt) << stmt.error();
        } else {
            ASSERT_FALSE(stmt);
            EXPECT_EQ(stmt.error(), c.error);
        }
    }
}

TEST_F(SqliteTest, ExecRunsScriptsAndStepPassesSqliteErrorsOn) {
    auto conn = open_with_recipe(db_path());
    ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
                          "INSERT INTO t(name) VALUES ('a');"
                          "INSERT INTO t(name) VALUES ('b');"));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 2);
    EXPECT_EQ(conn.last_insert_rowid(), 2);

    auto missing = conn.exec("INSERT INTO t(name) VALUES ('c'); SELECT * FROM nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such table: nowhere");

    auto duplicate = conn.execute("INSERT INTO t(name) VALUES (?1)", "a");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: t.name");

    ASSERT_TRUE(conn.execute("UPDATE t SET name = name || ?1 WHERE id <= ?2", "!", 2));
    EXPECT_EQ(conn.changes(), 2);
}

struct Person {
    std::int64_t id;
    std::string name;
    std::optional<std::string> note;
};

TEST_F(SqliteTest, QueryHelpersMapRowsAndPassErrorsOn) {
    auto conn = open_with_recipe(db_path());
    ASSERT_TRUE(conn.exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT);"
                          "INSERT INTO people VALUES (1, 'ann', NULL), (2, 'bob', 'hi'), (3, 'cy', '');"));
    auto to_person = [](const Statement& s) {
        return Person{s.column_int64(0), s.column_text(1), s.column_optional_text(2)};
    };

    auto all = conn.query_all("SELECT id, name, note FROM people WHERE id >= ?1 ORDER BY id", to_person, 2);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name, "bob");
    EXPECT_EQ((*all)[0].note, std::optional<std::string>("hi"));
    EXPECT_EQ((*all)[1].note, std::optional<std::string>(""));

    auto ann = conn.query_one("SELECT id, name, note FROM people WHERE name = ?1", to_person, "ann");
    ASSERT_TRUE(ann) << ann.error();
    ASSERT_TRUE(ann->has_value());
    EXPECT_EQ((*ann)->id, 1);
    EXPECT_EQ((*ann)->note, std::nullopt);

    auto nobody = conn.query_one("SELECT id, name, note FROM people WHERE name = ?1", to_person, "zed");
    ASSERT_TRUE(nobody) << nobody.error();
    EXPECT_FALSE(nobody->has_value());

    // A mapper that returns a Result stops the query at its first error.
    auto mapped_error = conn.query_all("SELECT name FROM people ORDER BY id", [](const Statement& s) -> Result<std::string> {
        if (s.column_text(0) == "bob") return fail("bob is not welcome");
        return s.column_text(0);
    });
    ASSERT_FALSE(mapped_error);
    EXPECT_EQ(mapped_error.error(), "bob is not welcome");

    // A run-time error part-way through is SQLite's text.
    auto runtime_error = conn.query_all("SELECT json_extract(note, '$') FROM people ORDER BY id",
                                        [](const Statement& s) { return s.column_text(0); });
    ASSERT_FALSE(runtime_error);
    EXPECT_EQ(runtime_error.error(), "malformed JSON");

    // A prepared statement runs again after the helpers reset it.
    auto stmt = conn.prepare("SELECT count(*) FROM people");
    ASSERT_TRUE(stmt);
    for (int i = 0; i < 2; ++i) {
        auto n = stmt->query_one([](const Statement& s) { return s.column_int64(0); });
        ASSERT_TRUE(n && n->has_value());
        EXPECT_EQ(**n, 3);
    }
}

// Bound values each prepared statement of the connection still holds, as
// SQLite would expand them into its text.
std::vector<std::string> expanded_statements(const Connection& conn) {
    std::vector<std::string> texts;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn.handle(), s)) {
        char* expanded = sqlite3_expanded_sql(s);
        texts.emplace_back(expanded != nullptr ? expanded : "");
        sqlite3_free(expanded);
    }
    return texts;
}

std::size_t live_statements(const Connection& conn) { return expanded_statements(conn).size(); }

TEST_F(SqliteTest, CachedStatementsAnswerAsFreshOnesAndKeepNothingBound) {
    auto conn = open_with_recipe(db_path());
    ASSERT_TRUE(conn.exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    auto name = [](const Statement& s) { return s.column_text(0); };
    constexpr std::string_view insert = "INSERT INTO people (id, name) VALUES (?1, ?2)";
    constexpr std::string_view by_id = "SELECT name FROM people WHERE id = ?1";

    // Run again and again, one kept statement per text, each left with
    // nothing bound: a secret passed in is not kept by the connection.
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(conn.execute_cached(insert, id, "secret-" + std::to_string(id)));
    EXPECT_EQ(conn.query_one_cached(by_id, name, 2).value(), std::optional<std::string>("secret-2"));
    EXPECT_EQ(conn.query_one_cached(by_id, name, 9).value(), std::nullopt);
    EXPECT_EQ(conn.query_all_cached("SELECT name FROM people WHERE id >= ?1 ORDER BY id", name, 2).value(),
              (std::vector<std::string>{"secret-2", "secret-3"}));
    EXPECT_EQ(live_statements(conn), 3u);
    for (const std::string& text : expanded_statements(conn)) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_TRUE(conn.is_autocommit());

    // An error is SQLite's, and the statement runs again afterwards.
    auto duplicate = conn.execute_cached(insert, 1, "again");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: people.id");
    EXPECT_TRUE(conn.execute_cached(insert, 4, "dee"));

    // The same text asked for from inside its own row mapping runs on a
    // statement of its own.
    auto nested = conn.query_one_cached(by_id, [&](const Statement& s) {
        return s.column_text(0) + "/" + conn.query_one_cached(by_id, name, 4).value().value_or("none");
    }, 1);
    EXPECT_EQ(nested.value(), std::optional<std::string>("secret-1/dee"));

    // A changed table is read as it is now.
    ASSERT_TRUE(conn.exec("ALTER TABLE people RENAME COLUMN name TO old_name; ALTER TABLE people ADD COLUMN name TEXT;"
                          " UPDATE people SET name = upper(old_name)"));
    EXPECT_EQ(conn.query_one_cached(by_id, name, 2).value(), std::optional<std::string>("SECRET-2"));

    // Past the bound, texts still run, and the connection keeps no more.
    for (std::size_t i = 0; i < Connection::CACHED_STATEMENTS + 5; ++i) {
        auto n = conn.query_one_cached("SELECT " + std::to_string(i), [](const Statement& s) { return s.column_int64(0); });
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(**n, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(live_statements(conn), Connection::CACHED_STATEMENTS);
}

// ---- opening and the connection recipe -------------------------------------

TEST_F(SqliteTest, RecipeSetsWalForeignKeysAndBusyTimeout) {
    const std::string path = db_path();
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn) << conn.error();
    auto mode = conn->apply_recipe();
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_EQ(*mode, "wal");

    EXPECT_EQ(count(*conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(*conn, "PRAGMA busy_timeout"), 5000);

    // The journal mode is a property of the file: a second plain connection
    // sees it.
    auto other = Connection::open(path);
    ASSERT_TRUE(other);
    auto other_mode = other->query_one("PRAGMA journal_mode", [](const Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(other_mode && other_mode->has_value());
    EXPECT_EQ(**other_mode, "wal");

    ASSERT_TRUE(conn->exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                           "CREATE TABLE child(parent_id INTEGER NOT NULL REFERENCES parent(id));"
                           "INSERT INTO parent VALUES (1);"));
    EXPECT_TRUE(conn->execute("INSERT INTO child VALUES (?1)", 1));
    // Writes go to the write-ahead log beside the database.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    auto orphan = conn->execute("INSERT INTO child VALUES (?1)", 2);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

    // The journal mode reported is the one SQLite actually set.
    auto memory = Connection::open(":memory:");
    ASSERT_TRUE(memory);
    auto memory_mode = memory->apply_recipe();
    ASSERT_TRUE(memory_mode) << memory_mode.error();
    EXPECT_EQ(*memory_mode, "memory");
}

TEST_F(SqliteTest, OpenModesAndTheirErrors) {
    const std::string missing = db_path("missing.db");
    for (OpenMode mode : {OpenMode::ReadWrite, OpenMode::ReadOnly}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto conn = Connection::open(missing, {.mode = mode});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), "unable to open database file");
        EXPECT_FALSE(std::filesystem::exists(missing));
    }

    const std::string path = db_path();
    {
        auto conn = open_with_recipe(path);
        ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
    }
    auto read_only = Connection::open(path, {.mode = OpenMode::ReadOnly});
    ASSERT_TRUE(read_only) << read_only.error();
    EXPECT_EQ(count(*read_only, "SELECT count(*) FROM t"), 0);
    auto write = read_only->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "attempt to write a readonly database");

    // URI names are accepted, and their parameters apply.
    auto by_uri = Connection::open("file:" + path + "?mode=ro");
    ASSERT_TRUE(by_uri) << by_uri.error();
    EXPECT_FALSE(by_uri->exec("INSERT INTO t VALUES (1)"));
}

// ---- transactions and savepoints -------------------------------------------

TEST_F(SqliteTest, TransactionCommitsOrRollsBackOnDestruction) {
    const std::string path = db_path();
    auto conn = open_with_recipe(path);
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
    {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx) << tx.error();
        EXPECT_FALSE(conn.is_autocommit());
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", 1));
        // Not committed: the destructor rolls back.
    }
    EXPECT_TRUE(conn.is_autocommit());
    EXPECT_EQ(count(conn, "SELECT count(*) FROM t"), 0);

    {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx) << tx.error();
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", 2));
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_FALSE(tx->is_open());
        auto again = tx->commit();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "the transaction is already finished");
    }
    auto reader = open_with_recipe(path);
    EXPECT_EQ(count(reader, "SELECT count(*) FROM t"), 1);

    // BEGIN inside an open transaction is SQLite's error, passed on.
    auto outer = Transaction::begin(conn);
    ASSERT_TRUE(outer);
    auto nested = Transaction::begin(conn);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
}

TEST_F(SqliteTest, BeginImmediateFailsWithDatabaseIsLockedWhileAnotherConnectionWrites) {
    const std::string path = db_path();
    auto writer = open_with_recipe(path);
    ASSERT_TRUE(writer.exec("CREATE TABLE t(x)"));
    auto waiter = open_with_recipe(path);
    // A short wait keeps the test quick; the outcome does not depend on it.
    ASSERT_TRUE(waiter.set_busy_timeout(20));

    auto held = Transaction::begin(writer);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (?1)", 1));

    auto blocked = Transaction::begin(waiter);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "database is locked");
    EXPECT_TRUE(waiter.is_autocommit());
    // Readers are not blocked in WAL mode and see only committed rows.
    EXPECT_EQ(count(waiter, "SELECT count(*) FROM t"), 0);

    ASSERT_TRUE(held->commit());
    auto next = Transaction::begin(waiter);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(count(waiter, "SELECT count(*) FROM t"), 1);
}

class DeferredForeignKeyTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        m_conn.emplace(open_with_recipe(db_path()));
        ASSERT_TRUE(m_conn->exec(
            "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
            "CREATE TABLE child(parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TABLE log(x);"));
    }
    std::optional<Connection> m_conn;
};

TEST_F(DeferredForeignKeyTest, FailedCommitRollsBackAndReportsSqliteText) {
    Connection& conn = *m_conn;
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(conn.execute("INSERT INTO log VALUES (?1)", "kept only with the child"));
    // Deferred: the orphan is accepted now and checked at COMMIT.
    ASSERT_TRUE(conn.execute("INSERT INTO child VALUES (?1)", 42));

    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "FOREIGN KEY constraint failed");
    // COMMIT's failure leaves SQLite's transaction open; it must have been
    // rolled back rather than left pending for the next statement to commit.
    EXPECT_TRUE(conn.is_autocommit());
    EXPECT_FALSE(tx->is_open());
    EXPECT_EQ(count(conn, "SELECT count(*) FROM child"), 0);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM log"), 0);

    // The connection is usable afterwards.
    auto next = Transaction::begin(conn);
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(conn.execute("INSERT INTO parent VALUES (?1)", 42));
    ASSERT_TRUE(conn.execute("INSERT INTO child VALUES (?1)", 42));
    ASSERT_TRUE(next->commit());
    EXPECT_EQ(count(conn, "SELECT count(*) FROM child"), 1);
}

TEST_F(DeferredForeignKeyTest, FailedReleaseOfAnOutermostSavepointRollsBack) {
    Connection& conn = *m_conn;
    auto sp = Savepoint::begin(conn);
    ASSERT_TRUE(sp) << sp.error();
    ASSERT_TRUE(conn.execute("INSERT INTO child VALUES (?1)", 7));
    auto released = sp->release();
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(conn.is_autocommit());
    EXPECT_EQ(count(conn, "SELECT count(*) FROM child"), 0);
}

TEST_F(SqliteTest, SavepointRollbackKeepsTheOuterWork) {
    auto conn = open_with_recipe(db_path());
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x TEXT)"));

    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "outer"));
    {
        auto undone = Savepoint::begin(conn);
        ASSERT_TRUE(undone) << undone.error();
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "rolled back"));
        auto nested = Savepoint::begin(conn);
        ASSERT_TRUE(nested) << nested.error();
        EXPECT_NE(nested->name(), undone->name());
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "inner of rolled back"));
        ASSERT_TRUE(nested->release());
        ASSERT_TRUE(undone->rollback());
        EXPECT_FALSE(undone->is_open());
    }
    {
        auto dropped = Savepoint::begin(conn);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "dropped by the destructor"));
    }
    {
        auto kept = Savepoint::begin(conn);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "released"));
        ASSERT_TRUE(kept->release());
    }
    // Still inside the outer transaction.
    EXPECT_FALSE(conn.is_autocommit());
    ASSERT_TRUE(tx->commit());

    auto rows = conn.query_all("SELECT x FROM t ORDER BY rowid", [](const Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::string>{"outer", "released"}));
}

// ---- the compiled-in SQLite --------------------------------------------------

// ---- kept connections ------------------------------------------------------

const KeptRecipe KEPT{.open = {}, .options = {}, .setup_sql = "PRAGMA secure_delete = ON"};

// Runs `sql` on a connection of its own in a child process, which commits
// and exits: another process's write.
void commit_in_another_process(const std::string& path, const char* sql) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = Connection::open(path);
        const bool ok = db && db->apply_recipe() && db->exec(sql);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A dropped connection is handed out again for the same file and recipe, with
// its settings, and every read on it sees what another process committed
// since.
TEST_F(SqliteTest, AKeptConnectionIsReusedAndSeesAnotherProcessesCommits) {
    const std::string path = db_path("kept.db");
    std::uint64_t serial = 0;
    {
        auto db = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(db) << db.error();
        EXPECT_FALSE(db->reused());
        serial = db->serial();
        ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
    }
    commit_in_another_process(path, "INSERT INTO t VALUES (2)");
    {
        auto db = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(db) << db.error();
        EXPECT_TRUE(db->reused());
        EXPECT_EQ(db->serial(), serial);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 2);
        EXPECT_EQ(count(*db, "PRAGMA secure_delete"), 1);
        EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
        auto mode = db->query_one("PRAGMA journal_mode", [](const Statement& s) { return s.column_text(0); });
        ASSERT_TRUE(mode && *mode);
        EXPECT_EQ(**mode, "wal");
        // Two at once: the second is a connection of its own.
        auto second = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(second) << second.error();
        EXPECT_NE(second->serial(), serial);
        // A schema change by another process is seen as well.
        commit_in_another_process(path, "CREATE TABLE u (w TEXT); INSERT INTO u VALUES ('x')");
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM u"), 1);
    }
    // Another recipe never gets it.
    auto other = Connection::open_kept(path, KeptRecipe{});
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->serial(), serial);
    EXPECT_EQ(count(*other, "PRAGMA secure_delete"), 0);
}

// A connection that is not quiet or not as it was made when dropped is closed,
// not kept; one whose file was removed or replaced is not handed out again.
TEST_F(SqliteTest, AKeptConnectionIsReusedOnlyWhenQuietAndOnItsOwnFile) {
    struct Case {
        const char* what;
        std::function<void(Connection&, std::optional<Statement>&)> leave;
        std::function<void(const std::string& path)> after_drop;
        bool reused;
    };
    const Case cases[] = {
        {"quiet", [](Connection&, std::optional<Statement>&) {}, [](const std::string&) {}, true},
        {"transaction left open", [](Connection& db, std::optional<Statement>&) { ASSERT_TRUE(db.exec("BEGIN")); },
         [](const std::string&) {}, false},
        {"statements cached",
         [](Connection& db, std::optional<Statement>&) { ASSERT_TRUE(db.execute_cached("INSERT INTO t VALUES (?1)", 1)); },
         [](const std::string&) {}, true},
        {"statement still alive",
         [](Connection& db, std::optional<Statement>& kept) { kept.emplace(db.prepare("SELECT 1").value()); },
         [](const std::string&) {}, false},
        {"temporary table left",
         [](Connection& db, std::optional<Statement>&) { ASSERT_TRUE(db.exec("CREATE TEMP TABLE scratch (x)")); },
         [](const std::string&) {}, false},
        {"foreign keys turned off",
         [](Connection& db, std::optional<Statement>&) { ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF")); },
         [](const std::string&) {}, false},
        {"file removed", [](Connection&, std::optional<Statement>&) {},
         [](const std::string& path) {
             for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
         },
         false},
        {"file replaced", [](Connection&, std::optional<Statement>&) {},
         [](const std::string& path) {
             // Another file with the same schema takes the name, as a
             // restore would put it there.
             {
                 auto fresh = Connection::open(path + ".new");
                 ASSERT_TRUE(fresh && fresh->exec("CREATE TABLE t (v INTEGER)"));
             }
             for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path + suffix);
             std::filesystem::rename(path + ".new", path);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = db_path(("quiet-" + std::to_string(n++) + ".db").c_str());
        std::uint64_t serial = 0;
        std::optional<Statement> statement;
        {
            auto db = Connection::open_kept(path, KEPT);
            ASSERT_TRUE(db) << db.error();
            serial = db->serial();
            ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
            c.leave(*db, statement);
        }
        statement.reset();
        c.after_drop(path);
        auto again = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->reused(), c.reused);
        EXPECT_EQ(again->serial() == serial, c.reused);
        // Whatever happened, the connection handed out is usable and on the
        // file the path names now.
        EXPECT_TRUE(again->is_autocommit());
        EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM temp.sqlite_schema"), 0);
        EXPECT_EQ(count(*again, "PRAGMA foreign_keys"), 1);
        const bool removed = std::string_view(c.what) == "file removed";
        EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 't'"), removed ? 0 : 1);
    }
}

// A kept connection comes back with the statements its users kept, each
// reset and holding no value bound; they read what other processes committed
// and changed in the schema meanwhile. The statements a connection keeps are
// bounded, the least recently used going first, and one still running when
// the bound is met runs on untouched.
TEST_F(SqliteTest, AKeptConnectionKeepsItsStatementsWhileIdleAndTheyReadTheFileAsItIsNow) {
    const std::string path = db_path("kept-statements.db");
    constexpr std::string_view by_id = "SELECT v FROM t WHERE id = ?1";
    const auto text = [](const Statement& s) { return s.column_text(0); };
    std::uint64_t serial = 0;
    {
        auto db = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(db) << db.error();
        serial = db->serial();
        ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
        ASSERT_TRUE(db->execute_cached("INSERT INTO t (id, v) VALUES (?1, ?2)", 1, "secret-one"));
        EXPECT_EQ(db->query_one_cached(by_id, text, 1).value(), std::optional<std::string>("secret-one"));
    }
    commit_in_another_process(path, "DROP TABLE t; CREATE TABLE t (id INTEGER PRIMARY KEY, w INTEGER, v TEXT); "
                                    "INSERT INTO t (id, w, v) VALUES (1, 7, 'rewritten')");
    {
        auto db = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->reused());
        ASSERT_EQ(db->serial(), serial);
        // Both kept statements and the keeping check's own are there,
        // nothing bound to any.
        const auto kept = expanded_statements(*db);
        EXPECT_EQ(kept.size(), 3u);
        for (const std::string& statement : kept) EXPECT_EQ(statement.find("secret"), std::string::npos) << statement;
        EXPECT_EQ(db->query_one_cached(by_id, text, 1).value(), std::optional<std::string>("rewritten"));
        ASSERT_TRUE(db->execute_cached("INSERT INTO t (id, v) VALUES (?1, ?2)", 2, "two"));
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t WHERE w IS NULL"), 1);
        EXPECT_EQ(live_statements(*db), 3u);

        // At the bound, a new text takes the place of the least recently
        // used one: the text used all along stays, the first filler goes.
        for (std::size_t i = 0; i < Connection::CACHED_STATEMENTS; ++i) {
            auto n = db->query_one_cached("SELECT " + std::to_string(i),
                                          [](const Statement& s) { return s.column_int64(0); });
            ASSERT_TRUE(n && *n);
            EXPECT_EQ(**n, static_cast<std::int64_t>(i));
            EXPECT_EQ(db->query_one_cached(by_id, text, 2).value(), std::optional<std::string>("two"));
        }
        const auto texts = expanded_statements(*db);
        EXPECT_EQ(texts.size(), Connection::CACHED_STATEMENTS);
        const auto holds = [&](std::string_view wanted) {
            return std::find(texts.begin(), texts.end(), wanted) != texts.end();
        };
        EXPECT_TRUE(holds("SELECT v FROM t WHERE id = NULL"));
        EXPECT_TRUE(holds("SELECT " + std::to_string(Connection::CACHED_STATEMENTS - 1)));
        EXPECT_FALSE(holds("SELECT 0"));
        // New texts asked for from inside a row mapping, until the running
        // statement is the least recently used: it is not the one to go.
        auto nested = db->query_all_cached("SELECT v FROM t ORDER BY id", [&](const Statement& s) {
            std::string inner;
            for (std::size_t i = 0; i <= Connection::CACHED_STATEMENTS; ++i) {
                auto n = db->query_one_cached("SELECT 'inner', " + std::to_string(i), text);
                if (n && *n) inner = **n;
            }
            return s.column_text(0) + "/" + inner;
        });
        EXPECT_EQ(nested.value(), (std::vector<std::string>{"rewritten/inner", "two/inner"}));
        EXPECT_EQ(live_statements(*db), Connection::CACHED_STATEMENTS);
    }
    // Still quiet with a full set of kept statements: kept again.
    auto again = Connection::open_kept(path, KEPT);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->serial(), serial);
    EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM t"), 2);
}

// Only a bounded number of idle connections is kept: older ones are closed.
TEST_F(SqliteTest, KeptConnectionsAreBounded) {
    const std::string path = db_path("bounded.db");
    std::vector<Connection> open;
    for (std::size_t i = 0; i < KEPT_PER_RECIPE + 2; ++i) {
        auto db = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(db) << db.error();
        open.push_back(std::move(*db));
    }
    std::vector<std::uint64_t> serials;
    for (const Connection& db : open) serials.push_back(db.serial());
    open.clear();  // dropped in order: the first ones are the oldest idle
    std::vector<Connection> again;
    std::size_t reused = 0;
    for (std::size_t i = 0; i < KEPT_PER_RECIPE + 2; ++i) {
        auto db = Connection::open_kept(path, KEPT);
        ASSERT_TRUE(db) << db.error();
        if (db->reused()) ++reused;
        again.push_back(std::move(*db));
    }
    EXPECT_EQ(reused, KEPT_PER_RECIPE);
}

// close_kept closes the idle connections of one file, whatever their recipe,
// and leaves other files' and the ones in use alone; a connection in use is
// kept again once dropped.
TEST_F(SqliteTest, CloseKeptClosesOnlyTheIdleConnectionsOfItsFile) {
    const std::string path = db_path("closed.db");
    const std::string other_path = db_path("closed-other.db");
    {
        auto a = Connection::open_kept(path, KEPT);
        auto b = Connection::open_kept(path, KeptRecipe{});
        auto c = Connection::open_kept(other_path, KEPT);
        ASSERT_TRUE(a && b && c);
    }
    auto in_use = Connection::open_kept(path, KEPT);
    ASSERT_TRUE(in_use) << in_use.error();
    ASSERT_TRUE(in_use->reused());
    const std::uint64_t in_use_serial = in_use->serial();
    ASSERT_EQ(test::descriptors_on(path), 2);

    // The idle one of the other recipe goes; the one in use stays open.
    // (SQLite holds the closed one's descriptor until the last connection
    // of this process to the file closes, so only the end counts them.)
    EXPECT_EQ(close_kept(path), 1u);
    EXPECT_EQ(close_kept(path), 0u);
    auto fresh = Connection::open_kept(path, KeptRecipe{});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(fresh->reused());
    fresh = Connection::open(":memory:").value();

    in_use = Connection::open(":memory:").value();  // the kept one is dropped and kept again
    auto back = Connection::open_kept(path, KEPT);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->reused());
    EXPECT_EQ(back->serial(), in_use_serial);
    back = Connection::open(":memory:").value();
    EXPECT_EQ(close_kept(path), 2u);
    EXPECT_EQ(test::descriptors_on(path), 0);

    // A path that only starts like another file's is a file of its own.
    EXPECT_EQ(close_kept(db_path("closed")), 0u);
    auto other = Connection::open_kept(other_path, KEPT);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->reused());
}

TEST_F(SqliteTest, CompiledInSqliteHasFts5ContentlessDeleteAndJson) {
    auto conn = open_with_recipe(db_path());
    auto text = [&](const char* sql) {
        auto value = conn.query_one(sql, [](const Statement& s) { return s.column_text(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error();
        return value && *value ? **value : std::string("<no row>");
    };

    const std::string version = text("SELECT sqlite_version()");
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(version.c_str(), "%d.%d", &major, &minor), 2) << version;
    EXPECT_TRUE(major > 3 || (major == 3 && minor >= 43)) << version;

    ASSERT_TRUE(conn.exec("CREATE VIRTUAL TABLE notes USING fts5(body, content='', contentless_delete=1)"));
    ASSERT_TRUE(conn.execute("INSERT INTO notes(rowid, body) VALUES (?1, ?2), (?3, ?4)", 1, "alpha beta", 2,
                             "beta gamma"));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM notes WHERE notes MATCH 'beta'"), 2);
    ASSERT_TRUE(conn.execute("DELETE FROM notes WHERE rowid = ?1", 1));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM notes WHERE notes MATCH 'beta'"), 1);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM notes WHERE notes MATCH 'alpha'"), 0);

    EXPECT_EQ(text(R"(SELECT json_extract('{"a":[1,{"b":"c"}]}', '$.a[1].b'))"), "c");
    EXPECT_EQ(text(R"(SELECT json_object('k', 1, 'l', json('[2]')))"), R"({"k":1,"l":[2]})");
    EXPECT_EQ(text(R"(SELECT '{"k":"v"}' ->> '$.k')"), "v");
}


// ---- files on disk ---------------------------------------------------------

std::uintmax_t file_bytes(const std::string& path) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    return error ? 0 : bytes;
}

// The regression: system/talix.db, its -wal and its -shm were created 0644
// (SQLite's default less the usual umask), readable by every local user.
TEST_F(SqliteTest, NewDatabaseFilesAndTheirLogsAreOwnerOnly) {
    const mode_t saved = ::umask(022);
    {
        Connection conn = open_with_recipe(db_path());
        ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            struct stat info {};
            ASSERT_EQ(::stat((db_path() + suffix).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
    ::umask(saved);
}

// Regression: a start on a full disk could not even read a database whose
// connections had all closed before (the program's last run): the last
// close deleted the log's shared-memory index, and the next first open must
// allocate its blocks again, which a disk with no free block cannot ("disk
// I/O error"). The index is kept with its blocks, which the open takes
// back; the log itself is still emptied at the last close.
TEST_F(SqliteTest, ADatabaseClosedBeforeTheDiskFilledIsReadOnTheFullDisk) {
    if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
    std::optional<talix::test::SmallDisk> disk;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(database_on_a_small_disk(disk, path));
    EXPECT_EQ(file_bytes(path + "-wal"), 0u);
    EXPECT_GE(file_bytes(path + "-shm"), 32768u);
    ASSERT_TRUE(disk->fill());
    ASSERT_LT(disk->free_bytes(), 4096u);
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        auto conn = Connection::open(path);
        ASSERT_TRUE(conn) << conn.error();
        auto mode = conn->apply_recipe();
        ASSERT_TRUE(mode) << mode.error();
        EXPECT_EQ(*mode, "wal");
        EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM t"), 1);
    }
}

// Regression: the first open in a process empties the kept shared-memory
// index and grows it again page by page; another program writing to the
// full disk takes the freed blocks first, and the open failed with SQLite's
// bare "disk I/O error", which callers could not tell from a damaged disk.
// It names the missing index (a full disk), in every one of 40 first opens
// with another writer taking every freed block; once that writer stops and
// room is back, the next open reads as before.
TEST_F(SqliteTest, AFirstOpenWhoseIndexFindsNoRoomSaysSo) {
    if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
    std::optional<talix::test::SmallDisk> disk;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(database_on_a_small_disk(disk, path));
    ASSERT_TRUE(disk->fill());
    auto first_open = [&]() -> Result<std::int64_t> {
        Connection conn = TRY(Connection::open(path));
        TRY(conn.apply_recipe());
        auto n = TRY(conn.query_one("SELECT COUNT(*) FROM t", [](const Statement& s) { return s.column_int64(0); }));
        return n.value_or(-1);
    };
    {
        talix::test::BlockTaker taker(*disk);
        int refused = 0;
        for (int open = 0; open < 40; ++open) {
            SCOPED_TRACE(open);
            auto read = first_open();
            if (read) {
                EXPECT_EQ(*read, 1);
                continue;
            }
            ++refused;
            EXPECT_TRUE(missing_index_file(read.error())) << read.error();
            EXPECT_TRUE(files::names_full_disk(read.error())) << read.error();
        }
        RecordProperty("refused", refused);
    }
    ASSERT_TRUE(disk->release());
    auto read = first_open();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 1);
}

// The regression: an import of 300 notes left a 44 MB log beside the memory
// database, still there after a restart. A commit that leaves a large log
// checkpoints it with TRUNCATE; small commits keep the log as SQLite's own
// automatic checkpoint does; every connection has a journal size limit.
TEST_F(SqliteTest, ALargeCommitLeavesNoLogBehindAndSmallOnesKeepItsUsualSize) {
    Connection conn = open_with_recipe(db_path());
    EXPECT_EQ(count(conn, "PRAGMA journal_size_limit"), 4194304);
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x BLOB)"));
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (zeroblob(4000))"));
    const auto small = file_bytes(db_path() + "-wal");
    EXPECT_GT(small, 0u);

    // About 20 MiB in one transaction, as a bulk import writes.
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (randomblob(4000))"));
    ASSERT_GT(file_bytes(db_path() + "-wal"), std::uintmax_t{LARGE_WRITE_PAGES} * 4096);
    ASSERT_TRUE(conn.exec("COMMIT"));
    EXPECT_EQ(file_bytes(db_path() + "-wal"), 0u);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM t"), 5001);

    // A reader on an older snapshot holds the truncation off (without the
    // commit waiting for it); the data is committed all the same, and the
    // next large commit after the reader let go truncates the log.
    Connection reader = open_with_recipe(db_path());
    ASSERT_TRUE(reader.exec("BEGIN"));
    EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 5001);
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (randomblob(4000))"));
    ASSERT_TRUE(conn.exec("COMMIT"));
    EXPECT_GT(file_bytes(db_path() + "-wal"), 0u);
    ASSERT_TRUE(reader.exec("COMMIT"));
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (randomblob(4000))"));
    ASSERT_TRUE(conn.exec("COMMIT"));
    EXPECT_EQ(file_bytes(db_path() + "-wal"), 0u);
    EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 11001);
}

// Within a DeferredCheckpoints scope a large commit leaves its log as it is
// (the request answers first); when the scope ends the log's pages go back to
// the database file, even after the committing connection has closed. A
// scope on one thread leaves another thread's commits alone: those
// checkpoint right after themselves and truncate the log.
TEST_F(SqliteTest, DeferredCheckpointsRunWhenTheirScopeEndsAndOnlyOnTheirThread) {
    const auto large_commit = [](Connection& conn) {
        ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (randomblob(4000))"));
        ASSERT_TRUE(conn.exec("COMMIT"));
    };
    {
        Connection setup = open_with_recipe(db_path());
        ASSERT_TRUE(setup.exec("CREATE TABLE t(x BLOB)"));
    }
    Connection reader = open_with_recipe(db_path());
    {
        const DeferredCheckpoints after_reply;
        {
            Connection conn = open_with_recipe(db_path());
            large_commit(conn);
        }
        EXPECT_GT(file_bytes(db_path() + "-wal"), std::uintmax_t{LARGE_WRITE_PAGES} * 4096);
        // Another thread's commit checkpoints right after itself.
        std::thread other([this, &large_commit] {
            Connection conn = open_with_recipe(db_path());
            large_commit(conn);
            EXPECT_EQ(file_bytes(db_path() + "-wal"), 0u);
        });
        other.join();
        {
            Connection conn = open_with_recipe(db_path());
            large_commit(conn);
        }
        EXPECT_GT(file_bytes(db_path() + "-wal"), std::uintmax_t{LARGE_WRITE_PAGES} * 4096);
    }
    EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 9000);
    // The database file alone, without its log, holds every row.
    const std::string alone = db_path("alone.db");
    std::filesystem::copy_file(db_path(), alone);
    Connection copy = open_with_recipe(alone);
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM t"), 9000);
}

// The checkpoint deferred past a reply leaves the writer's page cache whole:
// the writer reads what it wrote without reading a page again, and its next
// large commit starts the log over instead of growing it. Were the log
// truncated from the checkpoint's own connection, the writer would find the
// log started over under it and drop every page it held.
TEST_F(SqliteTest, ADeferredCheckpointKeepsTheWritersCacheAndTheLogStartsOver) {
    Connection writer = open_with_recipe(db_path());
    ASSERT_TRUE(writer.exec("PRAGMA cache_size = -65536; CREATE TABLE t(x BLOB)"));
    const auto large_commit = [&] {
        const DeferredCheckpoints after_reply;
        ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (randomblob(4000))"));
        ASSERT_TRUE(writer.exec("COMMIT"));
    };
    const auto pages_read = [&] {
        int now = 0, high = 0;
        EXPECT_EQ(sqlite3_db_status(writer.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1), SQLITE_OK);
        return now;
    };
    large_commit();
    const auto one_write = file_bytes(db_path() + "-wal");
    EXPECT_GT(one_write, std::uintmax_t{LARGE_WRITE_PAGES} * 4096);
    (void)pages_read();
    EXPECT_EQ(count(writer, "SELECT SUM(LENGTH(x)) FROM t"), 3000 * 4000);
    EXPECT_EQ(pages_read(), 0);

    large_commit();
    EXPECT_LT(file_bytes(db_path() + "-wal"), one_write + one_write / 2);
    (void)pages_read();
    EXPECT_EQ(count(writer, "SELECT SUM(LENGTH(x)) FROM t"), 6000 * 4000);
    EXPECT_EQ(pages_read(), 0);
    Connection other = open_with_recipe(db_path());
    EXPECT_EQ(count(other, "SELECT COUNT(*) FROM t"), 6000);
}

// A writer killed (SIGKILL) after its deferred checkpoint stopped half way
// (a reader's snapshot held the pages after it in the log) and before any
// later commit started the log over: the database opens whole, with both
// commits.
TEST_F(SqliteTest, AWriterKilledWithItsLogHalfCopiedBackLeavesTheDatabaseWhole) {
    {
        Connection setup = open_with_recipe(db_path());
        ASSERT_TRUE(setup.exec("CREATE TABLE t(x BLOB)"));
    }
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto say = [&](char c) { return ::write(to_parent[1], &c, 1) == 1; };
        const auto large_commit = [](Connection& conn) {
            if (!conn.exec("BEGIN IMMEDIATE")) return false;
            for (int i = 0; i < 3000; ++i)
                if (!conn.execute("INSERT INTO t VALUES (randomblob(4000))")) return false;
            return static_cast<bool>(conn.exec("COMMIT"));
        };
        auto conn = Connection::open(db_path());
        if (!conn || !conn->apply_recipe()) ::_exit(1);
        {
            const DeferredCheckpoints after_reply;
            if (!large_commit(*conn) || !say('1')) ::_exit(1);
            char go = 0;
            if (::read(to_child[0], &go, 1) != 1 || !large_commit(*conn)) ::_exit(1);
        }
        if (!say('2')) ::_exit(1);
        for (;;) ::pause();
    }
    char heard = 0;
    ASSERT_EQ(::read(to_parent[0], &heard, 1), 1);
    ASSERT_EQ(heard, '1');
    // A snapshot of the first commit, held while the second commits and the
    // deferred checkpoint runs.
    Connection reader = open_with_recipe(db_path());
    ASSERT_TRUE(reader.exec("BEGIN"));
    EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 3000);
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    ASSERT_EQ(::read(to_parent[0], &heard, 1), 1);
    EXPECT_EQ(heard, '2');
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (const int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
    ASSERT_TRUE(reader.exec("COMMIT"));

    // The checkpoint ran as far as the reader let it: most of the first
    // commit's pages are in the database file, the second commit's only in
    // the log.
    EXPECT_GT(file_bytes(db_path()), std::uintmax_t{2000} * 4096);
    EXPECT_GT(file_bytes(db_path() + "-wal"), std::uintmax_t{2 * LARGE_WRITE_PAGES} * 4096);
    Connection after = open_with_recipe(db_path());
    EXPECT_EQ(count(after, "SELECT COUNT(*) FROM t"), 6000);
    auto check = after.query_one("PRAGMA integrity_check", [](const Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(check && *check);
    EXPECT_EQ(**check, "ok");
}

// A file's commit mark moves with every commit to it, through any
// connection of this process or through another process, and with nothing
// else: reads, a rolled-back write, a write that changes nothing and
// commits to another file leave it as it was.
TEST_F(SqliteTest, ACommitMarkMovesWithEveryCommitToItsFileAndNothingElse) {
    const std::string path = db_path("marked.db");
    const std::string other_path = db_path("other.db");
    Connection watch = open_with_recipe(path);
    Connection writer = open_with_recipe(path);
    Connection other = open_with_recipe(other_path);
    ASSERT_TRUE(writer.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(other.exec("CREATE TABLE t (v INTEGER)"));
    const std::string name = watch.main_file_name();
    EXPECT_EQ(name, std::filesystem::canonical(path).string());
    EXPECT_EQ(writer.main_file_name(), name);
    struct Case {
        const char* what;
        std::function<void()> step;
        bool moves;
    };
    const Case cases[] = {
        {"a read on another connection", [&] { EXPECT_EQ(count(writer, "SELECT COUNT(*) FROM t"), 1); }, false},
        {"a read on the watching connection", [&] { EXPECT_EQ(count(watch, "SELECT COUNT(*) FROM t"), 1); }, false},
        {"a commit on another connection", [&] { ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (2)")); }, true},
        {"a commit on the watching connection", [&] { ASSERT_TRUE(watch.exec("INSERT INTO t VALUES (3)")); }, true},
        {"a rolled-back write",
         [&] { ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (4); ROLLBACK")); }, false},
        {"a transaction that changes nothing", [&] { ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; COMMIT")); }, false},
        {"a commit to another file", [&] { ASSERT_TRUE(other.exec("INSERT INTO t VALUES (5)")); }, false},
        {"a commit from another process", [&] { commit_in_another_process(path, "INSERT INTO t VALUES (6)"); },
         true},
        {"a schema change from another process",
         [&] { commit_in_another_process(path, "CREATE TABLE u (w TEXT)"); }, true},
        {"a larger commit, checkpointed",
         [&] {
             ASSERT_TRUE(writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                     "INSERT INTO t SELECT i FROM n"));
             ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(PASSIVE)"));
         },
         true},
        // The log starts again from its first frame, within its old size, and
        // its time is put back: only the count tells.
        {"a commit that leaves its log's size and time as they were",
         [&] {
             const std::string log = path + "-wal";
             struct stat was {};
             ASSERT_EQ(::stat(log.c_str(), &was), 0);
             ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (7)"));
             struct stat now {};
             ASSERT_EQ(::stat(log.c_str(), &now), 0);
             ASSERT_EQ(now.st_size, was.st_size) << "the log did not start again";
             const timespec times[2] = {was.st_atim, was.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommitMark before = commit_mark(name);
        c.step();
        if (HasFatalFailure()) return;
        EXPECT_EQ(commit_mark(name) != before, c.moves);
    }
    auto memory = Connection::open(":memory:");
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_EQ(memory->main_file_name(), "");
}

}  // namespace sqlite_test
}  // namespace talix::storage
