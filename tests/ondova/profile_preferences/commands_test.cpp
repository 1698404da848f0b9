// The preference and avatar commands through the real dispatcher on a real
// workspace: JSON in, the answered JSON text or error sentence out; and the
// sync thread that a save starts once the account lock is free.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "fixture.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/profile_preferences/commands.h"

namespace talix::ondova::profile_preferences {
namespace commands_test {

struct Answer {
    bool ok = false;
    std::string text;  // the JSON text answered, or the error sentence
};

constexpr const char* VOICE =
    R"({"voiceChoice":"System default","elevenLabsVoiceId":"","elevenLabsVoiceName":"","elevenLabsVoiceSource":"Managed","textToSpeechProvider":"Use app default","voiceRoute":"AppDefault","premiumVoicePreferences":{}})";

class PreferenceCommandsTest : public testing::PreferenceWorkspaceTest {
protected:
    PreferenceCommandsTest() { m_signed_in_at_start = false; }
    void SetUp() override {
        PreferenceWorkspaceTest::SetUp();
        auto created = dispatcher::Dispatcher::create({profile_preference_command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const std::string& command, json::Value args = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, std::move(args), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        return {ok, ok ? *json::write_compact(answers[0].value) : answers[0].value.get<std::string>()};
    }
    json::Value update(const std::string& agent, std::optional<std::string> expected, std::string account = "account.42",
                       const char* voice = VOICE) {
        json::Value args = json::Value::object();
        args["agentId"] = agent;
        args["voicePreferences"] = *json::parse_strict(voice);
        args["expectedRecordId"] = expected ? json::Value(*expected) : json::Value(nullptr);
        args["expectedAccountRef"] = std::move(account);
        return args;
    }

    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(PreferenceCommandsTest, TheTableDeclaresThreeCommandsOnTheBlockingPool) {
    std::vector<std::string> names;
    for (const auto& entry : profile_preference_command_table()) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.execution, dispatcher::ExecutionKind::blocking_pool) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"read_agent_profile_preferences", "update_agent_profile_preferences",
                                               "read_continuity_avatar_asset"}));
}

TEST_F(PreferenceCommandsTest, ReadAndUpdateFromSignedOutToAConflict) {
    const std::string denied =
        "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
    EXPECT_EQ(call("read_agent_profile_preferences").text, denied);
    EXPECT_EQ(call("update_agent_profile_preferences", update("velmarr", std::nullopt)).text, denied);
    sign_in(42);
    const auto empty = call("read_agent_profile_preferences", json::Value{{"ignored", 1}});
    ASSERT_TRUE(empty.ok) << empty.text;
    EXPECT_EQ(empty.text, "[]");

    const auto saved = call("update_agent_profile_preferences", update("agent.velmarr", std::nullopt));
    ASSERT_TRUE(saved.ok) << saved.text;
    const auto record = read_record_text(saved.text);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->agent_id, "velmarr");
    EXPECT_EQ(record->revision, 1);
    EXPECT_EQ(saved.text, *record_json(*record));  // the compact text, member order fixed
    const auto installation = identity::load_ondova_installation_identity(db());
    ASSERT_TRUE(installation && *installation);
    EXPECT_EQ(record->origin_device_id, (*installation)->device_id);
    EXPECT_EQ(call("read_agent_profile_preferences").text, "[" + saved.text + "]");

    // A second editor still showing no record loses; the first goes on.
    EXPECT_EQ(call("update_agent_profile_preferences", update("velmarr", std::nullopt)).text,
              "profile_preferences_conflict: Preferences changed. Refresh before saving.");
    const auto next = call("update_agent_profile_preferences", update("velmarr", record->record_id));
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_EQ(read_record_text(next.text)->revision, 2);
}

