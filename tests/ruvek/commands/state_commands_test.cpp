// Conversations, snapshot, identity, settings, tool permissions, models and
// cancellation through the real dispatcher: replies in their members' order,
// each refusal with its sentence verbatim and nothing written.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "command_fixture.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands::test {
namespace state_commands_test {

json::Value valid_settings() {
    return json::Value{{"model", "openai/gpt-4.1-mini"},
                       {"maxContextMessages", 24},
                       {"iterationLimit", 200},
                       {"toolBatchLimit", 64},
                       {"toolConcurrency", 8},
                       {"toolTimeoutSeconds", 120},
                       {"providerTimeoutSeconds", 300},
                       {"runTimeoutSeconds", 7200},
                       {"noProgressRepeatLimit", 3},
                       {"invalidToolRetryLimit", 3},
                       {"malformedArgsRetryLimit", 3},
                       {"contextRecentIterations", 24},
                       {"contextToolOutputChars", 16000},
                       {"mutatingApprovalMode", "ask"},
                       {"allowCustomModel", true}};
}

json::Value with(json::Value base, const json::Value& changes) {
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null() && key.starts_with("-"))
            base.erase(key.substr(1));
        else
            base[key] = value;
    }
    return base;
}

std::vector<std::string> keys_of(const json::Value& reply_text_order) {
    std::vector<std::string> out;
    for (const auto& [key, value] : reply_text_order.items()) out.push_back(key);
    return out;
}

// Writes and run starts keep their order in the Ruvek lane, MCP server
// changes and refreshes in the MCP lane; reads and the cancel never wait
// behind either, and the core runtime provider commands run on the blocking
// pool by their names.
TEST_F(RuvekCommands, EveryRuvekCommandRunsInItsLaneOrOnThePool) {
    const std::set<std::string> on_pool = {"cancel_ruvek_run",          "read_ruvek_memory",
                                           "read_ruvek_conversation",   "read_ruvek_runtime_snapshot",
                                           "export_ruvek_skills",       "list_ruvek_models",
                                           "set_core_runtime_provider", "core_runtime_provider_catalog",
                                           "inspect_ruvek_attachment",  "read_ruvek_attachment",
                                           "search_ruvek_conversations", "read_ruvek_draft"};
    const std::set<std::string> mcp = {"save_ruvek_mcp_server", "refresh_ruvek_mcp_server", "delete_ruvek_mcp_server"};
    // A conversation file is written or read on a lane of its own, so a long
    // export never holds a turn back.
    const std::set<std::string> files = {"export_ruvek_conversation", "import_ruvek_conversation"};
    // A chip's removal stops its read, and Stop an import, at once, behind no
    // other work.
    const std::set<std::string> on_main = {"cancel_ruvek_attachment_read", "cancel_ruvek_conversation_import"};
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(spec.name);
        if (on_main.contains(spec.name)) {
            EXPECT_EQ(spec.execution, dispatcher::ExecutionKind::main_thread);
        } else if (on_pool.contains(spec.name)) {
            EXPECT_EQ(spec.execution, dispatcher::ExecutionKind::blocking_pool);
            EXPECT_TRUE(spec.lane.empty());
        } else {
            EXPECT_EQ(spec.execution, dispatcher::ExecutionKind::lane);
            EXPECT_EQ(spec.lane, mcp.contains(spec.name)     ? dispatcher::lanes::RUVEK_MCP
                                 : files.contains(spec.name) ? dispatcher::lanes::RUVEK_FILES
                                                             : dispatcher::lanes::RUVEK);
        }
    }
}

