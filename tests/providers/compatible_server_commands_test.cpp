// The provider commands with an OpenAI-compatible server, through the real
// dispatcher against the real llama.cpp llama-server: save (address checks,
// the optional key in the keyring only), the live check's sentences, a second
// server beside the first, another account's servers apart, disconnect
// taking the server and its key away, and removing a saved server; a switch
// whose check fails (or is stopped) leaving the setup in use as it was,
// Disconnect and removal stopping a check that a silent server holds, and a
// save or switch waiting behind such a check never undoing a Disconnect or
// removal asked after it.
#include "command_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "providers/provider_check_cancel.h"
#include "providers/provider_credential_recovery.h"
#include "providers/provider_lease.h"
#include "ruvek/provider/compatible_server.h"
#include "ruvek/store/identity_settings.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/http_server.h"
#include "support/llama_server.h"

namespace talix::providers::test {
namespace {

class CompatibleServerCommands : public ProviderCommands {
protected:
    static void SetUpTestSuite() {
        ProviderCommands::SetUpTestSuite();
        auto started = talix::test::LlamaServer::start(8, 512, "tiny");
        if (started) s_server = started->release();
        else s_error = started.error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        ProviderCommands::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_NE(s_server, nullptr) << s_error;
        ProviderCommands::SetUp();
    }
    Answer save_server(const std::string& url, const std::string& label, std::optional<std::string> key = {}) {
        json::Value input = {{"provider", "openai_compatible"}, {"baseUrl", url}, {"label", label}};
        if (key) input["apiKey"] = *key;
        return call("save_provider_setup", {{"input", input}});
    }
    // Two saved servers of account 7 on the one llama-server, "Desk" (checked,
    // with `desk_key`) and "Laptop" after it (in use once its own check passed,
    // with `laptop_key`); their references.
    std::pair<std::string, std::string> save_desk_and_laptop(std::optional<std::string> desk_key,
                                                             std::optional<std::string> laptop_key) {
        // The same server under another address is a second saved server.
        const std::string other = "http://localhost:" + std::to_string(s_server->port()) + "/v1";
        EXPECT_TRUE(save_server(s_server->base_url(), "Desk", std::move(desk_key)).ok);
        const auto desk_ref = stored_ref();
        EXPECT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
        EXPECT_TRUE(save_server(other, "Laptop", std::move(laptop_key)).ok);
        const auto laptop_ref = stored_ref();
        EXPECT_TRUE(desk_ref && laptop_ref && *desk_ref != *laptop_ref);
        return {desk_ref.value_or(""), laptop_ref.value_or("")};
    }
    std::optional<std::string> count(const std::string& where) {
        return text("SELECT CAST(COUNT(*) AS TEXT) FROM openai_compatible_servers WHERE " + where);
    }
    // Account 7's whole setup row as text, to see that nothing of it changed.
    std::string setup_row() {
        return text("SELECT CAST(state_revision AS TEXT) || '|' || status || '|' || provider || '|' || "
                    "COALESCE(credential_ref, '') || '|' || COALESCE(oauth_error, '') || '|' || "
                    "CAST(assistant_available AS TEXT) FROM provider_state WHERE owner_account_id = 7")
            .value_or("<none>");
    }
    std::optional<std::string> server_ref(const std::string& label) {
        return text("SELECT credential_ref FROM openai_compatible_servers WHERE owner_account_id = 7 AND label = '" +
                    label + "'");
    }
    static inline talix::test::LlamaServer* s_server = nullptr;
    static inline std::string s_error;
};

TEST_F(CompatibleServerCommands, RefusesAddressesBeforeAnythingIsStored) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@127.0.0.1:8080/v1", "put the key in its field"},
        {"http://8.8.8.8/v1", "Plain http is allowed only"},
        {"gopher://127.0.0.1/v1", "must begin with http:// or https://"},
    };
    for (const auto& [url, sentence] : cases) {
        SCOPED_TRACE(url);
        const Answer answer = save_server(url, "bad");
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(sentence), std::string::npos) << answer.error();
    }
    EXPECT_EQ(count("1"), "0");
    EXPECT_EQ(stored_ref(), std::nullopt);
}

