// The agent-system probe output parser: the four line rules, installation
// roots, the ignore list, agent merging, confidence and ordering.
#include "machines/agent_discovery.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talix::machines {
namespace agent_discovery_test {

std::string tsv(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        line += fields[i];
    }
    return line + "\n";
}

const std::string k_header = "scan_host=box\nscan_user=ana\nscan_roots=/home /srv /opt\n";

TEST(AgentDiscoveryParse, EmptyAndHeaderOnlyOutputFindNothing) {
    for (const std::string text : {std::string(), k_header, std::string("\n\r\n  \t \n")}) {
        SCOPED_TRACE(text);
        const AgentDiscoveryOutput out = parse_agent_discovery_output(text);
        EXPECT_TRUE(out.systems.empty());
        EXPECT_TRUE(out.dashboards.empty());
    }
}

TEST(AgentDiscoveryParse, SystemLineThenAgentLineBuildOneScoredSystem) {
    const std::string system = tsv({"system", "Codex", "/home/ana/.codex", "path match"});
    AgentDiscoveryOutput out = parse_agent_discovery_output(k_header + system);
    ASSERT_EQ(out.systems.size(), 1U);
    EXPECT_EQ(out.systems[0].id, "system-codex-home-ana-codex");
    EXPECT_EQ(out.systems[0].name, "Codex at .codex");
    EXPECT_EQ(out.systems[0].status, "detected");
    EXPECT_EQ(out.systems[0].root_path, "/home/ana/.codex");
    EXPECT_EQ(out.systems[0].evidence, std::vector<std::string>{"path match: /home/ana/.codex"});
    EXPECT_EQ(out.systems[0].confidence, 60);

    // A CRLF line break belongs to the break, not the soul field.
    const std::string agent = "agent\tCodex\t.codex\t/home/ana/.codex/AGENTS.md\t\r\n";
    out = parse_agent_discovery_output(system + agent);
    ASSERT_EQ(out.systems.size(), 1U);
    ASSERT_EQ(out.systems[0].agents.size(), 1U);
    const DiscoveredAgent& a = out.systems[0].agents[0];
    EXPECT_EQ(a.name, ".codex");
    EXPECT_EQ(a.path, "/home/ana/.codex/AGENTS.md");
    EXPECT_EQ(a.working_directory, "/home/ana/.codex/AGENTS.md");
    EXPECT_EQ(a.soul_path, std::nullopt);
    EXPECT_EQ(a.message_command, std::nullopt);
    EXPECT_EQ(a.status, "candidate");
    EXPECT_EQ(out.systems[0].evidence.back(), "agent candidate: .codex");
    EXPECT_EQ(out.systems[0].confidence, 77);

    json::Ordered j = out.systems[0];
    EXPECT_EQ(j.dump(),
              R"({"id":"system-codex-home-ana-codex","runtime":"Codex","name":"Codex at .codex",)"
              R"("rootPath":"/home/ana/.codex","status":"detected","confidence":77,)"
              R"("evidence":["path match: /home/ana/.codex","agent candidate: .codex"],)"
              R"("agents":[{"name":".codex","runtime":"Codex","path":"/home/ana/.codex/AGENTS.md",)"
              R"("soulPath":null,"workingDirectory":"/home/ana/.codex/AGENTS.md","messageCommand":null,)"
              R"("status":"candidate"}]})");
}