TEST_F(RuvekCommands, ConversationsAndSnapshot) {
    auto untitled = call("create_ruvek_conversation", {{"input", json::Value::object()}});
    ASSERT_TRUE(untitled.ok) << untitled.error();
    EXPECT_EQ(untitled.value["title"], "New Ruvek conversation");
    auto titled = call("create_ruvek_conversation", {{"input", {{"title", "  Trip plan  "}}}, {"stray", 1}});
    ASSERT_TRUE(titled.ok) << titled.error();
    EXPECT_EQ(titled.value["title"], "Trip plan");

    const std::string id = titled.value["conversationId"].get<std::string>();
    auto read = call("read_ruvek_conversation", {{"conversationId", "  " + id + "\t"}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["summary"]["conversationId"], id);

    auto snapshot = call("read_ruvek_runtime_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["conversations"].size(), 2u);
    EXPECT_EQ(snapshot.value["identity"]["displayName"], "Ruvek");

    auto unknown = call("read_ruvek_conversation", {{"conversationId", "ruvek.conversation.none"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.error().starts_with("Unable to load Ruvek conversation: ")) << unknown.error();
}

// Regression: the conversation's read held the account's fence for as long
// as it read and opened its messages, and a run that had just begun waited
// behind it before its provider request could leave. The chat's reads take
// no fence lock: here another holder keeps it through every read.
TEST_F(RuvekCommands, TheChatsReadsNeverWaitForTheAccountsFence) {
    auto made = call("create_ruvek_conversation", {{"input", {{"title", "Trip plan"}}}});
    ASSERT_TRUE(made.ok) << made.error();
    const std::string id = made.value["conversationId"].get<std::string>();
    std::promise<void> reads_done;
    std::promise<bool> held;
    // Lets go when the reads are done, or (a read waiting behind it) after
    // a minute, so a fault fails the test instead of hanging it.
    std::thread holder([&, done = reads_done.get_future()]() mutable {
        auto guard = accounts::authority::transition();
        held.set_value(guard.has_value());
        (void)done.wait_for(std::chrono::minutes(1));
    });
    ASSERT_TRUE(held.get_future().get());
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::pair<std::string, json::Value>> reads = {
        {"read_ruvek_conversation", {{"conversationId", id}}},
        {"read_ruvek_conversation", {{"conversationId", id}, {"turns", 25}}},
        {"read_ruvek_runtime_snapshot", json::Value::object()},
    };
    std::vector<talix::test::CommandAnswer> answers;
    for (const auto& [name, arguments] : reads) answers.push_back(call(name, arguments));
    const bool behind_the_fence = std::chrono::steady_clock::now() - started >= std::chrono::minutes(1);
    reads_done.set_value();
    holder.join();
    EXPECT_FALSE(behind_the_fence);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(reads[i].first + " " + reads[i].second.dump());
        EXPECT_TRUE(answers[i].ok) << answers[i].error();
    }
    EXPECT_EQ(answers[0].value["summary"]["title"], "Trip plan");
}

// The reply's members in the records' declared order, as the page reads the
// text the core wrote.
TEST_F(RuvekCommands, RepliesKeepTheirMembersOrder) {
    const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "read_ruvek_runtime_snapshot",
                                                            json::Value::object(), m_app);
    ASSERT_EQ(answers.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answers[0].value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"identity", "settings", "provider", "conversations", "recentRuns",
                                              "toolRegistry", "toolPermissions", "pendingApprovals", "mcpServers",
                                              "skills", "receipts", "updatedAt", "generationNotes", "maxOutputTokensCeiling",
                                              "openConversationId", "knowledge"}));
}

