// The run loop end to end: the real store of a signed-in account, the real
// provider client talking to a scripted provider model on loopback HTTPS,
// and the real workspace tools. Each test scripts the provider's turns and
// checks what the run recorded, emitted and sent.
#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>
#include <fstream>
#include <sstream>

#include "ruvek/runtime/run_fixture.h"
#include "ruvek/runtime/test_memory.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/tool_runtime/execution.h"
#include "support/file_text.h"

namespace talix::ruvek::runtime {
namespace run_loop_test {

using testing_support::answer;
using testing_support::calls;
using testing_support::ScriptedCall;
using testing_support::ScriptedTurn;
using testing_support::TestMemory;

json::Value args(const char* text) { return json::parse_strict(text).value(); }

class RunLoopTest : public testing_support::RunLoopTest {
protected:
    std::string file_text(const std::string& name) {
        std::ifstream in(m_workspace->path() / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The run's calls in provider order: by iteration, then by call id (the
    // tests' ids sort in call order; the store orders by time and row id).
    std::vector<types::RuvekToolCall> tool_calls(const std::string& run_id) {
        auto calls = store().tool_calls_for_run(run_id).value();
        std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
            return std::tie(a.iteration, a.provider_call_id) < std::tie(b.iteration, b.provider_call_id);
        });
        return calls;
    }
};

TEST_F(RunLoopTest, PlainTurnStreamsItsAnswerAsCoalescedTokensAndCompletes) {
    m_provider->push(answer("Hello from the scripted model."));
    const auto run = queued();
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "completed");
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("completed"));
    EXPECT_EQ(outcome.run.iteration_count, 1);
    ASSERT_TRUE(outcome.assistant_message);
    EXPECT_EQ(outcome.assistant_message->content, "Hello from the scripted model.");

    const auto trail = m_events.trail();
    ASSERT_GE(trail.size(), 4u);
    EXPECT_EQ(trail[0], "iteration_started:1");
    EXPECT_EQ(trail[1], "status:provider");
    EXPECT_EQ(trail.back(), "status:finalizing");
    std::string streamed;
    for (const auto& event : m_events.events())
        if (const auto* token = std::get_if<run_stream::TokenDelta>(&event.body)) streamed += token->delta;
    EXPECT_EQ(streamed, "Hello from the scripted model.");
    EXPECT_EQ(m_events.count("assistant_draft"), 0u);
    // The first request offered the registry's tools.
    ASSERT_EQ(m_provider->request_count(), 1u);
    EXPECT_FALSE(m_provider->requests()[0].value("tools", json::Value::array()).empty());

    // A settled run comes back unchanged: no claim, no request, no event.
    m_events.clear();
    const auto again = run_turn(run);
    EXPECT_EQ(again.run, outcome.run);
    EXPECT_EQ(m_provider->request_count(), 1u);
    EXPECT_TRUE(m_events.events().empty());
}

TEST_F(RunLoopTest, ToolBatchRunsAdjacentReadsAndFeedsTheirResultsToTheNextRequest) {
    m_provider->push_all({calls({{"c1", "fs.read", at("a.txt")},
                                 {"c2", "fs.list", at("")},
                                 {"c3", "fs.read", at("b.txt")}}),
                          answer("Read both files.")});
    const auto run = queued();
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "completed");
    EXPECT_EQ(outcome.run.iteration_count, 2);
    EXPECT_EQ(outcome.run.completed_tool_call_count, 3);
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].provider_call_id, std::optional<std::string>("c" + std::to_string(i + 1)));
        EXPECT_EQ(stored[i].status, "completed");
        EXPECT_EQ(stored[i].iteration, 1);
    }
    // The second request carries each result under its call id.
    const auto second = m_provider->requests().at(1);
    std::map<std::string, std::string> results;
    for (const auto& m : second["messages"])
        if (m["role"] == "tool") results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results["c1"].find("alpha"), std::string::npos);
    EXPECT_NE(results["c2"].find("b.txt"), std::string::npos);
    EXPECT_NE(results["c3"].find("bravo"), std::string::npos);

    const auto trail = m_events.trail();
    const std::vector<std::string> tool_part(std::find(trail.begin(), trail.end(), "status:tools"), trail.end());
    ASSERT_GE(tool_part.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(tool_part.begin(), tool_part.begin() + 7),
              (std::vector<std::string>{"status:tools", "tool_call:fs.read", "tool_call:fs.list", "tool_call:fs.read",
                                        "tool_result", "tool_result", "tool_result"}));
}

