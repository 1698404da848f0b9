// A conversation's own local model through the real dispatcher, while the
// account's provider is the built-in model: the picker's list holds the
// workspace's local models (the built-in one and a file the user added), the
// settings command with a conversation id sets the conversation's model, a
// turn freezes it (another conversation freezes the account's choice), the
// choice survives a restart, and a model that cannot run is refused with its
// sentence, nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "command_fixture.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/local_provider/local_provider.h"
#include "ruvek/provider/client.h"
#include "support/lfm2/lfm2_gguf.h"

namespace talix::ruvek::commands::test {
namespace local_model_pick_commands_test {

namespace fs = std::filesystem;

class LocalModelPick : public RuvekCommands {
protected:
    void SetUp() override {
        RuvekCommands::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(talix::test::install_lfm2_workspace(m_root).has_value());
        m_files.emplace(talix::test::TempDir::create("own-models").value());
        const auto path = m_files->path() / "own.gguf";
        talix::test::Lfm2Options options;
        options.seed = 22;
        options.context_length = 2048;
        ASSERT_TRUE(talix::test::write_lfm2_gguf(path, options).has_value());
        m_own.path = fs::canonical(path).string();
        m_own.id = local_model::added_model_id(m_own.path);
        m_own.label = "Own model";
        m_own.size_bytes = fs::file_size(path);
        m_own.context_tokens = 2048;
        m_own.architecture = "lfm2";
        ASSERT_TRUE(local_model::write_added_models(m_root, {m_own}).has_value());
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, status,"
             " assistant_available, state_revision, updated_at) VALUES ('default', 1, 'local', 'local', 7,"
             " 'verified', 1, 1, 't')");
        local_provider::install_as_provider_backend();
    }

    std::string conversation(const std::string& title) {
        auto created = call("create_ruvek_conversation", {{"input", {{"title", title}}}});
        EXPECT_TRUE(created.ok) << created.error();
        return created.ok ? created.value["conversationId"].get<std::string>() : std::string();
    }
    Answer pick(const std::string& id, const json::Value& model) {
        return call("update_ruvek_runtime_settings", {{"input", {{"conversationId", id}, {"model", model}}}});
    }
    // The model the run of a new turn in the conversation froze.
    std::string frozen_model(const std::string& conversation_id) {
        types::RuvekTurnInput input;
        input.content = "hello";
        input.conversation_id = conversation_id;
        input.request_id = "request-" + std::to_string(++m_requests);
        std::string model;
        auto done = m_state->with_active_store(
            [&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
                auto prepared = TRY(store.prepare_turn(input));
                if (auto* queued = std::get_if<types::QueuedRun>(&prepared)) model = queued->run.model;
                return {};
            });
        EXPECT_TRUE(done) << done.error();
        return model;
    }

