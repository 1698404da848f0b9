// Store opening on a real database file: the authority refusals before any
// file is touched, the captured-account check, a first opening that seals
// and repairs what older versions left, a second opening that changes
// nothing, keyring reads per opening, the handle's operations, and an
// opening killed between its steps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>
#include <functional>

#include "fixture.h"
#include "ruvek/store/history_repair.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/store.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/file_text.h"

namespace talix::ruvek::store {
namespace store_test {

using accounts::authority::ActiveAccountAuthority;

class RuvekStoreOpeningTest : public testing_support::MigratedRuvekStoreTest {
protected:
    std::shared_ptr<const cipher::TalixRuvekFieldCipher> m_counted;

    void SetUp() override {
        testing_support::MigratedRuvekStoreTest::SetUp();
        m_counted = std::make_shared<const cipher::TalixRuvekFieldCipher>(db_path(), m_store);
        ASSERT_TRUE(db().exec(
            "CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id INTEGER, signed_in INTEGER);"
            "CREATE TABLE IF NOT EXISTS ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,"
            " authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);"
            "INSERT INTO account_state VALUES ('default', 3, 1);"
            "INSERT INTO ondova_account_authority VALUES ('default', 'account.3', 1, 'active', 't') ON CONFLICT DO NOTHING"));
        // What a run left when its process ended: a tool result whose
        // requesting message was lost, and the run still marked running.
        const std::string o = "account.3";
        const auto seal = [&](const char* kind, const char* id, const char* field, const auto& payload) {
            return seal_json(*m_cipher, o, kind, id, field, payload).value();
        };
        ASSERT_TRUE(db().execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', ?2)", o,
                                 seal("conversation", "c1", "title", ConversationPayload{.title = "Tax return"})));
        insert_message("m1", nullptr, "user", 10, "my PIN is 4455", "{}");
        ASSERT_TRUE(db().execute(
            "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, model,"
            " status, created_at, updated_at, history_cutoff_message_id, error_message_ciphertext) VALUES (?1, 'r1',"
            " 'c1', 'm1', 1, 'm', 'running', 't', 't', 'm1', ?2)",
            o, seal("run", "r1", "errorMessage", std::optional<std::string>())));
        insert_message("t1", "r1", "tool", 30, "balance 880", R"({"providerCallId":"call-1"})");
        ASSERT_TRUE(db().execute(
            "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id,"
            " arguments_json, status, requested_at, payload_ciphertext) VALUES (?1, 'tc1', 'r1', 'call-1',"
            " 'bank.balance', '{}', 'completed', 't', ?2)",
            o, seal("toolCall", "tc1", "payload",
                    ToolCallPayload{.arguments = json::Value::object(), .output = std::nullopt,
                                    .error_message = std::nullopt})));
    }

    // A message of account.3 in conversation c1, written on the fixture's
    // own connection (another connection than any store's).
    void insert_message(const char* id, const char* run, const char* role, int order, const char* content,
                        const char* metadata) {
        std::optional<std::string> run_id;
        if (run) run_id = run;
        const MessagePayload payload{.content = content, .metadata = json::parse_strict(metadata).value()};
        ASSERT_TRUE(db().execute(
            "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, role, content,"
            " status, metadata_json, created_at, provider_order, payload_ciphertext) VALUES ('account.3', ?1, 'c1',"
            " ?2, ?3, '', 'completed', '{}', 't', ?4, ?5)",
            std::string(id), run_id, std::string(role), order,
            seal_json(*m_cipher, "account.3", "message", id, "payload", payload).value()));
    }

    ActiveAccountAuthority authority(std::string ref = "account.3", std::int64_t id = 3) {
        return ActiveAccountAuthority{.owner_account_ref = std::move(ref), .account_id = id, .authority_revision = 1};
    }

    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }

    // The state the first opening must leave: defaults sealed, history
    // repaired, the run recovered, no plaintext in a plain column.
    void expect_opened_state() {
        EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_messages WHERE payload_ciphertext IS NULL"), "0");
        EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_messages WHERE content LIKE '%4455%' OR content LIKE '%880%'"), "0");
        EXPECT_EQ(text("SELECT assistant_message_id FROM ruvek_provider_history_repairs WHERE tool_message_id = 't1'"),
                  history_repair_message_id("t1"));
        EXPECT_EQ(text("SELECT status || ':' || error_code FROM ruvek_runs WHERE run_id = 'r1'"),
                  "failed:runtime_interrupted");
        EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_identity WHERE owner_account_ref = 'account.3'"
                       " AND presentation_ciphertext IS NOT NULL"),
                  "1");
    }
};

