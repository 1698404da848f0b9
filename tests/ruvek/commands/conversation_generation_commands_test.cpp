// A conversation's own sampling values through the real dispatcher: the
// settings command with a conversation id answers the conversation's
// summary with them, the conversation's reads carry them, the account's
// defaults are left alone, and each refusal has its sentence with nothing
// written.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "command_fixture.h"

namespace talix::ruvek::commands::test {
namespace conversation_generation_commands_test {

TEST_F(RuvekCommands, AConversationsOwnValuesGoThroughTheSettingsCommand) {
    auto created = call("create_ruvek_conversation", {{"input", {{"title", "Poems"}}}});
    ASSERT_TRUE(created.ok) << created.error();
    const std::string id = created.value["conversationId"].get<std::string>();
    EXPECT_EQ(created.value["temperature"], nullptr);

    const std::string defaults_before = text("SELECT updated_at FROM ruvek_runtime_settings").value_or("-");
    auto saved = call("update_ruvek_runtime_settings",
                      {{"input", {{"conversationId", " " + id + " "}, {"temperature", 1.2}, {"maxOutputTokens", 64}}}});
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["conversationId"], id);
    EXPECT_EQ(saved.value["temperature"], 1.2);
    EXPECT_EQ(saved.value["topP"], nullptr);
    EXPECT_EQ(saved.value["maxOutputTokens"], 64);
    EXPECT_EQ(text("SELECT updated_at FROM ruvek_runtime_settings").value_or("-"), defaults_before);

    auto read = call("read_ruvek_conversation", {{"conversationId", id}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["summary"]["temperature"], 1.2);
    auto snapshot = call("read_ruvek_runtime_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["conversations"][0]["maxOutputTokens"], 64);
    EXPECT_EQ(snapshot.value["settings"]["temperature"], nullptr);

    struct Case {
        const char* name;
        json::Value input;
        std::string sentence;
    };
    const Case cases[] = {
        {"temperature above 2", {{"conversationId", id}, {"temperature", 2.01}},
         "Ruvek temperature must be a number between 0 and 2"},
        {"top-p as text", {{"conversationId", id}, {"topP", "0.5"}}, "Ruvek top-p must be a number between 0 and 1"},
        {"length in part tokens", {{"conversationId", id}, {"maxOutputTokens", 10.5}},
         "Ruvek maximum answer length must be a whole number of tokens between 1 and 1048576"},
        {"unknown conversation", {{"conversationId", "ruvek.conversation.none"}, {"temperature", 1}},
         std::string(store::CONVERSATION_NOT_FOUND)},
        {"conversation id not text", {{"conversationId", 5}},
         "invalid args `input` for command `update_ruvek_runtime_settings`: field `conversationId`: invalid type: "
         "an integer, expected a string"},
    };
    const std::string before = footprint();
    const std::optional<std::string> own_before =
        text("SELECT temperature || '/' || max_output_tokens FROM ruvek_conversation_settings");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = call("update_ruvek_runtime_settings", {{"input", c.input}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), c.sentence);
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(text("SELECT temperature || '/' || max_output_tokens FROM ruvek_conversation_settings"), own_before);

    // A key left out keeps its value; a null one clears it. With every
    // value null the conversation follows the account's again.
    auto partly = call("update_ruvek_runtime_settings", {{"input", {{"conversationId", id}, {"temperature", nullptr}}}});
    ASSERT_TRUE(partly.ok) << partly.error();
    EXPECT_EQ(partly.value["temperature"], nullptr);
    EXPECT_EQ(partly.value["maxOutputTokens"], 64);
    auto cleared = call("update_ruvek_runtime_settings",
                        {{"input", {{"conversationId", id}, {"temperature", nullptr}, {"topP", nullptr},
                                    {"maxOutputTokens", nullptr}}}});
    ASSERT_TRUE(cleared.ok) << cleared.error();
    for (const char* key : {"temperature", "topP", "maxOutputTokens"}) EXPECT_EQ(cleared.value[key], nullptr) << key;
}

// A caller that sends the settings form without the sampling keys (one
// written before them) leaves the account's defaults as they are; one that
// sends them null clears them.
TEST_F(RuvekCommands, TheAccountsDefaultsLeftOutOfASaveAreKept) {
    // The form as the account holds it, without the sampling keys.
    auto snapshot = call("read_ruvek_runtime_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    json::Value form = snapshot.value["settings"];
    for (const char* key : {"updatedAt", "temperature", "topP", "maxOutputTokens"}) form.erase(key);
    form["allowCustomModel"] = true;
    json::Value with_values = form;
    with_values["temperature"] = 0.3;
    with_values["maxOutputTokens"] = 1000;
    ASSERT_TRUE(call("update_ruvek_runtime_settings", {{"input", with_values}}).ok);

    struct Case {
        const char* name;
        json::Value sampling;  // the keys added to the form
        json::Value temperature;
        json::Value top_p;
        json::Value max_output_tokens;
    };
    const Case cases[] = {
        {"none sent", json::Value::object(), 0.3, nullptr, 1000},
        {"only top-p sent", {{"topP", 0.5}}, 0.3, 0.5, 1000},
        {"the length sent null", {{"maxOutputTokens", nullptr}}, 0.3, 0.5, nullptr},
        {"all sent null", {{"temperature", nullptr}, {"topP", nullptr}, {"maxOutputTokens", nullptr}}, nullptr, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value input = form;
        for (const auto& [key, value] : c.sampling.items()) input[key] = value;
        auto saved = call("update_ruvek_runtime_settings", {{"input", input}});
        ASSERT_TRUE(saved.ok) << saved.error();
        EXPECT_EQ(saved.value["temperature"], c.temperature);
        EXPECT_EQ(saved.value["topP"], c.top_p);
        EXPECT_EQ(saved.value["maxOutputTokens"], c.max_output_tokens);
    }
}

}  // namespace conversation_generation_commands_test
}  // namespace talix::ruvek::commands::test
