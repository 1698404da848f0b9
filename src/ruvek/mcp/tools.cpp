#include "ruvek/mcp/tools.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "ruvek/mcp/permit.h"
#include "ruvek/mcp/session.h"
#include "ruvek/provider/redact.h"
#include "ruvek/tool_runtime/execution.h"

namespace talix::ruvek::mcp {

namespace {

constexpr std::string_view DEFAULT_DESCRIPTION = "Tool discovered from the configured MCP server";

// The first `limit` characters (Unicode scalar values) of valid UTF-8.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < limit) {
        std::size_t length = 1;
        (void)unicode::decode_at(text, pos, length);
        pos += std::max<std::size_t>(length, 1);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

Result<McpDiscoveredTool> parse_tool_entry(const json::Value& entry) {
    const auto name_member = entry.find("name");
    if (name_member == entry.end() || !name_member->is_string()) return fail("MCP tool has no name");
    const std::string name(unicode::trim_whitespace(name_member->get_ref<const std::string&>()));
    if (name.empty()) return fail("MCP tool has no name");
    if (unicode::scalar_count(name) > MCP_TOOL_NAME_MAX) return fail("MCP tool name exceeds 180 characters");

    const auto description_member = entry.find("description");
    const std::string_view description = description_member != entry.end() && description_member->is_string()
                                             ? std::string_view(description_member->get_ref<const std::string&>())
                                             : DEFAULT_DESCRIPTION;

    json::Value schema;
    if (const auto member = entry.find("inputSchema"); member != entry.end()) {
        schema = *member;
    } else {
        schema = json::Value::object();
        schema["properties"] = json::Value::object();
        schema["type"] = "object";
    }
    const auto type = schema.find("type");
    if (!schema.is_object() || type == schema.end() || *type != "object")
        return fail(fmt::format("MCP tool {} has a non-object input schema", name));
    const auto written = json::write_compact(schema);
    if (!written) return fail("MCP tool schema is invalid: " + written.error());
    if (written->size() > MCP_TOOL_SCHEMA_MAX) return fail(fmt::format("MCP tool {} schema exceeds 64 KiB", name));

    McpDiscoveredTool tool;
    tool.name = name;
    tool.description = first_characters(unicode::trim_whitespace(description), MCP_TOOL_DESCRIPTION_MAX);
    tool.input_schema = std::move(schema);
    return tool;
}

// Discovery after the permit: every failure is redacted by the caller.
Result<std::vector<McpDiscoveredTool>> discover_with_session(const types::RuvekMcpServer& server,
                                                             McpEnvironment env) {
    std::vector<McpDiscoveredTool> tools;
    {
        McpSession session = TRY(McpSession::connect(server, std::move(env)));
        TRY(session.initialize());
        const json::Value result = TRY(session.request("tools/list", json::Value::object()));
        const auto list = result.find("tools");
        if (list == result.end() || !list->is_array()) return fail("MCP tools/list response omitted tools");
        if (list->size() > MCP_MAX_TOOLS) return fail("MCP server advertised more than 500 tools");
        tools = TRY(parse_tool_list(*list));
    }
    return tools;
}

}  // namespace

Result<std::vector<McpDiscoveredTool>> parse_tool_list(const json::Value& tools) {
    std::vector<McpDiscoveredTool> parsed;
    if (!tools.is_array()) return fail("MCP tools/list response omitted tools");
    parsed.reserve(tools.size());
    for (const json::Value& entry : tools) parsed.push_back(TRY(parse_tool_entry(entry)));
    return parsed;
}

std::vector<std::string> mcp_secret_values(const McpEnvironment& env) {
    std::vector<std::string> secrets;
    for (const auto& [name, value] : env) {
        if (!value.empty()) secrets.push_back(value);
    }
    return secrets;
}

std::string redact_mcp_text(std::string_view text, const std::vector<std::string>& secrets) {
    return provider::redact_sensitive(text, secrets);
}

json::Value redact_mcp_json(const json::Value& value, const std::vector<std::string>& secrets) {
    if (value.is_string()) return redact_mcp_text(value.get_ref<const std::string&>(), secrets);
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const json::Value& element : value) out.push_back(redact_mcp_json(element, secrets));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        // Members come in name order, so a later one overwrites an earlier
        // one whose name redacts the same.
        for (const auto& [key, member] : value.items())
            out[redact_mcp_text(key, secrets)] = redact_mcp_json(member, secrets);
        return out;
    }
    return value;
}

std::string mcp_secret_reference(std::string_view owner_account_ref, std::string_view server_id,
                                 std::string_view env_key) {
    json::Value binding = json::Value::object();
    binding["envKey"] = std::string(env_key);
    binding["owner"] = std::string(owner_account_ref);
    binding["serverId"] = std::string(server_id);
    return "ruvek-mcp-" + tool_runtime::argument_hash(binding);
}

Result<std::vector<McpDiscoveredTool>> discover_mcp_tools(const types::RuvekMcpServer& server, McpEnvironment env) {
    auto permit = McpPermit::acquire();
    if (!permit) return fail(std::move(permit).error());
    const std::vector<std::string> secrets = mcp_secret_values(env);
    auto tools = discover_with_session(server, std::move(env));
    if (!tools) return fail(redact_mcp_text(tools.error(), secrets));
    for (McpDiscoveredTool& tool : *tools) {
        for (const std::string& secret : secrets) {
            if (tool.name.find(secret) != std::string::npos)
                return fail("MCP server returned a tool name containing protected environment data");
        }
        tool.description = redact_mcp_text(tool.description, secrets);
        tool.input_schema = redact_mcp_json(tool.input_schema, secrets);
    }
    return tools;
}

Result<McpCallOutcome> call_mcp_tool(const types::RuvekMcpServer& server, McpEnvironment env,
                                     std::string_view remote_tool_name, json::Value arguments) {
    auto permit = McpPermit::acquire();
    if (!permit) return fail(std::move(permit).error());
    const std::vector<std::string> secrets = mcp_secret_values(env);
    json::Value result;
    {
        auto session = McpSession::connect(server, std::move(env));
        if (!session) return fail(redact_mcp_text(session.error(), secrets));
        if (auto ready = session->initialize(); !ready) return fail(redact_mcp_text(ready.error(), secrets));
        json::Value params = json::Value::object();
        params["arguments"] = std::move(arguments);
        params["name"] = std::string(remote_tool_name);
        auto reply = session->request("tools/call", std::move(params));
        if (!reply) return fail(redact_mcp_text(reply.error(), secrets));
        result = std::move(*reply);
    }
    McpCallOutcome outcome;
    const auto flag = result.find("isError");
    outcome.is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
    const auto content = result.find("content");
    outcome.content = redact_mcp_json(content != result.end() ? *content : json::Value(), secrets);
    return outcome;
}

}  // namespace talix::ruvek::mcp
