// MCP over a child's standard streams, against the real Python server next to
// this file.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ruvek/mcp/permit.h"
#include "ruvek/mcp/session.h"
#include "ruvek/mcp/tools.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::mcp {
namespace stdio_test {

using json::Value;

constexpr const char* TOKEN = "hunter2-violet";

types::RuvekMcpServer stdio_server(std::vector<std::string> extra = {}) {
    types::RuvekMcpServer server;
    server.server_id = "server-1";
    server.name = "test";
    server.transport = "stdio";
    server.command = "  python3 ";
    server.args = {talix::test::in_source_tree(TALIX_MCP_TEST_SERVER)};
    server.args.insert(server.args.end(), extra.begin(), extra.end());
    server.enabled = true;
    return server;
}

McpEnvironment token_env() { return {{"MCP_TEST_TOKEN", TOKEN}}; }

std::vector<std::string> names(const std::vector<McpDiscoveredTool>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools) out.push_back(tool.name);
    return out;
}

std::size_t active_count() {
    return active_mcp_calls().with_locked_ignoring_poison([](std::size_t& count) { return count; });
}

class McpStdio : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("mcp-stdio");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
    }
    void TearDown() override { EXPECT_EQ(active_count(), 0u); }
    std::string path(const char* name) const { return m_dir->path() / name; }
    std::optional<test::TempDir> m_dir;
};

TEST_F(McpStdio, HandshakeDiscoveryAndCallsAgainstARealServer) {
    const std::string log = path("received.jsonl");
    const auto tools = discover_mcp_tools(stdio_server({"--log", log}), token_env());
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(names(*tools), (std::vector<std::string>{"echo", "fail", "env", "secret"}));
    EXPECT_EQ((*tools)[0].description, "Echoes its arguments");
    EXPECT_EQ((*tools)[0].input_schema,
              Value::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"));

    // The exact frames the server read: compact, members in byte order.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"TALIX OS Ruvek","version":"0.2.50"},"protocolVersion":"2025-03-26"}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");

    const auto echoed = call_mcp_tool(stdio_server(), token_env(), "echo", Value::parse(R"({"text":"hi"})"));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_FALSE(echoed->is_error);
    EXPECT_EQ(echoed->content, Value::parse(R"([{"type":"text","text":"{\"text\": \"hi\"}"}])"));

    const auto failed = call_mcp_tool(stdio_server(), {}, "fail", Value::object());
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_TRUE(failed->is_error);

    const auto empty = call_mcp_tool(stdio_server(), {}, "no-content", Value::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->content.is_null());
    EXPECT_FALSE(empty->is_error);
}

TEST_F(McpStdio, ServerGetsACleanEnvironmentWithItsOwnVariables) {
    const auto env = call_mcp_tool(stdio_server(), {{"EXTRA_SETTING", "on"}}, "env", Value::object());
    ASSERT_TRUE(env) << env.error();
    // "isError" as the text "true" is no verdict.
    EXPECT_FALSE(env->is_error);
    const auto has = [&](const char* name) {
        for (const auto& entry : env->content)
            if (entry == name) return true;
        return false;
    };
    EXPECT_TRUE(has("PATH"));
    EXPECT_TRUE(has("EXTRA_SETTING"));
    EXPECT_FALSE(has("HOME"));
}

TEST_F(McpStdio, SecretsOfTheServerEnvironmentAreRedactedEverywhere) {
    const auto tools = discover_mcp_tools(stdio_server(), token_env());
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ((*tools)[3].description, "Shows the token [redacted]");
    EXPECT_EQ((*tools)[3].input_schema, Value::parse(R"({"type":"object","properties":{"[redacted]":{}}})"));

    const auto content = call_mcp_tool(stdio_server(), token_env(), "secret", Value::object());
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->content, Value::parse(R"({"text":"the token is [redacted]","[redacted]":"as a key"})"));

    const auto error = call_mcp_tool(stdio_server(), token_env(), "secret", Value::parse(R"({"as_error":true})"));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "MCP server error -32001: token [redacted] refused");
}

TEST_F(McpStdio, ToolNameCarryingASecretFailsTheWholeDiscovery) {
    const std::string file = path("tools.json");
    std::ofstream(file) << R"([{"name":"fine"},{"name":"use-hunter2-violet-now"}])";
    const auto tools = discover_mcp_tools(stdio_server({"--tools", file}), token_env());
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), "MCP server returned a tool name containing protected environment data");
    // An empty value is never a secret.
    const auto accepted = discover_mcp_tools(stdio_server({"--tools", file}), {{"MCP_TEST_TOKEN", ""}});
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(names(*accepted), (std::vector<std::string>{"fine", "use-hunter2-violet-now"}));
}

