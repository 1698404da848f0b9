#include "ruvek/mcp/executor.h"
#include "support/build_tree.h"

#include <gtest/gtest.h>

namespace talix::ruvek::mcp {
namespace executor_test {

using json::Value;

types::RuvekMcpServer python_server(std::vector<std::string> extra = {}) {
    types::RuvekMcpServer server;
    server.server_id = "server-x";
    server.name = "test";
    server.transport = "stdio";
    server.command = "python3";
    server.args = {talix::test::in_source_tree(TALIX_MCP_TEST_SERVER)};
    server.args.insert(server.args.end(), extra.begin(), extra.end());
    server.enabled = true;
    return server;
}

TEST(McpExecutor, ApprovedCallsBecomeExecutionsWithTheirReceipt) {
    struct Case {
        const char* remote;
        const char* summary;
        bool ok;
        const char* outcome;
    };
    const Case cases[] = {
        {"echo", "Ruvek completed an explicitly approved MCP tool call", true, "completed"},
        {"fail", "Approved MCP tool returned an error result", false, "server_error"},
    };
    const Value arguments = Value::parse(R"({"text":"hi"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        const auto execution = execute_mcp_tool("mcp.server-x.tool", python_server(), c.remote, arguments, {});
        ASSERT_TRUE(execution) << execution.error();
        EXPECT_EQ(execution->summary, c.summary);
        EXPECT_EQ(execution->output["ok"], c.ok);
        EXPECT_EQ(execution->output["isError"], !c.ok);
        EXPECT_EQ(execution->output["serverId"], "server-x");
        EXPECT_EQ(execution->output["tool"], c.remote);
        EXPECT_TRUE(execution->output["content"].is_array());
        EXPECT_EQ(execution->provider_result, execution->output);
        Value receipt = Value::object();
        receipt["toolId"] = "mcp.server-x.tool";
        receipt["serverId"] = "server-x";
        receipt["remoteTool"] = c.remote;
        receipt["argumentHash"] = tool_runtime::argument_hash(arguments);
        receipt["outcome"] = c.outcome;
        receipt["approvalRequired"] = true;
        EXPECT_EQ(execution->proof, receipt);
    }
}

TEST(McpExecutor, CallThatCannotCompleteIsAnErrorAndItsRecordSaysSo) {
    const auto failed = execute_mcp_tool("mcp.server-x.tool", python_server({"--mode", "exit-on-call"}), "echo",
                                         Value::object(), {{"MCP_TEST_TOKEN", "hunter2-violet"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "MCP server closed its output unexpectedly: server gave up holding [redacted]");

    const auto record =
        mcp_unavailable_execution("mcp.server-x.tool", "server-x", "echo", Value::object(), failed.error());
    EXPECT_EQ(record.summary, "Approved MCP tool failed because its server became unavailable");
    EXPECT_EQ(record.output, Value::parse(R"({"ok":false,"serverId":"server-x","tool":"echo","isError":true,)"
                                          R"("error":"MCP server closed its output unexpectedly: server gave up holding [redacted]"})"));
    EXPECT_EQ(record.provider_result, record.output);
    EXPECT_EQ(record.proof["outcome"], "server_unavailable");
    EXPECT_EQ(record.proof["argumentHash"], tool_runtime::argument_hash(Value::object()));
}

}  // namespace executor_test
}  // namespace talix::ruvek::mcp
