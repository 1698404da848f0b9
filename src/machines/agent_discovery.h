// Turns the text a read-only agent-system probe prints (one tab-separated
// record per line) into the agent systems, their agents and the dashboards it
// found. A pure function of the text: it reads no file, starts nothing and
// never fails; unknown or malformed lines are skipped. Paths are plain
// slash-separated text of another machine; no file system is consulted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::machines {

struct DiscoveredAgent {
    std::string name;
    std::string runtime;
    std::optional<std::string> path;
    std::optional<std::string> soul_path;
    std::optional<std::string> working_directory;
    std::optional<std::string> message_command;
    std::string status = "candidate";
    bool operator==(const DiscoveredAgent&) const = default;
};

struct DiscoveredAgentSystem {
    std::string id;
    std::string runtime;
    std::string name;
    std::optional<std::string> root_path;
    std::string status;
    std::int64_t confidence = 0;
    std::vector<std::string> evidence;
    std::vector<DiscoveredAgent> agents;
    bool operator==(const DiscoveredAgentSystem&) const = default;
};

struct DiscoveredDashboard {
    std::string name;
    std::string runtime;
    std::string url;
    std::string route_mode;
    std::string status;
    std::vector<std::string> evidence;
    bool operator==(const DiscoveredDashboard&) const = default;
};

struct AgentDiscoveryOutput {
    std::vector<DiscoveredAgentSystem> systems;
    std::vector<DiscoveredDashboard> dashboards;
};

struct AgentDiscoveryResult {
    std::string machine_id;
    std::string machine_name;
    std::string status;
    std::vector<DiscoveredAgentSystem> systems;
    std::vector<DiscoveredDashboard> dashboards;
    std::string proof;
    std::string timestamp;
};

// Every key always written, in declaration order (camelCase), null for absent.
void to_json(json::Ordered& out, const DiscoveredAgent& value);
void to_json(json::Ordered& out, const DiscoveredAgentSystem& value);
void to_json(json::Ordered& out, const DiscoveredDashboard& value);
void to_json(json::Ordered& out, const AgentDiscoveryResult& value);

// Systems sorted by confidence (highest first), then runtime, then name;
// dashboards in the byte order of "<runtime>::<url>".
[[nodiscard]] AgentDiscoveryOutput parse_agent_discovery_output(std::string_view text);

// True for paths inside folders that never hold a real installation
// (dependency trees, caches, build output, docs, tests, backups).
[[nodiscard]] bool should_ignore_discovery_path(std::string_view path);
// Adds the agent, or fills the gaps of an equal one already listed.
void push_discovered_agent(std::vector<DiscoveredAgent>& agents, DiscoveredAgent agent);
// Appends unless blank or already listed byte for byte.
void push_unique(std::vector<std::string>& items, std::string text);
// "/home/ana/.codex/" -> "/home/ana"; "/srv" -> "/"; a bare name has none.
[[nodiscard]] std::optional<std::string> remote_parent(std::string_view path);
// "/home/ana/.openclaw/" -> ".openclaw"; "/" -> "/"; "" -> "".
[[nodiscard]] std::string remote_basename(std::string_view path);

}  // namespace talix::machines
