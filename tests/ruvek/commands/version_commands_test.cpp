// Editing a sent message, regenerating an answer and moving between
// versions through the real dispatcher, as the window calls them: each
// answers a run outcome as a turn does, its run thread talks to the loopback
// provider stand-in, and what the provider is sent is exactly the line the
// conversation shows. While a run of the conversation goes each is refused
// with its sentence, and taken again once the run has ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/image_preview.h"
#include "ruvek/attachments/sniff.h"
#include "support/build_tree.h"
#include "ruvek/commands/run_fixture.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands::test {
namespace version_commands_test {

class VersionCommands : public RunCommands {
protected:
    bool resolves_its_provider() override { return true; }

    void SetUp() override {
        RunCommands::SetUp();
        if (HasFatalFailure()) return;
        verified_provider_setup();
        auto made = call("create_ruvek_conversation", {{"input", {{"title", "Versions"}}}});
        ASSERT_TRUE(made.ok) << made.error();
        m_conversation = made.value["conversationId"].get<std::string>();
    }

    std::string next_request() { return "req-" + std::to_string(++m_requests); }

    json::Value turn(const std::string& content, const std::string& reply) {
        return ran("execute_ruvek_turn",
                   {{"conversationId", m_conversation}, {"content", content}, {"requestId", next_request()}}, reply);
    }
    json::Value edit(const std::string& message_id, const std::string& content, const std::string& reply) {
        return ran("edit_ruvek_message",
                   {{"conversationId", m_conversation}, {"messageId", message_id}, {"content", content},
                    {"requestId", next_request()}},
                   reply);
    }

    // The stored answer of a run.
    std::string answer_of(const json::Value& outcome) {
        return text("SELECT message_id FROM ruvek_messages WHERE role = 'assistant' AND run_id = '" +
                    outcome["run"]["runId"].get<std::string>() + "'")
            .value_or("");
    }

    // The user and assistant turns of the newest request body, as role:content.
    std::vector<std::string> last_body() {
        const std::vector<json::Value> bodies = m_provider->requests();
        std::vector<std::string> out;
        if (bodies.empty()) return out;
        for (const json::Value& m : bodies.back()["messages"]) {
            const std::string role = m.value("role", "");
            if ((role == "user" || role == "assistant") && m.contains("content") && m["content"].is_string())
                out.push_back(role + ":" + m["content"].get<std::string>());
        }
        return out;
    }
    std::string last_model() {
        const std::vector<json::Value> bodies = m_provider->requests();
        return bodies.empty() ? std::string() : bodies.back().value("model", "");
    }

    // The conversation as the window reads it: message texts, with "[i/n]"
    // after one that has versions.
    std::vector<std::string> shown() {
        auto read = call("read_ruvek_conversation", {{"conversationId", m_conversation}, {"turns", 25}});
        EXPECT_TRUE(read.ok) << read.error();
        std::vector<std::string> out;
        if (!read.ok) return out;
        for (const json::Value& m : read.value["messages"]) {
            std::string line = m["content"].get<std::string>();
            for (const json::Value& v : read.value["versions"])
                if (v["messageId"] == m["messageId"])
                    line += " [" + std::to_string(v["index"].get<int>()) + "/" + std::to_string(v["count"].get<int>()) + "]";
            out.push_back(std::move(line));
        }
        return out;
    }

    // How many times the conversation's shown line was announced as changed.
    std::size_t version_changes() {
        std::size_t out = 0;
        for (const auto& event : m_app->events())
            if (event.name == "ruvek://conversations" && event.payload["conversationId"] == m_conversation &&
                event.payload["change"] == "versions")
                ++out;
        return out;
    }

