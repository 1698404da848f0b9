// The shared session slot of the memory facade: activation and clearing,
// the legacy claim, the private folders, the injected state, holders
// sharing one slot, lock poisoning by a throwing operation and the abort of
// a re-entrant call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "memory/ledger/migrations.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/schema.h"
#include "memory/migrations.h"
#include "memory/projection/folder_sources.h"
#include "memory/projection/note_rescreen.h"
#include "local_state.h"

namespace talix::memory::commands::test {
namespace state_test {

// How many of this process's descriptors are open on `path`.
int open_descriptors_on(const std::filesystem::path& path) {
    int count = 0;
    std::error_code error;
    const auto target = std::filesystem::canonical(path, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error) == target) ++count;
    }
    return count;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

using MemoryStateTest = LocalMemoryState;

TEST_F(MemoryStateTest, ActivationRefusesIdsBelowOneAndKeepsTheBoundSession) {
    activate(3);
    for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-5}}) {
        SCOPED_TRACE(id);
        auto activated = m_state->activate_account(id);
        ASSERT_FALSE(activated);
        EXPECT_EQ(activated.error(), POSITIVE_ACCOUNT_ID);
        auto bound = m_state->active_account_ref();
        ASSERT_TRUE(bound) << bound.error();
        EXPECT_EQ(*bound, "account.3");
    }
}

TEST_F(MemoryStateTest, ActivatingTheSameAccountAgainSwapsInAFreshSession) {
    activate(4);
    // Marks the bound session's store: a fresh one has the system clock.
    const auto marked = node::TimePoint{} + std::chrono::hours(24);
    ASSERT_TRUE(m_state->with_active_session([&](MemoryCommandSession& session) -> Result<void> {
        session.store.set_node_clock([marked] { return marked; });
        return {};
    }));
    activate(4);
    auto clock = m_state->with_active_session(
        [](MemoryCommandSession& session) -> Result<node::TimePoint> { return session.store.node_clock()(); });
    ASSERT_TRUE(clock) << clock.error();
    EXPECT_NE(*clock, marked);
    // Clearing closes the connection: no descriptor stays on the ledger.
    ASSERT_GE(open_descriptors_on(ledger_path(4)), 1);
    ASSERT_TRUE(m_state->clear_account());
    EXPECT_EQ(open_descriptors_on(ledger_path(4)), 0);
}

// Regression: a note an earlier build imported whole, holding a credential
// its rules missed, stayed in clear after the upgrade; the account's
// activation, before any command, now screens it once.
TEST_F(MemoryStateTest, ActivationScreensNotesAnEarlierBuildImportedAndThenLeavesThemAlone) {
    activate(6);
    ASSERT_TRUE(m_state->clear_account());
    const std::string secret = "Zt4Rw8Qp1Lm6Xv3Nb9Kc2Hj7Fd5Gs0Ya";
    {
        // The rows an earlier build left: the note filed and projected as
        // its scan passed it, and no mark of the current rules.
        auto store = ledger::MemoryStore::open(ledger_path(6).string());
        ASSERT_TRUE(store) << store.error();
        const std::string text = "Staging.\nOur API key: " + secret + "\nRenew it in May.";
        const folder_import::ImportedSource note{.title = "staging.md",
                                                 .body = "Source file: staging.md\n\n" + text,
                                                 .relative_path = "staging.md",
                                                 .content_sha256 = std::string(64, 'a')};
        const projection::WikiProjection wiki{
            .device_id = std::string(DEVICE_ID), .agent_id = "ruvek", .field_cipher = m_cipher};
        auto imported = projection::import_folder_sources_mode(*store, wiki, "account.6", {note}, "/home/user/Notes",
                                                               "2026-01-01T00:00:00.000Z", true);
        ASSERT_TRUE(imported) << imported.error();
        ASSERT_TRUE(store->connection().execute("DELETE FROM memory_node_runtime_state WHERE state_key = ?1",
                                                projection::IMPORTED_NOTES_MARK_KEY));
    }
    auto count = [&](storage::Connection& db, const std::string& sql) {
        auto n = db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }, secret);
        EXPECT_TRUE(n && *n) << sql;
        return n && *n ? **n : -1;
    };
    {
        auto db = open_ledger(6);
        ASSERT_EQ(count(db, "SELECT COUNT(*) FROM memory_records WHERE instr(markdown, ?1) > 0"), 1);
    }
    activate(6);
    auto db = open_ledger(6);
    // The current copy every reader gets is redacted; the record holds the
    // user's text sealed, so the version it came from keeps no clear copy.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wiki_items WHERE instr(body, ?1) > 0"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wiki_item_versions WHERE instr(body, ?1) > 0"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wiki_items WHERE instr(body, 'Staging.\nOur API key: "
                        "[redacted]\nRenew it in May.') > 0 AND ?1 <> ''"),
              1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_records WHERE instr(markdown, ?1) > 0"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_record_versions WHERE instr(record_json, ?1) > 0"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_records WHERE field_classification = 'sensitive' AND ?1 <> ''"),
              1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_runtime_state WHERE state_key = "
                        "'talix.redaction.imported_notes' AND ?1 <> ''"),
              1);
    // A second activation finds the mark and writes nothing.
    const std::string before = footprint(6);
    auto version = [&] {
        auto v = db.query_one("PRAGMA data_version", [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(v && *v);
        return v && *v ? **v : -1;
    };
    const auto data_version = version();
    activate(6);
    EXPECT_EQ(version(), data_version);
    EXPECT_EQ(footprint(6), before);
}

TEST_F(MemoryStateTest, AnotherAccountWhoseLedgerCannotOpenLeavesTheFirstBound) {
    activate(1);
    // A folder where account 2's database file belongs.
    std::filesystem::create_directories(ledger_path(2));
    auto activated = m_state->activate_account(2);
    ASSERT_FALSE(activated);
    auto bound = m_state->active_account_ref();
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(*bound, "account.1");
}

TEST_F(MemoryStateTest, EveryPathBeforeActivationAndAfterClearingAnswersNoActiveAccount) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before activation" : "after clearing");
        auto ref = m_state->active_account_ref();
        ASSERT_FALSE(ref);
        EXPECT_EQ(ref.error(), NO_ACTIVE_ACCOUNT);
        auto records = read_memory_records(*m_state, std::nullopt);
        ASSERT_FALSE(records);
        EXPECT_EQ(records.error(), NO_ACTIVE_ACCOUNT);
        auto authority = m_state->with_authority_session(
            "account.1", [](MemoryCommandSession&) -> Result<int> { return 1; });
        ASSERT_FALSE(authority);
        EXPECT_EQ(authority.error(), NO_ACTIVE_ACCOUNT);
        activate(1);
        ASSERT_TRUE(m_state->clear_account());
    }
    // Clearing an empty slot succeeds.
    EXPECT_TRUE(m_state->clear_account());
}

