// The stream parser's three dialects, fed the line shapes the tools print.
#include "velmarr/backends/stream_parser.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talix::velmarr {
namespace stream_parser_test {

// Events of the lines as one compact JSON text each, "-" for a line with no
// result, "[]" for a result without events.
std::vector<std::string> run(StreamParser& parser, const std::vector<std::string>& lines,
                             std::vector<std::optional<std::string>>* ids = nullptr) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        auto parsed = parser.parse_line(line);
        if (!parsed) {
            out.push_back("-");
            if (ids) ids->push_back(std::nullopt);
            continue;
        }
        if (ids) ids->push_back(parsed->native_session_id);
        if (parsed->events.empty()) out.push_back("[]");
        for (const json::Value& event : parsed->events) out.push_back(event.dump());
    }
    return out;
}

struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
};

void check(RuntimeKind kind, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamParser parser(kind, "fallback-id", std::nullopt);
        EXPECT_EQ(run(parser, c.lines), c.events);
    }
}

TEST(CodexStream, ItemsBecomeEvents) {
    check(RuntimeKind::Codex, {
        {"not json", {"Reconnecting... 1/5", ""}, {"-", "-"}},
        {"no string type", {R"({"type":3,"thread_id":"t"})"}, {"-"}},
        {"usage and unknown types", {R"({"type":"turn.completed","usage":{"input_tokens":5}})"}, {"[]"}},
        {"completed without item", {R"({"type":"item.completed","thread_id":"t"})"}, {"-"}},
        {"error advisory dropped",
         {R"({"type":"item.completed","item":{"type":"error","message":"Skill descriptions were shortened to fit the budget"}})"},
         {"[]"}},
        {"error item",
         {R"({"type":"item.completed","item":{"id":"e1","type":"error","message":"model metadata for gpt-x not found"}})"},
         {R"({"callId":"e1","kind":"tool_call","output":"model metadata for gpt-x not found","status":"error","title":"Codex runtime error","tool":"runtime"})"}},
        {"command started then completed",
         {R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})",
          R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","exit_code":2}})"},
         {R"({"command":"ls","exitCode":null,"kind":"command","output":"Running…"})",
          R"({"command":"ls","exitCode":2,"kind":"command","output":""})"}},
        {"aggregated output wins",
         {R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":" a\n","output":"b"}})"},
         {R"({"command":"command","exitCode":null,"kind":"command","output":"a"})"}},
        {"reasoning text, summary, fallback",
         {R"({"type":"item.completed","item":{"type":"reasoning","text":"**Plan**","summary":"no"}})",
          R"({"type":"item.completed","item":{"type":"reasoning","summary":"sum"}})",
          R"({"type":"item.completed","item":{"type":"reasoning","text":7,"summary":"sum"}})"},
         {R"({"kind":"thinking","label":"**Plan**"})", R"({"kind":"thinking","label":"sum"})",
          R"({"kind":"thinking","label":"Reasoning through the change"})"}},
        {"started reasoning and message are tool calls",
         {R"({"type":"item.started","item":{"type":"reasoning"}})",
          R"({"type":"item.started","item":{"id":"m","type":"agent_message"}})"},
         {R"({"callId":"codex-tool","kind":"tool_call","output":null,"status":"running","title":"reasoning","tool":"reasoning"})",
          R"({"callId":"m","kind":"tool_call","output":null,"status":"running","title":"agent message","tool":"agent_message"})"}},
        {"agent message",
         {R"({"type":"item.completed","item":{"type":"agent_message","text":"Done."}})",
          R"({"type":"item.completed","item":{"type":"agent_message"}})"},
         {R"({"kind":"assistant_text","messageId":"codex-message","streaming":false,"text":"Done."})", "[]"}},
        {"other item completed",
         {R"({"type":"item.completed","item":{"type":"web_search","query":"q"}})",
          R"({"type":"item.completed","item":{"id":"x"}})"},
         {R"({"callId":"codex-tool","kind":"tool_call","output":"{\"query\":\"q\",\"type\":\"web_search\"}","status":"done","title":"web search","tool":"web_search"})",
          R"({"callId":"x","kind":"tool_call","output":"{\"id\":\"x\"}","status":"done","title":"activity","tool":"activity"})"}},
        {"file change with given diff and no project folder",
         {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"a.txt","diff":"--- a\n+++ b\n-old\n+new"},{"path":"b.txt"}]}})"},
         {R"({"additions":1,"deletions":1,"file":"a.txt","kind":"diff","unified":"--- a\n+++ b\n-old\n+new"})",
          R"({"callId":"f","kind":"tool_call","status":"done","title":"Edited files","tool":"edit"})"}},
    });
}

