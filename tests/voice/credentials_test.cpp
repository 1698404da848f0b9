// The vault's ElevenLabs entry as voice selects and judges it, the key
// loaded from the real keyring (a private gnome-keyring), and the monthly
// premium metering, on a signed-in workspace. The vault table is the one
// voice reads (owner, provider, status, availability, order, metadata,
// secret locator), created here as a workspace without the vault would not
// have it.
#include <gtest/gtest.h>

#include <fstream>

#include "support/http_server.h"
#include "support/signed_in_commands.h"
#include "vault/secret_store.h"
#include "voice/command_state.h"
#include "voice/commands.h"
#include "voice/credentials.h"
#include "support/file_text.h"

namespace talix::voice::credentials {
namespace credentials_test {

constexpr std::string_view KEY = "xi-test-key-0f3a9c2e7b5d41a8";

class VoiceCredentials : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("voice-credentials");
        exec("DROP TABLE IF EXISTS vault_entries");
        exec("CREATE TABLE vault_entries (owner_account_ref TEXT, entry_id TEXT, provider_id TEXT, credential_kind TEXT, "
             "secret_service TEXT, secret_ref TEXT, priority INTEGER, is_default INTEGER, health_state TEXT, "
             "quota_state TEXT, quota_detail TEXT, device_availability TEXT, status TEXT, "
             "PRIMARY KEY (owner_account_ref, entry_id))");
    }
    void entry(std::string_view id, std::string_view provider, int is_default, int priority,
               std::string_view health = "verified", std::string_view quota = "available",
               std::string_view kind = "api_key", std::string_view availability = "local",
               std::string_view status = "active", std::string_view owner = "account.7") {
        exec(fmt::format("INSERT INTO vault_entries VALUES ('{}','{}','{}','{}','talix.vault','ref.{}',{},{},'{}','{}',"
                         "NULL,'{}','{}')",
                         owner, id, provider, kind, id, priority, is_default, health, quota, availability, status));
    }
    std::string selected_ref() {
        auto found = VaultVoiceCredentialStore::selected(m_root, "account.7");
        EXPECT_TRUE(found) << found.error();
        return found && *found ? (*found)->secret_ref : std::string("none");
    }
};

TEST_F(VoiceCredentials, SelectsTheDefaultThenPriorityThenEntryId) {
    EXPECT_EQ(selected_ref(), "none");
    entry("vault.entry.c", "openai", 1, 0);
    entry("vault.entry.d", "ElevenLabs", 0, 1, "verified", "available", "api_key", "remote_metadata_only");
    entry("vault.entry.e", "elevenlabs", 1, 0, "verified", "available", "api_key", "local", "disabled");
    entry("vault.entry.f", "elevenlabs", 1, 0, "verified", "available", "api_key", "local", "active", "account.8");
    EXPECT_EQ(selected_ref(), "none");
    entry("vault.entry.b", "eleven-labs", 0, 5);
    EXPECT_EQ(selected_ref(), "ref.vault.entry.b");
    entry("vault.entry.a", "Eleven_Labs", 0, 5);
    EXPECT_EQ(selected_ref(), "ref.vault.entry.a");
    entry("vault.entry.z", "ELEVENLABS", 0, 1);
    EXPECT_EQ(selected_ref(), "ref.vault.entry.z");
    entry("vault.entry.y", "elevenlabs", 1, 9000);
    EXPECT_EQ(selected_ref(), "ref.vault.entry.y");

    exec("DROP TABLE vault_entries");
    EXPECT_EQ(selected_ref(), "none");
}

