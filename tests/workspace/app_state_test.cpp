// The application state document loaded from a real workspace database: the
// exact JSON of a seeded workspace against a golden file, the column maps and
// their lenient and strict cases, the sort rules and the receipts rule.
#include "workspace/app_state.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "state_fixture.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace talix::workspace {
namespace app_state_test {

namespace fs = std::filesystem;
using test::StateWorkspace;

constexpr const char* PINNED_TIME = "2026-02-01T10:00:00Z";

fs::path golden(const char* name) { return fs::path(talix::test::in_source_tree(TALIX_WORKSPACE_GOLDEN_DIR)) / name; }

std::string read_golden(const char* name) { return StateWorkspace::must(test::read_text_file(golden(name))); }

// A small workspace touching every record kind: the local machine (stored
// kind "ssh"), a remote machine with tags, one agent, three projects of which
// only one belongs to the signed-in account and is live, one action and
// three receipts, one of them a tool receipt and one with escaped text.
void seed(StateWorkspace& ws) {
    ws.exec(
        "INSERT INTO machines (id, name, role, os, kind, ssh_host, sudo_credential_id, sudo_access, tags_json, "
        "status, updated_at) VALUES "
        "('machine-this-computer', 'This Computer', 'workstation', 'linux', 'ssh', NULL, NULL, 0, '[]', "
        "'online', '2026-01-01T00:00:00Z'), "
        "('machine-build', 'Build Box', 'builder', 'ubuntu', 'ssh', 'build-host', 'cred-1', 1, '[\"ci\",\"gpu\"]', "
        "'online', '2026-01-02T00:00:00Z');"
        "INSERT INTO agents (id, name, runtime, host_id, role, soul_path, working_directory, message_command, risk, "
        "status, updated_at) VALUES "
        "('agent-a', 'Alpha', 'codex', NULL, 'coder', NULL, NULL, NULL, 'low', 'ready', '2026-01-03T00:00:00Z'), "
        "('agent-b', 'Remote', 'custom', 'machine-build', 'ops', '/souls/b.md', '/srv/b', 'send {message}', "
        "'high', 'ready', '2026-01-03T00:00:01Z');"
        "INSERT INTO projects (id, name, kind, source_path, source_host, remote_path, url, goal_md, logo_ref, "
        "status, owner_account_ref, revision, origin_device_id, source_device_id, tombstone, updated_at) VALUES "
        "('project-site', 'Site', 'web', '/src/site', NULL, NULL, 'https://example.test', 'Ship it', NULL, "
        "'active', 'account.7', 2, 'dev-a', 'dev-b', 0, '2026-01-04T00:00:00Z'), "
        "('project-gone', 'Gone', 'web', NULL, NULL, NULL, NULL, NULL, NULL, 'active', 'account.7', 1, 'dev-a', "
        "'dev-a', 1, '2026-01-04T00:00:00Z'), "
        "('project-other', 'Other', 'web', NULL, NULL, NULL, NULL, NULL, NULL, 'active', 'account.8', 1, 'dev-a', "
        "'dev-a', 0, '2026-01-04T00:00:00Z');"
        "INSERT INTO actions (id, name, scope, target, mode, risk, requires_confirmation, created_at) VALUES "
        "('action-stack-health', 'Check Stack Health', 'stack', 'all machines', 'read-only', 'low', 1, "
        "'2026-01-05T00:00:00Z');"
        "INSERT INTO receipts (id, timestamp, action, target, result, proof) VALUES "
        "('receipt-1', '2026-01-06T00:00:00Z', 'Sync Memory Vault', 'vault', 'ok', "
        "'mode=read-only markdown scan' || char(10) || 'outputs=\"notes\"\\é'), "
        "('receipt-2', '2026-01-07T00:00:00Z', 'Preview Tool: memory.context.read', 'talix-ai', 'previewed', "
        "'simulated=true');");
}

TEST(AppStateDocument, SeededWorkspaceMatchesGoldenInBothLayouts) {
    StateWorkspace ws;
    seed(ws);
    // The root only names paths in the document; nothing is read there.
    auto state = StateWorkspace::must(load_state(ws.db(), "/workspace", test::signed_in_as("account.7")));
    test::pin_times(state, PINNED_TIME);

    const auto pretty = StateWorkspace::must(app_state_pretty_json(state));
    EXPECT_EQ(pretty + "\n", read_golden("app_state.json"));

    // The compact layout carries the same keys and values with no white space.
    const auto compact = StateWorkspace::must(app_state_compact_json(state));
    auto reparsed_pretty = StateWorkspace::must(json::parse_strict(pretty));
    auto reparsed_compact = StateWorkspace::must(json::parse_strict(compact));
    // Only the answer carries its revision, as its last key.
    EXPECT_FALSE(reparsed_pretty.contains("revision"));
    ASSERT_TRUE(compact.ends_with(",\"revision\":" + std::to_string(state.revision) + "}")) << compact;
    reparsed_compact.erase("revision");
    EXPECT_EQ(reparsed_pretty, reparsed_compact);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_TRUE(compact.starts_with(R"({"rootPath":"/workspace","folders":["registry","agents",)")) << compact;

    json::Ordered receipt;
    to_json(receipt, state.receipts.at(0));
    EXPECT_EQ(StateWorkspace::must(json::write_compact(receipt)),
              R"({"id":"receipt-2","timestamp":"2026-01-07T00:00:00Z","action":"Preview Tool: memory.context.read",)"
              R"("target":"talix-ai","result":"previewed","proof":"simulated=true"})");
}

TEST(AppStateDocument, EmptyWorkspaceStillHasEveryKeyAndTheBuiltIns) {
    StateWorkspace ws;
    auto state = StateWorkspace::must(load_state(ws.db(), ws.root()));
    json::Ordered out;
    to_json(out, state);

    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"rootPath", "folders", "account", "provider", "memoryVault",
                                              "memoryNotes", "memoryLinks", "agentSeats", "toolCapabilities",
                                              "toolExecutionReceipts", "productivity", "ondovaSync", "machines",
                                              "agents", "dashboards", "projects", "actions", "receipts",
                                              "revision"}));
    EXPECT_EQ(state.folders, (std::vector<std::string>{"registry", "agents", "projects", "vault", "files", "skills",
                                                       "memory", "actions", "receipts", "artwork", "system"}));
    for (const char* list : {"machines", "agents", "projects", "actions", "receipts", "toolExecutionReceipts"}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(out[list], json::Ordered::array());
    }
    ASSERT_EQ(state.agent_seats.size(), 2u);
    EXPECT_EQ(state.agent_seats[0].id, "talix-ai");
    EXPECT_EQ(state.agent_seats[1].id, "external-agent");
    EXPECT_EQ(state.agent_seats[0].tool_policy.allowed_capability_ids,
              (std::vector<std::string>{"memory.context.read", "machine.status.read", "ondova.sync.read"}));
    EXPECT_TRUE(state.agent_seats[1].tool_policy.allowed_capability_ids.empty());
    EXPECT_EQ(state.agent_seats[0].updated_at, state.agent_seats[0].tool_policy.updated_at);
    EXPECT_EQ(state.tool_capabilities, default_tool_capabilities());
    EXPECT_EQ(out["productivity"]["calendars"], json::Ordered::array());
    EXPECT_EQ(out["productivity"]["timeEntries"], json::Ordered::array());
    EXPECT_EQ(state.root_path, ws.root().string());
}

