#include "ruvek/mcp/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "ruvek/mcp/permit.h"

namespace talix::ruvek::mcp {
namespace tools_test {

using json::Value;

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

Value entry_with_name(std::string name) {
    Value entry = Value::object();
    entry["name"] = std::move(name);
    entry["inputSchema"] = Value::parse(R"({"type":"object"})");
    return entry;
}

TEST(McpToolList, EntriesAreCheckedAndCutToSize) {
    // A schema of exactly 65536 bytes when written compactly.
    const std::string frame = R"({"type":"object","x":""})";
    Value limit_schema = Value::object();
    limit_schema["type"] = "object";
    limit_schema["x"] = std::string(MCP_TOOL_SCHEMA_MAX - frame.size(), 'q');
    Value over_schema = limit_schema;
    over_schema["x"] = std::string(MCP_TOOL_SCHEMA_MAX - frame.size() + 1, 'q');

    struct Case {
        std::string name;
        Value entry;
        std::string error;  // empty: accepted
        std::string tool_name = {};
        std::string description = {};
        std::string schema = {};
    };
    std::vector<Case> cases;
    cases.push_back({"trimmed name, default schema",
                     Value::parse(R"({"name":"  echo \n","description":"  Says it back  "})"),
                     "",
                     "echo",
                     "Says it back",
                     R"({"properties":{},"type":"object"})"});
    cases.push_back({"missing description", Value::parse(R"({"name":"a","inputSchema":{"type":"object"}})"), "", "a",
                     "Tool discovered from the configured MCP server", R"({"type":"object"})"});
    cases.push_back({"non-text description",
                     Value::parse(R"({"name":"a","description":5,"inputSchema":{"type":"object"}})"), "", "a",
                     "Tool discovered from the configured MCP server", R"({"type":"object"})"});
    {
        Value entry = entry_with_name("long");
        entry["description"] = repeat("é", 2000);
        cases.push_back({"description cut to 1200 characters", entry, "", "long", repeat("é", 1200),
                         R"({"type":"object"})"});
    }
    cases.push_back({"180 multi-byte characters", entry_with_name(repeat("ü", 180)), "", repeat("ü", 180),
                     "Tool discovered from the configured MCP server", R"({"type":"object"})"});
    cases.push_back({"181 characters", entry_with_name(repeat("a", 181)), "MCP tool name exceeds 180 characters"});
    cases.push_back({"no name", Value::parse(R"({"inputSchema":{"type":"object"}})"), "MCP tool has no name"});
    cases.push_back({"blank name", entry_with_name(" \t "), "MCP tool has no name"});
    cases.push_back({"name not a text", Value::parse(R"({"name":7})"), "MCP tool has no name"});
    cases.push_back({"entry not an object", Value::parse(R"("echo")"), "MCP tool has no name"});
    cases.push_back({"null schema", Value::parse(R"({"name":"n","inputSchema":null})"),
                     "MCP tool n has a non-object input schema"});
    cases.push_back({"type as an array", Value::parse(R"({"name":"n","inputSchema":{"type":["object","null"]}})"),
                     "MCP tool n has a non-object input schema"});
    cases.push_back({"schema without type", Value::parse(R"({"name":"n","inputSchema":{"properties":{}}})"),
                     "MCP tool n has a non-object input schema"});
    {
        Value entry = entry_with_name("big");
        entry["inputSchema"] = limit_schema;
        cases.push_back({"schema of 64 KiB", entry, "", "big", "Tool discovered from the configured MCP server",
                         json::write_compact(limit_schema).value()});
        entry["inputSchema"] = over_schema;
        cases.push_back({"schema one byte over 64 KiB", entry, "MCP tool big schema exceeds 64 KiB"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value list = Value::array();
        list.push_back(c.entry);
        const auto tools = parse_tool_list(list);
        if (!c.error.empty()) {
            ASSERT_FALSE(tools);
            EXPECT_EQ(tools.error(), c.error);
            continue;
        }
        ASSERT_TRUE(tools) << tools.error();
        ASSERT_EQ(tools->size(), 1u);
        EXPECT_EQ((*tools)[0].name, c.tool_name);
        EXPECT_EQ((*tools)[0].description, c.description);
        EXPECT_EQ(json::write_compact((*tools)[0].input_schema).value(), c.schema);
    }
}

TEST(McpToolList, FirstBadEntryFailsTheWholeList) {
    const auto tools = parse_tool_list(Value::parse(R"([{"name":"good"},{"name":""},{"name":7}])"));
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), "MCP tool has no name");
}

TEST(McpRedaction, TextsAndNamesAreRedactedAtEveryDepth) {
    const std::vector<std::string> secrets = {"hunter2-violet", "amber-lake"};
    const Value value = Value::parse(R"({
        "hunter2-violet": "first",
        "list": ["has amber-lake inside", 3, null, true, {"deep": "hunter2-violet"}],
        "plain": "nothing here",
        "zz-amber-lake": "second"
    })");
    const Value redacted = redact_mcp_json(value, secrets);
    EXPECT_EQ(redacted, Value::parse(R"({
        "[redacted]": "first",
        "list": ["has [redacted] inside", 3, null, true, {"deep": "[redacted]"}],
        "plain": "nothing here",
        "zz-[redacted]": "second"
    })"));
}

TEST(McpRedaction, KeysThatRedactAlikeCollapseLaterWinning) {
    const Value value = Value::parse(R"({"amber-lake": 1, "hunter2-violet": 2})");
    EXPECT_EQ(redact_mcp_json(value, {"hunter2-violet", "amber-lake"}), Value::parse(R"({"[redacted]": 2})"));
}

TEST(McpRedaction, EmptyEnvironmentValuesAreNoSecrets) {
    const McpEnvironment env = {{"A", ""}, {"B", "amber-lake"}};
    EXPECT_EQ(mcp_secret_values(env), std::vector<std::string>{"amber-lake"});
    EXPECT_EQ(redact_mcp_text("x amber-lake y", mcp_secret_values(env)), "x [redacted] y");
}

TEST(McpSecretReference, StableAndBoundToAllThreeInputs) {
    const std::string reference = mcp_secret_reference("acct-1", "server-1", "API_TOKEN");
    EXPECT_EQ(reference.size(), 74u);
    EXPECT_EQ(reference, "ruvek-mcp-" + crypto::sha256_hex(
                                            R"({"envKey":"API_TOKEN","owner":"acct-1","serverId":"server-1"})"));
    EXPECT_EQ(reference, mcp_secret_reference("acct-1", "server-1", "API_TOKEN"));
    EXPECT_NE(reference, mcp_secret_reference("acct-2", "server-1", "API_TOKEN"));
    EXPECT_NE(reference, mcp_secret_reference("acct-1", "server-2", "API_TOKEN"));
    EXPECT_NE(reference, mcp_secret_reference("acct-1", "server-1", "API_TOKEN2"));
}

std::size_t active_count() {
    return active_mcp_calls().with_locked_ignoring_poison([](std::size_t& count) { return count; });
}

TEST(McpPermitTest, FifthOperationIsRefusedAtOnceAndTheCountReturnsToZero) {
    ASSERT_EQ(active_count(), 0u);
    {
        std::vector<McpPermit> held;
        for (int i = 0; i < 4; ++i) {
            auto permit = McpPermit::acquire();
            ASSERT_TRUE(permit) << permit.error();
            held.push_back(std::move(*permit));
        }
        EXPECT_EQ(active_count(), 4u);
        const auto fifth = McpPermit::acquire();
        ASSERT_FALSE(fifth);
        EXPECT_EQ(fifth.error(), "MCP concurrency limit reached; try again after another call finishes");
        // A discovery is refused the same way, before any server starts.
        types::RuvekMcpServer server;
        server.enabled = true;
        server.transport = "stdio";
        server.command = "/nonexistent/never-started";
        const auto refused = discover_mcp_tools(server, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "MCP concurrency limit reached; try again after another call finishes");
        EXPECT_EQ(active_count(), 4u);
    }
    EXPECT_EQ(active_count(), 0u);
}

TEST(McpPermitTest, PoisonedGuardIsReportedAndReleaseLeavesTheCount) {
    auto permit = McpPermit::acquire();
    ASSERT_TRUE(permit);
    active_mcp_calls().lock_ignoring_poison().poison();
    const auto refused = McpPermit::acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MCP concurrency guard is unavailable");
    { auto dropped = std::move(*permit); }
    EXPECT_EQ(active_count(), 1u);
    active_mcp_calls().with_locked_ignoring_poison([](std::size_t& count) { count = 0; });
    active_mcp_calls().clear_poison();
    EXPECT_TRUE(McpPermit::acquire());
}

}  // namespace tools_test
}  // namespace talix::ruvek::mcp