    std::string m_conversation;
};

// The keys of a run outcome, so an edit and a regenerate answer as a turn does.
std::set<std::string> keys_of(const json::Value& outcome) {
    std::set<std::string> out;
    for (auto it = outcome.begin(); it != outcome.end(); ++it) out.insert(it.key());
    return out;
}

TEST_F(VersionCommands, EachRequestBodyHoldsExactlyTheLineShown) {
    const json::Value first = turn("first question", "first answer");
    turn("second question", "second answer");
    const std::string first_question = first["userMessage"]["messageId"].get<std::string>();

    // An edit: the edited text, none of the first one nor of what followed it.
    const json::Value edited = edit(first_question, "edited question", "edited answer");
    EXPECT_EQ(keys_of(edited), keys_of(first));
    EXPECT_EQ(edited["conversationId"], m_conversation);
    EXPECT_EQ(edited["userMessage"]["content"], "edited question");
    EXPECT_EQ(edited["run"]["status"], "queued");
    EXPECT_EQ(last_body(), (std::vector<std::string>{"user:edited question"}));
    EXPECT_EQ(shown(), (std::vector<std::string>{"edited question [2/2]", "edited answer"}));

    // A regenerate with another model the provider lists: the same question,
    // not the answer it replaces.
    auto listed = call("list_ruvek_models", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    std::string other;
    for (const json::Value& m : listed.value)
        if (m.value("selectable", false) && m["modelId"] != "gpt-test") other = m["modelId"].get<std::string>();
    ASSERT_FALSE(other.empty()) << listed.value.dump();
    const json::Value again = ran("regenerate_ruvek_answer",
                                  {{"conversationId", m_conversation}, {"messageId", answer_of(edited)},
                                   {"requestId", next_request()}, {"model", other}},
                                  "regenerated answer");
    EXPECT_EQ(keys_of(again), keys_of(first));
    EXPECT_EQ(again["run"]["requesterMessageId"], edited["userMessage"]["messageId"]);
    EXPECT_EQ(again["run"]["model"], other);
    EXPECT_EQ(last_model(), other);
    EXPECT_EQ(last_body(), (std::vector<std::string>{"user:edited question"}));
    EXPECT_EQ(shown(), (std::vector<std::string>{"edited question [2/2]", "regenerated answer [2/2]"}));

    // Each change of the line shown was announced, so every window reads it.
    EXPECT_EQ(version_changes(), 2u);
    // The arrows back to the first question: the next turn follows it.
    auto moved = call("show_ruvek_message_version",
                      {{"input", {{"conversationId", m_conversation}, {"messageId", first_question}}}});
    ASSERT_TRUE(moved.ok) << moved.error();
    EXPECT_EQ(version_changes(), 3u);
    EXPECT_EQ(shown(), (std::vector<std::string>{"first question [1/2]", "first answer", "second question",
                                                 "second answer"}));
    turn("third question", "third answer");
    EXPECT_EQ(last_body(), (std::vector<std::string>{"user:first question", "assistant:first answer",
                                                     "user:second question", "assistant:second answer",
                                                     "user:third question"}));
    // And forward again: the edited branch as it was left, its regenerated answer shown.
    ASSERT_TRUE(call("show_ruvek_message_version",
                     {{"input", {{"conversationId", m_conversation},
                                 {"messageId", edited["userMessage"]["messageId"]}}}})
                    .ok);
    turn("fourth question", "fourth answer");
    EXPECT_EQ(last_body(), (std::vector<std::string>{"user:edited question", "assistant:regenerated answer",
                                                     "user:fourth question"}));

    // A restart reads the same line.
    const std::vector<std::string> before = shown();
    start_runs();
    if (HasFatalFailure()) return;
    EXPECT_EQ(shown(), before);
}

TEST_F(VersionCommands, EachIsRefusedWhileARunGoesAndTakenOnceItEnded) {
    const json::Value first = turn("question", "answer");
    const json::Value edited = edit(first["userMessage"]["messageId"].get<std::string>(), "question again", "answer");
    const std::string question = edited["userMessage"]["messageId"].get<std::string>();
    const std::string reply = answer_of(edited);
    const std::string earlier = first["userMessage"]["messageId"].get<std::string>();

    // A provider that answers only when the test lets it.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    ScriptedTurn held = answer("held answer");
    held.before_answer = [released] { released.wait_for(std::chrono::seconds(60)); };
    m_provider->push(held);
    auto going = call("execute_ruvek_turn",
                      {{"input", {{"conversationId", m_conversation}, {"content", "a slow one"},
                                  {"requestId", next_request()}}}});
    ASSERT_TRUE(going.ok) << going.error();
    const std::string running = going.value["run"]["runId"].get<std::string>();

    const struct {
        const char* command;
        json::Value input;
    } refused[] = {
        {"edit_ruvek_message",
         {{"conversationId", m_conversation}, {"messageId", question}, {"content", "edited"}, {"requestId", "e-1"}}},
        {"regenerate_ruvek_answer", {{"conversationId", m_conversation}, {"messageId", reply}, {"requestId", "g-1"}}},
        {"show_ruvek_message_version", {{"conversationId", m_conversation}, {"messageId", earlier}}},
    };
    const std::int64_t messages = count("SELECT COUNT(*) FROM ruvek_messages");
    const std::int64_t runs = count("SELECT COUNT(*) FROM ruvek_runs");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        auto answered = call(c.command, {{"input", c.input}});
        ASSERT_FALSE(answered.ok);
        EXPECT_EQ(answered.error(), store::RUN_STILL_GOING);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), messages);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs"), runs);
    EXPECT_EQ(version_changes(), 1u) << "a refusal announced a change";