std::vector<std::string> keys_of(const json::Ordered& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

bool is_rfc3339_now_form(const json::Ordered& value) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    return text.size() == 20 && text[4] == '-' && text[10] == 'T' && text.back() == 'Z';
}

// Until their subsystems keep them, the provider setup, the memory vault and
// the phone-link summary are the whole default records of a new workspace,
// key for key, never an empty object.
TEST(AppStateDocument, SectionsOfOtherSubsystemsAreTheirDefaultRecords) {
    StateWorkspace ws;
    auto state = StateWorkspace::must(load_state(ws.db(), ws.root()));
    struct Case {
        const char* section;
        const json::Ordered& value;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"provider", state.provider,
         {"configured", "provider", "method", "ownerAccountId", "credentialRef", "oauthAuthUrl", "oauthRedirectUri",
          "oauthScopes", "oauthError", "oauthListenerReady", "oauthExpiresAtEpochMs", "status", "assistantAvailable",
          "stateRevision", "updatedAt"}},
        {"memoryVault", state.memory_vault,
         {"id", "name", "connectorKind", "machineId", "rootPath", "status", "noteCount", "linkCount", "manifestPath",
          "updatedAt", "skippedNoteCount", "skippedNotes"}},
        {"ondovaSync", state.ondova_sync,
         {"enabled", "bridgeBaseUrl", "contractId", "companionRoute", "syncMode", "pairingStatus", "lastSyncAt",
          "syncedConversationCount", "syncedReceiptCount", "domains", "pairedDevices", "cursors", "importedAgents",
          "talixNodeMemory", "exportReceipts", "lastPeerErrorCode", "lastPeerErrorMessage", "lastPeerErrorAt",
          "lastPeerErrorDeviceId", "status", "updatedAt"}},
        {"ondovaSync.talixNodeMemory", state.ondova_sync["talixNodeMemory"],
         {"summaryMd", "detailed", "events", "nodes", "edges", "updatedAt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        EXPECT_EQ(keys_of(c.value), c.keys);
        EXPECT_TRUE(is_rfc3339_now_form(c.value["updatedAt"])) << c.value["updatedAt"];
    }

    const json::Ordered& provider = state.provider;
    EXPECT_EQ(provider["configured"], false);
    EXPECT_EQ(provider["provider"], "");
    EXPECT_EQ(provider["method"], "");
    for (const char* absent : {"ownerAccountId", "credentialRef", "oauthAuthUrl", "oauthRedirectUri", "oauthError",
                               "oauthExpiresAtEpochMs"}) {
        SCOPED_TRACE(absent);
        EXPECT_TRUE(provider[absent].is_null());
    }
    EXPECT_EQ(provider["oauthScopes"], json::Ordered::array());
    EXPECT_EQ(provider["oauthListenerReady"], false);
    EXPECT_EQ(provider["status"], "not_configured");
    EXPECT_EQ(provider["assistantAvailable"], false);
    EXPECT_EQ(provider["stateRevision"], 0);

    // The default vault lies inside this workspace; nothing is created for it.
    const json::Ordered& vault = state.memory_vault;
    EXPECT_EQ(vault["id"], "default");
    EXPECT_EQ(vault["name"], "TALIX Local Vault");
    EXPECT_EQ(vault["connectorKind"], "local_folder");
    EXPECT_TRUE(vault["machineId"].is_null());
    EXPECT_EQ(vault["rootPath"], (ws.root() / "memory" / "vault").string());
    EXPECT_EQ(vault["status"], "ready");
    EXPECT_EQ(vault["noteCount"], 0);
    EXPECT_EQ(vault["linkCount"], 0);
    EXPECT_EQ(vault["manifestPath"], (ws.root() / "memory" / "context-manifest.json").string());
    EXPECT_FALSE(fs::exists(ws.root() / "memory"));

    const json::Ordered& sync = state.ondova_sync;
    EXPECT_EQ(sync["enabled"], true);
    EXPECT_EQ(sync["contractId"], "corvantis.continuity.pairing.v1");
    EXPECT_EQ(sync["companionRoute"], "/android/sync-contract");
    EXPECT_EQ(sync["syncMode"], "not_paired");
    EXPECT_EQ(sync["pairingStatus"], "ready_to_pair");
    EXPECT_EQ(sync["syncedConversationCount"], 0);
    EXPECT_EQ(sync["syncedReceiptCount"], 0);
    for (const char* absent : {"bridgeBaseUrl", "lastSyncAt", "lastPeerErrorCode", "lastPeerErrorMessage",
                               "lastPeerErrorAt", "lastPeerErrorDeviceId"}) {
        SCOPED_TRACE(absent);
        EXPECT_TRUE(sync[absent].is_null());
    }
    for (const char* empty : {"pairedDevices", "cursors", "importedAgents", "exportReceipts"}) {
        SCOPED_TRACE(empty);
        EXPECT_EQ(sync[empty], json::Ordered::array());
    }
    EXPECT_EQ(sync["talixNodeMemory"]["summaryMd"], "");
    EXPECT_EQ(sync["talixNodeMemory"]["detailed"], json::Ordered::object());
    EXPECT_EQ(sync["talixNodeMemory"]["events"], json::Ordered::array());
    EXPECT_TRUE(sync["status"].get<std::string>().starts_with("TALIX OS is ready to pair and exchange signed"));

    // The eight sync domains: id, direction and status in their fixed order.
    const std::vector<std::array<std::string, 3>> domains = {
        {"agents", "android_to_desktop", "pull_ready"},    {"messages", "android_to_desktop", "pull_ready"},
        {"projects", "android_to_desktop", "pull_ready"},  {"memory", "two_way", "pull_ready"},
        {"receipts", "android_to_desktop", "pull_ready"},  {"vault_files", "two_way", "pull_ready"},
        {"calendar_tasks", "android_to_desktop", "planned"}, {"bridges_plugins", "android_to_desktop", "pull_ready"},
    };
    ASSERT_EQ(sync["domains"].size(), domains.size());
    for (std::size_t i = 0; i < domains.size(); ++i) {
        SCOPED_TRACE(domains[i][0]);
        const json::Ordered& domain = sync["domains"][i];
        EXPECT_EQ(keys_of(domain), (std::vector<std::string>{"id", "label", "direction", "status", "description"}));
        EXPECT_EQ(domain["id"], domains[i][0]);
        EXPECT_EQ(domain["direction"], domains[i][1]);
        EXPECT_EQ(domain["status"], domains[i][2]);
        EXPECT_FALSE(domain["description"].get<std::string>().empty());
    }
}

// The provider setup belongs to the account the workspace shows: a
// signed-in account owns its default setup, anything else has no owner.
TEST(AppStateDocument, ProviderDefaultIsOwnedByTheSignedInAccount) {
    struct Case {
        const char* what;
        const char* row;  // status, account_id and signed_in of the account row; nullptr for none
        const char* durable;  // active_account_ref and transition_state of the authority row; nullptr to keep the seed
        std::optional<std::int64_t> owner;
        std::string error;  // the load's error, empty when it loads
    };
    const Case cases[] = {
        {"no account row", nullptr, nullptr, std::nullopt, ""},
        {"signed in as 7", "'active', 7, 1", "'account.7', 'active'", 7, ""},
        {"signed out with an id", "'signed_out', 7, 0", nullptr, std::nullopt, ""},
        {"signed in without a positive id", "'active', 0, 1", nullptr, std::nullopt,
         "account_authority_repair_required: signed-in account has no durable id"},
        {"signed in without the authority row agreeing", "'active', 7, 1", nullptr, std::nullopt,
         "account_authority_repair_required: account state and durable authority disagree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateWorkspace ws;
        ws.add_continuity_schema();
        if (c.row != nullptr)
            ws.exec(std::string("INSERT INTO account_state (id, status, account_id, signed_in, "
                                "session_credential_id, message, updated_at) VALUES ('default', ") +
                    c.row + ", 'account:7', 'm', '2026-01-01T00:00:00Z')");
        if (c.durable != nullptr)
            ws.exec(std::string("UPDATE ondova_account_authority SET (active_account_ref, transition_state) = (") +
                    c.durable + ") WHERE id = 'default'");
        const auto state = load_state(ws.db(), ws.root());
        if (!c.error.empty()) {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error(), c.error);
            continue;
        }
        ASSERT_TRUE(state) << state.error();
        if (c.owner)
            EXPECT_EQ(state->provider["ownerAccountId"], *c.owner);
        else
            EXPECT_TRUE(state->provider["ownerAccountId"].is_null());
        EXPECT_EQ(state->provider["status"], "not_configured");
        EXPECT_EQ(state->provider["stateRevision"], 0);
    }
}

TEST(AppStateDocument, RootPathReplacesInvalidUtf8) {
    StateWorkspace ws;
    const fs::path odd = ws.root() / std::string("caf\xC3\xA9-\xFF-x");
    auto state = StateWorkspace::must(load_state(ws.db(), odd));
    EXPECT_EQ(state.root_path, ws.root().string() + "/caf\xC3\xA9-\xEF\xBF\xBD-x");
}

TEST(AppStateReceipts, NewestFiftyAndToolReceiptsAmongThem) {
    struct Case {
        const char* name;
        bool tools_are_newest;
        std::size_t expected_tool_receipts;
    };
    for (const Case& c : {Case{"ten newest are tool receipts", true, 10},
                          Case{"ten oldest are tool receipts", false, 0}}) {
        SCOPED_TRACE(c.name);
        StateWorkspace ws;
        for (int i = 0; i < 60; ++i) {
            const bool tool = c.tools_are_newest ? i >= 50 : i < 10;
            char timestamp[32];
            std::snprintf(timestamp, sizeof timestamp, "2026-01-01T00:%02d:00Z", i);
            ws.add_receipt("receipt-" + std::to_string(i), timestamp,
                           tool ? "Preview Tool: machine.status.read" : "Sync Memory Vault");
        }
        const auto receipts = StateWorkspace::must(load_receipts(ws.db()));
        ASSERT_EQ(receipts.size(), 50u);
        EXPECT_EQ(receipts.front().id, "receipt-59");
        EXPECT_EQ(receipts.back().id, "receipt-10");
        const auto tools = StateWorkspace::must(load_tool_execution_receipts(ws.db()));
        EXPECT_EQ(tools.size(), c.expected_tool_receipts);
        if (!tools.empty()) {
            EXPECT_EQ(tools.front().id, "receipt-59");
            EXPECT_EQ(tools.front().user_approved, std::optional<bool>(true));
            EXPECT_EQ(tools.front().simulated, std::optional<bool>(true));
            EXPECT_EQ(tools.front().seat_id, std::nullopt);
        }
    }
}

TEST(AppStateReceipts, SameSecondReceiptsComeNewestInsertedFirst) {
    StateWorkspace ws;
    // Inserted out of id order so neither the id nor the key decides.
    for (const char* id : {"receipt-b", "receipt-c", "receipt-a"})
        ws.add_receipt(id, "2026-01-01T00:00:00Z", "Save Machine");
    ws.add_receipt("receipt-old", "2025-12-31T23:59:59Z", "Save Machine");
    const auto receipts = StateWorkspace::must(load_receipts(ws.db()));
    std::vector<std::string> ids;
    for (const auto& r : receipts) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"receipt-a", "receipt-c", "receipt-b", "receipt-old"}));
}

