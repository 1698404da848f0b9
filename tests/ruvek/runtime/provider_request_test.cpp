#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/store/batch_fixture.h"
#include "ruvek/store/open_store_fixture.h"

namespace talix::ruvek::runtime {
namespace provider_request_test {

using store::testing_support::CallPlan;

class ProviderRequestTest : public store::testing_support::OpenRuvekStoreTest {
protected:
    static std::vector<std::string> roles(const types::ProviderChatRequest& request) {
        std::vector<std::string> out;
        for (const auto& m : request.messages) out.push_back(m.role);
        return out;
    }
    static std::string registry_text(const types::ProviderChatRequest& request) {
        for (const auto& m : request.messages)
            if (m.content && m.content->starts_with("RuvekToolRegistry:\n")) return *m.content;
        return "";
    }
    static std::set<std::string> tool_names(const types::ProviderChatRequest& request) {
        std::set<std::string> out;
        for (const auto& t : request.tools) out.insert(t.name);
        return out;
    }
};

TEST_F(ProviderRequestTest, PlainTurnIsIdentityRegistryDocumentMemoryHistoryAndGuidance) {
    auto run = running();
    RuvekRuntime runtime(store());
    runtime.set_supporting_memory("  \n likes tea \t");
    runtime.set_document_message_source([] {
        types::ProviderMessage m;
        m.role = "system";
        m.content = "persona";
        return std::optional(m);
    });

    auto assembled = runtime.provider_request(run, true, std::string(" Answer now. "), std::nullopt);
    ASSERT_TRUE(assembled) << assembled.error();
    const auto& request = assembled->request;
    EXPECT_EQ(assembled->elided_messages, 0u);
    EXPECT_EQ(request.model, run.model);
    ASSERT_EQ(request.messages.size(), 6u);
    EXPECT_TRUE(request.messages[0].content->starts_with("You are "));
    EXPECT_NE(request.messages[0].content->find("Your immutable native TALIX identity is 'ruvek'. Personality: "),
              std::string::npos);
    EXPECT_TRUE(request.messages[1].content->starts_with("RuvekToolRegistry:\n- "));
    EXPECT_EQ(request.messages[2].content, "persona");
    EXPECT_EQ(request.messages[3].content, "SupportingMemory:\nlikes tea");
    EXPECT_EQ(request.messages[4].role, "user");
    EXPECT_EQ(request.messages[4].content, "hello");
    // The guidance prompt goes last, exactly as given.
    EXPECT_EQ(request.messages[5].role, "system");
    EXPECT_EQ(request.messages[5].content, " Answer now. ");
    for (const auto& m : request.messages) {
        EXPECT_TRUE(m.tool_calls.empty());
        EXPECT_FALSE(m.tool_call_id);
    }
    EXPECT_FALSE(request.tools.empty());

    // Tools withheld: the registry text stays, the definitions go; white
    // space alone is no guidance prompt, and an empty memory adds nothing.
    RuvekRuntime bare(store());
    auto withheld = bare.provider_request(run, false, std::string(" \n\t"), std::nullopt);
    ASSERT_TRUE(withheld) << withheld.error();
    EXPECT_TRUE(withheld->request.tools.empty());
    EXPECT_EQ(roles(withheld->request), (std::vector<std::string>{"system", "system", "user"}));
    EXPECT_EQ(registry_text(withheld->request), registry_text(request));
}

TEST_F(ProviderRequestTest, OfferedToolsFollowPermissionsMemoryReadAndAllowlist) {
    struct Case {
        std::string name;
        std::optional<types::RuvekToolPermissionUpdate> permission;
        bool allow_memory_read;
        std::optional<std::set<std::string>> allowlist;
        std::string tool;
        bool offered;
    };
    const std::vector<Case> cases = {
        {"deny hides", types::RuvekToolPermissionUpdate{"fs.read", "deny", true}, true, std::nullopt, "fs.read", false},
        {"disabled hides", types::RuvekToolPermissionUpdate{"fs.read", "allow", false}, true, std::nullopt, "fs.read",
         false},
        {"ask offers", types::RuvekToolPermissionUpdate{"fs.read", "ask", true}, true, std::nullopt, "fs.read", true},
        {"allow offers", types::RuvekToolPermissionUpdate{"fs.read", "allow", true}, true, std::nullopt, "fs.read",
         true},
        {"memory read refused by the run", std::nullopt, false, std::nullopt, "memory.read", false},
        {"memory read allowed by the run", std::nullopt, true, std::nullopt, "memory.read", true},
        {"allowlist without the tool", std::nullopt, true, std::set<std::string>{"fs.list"}, "fs.read", false},
        {"allowlist with the tool", std::nullopt, true, std::set<std::string>{"fs.read"}, "fs.read", true},
    };
    auto run = running();
    RuvekRuntime runtime(store());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.permission) ASSERT_TRUE(store().set_tool_permission(*c.permission));
        run.allow_memory_read = c.allow_memory_read;
        auto assembled = runtime.provider_request(run, true, std::nullopt, c.allowlist);
        ASSERT_TRUE(assembled) << assembled.error();
        const bool in_registry = registry_text(assembled->request).find("- " + c.tool + " | ") != std::string::npos;
        EXPECT_EQ(in_registry, c.offered);
        EXPECT_EQ(tool_names(assembled->request).contains(c.tool), c.offered);
    }