TEST(AgentDiscoveryParse, SystemRootsAndSkippedLines) {
    struct Case {
        std::string line;
        std::optional<std::string> key_root;  // nullopt: the line is skipped
    };
    const std::vector<Case> cases = {
        {tsv({"system", "Codex", "/home/ana/projects/codex-plugins/x", "path match"}), "/home/ana/projects/codex-plugins"},
        {tsv({"system", "OpenClaw", "/srv/My-OpenClaw-Box/app/", "path match"}), "/srv/My-OpenClaw-Box"},
        {tsv({"system", "Agent Zero", "/opt/agent_zero", "path match"}), "/opt/agent_zero"},
        {tsv({"system", "TALIX", "/home/ana/notes/", "path match"}), "/home/ana/notes"},
        {tsv({"system", "Dizido", "/srv/dizido-agent-2/bin", "path match"}), "/srv/dizido-agent-2"},
        {tsv({"system", "OpenClaw", "/opt/node_modules/openclaw", "path match"}), std::nullopt},
        {tsv({"system", "OpenClaw", "/opt/Ondova-Bridge-Plugin", "path match"}), std::nullopt},
        {tsv({"system", "Unknown", "/opt/thing", "path match"}), std::nullopt},
        {tsv({"system", "Codex", "/home/ana/.dizido/profiles/x", "path match"}), std::nullopt},
        {tsv({"system", "Codex", "/home/ana/.codex", "path match", "extra"}), std::nullopt},
        {tsv({"System", "Codex", "/home/ana/.codex", "path match"}), std::nullopt},
        {tsv({"process", "Unknown", "node server.js"}), std::nullopt},
        {tsv({"agent", "Codex", "x", "/home/ana/.codex/tests/AGENTS.md", ""}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const AgentDiscoveryOutput out = parse_agent_discovery_output(c.line);
        if (!c.key_root) {
            EXPECT_TRUE(out.systems.empty());
            continue;
        }
        ASSERT_EQ(out.systems.size(), 1U);
        EXPECT_EQ(out.systems[0].root_path, c.key_root);
    }
}

TEST(AgentDiscoveryParse, ConfidenceBonusesStopAtTheirCaps) {
    std::string text;
    for (int i = 0; i < 5; ++i) text += tsv({"process", "OpenHands", "openhands serve --n " + std::to_string(i)});
    text += tsv({"process", "OpenHands", "openhands serve --n 0"});
    AgentDiscoveryOutput out = parse_agent_discovery_output(text);
    ASSERT_EQ(out.systems.size(), 1U);
    EXPECT_EQ(out.systems[0].status, "running");
    EXPECT_EQ(out.systems[0].name, "OpenHands process");
    EXPECT_EQ(out.systems[0].root_path, std::nullopt);
    EXPECT_EQ(out.systems[0].evidence.size(), 5U);
    EXPECT_EQ(out.systems[0].confidence, 65);

    // 55 + 20 + 30 would be 105.
    text = tsv({"system", "Codex", "/home/ana/.codex", "path match"});
    for (const std::string name : {"a", "b", "c"}) {
        text += tsv({"agent", "Codex", name, "/home/ana/.codex/" + name + "-agent.md", ""});
    }
    out = parse_agent_discovery_output(text);
    ASSERT_EQ(out.systems.size(), 1U);
    EXPECT_EQ(out.systems[0].evidence.size(), 4U);
    EXPECT_EQ(out.systems[0].agents.size(), 3U);
    EXPECT_EQ(out.systems[0].confidence, 95);
}

TEST(AgentDiscoveryParse, OpenClawAgentsMergeByNameAndDropHousekeepingFolders) {
    const std::string text = tsv({"agent", "OpenClaw", "max", "/home/ana/.openclaw/agents/max/agent", ""}) +
                             tsv({"agent", "OpenClaw", "Max", "/home/ana/.openclaw/agent-bus/mailboxes/Max", "/s.md"}) +
                             tsv({"agent", "OpenClaw", "INBOX", "/home/ana/.openclaw/agent-bus/mailboxes/INBOX", ""}) +
                             tsv({"agent", "OpenClaw", "x", "/home/ana/.openclaw/agents/Sessions", ""});
    const AgentDiscoveryOutput out = parse_agent_discovery_output(text);
    ASSERT_EQ(out.systems.size(), 1U);
    EXPECT_EQ(out.systems[0].id, "system-openclaw-home-ana-openclaw");
    EXPECT_EQ(out.systems[0].root_path, "/home/ana/.openclaw");
    ASSERT_EQ(out.systems[0].agents.size(), 1U);
    EXPECT_EQ(out.systems[0].agents[0].name, "max");
    EXPECT_EQ(out.systems[0].agents[0].path, "/home/ana/.openclaw/agents/max/agent");
    EXPECT_EQ(out.systems[0].agents[0].soul_path, "/s.md");  // filled from the second line

    // Only OpenClaw drops an agent named inbox.
    const AgentDiscoveryOutput codex =
        parse_agent_discovery_output(tsv({"agent", "Codex", "inbox", "/home/ana/.codex/inbox", ""}));
    ASSERT_EQ(codex.systems.size(), 1U);
    EXPECT_EQ(codex.systems[0].agents.at(0).name, "inbox");
}

TEST(AgentDiscoveryParse, DizidoProfilesBelongToTheDizidoRuntimeOnly) {
    EXPECT_TRUE(
        parse_agent_discovery_output(tsv({"agent", "Codex", "bot", "/home/ana/.dizido/profiles/bot", ""})).systems.empty());

    AgentDiscoveryOutput out =
        parse_agent_discovery_output(tsv({"agent", "Dizido", "bot", "/home/ana/.dizido/profiles/bot", ""}));
    ASSERT_EQ(out.systems.size(), 1U);
    EXPECT_EQ(out.systems[0].id, "system-dizido-home-ana-dizido");
    EXPECT_EQ(out.systems[0].root_path, "/home/ana/.dizido");

    // Both report a soul file, so both work in the profiles folder and merge;
    // the evidence keeps both names.
    out = parse_agent_discovery_output(
        tsv({"agent", "Dizido", "a", "/home/ana/.dizido/profiles/a", ""}) +
        tsv({"agent", "Dizido", "b", "/home/ana/.dizido/profiles/b/SOUL.md", "/home/ana/.dizido/profiles/b/SOUL.md"}) +
        tsv({"agent", "Dizido", "c", "/home/ana/.dizido/profiles/b/x.md", "/home/ana/.dizido/profiles/b/c.md"}));
    ASSERT_EQ(out.systems.size(), 1U);
    ASSERT_EQ(out.systems[0].agents.size(), 2U);
    EXPECT_EQ(out.systems[0].agents[1].name, "b");
    EXPECT_EQ(out.systems[0].agents[1].working_directory, "/home/ana/.dizido/profiles/b");
    EXPECT_EQ(out.systems[0].evidence,
              (std::vector<std::string>{"agent candidate: a", "agent candidate: b", "agent candidate: c"}));

    // A profile folder from a system line is an agent of the installation.
    out = parse_agent_discovery_output(tsv({"system", "Dizido", "/home/ana/.dizido/profiles/writer", "path match"}));
    ASSERT_EQ(out.systems.size(), 1U);
    EXPECT_EQ(out.systems[0].root_path, "/home/ana/.dizido");
    EXPECT_EQ(out.systems[0].name, "Dizido at .dizido");
    EXPECT_EQ(out.systems[0].evidence, std::vector<std::string>{"Dizido profile: writer"});
    ASSERT_EQ(out.systems[0].agents.size(), 1U);
    EXPECT_EQ(out.systems[0].agents[0].working_directory, "/home/ana/.dizido/profiles/writer");
    EXPECT_EQ(out.systems[0].confidence, 55 + 5 + 12);
}

TEST(AgentDiscoveryParse, DashboardsMergeByRuntimeAndUrl) {
    const std::string text =
        tsv({"dashboard", "OpenClaw", "Gateway", "http://127.0.0.1:9119/", "needs-tunnel", "local-only",
             "LISTEN 0 4096 127.0.0.1:9119"}) +
        tsv({"dashboard", "OpenClaw", "Other", "http://127.0.0.1:9119/", "direct", "candidate", "tcp", "9119"}) +
        tsv({"dashboard", "Codex", "Blank", "  ", "direct", "candidate", "x"}) +
        tsv({"dashboard", "Codex", "Bare", "http://box:8080/", "direct", "candidate"});
    const AgentDiscoveryOutput out = parse_agent_discovery_output(text);
    ASSERT_EQ(out.dashboards.size(), 2U);
    EXPECT_EQ(out.dashboards[0].name, "Bare");  // "Codex::" sorts first
    EXPECT_TRUE(out.dashboards[0].evidence.empty());
    EXPECT_EQ(out.dashboards[1].name, "Gateway");
    EXPECT_EQ(out.dashboards[1].route_mode, "needs-tunnel");
    EXPECT_EQ(out.dashboards[1].status, "local-only");
    EXPECT_EQ(out.dashboards[1].evidence, (std::vector<std::string>{"LISTEN 0 4096 127.0.0.1:9119", "tcp\t9119"}));
}

TEST(AgentDiscoveryParse, EqualConfidenceOrdersByRuntimeThenName) {
    const std::string text = tsv({"system", "OpenClaw", "/srv/.openclaw", "path match"}) +
                             tsv({"system", "Dizido", "/srv/.dizido", "path match"}) +
                             tsv({"system", "Codex", "/srv/b/.codex", "path match"}) +
                             tsv({"system", "Codex", "/srv/a/codex", "path match"}) +
                             tsv({"process", "Codex", "codex"});
    const AgentDiscoveryOutput out = parse_agent_discovery_output(text);
    std::vector<std::string> names;
    for (const auto& s : out.systems) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Codex at .codex", "Codex at codex", "Dizido at .dizido",
                                               "OpenClaw at .openclaw", "Codex process"}));
}

