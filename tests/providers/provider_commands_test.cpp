// The provider step's commands through the real dispatcher with a real
// workspace, keyring and HTTPS stand-in: refusals that change nothing, the
// API-key save and its receipt, replaced keys removed, live verification
// committed, skip, the built-in model (removing the key it replaces),
// disconnect with its clean-up record, and the command table itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_fixture.h"
#include "ruvek/store/identity_settings.h"

namespace talix::providers {
namespace provider_commands_test {

using test::Answer;
using test::ProviderCommands;

// Every command in the provider-setup lane but the list of saved servers, a
// read that must not wait behind a live check there, a model's mark as
// reading images, a small write of its own, and Disconnect and the removal of
// a server, which stop such a check rather than wait for it.
TEST_F(ProviderCommands, TheTableRunsEveryChangeInTheProviderSetupLane) {
    const auto table = command_table();
    std::vector<std::string> names;
    for (const auto& entry : table) {
        names.push_back(entry.name);
        if (entry.name == "list_openai_compatible_servers" || entry.name == "disconnect_provider" ||
            entry.name == "remove_openai_compatible_server" || entry.name == "mark_openai_compatible_model_images") {
            EXPECT_EQ(entry.execution, dispatcher::ExecutionKind::blocking_pool) << entry.name;
            continue;
        }
        EXPECT_EQ(entry.execution, dispatcher::ExecutionKind::lane) << entry.name;
        EXPECT_EQ(entry.lane, dispatcher::lanes::PROVIDER_SETUP) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"save_provider_setup", "skip_provider_setup", "use_builtin_local_model",
                                               "verify_ruvek_provider", "disconnect_provider",
                                               "list_openai_compatible_servers", "select_openai_compatible_server",
                                               "mark_openai_compatible_model_images",
                                               "remove_openai_compatible_server"}));
}

