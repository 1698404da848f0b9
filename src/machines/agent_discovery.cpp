#include "machines/agent_discovery.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"

namespace talix::machines {

namespace {

constexpr std::array<std::string_view, 35> k_ignored_path_parts = {
    "/node_modules/", "/package-backups/", "/.cache/",      "/.config/",       "/.github/",
    "/.codex/cache/", "/.codex/tmp/",      "/.codex/.tmp/", "/.codex.backup",  "/.local/state/",
    "/docs/",         "/proof/",           "/proofs/",      "/templates/",     "/assets/",
    "/dist/",         "/build/",           "/target/",      "/.git/",          "/__pycache__/",
    "/optional-skills/", "/skills/",       "/tests/",       "/test/",          "/plugins/",
    "/ondova-bridge-plugin/", "/lane6-backups/", "/obsidian-vault/", "/workspace_", "/server-audits/",
    "/docker/",       "/archive-",         "/worktrees/",   "/ondova-source/", "/data/",
};

constexpr std::string_view k_dizido_profiles = "/.dizido/profiles/";

// Position of a lower-case needle in the path, ignoring ASCII case; positions
// are the same in the path as reported since ASCII lower-casing keeps lengths.
std::size_t find_ci(std::string_view path, std::string_view lower_needle) {
    return unicode::ascii_lower(path).find(lower_needle);
}

bool contains_ci(std::string_view path, std::string_view lower_needle) {
    return find_ci(path, lower_needle) != std::string::npos;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

bool root_piece_matches(std::string_view runtime, const std::string& piece) {
    const auto has = [&](std::string_view needle) { return piece.find(needle) != std::string::npos; };
    if (runtime == "Codex") return piece == "codex" || piece == ".codex" || piece == "codex-plugins";
    if (runtime == "TALIX") return piece == "talix" || piece == "talix-os" || piece == ".talix";
    if (runtime == "Dizido") return piece == ".dizido" || piece.starts_with("dizido-agent");
    if (runtime == "OpenClaw") return piece == ".openclaw" || has("openclaw");
    if (runtime == "OpenHands") return has("openhands") || has("open-hands");
    if (runtime == "Agent Zero") return has("agent-zero") || has("agent_zero") || has("agentzero");
    return false;
}

// The installation root a system line's path names: the path up to the
// first folder whose name is the runtime's own.
std::string system_root(std::string_view runtime, std::string_view path) {
    std::string_view stripped = path;
    while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
    const std::vector<std::string_view> pieces = [&] {
        std::vector<std::string_view> out;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = stripped.find('/', start);
            if (slash == std::string_view::npos) {
                out.push_back(stripped.substr(start));
                return out;
            }
            out.push_back(stripped.substr(start, slash - start));
            start = slash + 1;
        }
    }();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!root_piece_matches(runtime, unicode::ascii_lower(pieces[i]))) continue;
        std::string root;
        for (std::size_t j = 0; j <= i; ++j) {
            if (j > 0) root += '/';
            root += pieces[j];
        }
        return root.empty() ? std::string("/") : root;
    }
    return std::string(stripped);
}

struct SystemEntry {
    DiscoveredAgentSystem system;
    std::int64_t base = 0;
};

class DiscoveryParse {
public:
    void line(std::string_view raw) {
        while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (unicode::is_blank(raw)) return;
        const std::vector<std::string_view> f = split_tabs(raw);
        if (f.size() >= 6 && f[0] == "dashboard") return dashboard(f);
        if (f.size() == 3 && f[0] == "process" && f[1] != "Unknown") return process(f);
        if (f.size() == 5 && f[0] == "agent" && f[1] != "Unknown" && !should_ignore_discovery_path(f[3])) {
            return agent(f);
        }
        if (f.size() == 4 && f[0] == "system" && f[1] != "Unknown" && !should_ignore_discovery_path(f[2])) {
            return system(f);
        }
    }

    AgentDiscoveryOutput finish() && {
        AgentDiscoveryOutput out;
        for (auto& [key, entry] : m_systems) {
            const auto evidence = static_cast<std::int64_t>(entry.system.evidence.size());
            const auto agents = static_cast<std::int64_t>(entry.system.agents.size());
            entry.system.confidence =
                std::min<std::int64_t>(95, entry.base + std::min<std::int64_t>(5 * evidence, 20) +
                                               std::min<std::int64_t>(12 * agents, 30));
            out.systems.push_back(std::move(entry.system));
        }
        std::ranges::stable_sort(out.systems, [](const DiscoveredAgentSystem& a, const DiscoveredAgentSystem& b) {
            if (a.confidence != b.confidence) return a.confidence > b.confidence;
            if (a.runtime != b.runtime) return a.runtime < b.runtime;
            return a.name < b.name;
        });
        for (auto& [key, dashboard] : m_dashboards) out.dashboards.push_back(std::move(dashboard));
        return out;
    }

private:
    DiscoveredAgentSystem& insert(const std::string& key, std::string_view runtime, std::string name,
                                  std::optional<std::string> root, std::string status, std::int64_t base) {
        auto [it, inserted] = m_systems.try_emplace(key);
        if (inserted) {
            it->second.base = base;
            DiscoveredAgentSystem& s = it->second.system;
            s.id = fmt::format("system-{}", stable_slug(key));
            s.runtime = std::string(runtime);
            s.name = std::move(name);
            s.root_path = std::move(root);
            s.status = std::move(status);
        }
        return it->second.system;
    }