    // An empty allowlist offers nothing: no registry message, no definitions.
    auto none = runtime.provider_request(run, true, std::nullopt, std::set<std::string>{});
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(registry_text(none->request), "");
    EXPECT_TRUE(none->request.tools.empty());
}

TEST_F(ProviderRequestTest, StoredToolBatchReturnsAsCallsAndAnsweredResults) {
    auto run = running();
    ASSERT_TRUE(store().begin_iteration(run.run_id, 1));
    std::vector<CallPlan> plans = {{"call-a", "fs.read", R"({"path":"a.md"})"},
                                   {"call-b", "fs.list", R"({"path":"."})"}};
    auto recorded = store().record_tool_batch(run.run_id, store::testing_support::tool_reply(plans),
                                              store::testing_support::exchange_records(plans), 1, "running",
                                              std::nullopt, std::nullopt);
    ASSERT_TRUE(recorded) << recorded.error();

    RuvekRuntime runtime(store());
    auto assembled = runtime.provider_request(run, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(assembled) << assembled.error();
    const auto& messages = assembled->request.messages;
    ASSERT_GE(messages.size(), 4u);
    const auto tail = std::vector(messages.end() - 4, messages.end());
    EXPECT_EQ(tail[0].role, "user");
    EXPECT_EQ(tail[1].role, "assistant");
    ASSERT_EQ(tail[1].tool_calls.size(), 2u);
    EXPECT_EQ(tail[1].tool_calls[0].id, "call-a");
    EXPECT_EQ(tail[2].role, "tool");
    EXPECT_EQ(tail[3].role, "tool");
    std::set<std::string> answered = {*tail[2].tool_call_id, *tail[3].tool_call_id};
    EXPECT_EQ(answered, (std::set<std::string>{"call-a", "call-b"}));
    EXPECT_EQ(assembled->elided_messages, 0u);
}

// A history of the user's message and three tool batches, each a group of
// an assistant message and its one answered call.
TEST_F(ProviderRequestTest, WindowKeepsTheNewestGroupsAndNamesTheElidedMessages) {
    auto current = store().settings();
    ASSERT_TRUE(current) << current.error();
    store::RuvekRuntimeSettingsUpdate update{
        current->model, current->max_context_messages, current->iteration_limit, current->tool_batch_limit,
        current->tool_concurrency, current->tool_timeout_seconds, current->provider_timeout_seconds,
        current->run_timeout_seconds, current->no_progress_repeat_limit, current->invalid_tool_retry_limit,
        current->malformed_args_retry_limit, 2, current->context_tool_output_chars, current->mutating_approval_mode};
    ASSERT_TRUE(store().update_settings(update));
    auto run = running();
    for (int batch = 1; batch <= 3; ++batch) {
        ASSERT_TRUE(store().begin_iteration(run.run_id, batch));
        std::string id = "call-" + std::to_string(batch);
        std::vector<CallPlan> plans = {{id, "fs.read", R"({"path":"a.md"})"}};
        auto recorded = store().record_tool_batch(run.run_id, store::testing_support::tool_reply(plans),
                                                  store::testing_support::exchange_records(plans), batch, "running",
                                                  std::nullopt, std::nullopt);
        ASSERT_TRUE(recorded) << recorded.error();
    }
    auto history = store().messages_for_run_history(run);
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), 7u);

    RuvekRuntime runtime(store());
    auto assembled = runtime.provider_request(run, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(assembled) << assembled.error();
    EXPECT_EQ(assembled->elided_messages, 3u);
    const auto& messages = assembled->request.messages;
    ASSERT_GE(messages.size(), 5u);
    const auto tail = std::vector(messages.end() - 5, messages.end());
    // The elided ids come reversed as a whole: the user's message first.
    const auto& h = *history;
    EXPECT_EQ(tail[0].content, "[TALIX context compacted]\n3 older provider-history messages were elided. Durable "
                               "messages, tool calls, and receipts remain in the local run record.\nTrace message "
                               "IDs: " + h[0].message_id + ", " + h[2].message_id + ", " + h[1].message_id);
    EXPECT_EQ(tail[1].tool_calls.at(0).id, "call-2");
    EXPECT_EQ(tail[2].tool_call_id, "call-2");
    EXPECT_EQ(tail[3].tool_calls.at(0).id, "call-3");
    EXPECT_EQ(tail[4].tool_call_id, "call-3");
}