TEST_F(RunLoopTest, ApprovalWaitEndsRequiresActionAndTheResumedRunKeepsItsNumberingAndEffects) {
    const json::Value write = at("notes.txt", {{"content", "hi"}});
    m_provider->push(calls({{"w1", "fs.write", write}}));
    const auto run = queued();
    const auto waiting = run_turn(run);
    EXPECT_EQ(waiting.run.status, "requires_action");
    EXPECT_FALSE(waiting.run.exit_reason);
    EXPECT_FALSE(std::filesystem::exists(m_workspace->path() / "notes.txt"));
    const auto trail = m_events.trail();
    ASSERT_GE(trail.size(), 2u);
    EXPECT_EQ(trail[trail.size() - 2], "approval_pending");
    EXPECT_EQ(trail.back(), "status:awaiting_approval");
    auto pending = store().pending_tool_approvals().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].run_id, run.run_id);
    const auto staged = store().tool_call(pending[0].tool_call_id).value();
    ASSERT_TRUE(staged.output);
    EXPECT_EQ((*staged.output)["code"], "tool_approval_required");
    EXPECT_EQ((*staged.output)["argumentHash"], tool_runtime::argument_hash(write));

    // The user approves: the effect runs and the run is queued again.
    ASSERT_TRUE(store().claim_tool_approval(pending[0].approval_id));
    auto executed = m_environment->execute("fs.write", write);
    ASSERT_TRUE(executed) << executed.error();
    ASSERT_TRUE(store().commit_approved_tool(pending[0].approval_id, *executed));
    EXPECT_EQ(file_text("notes.txt"), "hi");

    // Resumed: the model repeats the durable write, which is not run again.
    m_provider->push_all({calls({{"w2", "fs.write", write}}), answer("Saved your notes.")});
    const auto done = run_turn(run);
    EXPECT_EQ(done.run.status, "completed");
    EXPECT_EQ(done.run.iteration_count, 3);
    const auto iterations = store().iterations_for_run(run.run_id).value();
    ASSERT_EQ(iterations.size(), 3u);
    for (std::size_t i = 0; i < iterations.size(); ++i) EXPECT_EQ(iterations[i].iteration, static_cast<int>(i + 1));
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].status, "completed");
    EXPECT_EQ(stored[1].status, "blocked");
    ASSERT_TRUE(stored[1].output);
    EXPECT_EQ((*stored[1].output)["code"], "duplicate_tool_effect");
}

TEST_F(RunLoopTest, GuardsStopRunawayToolCallsWithTheirExitReasons) {
    struct Case {
        std::string name;
        std::string tool;
        const char* arguments;
        int turns;
        std::string exit_reason;
        std::string prompt_in_request;  // looked for in the 4th request
    };
    const std::vector<Case> cases = {
        {"malformed arguments", "fs.read", R"({"path":5})", 3, "provider_error(malformed_args_retries_exhausted)", ""},
        {"unknown tool", "web.search", R"({"q":"x"})", 3, "provider_error(invalid_tool_retries_exhausted)", ""},
        {"no progress", "fs.read", "", 6, "no_progress_guard",
         "Ruvek no-progress guard: tool 'fs.read' has repeated with identical arguments and identical results 3 "
         "times."},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_provider->request_count();
        for (int i = 0; i < c.turns; ++i)
            m_provider->push(calls({{"g" + std::to_string(++serial), c.tool,
                                     *c.arguments ? args(c.arguments) : at("a.txt")}}));
        const auto run = queued("req-" + c.name);
        const auto outcome = run_turn(run);
        EXPECT_EQ(outcome.run.status, "failed");
        EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>(c.exit_reason));
        EXPECT_EQ(m_provider->request_count() - before, static_cast<std::size_t>(c.turns));
        EXPECT_EQ(m_provider->turns_left(), 0u);
        if (!c.prompt_in_request.empty()) {
            const auto requests = m_provider->requests();
            EXPECT_FALSE(request_mentions(requests.at(before + 2), "no-progress guard"));
            EXPECT_TRUE(request_mentions(requests.at(before + 3), c.prompt_in_request));
            EXPECT_EQ(outcome.run.no_progress_count, 4);
        }
    }
}

// The provider's side of a request kept whole: every tool message answers a
// call of the assistant message it follows, and every such call is
// answered. Answers the calls the request carries, in order.
std::vector<std::string> paired_calls(const json::Value& request) {
    std::vector<std::string> out;
    std::set<std::string> open;
    for (const json::Value& m : request.value("messages", json::Value::array())) {
        const std::string role = m.value("role", "");
        if (role == "tool") {
            const std::string id = m.value("tool_call_id", "");
            EXPECT_TRUE(open.erase(id) == 1) << "a result of no open call: " << id;
            continue;
        }
        EXPECT_TRUE(open.empty()) << "a call left unanswered before a " << role << " message";
        if (role != "assistant" || !m.contains("tool_calls")) continue;
        for (const json::Value& call : m["tool_calls"]) {
            out.push_back(call.value("id", ""));
            open.insert(out.back());
        }
    }
    EXPECT_TRUE(open.empty()) << "a call left unanswered at the end";
    return out;
}