    void dashboard(const std::vector<std::string_view>& f) {
        if (unicode::is_blank(f[3])) return;
        const std::string key = fmt::format("{}::{}", f[1], f[3]);
        auto [it, inserted] = m_dashboards.try_emplace(key);
        if (inserted) {
            it->second = DiscoveredDashboard{.name = std::string(f[2]),
                                             .runtime = std::string(f[1]),
                                             .url = std::string(f[3]),
                                             .route_mode = std::string(f[4]),
                                             .status = std::string(f[5]),
                                             .evidence = {}};
        }
        std::string listener;
        for (std::size_t i = 6; i < f.size(); ++i) {
            if (i > 6) listener += '\t';
            listener += f[i];
        }
        push_unique(it->second.evidence, std::move(listener));
    }

    void process(const std::vector<std::string_view>& f) {
        const std::string key = fmt::format("{}::process", f[1]);
        DiscoveredAgentSystem& s = insert(key, f[1], fmt::format("{} process", f[1]), std::nullopt, "running", 45);
        push_unique(s.evidence, std::string(f[2]));
    }

    void agent(const std::vector<std::string_view>& f) {
        const std::string_view runtime = f[1];
        const std::string_view path = f[3];
        const std::string_view soul = f[4];
        const bool dizido_profile = contains_ci(path, k_dizido_profiles);
        if (runtime != "Dizido" && dizido_profile) return;

        std::string name(f[2]);
        if (runtime == "OpenClaw") {
            if (const std::size_t at = find_ci(path, "/agents/"); at != std::string::npos) {
                std::string_view rest = path.substr(at + 8);
                while (!rest.empty()) {
                    const std::size_t slash = rest.find('/');
                    const std::string_view piece = rest.substr(0, slash);
                    if (!piece.empty()) {
                        name = std::string(piece);
                        break;
                    }
                    if (slash == std::string_view::npos) break;
                    rest.remove_prefix(slash + 1);
                }
            }
            const std::string lower = unicode::ascii_lower(name);
            if (lower == "sessions" || lower == "receipts" || lower == "archive" || lower == "agent" ||
                lower == "inbox") {
                return;
            }
        }

        const auto up_to = [&](std::string_view needle) { return std::string(path.substr(0, find_ci(path, needle))); };
        std::string root;
        if (runtime == "Dizido" && dizido_profile) {
            root = up_to("/profiles/");
        } else if ((runtime == "OpenClaw" || runtime == "OpenHands" || runtime == "Agent Zero") &&
                   contains_ci(path, "/agents/")) {
            root = up_to("/agents/");
        } else if (runtime == "OpenClaw" && contains_ci(path, "/agent-bus/mailboxes/")) {
            root = up_to("/agent-bus/");
        } else {
            root = remote_parent(path).value_or(std::string(path));
        }
        std::string working = soul.empty() ? std::string(path) : remote_parent(path).value_or(std::string(path));

        DiscoveredAgentSystem& s = insert(fmt::format("{}::{}", runtime, root), runtime,
                                          fmt::format("{} at {}", runtime, remote_basename(root)), root,
                                          "detected", 50);
        push_discovered_agent(s.agents, DiscoveredAgent{.name = name,
                                                        .runtime = std::string(runtime),
                                                        .path = std::string(path),
                                                        .soul_path = soul.empty() ? std::nullopt
                                                                                  : std::optional(std::string(soul)),
                                                        .working_directory = std::move(working),
                                                        .message_command = std::nullopt,
                                                        .status = "candidate"});
        push_unique(s.evidence, fmt::format("agent candidate: {}", name));
    }

