// A conversation's own sampling values on a real database file: what a run
// freezes (each of the conversation's values over the account's, the
// account's where the conversation sets none), a conversation of another
// account or none at all refused with nothing written, and a delete that
// takes the conversation's settings row with it.
#include <gtest/gtest.h>

#include "open_store_fixture.h"
#include "ruvek/store/identity_settings.h"

namespace talix::ruvek::store {
namespace conversation_generation_test {

using types::GenerationSettings;

GenerationSettings values(std::optional<double> temperature, std::optional<double> top_p,
                          std::optional<std::int64_t> max_output_tokens) {
    GenerationSettings out;
    out.temperature = temperature;
    out.top_p = top_p;
    out.max_output_tokens = max_output_tokens;
    return out;
}

class RuvekConversationGenerationTest : public testing_support::OpenRuvekStoreTest {
protected:
    // The account's settings as they are, with these sampling defaults.
    void set_defaults(const GenerationSettings& wanted) {
        const types::RuvekRuntimeSettings s = store().settings().value();
        RuvekRuntimeSettingsUpdate update{.model = s.model,
                                          .max_context_messages = s.max_context_messages,
                                          .iteration_limit = s.iteration_limit,
                                          .tool_batch_limit = s.tool_batch_limit,
                                          .tool_concurrency = s.tool_concurrency,
                                          .tool_timeout_seconds = s.tool_timeout_seconds,
                                          .provider_timeout_seconds = s.provider_timeout_seconds,
                                          .run_timeout_seconds = s.run_timeout_seconds,
                                          .no_progress_repeat_limit = s.no_progress_repeat_limit,
                                          .invalid_tool_retry_limit = s.invalid_tool_retry_limit,
                                          .malformed_args_retry_limit = s.malformed_args_retry_limit,
                                          .context_recent_iterations = s.context_recent_iterations,
                                          .context_tool_output_chars = s.context_tool_output_chars,
                                          .mutating_approval_mode = s.mutating_approval_mode,
                                          .generation = wanted};
        const auto saved = store().update_settings(update);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->generation, wanted);
    }

    std::string conversation(const std::string& title) {
        auto created = store().create_conversation(title);
        EXPECT_TRUE(created) << created.error();
        return created ? created->conversation_id : std::string();
    }