TEST_F(CompatibleServerCommands, SavesChecksAndDisconnectsAServerWithItsKey) {
    const Answer saved = save_server(s_server->base_url(), "Desk llama", "sk-desk-0123456789");
    ASSERT_TRUE(saved.ok) << saved.error();
    const auto ref = stored_ref();
    ASSERT_TRUE(ref.has_value());
    EXPECT_TRUE(key_present(*ref));
    EXPECT_EQ(text("SELECT label FROM openai_compatible_servers WHERE credential_ref = '" + *ref + "'"), "Desk llama");
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "stored_unverified");

    const Answer checked = call("verify_ruvek_provider", json::Value::object());
    ASSERT_TRUE(checked.ok) << checked.error();
    EXPECT_TRUE(checked.value.value("ok", false)) << checked.value.dump();
    EXPECT_EQ(checked.value.value("message", ""),
              "The server at " + s_server->base_url() + " answered, and model tiny replied.");
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");

    // A second server beside it is saved, checked, and (unreachable) not
    // put in use: the first one stays the setup with its key.
    const Answer second = save_server("http://127.0.0.1:9/v1", "Gone", std::nullopt);
    ASSERT_TRUE(second.ok) << second.error();
    const json::Value check = second.value["provider"].value("serverCheck", json::Value::object());
    EXPECT_FALSE(check.value("ok", true)) << second.value.dump();
    EXPECT_TRUE(check.value("message", "").starts_with("The server at http://127.0.0.1:9/v1 could not be reached: "))
        << check.dump();
    EXPECT_EQ(count("owner_account_id = 7"), "2");
    EXPECT_EQ(stored_ref(), ref);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");
    EXPECT_TRUE(key_present(*ref));

    // Another account sees none of these.
    sign_in(8);
    EXPECT_EQ(count("owner_account_id = 8"), "0");
    sign_in(7);

    // Disconnect stops using the server and keeps it saved with its key;
    // Remove then takes it off the list with its key.
    const Answer gone = call("disconnect_provider", json::Value::object());
    ASSERT_TRUE(gone.ok) << gone.error();
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");
    EXPECT_EQ(count("owner_account_id = 7"), "2");
    EXPECT_TRUE(key_present(*ref));
    ASSERT_TRUE(call("remove_openai_compatible_server", {{"input", {{"serverId", *ref}}}}).ok);
    EXPECT_EQ(count("owner_account_id = 7"), "1");
    EXPECT_EQ(count("credential_ref = '" + *ref + "'"), "0");
    EXPECT_FALSE(key_present(*ref));
}

