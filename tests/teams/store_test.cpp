// The Teams store on a real SQLite file, the consent check and the Teams
// commands through the real dispatcher on a real workspace, with account 7
// signed in by the accounts' own functions and its session in a private
// gnome-keyring; and the store's crash points replayed in a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "accounts/account_authority.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/credential_fresh_samples.h"
#include "support/credential_sample_file.h"
#include "support/credential_samples.h"
#include "support/failpoint_run.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/signed_in_commands.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "teams/commands.h"
#include "teams/dispatch_consent.h"
#include "teams/store.h"
#include "workspace/workspace_layout.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::teams {
namespace store_test {

namespace auth = accounts::authority;

constexpr std::string_view OWNER = "account.7";

// A valid document with one team of one seat and the given acknowledgments.
std::string document(const std::string& acknowledgments = "[]", const std::string& delegations = "[]") {
    return R"({"schemaVersion":1,"teams":[{"teamId":"team","name":"Team","packId":"p","orchestrator":)"
           R"({"identityId":"velmarr","runtimeId":"codex","modelId":"m"},"agents":[{"agentId":"a1","name":"A",)"
           R"("role":{"roleId":"r","title":"Builder","mission":"","allowedActions":[],"requiredProof":["p"]},)"
           R"("runtimeId":"codex","runtimeLabel":"Codex","modelId":"m","modelLabel":"M"}],"delegations":)" +
           delegations +
           R"(,"snapshots":[],"execution":{"connected":false,"detail":"Idle"},"createdAt":"c","updatedAt":"u"}],)"
           R"("dispatchAcknowledgments":)" +
           acknowledgments + "}";
}

const std::string LOCAL_ACK =
    R"([{"hostKey":"local","hostLabel":"This computer","sshHost":null,"acknowledgedAt":"2026-01-01T00:00:00.000Z"}])";
const std::string SSH_ACK =
    R"([{"hostKey":"ssh:box","hostLabel":"box","sshHost":"Box","acknowledgedAt":"2026-01-01T00:00:00.000Z"}])";

class TeamsStore : public talix::test::KeyringSuite {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-teams-store");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto db = storage::Connection::open((m_dir->path() / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
    }
    std::int64_t count(const std::string& sql) {
        auto v = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        return v && *v ? **v : -1;
    }
    std::optional<std::string> stored_text() {
        auto v = m_db->query_one("SELECT state_json || '|' || updated_at FROM teams_state WHERE owner_account_ref = 'account.7'",
                                 [](const storage::Statement& r) { return r.column_text(0); });
        return v && *v ? std::optional<std::string>(**v) : std::nullopt;
    }
    std::optional<talix::test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(TeamsStore, FreshDatabaseRecordsTheMigrationAndReadsWriteNothing) {
    EXPECT_EQ(migration_checksum(MIGRATION_1_SQL), MIGRATION_1_CHECKSUM);
    EXPECT_EQ(MIGRATION_1_SQL.size(), 152u);
    EXPECT_EQ(migration_checksum("a\r\nb\rc"), migration_checksum("a\nb\nc"));
    auto state = read_state_for(*m_db, OWNER);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*write_state_text(*state), *write_state_text(empty_state()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_state"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_schema_migrations WHERE version = 1 AND checksum = '" +
                    std::string(MIGRATION_1_CHECKSUM) + "' AND applied_at LIKE '____-__-__T__:__:__.___Z'"),
              1);
    ASSERT_TRUE(read_state_for(*m_db, OWNER));
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_schema_migrations"), 1);
}

TEST_F(TeamsStore, OwnerReferencesAreCheckedBeforeAnyStatement) {
    for (const char* owner : {"account.07", "account.x", "account.0", ""}) {
        SCOPED_TRACE(owner);
        auto read = read_state_for(*m_db, owner);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("Unable to read Teams state: ")) << read.error();
        auto saved = save_state_for(*m_db, owner, empty_state());
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("Unable to save Teams state: ")) << saved.error();
    }
    EXPECT_EQ(read_state_for(*m_db, "account.07").error(),
              "Unable to read Teams state: account authority reference is not canonical");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'teams_%'"), 0);
}