    // The values the run of a new turn in `conversation_id` froze, read back
    // from its stored record.
    GenerationSettings frozen(const std::string& request_id, const std::string& conversation_id) {
        const types::RuvekRun run = queued(request_id, "hello", conversation_id);
        const auto settings = store().settings_for_run(run.run_id);
        EXPECT_TRUE(settings) << settings.error();
        return settings ? settings->generation : GenerationSettings{};
    }
};

TEST_F(RuvekConversationGenerationTest, ARunFreezesTheConversationsValuesOverTheAccountsDefaults) {
    const GenerationSettings defaults{.temperature = 0.7, .top_p = 0.9, .max_output_tokens = 512};
    set_defaults(defaults);
    struct Case {
        const char* name;
        std::optional<GenerationSettings> own;  // none: the conversation never set any
        GenerationSettings expected;
    };
    const Case cases[] = {
        {"no values of its own", std::nullopt, defaults},
        {"all three its own", values(0.0, 0.5, 64), values(0.0, 0.5, 64)},
        {"only a length", values(std::nullopt, std::nullopt, 32), values(0.7, 0.9, 32)},
        {"cleared back to the defaults", GenerationSettings{}, defaults},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = conversation(c.name);
        if (c.own) {
            const auto saved = store().set_conversation_generation(id, *c.own);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(saved->generation, *c.own);
            EXPECT_EQ(store().conversation_summary(id).value().generation, *c.own);
        }
        EXPECT_EQ(frozen("req-" + std::to_string(++n), id), c.expected);
    }

    // A run keeps what it froze when the values change afterwards.
    const std::string id = conversation("changed later");
    ASSERT_TRUE(store().set_conversation_generation(id, values(1.5, std::nullopt, std::nullopt)));
    const types::RuvekRun run = queued("req-later", "hello", id);
    ASSERT_TRUE(store().set_conversation_generation(id, values(0.2, std::nullopt, std::nullopt)));
    set_defaults(values(std::nullopt, 0.3, std::nullopt));
    EXPECT_EQ(store().settings_for_run(run.run_id).value().generation, (values(1.5, 0.9, 512)));
    // With the account's defaults unset and nothing of its own, nothing is
    // frozen: the provider's defaults apply.
    set_defaults({});
    EXPECT_EQ(frozen("req-unset", conversation("nothing set")), GenerationSettings{});
}

TEST_F(RuvekConversationGenerationTest, RefusedValuesAndUnknownConversationsWriteNothing) {
    const std::string id = conversation("mine");
    ASSERT_TRUE(store().set_conversation_generation(id, values(0.4, std::nullopt, std::nullopt)));
    const std::int64_t before = count("SELECT total_changes()");
    struct Case {
        const char* name;
        std::string conversation_id;
        GenerationSettings values;
        std::string error;
    };
    const Case cases[] = {
        {"temperature above 2", id, values(2.5, std::nullopt, std::nullopt),
         "Ruvek temperature must be a number between 0 and 2"},
        {"negative top-p", id, values(std::nullopt, -0.1, std::nullopt),
         "Ruvek top-p must be a number between 0 and 1"},
        {"length of 0", id, values(std::nullopt, std::nullopt, 0),
         "Ruvek maximum answer length must be a whole number of tokens between 1 "
         "and 1048576"},
        {"unknown conversation", "conv-none", values(1.0, std::nullopt, std::nullopt),
         "Unable to load Ruvek conversation: no rows returned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = store().set_conversation_generation(c.conversation_id, c.values);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(count("SELECT total_changes()"), before);
    EXPECT_EQ(store().conversation_summary(id).value().generation, (values(0.4, std::nullopt, std::nullopt)));

    // Another account's conversation of the same id reads as unknown and its
    // row is left as it was.
    ASSERT_TRUE(
        db().execute("INSERT INTO ruvek_conversations VALUES ('account.4', ?1, "
                     "'[sealed]', 'open', 't', 't', '')",
                     id));
    ASSERT_TRUE(
        db().execute("INSERT INTO ruvek_conversation_settings (owner_account_ref, conversation_id, temperature,"
                     " top_p, max_output_tokens) VALUES ('account.4', ?1, 1.1, NULL, NULL)",
                     id));
    ASSERT_TRUE(store().set_conversation_generation(id, values(0.6, std::nullopt, std::nullopt)));
    EXPECT_EQ(text("SELECT temperature FROM ruvek_conversation_settings WHERE "
                   "owner_account_ref = 'account.4'"),
              "1.1");
}

TEST_F(RuvekConversationGenerationTest, DeletingAConversationRemovesItsSettingsRow) {
    const std::string kept = conversation("kept");
    const std::string gone = conversation("gone");
    ASSERT_TRUE(store().set_conversation_generation(kept, values(std::nullopt, 0.8, std::nullopt)));
    ASSERT_TRUE(store().set_conversation_generation(gone, values(0.1, std::nullopt, 100)));
    queued("req-gone", "hello", gone);
    const auto removed = store().delete_conversation(gone);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_settings WHERE "
                    "conversation_id = '" +
                    gone + "'"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_settings WHERE "
                    "conversation_id = '" +
                    kept + "'"),
              1);
    EXPECT_EQ(store().conversation_summary(kept).value().generation, (values(std::nullopt, 0.8, std::nullopt)));
    // A new conversation never inherits values from a deleted one.
    EXPECT_EQ(store().conversation_summary(conversation("new")).value().generation, GenerationSettings{});
}

}  // namespace conversation_generation_test
}  // namespace talix::ruvek::store