TEST_F(VoiceCredentials, HealthSentencesAndVerifiedKeys) {
    struct Case {
        std::string kind, health, quota;
        std::optional<std::string> detail;
        bool verified;
        std::string sentence;
    };
    const Case cases[] = {
        {"api_key", "verified", "available", std::nullopt, true, "ElevenLabs API key is verified in Vault."},
        {"api_key", "verified", "exhausted", std::nullopt, false,
         "ElevenLabs is out of quota. Premium speech is paused; local voice remains available."},
        {"api_key", "verified", "limited", std::string("Resets at noon."), false, "Resets at noon."},
        {"api_key", "verified", "rate_limited", std::nullopt, false,
         "ElevenLabs is rate-limited. Premium speech is paused; local voice remains available."},
        {"OAuth", "Verified", "available", std::nullopt, false,
         "ElevenLabs subscription OAuth is present in Vault, but desktop premium speech cannot consume it yet. TALIX "
         "will not switch to a metered API key automatically."},
        {"oauth", "error", "unknown", std::nullopt, false,
         "ElevenLabs subscription access in Vault needs reconnection. TALIX will not switch to a metered API key "
         "automatically."},
        {"api_key", "Verified", "available", std::nullopt, true,
         "Verify the ElevenLabs key in Vault before using premium voice."},
        {"api_key", "degraded", "available", std::nullopt, false,
         "The ElevenLabs key in Vault needs attention. Reconnect or verify it in Vault."},
        {"api_key", "unverified", "available", std::nullopt, false,
         "Verify the ElevenLabs key in Vault before using premium voice."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + "/" + c.health + "/" + c.quota);
        VoiceCredentialMetadata m{c.kind, c.health, c.quota, c.detail, "s", "r"};
        EXPECT_EQ(m.is_verified_api_key(), c.verified);
        EXPECT_EQ(m.health_message(), c.sentence);
        EXPECT_EQ(m.source(), c.kind == "api_key" ? VoiceCredentialSource::vaultApiKey : VoiceCredentialSource::vaultOauth);
    }
}

TEST_F(VoiceCredentials, TheKeyComesFromTheKeyringOnlyWhenVerified) {
    VaultVoiceCredentialStore store(m_root);
    auto missing = store.load_verified_api_key("account.7");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No ElevenLabs key is saved in Vault. Add and verify one in Vault to use premium voice.");

    entry("vault.entry.k", "elevenlabs", 1, 0);
    auto not_stored = store.load_verified_api_key("account.7");
    ASSERT_FALSE(not_stored);
    EXPECT_EQ(not_stored.error(), "The selected ElevenLabs key could not be loaded from Vault. Reconnect it in Vault.");

    vault::OsVaultSecretStore secrets(m_root);
    ASSERT_TRUE(secrets.store("talix.vault", "ref.vault.entry.k", KEY));
    auto loaded = store.load_verified_api_key("account.7");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->reveal(), KEY);

    exec("UPDATE vault_entries SET quota_state='exhausted'");
    auto exhausted = store.load_verified_api_key("account.7");
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), "ElevenLabs is out of quota. Premium speech is paused; local voice remains available.");
    exec("UPDATE vault_entries SET credential_kind='oauth', quota_state='available'");
    EXPECT_EQ(store.load_verified_api_key("account.7").error(),
              "ElevenLabs subscription access needs reconnection in Vault. TALIX will not switch to a metered API key "
              "automatically.");
    exec("UPDATE vault_entries SET credential_kind='api_key'");

    // The status names the key's state and never the key; nothing written
    // under the workspace holds it.
    ASSERT_TRUE(m_states->manage(VoiceCommandState::production(m_root)));
    start_dispatcher({command_table()});
    const auto status = call("read_voice_runtime_status");
    ASSERT_TRUE(status.ok) << status.error();
    EXPECT_EQ(status.value["credentialConfigured"], true);
    EXPECT_EQ(status.value["credentialSource"], "vaultApiKey");
    EXPECT_EQ(status.value["healthMessage"], "ElevenLabs API key is verified in Vault.");
    EXPECT_EQ(status.value["sttRoute"], "elevenLabs");
    EXPECT_EQ(status.value["sttAvailable"], true);
    EXPECT_EQ(status.value.dump().find(KEY), std::string::npos);
    for (const auto& file : std::filesystem::recursive_directory_iterator(m_dir->path())) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::string content = ::talix::test::stream_text(in);
        EXPECT_EQ(content.find(KEY), std::string::npos) << file.path();
    }
}

