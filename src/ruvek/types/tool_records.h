// The inputs of the assistant's tool registry, skills and MCP servers: a
// permission change, a skill as the user writes it (also one entry of the
// skill export file), an MCP server configuration and a tool an MCP server
// reported. Plain values; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::types {

// What a provider is offered of a registered tool: its id as the function
// name (never the display name), its description and a copy of its schema.
ProviderToolDefinition provider_definition(const RuvekToolSpec& spec);

// The permission the user asks for: every key required.
struct RuvekToolPermissionUpdate {
    std::string tool_id;
    std::string approval_mode;
    bool enabled = false;
    friend bool operator==(const RuvekToolPermissionUpdate&, const RuvekToolPermissionUpdate&) = default;
};
const dispatcher::RecordTable& record_table(const RuvekToolPermissionUpdate*);

// A skill to save: no id (or a blank one) creates a skill. Read from JSON:
// "name", "triggerDescription", "markdown" and "enabled" are required,
// "skillId" may be missing or null, "toolAllowlist" may be missing (none);
// a repeated key is refused and other keys are ignored.
struct RuvekSkillInput {
    std::optional<std::string> skill_id;
    std::string name;
    std::string trigger_description;
    std::string markdown;
    std::vector<std::string> tool_allowlist;
    bool enabled = false;
    friend bool operator==(const RuvekSkillInput&, const RuvekSkillInput&) = default;
};
const dispatcher::RecordTable& record_table(const RuvekSkillInput*);

// The members in order, an absent id as null.
json::Ordered to_json(const RuvekSkillInput& value);

struct RuvekMcpServerInput {
    std::optional<std::string> server_id;
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    // New values the user supplied, by variable name; they go to the
    // keyring, never to the store.
    std::map<std::string, std::string> env;
    // Names whose values already in the keyring stay.
    std::vector<std::string> preserve_env_keys;
    std::optional<std::string> url;
    bool enabled = false;
    friend bool operator==(const RuvekMcpServerInput&, const RuvekMcpServerInput&) = default;
};

// A tool as an MCP server described it.
struct RuvekDiscoveredMcpTool {
    std::string name;
    std::string description;
    json::Value input_schema;
    friend bool operator==(const RuvekDiscoveredMcpTool&, const RuvekDiscoveredMcpTool&) = default;
};

}  // namespace talix::ruvek::types
