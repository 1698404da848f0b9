// The Claude Code event mapper on hand-written stream-JSON lines: whole
// event lists for the acknowledgement from streamed deltas, held thinking,
// checkpoints, the gate, sub-agents and denials; a table of system lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_agents/runner/claude_mapper.h"
#include "runtime_agents/runner/turn_mapper.h"

namespace talix::runtime_agents::runner {
namespace claude_mapper_test {

// Every event of the lines, then of finish(), as one JSON array.
json::Value run(const std::vector<std::string>& lines, TurnMapper* keep = nullptr) {
    TurnMapper local(false, "turn-1");
    TurnMapper& mapper = keep != nullptr ? *keep : local;
    json::Value out = json::Value::array();
    for (const auto& line : lines)
        for (auto& event : mapper.map_line(line)) out.push_back(std::move(event));
    for (auto& event : mapper.finish()) out.push_back(std::move(event));
    return out;
}

std::string stream(const json::Value& event) { return json::Value{{"type", "stream_event"}, {"event", event}}.dump(); }
std::string message_start(const std::string& id) {
    return stream({{"type", "message_start"}, {"message", {{"id", id}}}});
}
std::string block_start(int index, const std::string& type, const std::string& text = "") {
    json::Value block = {{"type", type}};
    if (type == "text") block["text"] = text;
    return stream({{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
std::string delta(int index, const std::string& text) {
    return stream({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
std::string block_stop(int index) { return stream({{"type", "content_block_stop"}, {"index", index}}); }
std::string assistant(const std::string& id, const json::Value& content, const std::string& parent = "") {
    json::Value line = {{"type", "assistant"}, {"message", {{"id", id}, {"content", content}}}};
    if (!parent.empty()) line["parent_tool_use_id"] = parent;
    return line.dump();
}
json::Value text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json::Value thinking_item(const std::string& text) { return {{"type", "thinking"}, {"thinking", text}}; }
json::Value tool_use(const std::string& id, const std::string& name, const json::Value& input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}
std::string tool_result(const std::string& id, const std::string& output, bool error = false,
                        const std::string& parent = "") {
    json::Value line = {{"type", "user"},
                        {"message",
                         {{"content", json::Value::array({{{"type", "tool_result"},
                                                           {"tool_use_id", id},
                                                           {"content", output},
                                                           {"is_error", error}}})}}}};
    if (!parent.empty()) line["parent_tool_use_id"] = parent;
    return line.dump();
}
std::string result(const std::string& text, bool error = false) {
    return json::Value{{"type", "result"}, {"is_error", error}, {"result", text}}.dump();
}

json::Value commentary(const std::string& text, const std::string& source, bool ack = false) {
    json::Value event = {{"type", "commentary"}, {"text", text}, {"source", source}};
    if (ack) event["ack"] = true;
    return event;
}
json::Value text_event(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json::Value bash_event(const std::string& id, const std::string& status, const std::string& command,
                       std::optional<std::string> output = std::nullopt) {
    json::Value event = {{"type", "tool"},
                         {"callId", id},
                         {"tool", "Bash"},
                         {"title", command},
                         {"status", status},
                         {"input", {{"detail", json::Value{{"command", command}}.dump()}, {"summary", command}}}};
    if (output) event["output"] = *output;
    return event;
}

TEST(ClaudeEventMapper, StreamedAcknowledgementIsShownOnceAndFirst) {
    TurnMapper mapper(false, "turn-1");
    // The acknowledgement is written as soon as the deltas complete it, before
    // the full message arrives.
    std::vector<json::Value> seen;
    for (const auto& line : {message_start("m1"), block_start(0, "text"), delta(0, "<ondova_ack>Reading"),
                             delta(0, " the tests.</ondo"), delta(0, "va_ack>Here")}) {
        for (auto& e : mapper.map_line(line)) seen.push_back(e);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], commentary("Reading the tests.", "text", true));
    const json::Value rest = run({block_stop(0),
                                  assistant("m1", json::Value::array({thinking_item("Checking the parser first."),
                                                                      text_item("<ondova_ack>Reading the tests.</ondova_ack>Here is the fix.")})),
                                  result("<ondova_ack>Reading the tests.</ondova_ack>Here is the fix.")},
                                 &mapper);
    EXPECT_EQ(rest, json::Value::array({commentary("Checking the parser first.", "thinking"),
                                        text_event("Here is the fix.")}));
    EXPECT_EQ(mapper.final_text(), "Here is the fix.");
}

TEST(ClaudeEventMapper, WholeTurnsAsEventLists) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        json::Value expected;
    };
    const json::Value ls = {{"command", "ls"}};
    const std::vector<Case> cases = {
        {"thinking before the acknowledgement comes right after it",
         {assistant("m1", json::Value::array({thinking_item("Look at the file.")})),
          assistant("m2", json::Value::array({text_item("<ondova_ack>On it.</ondova_ack>Done.")})), result("Done.")},
         json::Value::array({commentary("On it.", "text", true), commentary("Look at the file.", "thinking"),
                             text_event("Done.")})},
        {"a tool call first closes the window without an acknowledgement",
         {assistant("m1", json::Value::array({thinking_item("Plan it.")})),
          assistant("m1", json::Value::array({tool_use("t1", "Bash", ls)})), tool_result("t1", "a\nb"),
          assistant("m2", json::Value::array({text_item("Fixed the import. Tests pass now.")})),
          result("Fixed the import. Tests pass now.")},
         json::Value::array({commentary("Plan it.", "thinking"), bash_event("t1", "running", "ls"),
                             bash_event("t1", "done", "ls", "a\nb"), commentary("Fixed the import.", "checkpoint_gate"),
                             text_event("Fixed the import. Tests pass now.")})},
        {"text before a tool call is a checkpoint",
         {assistant("m1", json::Value::array({text_item("<ondova_ack>Listing.</ondova_ack>Looking at the folder."),
                                              tool_use("t1", "Bash", ls)})),
          tool_result("t1", "x"), assistant("m2", json::Value::array({text_item("Two files.")})), result("Two files.")},
         json::Value::array({commentary("Listing.", "text", true), commentary("Looking at the folder.", "text"),
                             bash_event("t1", "running", "ls"), bash_event("t1", "done", "ls", "x"),
                             text_event("Two files.")})},
        {"no gate when the answer's first sentence is the acknowledgement",
         {assistant("m1", json::Value::array({text_item("<ondova_ack>Listing files.</ondova_ack>"),
                                              tool_use("t1", "Bash", ls)})),
          tool_result("t1", "x"), assistant("m2", json::Value::array({text_item("Listing files. Two of them.")})),
          result("Listing files. Two of them.")},
         json::Value::array({commentary("Listing files.", "text", true), bash_event("t1", "running", "ls"),
                             bash_event("t1", "done", "ls", "x"), text_event("Listing files. Two of them.")})},
        {"no tool, no gate",
         {assistant("m1", json::Value::array({text_item("Just an answer.")})), result("Just an answer.")},
         json::Value::array({text_event("Just an answer.")})},
        {"an error result: no gate, pending text still written",
         {assistant("m1", json::Value::array({tool_use("t1", "Bash", ls)})),
          assistant("m2", json::Value::array({text_item("Partial answer.")})), result("boom", true)},
         json::Value::array({bash_event("t1", "running", "ls"), text_event("Partial answer.")})},
        {"a denial of an unseen call is registered and reported once",
         {json::Value::parse(R"({"type":"result","is_error":true,"permission_denials":[
            {"tool_use_id":"t9","tool_name":"Write","tool_input":{"file_path":"/etc/x"}}]})").dump(),
          json::Value::parse(R"({"type":"result","is_error":true,"permission_denials":[{"tool_use_id":"t9"}]})").dump()},
         json::Value::array({json::Value::parse(R"({"type":"tool","callId":"t9","tool":"Write","title":"/etc/x",
            "status":"denied","input":{"detail":"{\"file_path\":\"/etc/x\"}","summary":"/etc/x"}})")})},
        {"a refused tool result is denied, then not again from the result line",
         {assistant("m1", json::Value::array({tool_use("t1", "Bash", ls)})),
          tool_result("t1", "Claude requested permissions to use Bash, but you haven't granted it yet.", true),
          json::Value::parse(R"({"type":"result","is_error":true,"permission_denials":[{"tool_use_id":"t1"}]})").dump()},
         json::Value::array({bash_event("t1", "running", "ls"),
                             bash_event("t1", "denied", "ls",
                                        "Claude requested permissions to use Bash, but you haven't granted it yet.")})},
        {"a task-notification result changes nothing else",
         {assistant("m1", json::Value::array({text_item("Pending words.")})),
          R"({"type":"result","result":"ignored","origin":{"kind":"task-notification"}})"},
         json::Value::array({json::Value::parse(R"({"type":"notice","kind":"task","text":"Background task notification"})"),
                             text_event("Pending words.")})},
        {"mistyped members take their defaults; a line that is not UTF-8 is read lossily",
         {json::Value::parse(R"({"type":"assistant","message":{"id":5,"content":[{"type":"tool_use","id":7,"name":null,"input":"x"}]}})").dump(),
          std::string(R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"caf)") + "\xff" + R"(e"}]}})",
          R"({"type":"result","is_error":"yes","result":5})"},
         json::Value::array({json::Value::parse(R"({"type":"tool","callId":"tool","tool":"tool","title":"tool","status":"running",
                                "input":{"detail":"\"x\""}})"),
                             commentary("caf\ufffde", "checkpoint_gate"), text_event("caf\ufffde")})},
        {"lines that are not JSON, too deep, or of other types give nothing",
         {"not json", std::string(200, '[') + std::string(200, ']'), R"({"type":"other"})", R"({"type":5})", "[]"},
         json::Value::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.lines), c.expected);
    }
}