// The window over a history whose older messages the store only named is
// the window over the whole history read and opened, for every window size;
// only the newest groups' messages are opened.
TEST_F(ProviderRequestTest, TheWindowOverNamedOlderMessagesIsTheWindowOverTheWholeHistory) {
    auto run = running();
    ASSERT_TRUE(store().insert_message(run.conversation_id, run.run_id, std::nullopt, "assistant", "First look.",
                                       "completed", json::Value::object()));
    for (int batch = 1; batch <= 3; ++batch) {
        ASSERT_TRUE(store().begin_iteration(run.run_id, batch));
        std::vector<CallPlan> plans = {{"call-" + std::to_string(batch) + "a", "fs.read", R"({"path":"a.md"})"},
                                       {"call-" + std::to_string(batch) + "b", "fs.read", R"({"path":"b.md"})"}};
        auto recorded = store().record_tool_batch(run.run_id, store::testing_support::tool_reply(plans),
                                                  store::testing_support::exchange_records(plans), batch, "running",
                                                  std::nullopt, std::nullopt);
        ASSERT_TRUE(recorded) << recorded.error();
    }
    auto whole = store().messages_for_run_history(run);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->size(), 11u);  // user, answer, three calls with two results each
    // Groups, oldest first: user; answer; then each call with its results.
    const std::vector<std::size_t> group_sizes = {1, 1, 3, 3, 3};
    for (std::int64_t recent = 0; recent <= 6; ++recent) {
        SCOPED_TRACE("recent " + std::to_string(recent));
        auto split = store().run_history(run, recent);
        ASSERT_TRUE(split) << split.error();
        std::size_t opened = 0;
        const std::size_t groups = std::min<std::size_t>(std::max<std::int64_t>(recent, 1), group_sizes.size());
        for (std::size_t g = group_sizes.size() - groups; g < group_sizes.size(); ++g) opened += group_sizes[g];
        EXPECT_EQ(split->recent.size(), opened);
        EXPECT_EQ(split->older.size() + split->recent.size(), whole->size());
        for (std::size_t i = 0; i < split->older.size(); ++i) {
            EXPECT_EQ(split->older[i].message_id, (*whole)[i].message_id);
            EXPECT_EQ(split->older[i].role, (*whole)[i].role);
        }
        auto expected = provider_history(*whole, recent, 16000);
        auto windowed = provider_history(*split, recent, 16000);
        ASSERT_TRUE(expected) << expected.error();
        ASSERT_TRUE(windowed) << windowed.error();
        EXPECT_EQ(windowed->elided_messages, expected->elided_messages);
        EXPECT_EQ(windowed->messages, expected->messages);
    }
}

