#include "workspace/app_state.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/unicode.h"
#include "common/ids.h"
#include "memory/notes.h"
#include "memory/vault_state.h"
#include "ondova/sync_state.h"
#include "providers/provider_state.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"

namespace talix::workspace {

namespace {

constexpr std::size_t RECEIPT_LIMIT = 50;
constexpr std::string_view TOOL_PREVIEW_PREFIX = "Preview Tool:";
constexpr std::string_view TOOL_POLICY_ACTION = "Update Agent Tool Policy";
constexpr std::string_view THIS_COMPUTER_MACHINE_ID = "machine-this-computer";

template <class T>
json::Ordered record_json(const T& record) {
    json::Ordered out;
    to_json(out, record);
    return out;
}

template <class T>
json::Ordered array_of(const std::vector<T>& items) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : items) {
        json::Ordered element;
        to_json(element, item);
        out.push_back(std::move(element));
    }
    return out;
}

// A text column that must not be NULL; the table may allow NULL, the record
// does not, so such a row fails the whole read.
Result<std::string> required_text(const storage::Statement& row, int column) {
    if (row.is_null(column)) {
        return Error("Invalid column type Null at index: " + std::to_string(column) + ", name: " +
                     row.column_name(column));
    }
    return row.column_text(column);
}

// Path bytes as text; ill-formed UTF-8 becomes U+FFFD per maximal subpart.
std::string display_path(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    unicode::for_each_scalar(bytes, [&](char32_t scalar, std::size_t offset, std::size_t length) {
        if (scalar == U'\uFFFD') {
            unicode::append_utf8(out, scalar);
        } else {
            out.append(bytes, offset, length);
        }
    });
    return out;
}

std::vector<std::string> tags_from_json(std::string_view text) {
    std::vector<std::string> tags;
    for (const auto& element : parse_json_vec(text)) {
        if (!element.is_string()) return {};
        tags.push_back(element.get<std::string>());
    }
    return tags;
}

Result<AgentProfile> read_agent(const storage::Statement& row) {
    AgentProfile agent;
    agent.id = TRY(required_text(row, 0));
    agent.name = TRY(required_text(row, 1));
    agent.runtime = TRY(required_text(row, 2));
    agent.host_id = row.column_optional_text(3);
    agent.role = TRY(required_text(row, 4));
    agent.soul_path = row.column_optional_text(5);
    agent.working_directory = row.column_optional_text(6);
    agent.message_command = row.column_optional_text(7);
    agent.risk = TRY(required_text(row, 8));
    agent.status = TRY(required_text(row, 9));
    agent.updated_at = TRY(required_text(row, 10));
    return agent;
}

constexpr std::string_view AGENT_COLUMNS =
    "SELECT id, name, runtime, host_id, role, soul_path, working_directory, message_command, risk, status, "
    "updated_at FROM agents";

}  // namespace

void to_json(json::Ordered& out, const AgentProfile& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["runtime"] = v.runtime;
    out["hostId"] = json::or_null(v.host_id);
    out["role"] = v.role;
    out["soulPath"] = json::or_null(v.soul_path);
    out["workingDirectory"] = json::or_null(v.working_directory);
    out["messageCommand"] = json::or_null(v.message_command);
    out["risk"] = v.risk;
    out["status"] = v.status;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const ProjectProfile& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["kind"] = v.kind;
    out["sourcePath"] = json::or_null(v.source_path);
    out["sourceHost"] = json::or_null(v.source_host);
    out["remotePath"] = json::or_null(v.remote_path);
    out["url"] = json::or_null(v.url);
    out["goalMd"] = json::or_null(v.goal_md);
    out["logoRef"] = json::or_null(v.logo_ref);
    out["status"] = v.status;
    out["ownerAccountRef"] = v.owner_account_ref;
    out["revision"] = v.revision;
    out["originDeviceId"] = v.origin_device_id;
    out["sourceDeviceId"] = v.source_device_id;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const ActionTemplate& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["scope"] = v.scope;
    out["target"] = v.target;
    out["mode"] = v.mode;
    out["risk"] = v.risk;
    out["requiresConfirmation"] = v.requires_confirmation;
    out["createdAt"] = v.created_at;
}

