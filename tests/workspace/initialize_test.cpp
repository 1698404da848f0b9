// The whole workspace initialisation on real temporary workspaces with a real
// keyring (a throwaway gnome-keyring on a private bus): a fresh workspace, a
// second run, an old-schema database made here, a keyring that fails, two
// threads at once; and the default records and demo clean-up on a real
// database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "local_control/approvals_schema.h"
#include "ondova/export_gate/export_domains.h"
#include "ondova/at_rest/migration.h"
#include "workspace/app_state.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"
#include "workspace/default_records.h"
#include "workspace/snapshot_refresh.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_layout.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/runner.h"
#include "providers/provider_credential_recovery.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/step_reports.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace talix::workspace {
namespace initialize_test {

namespace fs = std::filesystem;

test::TempDir make_temp_dir() {
    auto dir = test::TempDir::create("talix-initialize");
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

storage::Connection open_or_throw(const fs::path& root) {
    auto db = open_database(root);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
}

std::vector<std::string> strings(storage::Connection& db, const std::string& sql) {
    auto rows = db.query_all(sql, [](const storage::Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<std::string>{});
}

std::vector<std::string> column_names(storage::Connection& db, std::string_view table) {
    return strings(db, "SELECT name FROM pragma_table_info('" + std::string(table) + "')");
}

// Every table's and index's SQL text, to compare a database before and after.
std::vector<std::string> schema_text(storage::Connection& db) {
    return strings(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
}

std::int64_t max_continuity_version(storage::Connection& db) {
    auto version = db.query_one("SELECT COALESCE(MAX(version), 0) FROM ondova_schema_migrations",
                                [](const storage::Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(version.has_value()) << version.error();
    return version.value_or(std::optional<std::int64_t>()).value_or(-1);
}

// The core tables as a version from before the added columns made them.
constexpr std::string_view OLD_SCHEMA_SQL =
    "CREATE TABLE machines (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, os TEXT NOT NULL,"
    " ssh_host TEXT, tags_json TEXT NOT NULL, status TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, runtime TEXT NOT NULL, host_id TEXT,"
    " role TEXT NOT NULL, soul_path TEXT, risk TEXT NOT NULL, status TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, source_path TEXT,"
    " remote_path TEXT, url TEXT, status TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, email TEXT, display_name TEXT,"
    " message TEXT NOT NULL, signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE provider_state (id TEXT PRIMARY KEY, configured INTEGER NOT NULL, provider TEXT NOT NULL,"
    " method TEXT NOT NULL, credential_ref TEXT, status TEXT NOT NULL, assistant_available INTEGER NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "CREATE TABLE memory_vault (id TEXT PRIMARY KEY, root_path TEXT NOT NULL, status TEXT NOT NULL,"
    " note_count INTEGER NOT NULL, link_count INTEGER NOT NULL, manifest_path TEXT, updated_at TEXT NOT NULL);"
    "CREATE TABLE memory_notes (id TEXT PRIMARY KEY, title TEXT NOT NULL, path TEXT NOT NULL,"
    " tags_json TEXT NOT NULL, links_json TEXT NOT NULL, source TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE memory_agent_links (agent_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "INSERT INTO machines VALUES ('machine-lab', 'Lab', 'server', 'linux', 'lab', '[]', 'online',"
    " '2024-01-01T00:00:00Z');";

void make_old_schema_database(const fs::path& root) {
    fs::create_directories(root / "system");
    storage::Connection db = open_or_throw(root);
    if (auto made = db.exec(OLD_SCHEMA_SQL); !made) throw std::runtime_error(made.error());
}

// Starts one keyring for the suite, on the main thread.
class InitializeWorkspace : public talix::test::KeyringSuite {
protected:

    void SetUp() override { require_keyring(); }

    // Runs `sql` on a connection of its own to the workspace database, as
    // another process of the profile would.
    void exec_elsewhere(const std::string& sql) {
        auto other = storage::Connection::open(database_path(m_root).string());
        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_TRUE(other->apply_recipe().has_value());
        auto done = other->exec(sql);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
    }

    test::TempDir m_dir = make_temp_dir();
    fs::path m_root = m_dir.path() / "workspace";
};

TEST_F(InitializeWorkspace, AFreshWorkspaceGetsFoldersSchemaSeedsStateAndSnapshots) {
    auto state = initialize_workspace_at(m_root);
    ASSERT_TRUE(state.has_value()) << state.error();

    for (std::string_view folder : WORKSPACE_FOLDERS) {
        SCOPED_TRACE(std::string(folder));
        EXPECT_TRUE(fs::is_directory(m_root / folder));
    }
    for (std::string_view file : SNAPSHOT_FILES) {
        SCOPED_TRACE(std::string(file));
        EXPECT_TRUE(fs::is_regular_file(m_root / file));
    }

    storage::Connection db = open_or_throw(m_root);
    const std::vector<std::string> tables = strings(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    for (const CoreTable& table : core_tables()) {
        SCOPED_TRACE(std::string(table.name));
        EXPECT_NE(std::ranges::find(tables, std::string(table.name)), tables.end());
    }
    EXPECT_EQ(max_continuity_version(db), 22);
    EXPECT_EQ(strings(db, "SELECT id FROM actions ORDER BY rowid"),
              (std::vector<std::string>{"action-stack-health", "action-ssh-status", "action-file-index"}));

    ASSERT_EQ(state->actions.size(), 3u);
    EXPECT_EQ(state->actions[0].id, "action-stack-health");
    EXPECT_EQ(state->actions[0].created_at, state->actions[2].created_at);
}

TEST_F(InitializeWorkspace, ASecondRunChangesNeitherSchemaNorSeeds) {
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    std::vector<std::string> schema_before;
    std::vector<std::string> actions_before;
    {
        storage::Connection db = open_or_throw(m_root);
        schema_before = schema_text(db);
        actions_before = strings(db, "SELECT id || ' ' || created_at FROM actions ORDER BY rowid");
    }

    auto again = initialize_workspace_at(m_root);
    ASSERT_TRUE(again.has_value()) << again.error();

    storage::Connection db = open_or_throw(m_root);
    EXPECT_EQ(schema_text(db), schema_before);
    EXPECT_EQ(strings(db, "SELECT id || ' ' || created_at FROM actions ORDER BY rowid"), actions_before);
    EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM ondova_schema_migrations"), std::vector<std::string>{"22"});
}

// Tables that their modules make on first use, later in a start (the
// approval queue when the page first lists it, the provider secret records
// at the first saved key), are made by the initialisation: their first use
// leaves the schema version as the start's continuity check marked it, so
// the next start does not check every row again.
TEST_F(InitializeWorkspace, FirstUsesAfterTheInitialisationLeaveTheSchemaVersionAlone) {
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    storage::Connection db = open_or_throw(m_root);
    const auto version = [&db] { return strings(db, "SELECT schema_version FROM pragma_schema_version()"); };
    const auto before = version();
    const struct {
        const char* name;
        std::function<Result<void>(storage::Connection&)> use;
    } cases[] = {
        {"the sensitivity approval queue", local_control::ensure_sensitivity_approval_table},
        {"the provider secret records", providers::ensure_provider_secret_entries_table},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto used = c.use(db);
        ASSERT_TRUE(used.has_value()) << used.error();
        EXPECT_EQ(version(), before);
    }
}

// The phone link's export counters and their triggers come with the schema,
// on a fresh workspace and on one an earlier build made without them (they
// were made at the first export then, after start-up had checked the
// schema): the first export and the next start's schema step find them made
// and change neither the schema version nor a row.
TEST_F(InitializeWorkspace, TheExportCountersAndTheirTriggersComeWithTheSchema) {
    std::set<std::string> expected;
    for (const std::string_view table : {"ondova_installation_identity"})
        for (const std::string_view operation : {"insert", "update", "delete"})
            expected.insert(fmt::format("ondova_export_changes_shared_{}_{}", table, operation));
    expected.insert("ondova_export_changes_shared_ondova_continuity_ledger_delete");
    const ondova::listener::ExportDomain domains[] = {ondova::listener::VAULT_EXPORT, ondova::listener::PROJECTS_EXPORT,
                                                      ondova::listener::AGENTS_EXPORT,
                                                      ondova::listener::ZURIRORER_EXPORT};
    for (const auto& domain : domains)
        for (const std::string_view table : domain.tables)
            for (const std::string_view operation : {"insert", "update", "delete"})
                expected.insert(fmt::format("ondova_export_changes_{}_{}_{}", domain.name, table, operation));

    const struct {
        const char* name;
        bool earlier_build;
    } cases[] = {{"a fresh workspace", false}, {"a workspace an earlier build made", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_dir.path() / (c.earlier_build ? "earlier" : "fresh");
        ASSERT_TRUE(initialize_workspace_at(root).has_value());
        if (c.earlier_build) {
            storage::Connection db = open_or_throw(root);
            for (const std::string& trigger : expected) ASSERT_TRUE(db.exec("DROP TRIGGER " + trigger));
            ASSERT_TRUE(db.exec("DROP TABLE ondova_export_changes"));
            auto again = initialize_workspace_at(root);
            ASSERT_TRUE(again.has_value()) << again.error();
        }
        storage::Connection db = open_or_throw(root);
        const auto triggers = strings(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                          "name LIKE 'ondova_export_changes_%' ORDER BY name");
        EXPECT_EQ(std::set<std::string>(triggers.begin(), triggers.end()), expected);
        EXPECT_EQ(strings(db, "SELECT domain FROM ondova_export_changes ORDER BY domain"),
                  (std::vector<std::string>{"agents", "epoch", "projects", "shared", "vault", "zurirorer"}));

        const auto version = [&db] { return strings(db, "SELECT schema_version FROM pragma_schema_version()"); };
        const auto before = version();
        const std::int64_t changes = db.total_changes();
        auto made = ondova::listener::ensure_gated_export_counters(db);
        ASSERT_TRUE(made.has_value()) << made.error();
        for (const auto& domain : domains) {
            auto counted = ondova::listener::ensure_export_domain_counted(db, domain);
            ASSERT_TRUE(counted.has_value()) << counted.error();
            EXPECT_TRUE(counted->has_value()) << domain.name;
        }
        EXPECT_EQ(version(), before);
        EXPECT_EQ(db.total_changes(), changes);
    }
}

// The end of a session writes what the session changed without writing its
// files (here a machine's status, standing for the phone link's activity,
// which needs a signed-in account): the two files that show it are replaced, every other one keeps its file and time,
// and a second refresh finds nothing to write. Without a database, or with
// one this process did not initialise, nothing is written or made.
TEST_F(InitializeWorkspace, TheSessionsEndRewritesOnlyTheSnapshotFilesItsChangesReach) {
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    wait_for_snapshot_writes();
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const std::string_view file : SNAPSHOT_FILES) fs::last_write_time(m_root / file, old_time);
    {
        storage::Connection db = open_or_throw(m_root);
        ASSERT_TRUE(db.exec("UPDATE machines SET updated_at = '2031-01-02T03:04:05Z'"));
    }
    // The second refresh finds every file current.
    const std::set<std::string> showing = {"registry/machines.json", "system/workspace.json"};
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first refresh" : "second refresh");
        auto refreshed = refresh_snapshot_files(m_root);
        ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
        for (const std::string_view file : SNAPSHOT_FILES) {
            SCOPED_TRACE(std::string(file));
            const bool rewritten = fs::last_write_time(m_root / file) != old_time;
            EXPECT_EQ(rewritten, first && showing.contains(std::string(file)));
            fs::last_write_time(m_root / file, old_time);
        }
        for (const std::string& file : showing)
            EXPECT_NE(test::file_text(m_root / file).find("2031-01-02T03:04:05Z"), std::string::npos) << file;
    }

    const fs::path bare = m_dir.path() / "bare";
    ASSERT_TRUE(refresh_snapshot_files(bare).has_value());
    EXPECT_FALSE(fs::exists(bare));
    const fs::path other = m_dir.path() / "other";
    make_old_schema_database(other);
    ASSERT_TRUE(refresh_snapshot_files(other).has_value());
    for (const std::string_view file : SNAPSHOT_FILES) EXPECT_FALSE(fs::exists(other / file)) << file;

    // A workspace removed after its initialisation (a user removed, the
    // workspace wiped) is not made again, nor is its database alone.
    ASSERT_TRUE(fs::remove(database_path(m_root)));
    ASSERT_TRUE(refresh_snapshot_files(m_root).has_value());
    EXPECT_FALSE(fs::exists(database_path(m_root)));
    fs::remove_all(m_root);
    ASSERT_TRUE(refresh_snapshot_files(m_root).has_value());
    EXPECT_FALSE(fs::exists(m_root));
}

// The names of this process's threads as the kernel holds them.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = test::file_text(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

// A phone's request asks for the files to be brought up to date soon: the
// refresh thread writes what changed. Once the refreshes are stopped (the
// exit does it before it writes the files itself), the thread is gone and a
// later ask starts none and writes nothing. Stopping holds for the rest of
// this process; no other test here asks for a refresh.
TEST_F(InitializeWorkspace, ASessionsRefreshWritesSoonAndNoneRunsOnceStopped) {
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    wait_for_snapshot_writes();
    const fs::path machines = m_root / "registry" / "machines.json";
    const std::string refresher = kernel_thread_name("snapshot-refresh");
    const auto set_machine_time = [&](const char* time) {
        storage::Connection db = open_or_throw(m_root);
        ASSERT_TRUE(db.execute("UPDATE machines SET updated_at = ?1", std::string(time)));
    };

    set_machine_time("2031-01-02T03:04:05Z");
    refresh_snapshot_files_soon(m_root);
    wait_for_snapshot_refreshes();
    EXPECT_NE(test::file_text(machines).find("2031-01-02T03:04:05Z"), std::string::npos);
    EXPECT_EQ(thread_names().count(refresher), 1U);

    stop_snapshot_refreshes();
    EXPECT_EQ(thread_names().count(refresher), 0U);
    set_machine_time("2032-01-02T03:04:05Z");
    refresh_snapshot_files_soon(m_root);
    wait_for_snapshot_refreshes();
    EXPECT_EQ(thread_names().count(refresher), 0U);
    EXPECT_EQ(test::file_text(machines).find("2032-01-02T03:04:05Z"), std::string::npos);
    // Stopping again changes nothing.
    stop_snapshot_refreshes();
}

TEST_F(InitializeWorkspace, AnOldDatabaseGetsEveryAddedColumnAndKeepsItsRows) {
    make_old_schema_database(m_root);

    auto state = initialize_workspace_at(m_root);
    ASSERT_TRUE(state.has_value()) << state.error();

    storage::Connection db = open_or_throw(m_root);
    EXPECT_EQ(added_core_columns().size(), 36u);
    for (const AddedColumn& added : added_core_columns()) {
        SCOPED_TRACE(std::string(added.table) + "." + std::string(added.column));
        const std::vector<std::string> names = column_names(db, added.table);
        EXPECT_EQ(std::ranges::count(names, std::string(added.column)), 1);
    }
    EXPECT_EQ(strings(db, "SELECT kind || ' ' || sudo_access || ' ' || COALESCE(sudo_credential_id, 'null') "
                          "FROM machines WHERE id = 'machine-lab'"),
              std::vector<std::string>{"ssh 0 null"});

    const std::vector<std::string> schema_before = schema_text(db);
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    EXPECT_EQ(schema_text(db), schema_before);
}

// The schema steps run once for the database as it is. A change of data
// alone, here the at-rest state row set back to a phase its verification
// refuses, is not looked at again while the same file, schema and signed-in
// account hold, and is met again as soon as one of them changes.
TEST_F(InitializeWorkspace, TheSchemaStepsRunAgainOnlyForAnotherSchemaAccountOrFile) {
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    // Another connection, as another process of the profile would write.
    const auto elsewhere = [&](const std::string& sql) { exec_elsewhere(sql); };
    const auto set_phase = [&](std::string_view phase) {
        elsewhere("UPDATE ondova_continuity_crypto_migration_state SET phase = '" + std::string(phase) +
                  "' WHERE id = 'default'");
    };
    const auto sign_in = [&](int account) {
        elsewhere("INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
                  "signed_in, updated_at) VALUES ('default', 'active', " + std::to_string(account) +
                  ", 'cred', 'm', 1, '2026-01-01T00:00:00Z')");
        storage::Connection db = open_or_throw(m_root);
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard.has_value()) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(db);
        ASSERT_TRUE(synced.has_value()) << synced.error();
    };

    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a table made on another connection", [&] { elsewhere("CREATE TABLE made_elsewhere (x)"); }},
        {"an account signed in", [&] { sign_in(42); }},
        {"another account signed in", [&] { sign_in(43); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_phase("verified");
        auto unchanged = initialize_workspace_at(m_root);
        ASSERT_TRUE(unchanged.has_value()) << unchanged.error();

        c.change();
        auto checked = initialize_workspace_at(m_root);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), ondova::crypto::MIGRATION_INCOMPLETE);

        set_phase("complete");
        auto repaired = initialize_workspace_at(m_root);
        ASSERT_TRUE(repaired.has_value()) << repaired.error();
    }

    // A new database file in the old one's place gets the whole schema.
    set_phase("verified");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(database_path(m_root).string() + suffix));
    auto fresh = initialize_workspace_at(m_root);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    storage::Connection db = open_or_throw(m_root);
    EXPECT_EQ(max_continuity_version(db), 22);
    EXPECT_EQ(strings(db, "SELECT phase FROM ondova_continuity_crypto_migration_state"),
              std::vector<std::string>{"complete"});
}

// The schema steps count themselves for the start-up window, and the lookup
// indexes an earlier build's workspace lacks count as they are built over its
// rows: each report is told from none done to all, one step at a time, and
// none is left open. A run with every index in place counts no index build.
// Regression: an upgrade start said "Preparing your workspace…" through its
// migrations and index builds, with no count and no bar.
TEST_F(InitializeWorkspace, TheSchemaStepsAndTheIndexesBuiltOnOldRowsCountHowFarTheyAre) {
    ASSERT_TRUE(initialize_workspace_at(m_root).has_value());
    // As an earlier build left it, on another connection as that build's
    // process would: two of the lookup indexes not made yet.
    const auto elsewhere = [&](const std::string& sql) { exec_elsewhere(sql); };
    struct Case {
        std::string name;
        std::string change;
        std::vector<std::uint64_t> index_counts;
    };
    const Case cases[] = {
        {"two indexes missing",
         "DROP INDEX idx_continuity_ledger_owner_occurred; DROP INDEX idx_continuity_conflicts_owner_created",
         {0, 1, 2}},
        {"every index in place", "CREATE TABLE made_elsewhere (x)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elsewhere(c.change);
        test::StepReports reports;
        auto upgraded = initialize_workspace_at(m_root);
        ASSERT_TRUE(upgraded.has_value()) << upgraded.error();

        EXPECT_EQ(reports.counts(std::string(SCHEMA_STEP)), test::StepReports::every_count_to(25));
        EXPECT_EQ(reports.total(std::string(SCHEMA_STEP)), 25u);
        EXPECT_EQ(reports.counts(std::string(ondova::migrations::LOOKUP_INDEX_STEP)), c.index_counts);
        EXPECT_EQ(step_progress::current(), std::nullopt);
    }
    storage::Connection db = open_or_throw(m_root);
    EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE name IN ('idx_continuity_ledger_owner_occurred',"
                          " 'idx_continuity_conflicts_owner_created') ORDER BY name"),
              (std::vector<std::string>{"idx_continuity_conflicts_owner_created",
                                        "idx_continuity_ledger_owner_occurred"}));
}

// A key store whose keyring is gone, as on a desktop without a Secret Service.
class UnavailableKeyStore final : public ondova::crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view) override { return fail("keyring is unavailable"); }
    Result<void> store(std::string_view, const SecretBuffer&) override { return fail("keyring is unavailable"); }
    Result<void> remove(std::string_view) override { return fail("keyring is unavailable"); }
};

TEST_F(InitializeWorkspace, AKeyringFailureStopsBeforeTheSeedsAndTheNextRunResumes) {
    make_old_schema_database(m_root);
    UnavailableKeyStore unavailable;

    auto failed = initialize_workspace_at(m_root, unavailable);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().empty());
    {
        storage::Connection db = open_or_throw(m_root);
        // The steps before the continuity schema stay done; the seeds and the
        // snapshots were not reached, and version 7 was not recorded.
        EXPECT_EQ(std::ranges::count(column_names(db, "machines"), std::string("kind")), 1);
        EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM actions"), std::vector<std::string>{"0"});
        EXPECT_LT(max_continuity_version(db), 7);
    }
    EXPECT_FALSE(fs::exists(m_root / "system" / "workspace.json"));

    auto resumed = initialize_workspace_at(m_root);
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    storage::Connection db = open_or_throw(m_root);
    EXPECT_EQ(max_continuity_version(db), 22);
    EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM actions"), std::vector<std::string>{"3"});
}

TEST_F(InitializeWorkspace, ADatabasePathThatIsNotAFileStopsBeforeAnySchemaWork) {
    fs::create_directories(m_root / "system" / "talix.db");

    auto failed = initialize_workspace_at(m_root);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with(
        "workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was attempted: "))
        << failed.error();
    EXPECT_TRUE(fs::is_empty(m_root / "system" / "talix.db"));
}

TEST_F(InitializeWorkspace, TwoThreadsOnAnOldDatabaseBothSucceed) {
    make_old_schema_database(m_root);
    std::optional<Result<AppState>> first;
    std::optional<Result<AppState>> second;
    {
        std::jthread a([&] { first.emplace(initialize_workspace_at(m_root)); });
        std::jthread b([&] { second.emplace(initialize_workspace_at(m_root)); });
    }
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->has_value()) << first->error();
    ASSERT_TRUE(second->has_value()) << second->error();

