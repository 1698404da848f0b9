// The shared workspace database on real files in a temporary workspace: the
// connection recipe, where the file lives, the core tables, ensure_column and
// receipts written into the real `receipts` table.
#include "workspace/database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "workspace/core_schema.h"
#include "common/ids.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::workspace {
namespace database_test {

namespace fs = std::filesystem;

test::TempDir make_temp_dir() {
    auto dir = test::TempDir::create("talix-database");
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

// One value read by a single-row query, as text; the error text on failure.
std::string read_text(storage::Connection& db, const std::string& sql) {
    auto value = db.query_one(sql, [](const storage::Statement& row) { return row.column_text(0); });
    if (!value) return "error: " + value.error();
    return value->value_or("<no row>");
}

std::vector<std::string> table_names(storage::Connection& db) {
    auto names = db.query_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid",
                              [](const storage::Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(names.has_value()) << names.error();
    return names.value_or(std::vector<std::string>{});
}

// Each column as "<name> <type>[ NOT NULL][ DEFAULT <default>][ PK<n>]".
std::vector<std::string> columns_of(storage::Connection& db, const std::string& table) {
    auto columns = db.query_all("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                                [](const storage::Statement& row) {
                                    std::string text = row.column_text(0) + " " + row.column_text(1);
                                    if (row.column_int64(2) != 0) text += " NOT NULL";
                                    if (!row.is_null(3)) text += " DEFAULT " + row.column_text(3);
                                    if (row.column_int64(4) != 0) text += " PK" + std::to_string(row.column_int64(4));
                                    return text;
                                },
                                table);
    EXPECT_TRUE(columns.has_value()) << columns.error();
    return columns.value_or(std::vector<std::string>{});
}

// ---- open_database ----------------------------------------------------------

// A workspace root whose system folder exists, as the initialisation leaves it.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::create_directories(m_temp.path() / "ws" / "system")); }

    fs::path root() const { return m_temp.path() / "ws"; }

    test::TempDir m_temp = make_temp_dir();
};

TEST_F(WorkspaceTest, OpensSystemTalixDbWithTheConnectionRecipe) {
    auto db = open_database(root());
    ASSERT_TRUE(db.has_value()) << db.error();

    EXPECT_EQ(database_path(root()), root() / "system" / "talix.db");
    EXPECT_TRUE(fs::is_regular_file(root() / "system" / "talix.db"));
    EXPECT_EQ(read_text(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(read_text(*db, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(read_text(*db, "PRAGMA journal_mode"), "wal");

    // Foreign keys are enforced, not only reported as on.
    ASSERT_TRUE(db->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                         "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id))")
                    .has_value());
    auto orphan = db->exec("INSERT INTO child VALUES (7)");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST_F(WorkspaceTest, EachOpenIsANewConnectionThatSeesTheOthersCommittedWrites) {
    auto writer = open_database(root());
    auto reader = open_database(root());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_NE(writer->handle(), reader->handle());
    ASSERT_TRUE(create_core_tables(*writer).has_value());

    {
        auto tx = storage::Transaction::begin(*writer);
        ASSERT_TRUE(tx.has_value()) << tx.error();
        ASSERT_TRUE(insert_receipt(*writer, Receipt{"receipt-1", "t", "a", "g", "r", "p"}).has_value());
        // Not yet committed: the other connection reads the earlier state
        // without waiting for the writer's lock.
        EXPECT_EQ(read_text(*reader, "SELECT count(*) FROM receipts"), "0");
        ASSERT_TRUE(tx->commit().has_value());
    }
    EXPECT_EQ(read_text(*reader, "SELECT id FROM receipts"), "receipt-1");
    EXPECT_TRUE(fs::exists(root() / "system" / "talix.db-wal"));

    // And the other way round.
    ASSERT_TRUE(insert_receipt(*reader, Receipt{"receipt-2", "t", "a", "g", "r", "p"}).has_value());
    EXPECT_EQ(read_text(*writer, "SELECT group_concat(id, ',') FROM (SELECT id FROM receipts ORDER BY id)"),
              "receipt-1,receipt-2");
}

TEST(OpenDatabase, FailuresGiveSqliteTextAndCreateNoFolder) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& root);
        const char* error;
    };
    const Case cases[] = {
        {"root without a system folder", [](const fs::path& root) { fs::create_directories(root); },
         "unable to open database file"},
        {"root missing", [](const fs::path&) {}, "unable to open database file"},
        {"not a database file",
         [](const fs::path& root) {
             fs::create_directories(root / "system");
             std::FILE* file = std::fopen((root / "system" / "talix.db").c_str(), "wb");
             ASSERT_NE(file, nullptr);
             const std::string junk(4096, 'x');
             std::fwrite(junk.data(), 1, junk.size(), file);
             std::fclose(file);
         },
         "file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp = make_temp_dir();
        const fs::path root = temp.path() / "ws";
        c.prepare(root);
        const bool had_system = fs::exists(root / "system");

        auto db = open_database(root);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error(), c.error);
        EXPECT_EQ(fs::exists(root / "system"), had_system);
    }
}

// Changes the working directory for one test and restores it afterwards.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& to) : m_saved(fs::current_path()) { fs::current_path(to); }
    ~WorkingDirectory() {
        std::error_code ignored;
        fs::current_path(m_saved, ignored);
    }

private:
    fs::path m_saved;
};

// Regression: with URI names allowed, SQLite read "file:ws/system/talix.db"
// as the URI for "ws/system/talix.db" (a different file), so a relative root
// named "file:ws" did not get its own database.
TEST(OpenDatabase, RelativeRootThatLooksLikeAUriOpensItsOwnFile) {
    test::TempDir temp = make_temp_dir();
    ASSERT_TRUE(fs::create_directories(temp.path() / "file:ws" / "system"));
    ASSERT_TRUE(fs::create_directories(temp.path() / "ws" / "system"));
    WorkingDirectory inside(temp.path());

    auto db = open_database("file:ws");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE probe (x)").has_value());

    EXPECT_TRUE(fs::is_regular_file(temp.path() / "file:ws" / "system" / "talix.db"));
    EXPECT_FALSE(fs::exists(temp.path() / "ws" / "system" / "talix.db"));
}

// ---- core tables --------------------------------------------------------------

// An open workspace database holding the core tables.
class CoreDatabaseTest : public WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        auto db = open_database(root());
        ASSERT_TRUE(db.has_value()) << db.error();
        m_db.emplace(std::move(*db));
        auto created = create_core_tables(*m_db);
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    storage::Connection& db() { return *m_db; }