void to_json(json::Ordered& out, const Receipt& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["timestamp"] = v.timestamp;
    out["action"] = v.action;
    out["target"] = v.target;
    out["result"] = v.result;
    out["proof"] = v.proof;
}

void to_json(json::Ordered& out, const Machine& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["role"] = v.role;
    out["os"] = v.os;
    out["kind"] = v.kind;
    out["sshHost"] = json::or_null(v.ssh_host);
    out["sudoCredentialId"] = json::or_null(v.sudo_credential_id);
    out["sudoAccess"] = v.sudo_access;
    out["tags"] = json::Ordered::array();
    for (const auto& tag : v.tags) out["tags"].push_back(tag);
    out["status"] = v.status;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const ToolCapability& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["description"] = v.description;
    out["category"] = v.category;
    out["risk"] = v.risk;
    out["defaultApproval"] = v.default_approval;
    out["requiresReceipt"] = v.requires_receipt;
    out["enabled"] = v.enabled;
}

void to_json(json::Ordered& out, const AgentToolPolicy& v) {
    out = json::Ordered::object();
    out["seatId"] = v.seat_id;
    out["allowedCapabilityIds"] = json::Ordered::array();
    for (const auto& id : v.allowed_capability_ids) out["allowedCapabilityIds"].push_back(id);
    out["approvalMode"] = v.approval_mode;
    out["memoryAccess"] = v.memory_access;
    out["receiptScope"] = v.receipt_scope;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const AgentSeat& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["kind"] = v.kind;
    out["runtime"] = v.runtime;
    out["role"] = v.role;
    out["description"] = v.description;
    out["hostId"] = json::or_null(v.host_id);
    out["agentId"] = json::or_null(v.agent_id);
    out["modelProvider"] = json::or_null(v.model_provider);
    out["modelId"] = json::or_null(v.model_id);
    out["status"] = v.status;
    out["userConfigurable"] = v.user_configurable;
    json::Ordered policy;
    to_json(policy, v.tool_policy);
    out["toolPolicy"] = std::move(policy);
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const ToolExecutionReceipt& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["timestamp"] = v.timestamp;
    out["action"] = v.action;
    out["target"] = v.target;
    out["result"] = v.result;
    out["proof"] = v.proof;
    out["seatId"] = json::or_null(v.seat_id);
    out["capabilityId"] = json::or_null(v.capability_id);
    out["approvalMode"] = json::or_null(v.approval_mode);
    out["userApproved"] = json::or_null(v.user_approved);
    out["simulated"] = json::or_null(v.simulated);
}

void to_json(json::Ordered& out, const ProductivityState& v) {
    out = json::Ordered::object();
    out["calendars"] = v.calendars;
    out["events"] = v.events;
    out["todos"] = v.todos;
    out["timeEntries"] = v.time_entries;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const AppState& v) {
    out = json::Ordered::object();
    out["rootPath"] = v.root_path;
    out["folders"] = json::Ordered::array();
    for (const auto& folder : v.folders) out["folders"].push_back(folder);
    json::Ordered account;
    to_json(account, v.account);
    out["account"] = std::move(account);
    out["provider"] = v.provider;
    out["memoryVault"] = v.memory_vault;
    out["memoryNotes"] = v.memory_notes;
    out["memoryLinks"] = v.memory_links;
    out["agentSeats"] = array_of(v.agent_seats);
    out["toolCapabilities"] = array_of(v.tool_capabilities);
    out["toolExecutionReceipts"] = array_of(v.tool_execution_receipts);
    json::Ordered productivity;
    to_json(productivity, v.productivity);
    out["productivity"] = std::move(productivity);
    out["ondovaSync"] = v.ondova_sync;
    out["machines"] = array_of(v.machines);
    out["agents"] = array_of(v.agents);
    out["dashboards"] = v.dashboards;
    out["projects"] = array_of(v.projects);
    out["actions"] = array_of(v.actions);
    out["receipts"] = array_of(v.receipts);
    out["revision"] = v.revision;
}

Result<std::string> app_state_compact_json(const AppState& state) {
    json::Ordered out;
    to_json(out, state);
    return json::write_compact(out);
}