    storage::Connection db = open_or_throw(m_root);
    EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM actions"), std::vector<std::string>{"3"});
    EXPECT_EQ(max_continuity_version(db), 22);
}

// The default records on a database holding just the core tables.
class DefaultRecords : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_workspace_folders(m_dir.path()).has_value());
        auto created = create_core_tables(m_db);
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    std::vector<std::string> actions() {
        return strings(m_db,
                       "SELECT id || '|' || name || '|' || scope || '|' || target || '|' || mode || '|' || risk || "
                       "'|' || requires_confirmation FROM actions ORDER BY rowid");
    }

    test::TempDir m_dir = make_temp_dir();
    storage::Connection m_db = [this] {
        fs::create_directories(m_dir.path() / "system");
        return open_or_throw(m_dir.path());
    }();
};

TEST_F(DefaultRecords, AnEmptyActionsTableGetsTheThreeTemplatesOnce) {
    ASSERT_TRUE(seed_action_defaults(m_db).has_value());
    const std::vector<std::string> expected = {
        "action-stack-health|Check Stack Health|stack|all machines|read-only|low|1",
        "action-ssh-status|Machine Status Check|machine|selected machine|read-only|low|1",
        "action-file-index|Sync File Index|files|TALIX_OS/files|read-only|low|1",
    };
    EXPECT_EQ(actions(), expected);
    EXPECT_EQ(strings(m_db, "SELECT COUNT(DISTINCT created_at) FROM actions"), std::vector<std::string>{"1"});
    const std::vector<std::string> created = strings(m_db, "SELECT created_at FROM actions LIMIT 1");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].ends_with("Z")) << created[0];

    ASSERT_TRUE(seed_action_defaults(m_db).has_value());
    EXPECT_EQ(actions(), expected);

    // Emptied by the user: the defaults come back at the next seeding.
    ASSERT_TRUE(m_db.exec("DELETE FROM actions").has_value());
    ASSERT_TRUE(seed_action_defaults(m_db).has_value());
    EXPECT_EQ(actions(), expected);
}