TEST_F(McpStdio, ToolListOf500IsAcceptedAnd501Refused) {
    for (const std::size_t count : {std::size_t{500}, std::size_t{501}}) {
        SCOPED_TRACE(count);
        Value list = Value::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back(Value{{"name", "t" + std::to_string(i)}});
        // One bad entry at the end: an oversized list fails before entries are read.
        if (count == 501) list.back()["name"] = "";
        const std::string file = path("many.json");
        std::ofstream(file, std::ios::trunc) << list.dump();
        const auto tools = discover_mcp_tools(stdio_server({"--tools", file}), {});
        if (count == 500) {
            ASSERT_TRUE(tools) << tools.error();
            EXPECT_EQ(tools->size(), 500u);
        } else {
            ASSERT_FALSE(tools);
            EXPECT_EQ(tools.error(), "MCP server advertised more than 500 tools");
        }
    }
}

TEST_F(McpStdio, FaultyServersEndTheOperationWithTheirSentence) {
    struct Case {
        const char* mode;
        const char* tool;
        std::string error;
    };
    const Case cases[] = {
        {"banner", "echo", "MCP server returned malformed JSON-RPC output"},
        {"no-protocol", "echo", "MCP initialize response omitted protocolVersion"},
        {"error-null", "echo", "MCP server error -1: unknown MCP error"},
        {"normal", "nope", "MCP server error -32602: Unknown tool nope"},
        // The server's last words are redacted with its own secret values.
        {"exit-on-call", "echo",
         "MCP server closed its output unexpectedly: server gave up holding [redacted]"},
        {"invalid-utf8", "echo", "MCP server closed its output unexpectedly: no safe stderr detail"},
        {"oversize-line", "echo", "MCP server output line exceeds the 512 KiB safety cap"},
        {"endless-line", "echo", "MCP server output line exceeds the 512 KiB safety cap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto outcome = call_mcp_tool(stdio_server({"--mode", c.mode}), token_env(), c.tool, Value::object());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
    }
}

TEST_F(McpStdio, NoiseBetweenRepliesIsSkipped) {
    const auto tools = discover_mcp_tools(stdio_server({"--mode", "noise"}), {});
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(tools->size(), 4u);
}

// This process's resident memory in KiB ("VmRSS", or "VmHWM": the peak
// since the last reset_peak_rss).
std::size_t status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoul(line.substr(key.size() + 1));
    return 0;
}

bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Regression: the line queue's cap counted only line contents, so a server
// printing blank lines grew the program by hundreds of megabytes in seconds.
// 16 MiB of blank lines after the handshake leave the peak within 8 MB, and
// the session still answers afterwards.
TEST_F(McpStdio, BlankLineFloodStaysWithinTheBound) {
    constexpr std::size_t LIMIT_KIB = 8 * 1024;
    const std::string done = path("flood-done");
    auto session = McpSession::connect(stdio_server({"--mode", "blank-flood", "--flood-done", done}), {});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(reset_peak_rss());
    const std::size_t before = status_kib("VmRSS");
    ASSERT_TRUE(session->initialize());
    // Until the server has written the whole flood, or our memory has grown
    // past the bound (the fault: nothing would stop it).
    while (!std::filesystem::exists(done) && status_kib("VmRSS") < before + LIMIT_KIB)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto listed = session->request("tools/list", Value::object());
    const std::size_t peak = status_kib("VmHWM");
    EXPECT_LT(peak, before + LIMIT_KIB) << "peak " << peak << " KiB from " << before << " KiB";
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->contains("tools"));
}

TEST_F(McpStdio, SilentServerTimesOutNamingTheMethod) {
    const auto outcome = call_mcp_tool(stdio_server({"--mode", "hang"}), {}, "echo", Value::object());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "MCP server timed out while handling tools/call");
}

