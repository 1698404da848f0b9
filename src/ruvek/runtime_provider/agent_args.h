// The command lines that make Codex and Claude Code answer from the
// conversation alone (no shell, edits, plugins, skills, MCP servers, web
// search, memories, session files or user configuration), and the JSON
// schema of the one envelope they must answer with. Pure; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::ruvek::runtime_provider {

// The configuration overrides of every Codex inference, each after "-c".
inline constexpr std::array<std::string_view, 31> CODEX_OVERRIDES{
    R"(approval_policy="never")",
    R"(cli_auth_credentials_store="file")",
    R"(web_search="disabled")",
    "tools.experimental_request_user_input.enabled=false",
    "tools.update_plan.enabled=false",
    "project_doc_max_bytes=0",
    "project_root_markers=[]",
    "skills.include_instructions=false",
    "skills.bundled.enabled=false",
    "mcp_servers={}",
    "apps._default.enabled=false",
    "features.shell_tool=false",
    "features.unified_exec=false",
    "features.apps=false",
    "features.plugins=false",
    "features.remote_plugin=false",
    "features.hooks=false",
    "features.multi_agent=false",
    "features.memories=false",
    "features.skill_search=false",
    "features.skill_mcp_dependency_install=false",
    "features.code_mode_host=false",
    "features.code_mode=false",
    "features.code_mode_only=false",
    "features.shell_snapshot=false",
    "features.view_image=false",
    "features.image_generation=false",
    "features.default_mode_request_user_input=false",
    "features.sleep_tool=false",
    "features.request_permissions_tool=false",
    "features.goals=false",
};

inline constexpr std::string_view RUNTIME_MODEL_CATALOG_FILE = "runtime-model.json";
inline constexpr std::string_view RESPONSE_SCHEMA_FILE = "response-schema.json";

// The envelope {content, toolCalls} as a JSON Schema value.
[[nodiscard]] json::Value envelope_schema();
// The schema as compact text with sorted keys (array orders kept).
[[nodiscard]] std::string envelope_schema_text();

// "exec" and its isolation switches, the model, the schema path, the 31
// overrides, the private model catalog override when "runtime-model.json"
// sits beside the schema, and "-" (the prompt comes on standard input).
[[nodiscard]] std::vector<std::string> codex_args(std::string_view model, const std::filesystem::path& schema_path);

// The 11 arguments of every Claude Code run.
[[nodiscard]] std::vector<std::string> claude_args();

// claude_args() followed by the output format, the model and the schema.
[[nodiscard]] std::vector<std::string> claude_inference_args(std::string_view model);

}  // namespace talix::ruvek::runtime_provider