TEST(AppStateReceipts, ToolReceiptActionIsByteExact) {
    struct Case {
        const char* action;
        bool tool;
    };
    for (const Case& c : {Case{"Preview Tool: memory.context.read", true}, Case{"Preview Tool:", true},
                          Case{"preview tool: memory.context.read", false}, Case{"Preview Tool", false},
                          Case{"Update Agent Tool Policy", true}, Case{"Update Agent Tool Policy ", false},
                          Case{" Update Agent Tool Policy", false}}) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(is_tool_receipt_action(c.action), c.tool);
    }
}

TEST(AppStateMachines, KindFlagAndTagRules) {
    struct Case {
        const char* id;
        const char* kind;
        int sudo_access;
        const char* tags_json;
        const char* expected_kind;
        bool expected_sudo;
        std::vector<std::string> expected_tags;
    };
    const std::vector<Case> cases = {
        {"machine-this-computer", "ssh", 1, R"(["a","b"])", "local", true, {"a", "b"}},
        {"machine-blank-kind", "   ", 2, "[]", "ssh", false, {}},
        {"machine-empty-kind", "", 0, "not json", "ssh", false, {}},
        {"machine-unicode-blank", "\xE2\x80\x83", -1, R"({"a":"b"})", "ssh", false, {}},
        {"machine-padded-kind", " tunnel ", 1, R"(["x",1])", " tunnel ", true, {}},
        {"machine-string-tags", "ssh", 1, R"("tag")", "ssh", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        StateWorkspace ws;
        StateWorkspace::must(ws.db().execute(
            "INSERT INTO machines (id, name, role, os, kind, sudo_access, tags_json, status, updated_at) "
            "VALUES (?1, 'M', 'r', 'linux', ?2, ?3, ?4, 'online', 't')",
            std::string(c.id), std::string(c.kind), c.sudo_access, std::string(c.tags_json)));
        const auto machines = StateWorkspace::must(load_machines(ws.db()));
        ASSERT_EQ(machines.size(), 1u);
        EXPECT_EQ(machines[0].kind, c.expected_kind);
        EXPECT_EQ(machines[0].sudo_access, c.expected_sudo);
        EXPECT_EQ(machines[0].tags, c.expected_tags);
    }
}

TEST(AppStateActions, RequiresConfirmationOnlyWhenExactlyOne) {
    StateWorkspace ws;
    ws.exec(
        "INSERT INTO actions (id, name, scope, target, mode, risk, requires_confirmation, created_at) VALUES "
        "('a-two', 'n', 's', 't', 'm', 'r', 2, '2026-01-03T00:00:00Z'),"
        "('a-one', 'n', 's', 't', 'm', 'r', 1, '2026-01-01T00:00:00Z'),"
        "('a-zero', 'n', 's', 't', 'm', 'r', 0, '2026-01-02T00:00:00Z')");
    const auto actions = StateWorkspace::must(load_actions(ws.db()));
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].id, "a-one");
    EXPECT_TRUE(actions[0].requires_confirmation);
    EXPECT_EQ(actions[1].id, "a-zero");
    EXPECT_FALSE(actions[1].requires_confirmation);
    EXPECT_EQ(actions[2].id, "a-two");
    EXPECT_FALSE(actions[2].requires_confirmation);
}