TEST_F(TeamsStore, SavesReplaceTheOneRowAndReadBackWithoutAuthorities) {
    auto first = read_state_text(document());
    ASSERT_TRUE(first);
    first->dispatch_authorities.items = dispatch_authorities();
    auto saved = save_state_for(*m_db, OWNER, *first);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->dispatch_authorities.items.empty());
    EXPECT_NE(stored_text()->find(R"("dispatchAuthorities":[{"runtimeKind":"claude-code")"), std::string::npos);
    auto second = read_state_text(document(LOCAL_ACK));
    ASSERT_TRUE(save_state_for(*m_db, OWNER, *second));
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_state"), 1);
    EXPECT_EQ(read_state_for(*m_db, OWNER)->dispatch_acknowledgments.size(), 1u);
}

// Regression: a seat's instruction (the delegation title) and every other
// text of the document were stored with the credentials a user had typed;
// then, redacted in the only copy, the user's own text was lost to the
// redaction. The row keeps the redacted copy (what prompts, transfers and
// backups are made from), the user's text is sealed beside it with the
// account's field cipher, and the owner reads their own text back.
TEST_F(TeamsStore, SavesKeepTheUsersTextSealedAndTheRowRedacted) {
    require_keyring();
    for (const auto& sample : talix::test::typed_credentials()) {
        SCOPED_TRACE(sample.label);
        const json::Value delegation = {{"taskId", "t"}, {"agentId", "a1"}, {"title", sample.text},
                                        {"state", "blocked"}, {"blockedReason", "because " + sample.text}};
        auto state = read_state_text(document(LOCAL_ACK, json::Value::array({delegation}).dump()));
        ASSERT_TRUE(state) << state.error();
        state->teams[0].execution.detail = sample.text;
        auto saved = save_state_for(*m_db, OWNER, *state);
        ASSERT_TRUE(saved) << saved.error();
        const std::string row = stored_text().value_or("");
        EXPECT_EQ(row.find(sample.secret_line()), std::string::npos) << row;
        EXPECT_EQ(count("SELECT COUNT(*) FROM teams_state_sealed WHERE instr(ciphertext, '" + sample.secret_line() +
                        "') = 0"),
                  1);
        EXPECT_EQ(saved->teams[0].delegations[0].title, sample.text);
        EXPECT_EQ(saved->teams[0].delegations[0].blocked_reason, "because " + sample.text);
        EXPECT_EQ(saved->teams[0].execution.detail, sample.text);
        EXPECT_EQ(read_state_for(*m_db, OWNER)->teams[0].execution.detail, sample.text);
        // A copy made from the document is the redacted one.
        std::string expected = sample.redacted;
        expected.replace(expected.find("[X]"), 3, "[redacted]");
        const auto told = redact_state_credentials(*saved);
        ASSERT_TRUE(told) << told.error();
        EXPECT_EQ(told->teams[0].delegations[0].title, expected);
        EXPECT_EQ(told->teams[0].execution.detail, expected);
    }
    // A document that holds nothing to seal drops its seal.
    ASSERT_TRUE(save_state_for(*m_db, OWNER, *read_state_text(document(LOCAL_ACK))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_state_sealed"), 0);
}

// Fresh samples each run, each the title of a delegation: the row and a
// copy made from the document keep at most 3 in 100 of the credentials in
// clear and every ordinary text as it was, and the owner reads every text
// back as typed.
TEST_F(TeamsStore, FreshCredentialsAreRedactedInTheRowAndOrdinaryTextIsKept) {
    require_keyring();
    namespace fresh = talix::test::fresh_samples;
    const fresh::FreshSet set = fresh::fresh_set(fresh::run_seed());
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    fresh::StoreTally row_tally{"Teams row"}, copy_tally{"Teams copy"};
    const auto saved_as = [&](const std::string& text) -> std::optional<std::pair<std::string, std::string>> {
        const json::Value delegation = {{"taskId", "t"}, {"agentId", "a1"}, {"title", text}, {"state", "done"}};
        auto state = read_state_text(document(LOCAL_ACK, json::Value::array({delegation}).dump()));
        EXPECT_TRUE(state) << state.error();
        if (!state) return std::nullopt;
        auto saved = save_state_for(*m_db, OWNER, *state);
        EXPECT_TRUE(saved) << saved.error();
        if (!saved) return std::nullopt;
        EXPECT_EQ(saved->teams[0].delegations[0].title, text);
        auto read = read_state_for(*m_db, OWNER);
        EXPECT_TRUE(read) << read.error();
        if (read) EXPECT_EQ(read->teams[0].delegations[0].title, text);
        const auto row = m_db->query_one("SELECT state_json FROM teams_state WHERE owner_account_ref = 'account.7'",
                                         [](const storage::Statement& r) { return r.column_text(0); });
        EXPECT_TRUE(row && *row);
        if (!row || !*row) return std::nullopt;
        const auto told = redact_state_credentials(*saved);
        EXPECT_TRUE(told) << told.error();
        if (!told) return std::nullopt;
        const auto stored = json::parse_strict(**row);
        EXPECT_TRUE(stored) << stored.error();
        if (!stored) return std::nullopt;
        return std::pair{(*stored)["teams"][0]["delegations"][0]["title"].get<std::string>(),
                         told->teams[0].delegations[0].title};
    };
    for (const auto& sample : set.secrets) {
        SCOPED_TRACE(sample.text);
        const auto shown = saved_as(sample.text);
        ASSERT_TRUE(shown);
        row_tally.secret(sample, shown->first);
        copy_tally.secret(sample, shown->second);
    }
    for (const auto& sample : set.ordinary) {
        SCOPED_TRACE(sample.text);
        const auto shown = saved_as(sample.text);
        ASSERT_TRUE(shown);
        row_tally.plain(sample, sample.text, shown->first);
        copy_tally.plain(sample, sample.text, shown->second);
    }
    std::cout << row_tally.report() << "\n";
    EXPECT_TRUE(row_tally.within_target()) << row_tally.report();
    std::cout << copy_tally.report() << "\n";
    EXPECT_TRUE(copy_tally.within_target()) << copy_tally.report();
}

// The seal stands behind exactly the row it was made for: a row written
// without one (by an earlier build, or behind the store's back) is read as
// it is, and a sealed text that does not open fails the read with the
// reason instead of answering the redacted copy, whose next save would
// drop the user's text.
TEST_F(TeamsStore, ASealIsOpenedOnlyForItsOwnRowAndAFailedOpenIsAnError) {
    require_keyring();
    const json::Value delegation = {{"taskId", "t"}, {"agentId", "a1"}, {"title", "the token is ghp_" + std::string(36, 'a') + "1B"},
                                    {"state", "blocked"}};
    auto state = read_state_text(document(LOCAL_ACK, json::Value::array({delegation}).dump()));
    ASSERT_TRUE(state);
    ASSERT_TRUE(save_state_for(*m_db, OWNER, *state));
    ASSERT_TRUE(m_db->execute("UPDATE teams_state SET state_json = ?1", document(SSH_ACK)));
    auto later = read_state_for(*m_db, OWNER);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->dispatch_acknowledgments[0].host_key, "ssh:box");
    EXPECT_TRUE(later->teams[0].delegations.empty());

    ASSERT_TRUE(save_state_for(*m_db, OWNER, *state));
    ASSERT_TRUE(m_db->exec("UPDATE teams_state_sealed SET revision = revision + 1"));
    auto tampered = read_state_for(*m_db, OWNER);
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().starts_with("Unable to open the Teams document kept sealed: ")) << tampered.error();
}

