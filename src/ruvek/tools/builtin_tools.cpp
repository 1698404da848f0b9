#include "ruvek/tools/builtin_tools.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace talix::ruvek::tools {
namespace {

json::Value text_property(std::int64_t min_length, std::int64_t max_length) {
    json::Value out = json::Value::object();
    out["type"] = "string";
    if (min_length > 0) out["minLength"] = min_length;
    if (max_length > 0) out["maxLength"] = max_length;
    return out;
}

json::Value integer_property(std::int64_t minimum, std::int64_t maximum) {
    json::Value out = json::Value::object();
    out["type"] = "integer";
    out["minimum"] = minimum;
    out["maximum"] = maximum;
    return out;
}

json::Value schema(json::Value properties, std::initializer_list<std::string_view> required) {
    json::Value out = json::Value::object();
    out["type"] = "object";
    out["additionalProperties"] = false;
    out["properties"] = std::move(properties);
    json::Value names = json::Value::array();
    for (std::string_view name : required) names.push_back(std::string(name));
    out["required"] = std::move(names);
    return out;
}

types::RuvekToolSpec entry(std::string_view tool_id, std::string_view display_name, std::string_view description,
                           std::string_view capability, std::string_view risk, bool requires_approval, bool enabled,
                           json::Value parameter_schema) {
    types::RuvekToolSpec spec;
    spec.tool_id = tool_id;
    spec.display_name = display_name;
    spec.description = description;
    spec.source = "builtin";
    spec.capability = capability;
    spec.risk = risk;
    spec.requires_approval = requires_approval;
    spec.proof_required = true;
    spec.enabled = enabled;
    spec.parameter_schema = std::move(parameter_schema);
    return spec;
}

types::RuvekToolSpec dispatch_tool(std::string_view tool_id, std::string_view display_name,
                                   std::string_view description) {
    return entry(tool_id, display_name, description, "agent.dispatch", "high", true, false,
                 schema(json::Value::object(), {}));
}

}  // namespace

std::vector<types::RuvekToolSpec> builtin_tool_specs() {
    std::vector<types::RuvekToolSpec> out;
    {
        json::Value properties = json::Value::object();
        properties["query"] = text_property(1, 600);
        properties["maxResults"] = integer_property(1, 8);
        out.push_back(entry("memory.read", "Read TALIX memory",
                            "Read a bounded, governed subset of canonical TALIX Node memory. It never accepts"
                            " filesystem paths or credentials.",
                            "memory.read", "low", false, true, schema(std::move(properties), {"query"})));
    }
    {
        json::Value properties = json::Value::object();
        properties["path"] = text_property(1, 4096);
        out.push_back(entry("fs.read", "Read workspace file",
                            "Read one bounded UTF-8 file inside the permitted TALIX workspace. Traversal and symlink"
                            " escapes are refused.",
                            "filesystem.read", "low", false, true, schema(std::move(properties), {"path"})));
    }
    {
        json::Value properties = json::Value::object();
        properties["path"] = text_property(1, 4096);
        properties["maxEntries"] = integer_property(1, 500);
        out.push_back(entry("fs.list", "List workspace directory",
                            "List a bounded directory inside the permitted TALIX workspace without following entries"
                            " outside the workspace.",
                            "filesystem.list", "low", false, true, schema(std::move(properties), {"path"})));
    }
    {
        json::Value properties = json::Value::object();
        properties["path"] = text_property(1, 4096);
        properties["content"] = text_property(0, 524288);
        out.push_back(entry("fs.write", "Write workspace file",
                            "Stage a bounded UTF-8 file change inside the permitted TALIX workspace. The diff must be"
                            " approved before bytes are written.",
                            "filesystem.write", "high", true, true, schema(std::move(properties), {"path", "content"})));
    }
    {
        json::Value properties = json::Value::object();
        properties["url"] = text_property(1, 4096);
        json::Value method = json::Value::object();
        method["type"] = "string";
        method["enum"] = json::Value::array({"GET", "POST"});
        properties["method"] = std::move(method);
        properties["body"] = text_property(0, 262144);
        properties["contentType"] = text_property(0, 120);
        properties["timeoutMs"] = integer_property(100, 15000);
        properties["maxBytes"] = integer_property(1, 524288);
        out.push_back(entry("http.fetch", "Fetch HTTP resource",
                            "Send a bounded HTTP GET or POST to an explicit http(s) URL after user consent. file URLs,"
                            " local-file reads, credential forwarding, redirects, and unbounded responses are"
                            " refused.",
                            "network.http", "medium", true, true, schema(std::move(properties), {"url"})));
    }
    {
        json::Value properties = json::Value::object();
        properties["command"] = text_property(1, 4000);
        properties["cwd"] = text_property(1, 4096);
        properties["timeoutMs"] = integer_property(100, 30000);
        out.push_back(entry("shell.exec", "Execute workspace command",
                            "Execute one explicitly approved command in the permitted TALIX workspace with a hard"
                            " timeout and bounded stdout/stderr. Disabled by default and never wildcard-approved.",
                            "shell.execute", "critical", true, true, schema(std::move(properties), {"command", "cwd"})));
    }
    out.push_back(dispatch_tool("dizido.dispatch", "Dispatch Dizido",
                                "Reserved external Dizido hand. It remains unavailable until a receipt-producing"
                                " adapter is configured."));
    out.push_back(dispatch_tool("openclaw.dispatch", "Dispatch OpenClaw",
                                "Reserved external OpenClaw hand. It remains unavailable until a receipt-producing"
                                " adapter is configured."));
    out.push_back(dispatch_tool("codex.dispatch", "Dispatch Codex",
                                "Reserved external Codex hand. It remains unavailable until a receipt-producing"
                                " adapter is configured."));
    return out;
}

}  // namespace talix::ruvek::tools