void add_agent(StateWorkspace& ws, const std::string& id, const std::string& name) {
    StateWorkspace::must(ws.db().execute(
        "INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) "
        "VALUES (?1, ?2, 'codex', 'coder', 'low', 'ready', 't')",
        id, name));
}

std::vector<std::string> names_of(const std::vector<AgentProfile>& agents) {
    std::vector<std::string> names;
    for (const auto& agent : agents) names.push_back(agent.name + "/" + agent.id);
    return names;
}

TEST(AppStateAgents, SortedByNameAsBytes) {
    StateWorkspace ws;
    add_agent(ws, "agent-1", "beta");
    add_agent(ws, "agent-2", "alpha");
    add_agent(ws, "agent-3", "Alpha");
    EXPECT_EQ(names_of(StateWorkspace::must(load_agents(ws.db()))),
              (std::vector<std::string>{"Alpha/agent-3", "alpha/agent-2", "beta/agent-1"}));
}

TEST(AppStateAgents, ImportedPhoneAgentsMergeUnderTheContactRule) {
    StateWorkspace ws;
    ws.exec(
        "CREATE TABLE ondova_continuity_contacts_agents (owner_account_ref TEXT, kind TEXT, agent_id TEXT, "
        "origin_device_id TEXT);"
        "CREATE TABLE ondova_installation_identity (id TEXT PRIMARY KEY, device_id TEXT);"
        "INSERT INTO ondova_installation_identity VALUES ('default', 'device-local');"
        // Brought in by the phone for this account: hidden from the rows.
        "INSERT INTO ondova_continuity_contacts_agents VALUES ('account.7', 'agent', 'agent-phone', 'device-phone');"
        // Made on this device, or for another account: stays.
        "INSERT INTO ondova_continuity_contacts_agents VALUES ('account.7', 'agent', 'agent-local', 'device-local');"
        "INSERT INTO ondova_continuity_contacts_agents VALUES ('account.8', 'agent', 'agent-row', 'device-phone');");
    add_agent(ws, "agent-phone", "Phone Row");
    add_agent(ws, "agent-local", "Local");
    add_agent(ws, "agent-row", "Row");

    auto services = test::signed_in_as("account.7");
    services.imported_agents = [](storage::Connection&) -> Result<std::vector<AgentProfile>> {
        auto imported = [](std::string id, std::string name) {
            AgentProfile agent;
            agent.id = std::move(id);
            agent.name = std::move(name);
            agent.runtime = "phone";
            agent.role = "helper";
            agent.risk = "medium";
            agent.status = "synced";
            agent.updated_at = "t";
            return agent;
        };
        // "agent-row" duplicates a listed row; "agent-twin" appears twice.
        return std::vector<AgentProfile>{imported("agent-phone", "Imported"), imported("agent-row", "Another"),
                                         imported("agent-twin", "Twin"), imported("agent-twin", "Twin Two")};
    };
    const auto agents = StateWorkspace::must(load_agents(ws.db(), services));
    EXPECT_EQ(names_of(agents),
              (std::vector<std::string>{"Imported/agent-phone", "Local/agent-local", "Row/agent-row",
                                        "Twin/agent-twin"}));
    EXPECT_EQ(agents[0].status, "synced");
    EXPECT_EQ(agents[2].status, "ready");

    // Signed out, nothing is left out by the rule.
    services.signed_in_owner = [](storage::Connection&) -> Result<std::optional<std::string>> {
        return std::nullopt;
    };
    services.imported_agents = [](storage::Connection&) -> Result<std::vector<AgentProfile>> { return {}; };
    EXPECT_EQ(StateWorkspace::must(load_agents(ws.db(), services)).size(), 3u);
}