TEST_F(RuvekStoreOpeningTest, AuthoritiesThatDoNotHoldAreRefused) {
    struct Case {
        const char* name;
        std::string ref;
        std::int64_t id;
        std::string error;
    };
    const Case before_file[] = {
        {"leading zero", "account.03", 3, "Ruvek requires a canonical captured account authority"},
        {"account zero", "account.0", 0, "Ruvek requires a canonical captured account authority"},
        {"not an account", "3", 3, "Ruvek requires a canonical captured account authority"},
        {"id disagrees", "account.42", 43, "Ruvek captured account id and reference disagree"},
    };
    const std::string missing = db_path() + ".absent";
    for (const Case& c : before_file) {
        SCOPED_TRACE(c.name);
        auto opened = RuvekStore::open_for_authority(missing, m_counted, authority(c.ref, c.id));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    for (const auto& [name, sql] : std::vector<std::pair<const char*, const char*>>{
             {"signed out", "UPDATE account_state SET signed_in = 0"},
             {"another account", "UPDATE ondova_account_authority SET active_account_ref = 'account.4'"},
             {"in transition", "UPDATE ondova_account_authority SET transition_state = 'switching'"}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(db().exec(std::string("SAVEPOINT s;") + sql));
        ASSERT_TRUE(db().exec("RELEASE s"));
        auto opened = RuvekStore::open_for_authority(db_path(), m_counted, authority());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Ruvek captured account authority is no longer active");
        ASSERT_TRUE(db().exec("UPDATE account_state SET signed_in = 1;"
                              "UPDATE ondova_account_authority SET active_account_ref = 'account.3',"
                              " transition_state = 'active'"));
    }
    // Nothing of the account was touched by the refused openings.
    EXPECT_EQ(text("SELECT status FROM ruvek_runs WHERE run_id = 'r1'"), "running");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_identity WHERE owner_account_ref = 'account.3'") +
                  text("SELECT COUNT(*) FROM ruvek_provider_history_repairs"),
              "00");
}

TEST_F(RuvekStoreOpeningTest, TheFirstOpeningRepairsAndTheSecondChangesNothing) {
    const auto loads_before = m_store.loads.load();
    {
        auto opened = RuvekStore::open_for_authority(db_path(), m_counted, authority());
        ASSERT_TRUE(opened) << opened.error();
        // One account, one data key: read from the keyring once per opening.
        EXPECT_EQ(m_store.loads.load() - loads_before, 1);
        EXPECT_EQ(opened->owner_account_ref(), "account.3");
        EXPECT_EQ(opened->account_id(), 3);
        EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(opened->identity().value().display_name, "Ruvek");
        EXPECT_EQ(opened->settings().value().model, "openai/gpt-4.1-mini");
        const auto receipts = opened->receipts_for_run("r1");
        ASSERT_TRUE(receipts) << receipts.error();
        ASSERT_EQ(receipts->size(), 1u);
        EXPECT_EQ(receipts->at(0).summary, INTERRUPTED_RECEIPT_SUMMARY);
    }
    expect_opened_state();

    const auto version = text("PRAGMA data_version");
    const auto loads_second = m_store.loads.load();
    auto again = RuvekStore::open_for_authority(db_path(), m_counted, authority());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(text("PRAGMA data_version"), version);
    // Verified by the first opening and unchanged since: no key is read.
    EXPECT_EQ(m_store.loads.load() - loads_second, 0);

    // The handle's changes go through its own connection.
    ASSERT_TRUE(again->update_identity({.display_name = "Vek", .personality = "calm", .avatar_uri = std::nullopt,
                                        .voice = std::nullopt}));
    EXPECT_EQ(again->identity().value().display_name, "Vek");

    // Without a selected runtime or a vault provider the account is not set
    // up: the state carries the settings model and no models are offered.
    types::RuvekProviderState unconfigured{.configured = false,
                                           .provider = "",
                                           .method = "",
                                           .status = "needs_setup",
                                           .assistant_available = false,
                                           .model = "openai/gpt-4.1-mini",
                                           .credential_ref = std::nullopt};
    EXPECT_EQ(again->provider_state().value(), unconfigured);
    RuvekRuntimeSettingsUpdate update{.model = "anthropic/claude", .max_context_messages = 24, .iteration_limit = 200,
                                      .tool_batch_limit = 64, .tool_concurrency = 8, .tool_timeout_seconds = 120,
                                      .provider_timeout_seconds = 300, .run_timeout_seconds = 7200,
                                      .no_progress_repeat_limit = 3, .invalid_tool_retry_limit = 3,
                                      .malformed_args_retry_limit = 3, .context_recent_iterations = 24,
                                      .context_tool_output_chars = 16000, .mutating_approval_mode = "ask"};
    ASSERT_TRUE(again->update_settings(update));
    unconfigured.model = "anthropic/claude";
    EXPECT_EQ(again->provider_state().value(), unconfigured);
    const auto models = again->provider_models();
    ASSERT_TRUE(models) << models.error();
    EXPECT_TRUE(models->empty());
    // A store whose settings row is gone reports the settings sentence.
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.3'"));
    const auto lost = again->provider_state();
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("Unable to load Ruvek runtime settings: "));
}