// Regression: a model calling a tool that does not exist left an empty
// assistant message stored for each attempt (three before the run gave
// up). Each attempt still goes back to the provider with its result, within
// the run; what is stored and shown is the user's message, the answer when
// the model recovers, the calls as failed tool calls and the run's failure.
TEST_F(RunLoopTest, RepliesCallingMissingToolsGoBackToTheModelButStoreNothingEmpty) {
    struct Case {
        std::string name;
        int missing;    // replies calling a missing tool
        bool recovers;  // then an answer
    };
    int serial = 0;
    for (const Case& c : {Case{"gives up", 3, false}, Case{"recovers", 2, true}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_provider->request_count();
        std::vector<std::string> ids;
        for (int i = 0; i < c.missing; ++i) {
            ids.push_back("missing-" + std::to_string(++serial));
            m_provider->push(calls({{ids.back(), "web.search", args(R"({"q":"tides"})")}}));
        }
        if (c.recovers) m_provider->push(answer("The tide turns at six."));
        const auto run = queued("req-missing-" + c.name, "When does the tide turn?");
        const auto outcome = run_turn(run);
        EXPECT_EQ(outcome.run.status, c.recovers ? "completed" : "failed");
        if (!c.recovers) {
            EXPECT_EQ(outcome.run.error_message,
                      std::optional<std::string>("Ruvek stopped after bounded invalid-tool recovery attempts"));
        }
        // Each request after the first carries every earlier reply's call
        // and its result, paired as the provider needs them.
        const auto requests = m_provider->requests();
        ASSERT_EQ(requests.size() - before, static_cast<std::size_t>(c.missing + (c.recovers ? 1 : 0)));
        for (std::size_t k = 0; before + k < requests.size(); ++k) {
            SCOPED_TRACE(k);
            const std::vector<std::string> carried = paired_calls(requests[before + k]);
            EXPECT_EQ(carried, std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(
                                                                                      std::min<std::size_t>(k, ids.size()))));
            if (k > 0) EXPECT_TRUE(request_mentions(requests[before + k], "Provider requested unregistered tool"));
        }
        // Stored and read back: no empty answer, no result message; the calls
        // are the run's failed tool calls.
        const types::RuvekConversation view = store().conversation(run.conversation_id).value();
        std::vector<std::string> shown;
        for (const auto& m : view.messages)
            if (m.run_id == run.run_id || m.message_id == run.requester_message_id) shown.push_back(m.role + ": " + m.content);
        std::vector<std::string> expected = {"user: When does the tide turn?"};
        if (c.recovers) expected.push_back("assistant: The tide turns at six.");
        EXPECT_EQ(shown, expected);
        const auto stored = tool_calls(run.run_id);
        ASSERT_EQ(stored.size(), ids.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].provider_call_id, std::optional<std::string>(ids[i]));
            // As the provider named it on the wire.
            EXPECT_EQ(stored[i].tool_id, "web__search");
            EXPECT_EQ(stored[i].status, "failed");
        }
    }
}

// Continue: a stopped answer, or one cut at the message limit, goes on in a
// new run of the same question whose request ends with that answer and the
// prompt to carry on, with no tools offered; its text follows the answer as
// its continuation, and the answer keeps its place and versions.
TEST_F(RunLoopTest, AStoppedOrCutAnswerContinuesWhereItStopped) {
    struct Case {
        std::string name;
        std::string status;
        std::string code;
        std::string sentence;
    };
    for (const Case& c : {Case{"stopped", "cancelled", "cancelled", "Ruvek run was cancelled"},
                          Case{"cut", "failed", "answer_too_long", std::string(ANSWER_CUT_SENTENCE)}}) {
        SCOPED_TRACE(c.name);
        const auto first = queued("req-first-" + c.name, "When does the tide turn?");
        ASSERT_TRUE(store().claim_run(first.run_id));
        ASSERT_TRUE(store().end_run(first.run_id, c.status, c.code, c.sentence, c.code, "Ruvek turn ended",
                                    json::Value::object(), "The tide turns"));
        const auto partial = store().conversation(first.conversation_id).value().messages.back();
        ASSERT_EQ(partial.content, "The tide turns");

        const auto prepared = store().prepare_continue(first.conversation_id, partial.message_id, "req-go-" + c.name);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(std::holds_alternative<types::QueuedRun>(*prepared));
        const types::RuvekRun next = std::get<types::QueuedRun>(*prepared).run;
        EXPECT_EQ(next.requester_message_id, first.requester_message_id);
        // Asked again with the same request id: the same run.
        const auto again = store().prepare_continue(first.conversation_id, partial.message_id, "req-go-" + c.name);
        ASSERT_TRUE(again) << again.error();
        ASSERT_TRUE(std::holds_alternative<types::QueuedRun>(*again));
        EXPECT_EQ(std::get<types::QueuedRun>(*again).run.run_id, next.run_id);

        const std::size_t before = m_provider->request_count();
        m_provider->push(answer(" at six, by the harbour clock."));
        const auto outcome = run_turn(next);
        EXPECT_EQ(outcome.run.status, "completed");
        const json::Value request = m_provider->requests().at(before);
        EXPECT_FALSE(request.contains("tools") && !request["tools"].empty()) << request.dump();
        const std::vector<std::string> texts = request_texts(request);
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[texts.size() - 3], "user: When does the tide turn?");
        EXPECT_EQ(texts[texts.size() - 2], "assistant: The tide turns");
        EXPECT_NE(texts.back().find("Continue it from exactly where it stopped"), std::string::npos) << texts.back();

        const types::RuvekConversation view = store().conversation(first.conversation_id).value();
        ASSERT_EQ(view.messages.size(), 3u);
        EXPECT_EQ(view.messages[1].message_id, partial.message_id);
        EXPECT_EQ(view.messages[1].status, c.status);
        EXPECT_EQ(view.messages[2].content, " at six, by the harbour clock.");
        EXPECT_EQ(view.messages[2].metadata.value("continues", ""), partial.message_id);
        EXPECT_TRUE(view.versions.empty());

        // Only a stopped or cut answer that ends the line goes on.
        struct Refusal {
            std::string message_id;
            std::string_view sentence;
        };
        for (const Refusal& r : {Refusal{view.messages[0].message_id, store::CONTINUE_NEEDS_PARTIAL_ANSWER},
                                 Refusal{view.messages[2].message_id, store::CONTINUE_NEEDS_PARTIAL_ANSWER},
                                 Refusal{partial.message_id, store::CONTINUE_NEEDS_LAST_ANSWER}}) {
            SCOPED_TRACE(r.message_id);
            const auto refused = store().prepare_continue(first.conversation_id, r.message_id, "");
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), r.sentence);
        }
    }
}