Result<std::string> app_state_pretty_json(const AppState& state) {
    json::Ordered out;
    to_json(out, state);
    out.erase("revision");
    return json::write_pretty(out);
}

const std::vector<std::string>& workspace_folder_names() {
    static const std::vector<std::string> names = {"registry", "agents",  "projects", "vault",
                                                   "files",    "skills",  "memory",   "actions",
                                                   "receipts", "artwork", "system"};
    return names;
}

std::vector<ToolCapability> default_tool_capabilities() {
    return {
        {"memory.context.read", "Read Memory Context",
         "Build a scoped context package from the configured TALIX memory vault.", "memory", "read", "auto_read",
         true, true},
        {"machine.status.read", "Check Machine Status", "Run read-only health checks against a configured machine.",
         "machine", "read", "ask_each_time", true, true},
        {"productivity.todo.write", "Update Todos", "Create or update local-first TALIX todo items.",
         "productivity", "write", "approval_required", true, true},
        {"ondova.sync.read", "Read Ondova Sync State", "Inspect configured Ondova bridge sync status and receipts.",
         "ondova", "read", "ask_each_time", true, true},
    };
}

ProductivityState default_productivity_state() {
    ProductivityState state;
    state.updated_at = now_rfc3339();
    return state;
}

std::vector<AgentSeat> default_agent_seats(const std::string& seat_time) {
    std::vector<std::string> read_ids;
    for (const auto& capability : default_tool_capabilities()) {
        if (capability.risk == "read") read_ids.push_back(capability.id);
    }
    AgentSeat talix;
    talix.id = "talix-ai";
    talix.name = "Ruvek";
    talix.kind = "builtin_talix";
    talix.runtime = "TALIX";
    talix.role = "Ruvek operator";
    talix.description = "Built-in Ruvek seat for memory-grounded, approval-gated local work.";
    talix.status = "needs_setup";
    talix.user_configurable = false;
    talix.tool_policy = {"talix-ai", std::move(read_ids), "auto_read", "scoped", "full_proof", seat_time};
    talix.updated_at = seat_time;

    AgentSeat external;
    external.id = "external-agent";
    external.name = "External Agent Seat";
    external.kind = "external";
    external.runtime = "Custom";
    external.role = "Bring-your-own agent runtime";
    external.description =
        "User-selected external agent connected through the same policy and receipt contract.";
    external.status = "needs_setup";
    external.user_configurable = true;
    external.tool_policy = {"external-agent", {}, "approval_required", "private", "summary", seat_time};
    external.updated_at = seat_time;
    return {std::move(talix), std::move(external)};
}

bool is_tool_receipt_action(std::string_view action) {
    return action.starts_with(TOOL_PREVIEW_PREFIX) || action == TOOL_POLICY_ACTION;
}

ToolExecutionReceipt tool_receipt_from_receipt(const Receipt& r) {
    return {r.id, r.timestamp, r.action, r.target, r.result, r.proof, std::nullopt, std::nullopt, std::nullopt,
            true, true};
}

static Result<std::optional<std::string>> signed_in_owner(storage::Connection& db, const StateServices& services) {
    if (!services.signed_in_owner) return std::optional<std::string>{};
    return services.signed_in_owner(db);
}

Result<std::vector<AgentProfile>> load_agents(storage::Connection& db, const StateServices& services) {
    const auto owner = TRY(signed_in_owner(db, services));
    std::vector<AgentProfile> agents;
    if (services.imported_agents) {
        // The contact rule: agents that another device brought in for this
        // account are shown through the imported agents instead. Without the
        // import service the rule would drop them, so it applies only with it.
        const std::string sql = std::string(AGENT_COLUMNS) +
                                " WHERE NOT EXISTS (SELECT 1 FROM ondova_continuity_contacts_agents imported "
                                "JOIN ondova_installation_identity local_identity ON local_identity.id = 'default' "
                                "WHERE imported.owner_account_ref = ?1 AND imported.kind = 'agent' "
                                "AND imported.agent_id = agents.id AND imported.origin_device_id IS NOT NULL "
                                "AND imported.origin_device_id != local_identity.device_id) ORDER BY name ASC";
        agents = TRY(db.query_all(sql, read_agent, owner));
        auto imported = TRY(services.imported_agents(db));
        for (auto& agent : imported) {
            const bool listed = std::any_of(agents.begin(), agents.end(),
                                            [&](const AgentProfile& known) { return known.id == agent.id; });
            if (!listed) agents.push_back(std::move(agent));
        }
    } else {
        agents = TRY(db.query_all(std::string(AGENT_COLUMNS) + " ORDER BY name ASC", read_agent));
    }
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AgentProfile& a, const AgentProfile& b) { return a.name < b.name; });
    return agents;
}