TEST(CodexStream, FailuresAndSessionIds) {
    StreamParser parser(RuntimeKind::Codex, "s", std::nullopt);
    std::vector<std::optional<std::string>> ids;
    run(parser,
        {R"({"type":"thread.started","thread_id":"019a-thread"})",
         R"({"type":"x","thread_id":7,"session_id":"ignored"})",
         R"({"type":"session_meta","payload":{"id":"meta-id"}})",
         R"({"type":"session_meta","thread_id":5,"payload":{"id":"meta-id"}})",
         R"({"type":"error","message":"stream disconnected; token=abc123"})"},
        &ids);
    EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"019a-thread", std::nullopt, "meta-id", "meta-id", std::nullopt}));
    ASSERT_TRUE(parser.runtime_error().has_value());
    // The value of a key word runs to the next white space.
    EXPECT_EQ(*parser.runtime_error(), R"({"message":"stream disconnected; [REDACTED])");
    run(parser, {R"({"type":"turn.failed","error":{"message":"quota"}})"});
    EXPECT_EQ(*parser.runtime_error(), R"({"error":{"message":"quota"},"type":"turn.failed"})");
}

class CodexFileChanges : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("velmarr-parser");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path().string();
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(m_dir->path() / name, std::ios::binary) << text;
    }
    static std::string change(std::string_view phase, std::string_view path) {
        return std::string(R"({"type":"item.)") + std::string(phase) +
               R"(","item":{"id":"f","type":"file_change","changes":[{"path":")" + std::string(path) + R"("}]}})";
    }

    std::optional<test::TempDir> m_dir;
    std::string m_root;
};

TEST_F(CodexFileChanges, DiffAgainstTheSnapshotTakenAtStart) {
    write("a.txt", "a\nb\nc\n");
    StreamParser parser(RuntimeKind::Codex, "s", m_root);
    auto started = run(parser, {change("started", "a.txt")});
    EXPECT_EQ(started, std::vector<std::string>{
                           R"({"callId":"f","kind":"tool_call","status":"running","title":"Editing files","tool":"edit"})"});
    write("a.txt", "a\nx\nc\n");
    write("new.txt", "x");
    auto completed = run(parser, {change("completed", "a.txt"), change("completed", "new.txt")});
    EXPECT_EQ(completed, (std::vector<std::string>{
                             R"({"additions":1,"deletions":1,"file":"a.txt","kind":"diff","unified":"@@ -2,1 +2,1 @@\n-b\n+x"})",
                             R"({"callId":"f","kind":"tool_call","status":"done","title":"Edited files","tool":"edit"})",
                             R"({"additions":1,"deletions":0,"file":"new.txt","kind":"diff","unified":"@@ -1,0 +1,1 @@\n+x"})",
                             R"({"callId":"f","kind":"tool_call","status":"done","title":"Edited files","tool":"edit"})"}));

    // Unchanged since its snapshot: no diff.
    run(parser, {change("started", "a.txt")});
    EXPECT_EQ(run(parser, {change("completed", "a.txt")}),
              std::vector<std::string>{
                  R"({"callId":"f","kind":"tool_call","status":"done","title":"Edited files","tool":"edit"})"});
}