// Regression: a document saved under an earlier table stayed in clear at
// rest until its next save, while the notes were screened by the upgrade.
// The first opening under a newer table screens it once, as the notes are:
// the row loses what the table finds, the user's text stays sealed behind
// it and the owner reads every text back as typed; the mark is recorded
// once and a later opening changes nothing.
TEST_F(TeamsStore, DocumentsSavedUnderAnEarlierTableAreScreenedOnceAndKeptSealed) {
    require_keyring();
    std::vector<talix::test::SampleRow> rows;
    for (auto& row : talix::test::credential_sample_rows("[redacted]"))
        if (row.secret && row.text.find('\n') == std::string::npos) rows.push_back(std::move(row));
    json::Value delegations = json::Value::array();
    for (std::size_t i = 0; i < rows.size(); ++i)
        delegations.push_back({{"taskId", "t" + std::to_string(i)}, {"agentId", "a1"}, {"title", rows[i].text},
                               {"state", "blocked"}, {"blockedReason", "because " + rows[i].text}});
    const std::string earlier = document(LOCAL_ACK, delegations.dump());
    ASSERT_TRUE(read_state_text(earlier));
    ASSERT_TRUE(read_state_for(*m_db, OWNER));
    // As an earlier build left it: its text in the row, no mark of this table.
    ASSERT_TRUE(m_db->execute("INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, "
                              "'2026-01-01T00:00:00.000Z')",
                              std::string(OWNER), earlier));
    ASSERT_TRUE(m_db->exec("DELETE FROM teams_redaction_marks"));
    m_db.reset();
    // A copy is a database this process has not opened, as after a restart.
    const auto restarted = m_dir->path() / "restarted.db";
    std::filesystem::copy_file(m_dir->path() / "talix.db", restarted);
    auto db = storage::Connection::open(restarted.string());
    ASSERT_TRUE(db) << db.error();
    m_db.emplace(std::move(*db));

    auto state = read_state_for(*m_db, OWNER);
    ASSERT_TRUE(state) << state.error();
    const std::string row = stored_text().value_or("");
    EXPECT_TRUE(row.ends_with("|2026-01-01T00:00:00.000Z")) << row;
    ASSERT_EQ(state->teams[0].delegations.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label + ": " + rows[i].text);
        EXPECT_EQ(state->teams[0].delegations[i].title, rows[i].text);
        EXPECT_EQ(state->teams[0].delegations[i].blocked_reason, "because " + rows[i].text);
        for (const auto& secret : rows[i].secrets) EXPECT_EQ(row.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_redaction_marks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_state_sealed"), 1);
    // Screened once: the next opening finds the mark and leaves the row.
    m_db.reset();
    auto again = storage::Connection::open(restarted.string());
    ASSERT_TRUE(again) << again.error();
    m_db.emplace(std::move(*again));
    ASSERT_TRUE(read_state_for(*m_db, OWNER));
    EXPECT_EQ(stored_text().value_or(""), row);
}

// Rows written behind the store's back: every read fails with the store's
// sentence, a save refuses and leaves the row, and nothing is repaired.
TEST_F(TeamsStore, CorruptRowsFailReadsAndSavesAndStayAsTheyWere) {
    ASSERT_TRUE(read_state_for(*m_db, OWNER));
    std::string teams33 = R"({"schemaVersion":1,"teams":[)";
    for (int i = 0; i < 33; ++i) {
        std::string team = document().substr(document().find("[{\"teamId\"") + 1);
        team = team.substr(0, team.find(R"(,"dispatchAcknowledgments")") - 1);
        const auto at = team.find("\"team\"");
        team.replace(at, 6, "\"team" + std::to_string(i) + "\"");
        teams33 += (i ? "," : "") + team;
    }
    teams33 += "]}";
    struct Case {
        const char* name;
        std::string text;
        const char* sentence;
    };
    const Case cases[] = {
        {"{}", "{}", "Saved Teams state is invalid and was not loaded."},
        {"document plus x", document() + "x", "Saved Teams state is invalid and was not loaded."},
        {"repeated key", R"({"schemaVersion":1,"teams":[],"teams":[]})", "Saved Teams state is invalid and was not loaded."},
        {"33 teams", teams33, "Teams state contains too many teams."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_db->execute("INSERT OR REPLACE INTO teams_state VALUES ('account.7', ?1, 'then')", c.text));
        const auto before = stored_text();
        auto read = read_state_for(*m_db, OWNER);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.sentence);
        // The store itself replaces a row whole; a corrupt row is refused by
        // whoever reads it first (the save command, the consent check).
        EXPECT_EQ(stored_text(), before);
    }
    ASSERT_TRUE(m_db->execute("INSERT OR REPLACE INTO teams_state VALUES ('account.7', x'7b7d', 'then')"));
    EXPECT_EQ(read_state_for(*m_db, OWNER).error(),
              "Unable to read Teams state: invalid column type Blob at index: 0, name: state_json");
}