TEST_F(RuvekCommands, BadInputIsRefusedWithItsSentenceAndWritesNothing) {
    const std::string title181(181, 't');
    struct Case {
        const char* name;
        std::string command;
        json::Value arguments;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"blank title", "create_ruvek_conversation", {{"input", {{"title", "   "}}}}, "Conversation title is required"},
        {"title of 181 characters", "create_ruvek_conversation", {{"input", {{"title", title181}}}},
         "Conversation title exceeds 180 characters"},
        {"title not a text", "create_ruvek_conversation", {{"input", {{"title", 5}}}},
         "invalid args `input` for command `create_ruvek_conversation`: field `title`: invalid type: an integer, "
         "expected a string"},
        {"display name blank", "update_ruvek_identity",
         {{"input", {{"displayName", " "}, {"personality", "Calm"}}}}, "Ruvek display name is required"},
        {"display name of 121", "update_ruvek_identity",
         {{"input", {{"displayName", std::string(121, 'n')}, {"personality", "Calm"}}}},
         "Ruvek display name exceeds 120 characters"},
        {"personality blank", "update_ruvek_identity", {{"input", {{"displayName", "R"}, {"personality", ""}}}},
         "Ruvek personality is required"},
        {"personality of 2001", "update_ruvek_identity",
         {{"input", {{"displayName", "R"}, {"personality", std::string(2001, 'p')}}}},
         "Ruvek personality exceeds 2000 characters"},
        {"avatar of 2001", "update_ruvek_identity",
         {{"input", {{"displayName", "R"}, {"personality", "P"}, {"avatarUri", std::string(2001, 'a')}}}},
         "Value exceeds 2000 characters"},
        {"voice of 301", "update_ruvek_identity",
         {{"input", {{"displayName", "R"}, {"personality", "P"}, {"voice", std::string(301, 'v')}}}},
         "Value exceeds 300 characters"},
        {"identity without personality", "update_ruvek_identity", {{"input", {{"displayName", "R"}}}},
         "invalid args `input` for command `update_ruvek_identity`: missing field `personality`"},
        {"unknown tool", "set_ruvek_tool_permission",
         {{"input", {{"toolId", "no.such"}, {"enabled", true}, {"approvalMode", "ask"}}}},
         "Ruvek tool is not registered: no.such"},
        {"bad approval mode", "set_ruvek_tool_permission",
         {{"input", {{"toolId", "fs.read"}, {"enabled", true}, {"approvalMode", "sometimes"}}}},
         "Ruvek tool approval mode must be allow, ask, or deny"},
        {"permission flag as text", "set_ruvek_tool_permission",
         {{"input", {{"toolId", "fs.read"}, {"enabled", "yes"}, {"approvalMode", "ask"}}}},
         "invalid args `input` for command `set_ruvek_tool_permission`: field `enabled`: invalid type: a string, "
         "expected a boolean"},
        {"conversation id key misspelt", "read_ruvek_conversation", {{"conversation_id", "x"}},
         "invalid args `conversationId` for command `read_ruvek_conversation`: command read_ruvek_conversation "
         "missing required key conversationId"},
        {"page of no turns", "read_ruvek_conversation", {{"conversationId", "x"}, {"turns", -3}},
         "Ruvek conversation page needs at least one turn"},
        {"page size as text", "read_ruvek_conversation", {{"conversationId", "x"}, {"turns", "all"}}, ""},
        {"page before a message without its turns", "read_ruvek_conversation",
         {{"conversationId", "x"}, {"before", "ruvek.message.1"}}, "Ruvek conversation page needs at least one turn"},
        {"unknown run to cancel", "cancel_ruvek_run", {{"runId", "ruvek.run.none"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = footprint();
        auto answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        if (!c.sentence.empty()) {
            EXPECT_EQ(answer.error(), c.sentence);
        }
        EXPECT_EQ(footprint(), before);
    }
}

// The bounds of the settings in their order: the first value out of range is
// the one reported, and nothing is written.
TEST_F(RuvekCommands, SettingsRefuseTheFirstValueOutOfRange) {
    struct Case {
        const char* name;
        json::Value changes;
        std::optional<std::string> sentence;  // none: saved
    };
    const std::vector<Case> cases = {
        {"model blank even with a custom model allowed", {{"model", "  "}}, "Choose a Ruvek model before saving."},
        {"model of 301 characters", {{"model", std::string(301, 'm')}}, "Ruvek model exceeds 300 characters"},
        {"context messages 0", {{"maxContextMessages", 0}}, "Ruvek context message limit must be between 1 and 80"},
        {"context messages 81", {{"maxContextMessages", 81}}, "Ruvek context message limit must be between 1 and 80"},
        {"context messages 80", {{"maxContextMessages", 80}}, std::nullopt},
        {"iteration limit -1 decodes and is refused", {{"iterationLimit", -1}},
         "Ruvek iteration limit must be between 1 and 1000"},
        {"tool batch 257", {{"toolBatchLimit", 257}}, "Ruvek tool batch limit must be between 1 and 256"},
        {"concurrency 33", {{"toolConcurrency", 33}}, "Ruvek tool concurrency must be between 1 and 32"},
        {"tool timeout 3601", {{"toolTimeoutSeconds", 3601}}, "Ruvek tool timeout must be between 1 and 3600"},
        {"provider timeout 1801", {{"providerTimeoutSeconds", 1801}},
         "Ruvek provider timeout must be between 1 and 1800"},
        {"run timeout 86401", {{"runTimeoutSeconds", 86401}}, "Ruvek run timeout must be between 1 and 86400"},
        {"no progress 21", {{"noProgressRepeatLimit", 21}}, "Ruvek no-progress repeat limit must be between 1 and 20"},
        {"invalid tool 0", {{"invalidToolRetryLimit", 0}}, "Ruvek invalid-tool retry limit must be between 1 and 20"},
        {"malformed 21", {{"malformedArgsRetryLimit", 21}},
         "Ruvek malformed-arguments retry limit must be between 1 and 20"},
        {"recent iterations 101", {{"contextRecentIterations", 101}},
         "Ruvek recent context iterations must be between 1 and 100"},
        {"output characters 999", {{"contextToolOutputChars", 999}},
         "Ruvek tool context output characters must be between 1000 and 64000"},
        {"output characters 64001", {{"contextToolOutputChars", 64001}},
         "Ruvek tool context output characters must be between 1000 and 64000"},
        {"output characters 1000", {{"contextToolOutputChars", 1000}}, std::nullopt},
        {"output characters 64000", {{"contextToolOutputChars", 64000}}, std::nullopt},
        {"posture allow", {{"mutatingApprovalMode", "allow"}}, "Ruvek mutating-tool posture must be ask or deny"},
        {"two out of range: the first in order", {{"toolConcurrency", 0}, {"maxContextMessages", 0}},
         "Ruvek context message limit must be between 1 and 80"},
        {"unlisted model without the custom flag", {{"model", "my/own-model"}, {"allowCustomModel", false}},
         "'my/own-model' is not available for  with  authentication. Choose a listed model, or enable Advanced "
         "custom model ID to save an unlisted model."},
        {"unknown model reported before any limit", {{"model", "my/own-model"}, {"-allowCustomModel", nullptr},
                                                     {"iterationLimit", 0}},
         "'my/own-model' is not available for  with  authentication. Choose a listed model, or enable Advanced "
         "custom model ID to save an unlisted model."},
        {"unlisted model with the custom flag", {{"model", "my/own-model"}}, std::nullopt},
        {"custom flag null", {{"allowCustomModel", nullptr}},
         "invalid args `input` for command `update_ruvek_runtime_settings`: field `allowCustomModel`: invalid type: "
         "null, expected a boolean"},
        {"iteration limit 2.5", {{"iterationLimit", 2.5}},
         "invalid args `input` for command `update_ruvek_runtime_settings`: field `iterationLimit`: invalid type: "
         "a floating-point number, expected a 64-bit signed integer"},
        {"run timeout missing", {{"-runTimeoutSeconds", nullptr}},
         "invalid args `input` for command `update_ruvek_runtime_settings`: missing field `runTimeoutSeconds`"},
        {"sampling values", {{"temperature", 0.7}, {"topP", 0.9}, {"maxOutputTokens", 2048}}, std::nullopt},
        {"temperature above 2", {{"temperature", 2.5}}, "Ruvek temperature must be a number between 0 and 2"},
        {"temperature as text", {{"temperature", "hot"}}, "Ruvek temperature must be a number between 0 and 2"},
        {"top-p above 1", {{"topP", 1.01}}, "Ruvek top-p must be a number between 0 and 1"},
        {"no answer at all", {{"maxOutputTokens", 0}},
         "Ruvek maximum answer length must be a whole number of tokens between 1 and 1048576"},
        {"an answer beyond any context", {{"maxOutputTokens", 2000000}},
         "Ruvek maximum answer length must be a whole number of tokens between 1 and 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = footprint();
        auto answer = call("update_ruvek_runtime_settings", {{"input", with(valid_settings(), c.changes)}});
        if (c.sentence) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), *c.sentence);
            EXPECT_EQ(footprint(), before);
        } else {
            EXPECT_TRUE(answer.ok) << answer.error();
            EXPECT_EQ(keys_of(answer.value).size(), 18u);
        }
    }
}