    std::optional<storage::Connection> m_db;
};

struct TableShape {
    std::string name;
    std::vector<std::string> columns;
};

// The core schema, column by column, as SQLite reports it back.
const std::vector<TableShape>& expected_core_tables() {
    static const std::vector<TableShape> tables = {
        {"machines",
         {"id TEXT PK1", "name TEXT NOT NULL", "role TEXT NOT NULL", "os TEXT NOT NULL",
          "kind TEXT NOT NULL DEFAULT 'ssh'", "ssh_host TEXT", "sudo_credential_id TEXT",
          "sudo_access INTEGER NOT NULL DEFAULT 0", "tags_json TEXT NOT NULL", "status TEXT NOT NULL",
          "updated_at TEXT NOT NULL"}},
        {"agents",
         {"id TEXT PK1", "name TEXT NOT NULL", "runtime TEXT NOT NULL", "host_id TEXT", "role TEXT NOT NULL",
          "soul_path TEXT", "working_directory TEXT", "message_command TEXT", "risk TEXT NOT NULL",
          "status TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"projects",
         {"id TEXT PK1", "name TEXT NOT NULL", "kind TEXT NOT NULL", "source_path TEXT", "source_host TEXT",
          "remote_path TEXT", "url TEXT", "goal_md TEXT", "logo_ref TEXT", "status TEXT NOT NULL",
          "owner_account_ref TEXT", "revision INTEGER NOT NULL DEFAULT 1", "origin_device_id TEXT",
          "source_device_id TEXT", "tombstone INTEGER NOT NULL DEFAULT 0", "updated_at TEXT NOT NULL"}},
        {"dashboards",
         {"id TEXT PK1", "name TEXT NOT NULL", "runtime TEXT NOT NULL", "host_id TEXT", "url TEXT NOT NULL",
          "route_mode TEXT NOT NULL", "source TEXT NOT NULL", "status TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"actions",
         {"id TEXT PK1", "name TEXT NOT NULL", "scope TEXT NOT NULL", "target TEXT NOT NULL", "mode TEXT NOT NULL",
          "risk TEXT NOT NULL", "requires_confirmation INTEGER NOT NULL", "created_at TEXT NOT NULL"}},
        {"receipts",
         {"id TEXT PK1", "timestamp TEXT NOT NULL", "action TEXT NOT NULL", "target TEXT NOT NULL",
          "result TEXT NOT NULL", "proof TEXT NOT NULL"}},
        {"account_state",
         {"id TEXT PK1", "status TEXT NOT NULL", "account_id INTEGER", "email TEXT", "display_name TEXT",
          "access_source TEXT", "session_credential_id TEXT", "message TEXT NOT NULL",
          "signed_in INTEGER NOT NULL", "updated_at TEXT NOT NULL"}},
        {"provider_state",
         {"id TEXT NOT NULL PK2", "configured INTEGER NOT NULL", "provider TEXT NOT NULL", "method TEXT NOT NULL",
          "owner_account_id INTEGER NOT NULL PK1", "credential_ref TEXT", "oauth_auth_url TEXT",
          "oauth_redirect_uri TEXT", "oauth_scopes_json TEXT NOT NULL DEFAULT '[]'", "oauth_error TEXT",
          "status TEXT NOT NULL", "assistant_available INTEGER NOT NULL", "state_revision INTEGER NOT NULL",
          "updated_at TEXT NOT NULL"}},
        {"provider_state_quarantine",
         {"source_key TEXT PK1", "legacy_id TEXT NOT NULL", "owner_account_id INTEGER", "provider TEXT NOT NULL",
          "method TEXT NOT NULL", "credential_ref TEXT", "status TEXT NOT NULL", "source_updated_at TEXT NOT NULL",
          "reason TEXT NOT NULL", "quarantined_at TEXT NOT NULL"}},
        {"provider_cleanup_status",
         {"owner_account_id INTEGER NOT NULL PK1", "credential_ref TEXT NOT NULL PK2", "provider TEXT NOT NULL",
          "status TEXT NOT NULL", "detail TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"account_session_cleanup_status",
         {"owner_account_id INTEGER NOT NULL PK1", "cleanup_ref TEXT NOT NULL PK2", "status TEXT NOT NULL",
          "reason TEXT NOT NULL", "detail TEXT NOT NULL", "attempt_count INTEGER NOT NULL",
          "updated_at TEXT NOT NULL"}},
        {"unbound_account_session_cleanup_status",
         {"cleanup_ref TEXT PK1", "status TEXT NOT NULL", "detail TEXT NOT NULL", "attempt_count INTEGER NOT NULL",
          "updated_at TEXT NOT NULL"}},
        {"memory_vault",
         {"id TEXT PK1", "name TEXT NOT NULL DEFAULT 'TALIX Vault'",
          "connector_kind TEXT NOT NULL DEFAULT 'local_folder'", "machine_id TEXT", "root_path TEXT NOT NULL",
          "status TEXT NOT NULL", "note_count INTEGER NOT NULL", "link_count INTEGER NOT NULL",
          "manifest_path TEXT", "updated_at TEXT NOT NULL", "skipped_note_count INTEGER NOT NULL DEFAULT 0",
          "skipped_notes_json TEXT NOT NULL DEFAULT '[]'"}},
        {"memory_notes",
         {"id TEXT PK1", "title TEXT NOT NULL", "path TEXT NOT NULL", "relative_path TEXT NOT NULL DEFAULT ''",
          "hash TEXT NOT NULL DEFAULT ''", "tags_json TEXT NOT NULL", "links_json TEXT NOT NULL",
          "backlinks_json TEXT NOT NULL DEFAULT '[]'", "frontmatter_json TEXT NOT NULL DEFAULT '[]'",
          "attachments_json TEXT NOT NULL DEFAULT '[]'", "project_refs_json TEXT NOT NULL DEFAULT '[]'",
          "agent_refs_json TEXT NOT NULL DEFAULT '[]'", "source TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"memory_agent_links",
         {"agent_id TEXT PK1", "enabled INTEGER NOT NULL", "access_mode TEXT NOT NULL DEFAULT 'shared_mesh'",
          "scopes_json TEXT NOT NULL DEFAULT '[]'", "updated_at TEXT NOT NULL"}},
    };
    return tables;
}

TEST_F(CoreDatabaseTest, CreatesTheFifteenCoreTablesInOrderWithTheirColumns) {
    std::vector<std::string> expected_names;
    for (const TableShape& table : expected_core_tables()) expected_names.push_back(table.name);
    EXPECT_EQ(table_names(db()), expected_names);

    ASSERT_EQ(core_tables().size(), expected_core_tables().size());
    for (std::size_t i = 0; i < core_tables().size(); ++i) {
        const TableShape& table = expected_core_tables()[i];
        SCOPED_TRACE(table.name);
        EXPECT_EQ(core_tables()[i].name, table.name);
        EXPECT_EQ(columns_of(db(), table.name), table.columns);
    }
}

TEST_F(CoreDatabaseTest, ChecksAndKeysHoldTheRowsTheSchemaPromises) {
    // Runs one INSERT: "" when it succeeds, else SQLite's error text.
    auto insert = [this](const std::string& sql) {
        auto done = db().exec(sql);
        return done ? std::string() : done.error();
    };
    const std::string provider = "INSERT INTO provider_state (id, configured, provider, method, owner_account_id, "
                                 "status, assistant_available, state_revision, updated_at) VALUES ";
    const std::string cleanup = "INSERT INTO provider_cleanup_status VALUES ";
    const std::string session = "INSERT INTO account_session_cleanup_status VALUES ";
    const std::string unbound = "INSERT INTO unbound_account_session_cleanup_status VALUES ";
    struct Case {
        std::string sql;
        std::string error;  // "" when the row is accepted
    };
    const Case cases[] = {
        {provider + "('default', 1, 'openai', 'api_key', 7, 'ready', 1, 1, 't')", ""},
        {provider + "('default', 1, 'openai', 'api_key', 8, 'ready', 1, 3, 't')", ""},
        {provider + "('default', 1, 'openai', 'api_key', 7, 'ready', 1, 2, 't')",
         "UNIQUE constraint failed: provider_state.owner_account_id, provider_state.id"},
        {provider + "('other', 1, 'openai', 'api_key', 9, 'ready', 1, 1, 't')",
         "CHECK constraint failed: id = 'default'"},
        {provider + "('default', 1, 'openai', 'api_key', 0, 'ready', 1, 1, 't')",
         "CHECK constraint failed: typeof(owner_account_id) = 'integer' AND owner_account_id > 0"},
        {provider + "('default', 1, 'openai', 'api_key', 'account.9', 'ready', 1, 1, 't')",
         "CHECK constraint failed: typeof(owner_account_id) = 'integer' AND owner_account_id > 0"},
        {provider + "('default', 1, 'openai', 'api_key', 9, 'ready', 1, 0, 't')",
         "CHECK constraint failed: typeof(state_revision) = 'integer' AND state_revision > 0"},
        {provider + "('default', 1, 'openai', 'api_key', 9, 'ready', 1, 1.5, 't')",
         "CHECK constraint failed: typeof(state_revision) = 'integer' AND state_revision > 0"},
        {cleanup + "(7, 'cred-1', 'openai', 'pending', '', 't')", ""},
        {cleanup + "(7, 'cred-2', 'openai', 'prepared', '', 't')",
         "CHECK constraint failed: status IN ('pending', 'cleaned', 'cleanup_failed')"},
        {cleanup + "(-1, 'cred-3', 'openai', 'cleaned', '', 't')",
         "CHECK constraint failed: typeof(owner_account_id) = 'integer' AND owner_account_id > 0"},
        {session + "(7, 'ref-1', 'prepared', 'sign_out', '', 1, 't')", ""},
        {session + "(7, 'ref-1', 'pending', 'sign_out', '', 2, 't')",
         "UNIQUE constraint failed: account_session_cleanup_status.owner_account_id, "
         "account_session_cleanup_status.cleanup_ref"},
        {session + "(7, 'ref-2', 'done', 'sign_out', '', 1, 't')",
         "CHECK constraint failed: status IN ('prepared', 'pending', 'cleaned', 'cleanup_failed')"},
        {session + "(7, 'ref-3', 'pending', 'sign_out', '', 0, 't')",
         "CHECK constraint failed: typeof(attempt_count) = 'integer' AND attempt_count > 0"},
        {unbound + "('ref-1', 'cleanup_failed', '', 3, 't')", ""},
        {unbound + "('ref-2', 'prepared', '', 1, 't')",
         "CHECK constraint failed: status IN ('pending', 'cleaned', 'cleanup_failed')"},
        {unbound + "('ref-3', 'pending', '', '1', 't')", ""},  // '1' takes the column's integer affinity
        {unbound + "('ref-4', 'pending', '', 'one', 't')",
         "CHECK constraint failed: typeof(attempt_count) = 'integer' AND attempt_count > 0"},
        {"INSERT INTO receipts (id, timestamp, action, target, result) VALUES ('r', 't', 'a', 'g', 'x')",
         "NOT NULL constraint failed: receipts.proof"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(insert(c.sql), c.error);
    }
}

TEST_F(CoreDatabaseTest, DefaultsFillTheColumnsAnInsertLeavesOut) {
    ASSERT_TRUE(db().exec("INSERT INTO machines (id, name, role, os, tags_json, status, updated_at) "
                          "VALUES ('m', 'n', 'r', 'linux', '[]', 'online', 't');"
                          "INSERT INTO memory_vault (id, root_path, status, note_count, link_count, updated_at) "
                          "VALUES ('v', '/vault', 'ready', 0, 0, 't');"
                          "INSERT INTO memory_agent_links (agent_id, enabled, updated_at) VALUES ('a', 1, 't')")
                    .has_value());
    EXPECT_EQ(read_text(db(), "SELECT kind || '|' || sudo_access FROM machines"), "ssh|0");
    EXPECT_EQ(read_text(db(), "SELECT name || '|' || connector_kind FROM memory_vault"), "TALIX Vault|local_folder");
    EXPECT_EQ(read_text(db(), "SELECT access_mode || '|' || scopes_json FROM memory_agent_links"), "shared_mesh|[]");
}

TEST_F(CoreDatabaseTest, RunningTheBatchAgainKeepsTablesAndRows) {
    ASSERT_TRUE(insert_receipt(db(), Receipt{"receipt-1", "t", "a", "g", "r", "p"}).has_value());
    const std::vector<std::string> before = table_names(db());

    auto again = create_core_tables(db());
    ASSERT_TRUE(again.has_value()) << again.error();

    // A second connection, as the next command would open it.
    auto other = open_database(root());
    ASSERT_TRUE(other.has_value()) << other.error();
    auto third_run = create_core_tables(*other);
    ASSERT_TRUE(third_run.has_value()) << third_run.error();

    EXPECT_EQ(table_names(db()), before);
    EXPECT_EQ(read_text(db(), "SELECT id FROM receipts"), "receipt-1");
}

// ---- ensure_column ------------------------------------------------------------

// A database made by an earlier version: `machines` without `kind`, holding a
// row. The core batch leaves an existing table as it is.
class LegacyMachinesTest : public WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        auto db = open_database(root());
        ASSERT_TRUE(db.has_value()) << db.error();
        m_db.emplace(std::move(*db));
        auto made = m_db->exec(
            "CREATE TABLE machines (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, "
            "os TEXT NOT NULL, ssh_host TEXT, tags_json TEXT NOT NULL, status TEXT NOT NULL, "
            "updated_at TEXT NOT NULL);"
            "INSERT INTO machines VALUES ('m1', 'box', 'worker', 'linux', 'box.lan', '[]', 'online', 't')");
        ASSERT_TRUE(made.has_value()) << made.error();
        auto created = create_core_tables(*m_db);
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    storage::Connection& db() { return *m_db; }
    bool has_table(const std::string& name) {
        return read_text(db(), "SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'") == "1";
    }

    std::optional<storage::Connection> m_db;
};

constexpr const char* ADD_KIND = "ALTER TABLE machines ADD COLUMN kind TEXT NOT NULL DEFAULT 'ssh'";

TEST_F(LegacyMachinesTest, AddsAMissingColumnOnceAndExistingRowsTakeItsDefault) {
    ASSERT_EQ(columns_of(db(), "machines").size(), 8u);  // the batch did not touch it

    auto added = ensure_column(db(), "machines", "kind", ADD_KIND);
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ(columns_of(db(), "machines").back(), "kind TEXT NOT NULL DEFAULT 'ssh'");
    EXPECT_EQ(read_text(db(), "SELECT kind FROM machines WHERE id = 'm1'"), "ssh");

    // Present now, so the statement is not run again: running it would fail
    // with SQLite's duplicate-column error.
    auto again = ensure_column(db(), "machines", "kind", ADD_KIND);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(columns_of(db(), "machines").size(), 9u);
}

TEST_F(LegacyMachinesTest, RefusesNamesThatAreNotPlainIdentifiersBeforeRunningAnySql) {
    struct Case {
        std::string table;
        std::string column;
    };
    const Case cases[] = {
        {"", "kind"},
        {"machines", ""},
        {"1machines", "kind"},
        {"machines", "9kind"},
        {"machines)", "kind"},
        {"machines); CREATE TABLE marker (x); --", "kind"},
        {"main.machines", "kind"},
        {"machines", "kind TEXT"},
        {"machines", "ki-nd"},
        {"machines", "kind\""},
        {"m\xC3\xA1" "chines", "kind"},
        {std::string("machines\0x", 10), "kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "table=" << c.table << " column=" << c.column);
        auto result = ensure_column(db(), c.table, c.column, "CREATE TABLE marker (x)");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "Unable to add a column: the table and column names must be plain SQL identifiers");
        EXPECT_FALSE(has_table("marker"));
    }
    EXPECT_TRUE(is_plain_identifier("_Machines_2"));
}

TEST_F(LegacyMachinesTest, FailuresGiveSqliteTextWithTheUnableToAddPrefix) {
    struct Case {
        const char* table;
        const char* column;
        const char* statement;
        const char* error;
    };
    const Case cases[] = {
        {"no_such_table", "c", "ALTER TABLE no_such_table ADD COLUMN c TEXT",
         "Unable to add no_such_table.c: no such table: no_such_table"},
        {"machines", "extra", "ALTER TABLE machines ADD COLUMN extra TEXT NOT NULL",
         "Unable to add machines.extra: Cannot add a NOT NULL column with default value NULL"},
        // Names are compared byte for byte, SQLite's are not case-sensitive.
        {"machines", "NAME", "ALTER TABLE machines ADD COLUMN NAME TEXT",
         "Unable to add machines.NAME: duplicate column name: NAME"},
        // The pragma itself fails: its text comes alone.
        {"order", "c", "ALTER TABLE \"order\" ADD COLUMN c TEXT", "near \"order\": syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        const auto before = columns_of(db(), "machines");
        auto result = ensure_column(db(), c.table, c.column, c.statement);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(columns_of(db(), "machines"), before);
    }
}

// ---- receipts ---------------------------------------------------------------

TEST_F(CoreDatabaseTest, InsertReceiptWritesTheRealReceiptsTableAndRefusesARepeatedId) {
    auto rows = [this] {
        auto read = db().query_all("SELECT id, timestamp, action, target, result, proof FROM receipts",
                                   [](const storage::Statement& s) {
                                       return Receipt{s.column_text(0), s.column_text(1), s.column_text(2),
                                                      s.column_text(3), s.column_text(4), s.column_text(5)};
                                   });
        EXPECT_TRUE(read.has_value()) << read.error();
        return read.value_or(std::vector<Receipt>{});
    };
    const Receipt first{"receipt-1", "2025-01-02T03:04:05Z", "Save Project", "project-9", "saved", "mode=local"};
    const Receipt second{"receipt-1", "2025-02-03T04:05:06Z", "Delete Project", "project-8", "deleted", "x"};

    ASSERT_TRUE(insert_receipt(db(), first).has_value());
    EXPECT_EQ(rows(), std::vector<Receipt>{first});

    auto again = insert_receipt(db(), second);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "UNIQUE constraint failed: receipts.id");
    EXPECT_EQ(rows(), std::vector<Receipt>{first});
}

}  // namespace database_test
}  // namespace talix::workspace