// A turn late in a long conversation reads only its window: the older
// history is named as far as the compaction notice names it (whole groups
// of at least the notice's 64 ids) and only counted past that, and the
// window is what the whole history gives, both within the run's cutoff
// and past it (the run's own messages after other turns were stored).
TEST_F(ProviderRequestTest, AWindowNamingOnlyTheOldestGroupsIsTheWindowOverTheWholeHistory) {
    auto run = running();
    // The run's own messages make the long history: plain answers, then
    // tool batches of a call and its two results each.
    for (int i = 0; i < 45; ++i) {
        ASSERT_TRUE(store().insert_message(run.conversation_id, run.run_id, std::nullopt, "assistant",
                                           "Step " + std::to_string(i) + ".", "completed", json::Value::object()));
    }
    for (int batch = 1; batch <= 20; ++batch) {
        ASSERT_TRUE(store().begin_iteration(run.run_id, batch));
        std::vector<CallPlan> plans = {{"call-" + std::to_string(batch) + "a", "fs.read", R"({"path":"a.md"})"},
                                       {"call-" + std::to_string(batch) + "b", "fs.read", R"({"path":"b.md"})"}};
        ASSERT_TRUE(store().record_tool_batch(run.run_id, store::testing_support::tool_reply(plans),
                                              store::testing_support::exchange_records(plans), batch, "running",
                                              std::nullopt, std::nullopt));
    }
    // Another turn of the conversation after the run's cutoff: not its history.
    queued("req-other", "another question", run.conversation_id);
    auto whole = store().messages_for_run_history(run);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->size(), 1u + 45u + 60u);
    for (const std::int64_t recent : {1, 3, 30, 200}) {
        for (const std::size_t named : {std::size_t{64}, std::size_t{200}}) {
            SCOPED_TRACE("recent " + std::to_string(recent) + ", named " + std::to_string(named));
            auto split = store().run_history(run, recent, named);
            ASSERT_TRUE(split) << split.error();
            EXPECT_EQ(split->older.size() + split->older_unnamed + split->recent.size(), whole->size());
            EXPECT_TRUE(split->older_unnamed == 0 || split->older.size() >= named);
            for (std::size_t i = 0; i < split->older.size(); ++i) EXPECT_EQ(split->older[i].message_id, (*whole)[i].message_id);
            auto expected = provider_history(*whole, recent, 16000);
            auto windowed = provider_history(*split, recent, 16000);
            ASSERT_TRUE(expected) << expected.error();
            ASSERT_TRUE(windowed) << windowed.error();
            EXPECT_EQ(windowed->elided_messages, expected->elided_messages);
            EXPECT_EQ(windowed->messages, expected->messages);
        }
    }
}

types::RuvekMessage stored(std::string role, std::string content, const char* metadata) {
    types::RuvekMessage m;
    m.message_id = "msg-9";
    m.role = std::move(role);
    m.content = std::move(content);
    m.metadata = json::parse_strict(metadata).value();
    return m;
}

TEST(PersistedProviderMessageTest, ConversionTable) {
    const char* calls = R"({"providerToolCalls":[{"id":"c1","name":"fs.read","arguments":{}}]})";
    const char* calls_null = R"({"providerToolCalls":[{"id":"c1","name":"fs.read","arguments":{}}],)"
                             R"("providerContentWasNull":true})";
    const std::string ten = "\u00e9123456789";  // 10 characters, 11 bytes
    struct Case {
        std::string name;
        types::RuvekMessage message;
        std::optional<std::string> content;
        std::optional<std::string> tool_call_id;
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"user text", stored("user", "hi", "{}"), "hi", std::nullopt, 0},
        {"assistant calls with null content", stored("assistant", "", calls_null), std::nullopt, std::nullopt, 1},
        {"assistant calls, empty content kept", stored("assistant", "", calls), "", std::nullopt, 1},
        {"tool output at the limit", stored("tool", ten, R"({"providerToolCallId":"c1"})"), ten, "c1", 0},
        {"tool output over the limit", stored("tool", ten + "X", R"({"providerCallId":" c1 "})"),
         ten + "\n[TALIX tool output compacted for provider context at 10 characters; full output remains in durable "
               "message msg-9 and its receipt]",
         "c1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converted = persisted_provider_message(c.message, 10);
        ASSERT_TRUE(converted) << converted.error();
        EXPECT_EQ(converted->role, c.message.role);
        EXPECT_EQ(converted->content, c.content);
        EXPECT_EQ(converted->tool_call_id, c.tool_call_id);
        EXPECT_EQ(converted->tool_calls.size(), c.calls);
    }

    // A tool message that names no call is refused, not sent.
    EXPECT_FALSE(persisted_provider_message(stored("tool", "out", "{}"), 10));
}

}  // namespace provider_request_test
}  // namespace talix::ruvek::runtime