TEST_F(RuvekCommands, SettingsAndPermissionsAreStored) {
    auto saved = call("update_ruvek_runtime_settings",
                      {{"input", with(valid_settings(), {{"iterationLimit", 12}, {"mutatingApprovalMode", "deny"}})}});
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["iterationLimit"], 12);
    auto snapshot = call("read_ruvek_runtime_snapshot");
    ASSERT_TRUE(snapshot.ok);
    EXPECT_EQ(snapshot.value["settings"]["iterationLimit"], 12);
    EXPECT_EQ(snapshot.value["settings"]["mutatingApprovalMode"], "deny");

    // "allow" is a valid mode for one tool, not for the posture.
    auto permission = call("set_ruvek_tool_permission",
                           {{"input", {{"toolId", "fs.read"}, {"enabled", false}, {"approvalMode", "allow"}}}});
    ASSERT_TRUE(permission.ok) << permission.error();
    EXPECT_EQ(permission.value["enabled"], false);
    EXPECT_EQ(permission.value["approvalMode"], "allow");

    auto identity = call("update_ruvek_identity",
                         {{"input", {{"displayName", " Ruvi "}, {"personality", "Calm"}, {"voice", "  "}}}});
    ASSERT_TRUE(identity.ok) << identity.error();
    EXPECT_EQ(identity.value["displayName"], "Ruvi");
    EXPECT_TRUE(identity.value["voice"].is_null());
}

