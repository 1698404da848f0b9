// The Key vault area end to end in the real window, for account 7 signed in
// the way sign-in leaves it, with the OpenAI API host pointed at a loopback
// HTTPS stand-in (its own CA): the owner unlocks the vault, adds a key,
// verifies it live ("verified"), reveals it and deletes it; then mints a
// node agent key, sees it once, and revokes it. The cases of a vault key
// that goes missing or waits for its check run with two accounts signed in
// on this computer in turn, Claude Code and Codex in use.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/two_accounts.h"

namespace talix::e2e {
namespace key_vault_test {

constexpr const char* SECRET = "sk-e2e-window-secret-0001";

// The OpenAI API as the vault's live check and the chat reach it.
void answer_as_openai(test::HttpExchange& exchange) {
    const std::string route = exchange.request().method + " " + exchange.request().target;
    if (route == "GET /v1/models")
        exchange.respond({200, {{"Content-Type", "application/json"}}, R"({"data":[{"id":"gpt-5.4"}]})"});
    else if (route == "POST /v1/chat/completions")
        exchange.respond({200, {{"Content-Type", "application/json"}},
                          R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})"});
    else
        exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
}

template <typename Base>
class VaultSteps : public Base {
protected:
    Result<void> shows(std::string_view css, std::string_view expected) {
        return this->wait_until(std::string(css) + " shows " + std::string(expected), [&]() -> Result<bool> {
            auto found = TRY(this->texts(css));
            return found.size() == 1 && found[0].find(expected) != std::string::npos;
        });
    }
    // Opens Key vault from the sidebar and unlocks it.
    Result<void> open_vault() {
        TRY(this->click("#nav-vault"));
        TRY(this->settle({"#vault-unlock"}));
        return this->click("#vault-unlock");
    }
    // In an unlocked vault, claims the key the provider setup saved; answers
    // the claimed entry's label.
    Result<std::string> claim_setup_key() {
        TRY(this->settle({".vault-legacy"}));
        TRY(this->click(".vault-legacy input[type='checkbox']"));
        TRY(this->click(".vault-legacy button:not([disabled])"));
        TRY(this->settle({".vault-entries .vault-label"}));
        return this->one_text(".vault-entries .vault-label");
    }
};

class KeyVaultWindowTest : public VaultSteps<SignedInWindowTest> {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_openai = TRY(test::HttpServer::start_https(answer_as_openai));
            std::string origin = m_openai->url("/");
            origin.pop_back();
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_OPENAI_API_URL", origin}, {"TALIX_OPENAI_API_CA_FILE", m_openai->ca_file().string()}};
        };
    }

    std::unique_ptr<test::HttpServer> m_openai;
};

// Two people share this computer's one user and use Claude Code and Codex:
// the second signs in first, then signs out, and the first signs in; each
// account attached the home's coding-agent folders as its own session
// sources and indexed both sessions. The window is left on the first
// person's account (account 7).
class TwoAccountsKeyVaultWindowTest : public VaultSteps<StandinWindowTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.account_service = true,
                                                    .handle = std::string(test::FIRST_PERSON.handle),
                                                    .password = std::string(test::FIRST_PERSON.password),
                                                    .serve = answer_as_openai}));
        test::add_second_person(*m_accounts);
        test::plant_claude_transcript(m_harness->root() / "home");
        test::plant_codex_transcript(m_harness->root() / "home");
        for (const test::Person* person : {&test::SECOND_PERSON, &test::FIRST_PERSON}) {
            SCOPED_TRACE(std::string(person->handle));
            auto signed_in = sign_in_through_the_form(person->handle, person->password);
            ASSERT_TRUE(signed_in) << failure(signed_in.error());
            auto indexed = wait_until("both coding-agent folders attached and indexed", [&]() -> Result<bool> {
                auto sources = invoke("list_session_sources", json::object());
                auto sessions = invoke("list_owner_runtime_sessions", json::object());
                if (!sources || !sources->is_array() || !sessions) return false;
                int attached = 0;
                for (const auto& source : *sources)
                    if (source.value("state", "") == "attached") ++attached;
                return attached == 2 && sessions->at("sessions").size() == 2;
            });
            ASSERT_TRUE(indexed) << failure(indexed.error());
            if (person == &test::FIRST_PERSON) break;
            auto signed_out = sign_out_through_the_form();
            ASSERT_TRUE(signed_out) << failure(signed_out.error());
        }
    }
};