TEST_F(MemoryStateTest, ValidatorRefusalIsReturnedUnchangedOnBothPaths) {
    activate(2);
    refuse_sessions("memory authorization denied: the stored session expired");
    auto ref = m_state->active_account_ref();
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error(), "memory authorization denied: the stored session expired");
    bool ran = false;
    auto authority = m_state->with_authority_session("account.2", [&](MemoryCommandSession&) -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(authority);
    EXPECT_EQ(authority.error(), "memory authorization denied: the stored session expired");
    EXPECT_FALSE(ran);
}

// The regression: new parents took the umask's 0755, so
// system/memory/accounts was open to other local users.
TEST_F(MemoryStateTest, PrivateDirectoriesAndTheirNewParentsAreOwnerOnly) {
    const auto base = m_dir->path() / "private";
    std::filesystem::create_directories(base / "existing");
    ASSERT_EQ(::chmod((base / "existing").c_str(), 0755), 0);
    ASSERT_TRUE(create_private_directory(base / "existing"));
    EXPECT_EQ(mode_of(base / "existing"), 0700);

    const mode_t previous = ::umask(022);
    auto made = create_private_directory(base / "accounts" / "account.9");
    ::umask(previous);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(base / "accounts"), 0700);
    EXPECT_EQ(mode_of(base / "accounts" / "account.9"), 0700);

    auto file = m_dir->write_file("private/plain", "x");
    ASSERT_TRUE(file);
    EXPECT_FALSE(create_private_directory(*file));

    // Activation makes the account folder the same way.
    activate(5);
    EXPECT_EQ(mode_of(ledger_path(5).parent_path()), 0700);
    EXPECT_EQ(mode_of(m_root / "system" / "memory"), 0700);
}