TEST(ClaudeEventMapper, SubagentsCarryTheirParentAndLabel) {
    const json::Value events = run({
        assistant("m1", json::Value::array({tool_use("task1", "Task", {{"description", "Survey the repo"}}),
                                            tool_use("task2", "Task", {{"subagent_type", "Explore"}}),
                                            tool_use("task3", "Agent", json::Value::object())})),
        assistant("s1", json::Value::array({text_item("Found three modules."), tool_use("r1", "Read", {{"file_path", "a.c"}})}), "task1"),
        tool_result("r1", "int x;", false, "task1"),
        assistant("s2", json::Value::array({text_item("Explored.")}), "task2"),
        assistant("s3", json::Value::array({text_item("Agent done.")}), "task3"),
    });
    std::vector<json::Value> subagent_texts;
    for (const auto& e : events)
        if (e["tool"] == "Subagent") subagent_texts.push_back(e);
    ASSERT_EQ(subagent_texts.size(), 3u);
    EXPECT_EQ(subagent_texts[0]["callId"], "task1.message.1");
    EXPECT_EQ(subagent_texts[0]["status"], "done");
    EXPECT_EQ(subagent_texts[0]["output"], "Found three modules.");
    EXPECT_EQ(subagent_texts[0]["parentToolUseId"], "task1");
    EXPECT_EQ(subagent_texts[0]["subagent"], "Survey the repo");
    EXPECT_EQ(subagent_texts[1]["callId"], "task2.message.2");
    EXPECT_EQ(subagent_texts[1]["subagent"], "Explore");
    EXPECT_EQ(subagent_texts[2]["subagent"], "Subagent");
    // The sub-agent's own tool call and its result carry the parent too.
    const auto read = std::find_if(events.begin(), events.end(),
                                   [](const json::Value& e) { return e["callId"] == "r1" && e["status"] == "done"; });
    ASSERT_NE(read, events.end());
    EXPECT_EQ((*read)["parentToolUseId"], "task1");
    EXPECT_EQ((*read)["title"], "a.c");
    // Sub-agent text never becomes reply text or commentary.
    for (const auto& e : events) EXPECT_NE(e["type"], "text");
}