TEST(AppStateProjects, OwnerTombstoneAndNullDeviceIds) {
    StateWorkspace ws;
    ws.exec(
        "INSERT INTO projects (id, name, kind, status, owner_account_ref, origin_device_id, source_device_id, "
        "tombstone, updated_at) VALUES "
        "('p-b', 'B', 'web', 'active', 'account.7', 'd', 'd', 0, 't'),"
        "('p-a', 'A', 'web', 'active', 'account.7', 'd', 'd', 0, 't'),"
        "('p-dead', 'C', 'web', 'active', 'account.7', 'd', 'd', 1, 't'),"
        "('p-other', 'D', 'web', 'active', 'account.8', NULL, NULL, 0, 't')");
    const auto projects = StateWorkspace::must(load_projects(ws.db(), test::signed_in_as("account.7")));
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0].id, "p-a");
    EXPECT_EQ(projects[1].id, "p-b");
    EXPECT_TRUE(StateWorkspace::must(load_projects(ws.db())).empty());

    // A NULL device id in a listed row fails the whole load, as the table
    // allows NULL there but the record does not.
    ws.exec("UPDATE projects SET source_device_id = NULL WHERE id = 'p-b'");
    const auto failed = load_state(ws.db(), ws.root(), test::signed_in_as("account.7"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("source_device_id"), std::string::npos) << failed.error();
}