    void system(const std::vector<std::string_view>& f) {
        const std::string_view runtime = f[1];
        const std::string_view path = f[2];
        const std::string_view reason = f[3];
        const bool dizido_profile = contains_ci(path, k_dizido_profiles);
        if (runtime == "Dizido" && dizido_profile) {
            const std::string parent = remote_parent(path).value_or(std::string());
            const std::string root = remote_parent(parent).value_or(parent);
            DiscoveredAgentSystem& s = insert(fmt::format("Dizido::{}", root), "Dizido",
                                              fmt::format("Dizido at {}", remote_basename(root)), root,
                                              "detected", 55);
            const std::string profile = remote_basename(path);
            push_discovered_agent(s.agents, DiscoveredAgent{.name = profile,
                                                            .runtime = "Dizido",
                                                            .path = std::string(path),
                                                            .soul_path = std::nullopt,
                                                            .working_directory = std::string(path),
                                                            .message_command = std::nullopt,
                                                            .status = "candidate"});
            push_unique(s.evidence, fmt::format("Dizido profile: {}", profile));
            return;
        }
        if (dizido_profile) return;
        const std::string root = system_root(runtime, path);
        if (should_ignore_discovery_path(root)) return;
        DiscoveredAgentSystem& s = insert(fmt::format("{}::{}", runtime, root), runtime,
                                          fmt::format("{} at {}", runtime, remote_basename(root)), root,
                                          "detected", 55);
        push_unique(s.evidence, fmt::format("{}: {}", reason, root));
    }

    std::map<std::string, SystemEntry> m_systems;
    std::map<std::string, DiscoveredDashboard> m_dashboards;
};

void fill_missing(std::optional<std::string>& into, const std::optional<std::string>& from) {
    if (!into && from) into = from;
}

}  // namespace

AgentDiscoveryOutput parse_agent_discovery_output(std::string_view text) {
    DiscoveryParse parse;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            parse.line(text.substr(start));
            break;
        }
        parse.line(text.substr(start, newline - start));
        start = newline + 1;
    }
    return std::move(parse).finish();
}

bool should_ignore_discovery_path(std::string_view path) {
    const std::string lower = unicode::ascii_lower(path);
    if (lower.ends_with("/ondova-bridge-plugin")) return true;
    return std::ranges::any_of(k_ignored_path_parts,
                               [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

void push_discovered_agent(std::vector<DiscoveredAgent>& agents, DiscoveredAgent agent) {
    if (agent.runtime == "OpenClaw") {
        for (DiscoveredAgent& listed : agents) {
            if (listed.runtime != "OpenClaw" || !unicode::equals_ignoring_ascii_case(listed.name, agent.name)) continue;
            fill_missing(listed.soul_path, agent.soul_path);
            fill_missing(listed.path, agent.path);
            fill_missing(listed.working_directory, agent.working_directory);
            fill_missing(listed.message_command, agent.message_command);
            return;
        }
    }
    const auto identity = [](const DiscoveredAgent& a) -> const std::string& {
        if (a.working_directory) return *a.working_directory;
        if (a.path) return *a.path;
        return a.name;
    };
    for (DiscoveredAgent& listed : agents) {
        if (identity(listed) != identity(agent)) continue;
        fill_missing(listed.soul_path, agent.soul_path);
        fill_missing(listed.path, agent.path);
        fill_missing(listed.message_command, agent.message_command);
        return;
    }
    agents.push_back(std::move(agent));
}

void push_unique(std::vector<std::string>& items, std::string text) {
    if (unicode::is_blank(text)) return;
    if (std::ranges::find(items, text) != items.end()) return;
    items.push_back(std::move(text));
}

std::optional<std::string> remote_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

std::string remote_basename(std::string_view path) {
    std::string_view inner = path;
    while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
    const std::size_t slash = inner.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? inner : inner.substr(slash + 1);
    return last.empty() ? std::string(path) : std::string(last);
}

void to_json(json::Ordered& out, const DiscoveredAgent& value) {
    out = json::Ordered::object();
    out["name"] = value.name;
    out["runtime"] = value.runtime;
    out["path"] = json::or_null(value.path);
    out["soulPath"] = json::or_null(value.soul_path);
    out["workingDirectory"] = json::or_null(value.working_directory);
    out["messageCommand"] = json::or_null(value.message_command);
    out["status"] = value.status;
}

void to_json(json::Ordered& out, const DiscoveredAgentSystem& value) {
    out = json::Ordered::object();
    out["id"] = value.id;
    out["runtime"] = value.runtime;
    out["name"] = value.name;
    out["rootPath"] = json::or_null(value.root_path);
    out["status"] = value.status;
    out["confidence"] = value.confidence;
    out["evidence"] = value.evidence;
    out["agents"] = value.agents;
}

void to_json(json::Ordered& out, const DiscoveredDashboard& value) {
    out = json::Ordered::object();
    out["name"] = value.name;
    out["runtime"] = value.runtime;
    out["url"] = value.url;
    out["routeMode"] = value.route_mode;
    out["status"] = value.status;
    out["evidence"] = value.evidence;
}

void to_json(json::Ordered& out, const AgentDiscoveryResult& value) {
    out = json::Ordered::object();
    out["machineId"] = value.machine_id;
    out["machineName"] = value.machine_name;
    out["status"] = value.status;
    out["systems"] = value.systems;
    out["dashboards"] = value.dashboards;
    out["proof"] = value.proof;
    out["timestamp"] = value.timestamp;
}

}  // namespace talix::machines