// The picker's list and its choice of another saved server's model: the
// list names each server once with the models of its last passed check, a
// choice switches the setup to that server and checks it with that model,
// and refusals leave the setup and the chat's model as they were.
TEST_F(CompatibleServerCommands, ListsSavedServersAndSwitchesToTheOneWhoseModelIsPicked) {
    exec("INSERT OR IGNORE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, "
         "updated_at) VALUES ('account.7', 'default', 'openai/gpt-4.1-mini', 24, '2026-01-01T00:00:00.000Z')");
    const std::string desk = s_server->base_url();
    const auto [desk_id, other_id] = save_desk_and_laptop("sk-desk-0123456789", std::nullopt);
    ASSERT_FALSE(HasFailure());
    const std::optional<std::string> desk_ref = desk_id, other_ref = other_id;

    auto listed = [&] {
        const Answer answer = call("list_openai_compatible_servers", json::Value::object());
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.value;
    };
    json::Value servers = listed();
    ASSERT_EQ(servers.size(), 2u) << servers.dump();
    EXPECT_EQ(servers[0].value("label", ""), "Desk");
    EXPECT_EQ(servers[0].value("serverId", ""), *desk_ref);
    EXPECT_EQ(servers[0].value("baseUrl", ""), desk);
    EXPECT_TRUE(servers[0].value("hasKey", false));
    EXPECT_FALSE(servers[0].value("inUse", true));
    EXPECT_EQ(servers[0]["models"], json::Value::array({"tiny"}));
    EXPECT_EQ(servers[1].value("label", ""), "Laptop");
    EXPECT_FALSE(servers[1].value("hasKey", true));
    EXPECT_TRUE(servers[1].value("inUse", false));
    // Saved while Desk was in use, it became the setup through its passed check.
    EXPECT_EQ(servers[1]["models"], json::Value::array({"tiny"}));

    const struct {
        const char* name;
        std::string server;
        std::string model;
        std::string sentence;
    } refused[] = {
        {"unknown server", "provider-credential-nothing", "tiny", "This server is not saved for the signed-in account."},
        {"blank model", *desk_ref, "  ", "Choose a model of the server, or type the name of the model it runs."},
        {"control character", *desk_ref, "ti\nny", "The model name must not hold control characters."},
        {"missing server", "", "tiny", "serverId"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        json::Value input = {{"model", row.model}};
        if (!std::string_view(row.name).starts_with("missing")) input["serverId"] = row.server;
        const Answer answer = call("select_openai_compatible_server", {{"input", input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(row.sentence), std::string::npos) << answer.error();
        EXPECT_EQ(stored_ref(), other_ref);
    }

    // A model the server does not offer: checked, refused, nothing chosen.
    const Answer unknown =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "no-such-model"}}}});
    ASSERT_TRUE(unknown.ok) << unknown.error();
    EXPECT_FALSE(unknown.value.value("ok", true));
    EXPECT_EQ(unknown.value.value("message", ""), "'no-such-model' is not a model this server offers.");
    // The model of Laptop's passed check stays the chat's.
    EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"), "tiny");

    const Answer picked =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "tiny"}}}});
    ASSERT_TRUE(picked.ok) << picked.error();
    EXPECT_TRUE(picked.value.value("ok", false)) << picked.value.dump();
    EXPECT_EQ(picked.value.value("message", ""), "The server at " + desk + " answered, and model tiny replied.");
    EXPECT_EQ(stored_ref(), desk_ref);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");
    EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"), "tiny");
    EXPECT_TRUE(key_present(*desk_ref));
    // The chat's provider as a run reads it: this server, ready to answer.
    // Regression: the run's lane knew no such provider and the chat said the
    // key was not verified.
    {
        auto database = db();
        auto chat = ruvek::store::provider_state(database, "account.7");
        ASSERT_TRUE(chat) << chat.error();
        EXPECT_EQ(chat->provider, "openai_compatible");
        EXPECT_EQ(chat->status, "legacy_verified");
        EXPECT_TRUE(chat->assistant_available);
        EXPECT_EQ(chat->credential_ref, desk_ref);
    }
    servers = listed();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_TRUE(servers[0].value("inUse", false));
    EXPECT_FALSE(servers[1].value("inUse", true));

    // From another provider's setup: the pick replaces it, and its key goes
    // as a save's would, while the server keeps its own. Without a model (a
    // try again after a failed switch) the check takes the account's.
    ASSERT_TRUE(save_key("openai", "sk-openai-0123456789").ok);
    const auto openai_ref = stored_ref();
    ASSERT_TRUE(openai_ref.has_value());
    ASSERT_TRUE(key_present(*openai_ref));
    const Answer back = call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}}}});
    ASSERT_TRUE(back.ok) << back.error();
    EXPECT_TRUE(back.value.value("ok", false)) << back.value.dump();
    EXPECT_EQ(stored_ref(), desk_ref);
    EXPECT_FALSE(key_present(*openai_ref));
    EXPECT_TRUE(key_present(*desk_ref));

    // Another account neither lists nor picks these servers.
    sign_in(8);
    EXPECT_EQ(listed(), json::Value::array());
    const Answer foreign =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "tiny"}}}});
    ASSERT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.error(), "This server is not saved for the signed-in account.");
    sign_in(7);
    EXPECT_EQ(stored_ref(), desk_ref);
}