TEST(AppStateServices, RegisteredServicesServeTheCallsWithoutServices) {
    StateWorkspace ws;
    ws.exec(
        "INSERT INTO projects (id, name, kind, status, owner_account_ref, origin_device_id, source_device_id, "
        "tombstone, updated_at) VALUES ('p-a', 'A', 'web', 'active', 'account.7', 'd', 'd', 0, 't')");
    EXPECT_TRUE(StateWorkspace::must(load_state(ws.db(), ws.root())).projects.empty());
    register_state_services(test::signed_in_as("account.7"));
    const auto registered = load_state(ws.db(), ws.root());
    const auto direct = load_projects(ws.db());
    register_state_services({});
    ASSERT_TRUE(registered.has_value()) << registered.error();
    ASSERT_EQ(registered->projects.size(), 1u);
    EXPECT_EQ(registered->projects[0].id, "p-a");
    EXPECT_EQ(StateWorkspace::must(direct).size(), 1u);
    EXPECT_TRUE(StateWorkspace::must(load_projects(ws.db())).empty());
}

TEST(AppStateServices, ServiceErrorsEndTheLoadUnchanged) {
    StateWorkspace ws;
    const auto broken = [](const char* text) {
        return [text](storage::Connection&) -> Result<json::Ordered> { return Error(text); };
    };
    // A set service replaces the subsystem's own loader, errors included.
    struct Case {
        const char* what;
        StateServices services;
    };
    std::vector<Case> cases(4);
    cases[0] = {"provider", {}};
    cases[0].services.provider = broken("provider broke");
    cases[1] = {"memory vault", {}};
    cases[1].services.memory_vault = [](storage::Connection&, const fs::path&) -> Result<json::Ordered> {
        return Error("memory vault broke");
    };
    cases[2] = {"ondova sync", {}};
    cases[2].services.ondova_sync = broken("ondova sync broke");
    cases[3] = {"dashboards", {}};
    cases[3].services.dashboards = broken("dashboards broke");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto failed = load_state(ws.db(), ws.root(), c.services);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), std::string(c.what) + " broke");
    }

    StateWorkspace missing_tables;
    missing_tables.exec("DROP TABLE receipts");
    const auto no_table = load_state(missing_tables.db(), missing_tables.root());
    ASSERT_FALSE(no_table.has_value());
    EXPECT_NE(no_table.error().find("receipts"), std::string::npos) << no_table.error();
}