TEST_F(TeamsStore, ChecksumDriftFailsEveryOperationAndChangesNothing) {
    ASSERT_TRUE(read_state_for(*m_db, OWNER));
    ASSERT_TRUE(m_db->exec("UPDATE teams_schema_migrations SET checksum = 'drifted'"));
    EXPECT_EQ(read_state_for(*m_db, OWNER).error(), CHECKSUM_DRIFT);
    EXPECT_EQ(save_state_for(*m_db, OWNER, empty_state()).error(), CHECKSUM_DRIFT);
    EXPECT_EQ(initialize_schema(*m_db).error(), CHECKSUM_DRIFT);
    EXPECT_EQ(count("SELECT COUNT(*) FROM teams_state"), 0);
}

TEST_F(TeamsStore, AnInvalidSaveWritesNothing) {
    ASSERT_TRUE(save_state_for(*m_db, OWNER, *read_state_text(document(LOCAL_ACK))));
    const auto before = stored_text();
    auto bad = read_state_text(document(R"([{"hostKey":"LOCAL","hostLabel":"x","acknowledgedAt":"t"}])"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(save_state_for(*m_db, OWNER, *bad).error(), "A dispatch acknowledgment does not match the machine it names.");
    EXPECT_EQ(stored_text(), before);
}

// A save stopped after the migration's SQL, and one stopped after its upsert:
// on restart the schema and the row are whole, the old document or the new.
TEST_F(TeamsStore, CrashesLeaveSchemaAndRowWhole) {
    const std::string path = (m_dir->path() / "crash.db").string();
    const std::string helper = talix::test::in_build_tree(TALIX_TEAMS_STORE_CRASH_HELPER);
    auto migration = talix::test::run_to_failpoint({helper, path, document()}, "teams.migration_applied",
                                                   failpoint::Action::abort);
    ASSERT_TRUE(migration) << migration.error();
    auto db = storage::Connection::open(path);
    ASSERT_TRUE(db);
    auto after_migration = read_state_for(*db, OWNER);
    ASSERT_TRUE(after_migration) << after_migration.error();
    EXPECT_TRUE(after_migration->teams.empty());

    ASSERT_TRUE(save_state_for(*db, OWNER, *read_state_text(document())));
    auto upsert = talix::test::run_to_failpoint({helper, path, document(LOCAL_ACK)}, "teams.state_upserted",
                                                failpoint::Action::abort);
    ASSERT_TRUE(upsert) << upsert.error();
    auto reopened = storage::Connection::open(path);
    ASSERT_TRUE(reopened);
    auto after_upsert = read_state_for(*reopened, OWNER);
    ASSERT_TRUE(after_upsert) << after_upsert.error();
    EXPECT_EQ(after_upsert->dispatch_acknowledgments.size(), 1u);  // the new document, whole
}

using Answer = talix::test::CommandAnswer;

// A real workspace with account 7 signed in, the Teams commands in a real
// dispatcher.
class TeamsCommands : public talix::test::SignedInCommandSuite {
protected:

    void SetUp() override {
        open_workspace("talix-teams-commands");
        if (HasFatalFailure()) return;
        start_dispatcher({command_table()});
    }

    void store_row(const std::string& text) {
        auto database = db();
        ASSERT_TRUE(initialize_schema(database));
        ASSERT_TRUE(database.execute("INSERT OR REPLACE INTO teams_state VALUES ('account.7', ?1, 'then')", text));
    }
    std::optional<std::string> row() {
        auto database = db();
        auto v = database.query_one("SELECT state_json FROM teams_state WHERE owner_account_ref = 'account.7'",
                                    [](const storage::Statement& r) { return r.column_text(0); });
        return v && *v ? std::optional<std::string>(**v) : std::nullopt;
    }
};

TEST_F(TeamsCommands, ConsentFollowsTheStoredAcknowledgments) {
    // No row: false, and nothing written.
    auto none = local_dispatch_acknowledged();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_EQ(row(), std::nullopt);

    store_row(document(SSH_ACK));
    EXPECT_FALSE(*local_dispatch_acknowledged());
    struct Case {
        std::optional<std::string> host;
        bool acknowledged;
    };
    const Case ssh_cases[] = {{"box", true}, {" BOX\u00a0", true}, {"box2", false}, {std::nullopt, false}};
    for (const auto& c : ssh_cases) {
        SCOPED_TRACE(c.host.value_or("<absent>"));
        EXPECT_EQ(*dispatch_acknowledged(c.host), c.acknowledged);
    }
    store_row(document(LOCAL_ACK));
    for (const auto& host : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  ")}) {
        EXPECT_TRUE(*dispatch_acknowledged(host));
    }
    EXPECT_FALSE(*dispatch_acknowledged(std::string("box")));
    EXPECT_TRUE(LOCAL_DISPATCH_CONSENT().value());
}

// Regression: every turn start asks for the consent, and the check used to
// initialise the whole workspace again each time (folders, schemas, repair
// passes). A folder the initialisation makes stays gone after the check.
TEST_F(TeamsCommands, ConsentReadsTheStoreWithoutInitialisingTheWorkspace) {
    store_row(document(LOCAL_ACK));
    const auto folder = m_root / workspace::WORKSPACE_FOLDERS.front();
    ASSERT_TRUE(std::filesystem::exists(folder));
    std::filesystem::remove_all(folder);
    auto consent = local_dispatch_acknowledged();
    ASSERT_TRUE(consent) << consent.error();
    EXPECT_TRUE(*consent);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TeamsCommands, CorruptStateAndSignOutAnswerErrorsNeverFalse) {
    std::string teams33 = R"({"schemaVersion":1,"teams":[)";
    for (int i = 0; i < 33; ++i) {
        json::Value team = json::Value::parse(document())["teams"][0];
        team["teamId"] = "team" + std::to_string(i);
        teams33 += (i ? "," : "") + team.dump();
    }
    teams33 += "]}";
    struct Case {
        const char* name;
        std::string text;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"{}", "{}", SAVED_STATE_INVALID},
        {"document plus x", document(LOCAL_ACK) + "x", SAVED_STATE_INVALID},
        {"repeated key", R"({"schemaVersion":1,"teams":[],"teams":[]})", SAVED_STATE_INVALID},
        {"33 teams", teams33, "Teams state contains too many teams."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_row(c.text);
        auto consent = local_dispatch_acknowledged();
        ASSERT_FALSE(consent);
        EXPECT_EQ(consent.error(), c.sentence);
        EXPECT_EQ(call("read_teams_state").error(), c.sentence);
        const auto saved = call("save_teams_state", {{"state", json::Value::parse(document(LOCAL_ACK))}});
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(saved.error(), c.sentence);
        EXPECT_EQ(row(), c.text);
    }
    {
        auto database = db();
        ASSERT_TRUE(database.exec("UPDATE teams_schema_migrations SET checksum = 'drift'"));
    }
    EXPECT_EQ(local_dispatch_acknowledged().error(), CHECKSUM_DRIFT);
    EXPECT_EQ(call("read_teams_state").error(), CHECKSUM_DRIFT);
    sign_out();
    EXPECT_EQ(local_dispatch_acknowledged().error(), auth::NO_ACTIVE_ACCOUNT);
    EXPECT_EQ(call("read_teams_state").error(), auth::NO_ACTIVE_ACCOUNT);
}

TEST_F(TeamsCommands, ReadGivesTheEmptyDocumentWithAuthoritiesAndWritesNothing) {
    const auto read = call("read_teams_state");
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["dispatchAuthorities"].size(), 12u);
    EXPECT_EQ(read.value["dispatchAcknowledgments"], json::Value::array());
    EXPECT_EQ(row(), std::nullopt);
    // The reply's keys in the document's order.
    const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "read_teams_state",
                                                            json::Value::object(), m_app);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].value.dump().starts_with(R"({"schemaVersion":1,"activeTeamId":null,"intake":null,"teams":[])"));
}