// The fault: a continued answer, two stored messages, went to later
// requests as two assistant messages in a row and to the export as two
// entries. It is one answer wherever it is read, and stays one in a copy
// imported from its export.
TEST_F(RunLoopTest, AContinuedAnswerIsOneAnswerInLaterRequestsAndInItsExport) {
    const auto first = queued("req-tide", "When does the tide turn?");
    ASSERT_TRUE(store().claim_run(first.run_id));
    ASSERT_TRUE(store().end_run(first.run_id, "cancelled", "cancelled", "Ruvek run was cancelled", "cancelled",
                                "Ruvek turn ended", json::Value::object(), "The tide turns"));
    const auto partial = store().conversation(first.conversation_id).value().messages.back();
    const auto prepared = store().prepare_continue(first.conversation_id, partial.message_id, "req-tide-go");
    ASSERT_TRUE(prepared) << prepared.error();
    m_provider->push(answer(" at six."));
    EXPECT_EQ(run_turn(std::get<types::QueuedRun>(*prepared).run).run.status, "completed");

    // The next question's request, in the conversation and in its imported copy.
    const auto asked_next = [&](const std::string& conversation_id, const std::string& request_id) {
        const std::size_t before = m_provider->request_count();
        m_provider->push(answer("At seven."));
        EXPECT_EQ(run_turn(queued(request_id, "And tomorrow?", conversation_id)).run.status, "completed");
        std::vector<std::string> texts = request_texts(m_provider->requests().at(before));
        // The system prompt and memory lines before the conversation's own.
        const auto start = std::find(texts.begin(), texts.end(), "user: When does the tide turn?");
        return std::vector<std::string>(start, texts.end());
    };
    const std::vector<std::string> expected = {"user: When does the tide turn?", "assistant: The tide turns at six.",
                                               "user: And tomorrow?"};
    EXPECT_EQ(asked_next(first.conversation_id, "req-tomorrow"), expected);

    auto folder = test::TempDir::create("ruvek-continued-export");
    ASSERT_TRUE(folder) << folder.error();
    const auto markdown = folder->path() / "tide.md";
    ASSERT_TRUE(store::export_conversation(store(), first.conversation_id, store::ExportFormat::markdown, markdown));
    const std::string text = test::file_text(markdown);
    std::size_t entries = 0;
    for (std::size_t at = text.find("### Ruvek"); at != std::string::npos; at = text.find("### Ruvek", at + 1))
        ++entries;
    EXPECT_EQ(entries, 2u) << text;
    EXPECT_NE(text.find("\n\nThe tide turns at six.\n\n"), std::string::npos) << text;
    // Ended as its last piece ended: not stopped.
    EXPECT_EQ(text.find("*(cancelled)*"), std::string::npos) << text;

    const auto copy = folder->path() / "tide.json";
    ASSERT_TRUE(store::export_conversation(store(), first.conversation_id, store::ExportFormat::json, copy));
    auto imported = store::import_conversation(store(), copy);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(asked_next(imported->conversation_id, "req-tomorrow-copy"),
              (std::vector<std::string>{"user: When does the tide turn?", "assistant: The tide turns at six.",
                                        "user: And tomorrow?", "assistant: At seven.", "user: And tomorrow?"}));
}