TEST_F(ProviderCommands, SaveRefusalsChangeNothing) {
    const std::size_t keys_before = stored_key_count();
    struct Case {
        const char* what;
        json::Value input;
        std::string error;
    };
    const Case cases[] = {
        {"blank provider", {{"provider", "   "}, {"method", "api_key"}, {"apiKey", "k"}},
         "Choose an AI provider before saving assistant setup."},
        {"method in capitals", {{"provider", "openai"}, {"method", "API_KEY"}, {"apiKey", "k"}},
         "Provider method must be api_key or oauth."},
        {"blank key", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", "  \t"}},
         "Enter an API key or choose OAuth setup."},
        {"no key", {{"provider", "openai"}, {"method", "api_key"}}, "Enter an API key or choose OAuth setup."},
        {"null key", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", nullptr}},
         "Enter an API key or choose OAuth setup."},
        {"custom OAuth without its endpoints", {{"provider", "Example"}, {"method", " oauth "}},
         "OAuth setup requires an authorization URL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = call("save_provider_setup", {{"input", c.input}});
        ASSERT_FALSE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action LIKE '%Provider%'"), 0);
    EXPECT_EQ(stored_key_count(), keys_before);

    exec("UPDATE account_state SET signed_in = 0, account_id = NULL");
    exec("UPDATE ondova_account_authority SET active_account_ref = NULL, transition_state = 'signed_out'");
    const Answer signed_out = save_key("openai", "sk-test");
    EXPECT_EQ(signed_out.error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
}

// Regression (case folding): "OpenAI" was saved and verified as typed, but
// the model lists match names exactly, so its turns went out with another
// route's model ("openai/gpt-4.1-mini").
TEST_F(ProviderCommands, SavingAKeyStoresItTrimmedAndASecondKeyRemovesTheFirst) {
    const Answer first = save_key(" OpenAI ", "  sk-first-key  ");
    ASSERT_TRUE(first.ok) << first.error();
    const json::Value& provider = first.value["provider"];
    EXPECT_EQ(provider["status"], "stored_unverified");
    EXPECT_EQ(provider["provider"], "openai");
    EXPECT_EQ(provider["configured"], true);
    EXPECT_EQ(provider["assistantAvailable"], false);
    EXPECT_EQ(provider["stateRevision"], 1);
    EXPECT_TRUE(provider["oauthError"].is_null());
    const std::string first_ref = provider["credentialRef"].get<std::string>();
    ASSERT_TRUE(first_ref.starts_with("account:7:provider:openai:secret-")) << first_ref;
    auto secret = load_provider_secret(first_ref);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(secret->reveal(), "sk-first-key");

    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'TALIX Core Provider Setup'"),
              "account_ref=account.7\nmethod=api_key\nsecret_storage=os credential store\nassistant_available=false\n"
              "redirect_uri=not_applicable\nfallback_port_used=false");
    EXPECT_EQ(text("SELECT target || '/' || result FROM receipts WHERE action = 'TALIX Core Provider Setup'"),
              "openai/stored_unverified");
    std::ifstream snapshot(m_root / "vault" / "provider.json");
    std::stringstream content;
    content << snapshot.rdbuf();
    EXPECT_NE(content.str().find(first_ref), std::string::npos);
    EXPECT_EQ(content.str().find("sk-first-key"), std::string::npos);

    const Answer second = save_key("OpenAI", "sk-second-key");
    ASSERT_TRUE(second.ok) << second.error();
    const std::string second_ref = second.value["provider"]["credentialRef"].get<std::string>();
    EXPECT_NE(second_ref, first_ref);
    EXPECT_EQ(second.value["provider"]["stateRevision"], 2);
    EXPECT_TRUE(key_present(second_ref));
    EXPECT_FALSE(key_present(first_ref)) << "the replaced key stays in the keyring";
    EXPECT_EQ(text("SELECT status || '/' || detail FROM provider_cleanup_status WHERE credential_ref = '" + first_ref +
                   "'"),
              "cleaned/account_scoped_cleanup_complete");
}

TEST_F(ProviderCommands, VerifyCommitsTheLiveCheckAndCachesTheDiscoveredModels) {
    ASSERT_TRUE(save_key("openai", "sk-live").ok);
    // The chat's settings as a first opening of the account's Ruvek store
    // leaves them: the starting model is another route's.
    exec("INSERT OR IGNORE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, "
         "updated_at) VALUES ('account.7', 'default', 'openai/gpt-4.1-mini', 24, '2026-01-01T00:00:00.000Z')");
    m_standin->on_json("GET /v1/models", 200, R"({"data":[{"id":"gpt-5.4"},{"id":"text-embedding-3-large"}]})");
    m_standin->on_json("POST /v1/chat/completions", 200,
                       R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})");
    const Answer verified = call("verify_ruvek_provider");
    ASSERT_TRUE(verified.ok) << verified.error();
    // Regression: the route's model was put in place only by the chat's
    // first reading, a write at the next start when the chat was not open.
    EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"), "gpt-5.4");
    // Kept for the chat's next reading, which says it once.
    const auto unshown = ruvek::store::take_unshown_route_model_change("account.7");
    ASSERT_TRUE(unshown);
    EXPECT_EQ(unshown->from, "openai/gpt-4.1-mini");
    EXPECT_EQ(unshown->to, "gpt-5.4");
    EXPECT_FALSE(ruvek::store::take_unshown_route_model_change("account.7")) << "said twice";

    EXPECT_EQ(verified.value["ok"], true);
    EXPECT_EQ(verified.value["status"], "verified");
    EXPECT_EQ(verified.value["modelCount"], 2);
    EXPECT_EQ(text("SELECT status || '/' || assistant_available || '/' || configured || '/' || state_revision FROM "
                   "provider_state"),
              "verified/1/1/2");
    EXPECT_FALSE(text("SELECT oauth_error FROM provider_state"));
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Verify TALIX Core Provider'"),
              "account_ref=account.7\nlive_check=true\nmodel_count=2\nraw_secrets_logged=false");
    EXPECT_EQ(text("SELECT group_concat(model_id, ',') FROM (SELECT model_id FROM ruvek_provider_models WHERE "
                   "owner_account_ref = 'account.7' AND provider = 'openai' AND auth_mode = 'api_key' ORDER BY model_id)"),
              "gpt-5.4,text-embedding-3-large");
    // The model the test prompt ran on is remembered as proven.
    EXPECT_EQ(text("SELECT group_concat(model_id || '=' || coalesce(origin, '-'), ',') FROM (SELECT model_id, origin "
                   "FROM ruvek_provider_models WHERE owner_account_ref = 'account.7' ORDER BY model_id)"),
              "gpt-5.4=provider check test prompt,text-embedding-3-large=-");

    // The key is refused later: the state turns unavailable with the provider's sentence.
    m_standin->on_json("GET /v1/models", 401, R"({"error":{"message":"Incorrect API key provided"}})");
    const Answer refused = call("verify_ruvek_provider");
    ASSERT_TRUE(refused.ok) << refused.error();
    EXPECT_EQ(refused.value["ok"], false);
    EXPECT_EQ(text("SELECT status || '/' || assistant_available || '/' || configured FROM provider_state"),
              "stored_unverified/0/1");
    EXPECT_EQ(text("SELECT oauth_error FROM provider_state"), refused.value["message"].get<std::string>());
    EXPECT_NE(refused.value["message"].get<std::string>().find("Provider detail: Incorrect API key provided."),
              std::string::npos);
}