// Removing a saved server: one not in use goes with its key and leaves the
// setup, the server in use and its key as they were; the one in use is
// disconnected; refusals (another account's, unknown, missing) change nothing.
TEST_F(CompatibleServerCommands, RemovesASavedServerWithItsKeyAndRefusesAnotherAccounts) {
    const std::string desk = s_server->base_url();
    const auto [desk_id, laptop_id] = save_desk_and_laptop("sk-desk-0123456789", "sk-laptop-0123456789");
    ASSERT_FALSE(HasFailure());
    const std::optional<std::string> desk_ref = desk_id, laptop_ref = laptop_id;
    ASSERT_TRUE(key_present(*desk_ref));
    ASSERT_TRUE(key_present(*laptop_ref));
    // Another account's server of its own, kept through all of it.
    sign_in(8);
    ASSERT_TRUE(save_server(desk, "Bob's desk", "sk-bob-0123456789").ok);
    const auto bob_ref = text("SELECT credential_ref FROM provider_state WHERE owner_account_id = 8");
    ASSERT_TRUE(bob_ref.has_value());
    ASSERT_NE(bob_ref, desk_ref);
    sign_in(7);

    const struct {
        const char* name;
        json::Value input;
        std::string sentence;
    } refused[] = {
        {"another account's server", {{"serverId", *bob_ref}}, "This server is not saved for the signed-in account."},
        {"unknown server", {{"serverId", "provider-credential-nothing"}}, "This server is not saved for the signed-in account."},
        {"no server named", json::Value::object(), "serverId"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const Answer answer = call("remove_openai_compatible_server", {{"input", row.input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(row.sentence), std::string::npos) << answer.error();
    }
    EXPECT_EQ(count("1"), "3");
    for (const auto& ref : {*desk_ref, *laptop_ref, *bob_ref}) EXPECT_TRUE(key_present(ref)) << ref;

    // The one not in use: its row, its models and its key go; the setup stays.
    const std::string setup_before =
        text("SELECT CAST(state_revision AS TEXT) || status FROM provider_state WHERE owner_account_id = 7").value_or("");
    const Answer removed = call("remove_openai_compatible_server", {{"input", {{"serverId", *desk_ref}}}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(count("credential_ref = '" + *desk_ref + "'"), "0");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM openai_compatible_server_models WHERE credential_ref = '" +
                   *desk_ref + "'"),
              "0");
    EXPECT_FALSE(key_present(*desk_ref));
    EXPECT_TRUE(key_present(*laptop_ref));
    EXPECT_TRUE(key_present(*bob_ref));
    EXPECT_EQ(stored_ref(), laptop_ref);
    EXPECT_EQ(text("SELECT CAST(state_revision AS TEXT) || status FROM provider_state WHERE owner_account_id = 7"),
              setup_before);
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM receipts WHERE action = 'Remove OpenAI-compatible Server'"),
              "1");
    // Removed once: a second removal finds nothing.
    const Answer again = call("remove_openai_compatible_server", {{"input", {{"serverId", *desk_ref}}}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error(), "This server is not saved for the signed-in account.");

    // The one in use is disconnected, its key gone with it.
    const Answer in_use = call("remove_openai_compatible_server", {{"input", {{"serverId", *laptop_ref}}}});
    ASSERT_TRUE(in_use.ok) << in_use.error();
    EXPECT_EQ(count("owner_account_id = 7"), "0");
    EXPECT_FALSE(key_present(*laptop_ref));
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");

    EXPECT_EQ(count("owner_account_id = 8"), "1");
    EXPECT_TRUE(key_present(*bob_ref));
}

// A switch to another server whose live check fails, from an API key's
// setup and from a verified server, by saving the new server and by picking
// it: the setup in use stays exactly as it was (its revision, state and
// sentence), its key stays in the keyring, the new server stays saved and
// not in use, and the answer carries the check's sentence. A first setup
// (nothing in use) still names the new server, unverified with the sentence.
TEST_F(CompatibleServerCommands, ASwitchWhoseCheckFailsLeavesTheSetupInUseAsItWas) {
    const std::string gone = "http://127.0.0.1:9/v1";
    const std::string unreachable = "The server at " + gone + " could not be reached: ";

    // First setup: nothing to keep, so the server is the setup, unverified.
    {
        const Answer first = save_server(gone, "Gone");
        ASSERT_TRUE(first.ok) << first.error();
        EXPECT_FALSE(first.value["provider"].contains("serverCheck")) << first.value.dump();
        EXPECT_EQ(stored_ref(), server_ref("Gone"));
        const Answer checked = call("verify_ruvek_provider", json::Value::object());
        ASSERT_TRUE(checked.ok) << checked.error();
        EXPECT_TRUE(checked.value.value("message", "").starts_with(unreachable)) << checked.value.dump();
        EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "stored_unverified");
        ASSERT_TRUE(call("disconnect_provider", json::Value::object()).ok);
    }

    enum class Before { api_key, verified_server };
    enum class How { save, pick };
    const struct {
        const char* name;
        Before before;
        How how;
    } cases[] = {
        {"save beside an API key", Before::api_key, How::save},
        {"save beside a verified server", Before::verified_server, How::save},
        {"pick beside an API key", Before::api_key, How::pick},
        {"pick beside a verified server", Before::verified_server, How::pick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM openai_compatible_servers");
        if (c.how == How::pick) {
            // The unreachable server saved first, on a setup of its own.
            ASSERT_TRUE(save_server(gone, "Gone").ok);
        }
        if (c.before == Before::api_key) {
            ASSERT_TRUE(save_key("openai", "sk-openai-0123456789").ok);
        } else {
            ASSERT_TRUE(save_server(s_server->base_url(), "Desk", "sk-desk-0123456789").ok);
            const Answer verified = call("verify_ruvek_provider", json::Value::object());
            ASSERT_TRUE(verified.ok && verified.value.value("ok", false)) << verified.value.dump();
        }
        const std::optional<std::string> in_use = stored_ref();
        ASSERT_TRUE(in_use.has_value());
        const std::string before = setup_row();

        std::string message;
        if (c.how == How::save) {
            const Answer saved = save_server(gone, "Gone");
            ASSERT_TRUE(saved.ok) << saved.error();
            const json::Value check = saved.value["provider"].value("serverCheck", json::Value::object());
            EXPECT_FALSE(check.value("ok", true));
            EXPECT_EQ(check.value("serverId", ""), server_ref("Gone").value_or("?"));
            message = check.value("message", "");
        } else {
            const auto gone_ref = server_ref("Gone");
            ASSERT_TRUE(gone_ref.has_value());
            // Beside an API key as a try again sends it, without a model.
            json::Value input = {{"serverId", *gone_ref}};
            if (c.before == Before::verified_server) input["model"] = "tiny";
            const Answer picked = call("select_openai_compatible_server", {{"input", input}});
            ASSERT_TRUE(picked.ok) << picked.error();
            EXPECT_FALSE(picked.value.value("ok", true));
            message = picked.value.value("message", "");
        }
        EXPECT_TRUE(message.starts_with(unreachable)) << message;
        EXPECT_EQ(setup_row(), before);
        EXPECT_TRUE(key_present(*in_use));
        EXPECT_EQ(count("label = 'Gone'"), "1");
        // Still usable: a Verify checks the setup in use, not the new server.
        if (c.before == Before::verified_server) {
            const Answer again = call("verify_ruvek_provider", json::Value::object());
            ASSERT_TRUE(again.ok) << again.error();
            EXPECT_TRUE(again.value.value("ok", false)) << again.value.dump();
        }
        // Disconnect lets go of an API key; a saved server keeps its own.
        ASSERT_TRUE(call("disconnect_provider", json::Value::object()).ok);
        EXPECT_EQ(key_present(*in_use), c.before == Before::verified_server);
    }
}

// A pick of another server stopped on either side of its commit: before
// it, the API key's setup and its key are as they were; after it, the
// server is the setup, verified, and the next start lets the replaced key
// go. Never a setup naming the server unverified.
TEST_F(CompatibleServerCommands, AStoppedSwitchLeavesTheOldSetupOrTheNewVerifiedOne) {
    exec("INSERT OR IGNORE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, "
         "updated_at) VALUES ('account.7', 'default', 'openai/gpt-4.1-mini', 24, '2026-01-01T00:00:00.000Z')");
    ASSERT_TRUE(save_server(s_server->base_url(), "Desk").ok);
    const auto desk_ref = stored_ref();
    ASSERT_TRUE(desk_ref.has_value());
    const struct {
        const char* failpoint;
        bool committed;
    } cases[] = {{"compatible_switch.checked", false}, {"compatible_switch.committed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint);
        ASSERT_TRUE(save_key("openai", "sk-openai-0123456789").ok);
        const auto openai_ref = stored_ref();
        ASSERT_TRUE(openai_ref.has_value());
        const std::string before = setup_row();

        auto env = s_keyring->child_environment();
        env.emplace_back("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_PROVIDERS_CRASH_HELPER), "--pick", *desk_ref, "tiny"}, c.failpoint,
            failpoint::Action::exit, env);
        ASSERT_TRUE(stopped) << stopped.error();

        if (c.committed) {
            EXPECT_EQ(stored_ref(), desk_ref);
            EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");
            EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"), "tiny");
        } else {
            EXPECT_EQ(setup_row(), before);
            EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"),
                      "openai/gpt-4.1-mini");
        }
        EXPECT_TRUE(key_present(*openai_ref));
        EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});
        EXPECT_EQ(key_present(*openai_ref), !c.committed);
        EXPECT_EQ(count("credential_ref = '" + *desk_ref + "'"), "1");
    }
}

// Regression: a kill within about 0.25 s of saving the server in use again
// (a new label and key, the same address) left the setup naming a server no
// longer saved, so every turn was refused after any number of restarts, and
// the old key stayed in the keyring: the save deleted the row in use before
// the setup's commit named its successor. Stopped at each step, the setup
// names a saved server that answers its check, and after the next start no
// key is left that nothing names.
TEST_F(CompatibleServerCommands, ASaveOfTheServerInUseStoppedAtAnyStepLeavesAUsableSetup) {
    const struct {
        const char* failpoint;  // nullptr: the save ran to its end
        bool committed;
    } cases[] = {{"compatible_save.row_saved", false}, {"compatible_save.committed", true}, {nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint ? c.failpoint : "to its end");
        ASSERT_TRUE(save_server(s_server->base_url(), "Desk", "sk-desk-old-0123456789").ok);
        const auto old_ref = stored_ref();
        ASSERT_TRUE(old_ref.has_value());
        ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));

        if (c.failpoint) {
            auto env = s_keyring->child_environment();
            env.emplace_back("TALIX_OS_WORKSPACE_ROOT", m_root.string());
            env.emplace_back("TALIX_TEST_PROVIDER_KEY", "sk-desk-new-0123456789");
            auto stopped = talix::test::run_to_failpoint(
                {talix::test::in_build_tree(TALIX_PROVIDERS_CRASH_HELPER), "--save-server", s_server->base_url(),
                 "Desk renamed"},
                c.failpoint, failpoint::Action::exit, env);
            ASSERT_TRUE(stopped) << stopped.error();
        } else {
            ASSERT_TRUE(save_server(s_server->base_url(), "Desk renamed", "sk-desk-new-0123456789").ok);
        }
        // The next start.
        EXPECT_EQ(reconcile_provider_credentials(m_root), std::vector<std::string>{});

        const auto in_use = stored_ref();
        ASSERT_TRUE(in_use.has_value());
        EXPECT_EQ(count("credential_ref = '" + *in_use + "'"), "1");
        EXPECT_TRUE(key_present(*in_use));
        EXPECT_EQ(*in_use != *old_ref, c.committed);
        if (c.committed) {
            EXPECT_EQ(server_ref("Desk renamed"), in_use);
            EXPECT_EQ(count("credential_ref = '" + *old_ref + "'"), "0");
            EXPECT_FALSE(key_present(*old_ref));
        }
        const Answer checked = call("verify_ruvek_provider", json::Value::object());
        ASSERT_TRUE(checked.ok) << checked.error();
        EXPECT_TRUE(checked.value.value("ok", false)) << checked.value.dump();

        ASSERT_TRUE(call("disconnect_provider", json::Value::object()).ok);
        for (const auto& ref : {server_ref("Desk"), server_ref("Desk renamed")}) {
            if (!ref) continue;
            ASSERT_TRUE(call("remove_openai_compatible_server", {{"input", {{"serverId", *ref}}}}).ok);
            EXPECT_FALSE(key_present(*ref));
        }
        ASSERT_EQ(count("owner_account_id = 7"), "0");
    }
}