TEST_F(MemoryStateTest, InjectedStateCannotSwitchAndAcceptsEveryAccount) {
    auto store = ledger::MemoryStore::open(m_dir->file("injected.db"));
    ASSERT_TRUE(store) << store.error();
    types::MemoryAuthenticatedPrincipal owner{.principal_id = "account.12",
                                              .device_id = std::string(DEVICE_ID),
                                              .runtime_id = std::string(RUNTIME_ID),
                                              .agent_id = "ruvek",
                                              .is_agent = false};
    auto agent_owner = owner;
    agent_owner.is_agent = true;
    auto refused = MemoryCommandState::make(std::move(*store), agent_owner, m_cipher);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OWNER_PRINCIPAL_REQUIRED);

    auto reopened = ledger::MemoryStore::open(m_dir->file("injected.db"));
    ASSERT_TRUE(reopened) << reopened.error();
    auto injected = MemoryCommandState::make(std::move(*reopened), owner, m_cipher);
    ASSERT_TRUE(injected) << injected.error();
    auto activated = (*injected)->activate_account(12);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(), INJECTED_STATE);
    auto ref = (*injected)->active_account_ref();
    ASSERT_TRUE(ref) << ref.error();
    EXPECT_EQ(*ref, "account.12");
    EXPECT_FALSE((*injected)->artifact_workspace_root());
    auto session = (*injected)->with_authority_session("account.12", [](MemoryCommandSession& s) -> Result<std::string> {
        return s.agent.principal_id;
    });
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(*session, AGENT_PRINCIPAL_ID);
}

// The workspace's artifact store: none without a root, opened on the
// workspace database with its blob folder, and the opening's own error.
TEST_F(MemoryStateTest, ArtifactStoreOpensOnTheWorkspaceRootOnly) {
    auto opened = m_state->artifact_store();
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->blob_root(), std::filesystem::canonical(m_root / "files" / ".artifact-blobs"));
    EXPECT_TRUE(std::filesystem::exists(m_root / "system" / "talix.db"));
    opened->reset();

    std::filesystem::remove_all(m_root / "files" / ".artifact-blobs");
    std::filesystem::create_directory_symlink(m_dir->path(), m_root / "files" / ".artifact-blobs");
    auto linked = m_state->artifact_store();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "artifact blob storage path contains a symbolic link");

    auto store = ledger::MemoryStore::open(m_dir->file("rootless.db"));
    ASSERT_TRUE(store) << store.error();
    types::MemoryAuthenticatedPrincipal owner{.principal_id = "account.12",
                                              .device_id = std::string(DEVICE_ID),
                                              .runtime_id = std::string(RUNTIME_ID),
                                              .agent_id = "ruvek",
                                              .is_agent = false};
    auto injected = MemoryCommandState::make(std::move(*store), owner, m_cipher);
    ASSERT_TRUE(injected) << injected.error();
    auto none = (*injected)->artifact_store();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
}

TEST_F(MemoryStateTest, ClearingThroughOneHolderIsSeenByAnother) {
    activate(6);
    std::shared_ptr<MemoryCommandState> other = m_state;
    auto before = read_memory_records(*other, false);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(m_state->clear_account());
    auto after = read_memory_records(*other, false);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), NO_ACTIVE_ACCOUNT);
}