TEST_F(ProviderCommands, VerifyWithoutAReadableCredential) {
    const Answer none = call("verify_ruvek_provider");
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.error(), "Connect TALIX Core with a provider before running a provider check.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);

    ASSERT_TRUE(save_key("openai", "sk-gone").ok);
    const std::string ref = *stored_ref();
    auto entry = keyring::linux::Entry::create(PROVIDER_SECRET_SERVICE, ref);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->delete_credential());
    const Answer unreadable = call("verify_ruvek_provider");
    ASSERT_TRUE(unreadable.ok) << unreadable.error();
    EXPECT_EQ(unreadable.value["status"], "stored_unverified");
    const std::string message = unreadable.value["message"].get<std::string>();
    // Regression: the keyring's "No matching credential found" used to come
    // wrapped twice ("... unreadable: Unable to load provider secret from OS
    // credential store: No matching credential found Start a new ...").
    EXPECT_EQ(message,
              "Stored provider credential is unavailable or unreadable: No matching credential found. Start a new "
              "TALIX Core login.");
    EXPECT_EQ(unreadable.value["modelCount"], unreadable.value["models"].size());
    EXPECT_EQ(text("SELECT oauth_error FROM provider_state"), message);
    EXPECT_TRUE(m_standin->seen().empty()) << "the provider was contacted without a credential";
}

TEST_F(ProviderCommands, ASelectedRuntimeAnswersTheVerifyAndTheSetupIsLeftAlone) {
    ASSERT_TRUE(save_key("openai", "sk-runtime").ok);
    m_services->verify_active_runtime_provider = [](const std::filesystem::path&) -> Result<std::optional<ProviderCheckResult>> {
        ProviderCheckResult result;
        result.provider = "codex-cli";
        result.ok = true;
        result.status = "verified";
        result.message = "runtime ok";
        result.checked_at = "2026-01-01T00:00:00Z";
        return std::optional<ProviderCheckResult>(result);
    };
    const Answer answer = call("verify_ruvek_provider");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["provider"], "codex-cli");
    EXPECT_EQ(count("SELECT state_revision FROM provider_state"), 1);
    EXPECT_TRUE(m_standin->seen().empty());
}