Result<std::vector<Machine>> load_machines(storage::Connection& db) {
    return db.query_all(
        "SELECT id, name, role, os, ssh_host, sudo_credential_id, sudo_access, tags_json, status, updated_at, kind "
        "FROM machines ORDER BY name ASC",
        [](const storage::Statement& row) -> Result<Machine> {
            Machine machine;
            machine.id = TRY(required_text(row, 0));
            machine.name = TRY(required_text(row, 1));
            machine.role = TRY(required_text(row, 2));
            machine.os = TRY(required_text(row, 3));
            machine.ssh_host = row.column_optional_text(4);
            machine.sudo_credential_id = row.column_optional_text(5);
            machine.sudo_access = row.column_int64(6) == 1;
            machine.tags = tags_from_json(TRY(required_text(row, 7)));
            machine.status = TRY(required_text(row, 8));
            machine.updated_at = TRY(required_text(row, 9));
            std::string kind = TRY(required_text(row, 10));
            if (machine.id == THIS_COMPUTER_MACHINE_ID) {
                machine.kind = "local";
            } else if (unicode::is_blank(kind)) {
                machine.kind = "ssh";
            } else {
                machine.kind = std::move(kind);
            }
            return machine;
        });
}

Result<std::vector<ProjectProfile>> load_projects(storage::Connection& db, const StateServices& services) {
    const auto owner_account_ref = TRY(signed_in_owner(db, services));
    if (!owner_account_ref) return std::vector<ProjectProfile>{};
    return db.query_all(
        "SELECT id, name, kind, source_path, source_host, remote_path, url, goal_md, logo_ref, status, "
        "owner_account_ref, revision, origin_device_id, source_device_id, updated_at FROM projects "
        "WHERE owner_account_ref = ?1 AND tombstone = 0 ORDER BY name ASC",
        [](const storage::Statement& row) -> Result<ProjectProfile> {
            ProjectProfile project;
            project.id = TRY(required_text(row, 0));
            project.name = TRY(required_text(row, 1));
            project.kind = TRY(required_text(row, 2));
            project.source_path = row.column_optional_text(3);
            project.source_host = row.column_optional_text(4);
            project.remote_path = row.column_optional_text(5);
            project.url = row.column_optional_text(6);
            project.goal_md = row.column_optional_text(7);
            project.logo_ref = row.column_optional_text(8);
            project.status = TRY(required_text(row, 9));
            project.owner_account_ref = TRY(required_text(row, 10));
            project.revision = row.column_int64(11);
            project.origin_device_id = TRY(required_text(row, 12));
            project.source_device_id = TRY(required_text(row, 13));
            project.updated_at = TRY(required_text(row, 14));
            return project;
        },
        *owner_account_ref);
}

Result<std::vector<ActionTemplate>> load_actions(storage::Connection& db) {
    return db.query_all(
        "SELECT id, name, scope, target, mode, risk, requires_confirmation, created_at FROM actions "
        "ORDER BY created_at ASC",
        [](const storage::Statement& row) -> Result<ActionTemplate> {
            ActionTemplate action;
            action.id = TRY(required_text(row, 0));
            action.name = TRY(required_text(row, 1));
            action.scope = TRY(required_text(row, 2));
            action.target = TRY(required_text(row, 3));
            action.mode = TRY(required_text(row, 4));
            action.risk = TRY(required_text(row, 5));
            action.requires_confirmation = row.column_int64(6) == 1;
            action.created_at = TRY(required_text(row, 7));
            return action;
        });
}

