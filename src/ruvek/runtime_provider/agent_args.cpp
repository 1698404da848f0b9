#include "ruvek/runtime_provider/agent_args.h"

#include <system_error>

#include "process/lossy_utf8.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

json::Value envelope_schema() {
    json::Value string_type = {{"type", "string"}};
    json::Value call = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", json::Value::array({"id", "name", "argumentsJson"})},
        {"properties", {{"id", string_type}, {"name", string_type}, {"argumentsJson", string_type}}},
    };
    return json::Value{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", json::Value::array({"content", "toolCalls"})},
        {"properties",
         {{"content", {{"type", json::Value::array({"string", "null"})}}},
          {"toolCalls", {{"type", "array"}, {"items", call}}}}},
    };
}

std::string envelope_schema_text() {
    // Built here, so it holds only plain strings and booleans: the library
    // writer is exact for it, and json::Value keeps keys sorted.
    return envelope_schema().dump();
}

std::vector<std::string> codex_args(std::string_view model, const fs::path& schema_path) {
    std::vector<std::string> out{"exec",     "--ignore-user-config", "--ignore-rules", "--ephemeral",
                                 "--skip-git-repo-check", "--sandbox", "read-only", "--json",
                                 "--model",  std::string(model),     "--output-schema",
                                 process::lossy_utf8(schema_path.native())};
    out.reserve(77);
    for (std::string_view item : CODEX_OVERRIDES) {
        out.emplace_back("-c");
        out.emplace_back(item);
    }
    if (schema_path.has_parent_path()) {
        const fs::path catalog = schema_path.parent_path() / RUNTIME_MODEL_CATALOG_FILE;
        std::error_code ec;
        if (fs::exists(fs::status(catalog, ec)) && !ec) {
            out.emplace_back("-c");
            out.emplace_back("model_catalog_json=" + json::Value(process::lossy_utf8(catalog.native())).dump());
        }
    }
    out.emplace_back("-");
    return out;
}

std::vector<std::string> claude_args() {
    return {"--print",      "--safe-mode",       "--disable-slash-commands", "--tools", "",
            "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",   "--disallowedTools", "mcp__*",
            "--no-session-persistence"};
}

std::vector<std::string> claude_inference_args(std::string_view model) {
    auto out = claude_args();
    out.emplace_back("--output-format");
    out.emplace_back("json");
    out.emplace_back("--model");
    out.emplace_back(model);
    out.emplace_back("--json-schema");
    out.emplace_back(envelope_schema_text());
    return out;
}

}  // namespace talix::ruvek::runtime_provider