TEST_F(McpStdio, TextualIdNeverMatchesOverStdio) {
    const auto outcome = discover_mcp_tools(stdio_server({"--mode", "textual-id"}), {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "MCP server timed out while handling initialize");
}

TEST_F(McpStdio, StderrDetailIsCappedAt16KiB) {
    const auto outcome = discover_mcp_tools(stdio_server({"--mode", "stderr-flood"}), {});
    ASSERT_FALSE(outcome);
    const std::string prefix = "MCP server closed its output unexpectedly: ";
    std::string expected = prefix;
    for (std::size_t i = 0; i < 16384 / 5; ++i) expected += "word ";
    expected += "word";
    EXPECT_EQ(outcome.error(), expected);
}

TEST_F(McpStdio, ConfigurationErrorsComeBeforeAnythingStarts) {
    const std::string pid_file = path("pid");
    struct Case {
        const char* name;
        std::function<void(types::RuvekMcpServer&)> edit;
        McpEnvironment env;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"disabled", [](auto& s) { s.enabled = false; }, {}, "MCP server is disabled"},
        {"transport in capitals", [](auto& s) { s.transport = "STDIO"; }, {},
         "MCP server transport must be stdio or http"},
        {"transport with a space", [](auto& s) { s.transport = "stdio "; }, {},
         "MCP server transport must be stdio or http"},
        {"no command", [](auto& s) { s.command.reset(); }, {}, "stdio MCP server requires a command"},
        {"blank command", [](auto& s) { s.command = " \t"; }, {}, "stdio MCP server requires a command"},
        {"hyphen in a name", [](auto&) {}, {{"BAD-NAME", "x"}},
         "MCP environment names may use only letters, numbers, and underscores"},
        {"empty name", [](auto&) {}, {{"", "x"}},
         "MCP environment names may use only letters, numbers, and underscores"},
        {"name of 129 bytes", [](auto&) {}, {{std::string(129, 'A'), "x"}},
         "MCP environment names may use only letters, numbers, and underscores"},
        {"missing program", [](auto& s) { s.command = "/nonexistent/mcp-server"; }, {},
         "MCP server failed to start: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = stdio_server({"--pid-file", pid_file});
        c.edit(server);
        const auto tools = discover_mcp_tools(server, c.env);
        ASSERT_FALSE(tools);
        EXPECT_EQ(tools.error(), c.error);
        EXPECT_FALSE(std::filesystem::exists(pid_file));
    }
    const std::string longest = std::string(64, 'A') + std::string(32, '9') + std::string(32, '_');
    const auto accepted = discover_mcp_tools(stdio_server(), {{longest, "x"}});
    EXPECT_TRUE(accepted) << accepted.error();
}

// Whether a process is gone (or only a zombie waiting to be reaped).
bool process_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!stat) return true;
    std::string content = ::talix::test::stream_text(stat);
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

TEST_F(McpStdio, StopTakesDownWhatALauncherLeftInItsGroup) {
    const std::string pid_file = path("leftover.pid");
    types::RuvekMcpServer server = stdio_server();
    server.command = "/bin/sh";
    server.args = {"-c", "sleep 300 & echo $! > \"$0\"; exec python3 \"$1\"", pid_file,
                   talix::test::in_source_tree(TALIX_MCP_TEST_SERVER)};
    const auto tools = discover_mcp_tools(server, {});
    ASSERT_TRUE(tools) << tools.error();
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    // SIGKILL was sent before discovery returned; allow the kernel to finish
    // the delivery.
    for (int i = 0; i < 500 && !process_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_ended(pid));
}

TEST_F(McpStdio, SessionDropStopsAServerThatIgnoresEndOfInput) {
    const std::string pid_file = path("server.pid");
    std::string pid;
    {
        auto session = McpSession::connect(stdio_server({"--mode", "deaf", "--pid-file", pid_file}), {});
        ASSERT_TRUE(session) << session.error();
        ASSERT_TRUE(session->initialize());
        std::ifstream(pid_file) >> pid;
        ASSERT_FALSE(pid.empty());
    }
    EXPECT_TRUE(process_ended(pid));
}

}  // namespace stdio_test
}  // namespace talix::ruvek::mcp

namespace talix::ruvek::mcp {
namespace stdio_test {

TEST_F(McpStdio, ExitedServerWhoseOutputStaysOpenIsReportedAsCrashed) {
    // The leader exits at once; a process it left in its group holds the
    // pipes open, so only the deadline check sees the exit. The shell gives
    // a background command /dev/null as its input before any redirection,
    // so the holder takes the pipe through a saved descriptor; otherwise
    // the request's write races the leader's exit into a broken pipe.
    const std::string pid_file = path("holder.pid");
    types::RuvekMcpServer server = stdio_server();
    server.command = "/bin/sh";
    server.args = {"-c", "exec 3<&0; sleep 300 <&3 3<&- & echo $! > \"$0\"; exit 3", pid_file};
    const auto tools = discover_mcp_tools(server, {});
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), "MCP server crashed before replying (exit code 3): no safe stderr detail");
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    for (int i = 0; i < 500 && !process_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_ended(pid));
}

}  // namespace stdio_test
}  // namespace talix::ruvek::mcp