TEST(ClaudeEventMapper, ToolTitles) {
    const std::vector<std::tuple<std::string, json::Value, std::string>> cases = {
        {"TodoWrite", {{"todos", json::Value::array()}}, "Update the to-do list"},
        {"Bash", json::Value::object(), "Bash"},
        {"Bash", {{"command", "make\ntest"}}, "make"},
        {"Grep", {{"pattern", "TODO"}}, "TODO"},
        {"WebFetch", {{"url", "https://example.org"}}, "https://example.org"},
        {"mcp__x__y", {{"file_path", "f.txt"}}, "f.txt"},
        {"mcp__x__y", {{"other", 1}}, "mcp__x__y"},
        {"Read", {{"file_path", std::string(300, 'p')}}, std::string(200, 'p')},
    };
    for (const auto& [name, input, title] : cases) {
        SCOPED_TRACE(name + " " + input.dump());
        const json::Value events = run({assistant("m1", json::Value::array({tool_use("t1", name, input)}))});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["title"], title);
    }
    // A result for a call never seen.
    const json::Value unseen = run({tool_result("zz", "out")});
    EXPECT_EQ(unseen, json::Value::array({json::Value::parse(
                          R"({"type":"tool","callId":"zz","tool":"tool","title":"Tool","status":"done","output":"out"})")}));
}