// Runs `sql` on a connection of its own in a child process, which commits
// and exits.
void commit_in_another_process(const std::string& path, const std::string& sql) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = storage::Connection::open(path);
        const bool ok = db && db->apply_recipe() && db->exec(sql);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An opening verified in this process is trusted again while nothing but its
// own connection wrote since and the migration ledger is the same; a commit
// by another connection or process, a changed ledger row or another file
// under the name makes the next opening check everything again: it reads
// the data key and finds what was broken.
TEST_F(RuvekStoreOpeningTest, AVerifiedStoreIsCheckedAgainAfterAnyChange) {
    const auto opening_loads = [&]() -> std::optional<int> {
        const auto before = m_store.loads.load();
        auto opened = RuvekStore::open_for_authority(db_path(), m_counted, authority());
        if (!opened) return std::nullopt;
        const int loads = m_store.loads.load() - before;
        // The store's own write: never a reason to check again.
        EXPECT_TRUE(opened->update_identity(
            {.display_name = "Vek", .personality = "calm", .avatar_uri = std::nullopt, .voice = std::nullopt}));
        return loads;
    };
    ASSERT_EQ(opening_loads(), 1);
    ASSERT_EQ(opening_loads(), 0) << "verified and unchanged";

    const std::string m1 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'");
    const std::string t1 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 't1'");
    const std::string checksum = text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 5");
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
        bool opens;  // whether the changed database passes the check
    };
    const auto on_fixture = [this](std::string sql) { return [this, sql] { ASSERT_TRUE(db().exec(sql)); }; };
    const auto in_child = [this](std::string sql) { return [this, sql] { commit_in_another_process(db_path(), sql); }; };
    const Case cases[] = {
        {"a row another connection wrote", on_fixture("UPDATE ondova_account_authority SET updated_at = 't2'"), [] {},
         true},
        {"a row another process wrote", in_child("UPDATE ondova_account_authority SET updated_at = 't3'"), [] {},
         true},
        {"a sealed value another connection swapped",
         on_fixture("UPDATE ruvek_messages SET payload_ciphertext = '" + t1 + "' WHERE message_id = 'm1'"),
         on_fixture("UPDATE ruvek_messages SET payload_ciphertext = '" + m1 + "' WHERE message_id = 'm1'"), false},
        {"a sealed value another process swapped",
         in_child("UPDATE ruvek_messages SET payload_ciphertext = '" + t1 + "' WHERE message_id = 'm1'"),
         on_fixture("UPDATE ruvek_messages SET payload_ciphertext = '" + m1 + "' WHERE message_id = 'm1'"), false},
        {"a migration ledger row changed",
         on_fixture("UPDATE ruvek_schema_migrations SET checksum = 'drifted' WHERE version = 5"),
         on_fixture("UPDATE ruvek_schema_migrations SET checksum = '" + checksum + "' WHERE version = 5"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        if (c.opens) {
            EXPECT_EQ(opening_loads(), 1) << "checked again";
        } else {
            EXPECT_FALSE(opening_loads().has_value()) << "the check found the change";
            EXPECT_FALSE(opening_loads().has_value()) << "and finds it again: a failed check is not remembered";
            c.undo();
            EXPECT_GE(opening_loads(), 1);
        }
        EXPECT_EQ(opening_loads(), 0) << "verified again and unchanged";
    }

    // Another file under the same name: a copy of this one, put in place as
    // a restore would.
    ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    const std::string copy = db_path() + ".restored";
    std::filesystem::copy_file(db_path(), copy);
    std::filesystem::rename(copy, db_path());
    EXPECT_EQ(opening_loads(), 1);
    EXPECT_EQ(opening_loads(), 0);
}

// Once a connection has checked everything, an opening after another
// connection's commit checks only the sealed rows written since, and what it
// finds there it refuses or repairs as the full check does. A schema change
// or a log that no longer reaches back to the last check sends it to the
// full check again.
TEST_F(RuvekStoreOpeningTest, AfterAnotherConnectionWroteOnlyTheRowsWrittenAreChecked) {
    using Kind = RuvekOpeningCheck::Kind;
    const auto open = [&]() -> Result<RuvekOpeningCheck> {
        auto opened = RuvekStore::open_for_authority(db_path(), m_counted, authority());
        if (!opened) return fail(opened.error());
        return opened->opening_check();
    };
    int touches = 0;
    // A commit of another connection that writes no sealed row; the opening
    // after it takes the rows the last openings wrote themselves.
    const auto settle = [&] {
        ASSERT_TRUE(db().execute("UPDATE ondova_account_authority SET updated_at = ?1", std::to_string(++touches)));
        const auto checked = open();
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->kind, Kind::changed_rows);
        EXPECT_EQ(open().value(), (RuvekOpeningCheck{Kind::trusted, 0}));
    };
    const auto first = open();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->kind, Kind::everything);
    EXPECT_GE(first->sealed_values, 5);
    settle();

    const std::string m1 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'");
    const std::string t1 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 't1'");
    const auto sql = [this](std::string text) { return [this, text] { ASSERT_TRUE(db().exec(text)); }; };
    struct Case {
        const char* what;
        std::function<void()> change;  // on the fixture's connection
        RuvekOpeningCheck check;       // of the opening after it
        std::string error;             // the opening's refusal; empty: it opens
        std::function<void()> after = [] {};
    };
    const Case cases[] = {
        {"a user message", [&] { insert_message("m2", nullptr, "user", 40, "hello", "{}"); },
         {Kind::changed_rows, 1}, ""},
        {"an assistant message with a call",
         [&] { insert_message("a3", "r1", "assistant", 50, "", R"({"providerToolCalls":[{"id":"call-3","name":"bank.balance","arguments":{}}]})"); },
         {Kind::changed_rows, 1}, ""},
        {"its result, written later: paired by reading back to it",
         [&] { insert_message("t3", "r1", "tool", 60, "balance 12", R"({"providerToolCallId":"call-3"})"); },
         {Kind::changed_rows, 1}, "",
         [&] {
             EXPECT_EQ(text("SELECT role || ':' || status FROM ruvek_messages WHERE message_id = 't3'"),
                       "tool:completed");
             EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_provider_history_repairs WHERE tool_message_id = 't3'"), "0");
         }},
        {"a result whose requester is lost: rebuilt from the durable call",
         [&] { insert_message("t4", "r1", "tool", 80, "balance 13", R"({"providerToolCallId":"call-9","toolCallId":"tc1"})"); },
         {Kind::changed_rows, 1}, "",
         [&] {
             EXPECT_EQ(text("SELECT assistant_message_id FROM ruvek_provider_history_repairs WHERE tool_message_id = 't4'"),
                       history_repair_message_id("t4"));
         }},
        {"an assistant message whose calls cannot be read: set aside",
         [&] { insert_message("a5", "r1", "assistant", 90, "", R"({"providerToolCalls":"call-1"})"); },
         {Kind::changed_rows, 1}, "",
         [&] {
             EXPECT_EQ(text("SELECT reason FROM ruvek_account_quarantine WHERE source_key = 'a5'"),
                       "relationship_malformed_assistant_tool_metadata");
         }},
        {"a sealed value swapped for another row's",
         sql("UPDATE ruvek_messages SET payload_ciphertext = '" + t1 + "' WHERE message_id = 'm1'"),
         {}, "Ruvek v4 row failed authentication: ruvek_messages:m1",
         [&] {
             ASSERT_TRUE(db().exec("UPDATE ruvek_messages SET payload_ciphertext = '" + m1 + "' WHERE message_id = 'm1'"));
             EXPECT_EQ(open().value().kind, Kind::everything) << "a failed check is not remembered";
         }},
        {"more changes than the log keeps",
         sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20001)"
             " INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) SELECT 'ruvek_messages', 0, 'm1' FROM n"),
         {Kind::everything, 0}, ""},
        {"a trigger of the log dropped", sql("DROP TRIGGER ruvek_messages_sealed_updated"), {Kind::everything, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const auto checked = open();
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(checked->kind, c.check.kind);
            if (c.check.kind == Kind::changed_rows) EXPECT_EQ(checked->sealed_values, c.check.sealed_values);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
            EXPECT_FALSE(open().has_value()) << "and again at the next opening";
        }
        c.after();
        settle();
    }
}