    std::optional<talix::test::TempDir> m_files;
    local_model::AddedModel m_own;
    int m_requests = 0;
};

TEST_F(LocalModelPick, AConversationRunsOnTheLocalModelItPicked) {
    auto listed = call("list_ruvek_models", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    std::vector<std::string> ids;
    for (const auto& m : listed.value)
        ids.push_back(m["modelId"].get<std::string>() + (m["selectable"].get<bool>() ? " selectable" : "") +
                      (m["isDefault"].get<bool>() ? " default" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"tumbler selectable default", m_own.id + " selectable"}));

    const std::string own = conversation("On my model");
    const std::string other = conversation("On the account's");
    auto picked = pick(own, m_own.id);
    ASSERT_TRUE(picked.ok) << picked.error();
    EXPECT_EQ(picked.value["model"], m_own.id);
    EXPECT_EQ(picked.value["temperature"], nullptr) << "a pick leaves the sampling values alone";
    auto read = call("read_ruvek_conversation", {{"conversationId", other}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["summary"]["model"], nullptr);

    EXPECT_EQ(frozen_model(own), m_own.id);
    EXPECT_EQ(frozen_model(other), "tumbler");
    EXPECT_EQ(local_model::active_model_id(m_root), "tumbler") << "a conversation's pick is not the account's";

    // A restart reads each conversation's choice back.
    auto restarted = integration::RuvekCommandState::production(m_root, nullptr);
    ASSERT_TRUE(restarted) << restarted.error();
    auto kept = (*restarted)->with_active_store(
        [&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<std::pair<std::string, std::string>> {
            const auto first = TRY(store.conversation_summary(own));
            const auto second = TRY(store.conversation_summary(other));
            return std::make_pair(first.model.value_or("-"), second.model.value_or("-"));
        });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, std::make_pair(m_own.id, std::string("-")));

    // A null pick follows the account's choice again.
    auto cleared = pick(own, nullptr);
    ASSERT_TRUE(cleared.ok) << cleared.error();
    EXPECT_EQ(cleared.value["model"], nullptr);
    EXPECT_EQ(frozen_model(own), "tumbler");
}

TEST_F(LocalModelPick, AModelThatCannotRunIsRefusedAndARemovedOneEndsTheRunWithItsName) {
    const std::string id = conversation("Picks");
    ASSERT_TRUE(pick(id, m_own.id).ok);
    const auto aside = m_files->path() / "aside.gguf";
    struct Case {
        const char* name;
        json::Value model;
        std::string sentence;
    };
    const std::string not_running = " cannot run now: it is not in the list, or its file has moved. Choose another "
                                    "model in the model picker.";
    const Case cases[] = {
        {"unknown id", "file-0123456789abcdef", "The local model file-0123456789abcdef" + not_running},
        {"another provider's model", "gpt-5.4-mini", "The local model gpt-5.4-mini" + not_running},
        {"a number", 5, "A conversation's model is a model id, or null for the account's choice."},
        {"longer than any model id", std::string(301, 'm'), "Ruvek model exceeds 300 characters"},
        {"moved file", m_own.id, "The local model " + m_own.id + not_running},
    };
    const std::string before = footprint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "moved file") {
            ASSERT_TRUE(pick(id, nullptr).ok);
            fs::rename(m_own.path, aside);
        }
        auto refused = pick(id, c.model);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(footprint(), before);
    }
    fs::rename(aside, m_own.path);
    ASSERT_TRUE(pick(id, m_own.id).ok);