TEST_F(MemoryStateTest, ThrowingOperationPoisonsBothLocksForGoodAnErrorDoesNot) {
    activate(7);
    auto failed = m_state->with_active_session(
        [](MemoryCommandSession&) -> Result<void> { return fail("the operation's own failure"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the operation's own failure");
    ASSERT_TRUE(m_state->active_account_ref()) << "a returned error leaves the locks healthy";

    EXPECT_THROW(static_cast<void>(m_state->with_active_session(
                     [](MemoryCommandSession&) -> Result<void> { throw std::runtime_error("fault"); })),
                 std::runtime_error);
    EXPECT_TRUE(m_transition.is_poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto active = m_state->active_account_ref();
        ASSERT_FALSE(active);
        EXPECT_EQ(active.error(), TRANSITION_LOCK_POISONED);
        auto authority =
            m_state->with_authority_session("account.7", [](MemoryCommandSession&) -> Result<int> { return 1; });
        ASSERT_FALSE(authority);
        EXPECT_EQ(authority.error(), SESSION_LOCK_POISONED);
        auto cleared = m_state->clear_account();
        ASSERT_FALSE(cleared);
        EXPECT_EQ(cleared.error(), SESSION_LOCK_POISONED);
        auto activated = m_state->activate_account(8);
        ASSERT_FALSE(activated);
        EXPECT_EQ(activated.error(), SESSION_LOCK_POISONED);
    }
}

TEST_F(MemoryStateTest, ThrowingAuthorityOperationPoisonsTheSessionLock) {
    activate(7);
    EXPECT_THROW(static_cast<void>(m_state->with_authority_session(
                     "account.7", [](MemoryCommandSession&) -> Result<void> { throw std::runtime_error("fault"); })),
                 std::runtime_error);
    auto active = m_state->active_account_ref();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error(), SESSION_LOCK_POISONED);
}

using MemoryStateDeathTest = LocalMemoryState;

TEST_F(MemoryStateDeathTest, CallingBackIntoTheStateUnderItsLockAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    activate(1);
    const std::string message = "called back into the memory command state";
    EXPECT_DEATH(static_cast<void>(m_state->with_active_session(
                     [&](MemoryCommandSession&) -> Result<std::string> { return m_state->active_account_ref(); })),
                 message);
    EXPECT_DEATH(static_cast<void>(m_state->with_authority_session(
                     "account.1", [&](MemoryCommandSession&) -> Result<void> { return m_state->clear_account(); })),
                 message);
    EXPECT_DEATH(static_cast<void>(m_state->with_authority_session(
                     "account.1", [&](MemoryCommandSession&) -> Result<std::string> {
                         return m_state->active_account_ref();
                     })),
                 message);
}

// ---- the legacy claim ----

class MemoryLegacyClaimTest : public LocalMemoryState {
protected:
    static void exec(storage::Connection& db, const std::string& sql) {
        auto done = db.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // The workspace database as a program from before accounts left it, two
    // standard records in its ledger and account `account_id` signed in,
    // brought up to date by the workspace migrations.
    void legacy_workspace(std::int64_t account_id) {
        auto opened = storage::Connection::open((m_root / "system" / "talix.db").string());
        ASSERT_TRUE(opened) << opened.error();
        storage::Connection db = std::move(*opened);
        ASSERT_TRUE(db.apply_recipe());
        exec(db, std::string(ledger::MIGRATION_LEDGER_SQL));
        for (int version = 1; version <= 2; ++version) {
            exec(db, std::string(ledger::schema_text(version)));
            ASSERT_TRUE(db.execute("INSERT INTO memory_schema_migrations VALUES (?1, ?2, 'then')", version,
                                   ledger::schema_checksum(ledger::schema_text(version))));
        }
        for (const char* id : {"memory.legacy.one", "memory.legacy.two"}) {
            ASSERT_TRUE(db.execute(
                "INSERT INTO memory_records (" + std::string(ledger::RECORD_COLUMNS) +
                    ") VALUES (?1, 'fact', 'Legacy ' || ?1, 'body', '{\"k\":1}', '[]', '[]', NULL, NULL,"
                    " '{\"sourceKind\":\"chat\",\"sourceId\":\"source.legacy\",\"originAgentId\":\"agent.writer\","
                    "\"originDeviceId\":\"device.desk\",\"capturedAt\":\"2024-01-01T00:00:00Z\",\"evidenceRefs\":[]}',"
                    " 0.5, NULL, 'active', NULL, 2, 0, '2024-01-01T00:00:00Z', 0, 'device.desk', 'device.desk',"
                    " 'Legacy Event ' || ?1, 'hash.' || ?1, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z',"
                    " 'standard')",
                std::string(id)));
        }
        exec(db, "CREATE TABLE account_state (id TEXT PRIMARY KEY, signed_in INTEGER NOT NULL, account_id INTEGER)");
        exec(db, "INSERT INTO account_state VALUES ('default', 1, " + std::to_string(account_id) + ")");
        auto migrated = memory::migrations::apply(db);
        ASSERT_TRUE(migrated) << migrated.error();
        exec(db,
             "UPDATE memory_records SET field_classification = 'standard' WHERE field_classification = 'restricted'");
    }

    std::int64_t claimed_records(std::int64_t account_id) {
        auto db = open_ledger(account_id);
        auto n = db.query_one("SELECT COUNT(*) FROM memory_records WHERE memory_id LIKE 'memory.legacy.%'",
                              [](const storage::Statement& row) { return row.column_int64(0); });
        return n && *n ? **n : -1;
    }
};

TEST_F(MemoryLegacyClaimTest, WithoutTheWorkspaceDatabaseTheClaimSucceedsWithoutTakingALock) {
    activate(42);
    // A poisoned session lock would refuse any taker: the claim takes none.
    EXPECT_THROW(static_cast<void>(m_state->with_authority_session(
                     "account.42", [](MemoryCommandSession&) -> Result<void> { throw std::runtime_error("x"); })),
                 std::runtime_error);
    EXPECT_TRUE(m_state->claim_legacy_for_active_account_under_authority("account.42"));
}

TEST_F(MemoryLegacyClaimTest, ClaimCopiesOnceAndAMismatchedCaptureCopiesNothing) {
    legacy_workspace(42);
    activate(42);

    auto mismatch = m_state->claim_legacy_for_active_account_under_authority("account.41");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), CAPTURED_ACCOUNT_MISMATCH);
    EXPECT_EQ(claimed_records(42), 0);

    auto claimed = m_state->claim_legacy_for_active_account_under_authority("account.42");
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed_records(42), 2);
    const std::string after_first = footprint(42);

    auto again = m_state->claim_legacy_for_active_account_under_authority("account.42");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(footprint(42), after_first);
}

}  // namespace state_test
}  // namespace talix::memory::commands::test
