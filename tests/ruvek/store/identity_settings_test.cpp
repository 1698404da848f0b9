// The account defaults, the identity and the runtime settings on a migrated
// database file: the defaults sealed at insert and left alone afterwards, a
// keyring failure that writes nothing, and one table of refused input per
// update, each refusal first-violation-only with nothing stored.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/payloads.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace identity_settings_test {

class LockedKeyStore final : public ondova::crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view) override { return fail("keyring is locked"); }
    Result<void> store(std::string_view, const SecretBuffer&) override { return fail("keyring is locked"); }
    Result<void> remove(std::string_view) override { return fail("keyring is locked"); }
};

class RuvekIdentitySettingsTest : public testing_support::MigratedRuvekStoreTest {
protected:
    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
    std::string changes() { return text("SELECT total_changes()"); }

    static RuvekRuntimeSettingsUpdate valid_settings() {
        return RuvekRuntimeSettingsUpdate{.model = " anthropic/claude ",
                                          .max_context_messages = 80,
                                          .iteration_limit = 1,
                                          .tool_batch_limit = 256,
                                          .tool_concurrency = 32,
                                          .tool_timeout_seconds = 3600,
                                          .provider_timeout_seconds = 1800,
                                          .run_timeout_seconds = 86400,
                                          .no_progress_repeat_limit = 20,
                                          .invalid_tool_retry_limit = 1,
                                          .malformed_args_retry_limit = 20,
                                          .context_recent_iterations = 100,
                                          .context_tool_output_chars = 1000,
                                          .mutating_approval_mode = "deny"};
    }
};

TEST_F(RuvekIdentitySettingsTest, DefaultsAreSealedAtInsertAndLeftAloneAfterwards) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT display_name || '|' || personality || '|' || IFNULL(avatar_uri, '-') || IFNULL(voice, '-')"
                   " || '|' || (presentation_ciphertext IS NOT NULL) || (created_at = updated_at) FROM ruvek_identity"
                   " WHERE owner_account_ref = 'account.3'"),
              "[sealed]|[sealed]|--|11");
    const types::RuvekIdentity identity = load_identity(db(), *m_cipher, "account.3").value();
    EXPECT_EQ(identity.id, "ruvek");
    EXPECT_EQ(identity.display_name, "Ruvek");
    EXPECT_EQ(identity.personality, "Direct, proof-first, local-control oriented.");
    EXPECT_EQ(identity.avatar_uri, std::nullopt);
    EXPECT_EQ(identity.voice, std::nullopt);

    const types::RuvekRuntimeSettings settings = load_settings(db(), "account.3").value();
    EXPECT_EQ(settings, (types::RuvekRuntimeSettings{.model = "openai/gpt-4.1-mini",
                                                     .max_context_messages = 24,
                                                     .iteration_limit = 200,
                                                     .tool_batch_limit = 64,
                                                     .tool_concurrency = 8,
                                                     .tool_timeout_seconds = 120,
                                                     .provider_timeout_seconds = 300,
                                                     .run_timeout_seconds = 7200,
                                                     .no_progress_repeat_limit = 3,
                                                     .invalid_tool_retry_limit = 3,
                                                     .malformed_args_retry_limit = 3,
                                                     .context_recent_iterations = 24,
                                                     .context_tool_output_chars = 16000,
                                                     .mutating_approval_mode = "ask",
                                                     .updated_at = identity.created_at}));

    // Changed rows survive the next opening, which changes no row at all.
    ASSERT_TRUE(update_identity(db(), *m_cipher, "account.3",
                                {.display_name = "Vek", .personality = "calm", .avatar_uri = std::nullopt,
                                 .voice = std::nullopt}));
    ASSERT_TRUE(update_settings(db(), "account.3", valid_settings()));
    const std::string before = changes();
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(load_identity(db(), *m_cipher, "account.3").value().display_name, "Vek");
    EXPECT_EQ(load_settings(db(), "account.3").value().model, "anthropic/claude");

    // Another account gets its own rows; a reference that is not canonical
    // gets none.
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.4"));
    EXPECT_EQ(load_identity(db(), *m_cipher, "account.4").value().display_name, "Ruvek");
    for (const char* owner : {"account.x", "", "account.3 "}) {
        SCOPED_TRACE(owner);
        const auto refused = ensure_account_defaults(db(), *m_cipher, owner);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Ruvek account defaults require a canonical owner");
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_identity") + text("SELECT COUNT(*) FROM ruvek_runtime_settings"), "22");
}