TEST_F(ProviderCommands, SkipKeepsTheOwnerAndRemovesTheKey) {
    ASSERT_TRUE(save_key("anthropic", "sk-ant-skip").ok);
    const std::string ref = *stored_ref();
    const Answer skipped = call("skip_provider_setup");
    ASSERT_TRUE(skipped.ok) << skipped.error();
    const json::Value& provider = skipped.value["provider"];
    EXPECT_EQ(provider["status"], "skipped");
    EXPECT_EQ(provider["ownerAccountId"], 7);
    EXPECT_EQ(provider["provider"], "");
    EXPECT_EQ(provider["configured"], false);
    EXPECT_TRUE(provider["oauthError"].is_null());
    EXPECT_FALSE(key_present(ref));

    const Answer again = call("skip_provider_setup");
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["provider"]["stateRevision"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Skip TALIX Core Provider Setup'"), 2);
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Skip TALIX Core Provider Setup' LIMIT 1"),
              "provider_owner_preserved=true\nsecret_cleanup=account_scoped");
}

TEST_F(ProviderCommands, ThePendingSignInBlocksSkipAndTheBuiltInModel) {
    exec("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status, "
         "assistant_available, state_revision, updated_at) VALUES ('default', 0, 'openai', 'oauth', 7, "
         "'account:7:provider:openai:oauth-pending:st', 'oauth_pending', 0, 4, 't')");
    m_services->active_local_model = [](const std::filesystem::path&) { return ActiveLocalModel{"tumbler", true}; };
    for (const char* command : {"skip_provider_setup", "use_builtin_local_model"}) {
        SCOPED_TRACE(command);
        const Answer answer = call(command);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(),
                  "OAuth authorization is in progress. Finish it or reconnect TALIX Core before continuing.");
    }
    EXPECT_EQ(text("SELECT status || '/' || state_revision FROM provider_state"), "oauth_pending/4");
}

TEST_F(ProviderCommands, TheBuiltInModelReplacesAKeyAndRemovesIt) {
    const Answer not_ready = call("use_builtin_local_model");
    ASSERT_FALSE(not_ready.ok);
    EXPECT_EQ(not_ready.error(), "The built-in model has not finished downloading, so it was not activated.");

    ASSERT_TRUE(save_key("openai", "sk-replaced").ok);
    const std::string ref = *stored_ref();
    m_services->active_local_model = [](const std::filesystem::path&) { return ActiveLocalModel{"tumbler", true}; };
    const Answer local = call("use_builtin_local_model");
    ASSERT_TRUE(local.ok) << local.error();
    const json::Value& provider = local.value["provider"];
    EXPECT_EQ(provider["status"], "verified");
    EXPECT_EQ(provider["provider"], "local");
    EXPECT_EQ(provider["method"], "local");
    EXPECT_EQ(provider["assistantAvailable"], true);
    EXPECT_TRUE(provider["credentialRef"].is_null());
    // Regression: the replaced key used to stay in the keyring with nothing pointing at it.
    EXPECT_FALSE(key_present(ref));
    EXPECT_EQ(text("SELECT status FROM provider_cleanup_status WHERE credential_ref = '" + ref + "'"), "cleaned");
    EXPECT_EQ(text("SELECT target || '/' || result || '/' || proof FROM receipts WHERE action = 'Use The Built-In Local "
                   "Model'"),
              "account.7/local_model_active/model=tumbler\nweights_verified=sha256\ncredential_required=false\n"
              "network_required=false");

    // A file the user added is named as what is in use, not the built-in model.
    m_services->active_local_model = [](const std::filesystem::path&) {
        return ActiveLocalModel{"added-qwen2.5-0.5b-q4", false};
    };
    ASSERT_TRUE(call("use_builtin_local_model").ok);
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Use The Built-In Local Model' ORDER BY rowid DESC "
                   "LIMIT 1"),
              "model=added-qwen2.5-0.5b-q4\nweights_verified=added_file\ncredential_required=false\n"
              "network_required=false");
}