TEST_F(KeyVaultWindowTest, AKeyIsAddedVerifiedRevealedAndDeletedAndANodeKeyMintedAndRevoked) {
    auto unlocked = open_vault();
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto empty = settle({".vault-none", "#vault-add-submit", ".vault-node-none"});
    ASSERT_TRUE(empty) << failure(empty.error());

    ASSERT_TRUE(type("#vault-add-label", "Work key"));
    ASSERT_TRUE(type("#vault-add-secret", SECRET));
    ASSERT_TRUE(click("#vault-add-submit:not([disabled])"));
    // Regression: "unverified · unknown" in codes beside "Stored, not
    // verified": the key's place, its health and its quota are each said once.
    auto added = shows(".vault-entries .vault-secret-state", "Stored on this computer");
    ASSERT_TRUE(added) << failure(added.error());
    auto unchecked = shows(".vault-entries .vault-health", "Not verified yet");
    ASSERT_TRUE(unchecked) << failure(unchecked.error());
    auto label = one_text(".vault-entries .vault-label");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "Work key");
    auto page = texts("body");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at(0).find(SECRET), std::string::npos) << "the key is not shown until revealed";

    ASSERT_TRUE(click(".vault-verify:not([disabled])"));
    auto verified = shows(".vault-entries .vault-health", "Verified");
    ASSERT_TRUE(verified) << failure(verified.error());
    auto state = one_text(".vault-entries .vault-secret-state");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "Stored on this computer");
    screenshot("key-vault-verified");

    ASSERT_TRUE(click(".vault-reveal"));
    auto revealed = shows(".vault-revealed", SECRET);
    ASSERT_TRUE(revealed) << failure(revealed.error());
    ASSERT_TRUE(click(".vault-hide"));

    ASSERT_TRUE(click(".vault-delete"));
    ASSERT_TRUE(click(".vault-confirm-delete"));
    auto deleted = settle({".vault-none"});
    ASSERT_TRUE(deleted) << failure(deleted.error());

    ASSERT_TRUE(type("#vault-mint-agent", "agent-e2e"));
    ASSERT_TRUE(type("#vault-mint-label", "E2E agent"));
    ASSERT_TRUE(click("#vault-mint-submit:not([disabled])"));
    auto shown = settle({"#vault-node-key-text"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto key = one_text("#vault-node-key-text");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 54u);
    EXPECT_TRUE(key->starts_with("talix_node_"));
    ASSERT_TRUE(click(".vault-key-done"));
    // Regression: the mint form kept the last key's agent id and name.
    auto agent = driver().execute("return document.querySelector('#vault-mint-agent').value;", json::array());
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_EQ(*agent, "");
    ASSERT_TRUE(click(".vault-revoke"));
    auto revoked = shows(".vault-node-state", "Revoked");
    ASSERT_TRUE(revoked) << failure(revoked.error());
    auto keys = texts("#vault-node-key-text");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty()) << "the key is shown once";
}