// The window's save and read: a seat's mission holding a key comes back as
// the user typed it, through the merge with the stored delegations too,
// while the row keeps the redacted copy.
TEST_F(TeamsCommands, TheOwnerReadsTheirOwnTextBackWhileTheRowIsRedacted) {
    const std::string mission = "deploy with DB_PASSWORD=Qw7rTy9uIo2pAs4dFg and report";
    store_row(document());
    json::Value doc = call("read_teams_state").value;
    ASSERT_TRUE(doc.is_object());
    doc["teams"][0]["agents"][0]["role"]["mission"] = mission;
    const auto saved = call("save_teams_state", {{"state", doc}});
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["teams"][0]["agents"][0]["role"]["mission"], mission);
    EXPECT_EQ(row()->find("Qw7rTy9uIo2pAs4dFg"), std::string::npos);
    EXPECT_NE(row()->find("DB_PASSWORD=[redacted] and report"), std::string::npos);
    const auto read = call("read_teams_state");
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["teams"][0]["agents"][0]["role"]["mission"], mission);
    // A second save of what the window shows keeps it so.
    ASSERT_TRUE(call("save_teams_state", {{"state", read.value}}).ok);
    EXPECT_EQ(call("read_teams_state").value["teams"][0]["agents"][0]["role"]["mission"], mission);
}