TEST_F(ProviderCommands, DisconnectResetsTheSetupAndRecordsTheCleanUp) {
    ASSERT_TRUE(save_key("xai", "xai-disconnect-key").ok);
    const std::string ref = *stored_ref();
    int closes = 0;
    m_services->close_provider_oauth_window = [&closes](dispatcher::AppHandle&) { ++closes; };
    const Answer answer = call("disconnect_provider");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(closes, 1) << "the sign-in window was not asked to close first";
    const json::Value& provider = answer.value["provider"];
    EXPECT_EQ(provider["status"], "not_configured");
    EXPECT_EQ(provider["stateRevision"], 2);
    EXPECT_EQ(provider["ownerAccountId"], 7);
    EXPECT_TRUE(provider["credentialRef"].is_null());
    EXPECT_FALSE(key_present(ref));
    EXPECT_EQ(text("SELECT status || '/' || detail FROM provider_cleanup_status WHERE credential_ref = '" + ref + "'"),
              "cleaned/account_scoped_cleanup_complete");
    EXPECT_EQ(text("SELECT target || '/' || result FROM receipts WHERE action = 'Disconnect TALIX Core Provider'"),
              "xai/not_configured");

    // Nothing left to remove: a second disconnect commits and stages nothing.
    const Answer again = call("disconnect_provider");
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["provider"]["stateRevision"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_cleanup_status"), 1);
    EXPECT_EQ(text("SELECT target FROM receipts WHERE action = 'Disconnect TALIX Core Provider' ORDER BY rowid DESC "
                   "LIMIT 1"),
              "TALIX Core provider");
}

TEST_F(ProviderCommands, DisconnectRefusesACredentialWhoseOwnerCannotBeProven) {
    exec("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status, "
         "assistant_available, state_revision, updated_at) VALUES ('default', 1, 'openai', 'api_key', 7, "
         "'legacy-ref', 'verified', 1, 5, 't')");
    const Answer answer = call("disconnect_provider");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "provider_cleanup_authority_invalid: credential reference is not account-bound");
    EXPECT_EQ(text("SELECT status || '/' || state_revision || '/' || credential_ref FROM provider_state"),
              "verified/5/legacy-ref");
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_cleanup_status"), 0);
}

TEST_F(ProviderCommands, ADisconnectWhoseKeyringDeletionFailsStillDisconnects) {
    ASSERT_TRUE(save_key("gemini", "AIza-disconnect-key").ok);
    const std::string ref = *stored_ref();
    s_keyring->stop_keyring_daemon();
    const Answer answer = call("disconnect_provider");
    // The keyring is gone for the rest of the suite: start a fresh one.
    s_keyring.reset();
    SetUpTestSuite();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "Provider is disconnected, but 1 account-scoped credential cleanup step(s) need attention.");
    EXPECT_EQ(text("SELECT status || '/' || state_revision FROM provider_state"), "not_configured/2");
    EXPECT_EQ(text("SELECT status || '/' || detail FROM provider_cleanup_status WHERE credential_ref = '" + ref + "'"),
              "cleanup_failed/account_scoped_cleanup_failed_steps=1");
}

}  // namespace provider_commands_test
}  // namespace talix::providers