namespace talix::ruvek::runtime {
namespace provider_request_test {

// Stored messages of a history: "u" user text, "a:c1,c2" an assistant
// message calling c1 and c2, "t:c1" the tool result answering c1.
std::vector<types::RuvekMessage> history_of(const std::vector<std::string>& script, std::size_t content_chars = 1) {
    std::vector<types::RuvekMessage> out;
    for (std::size_t i = 0; i < script.size(); ++i) {
        types::RuvekMessage m;
        m.message_id = "m" + std::to_string(i);
        m.content = std::string(content_chars, 'x');
        const std::string& step = script[i];
        if (step == "u") {
            m.role = "user";
        } else if (step.starts_with("a:")) {
            m.role = "assistant";
            json::Value calls = json::Value::array();
            std::string ids = step.substr(2);
            std::size_t at = 0;
            while (at <= ids.size()) {
                std::size_t comma = ids.find(',', at);
                if (comma == std::string::npos) comma = ids.size();
                calls.push_back({{"id", ids.substr(at, comma - at)}, {"name", "fs.read"}, {"arguments", json::Value::object()}});
                at = comma + 1;
            }
            m.metadata["providerToolCalls"] = calls;
        } else {
            m.role = "tool";
            m.metadata["providerToolCallId"] = step.substr(2);
        }
        out.push_back(std::move(m));
    }
    return out;
}

TEST(ProviderHistoryTest, BrokenToolHistoryIsRefusedWithItsSentence) {
    struct Case {
        std::string name;
        std::vector<std::string> script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tool result first", {"t:c1", "u"}, "Ruvek refused to reconstruct an orphan provider tool result"},
        {"tool result after plain text", {"u", "t:c1"}, "Ruvek refused to reconstruct an orphan provider tool result"},
        {"answer to no pending call", {"u", "a:c1", "t:c9"}, "Ruvek refused duplicate or mismatched provider tool history"},
        {"second answer to one call", {"u", "a:c1,c2", "t:c1", "t:c1"},
         "Ruvek refused duplicate or mismatched provider tool history"},
        {"call left unanswered", {"u", "a:c1,c2", "t:c1", "u"},
         "Ruvek refused incomplete provider tool history before dispatch"},
        {"history ends unanswered", {"u", "a:c1"}, "Ruvek refused incomplete provider tool history before dispatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = provider_history(history_of(c.script), 24, 16000);
        ASSERT_FALSE(window);
        EXPECT_EQ(window.error(), c.error);
    }
}

TEST(ProviderHistoryTest, WindowTable) {
    struct Case {
        std::string name;
        std::vector<std::string> script;
        std::int64_t recent;
        std::size_t chars;
        std::uint64_t elided;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"everything fits", {"u", "a:c1", "t:c1", "u"}, 24, 1, 0, 4},
        {"zero behaves as one", {"u", "u", "a:c1", "t:c1"}, 0, 1, 2, 2},
        {"negative behaves as one", {"u", "u", "a:c1", "t:c1"}, -5, 1, 2, 2},
        // 100,000 characters a message: the newest group (two messages) is
        // sent whole; nothing older fits beside it.
        {"oversized newest group still sent", {"u", "u", "a:c1", "t:c1"}, 24, 100000, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = provider_history(history_of(c.script, c.chars), c.recent, 200000);
        ASSERT_TRUE(window) << window.error();
        EXPECT_EQ(window->elided_messages, c.elided);
        EXPECT_EQ(window->messages.size(), c.kept + (c.elided > 0 ? 1 : 0));
        if (c.elided > 0) EXPECT_TRUE(window->messages[0].content->starts_with("[TALIX context compacted]\n"));
    }
}

TEST(ProviderHistoryTest, OlderSmallerGroupIsKeptAfterANewerOneWasElidedForSize) {
    auto history = history_of({"u", "u", "u"});
    history[0].content = "small";
    history[1].content = std::string(200000, 'b');
    history[2].content = std::string(100000, 'c');
    auto window = provider_history(history, 24, 16000);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->elided_messages, 1u);
    ASSERT_EQ(window->messages.size(), 3u);
    EXPECT_EQ(*window->messages[0].content,
              "[TALIX context compacted]\n1 older provider-history messages were elided. Durable messages, tool "
              "calls, and receipts remain in the local run record.\nTrace message IDs: m1");
    EXPECT_EQ(window->messages[1].content, "small");
    EXPECT_EQ(window->messages[2].content->size(), 100000u);
}

TEST(ProviderHistoryTest, NoticeNamesAtMost64Ids) {
    std::vector<std::string> script(71, "u");
    auto window = provider_history(history_of(script), 1, 16000);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->elided_messages, 70u);
    const std::string& notice = *window->messages[0].content;
    EXPECT_TRUE(notice.starts_with("[TALIX context compacted]\n70 older provider-history messages were elided."));
    EXPECT_TRUE(notice.ends_with("Trace message IDs: m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, "
                                 "m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, "
                                 "m30, m31, m32, m33, m34, m35, m36, m37, m38, m39, m40, m41, m42, m43, m44, m45, "
                                 "m46, m47, m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59, m60, m61, "
                                 "m62, m63, plus 6 additional durable message IDs"));
}

TEST(ProviderHistoryTest, NamedOlderHistoryStartingWithAToolResultIsRefused) {
    store::RuvekRunHistory history;
    history.older = {{"o0", "tool"}, {"o1", "user"}};
    history.recent = history_of({"u"});
    auto window = provider_history(history, 1, 16000);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "Ruvek refused to reconstruct an orphan provider tool result");
    history.older = {{"o0", "user"}, {"o1", "assistant"}, {"o2", "tool"}};
    auto named = provider_history(history, 1, 16000);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->elided_messages, 3u);
    EXPECT_TRUE(named->messages[0].content->ends_with("Trace message IDs: o0, o2, o1"));
}