TEST_F(CodexFileChanges, ProjectFilesStayInsideTheFolder) {
    write("inside.txt", "ok");
    auto outside = test::TempDir::create("velmarr-outside");
    ASSERT_TRUE(outside.has_value()) << outside.error();
    std::ofstream(outside->path() / "secret.txt") << "outside";
    std::filesystem::create_symlink(outside->path() / "secret.txt", m_dir->path() / "link.txt");
    std::filesystem::create_symlink(outside->path(), m_dir->path() / "linkdir");
    std::filesystem::create_directory(m_dir->path() / "sub");
    write("bad.txt", "\xff\xfe");
    write("big.txt", std::string(2 * 1024 * 1024 + 1, 'a'));
    write("max.txt", std::string(2 * 1024 * 1024, 'a'));

    struct Row {
        std::string file;
        std::optional<std::string> text;
    };
    const std::vector<Row> rows = {
        {"inside.txt", "ok"},
        {"sub/../inside.txt", "ok"},
        {(m_dir->path() / "inside.txt").string(), "ok"},
        {"link.txt", std::nullopt},
        {"linkdir/secret.txt", std::nullopt},
        {"../" + outside->path().filename().string() + "/secret.txt", std::nullopt},
        {(outside->path() / "secret.txt").string(), std::nullopt},
        {"sub/..", std::nullopt},
        {"bad.txt", std::nullopt},
        {"big.txt", std::nullopt},
        {"missing.txt", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(read_project_text(m_root, row.file), row.text);
    }
    EXPECT_EQ(read_project_text(m_root, "max.txt")->size(), 2u * 1024 * 1024);

    // A project folder reached through a link still holds its files.
    const auto via_link = outside->path() / "project-link";
    std::filesystem::create_directory_symlink(m_dir->path(), via_link);
    EXPECT_EQ(read_project_text(via_link.string(), "inside.txt"), "ok");
}

TEST(DiffForFile, OneHunkWithoutContext) {
    struct Row {
        std::string previous;
        std::string current;
        std::string unified;
    };
    const std::vector<Row> rows = {
        {"a\nb\nc", "a\nx\nc", "@@ -2,1 +2,1 @@\n-b\n+x"},
        {"", "x\n", "@@ -1,0 +1,1 @@\n+x"},
        {"a\n", "a", "@@ -2,0 +2,0 @@"},
        {"a\r\nb\r\n", "a\nb", "@@ -3,0 +3,0 @@"},
        {"a\nb", "", "@@ -1,2 +1,0 @@\n-a\n-b"},
        {"x\nx\nx", "x\nx", "@@ -3,1 +3,0 @@\n-x"},
        {"a\nb\nc\nd", "a\nd", "@@ -2,2 +2,0 @@\n-b\n-c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.previous + " -> " + row.current);
        EXPECT_EQ(diff_for_file(row.previous, row.current), row.unified);
    }
}

TEST(ClaudeStream, LinesBecomeEvents) {
    check(RuntimeKind::ClaudeCode, {
        {"other type", {R"({"type":"system","subtype":"init","session_id":"s"})"}, {"[]"}},
        {"assistant without message", {R"({"type":"assistant"})"}, {"-"}},
        {"message without partials",
         {R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hi"}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"Again"},{"type":"image"},{"type":"text"}]}})"},
         {R"({"kind":"assistant_text","messageId":"msg_1","streaming":false,"text":"Hi"})",
          R"({"kind":"assistant_text","messageId":"fallback-id","streaming":false,"text":"Again"})"}},
        {"partial messages, stop before the message",
         {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"Hel"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"lo"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
          R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hello"}]}})"},
         {R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":true,"text":"Hel"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":true,"text":"Hello"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":false,"text":"Hello"})", "[]"}},
        {"partial messages, message before the stop",
         {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":""}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hello"}}})",
          R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hello"}]}})",
          R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"late"}}})"},
         {"[]", R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":true,"text":"Hello"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":false,"text":"Hello"})", "[]", "[]"}},
        {"delta before any start, empty delta",
         {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"a"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":""}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"partial_json":"{"}}})",
          R"({"type":"stream_event"})"},
         {R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":true,"text":"a"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":true,"text":"a"})", "[]", "-"}},
        {"two streamed blocks then the whole message",
         {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"one"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
          R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"two"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})"},
         {R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":true,"text":"one"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-1","streaming":false,"text":"one"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-2","streaming":true,"text":"two"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-2","streaming":false,"text":"two"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-2","streaming":false,"text":"one"})",
          R"({"kind":"assistant_text","messageId":"claude-stream-2","streaming":false,"text":"two"})"}},
        {"tool requests",
         {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"description":"x"}},{"type":"tool_use","id":"t2","name":"bash","input":{"command":"ls -la"}}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t3","name":"edit","input":{"file_path":"/p/a.txt","old_string":"a\nb","new_string":"c\nd\ne"}}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"MultiEdit"},{"type":"tool_use","id":"t5","name":"Read","input":{"header":"Bearer abc"}}]}})"},
         {R"({"command":"{\"description\":\"x\"}","exitCode":null,"kind":"command","output":"Running…"})",
          R"({"command":"ls -la","exitCode":null,"kind":"command","output":"Running…"})",
          R"({"additions":3,"deletions":2,"file":"/p/a.txt","kind":"diff","unified":"-a\n-b\n+c\n+d\n+e"})",
          R"({"callId":"t3","detail":"{\"file_path\":\"/p/a.txt\",\"new_string\":\"c\\nd\\ne\",\"old_string\":\"a\\nb\"}","kind":"tool_call","status":"running","title":"Edit file","tool":"edit"})",
          R"({"callId":"claude-tool","detail":"","kind":"tool_call","status":"running","title":"MultiEdit tool","tool":"MultiEdit"})",
          R"({"callId":"t5","detail":"{\"header\":\"[REDACTED]","kind":"tool_call","status":"running","title":"Read tool","tool":"Read"})"}},
        {"tool results",
         {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"file list"},{"type":"text","text":"x"},{"type":"tool_result","is_error":true,"content":[{"type":"text","text":"boom"}]},{"type":"tool_result","tool_use_id":"t3"}]}})",
          R"({"type":"user","message":{"content":"plain"}})"},
         {R"({"callId":"t1","kind":"tool_call","output":"file list","status":"done","title":"Tool result","tool":"tool"})",
          R"({"callId":"claude-tool","kind":"tool_call","output":"[{\"text\":\"boom\",\"type\":\"text\"}]","status":"error","title":"Tool result","tool":"tool"})",
          R"({"callId":"t3","kind":"tool_call","output":"","status":"done","title":"Tool result","tool":"tool"})", "[]"}},
    });
}