    // Removed from the list after it was picked: the conversation still names
    // it, the picker no longer offers it, and the run's client says so.
    ASSERT_TRUE(local_model::write_added_models(m_root, {}).has_value());
    auto read = call("read_ruvek_conversation", {{"conversationId", id}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["summary"]["model"], m_own.id);
    auto listed = call("list_ruvek_models", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    for (const auto& m : listed.value) EXPECT_NE(m["modelId"], m_own.id);
    const std::string run_model = frozen_model(id);
    EXPECT_EQ(run_model, m_own.id);
    auto client = provider::TalixProviderClient::from_run_with_credentials({"local", "local", std::nullopt, run_model},
                                                                           nullptr);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "The local model " + m_own.id +
                                  " chosen for this conversation is no longer in the list. Choose another model in "
                                  "the model picker.");
}

// A conversation's longest answer is bounded by the model it runs on: its
// own model's context (2,048 here), the account's model's (4,096) otherwise,
// and a pick made in the same request counts.
TEST_F(LocalModelPick, AnAnswerLengthIsBoundedByTheConversationsOwnModel) {
    const std::string own = conversation("On my model");
    const std::string other = conversation("On the account's");
    ASSERT_TRUE(pick(own, m_own.id).ok);
    const auto too_long = [](int tokens, int context) {
        return "Ruvek maximum answer length of " + std::to_string(tokens) +
               " tokens is more than the model's context of " + std::to_string(context) + " tokens";
    };
    struct Case {
        const char* name;
        json::Value input;
        std::string sentence;  // empty: saved
    };
    const Case cases[] = {
        {"own model, its whole context", {{"conversationId", own}, {"maxOutputTokens", 2048}}, ""},
        {"own model, past its context", {{"conversationId", own}, {"maxOutputTokens", 3000}}, too_long(3000, 2048)},
        {"the account's model, past the own model's context",
         {{"conversationId", other}, {"maxOutputTokens", 3000}},
         ""},
        {"the account's model, past its context",
         {{"conversationId", other}, {"maxOutputTokens", 5000}},
         too_long(5000, 4096)},
        {"picked with the length in one request",
         {{"conversationId", other}, {"model", m_own.id}, {"maxOutputTokens", 3000}},
         too_long(3000, 2048)},
        {"back to the account's model with the length",
         {{"conversationId", own}, {"model", nullptr}, {"maxOutputTokens", 4000}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = footprint();
        auto answer = call("update_ruvek_runtime_settings", {{"input", c.input}});
        if (c.sentence.empty()) {
            ASSERT_TRUE(answer.ok) << answer.error();
            EXPECT_EQ(answer.value["maxOutputTokens"], c.input["maxOutputTokens"]);
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), c.sentence);
            EXPECT_EQ(footprint(), before) << "nothing written";
        }
    }
}

// A file's chip is judged by the model the conversation will send to, in
// that model's tokens: the conversation on the own model (2,048 tokens)
// retrieves from a file that the account's model (4,096 tokens) takes whole,
// and so does a maximum answer length set on the conversation alone. The
// fixture's vocabulary gives a token a letter, so the file is far longer in
// tokens than three bytes a token would count it.
TEST_F(LocalModelPick, AnAttachmentsChipIsJudgedByTheConversationsOwnModel) {
    const std::string own = conversation("On my model");
    const std::string other = conversation("On the account's");
    const std::string long_answers = conversation("Long answers");
    ASSERT_TRUE(pick(own, m_own.id).ok);
    auto lengthened = call("update_ruvek_runtime_settings",
                           {{"input", {{"conversationId", long_answers}, {"maxOutputTokens", 3000}}}});
    ASSERT_TRUE(lengthened.ok) << lengthened.error();
    // Between half of what each model leaves beside its answer, counted as
    // the models count.
    const std::size_t small = knowledge_context::usable_tokens({.context_tokens = 2048}) / 2;
    const std::size_t large = knowledge_context::usable_tokens({.context_tokens = 4096}) / 2;
    std::string text;
    const auto tokens = [&] {
        auto counted = local_engine::count_tokens(m_own.path, text);
        EXPECT_TRUE(counted) << counted.error();
        return counted.value_or(SIZE_MAX);
    };
    while (tokens() < small + 200) text += "A line of the cabin's handbook about the boiler.\n";
    ASSERT_LT(tokens() + 200, large);
    ASSERT_LE(knowledge_context::estimated_tokens(text), small) << "whole by a byte estimate even on the own model";
    const fs::path file = m_files->path() / "handbook.md";
    std::ofstream(file, std::ios::binary) << text;
    struct Case {
        const char* label;
        std::optional<std::string> conversation;
        const char* delivery;
    };
    const Case cases[] = {
        {"a new conversation, on the account's model", std::nullopt, "whole"},
        {"a conversation following the account's model", other, "whole"},
        {"a conversation on its own smaller model", own, "retrieved"},
        {"a conversation keeping a longer answer", long_answers, "retrieved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json::Value input = {{"path", file.string()}};
        if (c.conversation) input["conversationId"] = *c.conversation;
        auto chip = call("inspect_ruvek_attachment", {{"input", input}});
        ASSERT_TRUE(chip.ok) << chip.error();
        EXPECT_EQ(chip.value["error"], nullptr) << chip.value.dump();
        EXPECT_EQ(chip.value["delivery"], c.delivery);
    }
    auto unknown = call("inspect_ruvek_attachment",
                        {{"input", {{"path", file.string()}, {"conversationId", "conversation-gone"}}}});
    EXPECT_FALSE(unknown.ok) << unknown.value.dump();
}

}  // namespace local_model_pick_commands_test
}  // namespace talix::ruvek::commands::test