// Regression: at 1280 px the node-key table and the provider form ran past
// the window's right edge ("Regenerate", "Make it the default" cut off),
// and each scope box stood above its name, twelve in one column.
TEST_F(KeyVaultWindowTest, At1280PixelsNothingRunsPastTheEdgeAndTheScopesStandInRows) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    auto unlocked = open_vault();
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto empty = settle({".vault-node-none", "#vault-mint-agent"});
    ASSERT_TRUE(empty) << failure(empty.error());
    ASSERT_TRUE(type("#vault-mint-agent", "agent-with-a-rather-long-identifier-for-its-column"));
    ASSERT_TRUE(type("#vault-mint-label", "A key whose name is long enough to fill its column"));
    ASSERT_TRUE(click("#vault-mint-submit:not([disabled])"));
    auto minted = settle({".vault-key-done"});
    ASSERT_TRUE(minted) << failure(minted.error());
    ASSERT_TRUE(click(".vault-key-done"));
    auto shown = settle({".vault-node-list .vault-regenerate", "#vault-add-submit", ".vault-mint-scopes"});
    ASSERT_TRUE(shown) << failure(shown.error());
    screenshot("key-vault-1280");
    auto measured = driver().execute(R"(
        const edge = window.innerWidth;
        const past = [...document.querySelectorAll('.vault-node-list button, .vault-add label, .vault-mint label')]
            .filter((e) => e.getBoundingClientRect().right > edge + 0.5).map((e) => e.textContent.trim());
        const boxes = [...document.querySelectorAll('.vault-mint-scopes label')].map((l) => {
            const box = l.querySelector('input').getBoundingClientRect();
            const name = l.getBoundingClientRect();
            return { beside: box.top >= name.top - 1 && box.bottom <= name.bottom + 1 && name.width > box.width * 2,
                     top: Math.round(name.top) };
        });
        return { past, beside: boxes.every((b) => b.beside), rows: new Set(boxes.map((b) => b.top)).size,
                 count: boxes.length };
    )", json::array());
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_EQ((*measured)["past"], json::array()) << measured->dump();
    EXPECT_TRUE((*measured)["beside"].get<bool>()) << measured->dump();
    EXPECT_LT((*measured)["rows"].get<int>(), (*measured)["count"].get<int>()) << measured->dump();
}

// Regression: a key claimed from the provider setup and then deleted in the
// vault removed the keyring item while the assistant stayed "verified" and
// its next turn failed. In the window the delete is refused with a sentence
// that names the setup using the key, and the key stays.
TEST_F(KeyVaultWindowTest, AKeyTheProviderSetupUsesIsNotDeletedUnderIt) {
    auto saved = invoke("save_provider_setup",
                        {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(SECRET)}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    auto unlocked = open_vault();
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto claimed = claim_setup_key();
    ASSERT_TRUE(claimed) << failure(claimed.error());

    ASSERT_TRUE(click(".vault-delete"));
    ASSERT_TRUE(click(".vault-confirm-delete"));
    auto refused = shows(".vault-error", "Your assistant provider setup for openai uses this key.");
    ASSERT_TRUE(refused) << failure(refused.error());
    screenshot("key-vault-delete-refused");
    auto still = texts(".vault-entries .vault-label");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), 1u);
    auto state = invoke("bootstrap_workspace", json::object());
    ASSERT_TRUE(state) << failure(state.error());
    EXPECT_FALSE((*state)["provider"].value("credentialRef", json()).is_null()) << (*state)["provider"].dump();
}