TEST(ClaudeStream, ResultsSessionIdsAndCapturedText) {
    {
        StreamParser parser(RuntimeKind::ClaudeCode, "c", std::nullopt);
        std::vector<std::optional<std::string>> ids;
        run(parser,
            {R"({"type":"system","subtype":"init","session_id":"5f0c8a52-0000-4000-8000-000000000001"})",
             R"({"type":"assistant","session_id":"x"})", R"({"session_id":"y"})",
             R"({"type":"result","subtype":"success","result":"from result","session_id":7})"},
            &ids);
        EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"5f0c8a52-0000-4000-8000-000000000001", std::nullopt,
                                                                 std::nullopt, std::nullopt}));
        EXPECT_EQ(parser.final_text(), "from result") << "a result sets the text of a run without one";
        EXPECT_FALSE(parser.runtime_error().has_value());
    }
    {
        StreamParser parser(RuntimeKind::ClaudeCode, "c", std::nullopt);
        run(parser, {R"({"type":"assistant","message":{"content":[{"type":"text","text":"answer"}]}})",
                     R"({"type":"result","subtype":"success","result":"other"})", R"({"type":"result","is_error":true})"});
        EXPECT_EQ(parser.captured_text(), "answer");
        EXPECT_EQ(parser.runtime_error(), "runtime_error");
        run(parser, {R"({"type":"result","is_error":true,"subtype":"error_max_turns","result":"Bearer abc","errors":["x"]})"});
        EXPECT_EQ(parser.runtime_error(), R"(error_max_turns [REDACTED] ["x"])");
    }
    {
        StreamParser parser(RuntimeKind::ClaudeCode, "c", std::nullopt);
        run(parser, {R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n "}]}})"});
        EXPECT_EQ(parser.final_text(), std::nullopt);
        EXPECT_EQ(parser.captured_text(), std::nullopt);
    }
}

TEST(GrokStream, PlainLinesGrowOneMessage) {
    StreamParser parser(RuntimeKind::GrokCli, "g", std::nullopt);
    EXPECT_EQ(run(parser, {"   ", "one", "", "  two", "{\"type\":\"result\"}"}),
              (std::vector<std::string>{
                  "-", R"({"kind":"assistant_text","messageId":"grok-message","streaming":true,"text":"one"})", "-",
                  R"({"kind":"assistant_text","messageId":"grok-message","streaming":true,"text":"one\n  two"})",
                  R"({"kind":"assistant_text","messageId":"grok-message","streaming":true,"text":"one\n  two\n{\"type\":\"result\"}"})"}));
    EXPECT_EQ(parser.final_text(), "one\n  two\n{\"type\":\"result\"}");
}

}  // namespace stream_parser_test
}  // namespace talix::velmarr