TEST(ClaudeEventMapper, SystemLinesBecomeNotices) {
    struct Case {
        std::string line;
        std::string kind;
        std::string text;
        json::Value detail;
    };
    const std::vector<Case> cases = {
        {R"({"type":"system","subtype":"init","model":" claude-x ","claude_code_version":"2.1","permissionMode":"default"})",
         "connected", "Connected to Claude Code \u00b7 claude-x",
         {{"model", "claude-x"}, {"claudeCodeVersion", "2.1"}, {"permissionMode", "default"}}},
        {R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":1500,"error_status":529,"error":"overloaded_error"})",
         "api_retry", "API retry 2 of 10 in 1.5s (529 overloaded_error)",
         {{"attempt", 2}, {"maxRetries", 10}, {"retryDelayMs", 1500}, {"errorStatus", 529}, {"error", "overloaded_error"}}},
        {R"({"type":"system","subtype":"api_retry","attempt":1,"error_status":500})", "api_retry", "API retry 1 (500)",
         {{"attempt", 1}, {"errorStatus", 500}}},
        {R"({"type":"system","subtype":"api_retry","attempt":-1,"error":"x"})", "api_retry", "API retry (x)",
         {{"attempt", -1}, {"error", "x"}}},
        {R"({"type":"system","subtype":"task_started","description":"","task_id":"k1"})", "task", "Task started",
         {{"taskId", "k1"}}},
        {R"({"type":"system","subtype":"task_progress","description":"Build","last_tool_name":"Bash"})", "task",
         "Task progress: Build \u00b7 Bash", {{"lastToolName", "Bash"}}},
        {R"({"type":"system","subtype":"task_notification","status":"","summary":"half way"})", "task",
         "Task update: half way", json::Value::object()},
        {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":12000}})",
         "context_compacted", "Context compacted (auto, 12000 tokens before)", {{"trigger", "auto"}, {"preTokens", 12000}}},
        {R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":7}})", "context_compacted",
         "Context compacted (7 tokens before)", {{"preTokens", 7}}},
        {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual"}})", "context_compacted",
         "Context compacted (manual)", {{"trigger", "manual"}}},
        {R"({"type":"system","subtype":"compact_boundary"})", "context_compacted", "Context compacted", json::Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const json::Value events = run({c.line});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["kind"], c.kind);
        EXPECT_EQ(events[0]["text"], c.text);
        if (c.detail.is_object() && !c.detail.empty()) {
            EXPECT_EQ(events[0]["detail"], c.detail);
        } else {
            EXPECT_FALSE(events[0].contains("detail"));
        }
    }
    // A second init gives no second notice; unknown subtypes give none.
    const std::string init = R"({"type":"system","subtype":"init"})";
    EXPECT_EQ(run({init, init, R"({"type":"system","subtype":"hook"})"}),
              json::Value::array({json::Value::parse(R"({"type":"notice","kind":"connected","text":"Connected to Claude Code"})")}));
}

// Regression: reply text, checkpoints and the final answer used to leave the
// mapper as the agent wrote them, so a key the agent printed was stored in
// clear in the turn's events and its final text.
TEST(ClaudeEventMapper, ReplyTextCheckpointsAndFinalTextAreRedacted) {
    TurnMapper mapper(false, "turn-1");
    const std::string key = "sk-abcdefghijklmnopqrstuvwx";
    const json::Value events =
        run({assistant("m1", json::Value::array({text_item("Using " + key + " now."), tool_use("t1", "Bash", {{"command", "ls"}})})),
             assistant("m2", json::Value::array({text_item("The key was " + key + ".")})), result("The key was " + key + ".")},
            &mapper);
    for (const auto& e : events) EXPECT_EQ(e.dump().find(key), std::string::npos) << e.dump();
    EXPECT_EQ(events.front(), commentary("Using [REDACTED] now.", "text"));
    EXPECT_EQ(events.back(), text_event("The key was [REDACTED]."));
    EXPECT_EQ(mapper.final_text(), "The key was [REDACTED].");

    // Only the result line (no text event) and only the parser's capture.
    TurnMapper from_result(false, "turn-2");
    (void)run({result("token=abc123")}, &from_result);
    EXPECT_EQ(from_result.final_text(), "token=[REDACTED]");
}

TEST(ClaudeEventMapper, AcknowledgementThatBreaksTheRules) {
    // Too long: not shown; as a checkpoint the block is dropped, as reply text
    // it loses its markers.
    const std::string bad = "<ondova_ack>" + std::string(201, 'a') + "</ondova_ack>";
    const json::Value events = run({assistant("m1", json::Value::array({text_item(bad + "Checking."), tool_use("t1", "Bash", {{"command", "ls"}})})),
                                    assistant("m2", json::Value::array({text_item(bad + "Answer.")})), result("x")});
    for (const auto& e : events) {
        EXPECT_NE(e.value("ack", false), true);
        if (e["type"] == "text") EXPECT_EQ(e["text"], std::string(201, 'a') + "Answer.");
    }
}

}  // namespace claude_mapper_test
}  // namespace talix::runtime_agents::runner