// A second handle opened while the thread holds a verified store trusts
// that store's check while nothing but the held store's own connection has
// written since: a commit by another connection or process, a changed
// ledger row, another file under the name or a held store under another
// cipher makes the second handle check everything itself.
TEST_F(RuvekStoreOpeningTest, ASecondHandleTrustsTheHeldStoreOnlyWhileNothingElseWrote) {
    // Keyring loads of an opening: 1 for a full check, 0 for a trusted one,
    // none when the check failed.
    const auto loads_of = [&](RuvekStore* held) -> std::optional<int> {
        const auto before = m_store.loads.load();
        auto opened = RuvekStore::open_for_authority(db_path(), m_counted, authority(), held);
        if (!opened) return std::nullopt;
        return m_store.loads.load() - before;
    };
    const std::string m1 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 'm1'");
    const std::string t1 = text("SELECT payload_ciphertext FROM ruvek_messages WHERE message_id = 't1'");
    const std::string checksum = text("SELECT checksum FROM ruvek_schema_migrations WHERE version = 5");
    const auto on_fixture = [this](std::string sql) { return [this, sql] { ASSERT_TRUE(db().exec(sql)); }; };
    const auto in_child = [this](std::string sql) { return [this, sql] { commit_in_another_process(db_path(), sql); }; };
    const auto restore_copy = [this] {
        ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        const std::string copy = db_path() + ".restored";
        std::filesystem::copy_file(db_path(), copy);
        std::filesystem::rename(copy, db_path());
    };
    struct Case {
        const char* what;
        std::function<void()> change;  // between the held opening and the second one
        std::function<void()> undo;
        std::optional<int> loads;      // of the second handle; none: its check fails
        bool held_elsewhere = false;   // the held store under another cipher
    };
    const Case cases[] = {
        {"nothing else wrote", [] {}, [] {}, 0},
        {"another connection committed", on_fixture("UPDATE ondova_account_authority SET updated_at = 't2'"), [] {}, 1},
        {"another process committed", in_child("UPDATE ondova_account_authority SET updated_at = 't3'"), [] {}, 1},
        {"another process swapped a sealed value",
         in_child("UPDATE ruvek_messages SET payload_ciphertext = '" + t1 + "' WHERE message_id = 'm1'"),
         on_fixture("UPDATE ruvek_messages SET payload_ciphertext = '" + m1 + "' WHERE message_id = 'm1'"),
         std::nullopt},
        {"a migration ledger row changed",
         on_fixture("UPDATE ruvek_schema_migrations SET checksum = 'drifted' WHERE version = 5"),
         on_fixture("UPDATE ruvek_schema_migrations SET checksum = '" + checksum + "' WHERE version = 5"),
         std::nullopt},
        {"another file was put under the name", restore_copy, [] {}, 1},
        {"the held store is under another cipher", [] {}, [] {}, 1, true},
    };
    const auto other_cipher = std::make_shared<const cipher::TalixRuvekFieldCipher>(db_path(), m_store);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(RuvekStore::open_for_authority(db_path(), m_counted, authority()));
        auto held = RuvekStore::open_for_authority(db_path(), c.held_elsewhere ? other_cipher : m_counted, authority());
        ASSERT_TRUE(held) << held.error();
        // The held store's own write: never a reason to check again.
        ASSERT_TRUE(held->update_identity(
            {.display_name = "Vek", .personality = "calm", .avatar_uri = std::nullopt, .voice = std::nullopt}));
        c.change();
        EXPECT_EQ(loads_of(&*held), c.loads);
        if (!c.loads) {
            EXPECT_FALSE(loads_of(&*held).has_value()) << "a failed check is not remembered";
            c.undo();
            EXPECT_TRUE(loads_of(nullptr).has_value());
        }
    }
}