TEST_F(TeamsCommands, AcknowledgeOnceThenItStaysThroughSavesAndReconciliation) {
    store_row(document("[]", R"([{"taskId":"t","agentId":"a1","title":"T","state":"running"}])"));
    json::Value doc = call("read_teams_state").value;
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["teams"][0]["delegations"][0]["state"], "blocked");
    EXPECT_EQ(doc["outcomeLedger"]["entries"].size(), 1u);
    EXPECT_EQ(call("read_teams_state").value["outcomeLedger"]["entries"].size(), 1u);

    json::Value submitted = doc;
    submitted["dispatchAcknowledgments"].push_back({{"schemaVersion", 1}, {"hostKey", "local"}, {"hostLabel", "This computer"},
                                                    {"sshHost", nullptr}, {"acknowledgedAt", now()}});
    submitted["teams"][0]["delegations"] = json::Value::array();
    submitted["outcomeLedger"]["entries"] = json::Value::array();
    submitted["dispatchAuthorities"] = {{{"anything", true}}};
    const auto saved = call("save_teams_state", {{"state", submitted}});
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["dispatchAcknowledgments"].size(), 1u);
    EXPECT_EQ(saved.value["teams"][0]["delegations"].size(), 1u);
    EXPECT_EQ(saved.value["outcomeLedger"]["entries"].size(), 1u);
    EXPECT_EQ(saved.value["dispatchAuthorities"].size(), 12u);
    EXPECT_EQ(row()->find("anything"), std::string::npos);
    EXPECT_TRUE(*local_dispatch_acknowledged());

    // A later save without it, or with another label, changes nothing of it.
    submitted["dispatchAcknowledgments"] = json::Value::array();
    ASSERT_TRUE(call("save_teams_state", {{"state", submitted}}).ok);
    submitted["dispatchAcknowledgments"] = {{{"hostKey", "local"}, {"hostLabel", "Relabelled"}, {"acknowledgedAt", "t"}}};
    const auto relabelled = call("save_teams_state", {{"state", submitted}});
    EXPECT_EQ(relabelled.value["dispatchAcknowledgments"][0]["hostLabel"], "This computer");
    EXPECT_TRUE(*local_dispatch_acknowledged());

    // A save that drops the team removes it.
    submitted["teams"] = json::Value::array();
    submitted["activeTeamId"] = nullptr;
    EXPECT_TRUE(call("save_teams_state", {{"state", submitted}}).value["teams"].empty());
}