Result<std::vector<Receipt>> load_receipts(storage::Connection& db) {
    return db.query_all(
        // Times have whole seconds: receipts of the same second are ordered by
        // insertion so the newest still comes first.
        "SELECT id, timestamp, action, target, result, proof FROM receipts "
        "ORDER BY timestamp DESC, rowid DESC LIMIT " +
            std::to_string(RECEIPT_LIMIT),
        [](const storage::Statement& row) -> Result<Receipt> {
            Receipt receipt;
            receipt.id = TRY(required_text(row, 0));
            receipt.timestamp = TRY(required_text(row, 1));
            receipt.action = TRY(required_text(row, 2));
            receipt.target = TRY(required_text(row, 3));
            receipt.result = TRY(required_text(row, 4));
            receipt.proof = TRY(required_text(row, 5));
            return receipt;
        });
}

Result<std::vector<ToolExecutionReceipt>> load_tool_execution_receipts(storage::Connection& db) {
    const auto receipts = TRY(load_receipts(db));
    std::vector<ToolExecutionReceipt> out;
    for (const auto& receipt : receipts) {
        if (out.size() == RECEIPT_LIMIT) break;
        if (is_tool_receipt_action(receipt.action)) out.push_back(tool_receipt_from_receipt(receipt));
    }
    return out;
}

std::int64_t state_revision(storage::Connection& db) {
    static const std::int64_t began = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
    return began + static_cast<std::int64_t>(storage::commits_counted(db.main_file_name()));
}

Result<AppState> load_state(storage::Connection& db, const std::filesystem::path& root,
                            const StateServices& services) {
    AppState state;
    // Before any section is read: a commit landing during the load then
    // shows in the sections at worst, never in a number above them.
    state.revision = state_revision(db);
    state.root_path = display_path(root);
    state.folders = workspace_folder_names();
    state.account = TRY(accounts::load_account_state(db));
    if (services.provider)
        state.provider = TRY(services.provider(db));
    else
        state.provider = record_json(TRY(providers::load_provider_state(db)));
    if (services.memory_vault)
        state.memory_vault = TRY(services.memory_vault(db, root));
    else
        state.memory_vault = record_json(TRY(memory::load_memory_vault(db, root)));
    if (services.memory_notes)
        state.memory_notes = TRY(services.memory_notes(db));
    else
        state.memory_notes = TRY(memory::memory_notes_section(db));
    if (services.memory_links)
        state.memory_links = TRY(services.memory_links(db));
    else
        state.memory_links = TRY(memory::memory_links_section(db));
    state.agent_seats = default_agent_seats(now_rfc3339());
    state.tool_capabilities = default_tool_capabilities();
    state.tool_execution_receipts = TRY(load_tool_execution_receipts(db));
    state.productivity = default_productivity_state();
    if (services.ondova_sync)
        state.ondova_sync = TRY(services.ondova_sync(db));
    else
        state.ondova_sync = record_json(TRY(ondova::ledger::load_ondova_sync_state(db)));
    state.machines = TRY(load_machines(db));
    state.agents = TRY(load_agents(db, services));
    if (services.dashboards) state.dashboards = TRY(services.dashboards(db));
    state.projects = TRY(load_projects(db, services));
    state.actions = TRY(load_actions(db));
    state.receipts = TRY(load_receipts(db));
    return state;
}

namespace {

std::mutex g_services_mutex;
std::shared_ptr<const StateServices> g_services = std::make_shared<const StateServices>();

std::shared_ptr<const StateServices> current_services() {
    const std::lock_guard guard(g_services_mutex);
    return g_services;
}

}  // namespace

void register_state_services(StateServices services) {
    auto next = std::make_shared<const StateServices>(std::move(services));
    const std::lock_guard guard(g_services_mutex);
    g_services = std::move(next);
}

StateServices registered_state_services() { return *current_services(); }

Result<AppState> load_state(storage::Connection& db, const std::filesystem::path& root) {
    const auto services = current_services();
    return load_state(db, root, *services);
}

Result<std::vector<AgentProfile>> load_agents(storage::Connection& db) {
    const auto services = current_services();
    return load_agents(db, *services);
}

Result<std::vector<ProjectProfile>> load_projects(storage::Connection& db) {
    const auto services = current_services();
    return load_projects(db, *services);
}

}  // namespace talix::workspace