    release->set_value();
    settle(running);
    EXPECT_EQ(status_of(running), "completed");
    // The same edit, under the same request id, is taken now.
    m_provider->push(answer("edited answer"));
    auto taken = call("edit_ruvek_message", {{"input", refused[0].input}});
    ASSERT_TRUE(taken.ok) << taken.error();
    EXPECT_EQ(taken.value["run"]["status"], "queued");
    settle(taken.value["run"]["runId"].get<std::string>());
    EXPECT_EQ(shown(), (std::vector<std::string>{"edited [3/3]", "edited answer"}));
    auto moved = call("show_ruvek_message_version", {{"input", refused[2].input}});
    ASSERT_TRUE(moved.ok) << moved.error();
    EXPECT_EQ(shown(), (std::vector<std::string>{"question [1/3]", "answer"}));
    // Sent again with its request id: the same run, no second one.
    auto repeated = call("edit_ruvek_message", {{"input", refused[0].input}});
    ASSERT_TRUE(repeated.ok) << repeated.error();
    EXPECT_EQ(repeated.value["run"]["runId"], taken.value["run"]["runId"]);
    EXPECT_EQ(repeated.value["run"]["status"], "completed");
}

// Regression: a large picture opened from its message was handed to the
// window whole.
TEST_F(VersionCommands, APictureOpensAsAPreviewNoLargerThanTheWindowDrawsIt) {
    attachments::set_image_preview_program(talix::test::in_build_tree("lib/talix-os/talix-image-preview"));
    const auto picture = m_root / "chosen" / "plan.png";
    std::filesystem::create_directories(picture.parent_path());
    ASSERT_EQ(std::system(("convert -size 2000x1000 gradient:red-blue " + picture.string()).c_str()), 0);
    const json::Value sent = ran("execute_ruvek_turn",
                                 {{"conversationId", m_conversation}, {"content", "What is drawn?"},
                                  {"requestId", next_request()},
                                  {"attachments", json::Value::array({{{"path", picture.string()}}})}},
                                 "A gradient.");
    const json::Value id = sent["userMessage"]["metadata"]["attachments"][0]["attachmentId"];
    auto scaled = call("read_ruvek_attachment", {{"attachmentId", id}, {"maxSide", 500}});
    ASSERT_TRUE(scaled.ok) << scaled.error();
    EXPECT_EQ(scaled.value["width"], 2000);
    EXPECT_EQ(scaled.value["dataMediaType"], "image/png");
    EXPECT_EQ(scaled.value["dataWidth"], 500);
    EXPECT_EQ(scaled.value["dataHeight"], 250);
    const auto bytes = crypto::base64_decode(scaled.value["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    auto header = attachments::read_image_header(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->width, 500u);
    // Drawn at its own size or larger: the picture as it was sent.
    for (const json::Value& side : {json::Value(nullptr), json::Value(4096)}) {
        json::Value args = {{"attachmentId", id}};
        if (!side.is_null()) args["maxSide"] = side;
        auto whole = call("read_ruvek_attachment", args);
        ASSERT_TRUE(whole.ok) << whole.error();
        EXPECT_FALSE(whole.value.contains("dataMediaType"));
        EXPECT_EQ(crypto::base64_decode(whole.value["data"].get<std::string>())->size(),
                  std::filesystem::file_size(picture));
    }
}

TEST_F(VersionCommands, AnEditKeepsItsPictureOnlyForAModelThatReadsImages) {
    const auto picture = m_root / "chosen" / "swatch.png";
    std::filesystem::create_directories(picture.parent_path());
    ASSERT_EQ(std::system(("convert -size 8x6 xc:orange " + picture.string()).c_str()), 0);
    const json::Value first = ran("execute_ruvek_turn",
                                  {{"conversationId", m_conversation}, {"content", "What colour is it?"},
                                   {"requestId", next_request()},
                                   {"attachments", json::Value::array({{{"path", picture.string()}}})}},
                                  "Orange.");
    const std::vector<std::string> before = shown();
    ASSERT_EQ(before, (std::vector<std::string>{"What colour is it?", "Orange."}));
    // The chat's model is now one that reads no images: the edit would send
    // the picture, so it is refused before anything is written.
    exec("UPDATE ruvek_runtime_settings SET model = 'o3-mini'");
    const std::string rows = footprint();
    auto refused = call("edit_ruvek_message", {{"input",
                                                {{"conversationId", m_conversation},
                                                 {"messageId", first["userMessage"]["messageId"]},
                                                 {"content", "Which colour is it?"},
                                                 {"requestId", next_request()}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), attachments::NO_IMAGES);
    EXPECT_EQ(footprint(), rows);
    EXPECT_EQ(shown(), before);
}

TEST_F(VersionCommands, BadArgumentsAreRefusedWithASentence) {
    const json::Value first = turn("question", "answer");
    const std::string question = first["userMessage"]["messageId"].get<std::string>();
    const struct {
        const char* name;
        const char* command;
        json::Value input;
        std::string error;
    } cases[] = {
        {"an answer edited", "edit_ruvek_message",
         {{"conversationId", m_conversation}, {"messageId", answer_of(first)}, {"content", "x"}, {"requestId", "e-1"}},
         std::string(store::EDIT_NEEDS_USER_MESSAGE)},
        {"a message of no conversation of the account", "edit_ruvek_message",
         {{"conversationId", "ruvek.conversation.elsewhere"}, {"messageId", question}, {"content", "x"},
          {"requestId", "e-2"}},
         std::string(store::MESSAGE_NOT_IN_CONVERSATION)},
        {"a model the provider does not list", "regenerate_ruvek_answer",
         {{"conversationId", m_conversation}, {"messageId", question}, {"requestId", "g-1"}, {"model", "made/up"}},
         std::string(store::MODEL_NOT_LISTED)},
    };
    const std::int64_t runs = count("SELECT COUNT(*) FROM ruvek_runs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = call(c.command, {{"input", c.input}});
        ASSERT_FALSE(answered.ok);
        EXPECT_EQ(answered.error(), c.error);
    }
    // A missing argument is refused by the reader, with no run started.
    auto missing = call("edit_ruvek_message", {{"input", {{"conversationId", m_conversation}, {"messageId", question}}}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.error().find("content"), std::string::npos) << missing.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs"), runs);
}

}  // namespace version_commands_test
}  // namespace talix::ruvek::commands::test