TEST_F(TeamsCommands, BadArgumentsAreRefusedByTheBridgeAndTakeNoLock) {
    const json::Value cases[] = {json::Value::object(), {{"state", "x"}}, {{"state", nullptr}},
                                 {{"state", {{"schemaVersion", 1}}}}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.dump());
        const auto answer = call("save_teams_state", arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find("save_teams_state"), std::string::npos) << answer.error();
    }
    EXPECT_EQ(row(), std::nullopt);
    EXPECT_FALSE(teams_state_write_lock().is_poisoned());
}

TEST_F(TeamsCommands, AnAuthorityChangeMidCommandReplacesTheReplyButTheSaveStays) {
    const auto bump = [this] {
        auto database = db();
        auto advanced = auth::advance_revision(database);
        ASSERT_TRUE(advanced) << advanced.error();
    };
    auto state = read_state_text(document(LOCAL_ACK));
    ASSERT_TRUE(state);
    auto saved = save_teams_state_with(*state, bump);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), auth::AUTHORITY_CHANGED);
    ASSERT_TRUE(row());
    EXPECT_NE(row()->find("\"hostKey\":\"local\""), std::string::npos);
    auto read = read_teams_state_with(bump);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), auth::AUTHORITY_CHANGED);
}

// A holder that fails breaks the lock for the life of the process (the test
// repairs it at its end).
TEST_F(TeamsCommands, AHolderThatThrowsBreaksTheLockForBothCommands) {
    try {
        auto guard = teams_state_write_lock().lock(COORDINATION_UNAVAILABLE);
        ASSERT_TRUE(guard);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call("read_teams_state").error(), COORDINATION_UNAVAILABLE);
    EXPECT_EQ(call("save_teams_state", {{"state", json::Value::parse(document())}}).error(), COORDINATION_UNAVAILABLE);
    EXPECT_EQ(row(), std::nullopt);
    // Repaired, so later cases of this process find it whole.
    auto repair = teams_state_write_lock().lock_ignoring_poison();
    teams_state_write_lock().clear_poison();
}

}  // namespace store_test
}  // namespace talix::teams