TEST_F(RuvekIdentitySettingsTest, AKeyringFailureAtTheFirstOpeningWritesNoIdentity) {
    LockedKeyStore locked;
    const cipher::TalixRuvekFieldCipher cipher(db_path(), locked);
    ASSERT_FALSE(ensure_account_defaults(db(), cipher, "account.3"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_identity WHERE owner_account_ref = 'account.3'"), "0");
    // The next opening with a working keyring completes the defaults.
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    EXPECT_EQ(load_identity(db(), *m_cipher, "account.3").value().display_name, "Ruvek");
}

TEST_F(RuvekIdentitySettingsTest, IdentityUpdatesAreCheckedTrimmedAndSealed) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    std::string accented120;
    for (int i = 0; i < 120; ++i) accented120 += "é";
    const auto stored = update_identity(
        db(), *m_cipher, "account.3",
        {.display_name = "  " + accented120 + " ", .personality = " warm ", .avatar_uri = "  ", .voice = " alto "});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->display_name, accented120);
    EXPECT_EQ(stored->personality, "warm");
    EXPECT_EQ(stored->avatar_uri, std::nullopt);
    EXPECT_EQ(stored->voice, std::optional<std::string>("alto"));
    EXPECT_EQ(text("SELECT display_name || personality || IFNULL(avatar_uri, '-') || IFNULL(voice, '-') FROM"
                   " ruvek_identity WHERE owner_account_ref = 'account.3'"),
              "[sealed][sealed]--");

    struct Case {
        const char* name;
        RuvekIdentityUpdate update;
        std::string error;
    };
    const std::string long_avatar(2001, 'a');
    const std::string long_voice(301, 'v');
    const std::string long_personality(2001, 'p');
    const Case cases[] = {
        {"blank name", {.display_name = " \t", .personality = "p", .avatar_uri = {}, .voice = {}},
         "Ruvek display name is required"},
        {"name over 120", {.display_name = accented120 + "é", .personality = "", .avatar_uri = {}, .voice = {}},
         "Ruvek display name exceeds 120 characters"},
        {"avatar over 2000", {.display_name = "n", .personality = "", .avatar_uri = long_avatar, .voice = long_voice},
         "Value exceeds 2000 characters"},
        {"voice over 300", {.display_name = "n", .personality = "", .avatar_uri = {}, .voice = long_voice},
         "Value exceeds 300 characters"},
        {"blank personality", {.display_name = "n", .personality = "  ", .avatar_uri = {}, .voice = {}},
         "Ruvek personality is required"},
        {"personality over 2000", {.display_name = "n", .personality = long_personality, .avatar_uri = {}, .voice = {}},
         "Ruvek personality exceeds 2000 characters"},
    };
    const std::string before = changes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = update_identity(db(), *m_cipher, "account.3", c.update);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(load_identity(db(), *m_cipher, "account.3").value(), *stored);
}

