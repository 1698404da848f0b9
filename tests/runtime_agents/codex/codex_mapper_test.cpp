// The Codex event mapper on hand-written `codex exec --json` lines: whole
// event lists for acknowledgements, checkpoints, reasoning, errors and the
// gate; the tool items of every kind; the final text and failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_agents/codex/codex_mapper.h"

namespace talix::runtime_agents::codex {
namespace codex_mapper_test {

json::Value run(const std::vector<std::string>& lines, CodexEventMapper* keep = nullptr) {
    CodexEventMapper local;
    CodexEventMapper& mapper = keep != nullptr ? *keep : local;
    json::Value out = json::Value::array();
    for (const auto& line : lines)
        for (auto& event : mapper.map_line(line)) out.push_back(std::move(event));
    for (auto& event : mapper.close_ack()) out.push_back(std::move(event));
    for (auto& event : mapper.flush_text()) out.push_back(std::move(event));
    return out;
}

std::string item(const char* kind, const json::Value& body) {
    return json::Value{{"type", kind}, {"item", body}}.dump();
}
std::string message(const std::string& text) { return item("item.completed", {{"type", "agent_message"}, {"text", text}}); }
std::string reasoning(const std::string& text) { return item("item.completed", {{"type", "reasoning"}, {"text", text}}); }
std::string command(const char* kind, const json::Value& extra = json::Value::object()) {
    json::Value body = {{"type", "command_execution"}, {"command", "ls"}};
    body.update(extra);
    return item(kind, body);
}
const std::string COMPLETED = R"({"type":"turn.completed"})";
const std::string THREAD = R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})";