// Regression: a relative path or a missing file ended the run failed with
// provider_error(tool_execution_failed). The refusal goes back to the model,
// which corrects itself; the same wrong call over and over still meets the
// no-progress guard.
TEST_F(RunLoopTest, AWrongFilePathIsAResultTheModelCanCorrect) {
    m_provider->push_all({calls({{"w1", "fs.read", args(R"({"path":"a.txt"})")}, {"w2", "fs.read", at("gone.txt")}}),
                          calls({{"w3", "fs.read", at("a.txt")}}), answer("Read it.")});
    const auto run = queued("req-wrong-path");
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "completed");
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].status, "failed");
    EXPECT_EQ(stored[1].status, "failed") << "the second call of the batch still ran";
    EXPECT_EQ(stored[2].status, "completed");
    ASSERT_TRUE(stored[0].output);
    EXPECT_EQ((*stored[0].output)["ok"], false);
    EXPECT_TRUE(request_mentions(m_provider->requests().at(1), "Folder shell actions require an absolute TALIX OS path."));

    for (int i = 0; i < 6; ++i) m_provider->push(calls({{"r" + std::to_string(i), "fs.read", at("gone.txt")}}));
    const auto looping = queued("req-wrong-path-again");
    const auto stopped = run_turn(looping);
    EXPECT_EQ(stopped.run.status, "failed");
    EXPECT_EQ(stopped.run.exit_reason, std::optional<std::string>("no_progress_guard"));
}

TEST_F(RunLoopTest, CallsBeyondTheBatchLimitAreTruncatedAndTheNextRequestSaysSo) {
    limits([](auto& u) { u.tool_batch_limit = 2; });
    m_provider->push_all({calls({{"t1", "fs.read", at("a.txt")}, {"t2", "fs.write", at("x.txt", {{"content", "x"}})},
                                 {"t3", "fs.read", at("b.txt")}}),
                          answer("Two of three.")});
    const auto run = queued();
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "requires_action");
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].status, "completed");
    EXPECT_EQ((*stored[1].output)["code"], "tool_approval_required");
    // Held after the staged write, not truncated: the stop comes first.
    EXPECT_EQ((*stored[2].output)["code"], "tool_batch_held");

    limits([](auto& u) { u.tool_batch_limit = 1; });
    m_provider->clear();  // the waiting run never asked for its answer
    m_provider->push_all({calls({{"u1", "fs.read", at("a.txt")}, {"u2", "fs.read", at("b.txt")}}),
                          answer("One of two.")});
    const auto second = queued("req-truncated");
    const auto done = run_turn(second);
    EXPECT_EQ(done.run.status, "completed");
    const auto truncated = tool_calls(second.run_id);
    ASSERT_EQ(truncated.size(), 2u);
    EXPECT_EQ(truncated[0].status, "completed");
    EXPECT_EQ(truncated[1].status, "blocked");
    EXPECT_EQ((*truncated[1].output)["error"], "This call was truncated by the 1-call per-iteration runaway guard");
    EXPECT_TRUE(request_mentions(m_provider->requests().back(),
                                 "The previous provider message emitted 2 tool calls. Ruvek executed the first 1 in "
                                 "order and returned explicit tool_batch_truncated results for the remainder."));
}

TEST_F(RunLoopTest, ACompletedSkillNarrowsTheOfferedToolsUntilASkillWithoutAllowlist) {
    auto narrow = store().save_skill({.skill_id = std::nullopt, .name = "Notes", .trigger_description = "notes",
                                      .markdown = "Read the notes file.", .tool_allowlist = {"fs.read"},
                                      .enabled = true});
    ASSERT_TRUE(narrow) << narrow.error();
    auto open = store().save_skill({.skill_id = std::nullopt, .name = "Anything", .trigger_description = "any",
                                    .markdown = "Use any tool.", .tool_allowlist = {}, .enabled = true});
    ASSERT_TRUE(open) << open.error();
    // The model may name only tools of the request or its history, so the
    // open skill is loaded first, then the narrowing one, then the open one
    // again (with other arguments: a repeated skill load is a durable effect).
    m_provider->push_all({calls({{"s1", open->registry_tool_id, json::Value::object()},
                                 {"s2", narrow->registry_tool_id, {{"context", std::string(2500, 'c')}}}}),
                          calls({{"s3", open->registry_tool_id, {{"context", "again"}}}}), answer("Done.")});
    const auto run = queued();
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "completed");
    const auto requests = m_provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    auto offered = [](const json::Value& request) {
        std::set<std::string> names;
        for (const auto& tool : request.value("tools", json::Value::array()))
            names.insert(tool["function"]["name"].get<std::string>());
        return names;
    };
    EXPECT_GT(offered(requests[0]).size(), 1u);
    EXPECT_EQ(offered(requests[1]), std::set<std::string>{"fs__read"});
    EXPECT_EQ(offered(requests[2]), offered(requests[0]));
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& call : stored) EXPECT_EQ(call.status, "completed") << call.output->dump();
    EXPECT_EQ((*stored[0].output)["context"], "");
    EXPECT_EQ((*stored[1].output)["instructions"], "Read the notes file.");
    EXPECT_EQ((*stored[1].output)["context"], std::string(2000, 'c'));
    EXPECT_EQ((*stored[1].output)["toolAllowlist"], json::Value::array({"fs.read"}));
}