// A server that does not say its model reads images: the user marks it, and
// the chat then sends that model images; the mark is the account's own.
TEST_F(CompatibleServerCommands, AModelTheUserMarksReadsImagesAndOnlyOnItsOwnServer) {
    ASSERT_TRUE(save_server(s_server->base_url(), "Desk").ok);
    const auto desk = stored_ref();
    ASSERT_TRUE(desk.has_value());
    ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
    const auto reads = [&] { return ruvek::provider::model_reads_images("openai_compatible", "api_key", "tiny", desk); };
    // What the server list tells the window of the model's images.
    const auto known = [&] {
        const Answer listed = call("list_openai_compatible_servers", json::Value::object());
        EXPECT_TRUE(listed.ok && listed.value.size() == 1u) << listed.value.dump();
        return listed.ok && listed.value.size() == 1u ? listed.value[0]["images"].dump() : std::string();
    };
    const auto said = [](const char* answer) {
        return json::Value::array({{{"known", answer}, {"model", "tiny"}}}).dump();
    };
    // The real llama-server said its text model reads none.
    EXPECT_FALSE(reads());
    EXPECT_EQ(known(), said("serverSaysNone"));
    const auto mark = [&](const json::Value& input) { return call("mark_openai_compatible_model_images", {{"input", input}}); };

    const Answer marked = mark({{"serverId", *desk}, {"model", " tiny "}, {"readsImages", true}});
    ASSERT_TRUE(marked.ok) << marked.error();
    EXPECT_EQ(marked.value.dump(), json::Value({{"model", "tiny"}, {"readsImages", true}, {"serverId", *desk}}).dump());
    EXPECT_TRUE(reads());
    EXPECT_EQ(known(), said("marked"));
    // A check again keeps the user's word over the server's no.
    ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
    EXPECT_TRUE(reads());
    EXPECT_EQ(known(), said("marked"));
    ASSERT_TRUE(mark({{"serverId", *desk}, {"model", "tiny"}, {"readsImages", false}}).ok);
    EXPECT_FALSE(reads());
    EXPECT_EQ(known(), "[]");
    // The next check says again what the server says.
    ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
    EXPECT_EQ(known(), said("serverSaysNone"));
    EXPECT_FALSE(reads());

    const struct {
        const char* name;
        json::Value input;
        const char* sentence;
    } refused[] = {
        {"a server not saved", {{"serverId", "account:7:provider:openai-compatible:secret-0"}, {"model", "tiny"},
                                {"readsImages", true}}, "This server is not saved for the signed-in account."},
        {"a blank model", {{"serverId", *desk}, {"model", "  "}, {"readsImages", true}}, "Name the model to mark."},
        {"a control character", {{"serverId", *desk}, {"model", "ti\u0007ny"}, {"readsImages", true}},
         "The model name is not one a server lists."},
        {"a model over the bound", {{"serverId", *desk}, {"model", std::string(300, 'm')}, {"readsImages", true}},
         "The model name is not one a server lists."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Answer answer = mark(c.input);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
    }
    // Another account cannot mark this account's server.
    sign_in(8);
    const Answer other = mark({{"serverId", *desk}, {"model", "tiny"}, {"readsImages", true}});
    ASSERT_FALSE(other.ok);
    EXPECT_EQ(other.error(), "This server is not saved for the signed-in account.");
    sign_in(7);
    EXPECT_FALSE(reads());
    ASSERT_TRUE(call("disconnect_provider", json::Value::object()).ok);
}

// Disconnect and the removal of a server pressed while a live check waits
// on a server that accepted the request and never answers: each answers
// while the server is still silent, the check ends stopped with nothing
// committed, and the setup is what the Disconnect or removal left.
// Regression: both waited in the setup's lane behind the check until the
// client's time bound, and the check's unverified outcome was committed.
TEST_F(CompatibleServerCommands, DisconnectAndRemovalStopACheckASilentServerHolds) {
    // Holds every request unanswered until the server stops.
    auto silent = talix::test::HttpServer::start_http([](talix::test::HttpExchange& exchange) {
        while (exchange.pause(std::chrono::milliseconds(50))) {
        }
    });
    ASSERT_TRUE(silent) << silent.error();
    const std::string silent_url = (*silent)->url("/v1");

    enum class Press { disconnect, remove };
    const struct {
        const char* name;
        Press press;
    } cases[] = {{"Disconnect during the check of the server in use", Press::disconnect},
                 {"removal during a switch's check of that server", Press::remove}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM openai_compatible_servers");
        std::optional<std::string> desk_ref;
        // A first setup: the silent server is the setup, not yet checked.
        ASSERT_TRUE(save_server(silent_url, "Silent", "sk-silent-0123456789").ok);
        if (c.press == Press::remove) {
            // Desk replaces it through its passed check; Silent stays saved.
            const Answer desk = save_server(s_server->base_url(), "Desk");
            ASSERT_TRUE(desk.ok) << desk.error();
            ASSERT_TRUE(desk.value["provider"]["serverCheck"].value("ok", false)) << desk.value.dump();
            desk_ref = server_ref("Desk");
            ASSERT_EQ(stored_ref(), desk_ref);
        }
        const auto silent_ref = server_ref("Silent");
        ASSERT_TRUE(silent_ref.has_value());
        const std::string before = setup_row();
        const std::size_t requests_before = (*silent)->request_count();

        // The check, on the setup's lane, until the silent server holds its request.
        json::Value arguments = json::Value::object();
        std::string check_command = "verify_ruvek_provider";
        if (c.press == Press::remove) {
            check_command = "select_openai_compatible_server";
            arguments = {{"input", {{"serverId", *silent_ref}, {"model", "tiny"}}}};
        }
        auto sent = dispatcher::testing::make_call(check_command, arguments, m_app, [this] { m_main.wake(); });
        m_dispatcher->handle(std::move(sent.invocation));
        for (int i = 0; i < 2000 && (*silent)->request_count() == requests_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT((*silent)->request_count(), requests_before) << "the check never reached the server";

        const Answer pressed = c.press == Press::disconnect
                                   ? call("disconnect_provider", json::Value::object())
                                   : call("remove_openai_compatible_server", {{"input", {{"serverId", *silent_ref}}}});
        ASSERT_TRUE(pressed.ok) << pressed.error();

        const auto check = dispatcher::testing::wait_for_answers(m_main, *sent.log);
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(check[0].status, dispatcher::ReplyStatus::rejected);
        EXPECT_EQ(check[0].value.dump(), json::Ordered(std::string(PROVIDER_CHECK_STOPPED)).dump());

        // Disconnect keeps the server saved with its key; removal takes both.
        const bool kept = c.press == Press::disconnect;
        EXPECT_EQ(count("credential_ref = '" + *silent_ref + "'"), kept ? "1" : "0");
        EXPECT_EQ(key_present(*silent_ref), kept);
        if (c.press == Press::disconnect) {
            EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");
        } else {
            EXPECT_EQ(setup_row(), before);
            EXPECT_EQ(stored_ref(), desk_ref);
        }
        ASSERT_TRUE(call("disconnect_provider", json::Value::object()).ok);
    }
}

// A save or a switch asked while a check held by a server waits on the
// setup's lane, then a Disconnect or a removal pressed: once the check ends,
// the waiting change answers that the setup changed and commits nothing,
// so the setup stays what the Disconnect or removal left. A save asked
// after them is saved as usual.
// Regression: the change waiting in the lane ran after the Disconnect and
// put back a setup the user had disconnected since.
TEST_F(CompatibleServerCommands, AChangeWaitingBehindACheckNeverUndoesALaterDisconnectOrRemoval) {
    std::atomic<bool> released{false};
    auto held = talix::test::HttpServer::start_http([&](talix::test::HttpExchange& exchange) {
        while (!released && exchange.pause(std::chrono::milliseconds(20))) {
        }
        (void)exchange.respond({503, {}, "released"});
    });
    ASSERT_TRUE(held) << held.error();
    const std::string held_url = (*held)->url("/v1");
    const std::string openai_keys = "account:7:provider:openai:";
    // The chat's model, which a switch sets to the model it picked.
    exec("INSERT OR IGNORE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, "
         "updated_at) VALUES ('account.7', 'default', 'openai/gpt-4.1-mini', 24, '2026-01-01T00:00:00.000Z')");

    enum class Queued { save_key, switch_to_desk };
    enum class Press { disconnect, remove_held };
    const struct {
        const char* name;
        Queued queued;
        Press press;
    } cases[] = {
        {"a key's save asked before a Disconnect", Queued::save_key, Press::disconnect},
        {"a switch asked before a Disconnect", Queued::switch_to_desk, Press::disconnect},
        {"a key's save asked before the held server's removal", Queued::save_key, Press::remove_held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        released = false;
        // Desk checked and saved, Laptop the setup in use; the held server
        // saved beside them, its check holding the lane.
        const auto [desk_ref, laptop_ref] = save_desk_and_laptop(std::nullopt, std::nullopt);
        ASSERT_FALSE(desk_ref.empty());
        ASSERT_EQ(stored_ref(), laptop_ref);
        const std::size_t requests_before = (*held)->request_count();
        const json::Value held_save = {
            {"input", {{"provider", "openai_compatible"}, {"baseUrl", held_url}, {"label", "Held"}}}};
        auto running = dispatcher::testing::make_call("save_provider_setup", held_save, m_app,
                                                      [this] { m_main.wake(); });
        m_dispatcher->handle(std::move(running.invocation));
        for (int i = 0; i < 2000 && (*held)->request_count() == requests_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT((*held)->request_count(), requests_before) << "the check never reached the server";
        const auto held_ref = server_ref("Held");
        ASSERT_TRUE(held_ref.has_value());

        // Asked now, it waits in the lane behind the held check.
        json::Value queued_arguments = {
            {"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", "sk-openai-0123456789"}}}};
        std::string queued_command = "save_provider_setup";
        if (c.queued == Queued::switch_to_desk) {
            queued_command = "select_openai_compatible_server";
            queued_arguments = {{"input", {{"serverId", desk_ref}, {"model", "tiny"}}}};
        }
        auto queued = dispatcher::testing::make_call(queued_command, queued_arguments, m_app, [this] { m_main.wake(); });
        m_dispatcher->handle(std::move(queued.invocation));

        const std::string before_press = setup_row();
        const Answer pressed = c.press == Press::disconnect
                                   ? call("disconnect_provider", json::Value::object())
                                   : call("remove_openai_compatible_server", {{"input", {{"serverId", *held_ref}}}});
        ASSERT_TRUE(pressed.ok) << pressed.error();
        const std::string after_press = setup_row();
        released = true;

        ASSERT_EQ(dispatcher::testing::wait_for_answers(m_main, *running.log).size(), 1u);
        const auto answers = dispatcher::testing::wait_for_answers(m_main, *queued.log);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::rejected);
        EXPECT_EQ(answers[0].value.dump(), json::Ordered(std::string(PROVIDER_STATE_CHANGED)).dump());

        EXPECT_EQ(setup_row(), after_press);
        EXPECT_EQ(stored_key_refs(openai_keys), std::vector<std::string>{});
        if (c.press == Press::disconnect) {
            EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");
        } else {
            EXPECT_EQ(after_press, before_press);
            EXPECT_EQ(stored_ref(), laptop_ref);
            EXPECT_EQ(count("credential_ref = '" + *held_ref + "'"), "0");
        }

        // Asked after them, a save is saved.
        const Answer later = save_key("openai", "sk-openai-0123456789");
        ASSERT_TRUE(later.ok) << later.error();
        const auto saved = stored_ref();
        ASSERT_TRUE(saved && saved->starts_with(openai_keys)) << saved.value_or("<none>");
        EXPECT_TRUE(key_present(*saved));

        ASSERT_TRUE(call("disconnect_provider", json::Value::object()).ok);
        exec("DELETE FROM openai_compatible_servers");
    }
}

}  // namespace
}  // namespace talix::providers::test