TEST_F(RuvekCommands, ModelsAreEmptyUntilTheProviderIsVerified) {
    auto models = call("list_ruvek_models");
    ASSERT_TRUE(models.ok) << models.error();
    EXPECT_TRUE(models.value.is_array());
    EXPECT_TRUE(models.value.empty());
}

TEST_F(RuvekCommands, CancelOfAQueuedRun) {
    auto queued = m_state->with_active_store(
        [&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<std::string> {
            auto prepared = TRY(store.prepare_turn({.content = "hello", .conversation_id = std::nullopt,
                                                    .request_id = "req-cancel", .allow_memory_read = std::nullopt}));
            return std::get<types::QueuedRun>(prepared).run.run_id;
        });
    ASSERT_TRUE(queued) << queued.error();
    auto cancelled = call("cancel_ruvek_run", {{"runId", " " + *queued + " "}});
    ASSERT_TRUE(cancelled.ok) << cancelled.error();
    EXPECT_EQ(cancelled.value["status"], "cancelled");
    EXPECT_EQ(cancelled.value["exitReason"], "cancelled");
    EXPECT_TRUE(m_app->events().empty());
}

TEST_F(RuvekCommands, CoreRuntimeProviderCommands) {
    // No coding-agent tool on PATH: both runtimes are listed, unavailable.
    const auto catalog = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "core_runtime_provider_catalog",
                                                            json::Value{{"stray", true}}, m_app);
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].status, dispatcher::ReplyStatus::resolved);
    const auto listed = json::parse_strict(catalog[0].value.dump()).value();
    EXPECT_TRUE(listed["selected"].is_null());
    ASSERT_EQ(listed["runtimes"].size(), 2u);
    EXPECT_EQ(listed["runtimes"][0]["runtimeId"], "codex");
    EXPECT_EQ(listed["runtimes"][1]["runtimeId"], "claude-code");
    for (const auto& runtime : listed["runtimes"]) {
        EXPECT_EQ(runtime["status"], "unavailable");
        EXPECT_EQ(runtime["installed"], false);
        EXPECT_EQ(runtime["models"], json::Value::array());
    }
    EXPECT_TRUE(catalog[0].value.dump().starts_with(R"({"selected":null,"runtimes":[{"runtimeId":"codex","providerId":"codex-runtime","label":"Codex","installed":false,)"));
    EXPECT_TRUE(m_app->events().empty());

    struct Case {
        const char* name;
        json::Value input;
        std::string error;  // prefix; "" for success
    };
    const Case cases[] = {
        {"array without a model", json::Value::array({"codex", nullptr}), "Select a runtime model"},
        {"unsupported runtime", {{"runtimeId", "claude"}, {"modelId", "m"}}, "Unsupported inference runtime"},
        {"array of one", json::Value::array({"codex"}), "invalid args `input` for command `set_core_runtime_provider`"},
        {"array of three", json::Value::array({"codex", "m", "x"}), "invalid args `input` for command `set_core_runtime_provider`"},
        {"text", "codex", "invalid args `input` for command `set_core_runtime_provider`"},
        {"number runtime", {{"runtimeId", 3}}, "invalid args `input` for command `set_core_runtime_provider`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("set_core_runtime_provider", {{"input", c.input}});
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        EXPECT_TRUE(m_app->events().empty());
    }
    // An empty object (a stray key beside) clears the choice and announces it once.
    auto cleared = call("set_core_runtime_provider", {{"input", {{"modelId", "ignored"}, {"other", 1}}}});
    ASSERT_TRUE(cleared.ok) << cleared.error();
    EXPECT_TRUE(cleared.value["selected"].is_null());
    ASSERT_EQ(m_app->events().size(), 1u);
    EXPECT_EQ(m_app->events()[0].name, "provider://selection-changed");
}

}  // namespace state_commands_test
}  // namespace talix::ruvek::commands::test