TEST_F(RunLoopTest, IterationLimitForcesOneFinalAnswerWithoutTools) {
    struct Case {
        std::string name;
        std::int64_t limit;
        ScriptedTurn final_turn;
        std::string content;
    };
    ScriptedTurn failing;
    failing.error_status = 500;
    failing.error_body = R"({"error":{"message":"overloaded"}})";
    const std::vector<Case> cases = {
        {"final answer", 1, answer("Summary."), "Summary.\n\nI reached the configured 1-iteration limit."},
        {"final call fails", 2, failing,
         "I reached the configured 2-iteration limit. The durable tool receipts remain available for review."},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limits([&](auto& u) { u.iteration_limit = c.limit; });
        for (std::int64_t i = 0; i < c.limit; ++i)
            m_provider->push(calls({{"f" + std::to_string(++serial), "fs.read", at("a.txt")}}));
        m_provider->push(c.final_turn);
        const std::size_t before = m_provider->request_count();
        const auto run = queued("req-" + c.name);
        const auto outcome = run_turn(run);
        EXPECT_EQ(outcome.run.status, "completed");
        EXPECT_EQ(outcome.run.exit_reason, "max_iterations_reached(" + std::to_string(c.limit) + ")");
        EXPECT_EQ(outcome.run.iteration_count, c.limit);
        ASSERT_TRUE(outcome.assistant_message);
        EXPECT_EQ(outcome.assistant_message->content, c.content);
        const auto requests = m_provider->requests();
        ASSERT_EQ(requests.size(), before + static_cast<std::size_t>(c.limit) + 1);
        const auto& forced = requests.back();
        EXPECT_TRUE(forced.value("tools", json::Value::array()).empty());
        EXPECT_TRUE(request_mentions(forced, "Ruvek native forced-final phase"));
        EXPECT_EQ(store().iterations_for_run(run.run_id).value().size(), static_cast<std::size_t>(c.limit));
    }
}

TEST_F(RunLoopTest, TimeOutCountsFromTheFirstStartAndCutsAnAnswerStillComingAtTheLimit) {
    // A resumed run first started long ago times out before any request.
    const auto old = queued("req-old");
    ASSERT_TRUE(db().exec("UPDATE ruvek_runs SET started_at = '2020-01-01T00:00:00.000Z' WHERE run_id = '" +
                          old.run_id + "'"));
    const auto timed_out = run_turn(old);
    EXPECT_EQ(timed_out.run.status, "failed");
    EXPECT_EQ(timed_out.run.error_code, std::optional<std::string>("run_timeout"));
    EXPECT_EQ(timed_out.run.exit_reason, std::optional<std::string>("timeout(7200s)"));
    EXPECT_EQ(m_provider->request_count(), 0u);
    const auto receipts = receipts_with(old.run_id, "Ruvek run timed out");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].proof, args(R"j({"duration":"7200s","exitReason":"timeout(7200s)"})j"));

    // A provider still answering at the limit is cut there: the request is
    // bounded by the provider's silence, so the run's own limit ends it.
    limits([](auto& u) { u.run_timeout_seconds = 1; });
    ScriptedTurn late = answer("Too late.");
    late.delay = std::chrono::milliseconds(1200);
    m_provider->push(late);
    const auto run = queued("req-late");
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "failed");
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("timeout(1s)"));
    EXPECT_FALSE(outcome.assistant_message);
    const auto iterations = store().iterations_for_run(run.run_id).value();
    ASSERT_EQ(iterations.size(), 1u);
    EXPECT_NE(iterations[0].status, "completed");
    const auto receipts_late = receipts_with(run.run_id, "Ruvek run timed out");
    EXPECT_EQ(receipts_late.size(), 1u);
}

TEST_F(RunLoopTest, CancellationDuringAProviderCallEndsTheRunCancelledWithoutItsAnswer) {
    const auto run = queued();
    ScriptedTurn turn = answer("An answer nobody wants.");
    turn.before_answer = [&] {
        auto other = open_store();
        ASSERT_TRUE(other) << other.error();
        ASSERT_TRUE(other->cancel_run(run.run_id));
    };
    m_provider->push(turn);
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "cancelled");
    EXPECT_EQ(outcome.run.error_code, std::optional<std::string>("cancelled"));
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("cancelled"));
    EXPECT_FALSE(outcome.assistant_message);
    EXPECT_EQ(m_events.count("assistant_draft"), 0u);
    const auto receipts = receipts_with(run.run_id, "Ruvek turn cancelled");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].proof, args(R"({"stage":"provider_cancelled"})"));
}