// The fault: an answer gone on with by Continue reached the provider as two
// assistant messages in a row, where the window shows one answer.
TEST(ProviderHistoryTest, AContinuedAnswerGoesAsOneAssistantMessage) {
    struct Case {
        std::string name;
        // "u" a question, "a" an answer, "a:c1" an answer calling c1, "t:c1"
        // its result; "+<index>" after it: it goes on with that message.
        std::vector<std::string> script;
        std::vector<std::string> sent;  // role and content of each message sent
    };
    const std::vector<Case> cases = {
        {"one continuation", {"u", "a", "a+1", "u"}, {"user:0", "assistant:12", "user:3"}},
        {"continued twice", {"u", "a", "a+1", "a+2"}, {"user:0", "assistant:123"}},
        {"a continuation that calls a tool", {"u", "a", "a:c1+1", "t:c1"}, {"user:0", "assistant:12", "tool:3"}},
        {"after its tool result a new answer", {"u", "a", "a:c1+1", "t:c1", "a+1"},
         {"user:0", "assistant:12", "tool:3", "assistant:4"}},
        {"not the message right before", {"u", "a", "u", "a+1"}, {"user:0", "assistant:1", "user:2", "assistant:3"}},
        {"an answer of tool calls is not gone on with", {"u", "a:c1", "t:c1", "a+1"},
         {"user:0", "assistant:1", "tool:2", "assistant:3"}},
        {"a question is not an answer", {"u", "u+0"}, {"user:0", "user:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> plain;
        std::vector<std::optional<std::size_t>> continues;
        for (const std::string& step : c.script) {
            const std::size_t plus = step.find('+');
            // history_of writes a plain answer as a question; its role is set below.
            const std::string kind = step.substr(0, plus);
            plain.push_back(kind == "a" ? "u" : kind);
            continues.push_back(plus == std::string::npos ? std::nullopt
                                                          : std::optional<std::size_t>(std::stoul(step.substr(plus + 1))));
        }
        std::vector<types::RuvekMessage> history = history_of(plain);
        for (std::size_t i = 0; i < history.size(); ++i) {
            if (c.script[i].starts_with("a") && !c.script[i].starts_with("a:")) history[i].role = "assistant";
            history[i].content = std::to_string(i);
            if (continues[i]) history[i].metadata["continues"] = "m" + std::to_string(*continues[i]);
        }
        auto window = provider_history(history, 24, 16000);
        ASSERT_TRUE(window) << window.error();
        std::vector<std::string> sent;
        for (const auto& m : window->messages) sent.push_back(m.role + ":" + m.content.value_or(""));
        EXPECT_EQ(sent, c.sent);
    }
    // Its tool calls go with the joined answer, so their results still pair.
    std::vector<types::RuvekMessage> history = history_of({"u", "u", "a:c1", "t:c1"});
    history[1].role = "assistant";
    history[2].metadata["continues"] = "m1";
    auto window = provider_history(history, 24, 16000);
    ASSERT_TRUE(window) << window.error();
    ASSERT_EQ(window->messages.size(), 3u);
    ASSERT_EQ(window->messages[1].tool_calls.size(), 1u);
    EXPECT_EQ(window->messages[1].tool_calls[0].id, "c1");
    EXPECT_EQ(window->messages[2].tool_call_id, "c1");
}

}  // namespace provider_request_test
}  // namespace talix::ruvek::runtime