namespace talix::providers {
namespace provider_commands_test {

TEST_F(ProviderCommands, ASetupAtTheRevisionLimitRefusesEveryChangeBeforeTouchingTheKeyring) {
    exec("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status, "
         "assistant_available, state_revision, updated_at) VALUES ('default', 0, '', '', 7, NULL, 'skipped', 0, "
         "9223372036854775807, 't')");
    m_services->active_local_model = [](const std::filesystem::path&) { return ActiveLocalModel{"tumbler", true}; };
    const std::string exhausted = "provider_state_revision_exhausted: provider state requires explicit repair";
    const std::size_t keys_before = stored_key_count();
    struct Case {
        const char* command;
        json::Value arguments;
    };
    const Case cases[] = {
        {"save_provider_setup", {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", "sk-limit"}}}}},
        {"skip_provider_setup", json::Value::object()},
        {"use_builtin_local_model", json::Value::object()},
        {"disconnect_provider", json::Value::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Answer answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), exhausted);
    }
    EXPECT_EQ(text("SELECT status || '/' || state_revision FROM provider_state"), "skipped/9223372036854775807");
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action LIKE '%Provider%' OR action LIKE '%Local Model%'"), 0);
    EXPECT_EQ(stored_key_count(), keys_before) << "a key was written for a save that could not commit";
}

TEST_F(ProviderCommands, WorkspaceStartRebuildsAnOlderProviderTableIntoOwnedRows) {
    exec("DROP TABLE provider_state;"
         "CREATE TABLE provider_state (id TEXT PRIMARY KEY, configured INTEGER NOT NULL, provider TEXT NOT NULL,"
         " method TEXT NOT NULL, credential_ref TEXT, status TEXT NOT NULL, assistant_available INTEGER NOT NULL,"
         " updated_at TEXT NOT NULL);"
         "INSERT INTO provider_state VALUES ('default', 1, 'openai', 'api_key', 'legacy-ref', 'verified', 1, 't');");
    auto initialized = workspace::initialize_workspace_at(m_root);
    ASSERT_TRUE(initialized) << initialized.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('provider_state') WHERE name = 'owner_account_id' AND pk = 1"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
    EXPECT_EQ(text("SELECT reason || '/' || credential_ref FROM provider_state_quarantine WHERE source_key = "
                   "'provider_state:default:unowned'"),
              "legacy_owner_missing/legacy-ref");
    // The account now starts from its default and can save.
    const Answer saved = save_key("openai", "sk-after-rebuild");
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["provider"]["stateRevision"], 1);
}

}  // namespace provider_commands_test
}  // namespace talix::providers

namespace talix::providers {
namespace provider_commands_test {

// Saves racing from several threads: every save either commits the next
// revision with its receipt or fails with the changed-state text (and a save
// that could not commit takes its own key back out), so exactly one key is
// left and the revision counts the commits.
TEST_F(ProviderCommands, RacingSavesCommitInTurnAndTheLosersRemoveTheirKeys) {
    const std::size_t keys_before = stored_key_count();
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 3;
    std::vector<std::vector<std::string>> outcomes(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &outcomes] {
            for (int round = 0; round < ROUNDS; ++round) {
                ProviderInput input;
                input.provider = "openai";
                input.method = "api_key";
                input.api_key = "sk-race-" + std::to_string(t) + "-" + std::to_string(round);
                auto saved = save_provider_setup(input);
                outcomes[t].push_back(saved ? "ok" : saved.error());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::int64_t answered = 0;
    for (const auto& list : outcomes)
        for (const std::string& outcome : list) {
            if (outcome == "ok")
                ++answered;
            else
                EXPECT_EQ(outcome, "provider_state_changed: provider setup changed while the operation was running");
        }
    // A save whose final reload finds a newer commit reports the change
    // although its own commit stands, so the revision may exceed the answers.
    const std::int64_t commits = count("SELECT state_revision FROM provider_state WHERE owner_account_id = 7");
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered, commits);
    EXPECT_LE(commits, THREADS * ROUNDS);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'TALIX Core Provider Setup'"), commits);
    EXPECT_EQ(stored_key_count(), keys_before + 1) << "a replaced or refused key stayed in the keyring";
    EXPECT_TRUE(key_present(*stored_ref()));
}

TEST(ProviderNames, BuiltInProvidersAreSavedInLowerCaseAndOthersAsTyped) {
    struct Case {
        const char* typed;
        const char* saved;
    };
    const Case cases[] = {
        {"OpenAI", "openai"},       {" ANTHROPIC\t", "anthropic"}, {"Gemini", "gemini"},
        {"OpenRouter", "openrouter"}, {"Grok", "grok"},             {"Example Cloud", "Example Cloud"},
        {"  ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(canonical_provider_name(c.typed), c.saved);
    }
}

}  // namespace provider_commands_test
}  // namespace talix::providers