// Stop used to wait for the provider to finish its whole reply: the
// cancellation was looked at only before and after the stream.
TEST_F(RunLoopTest, CancellationWhileTheAnswerStreamsStopsTheTransferAndKeepsWhatArrived) {
    const auto run = queued();
    std::string long_answer;
    for (int i = 0; i < 200; ++i) long_answer += "word ";
    ScriptedTurn turn = answer(long_answer);
    // 500 events in all, one every 20 ms: ten seconds unless stopped.
    turn.event_interval = std::chrono::milliseconds(20);
    const std::size_t total_events = 1 + 250 + 1 + 1 + 1;
    turn.after_event = [&](std::size_t sent) {
        if (sent != 10) return;
        auto other = open_store();
        ASSERT_TRUE(other) << other.error();
        ASSERT_TRUE(other->cancel_run(run.run_id));
    };
    m_provider->push(turn);
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "cancelled");
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("cancelled"));
    const auto receipts = receipts_with(run.run_id, "Ruvek turn cancelled");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].proof, args(R"({"stage":"provider_cancelled"})"));

    // The transfer was cut: the provider could not send its reply to the end.
    EXPECT_LT(m_provider->events_sent(), total_events / 2);

    // What arrived before the stop is the run's partial answer; the token
    // events carried a beginning of it, never more.
    const auto messages = store().messages(run.conversation_id).value();
    const auto kept = std::find_if(messages.begin(), messages.end(), [&](const types::RuvekMessage& m) {
        return m.role == "assistant" && m.run_id == std::optional<std::string>(run.run_id);
    });
    ASSERT_NE(kept, messages.end());
    EXPECT_EQ(kept->status, "cancelled");
    EXPECT_EQ(kept->metadata, args(R"({"partial":true})"));
    EXPECT_FALSE(kept->content.empty());
    EXPECT_LT(kept->content.size(), long_answer.size());
    EXPECT_TRUE(long_answer.starts_with(kept->content)) << kept->content;
    std::string tokens;
    for (const auto& event : m_events.events())
        if (const auto* token = std::get_if<run_stream::TokenDelta>(&event.body)) tokens += token->delta;
    EXPECT_TRUE(kept->content.starts_with(tokens)) << tokens;
}

TEST_F(RunLoopTest, CancellationDuringTheLastToolCallKeepsThatCallsResult) {
    TestMemory memory;
    m_memory = &memory;
    const auto run = queued();
    memory.before = [&](const auto&) {
        auto other = open_store();
        ASSERT_TRUE(other) << other.error();
        ASSERT_TRUE(other->cancel_run(run.run_id));
    };
    m_provider->push(calls({{"m1", "memory.read", args(R"({"query":"tea"})")}}));
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "cancelled");
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("cancelled"));
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, "completed");
    ASSERT_TRUE(stored[0].output);
    EXPECT_EQ((*stored[0].output)["receipt"]["receiptId"], "receipt.1");
}

TEST_F(RunLoopTest, ProviderFailureFailsTheRunWithARedactedExitReason) {
    ScriptedTurn failing;
    failing.error_status = 500;
    failing.error_body = R"({"error":{"message":"upstream refused Bearer sk-live-0123456789abcdef0123456789"}})";
    m_provider->push(failing);
    const auto outcome = run_turn(queued());
    EXPECT_EQ(outcome.run.status, "failed");
    EXPECT_EQ(outcome.run.error_code, std::optional<std::string>("provider_request_failed"));
    ASSERT_TRUE(outcome.run.exit_reason);
    EXPECT_TRUE(outcome.run.exit_reason->starts_with("provider_error(")) << *outcome.run.exit_reason;
    EXPECT_EQ(outcome.run.exit_reason->find("sk-live-0123456789abcdef0123456789"), std::string::npos);
    EXPECT_NE(outcome.run.exit_reason->find("[redacted]"), std::string::npos);
}

TEST_F(RunLoopTest, WhitespaceAnswerFailsAsEmpty) {
    m_provider->push(answer(" \n\t "));
    const auto outcome = run_turn(queued());
    EXPECT_EQ(outcome.run.status, "failed");
    EXPECT_EQ(outcome.run.error_code, std::optional<std::string>("empty_provider_response"));
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("provider_error(empty_provider_response)"));
}

TEST_F(RunLoopTest, AnAccountChangeFailsTheRunWhereverItIsSeen) {
    struct Case {
        std::string name;
        int ok_checks;  // checks that pass before the change is seen
        std::size_t requests;
        std::optional<std::string> tool_status;
    };
    // The checks in order: before dispatch, before the iteration, before
    // sending, after the answer, after the iteration, before the tool call.
    const std::vector<Case> cases = {
        {"before dispatch", 0, 0, std::nullopt},
        {"before the tool call", 5, 1, "failed"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int checks = 0;
        m_authority = [&checks, &c]() -> Result<void> {
            if (checks++ < c.ok_checks) return {};
            return fail("The signed-in account changed");
        };
        const std::size_t before = m_provider->request_count();
        if (c.requests > 0)
            m_provider->push(calls({{"a" + std::to_string(++serial), "fs.read", at("a.txt")}}));
        const auto run = queued("req-" + c.name);
        const auto outcome = run_turn(run);
        EXPECT_EQ(outcome.run.status, "failed");
        EXPECT_EQ(outcome.run.error_code, std::optional<std::string>("account_authority_changed"));
        EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("provider_error(account_authority_changed)"));
        EXPECT_EQ(m_provider->request_count() - before, c.requests);
        const auto stored = tool_calls(run.run_id);
        ASSERT_EQ(stored.size(), c.tool_status ? 1u : 0u);
        if (c.tool_status) {
            EXPECT_EQ(stored[0].status, *c.tool_status);
        }
        m_authority = nullptr;
    }
}