// A save on its lane commits and answers; a refresh on the pool read the
// database before that commit and answers after it. The window keeps the
// document with the higher revision, so the two must say which came first
// by their numbers alone, whatever order they arrive in.
TEST(AppStateRevision, ADocumentReadBeforeACommitHasTheLowerRevision) {
    StateWorkspace ws;
    auto saver = StateWorkspace::must(open_database(ws.root()));
    const auto save_machine = [&](const std::string& id) {
        auto transaction = StateWorkspace::must(storage::Transaction::begin(saver));
        StateWorkspace::must(saver.execute(
            "INSERT INTO machines (id, name, role, os, ssh_host, sudo_credential_id, sudo_access, tags_json, status, "
            "updated_at, kind) VALUES (?1, ?1, 'builder', 'ubuntu', 'host', NULL, 0, '[]', 'online', "
            "'2026-01-01T00:00:00Z', 'ssh')",
            id));
        StateWorkspace::must(transaction.commit());
    };
    const auto machine_ids = [](const AppState& state) {
        std::vector<std::string> ids;
        for (const auto& machine : state.machines) ids.push_back(machine.id);
        return ids;
    };

    const AppState refresh = StateWorkspace::must(load_state(ws.db(), ws.root()));
    save_machine("machine-saved");
    const AppState answer = StateWorkspace::must(load_state(saver, ws.root()));
    EXPECT_TRUE(machine_ids(refresh).empty());
    EXPECT_EQ(machine_ids(answer), std::vector<std::string>{"machine-saved"});
    EXPECT_LT(refresh.revision, answer.revision);
    // Read on another connection after the commit: never below the answer.
    const AppState later = StateWorkspace::must(load_state(ws.db(), ws.root()));
    EXPECT_EQ(later.revision, answer.revision);

    // Every commit counts, read-only work does not.
    save_machine("machine-second");
    const AppState second = StateWorkspace::must(load_state(ws.db(), ws.root()));
    EXPECT_EQ(second.revision, answer.revision + 1);
    EXPECT_EQ(StateWorkspace::must(load_state(saver, ws.root())).revision, second.revision);

    // A commit that lands while a document is read may show in the sections
    // read after it, but the document's number stays below the next one's.
    StateServices services;
    services.dashboards = [&](storage::Connection&) -> Result<json::Ordered> {
        save_machine("machine-during");
        return json::Ordered::array();
    };
    const AppState during = StateWorkspace::must(load_state(ws.db(), ws.root(), services));
    const AppState after = StateWorkspace::must(load_state(ws.db(), ws.root()));
    EXPECT_EQ(during.revision, second.revision);
    EXPECT_GT(after.revision, during.revision);
    EXPECT_EQ(machine_ids(after).size(), 3u);
}

}  // namespace app_state_test
}  // namespace talix::workspace