json::Value commentary(const std::string& text, const std::string& source, bool ack = false) {
    json::Value event = {{"type", "commentary"}, {"text", text}, {"source", source}};
    if (ack) event["ack"] = true;
    return event;
}
json::Value text_event(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json::Value notice(const std::string& kind, const std::string& text) {
    return {{"type", "notice"}, {"kind", kind}, {"text", text}};
}
json::Value command_event(const std::string& id, const std::string& status, std::optional<std::string> output = {}) {
    json::Value event = {{"type", "tool"}, {"callId", id}, {"tool", "command"}, {"title", "ls"}, {"status", status},
                         {"input", {{"detail", R"({"command":"ls"})"}, {"summary", "ls"}}}};
    if (output) event["output"] = *output;
    return event;
}

TEST(CodexEventMapper, WholeTurnsAsEventLists) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        json::Value expected;
    };
    const std::vector<Case> cases = {
        {"not JSON, no type, turn.started: nothing", {"nope", R"({"x":1})", R"({"type":"turn.started"})"},
         json::Value::array()},
        {"two thread.started lines: one notice", {THREAD, THREAD}, json::Value::array({notice("connected", "Connected to Codex CLI")})},
        {"Reconnecting is a retry, not the error",
         {R"({"type":"error","message":"Reconnecting... 2/5"})"},
         json::Value::array({notice("api_retry", "Codex: Reconnecting... 2/5")})},
        {"blank error message: nothing", {R"({"type":"error","message":"   "})", R"({"type":"error"})"}, json::Value::array()},
        {"start-up advisories: nothing",
         {R"({"type":"error","message":"Skill descriptions were shortened to fit the limit."})",
          item("item.completed", {{"type", "error"}, {"message", " `--dangerously-bypass-hook-trust` is enabled. x"}})},
         json::Value::array()},
        {"mistyped members take their defaults",
         {R"({"type":"thread.started","thread_id":7})", R"({"type":"error","message":["x"]})",
          item("item.completed", {{"type", "error"}, {"message", 3}}),
          R"({"type":"turn.failed","message":{"x":1}})"},
         json::Value::array({notice("connected", "Connected to Codex CLI"), notice("error", "Codex: Codex runtime error"),
                             notice("error", "Codex: Codex could not finish this turn.")})},
        {"lines too deep or not UTF-8",
         {std::string(200, '[') + std::string(200, ']'),
          std::string(R"({"type":"item.completed","item":{"type":"agent_message","text":"caf)") + "\xff" + R"(e"}})"},
         json::Value::array({text_event("caf\ufffde")})},
        {"turn.failed without message",
         {R"({"type":"turn.failed"})"},
         json::Value::array({notice("error", "Codex: Codex could not finish this turn.")})},
        {"approval refusal once per turn",
         {R"({"type":"error","message":"Approval requested but this is non-interactive"})",
          R"({"type":"error","message":"approval unavailable in exec mode"})"},
         json::Value::array({notice("approval_unavailable", std::string(APPROVAL_NOTICE)),
                             notice("error", "Codex: Approval requested but this is non-interactive"),
                             notice("error", "Codex: approval unavailable in exec mode")})},
        {"acknowledgement and answer",
         {message("<ondova_ack>Checking now.</ondova_ack>\nAll good."), COMPLETED},
         json::Value::array({commentary("Checking now.", "text", true), text_event("All good.")})},
        {"acknowledgement only: it is the final text",
         {message("<ondova_ack>Yes.</ondova_ack>"), COMPLETED},
         json::Value::array({commentary("Yes.", "text", true), text_event("Yes.")})},
        {"reasoning before the first message comes after the acknowledgement",
         {reasoning("First idea."), reasoning("Second idea."), message("<ondova_ack>Working.</ondova_ack>Done.")},
         json::Value::array({commentary("Working.", "text", true), commentary("First idea.", "thinking"),
                             commentary("Second idea.", "thinking"), text_event("Done.")})},
        {"a tool first: no acknowledgement parsing, markers removed later",
         {command("item.started"), command("item.completed", {{"exit_code", 0}, {"aggregated_output", "a"}}),
          message("<ondova_ack>Late.</ondova_ack>Listed."), COMPLETED},
         json::Value::array({command_event("codex.command_execution.1", "running"),
                             command_event("codex.command_execution.1", "done", "a"),
                             commentary("Listed.", "checkpoint_gate"), text_event("Listed.")})},
        {"two messages around a command",
         {message("<ondova_ack>Looking.</ondova_ack>Listing first."), command("item.started", {{"id", "c1"}}),
          message("Found one file. It is small."), COMPLETED},
         json::Value::array({commentary("Looking.", "text", true), commentary("Listing first.", "text"),
                             command_event("c1", "running"), text_event("Found one file. It is small.")})},
        {"gate after a tool with only the acknowledgement",
         {message("<ondova_ack>Listing.</ondova_ack>"), command("item.started", {{"id", "c1"}}),
          message("Two files. Both small."), COMPLETED},
         json::Value::array({commentary("Listing.", "text", true), command_event("c1", "running"),
                             commentary("Two files.", "checkpoint_gate"), text_event("Two files. Both small.")})},
        {"gate fallback when the first sentence is screened away",
         {command("item.started", {{"id", "c1"}}), message("The password is set. Done."), COMPLETED},
         json::Value::array({command_event("c1", "running"),
                             commentary("I completed the requested work.", "checkpoint_gate"),
                             text_event("The password is set. Done.")})},
        {"started and updated messages and updated commands give nothing",
         {item("item.started", {{"type", "agent_message"}, {"text", "x"}}),
          item("item.updated", {{"type", "agent_message"}, {"text", "x"}}), command("item.updated")},
         json::Value::array()},
        {"an error item flushes the pending message as a checkpoint",
         {message("Trying."), item("item.completed", {{"type", "error"}, {"message", "disk full"}})},
         json::Value::array({commentary("Trying.", "text"), notice("error", "Codex: disk full")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.lines), c.expected);
    }
}

TEST(CodexEventMapper, StateForTheRunner) {
    CodexEventMapper mapper;
    (void)run({R"({"type":"thread.started","thread_id":"not-a-uuid"})", THREAD,
               R"({"type":"error","message":"stream broke"})", R"({"type":"turn.failed","error":{"message":7}})"},
              &mapper);
    EXPECT_EQ(mapper.thread_id(), "0199a213-81c0-7800-8aa1-bbab2a035a53");
    EXPECT_EQ(mapper.error(), "stream broke");
    EXPECT_EQ(mapper.failure(), std::string(TURN_FAILED_DEFAULT));
    EXPECT_FALSE(mapper.turn_completed());
    EXPECT_FALSE(mapper.final_text().has_value());

    CodexEventMapper pending;
    (void)pending.map_line(message("<ondova_ack>Hi.</ondova_ack>  Answer with </ondova_ack> stray marker "));
    EXPECT_EQ(pending.final_text(), "Answer with  stray marker");
}

// Regression: checkpoints, the final answer and the final text used to leave
// the mapper as the agent wrote them, so a printed key was stored in clear.
TEST(CodexEventMapper, CheckpointsAndFinalTextAreRedacted) {
    CodexEventMapper mapper;
    const std::string key = "ghp_abcdefghijklmnopqrstuvwxyz";
    const json::Value events =
        run({message("Using " + key), command("item.started", {{"id", "c"}}), message("Key " + key), COMPLETED}, &mapper);
    for (const auto& e : events) EXPECT_EQ(e.dump().find(key), std::string::npos) << e.dump();
    EXPECT_EQ(mapper.final_text(), "Key [REDACTED]");
}

TEST(CodexToolItems, EveryKind) {
    struct Case {
        const char* name;
        std::string line;
        json::Value expected;  // the members checked
    };
    const std::vector<Case> cases = {
        {"command exit 2", command("item.completed", {{"id", "c"}, {"exit_code", 2}, {"status", "completed"}, {"output", "o"}}),
         {{"status", "error"}, {"output", "o"}}},
        {"command declined", command("item.completed", {{"id", "c"}, {"status", "declined"}}), {{"status", "denied"}}},
        {"command failed for an approval",
         command("item.completed", {{"id", "c"}, {"status", "failed"}, {"aggregated_output", "approval unavailable in exec mode"}}),
         {{"status", "denied"}}},
        {"file change of three",
         item("item.completed", {{"id", "f"}, {"type", "file_change"}, {"status", "completed"},
                                 {"changes", json::Value::parse(R"([{"path":"a.c","kind":"update"},{"path":"b.c"},{"kind":"add"}])")}}),
         {{"tool", "file_change"}, {"title", "a.c and 1 more"}, {"output", "update a.c\nb.c\nadd file"}, {"status", "done"}}},
        {"file change of three paths",
         item("item.started", {{"id", "f"}, {"type", "file_change"},
                               {"changes", json::Value::parse(R"([{"path":"a"},{"path":"b"},{"path":"c"}])")}}),
         {{"title", "a and 2 more"}, {"status", "running"}}},
        {"web search with a blank query",
         item("item.completed", {{"id", "w"}, {"type", "web_search"}, {"query", " "}}), {{"title", "Web search"}}},
        {"web search results",
         item("item.completed", {{"id", "w"}, {"type", "web_search"}, {"query", "re2"},
                                 {"action", {{"type", "open_page"}, {"url", "https://r"}}},
                                 {"results", json::Value::parse(R"([{"title":" T ","snippet":"","url":"u"},{}])")}}),
         {{"title", "re2"}, {"output", "open page: https://r\nT: u"}}},
        {"mcp call", item("item.started", {{"id", "m"}, {"type", "mcp_tool_call"}, {"server", "docs"}, {"tool", "search"}}),
         {{"tool", "mcp__docs__search"}, {"title", "search (docs)"}}},
        {"mcp server only", item("item.started", {{"id", "m"}, {"type", "mcp_tool_call"}, {"server", "docs"}}),
         {{"title", "docs"}}},
        {"mcp structured result",
         item("item.completed", {{"id", "m"}, {"type", "mcp_tool_call"}, {"server", "s"}, {"tool", "t"},
                                 {"result", {{"content", json::Value::array()}, {"structured_content", {{"n", 1}}}}}}),
         {{"output", R"({"n":1})"}, {"status", "done"}}},
        {"mcp error", item("item.completed", {{"id", "m"}, {"type", "mcp_tool_call"}, {"error", {{"message", "bad"}}}}),
         {{"output", "bad"}, {"status", "error"}, {"title", "MCP tool"}}},
        {"spawn a subagent",
         item("item.started", {{"id", "a"}, {"type", "collab_tool_call"}, {"tool", "spawn_agent"}, {"prompt", "Check the tests"}}),
         {{"tool", "Agent"}, {"title", "Start subagent: Check the tests"}, {"subagent", "Check the tests"}}},
        {"subagent without a prompt",
         item("item.started", {{"id", "a"}, {"type", "collab_tool_call"}, {"tool", "spawn_agent"}}),
         {{"title", "Start subagent"}, {"subagent", "Subagent"}}},
        {"to-do list updated",
         item("item.updated", {{"id", "t"}, {"type", "todo_list"},
                               {"items", json::Value::parse(R"([{"text":"a","completed":true},{"text":"b"}])")}}),
         {{"tool", "todo"}, {"status", "running"}, {"output", "[x] a\n[ ] b"}}},
        {"another kind",
         item("item.completed", {{"id", "i"}, {"type", "image_generation"}, {"prompt", "cat"}}),
         {{"tool", "image_generation"}, {"title", "image generation"}, {"output", R"({"prompt":"cat"})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodexEventMapper mapper;
        const Events events = mapper.map_line(c.line);
        ASSERT_FALSE(events.empty());
        const json::Value& tool = events[0];
        EXPECT_EQ(tool["type"], "tool");
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(tool[key], value) << key;
        if (tool["status"] == "running" && c.expected.find("output") == c.expected.end()) {
            EXPECT_FALSE(tool.contains("output"));
        }
    }
}

TEST(CodexToolItems, SynthesisedIdsAndOneApprovalNotice) {
    const json::Value events = run({command("item.started"), command("item.completed", {{"status", "declined"}}),
                                    item("item.started", {{"type", "file_change"}}),
                                    command("item.completed", {{"status", "declined"}})});
    std::vector<std::string> ids;
    int approvals = 0;
    for (const auto& e : events) {
        if (e["type"] == "tool") ids.push_back(e["callId"]);
        if (e["type"] == "notice" && e["kind"] == "approval_unavailable") ++approvals;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"codex.command_execution.1", "codex.command_execution.1",
                                             "codex.file_change.2", "codex.command_execution.1"}));
    EXPECT_EQ(approvals, 1);
    // The notice comes right after the first denied tool event.
    EXPECT_EQ(events[1]["status"], "denied");
    EXPECT_EQ(events[2]["kind"], "approval_unavailable");
}

}  // namespace codex_mapper_test
}  // namespace talix::runtime_agents::codex