TEST_F(RunLoopTest, ConcurrentReadsRunInBoundedChunksInCallOrder) {
    TestMemory memory;
    memory.hold = std::chrono::milliseconds(20);
    m_memory = &memory;
    limits([](auto& u) { u.tool_concurrency = 2; });
    std::vector<ScriptedCall> reads;
    for (int i = 0; i < 5; ++i)
        reads.push_back({"r" + std::to_string(i), "memory.read", {{"query", "topic " + std::to_string(i)}}});
    m_provider->push_all({calls(reads), answer("Found five things.")});
    const auto run = queued();
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "completed");
    EXPECT_EQ(memory.reads(), 5);
    EXPECT_LE(memory.max_in_flight(), 2);
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].provider_call_id, std::optional<std::string>("r" + std::to_string(i)));
        EXPECT_EQ(stored[i].status, "completed");
        EXPECT_EQ((*stored[i].output)["query"], "topic " + std::to_string(i));
    }
    // The provider sees the projection only: no receipt, no omitted ids.
    const auto second = m_provider->requests().at(1);
    for (const auto& m : second["messages"]) {
        if (m["role"] != "tool") continue;
        const auto projected = json::parse_strict(m["content"].get<std::string>()).value();
        EXPECT_FALSE(projected.contains("receipt"));
        EXPECT_FALSE(projected.contains("omittedMemoryIds"));
        EXPECT_EQ(projected["records"].size(), 1u);
    }
}

// Regression: a cancel during a long group of concurrent reads waited for
// the whole group. It is honoured between the group's chunks: the calls not
// yet started end cancelled, and so does the run.
TEST_F(RunLoopTest, ACancelDuringConcurrentReadsStopsBeforeTheNextChunk) {
    TestMemory memory;
    m_memory = &memory;
    limits([](auto& u) { u.tool_concurrency = 2; });
    std::vector<ScriptedCall> reads;
    for (int i = 0; i < 6; ++i)
        reads.push_back({"c" + std::to_string(i), "memory.read", {{"query", "topic " + std::to_string(i)}}});
    m_provider->push(calls(reads));
    const auto run = queued();
    // The user's cancel arrives through a connection of its own while the
    // first chunk runs.
    auto canceller = open_store();
    ASSERT_TRUE(canceller) << canceller.error();
    memory.before = [&](const tools::CanonicalMemoryReadRequest& request) {
        if (request.query == "topic 1") EXPECT_TRUE(canceller->cancel_run(run.run_id));
    };
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "cancelled");
    EXPECT_EQ(memory.reads(), 2);
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0].status, "completed");
    EXPECT_EQ(stored[1].status, "completed");
    EXPECT_EQ(stored[2].status, "cancelled");
    for (std::size_t i = 3; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].status, "blocked");
        EXPECT_EQ((*stored[i].output)["code"], "tool_batch_held");
    }
    EXPECT_EQ(m_provider->request_count(), 1u);
}

TEST_F(RunLoopTest, AReadWorkerThatThrowsFailsOnlyItsOwnCall) {
    TestMemory memory;
    memory.throw_for = "boom";
    m_memory = &memory;
    m_provider->push(calls({{"t1", "fs.read", at("a.txt")},
                            {"t2", "memory.read", args(R"({"query":"boom"})")},
                            {"t3", "fs.read", at("b.txt")}}));
    const auto run = queued();
    const auto outcome = run_turn(run);
    EXPECT_EQ(outcome.run.status, "failed");
    EXPECT_EQ(outcome.run.exit_reason, std::optional<std::string>("provider_error(tool_worker_failed)"));
    const auto stored = tool_calls(run.run_id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].status, "completed");
    EXPECT_EQ(stored[1].status, "failed");
    EXPECT_EQ((*stored[1].output)["code"], "tool_worker_failed");
    EXPECT_EQ((*stored[1].output)["error"], "A concurrent read worker stopped unexpectedly");
    // Executed in the group, but held once the phase stopped.
    EXPECT_EQ(stored[2].status, "blocked");
    EXPECT_EQ((*stored[2].output)["code"], "tool_batch_held");
}

TEST_F(RunLoopTest, APromiseWithoutAToolGetsOneContinuation) {
    m_provider->push_all({answer("I'll check the logs for you."), answer("I'll check them again tomorrow.")});
    const auto outcome = run_turn(queued());
    EXPECT_EQ(outcome.run.status, "completed");
    EXPECT_EQ(outcome.run.iteration_count, 2);
    ASSERT_TRUE(outcome.assistant_message);
    EXPECT_EQ(outcome.assistant_message->content, "I'll check them again tomorrow.");
    const auto requests = m_provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(request_mentions(requests[0], "unfulfilled-action continuation"));
    EXPECT_TRUE(request_mentions(requests[1], "Ruvek native unfulfilled-action continuation"));
    EXPECT_TRUE(request_mentions(requests[1], "Prior assistant working prose (not final):\nI'll check the logs"));
}

}  // namespace run_loop_test
}  // namespace talix::ruvek::runtime