TEST_F(RuvekIdentitySettingsTest, SettingsUpdatesAreBoundedFirstViolationOnly) {
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    const auto stored = update_settings(db(), "account.3", valid_settings());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->model, "anthropic/claude");
    EXPECT_EQ(stored->context_tool_output_chars, 1000);
    EXPECT_EQ(stored->mutating_approval_mode, "deny");
    EXPECT_EQ(stored->run_timeout_seconds, 86400);

    struct Case {
        std::int64_t RuvekRuntimeSettingsUpdate::*field;
        std::int64_t value;
        std::string error;
    };
    using U = RuvekRuntimeSettingsUpdate;
    const Case cases[] = {
        {&U::max_context_messages, 0, "Ruvek context message limit must be between 1 and 80"},
        {&U::max_context_messages, 81, "Ruvek context message limit must be between 1 and 80"},
        {&U::iteration_limit, 1001, "Ruvek iteration limit must be between 1 and 1000"},
        {&U::tool_batch_limit, 0, "Ruvek tool batch limit must be between 1 and 256"},
        {&U::tool_concurrency, 40, "Ruvek tool concurrency must be between 1 and 32"},
        {&U::tool_timeout_seconds, 3601, "Ruvek tool timeout must be between 1 and 3600"},
        {&U::provider_timeout_seconds, -1, "Ruvek provider timeout must be between 1 and 1800"},
        {&U::run_timeout_seconds, 86401, "Ruvek run timeout must be between 1 and 86400"},
        {&U::no_progress_repeat_limit, 21, "Ruvek no-progress repeat limit must be between 1 and 20"},
        {&U::invalid_tool_retry_limit, 0, "Ruvek invalid-tool retry limit must be between 1 and 20"},
        {&U::malformed_args_retry_limit, 21, "Ruvek malformed-arguments retry limit must be between 1 and 20"},
        {&U::context_recent_iterations, 101, "Ruvek recent context iterations must be between 1 and 100"},
        {&U::context_tool_output_chars, 999, "Ruvek tool context output characters must be between 1000 and 64000"},
        {&U::context_tool_output_chars, 64001, "Ruvek tool context output characters must be between 1000 and 64000"},
    };
    const std::string before = changes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " " + std::to_string(c.value));
        U update = valid_settings();
        update.*c.field = c.value;
        const auto refused = update_settings(db(), "account.3", update);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    struct TextCase {
        const char* name;
        U update;
        std::string error;
    };
    U blank_model = valid_settings();
    blank_model.model = "   ";
    blank_model.iteration_limit = 0;
    U long_model = valid_settings();
    long_model.model = std::string(301, 'm');
    U first_only = valid_settings();
    first_only.iteration_limit = 0;
    first_only.tool_concurrency = 99;
    first_only.mutating_approval_mode = "never";
    U upper = valid_settings();
    upper.mutating_approval_mode = "Ask";
    U padded = valid_settings();
    padded.mutating_approval_mode = " ask";
    for (const TextCase& c : {TextCase{"blank model", blank_model, "Ruvek model is required"},
                              TextCase{"long model", long_model, "Ruvek model exceeds 300 characters"},
                              TextCase{"first violation", first_only, "Ruvek iteration limit must be between 1 and 1000"},
                              TextCase{"upper-case posture", upper, "Ruvek mutating-tool posture must be ask or deny"},
                              TextCase{"padded posture", padded, "Ruvek mutating-tool posture must be ask or deny"}}) {
        SCOPED_TRACE(c.name);
        const auto refused = update_settings(db(), "account.3", c.update);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(load_settings(db(), "account.3").value(), *stored);
}

TEST_F(RuvekIdentitySettingsTest, MissingOrUnreadableRowsFailTheirLoads) {
    const auto no_identity = load_identity(db(), *m_cipher, "account.3");
    ASSERT_FALSE(no_identity);
    EXPECT_TRUE(no_identity.error().starts_with("Unable to load Ruvek identity: "));
    const auto no_settings = load_settings(db(), "account.3");
    ASSERT_FALSE(no_settings);
    EXPECT_TRUE(no_settings.error().starts_with("Unable to load Ruvek runtime settings: "));
    // An update of a missing row changes nothing and fails its read-back.
    const auto missing = update_settings(db(), "account.3", valid_settings());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Unable to load Ruvek runtime settings: "));

    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.4"));
    struct Case {
        const char* sql;
        std::string_view error;
    };
    for (const Case& c :
         {Case{"UPDATE ruvek_identity SET presentation_ciphertext = NULL WHERE owner_account_ref = 'account.3'",
               NO_SEALED_REPRESENTATION},
          Case{"UPDATE ruvek_identity SET presentation_ciphertext = (SELECT presentation_ciphertext FROM ruvek_identity"
               " WHERE owner_account_ref = 'account.4') WHERE owner_account_ref = 'account.3'",
               "Ruvek sealed field"}}) {
        SCOPED_TRACE(c.sql);
        ASSERT_TRUE(db().exec("SAVEPOINT damage"));
        ASSERT_TRUE(db().exec(c.sql));
        const auto refused = load_identity(db(), *m_cipher, "account.3");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Unable to load Ruvek identity: ")) << refused.error();
        EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
        ASSERT_TRUE(db().exec("ROLLBACK TO damage; RELEASE damage"));
    }
}

}  // namespace identity_settings_test
}  // namespace talix::ruvek::store