TEST_F(PreferenceCommandsTest, UpdateRefusals) {
    sign_in(42);
    ASSERT_TRUE(db().exec(
        "INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES "
        "('agent.live', 'Live', 'codex', 'r', 'low', 'idle', 'x'), ('agent.gone', 'Gone', 'codex', 'r', 'low', "
        "'continuity-deleted', 'x');"
        "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, agent_id, profile_json, "
        "revision, tombstone, updated_at) VALUES ('account.42', 'e1', 'agent', 'agent.contact', '{}', 1, 0, 'x'), "
        "('account.42', 'e2', 'agent', 'agent.dead', '{}', 2, 1, 'x'), ('account.43', 'e3', 'agent', 'agent.foreign', "
        "'{}', 1, 0, 'x');"
        "INSERT INTO ondova_imported_agents (owner_account_ref, id, slug, name, runtime, role, updated_at) VALUES "
        "('account.42', 'agent.imported', 's', 'n', 'r', 'r', 'x'), ('account.42', 'agent.dead', 's', 'n', 'r', 'r', 'x')"));
    const std::string unknown = "unknown_agent_profile: select an existing account agent";
    struct Case {
        const char* name;
        json::Value args;
        std::string answer;  // error sentence, or "" when saved
    };
    json::Value missing_account = update("ruvek", std::nullopt);
    missing_account.erase("expectedAccountRef");
    json::Value absent_expected = update("agent.imported", std::nullopt);
    absent_expected.erase("expectedRecordId");
    const std::vector<Case> cases = {
        {"built-in ruvek", update("ruvek", std::nullopt), ""},
        {"live agent row", update("agent.live", std::nullopt), ""},
        {"live contact", update("agent.contact", std::nullopt), ""},
        {"imported agent, expected record left out", absent_expected, ""},
        {"deleted agent row", update("agent.gone", std::nullopt), unknown},
        {"imported but tombstoned contact", update("agent.dead", std::nullopt), unknown},
        {"another account's contact", update("agent.foreign", std::nullopt), unknown},
        {"no such agent", update("agent.none", std::nullopt), unknown},
        {"agent id not an identifier", update("Agent One", std::nullopt), "Continuity agentId is not a contract identifier"},
        {"another account", update("ruvek", std::nullopt, "account.43"),
         "The active account changed. Refresh before saving preferences."},
        {"invalid preferences", update("ruvek", std::nullopt, "account.42", R"({"voiceChoice":"x"})"), "invalid args"},
        {"preferences with a lower-case source",
         update("velmarr", std::nullopt, "account.42",
                R"(["","","","byok","",null,{}])"),
         "invalid_profile_preferences: invalid voice preferences"},
        {"expected account missing", missing_account, "expectedAccountRef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("update_agent_profile_preferences", c.args);
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.ok) << answer.text;
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_NE(answer.text.find(c.answer), std::string::npos) << answer.text;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_winners"), 4);
}

TEST_F(PreferenceCommandsTest, TheSyncThreadRingsAfterTheSaveReturnedAndTheLockIsFree) {
    sign_in(42);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> rang;
    auto rang_future = rang.get_future();
    identity::OsOndovaSigningKeyStore store;
    const auto saved = update_agent_profile_preferences_with(
        "ruvek", testing::voice(), std::nullopt, "account.42", store, [&rang, released] {
            released.wait();
            // The command no longer holds the account lock.
            auto guard = accounts::authority::transition();
            std::string name = std::string(current_thread_name());
            rang.set_value(guard ? name : guard.error());
        });
    ASSERT_TRUE(saved) << saved.error();
    // The save answered while the ring still waits.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_winners WHERE agent_id = 'ruvek'"), 1);
    release.set_value();
    EXPECT_EQ(rang_future.get(), "profile-preference-sync");
    EXPECT_EQ(kernel_thread_name(PREFERENCE_SYNC_THREAD), "profile-prefere");
}

TEST_F(PreferenceCommandsTest, AvatarsAreDataUrlsOfTheSignedInAccountOnly) {
    ASSERT_TRUE(db().exec(
        "INSERT INTO ondova_continuity_avatar_assets (owner_account_ref, ref, content_type, byte_length, bytes, "
        "updated_at) VALUES ('account.42', 'avatar.0123456789ab', 'image/jpeg', 3, X'FFD8FF', 'x'), "
        "('account.43', 'avatar.ffffffffffff', 'image/png', 1, X'00', 'x'), "
        "('account.42', 'free form', 'image/png', 4, X'89504E47', 'x')"));
    EXPECT_EQ(call("read_continuity_avatar_asset", json::Value{{"reference", "avatar.0123456789ab"}}).text,
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    sign_in(42);
    struct Case {
        json::Value reference;
        std::string answer;
        bool ok = true;
    };
    const std::vector<Case> cases = {
        {"avatar.0123456789ab", R"("data:image/jpeg;base64,/9j/")"},
        {"free form", R"("data:image/png;base64,iVBORw==")"},
        {"avatar.ffffffffffff", "null"},
        {"", "null"},
        {"avatar.0123456789ab' OR '1'='1", "null"},
        {nullptr, "invalid args", false},
        {5, "invalid args", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference.dump());
        const auto answer = call("read_continuity_avatar_asset", json::Value{{"reference", c.reference}});
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_NE(answer.text.find(c.answer), std::string::npos) << answer.text;
    }
}

}  // namespace commands_test
}  // namespace talix::ondova::profile_preferences