// Whether any file under `root` holds `needle`.
bool some_file_holds(const std::filesystem::path& root, std::string_view needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        if (bytes.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Held keys serve every call on their store, and on a handle that joins
// them, with one keyring read, and are forgotten when the holder ends: the
// next call reads the keyring again and notices a changed entry there. The
// key is never written to any file.
TEST_F(RuvekStoreOpeningTest, HeldKeysReadTheDataKeyOnceAndForgetItWhenTheyEnd) {
    auto store = RuvekStore::open_for_authority(db_path(), m_counted, authority());
    ASSERT_TRUE(store) << store.error();
    auto second = RuvekStore::open_for_authority(db_path(), m_counted, authority(), &*store);
    ASSERT_TRUE(second) << second.error();
    const auto loads_of = [&](const std::function<void()>& calls) {
        const int before = m_store.loads.load();
        calls();
        return m_store.loads.load() - before;
    };
    // Three operations, each opening sealed values.
    const auto read_all = [](RuvekStore& s) {
        EXPECT_TRUE(s.identity());
        EXPECT_TRUE(s.messages("c1"));
        EXPECT_TRUE(s.conversation_summary("c1"));
    };
    EXPECT_EQ(loads_of([&] { read_all(*store); }), 3) << "without held keys, one read per operation";
    {
        const RuvekStore::HeldKeys held(*store);
        const RuvekStore::HeldKeys joined(*second, *store);
        EXPECT_EQ(loads_of([&] {
                      read_all(*store);
                      read_all(*second);
                  }),
                  1);
        const RuvekStore::HeldKeys nested(*store);
        EXPECT_EQ(loads_of([&] { read_all(*store); }), 0) << "a nested holder keeps the outer one's keys";
    }
    EXPECT_EQ(loads_of([&] { EXPECT_TRUE(second->identity()); }), 1) << "the joined handle let go as well";
    {
        // Nothing to join: the handle reads for itself.
        const RuvekStore::HeldKeys joined(*second, *store);
        EXPECT_EQ(loads_of([&] { read_all(*second); }), 3);
    }

    const std::string account =
        text("SELECT keyring_account FROM ondova_continuity_crypto_keys WHERE status = 'active'");
    auto original = m_os_store.load(account);
    ASSERT_TRUE(original && *original);
    const std::string key_bytes(reinterpret_cast<const char*>((*original)->reveal().data()), (*original)->size());
    const std::vector<std::uint8_t> other_bytes(ondova::crypto::CONTINUITY_KEY_SIZE, 7);
    {
        const RuvekStore::HeldKeys held(*store);
        ASSERT_TRUE(store->identity());
        ASSERT_TRUE(m_os_store.store(account, SecretBuffer(std::span(other_bytes))));
        EXPECT_TRUE(store->messages("c1")) << "the key this operation read";
        ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        EXPECT_FALSE(some_file_holds(dir().path(), key_bytes)) << "the held key is in no file";
    }
    EXPECT_FALSE(store->messages("c1")) << "the next operation reads the changed entry";
    ASSERT_TRUE(m_os_store.store(account, **original));
    EXPECT_TRUE(store->messages("c1"));
}

TEST_F(RuvekStoreOpeningTest, AnOpeningKilledBetweenItsStepsCompletesAtTheNextOne) {
    for (const char* point : {"ruvek_store.opening_claim_staged", "ruvek_store.opening_fields_sealed",
                              "ruvek_store.opening_claim_completed"}) {
        SCOPED_TRACE(point);
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "open", "account.3"}, point,
            failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
    }
    auto opened = RuvekStore::open_for_authority(db_path(), m_counted, authority());
    ASSERT_TRUE(opened) << opened.error();
    expect_opened_state();
    EXPECT_EQ(opened->identity().value().display_name, "Ruvek");
}

}  // namespace store_test
}  // namespace talix::ruvek::store