TEST(AgentDiscoveryPaths, ParentBasenameIgnoreAndUnique) {
    struct Case {
        std::string path;
        std::optional<std::string> parent;
        std::string basename;
    };
    for (const Case& c : std::vector<Case>{{"/home/ana/.codex/", "/home/ana", ".codex"},
                                           {"/srv", "/", "srv"},
                                           {"name", std::nullopt, "name"},
                                           {"/", std::nullopt, "/"},
                                           {"", std::nullopt, ""},
                                           {"/home/ana/.openclaw/", "/home/ana", ".openclaw"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remote_parent(c.path), c.parent);
        EXPECT_EQ(remote_basename(c.path), c.basename);
    }
    EXPECT_TRUE(should_ignore_discovery_path("/home/ana/Projects/NODE_MODULES/x"));
    EXPECT_TRUE(should_ignore_discovery_path("/srv/workspace_old"));
    EXPECT_TRUE(should_ignore_discovery_path("/srv/x/ondova-bridge-plugin"));
    EXPECT_FALSE(should_ignore_discovery_path("/srv/x/ondova-bridge-plugins"));
    EXPECT_FALSE(should_ignore_discovery_path("/home/ana/.openclaw/docsite"));

    std::vector<std::string> items;
    for (const std::string t : {"a", " ", "", "a", "b", "a "}) push_unique(items, t);
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "a "}));
}

}  // namespace agent_discovery_test
}  // namespace talix::machines
