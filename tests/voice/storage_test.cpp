// The settings table on a real SQLite file: defaults, round trips, the
// legacy import in both shapes, and a damaged legacy table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "storage/sqlite.h"
#include "voice/storage.h"

namespace talix::voice::storage {
namespace storage_test {

namespace fs = std::filesystem;
using ::talix::storage::Connection;

bool stt_ready() { return true; }
bool stt_not_ready() { return false; }

class VoiceStorage : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/voice-storage-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        auto db = Connection::open((m_dir / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
    }
    void TearDown() override {
        m_db.reset();
        fs::remove_all(m_dir);
    }
    Connection& db() { return *m_db; }
    std::int64_t count(std::string_view sql) {
        auto stmt = db().prepare(sql);
        EXPECT_TRUE(stmt);
        auto step = stmt->step();
        EXPECT_TRUE(step);
        return stmt->column_int64(0);
    }

    fs::path m_dir;
    std::optional<Connection> m_db;
};

TEST_F(VoiceStorage, DefaultsUntilSavedThenRoundTrips) {
    auto ruvek = load_voice_settings(db(), "account.7", "agent.ruvek", &stt_ready);
    ASSERT_TRUE(ruvek) << ruvek.error();
    EXPECT_EQ(ruvek->credential_status, "missing");
    EXPECT_EQ(ruvek->health_message, "Voice credentials are owned by Vault.");
    EXPECT_EQ(ruvek->stt_provider, VoiceProvider::elevenLabs);
    EXPECT_EQ(ruvek->tts_provider, VoiceProvider::systemLocal);
    EXPECT_EQ(ruvek->updated_at.size(), 20U);
    EXPECT_EQ(ruvek->updated_at.back(), 'Z');
    EXPECT_EQ(load_voice_settings(db(), "account.7", "agent.velmarr", &stt_ready)->stt_provider,
              VoiceProvider::systemLocal);
    EXPECT_EQ(load_voice_settings(db(), "account.7", "agent.velmarr", &stt_not_ready)->stt_provider,
              VoiceProvider::elevenLabs);
    EXPECT_EQ(load_voice_settings(db(), "account.7", " agent.velmarr", &stt_ready)->stt_provider,
              VoiceProvider::elevenLabs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_voice_settings"), 0);

    VoiceSettingsRecord record{.voice_id = "v",
                               .credential_status = "verified",
                               .health_message = "ok",
                               .last_checked_at = "2026-01-01T00:00:00Z",
                               .credential_generation = 3,
                               .credential_fingerprint = "fp",
                               .stt_provider = VoiceProvider::openAi,
                               .tts_provider = VoiceProvider::elevenLabs,
                               .tts_voice_name = "Nova",
                               .updated_at = "2026-01-02T00:00:00Z"};
    ASSERT_TRUE(save_voice_settings(db(), "account.7", "agent.ruvek", record));
    record.tts_voice_name.reset();
    record.last_checked_at.reset();
    ASSERT_TRUE(save_voice_settings(db(), "account.7", "agent.ruvek", record));
    auto loaded = load_voice_settings(db(), "account.7", "agent.ruvek", &stt_ready);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->voice_id, "v");
    EXPECT_EQ(loaded->credential_generation, 3);
    EXPECT_EQ(loaded->credential_fingerprint, "fp");
    EXPECT_EQ(loaded->stt_provider, VoiceProvider::openAi);
    EXPECT_EQ(loaded->tts_provider, VoiceProvider::elevenLabs);
    EXPECT_FALSE(loaded->tts_voice_name);
    EXPECT_FALSE(loaded->last_checked_at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_voice_settings"), 1);
    // Another account's row is its own.
    EXPECT_EQ(load_voice_settings(db(), "account.8", "agent.ruvek", &stt_ready)->voice_id, "");

    ASSERT_TRUE(db().exec("UPDATE agent_voice_settings SET stt_provider='', tts_provider=' LOCAL '"));
    loaded = load_voice_settings(db(), "account.7", "agent.ruvek", &stt_ready);
    EXPECT_EQ(loaded->stt_provider, VoiceProvider::elevenLabs);
    EXPECT_EQ(loaded->tts_provider, VoiceProvider::systemLocal);
}

TEST_F(VoiceStorage, LegacyImportInBothShapesNeverOverwrites) {
    struct Case {
        std::string_view label;
        std::string_view create;
        std::string_view insert;
        std::string_view stt;
        std::string_view voice_name;
        std::int64_t generation;
    };
    const Case cases[] = {
        {"reduced", "CREATE TABLE ruvek_voice_settings (owner_account_ref TEXT, credential_status TEXT, "
                    "health_message TEXT, last_checked_at TEXT, updated_at TEXT, stt_provider TEXT)",
         "INSERT INTO ruvek_voice_settings VALUES ('account.1','verified','ok',NULL,'2025-01-01T00:00:00Z','openai')",
         "elevenlabs", "", 0},
        {"full", "CREATE TABLE ruvek_voice_settings (owner_account_ref TEXT, credential_status TEXT, "
                 "health_message TEXT, last_checked_at TEXT, updated_at TEXT, credential_generation INTEGER, "
                 "credential_fingerprint TEXT, stt_provider TEXT, tts_provider TEXT, tts_voice_name TEXT)",
         "INSERT INTO ruvek_voice_settings VALUES ('account.1','verified','ok',NULL,'2025-01-01T00:00:00Z',4,'fp',"
         "'openai','elevenlabs','Nova')",
         "openai", "Nova", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        ASSERT_TRUE(db().exec("DROP TABLE IF EXISTS agent_voice_settings"));
        ASSERT_TRUE(db().exec("DROP TABLE IF EXISTS ruvek_voice_settings"));
        ASSERT_TRUE(db().exec(c.create));
        ASSERT_TRUE(db().exec(c.insert));
        ASSERT_TRUE(db().exec("INSERT INTO ruvek_voice_settings (owner_account_ref, credential_status, "
                              "health_message, updated_at) VALUES ('account.2','legacy','legacy','t')"));
        ASSERT_TRUE(initialize_schema(db()));
        // account.2 already has its own row before the next import: kept.
        VoiceSettingsRecord own{.credential_status = "own", .health_message = "own", .updated_at = "u"};
        ASSERT_TRUE(db().exec("DELETE FROM agent_voice_settings WHERE owner_account_ref='account.2'"));
        ASSERT_TRUE(save_voice_settings(db(), "account.2", "agent.ruvek", own));

        auto imported = load_voice_settings(db(), "account.1", "agent.ruvek", &stt_ready);
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(imported->credential_status, "verified");
        EXPECT_EQ(imported->voice_id, "");
        EXPECT_EQ(storage_name(imported->stt_provider), c.stt);
        EXPECT_EQ(imported->tts_voice_name.value_or(""), c.voice_name);
        EXPECT_EQ(imported->credential_generation, c.generation);
        EXPECT_EQ(load_voice_settings(db(), "account.2", "agent.ruvek", &stt_ready)->credential_status, "own");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_voice_settings"), 2);
    }
}

// Regression: a damaged optional legacy table stopped the whole workspace
// initialisation. It now leaves the initialisation going (with the new table
// in place) while voice loads and saves report the import error.
TEST_F(VoiceStorage, DamagedLegacyTableFailsVoiceOnly) {
    ASSERT_TRUE(db().exec("CREATE TABLE ruvek_voice_settings (owner_account_ref TEXT, health_message TEXT, "
                          "last_checked_at TEXT, updated_at TEXT)"));
    ASSERT_TRUE(initialize_schema(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='agent_voice_settings'"), 1);
    auto load = load_voice_settings(db(), "account.1", "agent.ruvek", &stt_ready);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().rfind("Unable to import legacy Ruvek voice settings: ", 0), 0U) << load.error();
    auto save = save_voice_settings(db(), "account.1", "agent.ruvek", VoiceSettingsRecord{});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), load.error());
}

}  // namespace storage_test
}  // namespace talix::voice::storage