TEST_F(DefaultRecords, ATableHoldingAnyTemplateIsLeftAsItIs) {
    ASSERT_TRUE(m_db.exec("INSERT INTO actions VALUES ('action-ssh-status', 'Mine', 'machine', 'lab', 'write',"
                          " 'high', 0, '2024-01-01T00:00:00Z')")
                    .has_value());
    ASSERT_TRUE(seed_action_defaults(m_db).has_value());
    EXPECT_EQ(actions(), std::vector<std::string>{"action-ssh-status|Mine|machine|lab|write|high|0"});
}

TEST_F(DefaultRecords, TheDemoRecordsGoByTheirExactIdsAndLookalikesStay) {
    const std::vector<std::string> lookalikes = {"machine-ubuntu-server-2", "agent-codex-mine", "project-ondova-app",
                                                 "Project-Ondova"};
    auto insert = [this](std::string_view table, const std::string& id) {
        std::string sql;
        if (table == "machines")
            sql = "INSERT INTO machines (id, name, role, os, tags_json, status, updated_at) VALUES "
                  "(?1, 'n', 'r', 'linux', '[]', 's', 't')";
        else if (table == "agents")
            sql = "INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES "
                  "(?1, 'n', 'rt', 'r', 'low', 's', 't')";
        else
            sql = "INSERT INTO projects (id, name, kind, status, updated_at) VALUES (?1, 'n', 'k', 's', 't')";
        auto inserted = m_db.execute(sql, id);
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
    };
    for (const DemoSeedRecord& record : demo_seed_records()) insert(record.table, std::string(record.id));
    insert("machines", lookalikes[0]);
    insert("agents", lookalikes[1]);
    insert("projects", lookalikes[2]);
    insert("projects", lookalikes[3]);

    ASSERT_EQ(demo_seed_records().size(), 9u);
    ASSERT_TRUE(remove_demo_seed_records(m_db).has_value());
    std::vector<std::string> left = strings(
        m_db, "SELECT id FROM machines UNION ALL SELECT id FROM agents UNION ALL SELECT id FROM projects");
    std::ranges::sort(left);
    std::vector<std::string> expected = lookalikes;
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);

    // Nothing left to remove is not an error.
    EXPECT_TRUE(remove_demo_seed_records(m_db).has_value());
}

TEST_F(DefaultRecords, AMissingTableIsReportedWithSqliteText) {
    ASSERT_TRUE(m_db.exec("DROP TABLE actions; DROP TABLE projects").has_value());
    const auto seeded = seed_action_defaults(m_db);
    ASSERT_FALSE(seeded.has_value());
    EXPECT_NE(seeded.error().find("actions"), std::string::npos) << seeded.error();
    const auto removed = remove_demo_seed_records(m_db);
    ASSERT_FALSE(removed.has_value());
    EXPECT_NE(removed.error().find("projects"), std::string::npos) << removed.error();
}

}  // namespace initialize_test
}  // namespace talix::workspace