// Regression: the setup's key verified and a vault key added and verified
// beside it, the vault key's keyring item was then deleted behind the
// program's back (as `secret-tool clear` does). The vault said the key was
// missing while chat failed every turn and Providers said nothing of it,
// and Reveal showed the bare code "vault_secure_storage_read_failed". The
// window now says which key is missing, which key chat uses instead and
// where to fix it, in the vault, in Providers and in the chat, also after a
// restart.
TEST_F(TwoAccountsKeyVaultWindowTest, AVaultKeyDeletedFromTheKeyringIsNamedWhileTheSetupsKeyServesChatAndTheLanes) {
    auto saved = invoke("save_provider_setup",
                        {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(SECRET)}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    auto checked = invoke("verify_ruvek_provider", json::object());
    ASSERT_TRUE(checked) << failure(checked.error());
    ASSERT_EQ(checked->value("ok", false), true) << checked->dump();

    auto unlocked = open_vault();
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto open = settle({"#vault-add-submit"});
    ASSERT_TRUE(open) << failure(open.error());
    ASSERT_TRUE(type("#vault-add-label", "Work key"));
    ASSERT_TRUE(type("#vault-add-secret", "sk-e2e-window-second-0002"));
    ASSERT_TRUE(click("#vault-add-submit:not([disabled])"));
    // Regression: "unverified · unknown" in codes beside "Stored, not
    // verified": the key's place, its health and its quota are each said once.
    auto added = shows(".vault-entries .vault-secret-state", "Stored on this computer");
    ASSERT_TRUE(added) << failure(added.error());
    auto unchecked = shows(".vault-entries .vault-health", "Not verified yet");
    ASSERT_TRUE(unchecked) << failure(unchecked.error());
    ASSERT_TRUE(click(".vault-verify:not([disabled])"));
    auto verified = shows(".vault-entries .vault-health", "Verified");
    ASSERT_TRUE(verified) << failure(verified.error());

    // Behind the program's back: the item goes from the keyring.
    std::string locator;
    {
        ASSERT_TRUE(m_harness->workspace_root());
        const auto database = *m_harness->workspace_root() / "system" / "talix.db";
        auto db = storage::Connection::open(database.string(), {.mode = storage::OpenMode::ReadOnly});
        ASSERT_TRUE(db) << db.error();
        auto ref = db->query_one("SELECT secret_ref FROM vault_entries WHERE friendly_label = 'Work key'",
                                 [](const storage::Statement& row) { return row.column_text(0); });
        ASSERT_TRUE(ref && *ref) << (ref ? "no entry" : ref.error());
        locator = **ref;
    }
    const std::string clear =
        "item=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
        " --method org.freedesktop.Secret.Service.SearchItems \"{'service': 'TALIX_OS_PROVIDER_SECRET', 'username': '" +
        locator +
        "'}\" | grep -o \"/org/freedesktop/secrets/collection/[^']*\" | head -n 1) && test -n \"$item\" &&"
        " gdbus call --session --dest org.freedesktop.secrets --object-path \"$item\""
        " --method org.freedesktop.Secret.Item.Delete";
    std::vector<std::string> env = m_harness->environment();
    env.push_back("PATH=/usr/bin:/bin");
    auto cleared = test::run_command({"/bin/sh", "-c", clear}, std::chrono::seconds(30), env);
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_EQ(cleared->exit_code, 0) << cleared->output;

    const std::string missing_in_chat =
        "The key “Work key” in Key vault is missing from this computer, so chat uses the key saved in provider setup.";
    for (const char* when : {"now", "after a restart"}) {
        SCOPED_TRACE(when);
        if (std::string(when) != "now") {
            ASSERT_TRUE(m_harness->close_session(test::in_build_tree(TALIX_OS_BINARY), WAIT));
            ASSERT_TRUE(open_window());
            ASSERT_TRUE(click("#nav-vault"));
            auto relocked = settle({"#vault-unlock"});
            ASSERT_TRUE(relocked) << failure(relocked.error());
            ASSERT_TRUE(click("#vault-unlock"));
        } else {
            ASSERT_TRUE(click("#nav-providers"));
            ASSERT_TRUE(click("#nav-vault"));
        }
        auto gone = shows(".vault-entries .vault-secret-state", "Key missing from this computer");
        ASSERT_TRUE(gone) << failure(gone.error());
        ASSERT_TRUE(click(".vault-reveal"));
        auto refused = shows(".vault-reveal-error .error-plain", "could not read this key from this computer's keyring");
        ASSERT_TRUE(refused) << failure(refused.error());
        // The code itself stays under Details.
        auto details = texts(".vault-reveal-error .error-details .error-original");
        ASSERT_TRUE(details);
        EXPECT_EQ(*details, std::vector<std::string>{"vault_secure_storage_read_failed"});

        ASSERT_TRUE(click("#nav-providers"));
        auto named = shows("#provider-chat-key",
                           "Chat uses the key saved here. The key “Work key” in Key vault is missing from this computer");
        ASSERT_TRUE(named) << failure(named.error());
        ASSERT_TRUE(click("#nav-ruvek"));
        auto told = shows("#ruvek-missing-key", missing_in_chat);
        ASSERT_TRUE(told) << failure(told.error());
        auto state = invoke("read_ruvek_runtime_snapshot", json::object());
        ASSERT_TRUE(state) << failure(state.error());
        EXPECT_EQ((*state)["provider"].value("status", ""), "legacy_verified") << (*state)["provider"].dump();
        // The model lanes that follow the assistant say the same.
        ASSERT_TRUE(click("#ruvek-section-settings"));
        auto lane = shows(".lane-card[data-lane=\"node\"] .lane-readiness-message",
                          "The key “Work key” in Key vault is missing from this computer, so TALIX Node uses the key "
                          "saved in provider setup.");
        ASSERT_TRUE(lane) << failure(lane.error());
    }
    screenshot("key-vault-missing-key-chat");
}

// Regression: after Disconnect with the setup's key claimed into the vault,
// the chat offered the setup's "Verify now", which answered that nothing
// was connected, and once the vault key was verified Providers said "Not
// configured" beside a working chat. Providers now names the key chat waits
// for and then the one it runs on, also after a restart.
TEST_F(TwoAccountsKeyVaultWindowTest, AfterDisconnectProvidersNamesTheClaimedKeyChatWaitsForAndThenUses) {
    auto saved = invoke("save_provider_setup",
                        {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(SECRET)}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    auto checked = invoke("verify_ruvek_provider", json::object());
    ASSERT_TRUE(checked) << failure(checked.error());
    auto unlocked = open_vault();
    ASSERT_TRUE(unlocked) << failure(unlocked.error());
    auto label = claim_setup_key();
    ASSERT_TRUE(label) << failure(label.error());

    auto disconnected = invoke("disconnect_provider", json::object());
    ASSERT_TRUE(disconnected) << failure(disconnected.error());
    ASSERT_TRUE(click("#nav-providers"));
    auto waits = shows("#provider-chat-key", "Chat waits for the key “" + *label + "” in Key vault: verify it there.");
    ASSERT_TRUE(waits) << failure(waits.error());
    auto to_vault = texts("#provider-open-vault");
    ASSERT_TRUE(to_vault);
    EXPECT_EQ(*to_vault, std::vector<std::string>{"Open Key vault"});

    ASSERT_TRUE(click("#provider-open-vault"));
    auto entry = settle({".vault-verify:not([disabled])"});
    ASSERT_TRUE(entry) << failure(entry.error());
    ASSERT_TRUE(click(".vault-verify:not([disabled])"));
    auto verified = shows(".vault-entries .vault-health", "Verified");
    ASSERT_TRUE(verified) << failure(verified.error());

    const std::string uses = "Chat uses the key “" + *label + "” from Key vault.";
    for (const char* when : {"now", "after a restart"}) {
        SCOPED_TRACE(when);
        if (std::string(when) != "now") {
            ASSERT_TRUE(m_harness->close_session(test::in_build_tree(TALIX_OS_BINARY), WAIT));
            ASSERT_TRUE(open_window());
        }
        ASSERT_TRUE(click("#nav-providers"));
        auto named = shows("#provider-chat-key", uses);
        ASSERT_TRUE(named) << failure(named.error());
        auto state = invoke("read_ruvek_runtime_snapshot", json::object());
        ASSERT_TRUE(state) << failure(state.error());
        EXPECT_EQ((*state)["provider"].value("keySource", ""), "vault") << (*state)["provider"].dump();
        EXPECT_EQ((*state)["provider"].value("status", ""), "verified") << (*state)["provider"].dump();
    }
}

}  // namespace key_vault_test
}  // namespace talix::e2e