TEST_F(VoiceCredentials, PremiumReadAloudSpeaksThroughElevenLabsAndIsMetered) {
    auto server = test::HttpServer::start_https(test::respond_with([](const test::HttpRequest& r) {
        if (r.header("xi-api-key") != std::string(KEY)) return test::HttpResponse{.status = 401};
        if (r.path == "/v2/voices")
            return test::HttpResponse{.body = R"({"voices":[{"voice_id":"nova-1","name":"Nova"}]})"};
        return test::HttpResponse{.headers = {{"Content-Type", "audio/mpeg"}}, .body = "ID3-mp3"};
    }));
    ASSERT_TRUE(server) << server.error();
    m_env.set("TALIX_ELEVENLABS_API_URL", (*server)->url("/"));
    m_env.set("TALIX_ELEVENLABS_API_CA_FILE", (*server)->ca_file().string());
    m_env.set("TALIX_VOICE_SERVICE_URL", "http://127.0.0.1:1");
    entry("vault.entry.k", "elevenlabs", 1, 0);
    vault::OsVaultSecretStore secrets(m_root);
    ASSERT_TRUE(secrets.store("talix.vault", "ref.vault.entry.k", KEY));
    ASSERT_TRUE(m_states->manage(VoiceCommandState::production(m_root)));
    start_dispatcher({command_table()});

    const auto chosen = call("update_voice_settings", {{"input", {{"voiceId", ""}, {"ttsProvider", "elevenLabs"},
                                                                 {"ttsVoiceName", "Nova"}}}});
    ASSERT_TRUE(chosen.ok) << chosen.error();
    EXPECT_EQ(chosen.value["routeMessage"], "Voice providers are ready.");
    const auto listed = call("list_elevenlabs_voices");
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value[0]["voiceId"], "nova-1");

    const auto spoken = call("synthesize_voice_audio", {{"input", {{"text", "Hello **there**"}, {"contentKind", "finalReply"}}}});
    ASSERT_TRUE(spoken.ok) << spoken.error();
    EXPECT_EQ(spoken.value["mimeType"], "audio/mpeg");
    EXPECT_EQ(spoken.value["effectiveProvider"], "elevenLabs");
    EXPECT_EQ(spoken.value["notice"], "Premium voice played through ElevenLabs using the selected Vault key.");
    EXPECT_EQ(spoken.value["usage"]["premiumRequests"], 1);
    EXPECT_EQ(spoken.value["usage"]["premiumCharacters"], 12);  // "Hello there."
    EXPECT_EQ((*server)->requests().back().body,
              R"({"apply_text_normalization":"auto","model_id":"eleven_flash_v2_5","text":"Hello there."})");

    // A voice the roster lacks falls back to the local voice, which is not
    // running here: that failure is the answer, and nothing is metered.
    ASSERT_TRUE(call("update_voice_settings", {{"input", {{"voiceId", ""}, {"ttsVoiceName", "Ghost"}}}}).ok);
    const auto ghost = call("synthesize_voice_audio", {{"input", {{"text", "Hi"}, {"contentKind", "finalReply"}}}});
    EXPECT_EQ(ghost.error(), "The local voice service is not running on this computer.");
    auto database = db();
    EXPECT_EQ(metering::read_usage(database, "account.7", "agent.ruvek")->premium_requests, 1);
}

TEST_F(VoiceCredentials, PremiumSpeechIsCountedPerMonth) {
    auto database = db();
    auto first = metering::read_usage(database, "account.7", "agent.ruvek");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->period, metering::current_period());
    EXPECT_EQ(first->period.size(), 7U);
    EXPECT_EQ(first->premium_requests, 0);
    struct Step {
        std::int64_t characters;
        std::int64_t total_characters;
        std::int64_t total_requests;
    };
    for (const Step& s : {Step{120, 120, 1}, Step{30, 150, 2}, Step{-5, 150, 3}}) {
        SCOPED_TRACE(s.characters);
        auto usage = metering::record_premium_synthesis(database, "account.7", "agent.ruvek", s.characters);
        ASSERT_TRUE(usage) << usage.error();
        EXPECT_EQ(usage->premium_characters, s.total_characters);
        EXPECT_EQ(usage->premium_requests, s.total_requests);
    }
    // Another agent and an earlier month are their own rows.
    EXPECT_EQ(metering::read_usage(database, "account.7", "agent.velmarr")->premium_requests, 0);
    exec("UPDATE agent_voice_usage_monthly SET period='2001-01'");
    EXPECT_EQ(metering::read_usage(database, "account.7", "agent.ruvek")->premium_characters, 0);
}

}  // namespace credentials_test
}  // namespace talix::voice::credentials
