// The application state document (AppState) through which the interface sees
// the workspace, its records with their JSON forms, and load_state, which
// rebuilds the whole document from the shared database on every call.
// Values are plain and owned by whoever loaded them; the loaders keep no state
// and run on the calling thread with the caller's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "accounts/account_state.h"
#include "common/receipt.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

struct AgentProfile {
    std::string id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string role;
    std::optional<std::string> soul_path;
    std::optional<std::string> working_directory;
    std::optional<std::string> message_command;
    std::string risk;
    std::string status;
    std::string updated_at;
    bool operator==(const AgentProfile&) const = default;
};

struct ProjectProfile {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> source_path;
    std::optional<std::string> source_host;
    std::optional<std::string> remote_path;
    std::optional<std::string> url;
    std::optional<std::string> goal_md;
    std::optional<std::string> logo_ref;
    std::string status;
    std::string owner_account_ref;
    std::int64_t revision = 1;
    std::string origin_device_id;
    std::string source_device_id;
    std::string updated_at;
    bool operator==(const ProjectProfile&) const = default;
};

struct ActionTemplate {
    std::string id;
    std::string name;
    std::string scope;
    std::string target;
    std::string mode;
    std::string risk;
    bool requires_confirmation = false;
    std::string created_at;
    bool operator==(const ActionTemplate&) const = default;
};

struct Machine {
    std::string id;
    std::string name;
    std::string role;
    std::string os;
    std::string kind;
    std::optional<std::string> ssh_host;
    std::optional<std::string> sudo_credential_id;
    bool sudo_access = false;
    std::vector<std::string> tags;
    std::string status;
    std::string updated_at;
    bool operator==(const Machine&) const = default;
};

struct ToolCapability {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::string risk;
    std::string default_approval;
    bool requires_receipt = false;
    bool enabled = false;
    bool operator==(const ToolCapability&) const = default;
};

struct AgentToolPolicy {
    std::string seat_id;
    std::vector<std::string> allowed_capability_ids;
    std::string approval_mode;
    std::string memory_access;
    std::string receipt_scope;
    std::string updated_at;
    bool operator==(const AgentToolPolicy&) const = default;
};

struct AgentSeat {
    std::string id;
    std::string name;
    std::string kind;
    std::string runtime;
    std::string role;
    std::string description;
    std::optional<std::string> host_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> model_provider;
    std::optional<std::string> model_id;
    std::string status;
    bool user_configurable = false;
    AgentToolPolicy tool_policy;
    std::string updated_at;
    bool operator==(const AgentSeat&) const = default;
};

struct ToolExecutionReceipt {
    std::string id;
    std::string timestamp;
    std::string action;
    std::string target;
    std::string result;
    std::string proof;
    std::optional<std::string> seat_id;
    std::optional<std::string> capability_id;
    std::optional<std::string> approval_mode;
    std::optional<bool> user_approved;
    std::optional<bool> simulated;
    bool operator==(const ToolExecutionReceipt&) const = default;
};

// The productivity section. Nothing in the core stores productivity data, so
// the lists are kept as JSON arrays of the interface's records.
struct ProductivityState {
    json::Ordered calendars = json::Ordered::array();
    json::Ordered events = json::Ordered::array();
    json::Ordered todos = json::Ordered::array();
    json::Ordered time_entries = json::Ordered::array();
    std::string updated_at;
};

// The whole document. Sections whose records other subsystems own (provider,
// memory vault, memory notes and links, phone-link summary, dashboards) are
// held as the JSON those subsystems produce; see StateServices.
struct AppState {
    std::string root_path;
    std::vector<std::string> folders;
    accounts::AccountState account;
    json::Ordered provider = json::Ordered::object();
    json::Ordered memory_vault = json::Ordered::object();
    json::Ordered memory_notes = json::Ordered::array();
    json::Ordered memory_links = json::Ordered::array();
    std::vector<AgentSeat> agent_seats;
    std::vector<ToolCapability> tool_capabilities;
    std::vector<ToolExecutionReceipt> tool_execution_receipts;
    ProductivityState productivity;
    json::Ordered ondova_sync = json::Ordered::object();
    std::vector<Machine> machines;
    std::vector<AgentProfile> agents;
    json::Ordered dashboards = json::Ordered::array();
    std::vector<ProjectProfile> projects;
    std::vector<ActionTemplate> actions;
    std::vector<Receipt> receipts;
    // Where this document stands among the others the process answers: read
    // before the first section, so every section holds at least the commits
    // it counts. The window keeps the document with the highest one, since
    // answers from lanes and the pool arrive in any order. See
    // state_revision.
    std::int64_t revision = 0;
};

// JSON objects with every key always present, in declaration order (camelCase).
void to_json(json::Ordered& out, const AgentProfile& value);
void to_json(json::Ordered& out, const ProjectProfile& value);
void to_json(json::Ordered& out, const ActionTemplate& value);
void to_json(json::Ordered& out, const Receipt& value);
void to_json(json::Ordered& out, const Machine& value);
void to_json(json::Ordered& out, const ToolCapability& value);
void to_json(json::Ordered& out, const AgentToolPolicy& value);
void to_json(json::Ordered& out, const AgentSeat& value);
void to_json(json::Ordered& out, const ToolExecutionReceipt& value);
void to_json(json::Ordered& out, const ProductivityState& value);
void to_json(json::Ordered& out, const AppState& value);

// The compact layout (command responses) and the pretty layout (snapshot
// files, without the final line feed) of the whole document. The revision
// ("revision", the last key) belongs to an answer, not to the workspace: the
// pretty layout leaves it out, so a snapshot file changes only with its data.
[[nodiscard]] Result<std::string> app_state_compact_json(const AppState& state);
[[nodiscard]] Result<std::string> app_state_pretty_json(const AppState& state);

// The eleven workspace folder names in their fixed order.
const std::vector<std::string>& workspace_folder_names();

// The four built-in tool capabilities, in their fixed order.
[[nodiscard]] std::vector<ToolCapability> default_tool_capabilities();
// Four empty lists, updated now.
[[nodiscard]] ProductivityState default_productivity_state();
// The two built-in seats ("talix-ai", "external-agent") stamped `seat_time`.
[[nodiscard]] std::vector<AgentSeat> default_agent_seats(const std::string& seat_time);

// True when `action` starts with "Preview Tool:" (byte-exact) or is exactly
// "Update Agent Tool Policy".
bool is_tool_receipt_action(std::string_view action);
[[nodiscard]] ToolExecutionReceipt tool_receipt_from_receipt(const Receipt& receipt);

// Services of other subsystems, to replace their own loaders (tests) or add
// what this library cannot reach. An unset provider, memory_vault,
// memory_notes, memory_links or ondova_sync falls back to the owning
// subsystem's loader, so those sections are always whole; any other unset
// service leaves its list empty (and, for signed_in_owner, loads as signed
// out). Errors of a service end the load with its text unchanged.
struct StateServices {
    // The signed-in account's owner account reference, nullopt when signed out.
    std::function<Result<std::optional<std::string>>(storage::Connection&)> signed_in_owner;
    std::function<Result<json::Ordered>(storage::Connection&)> provider;
    std::function<Result<json::Ordered>(storage::Connection&, const std::filesystem::path&)> memory_vault;
    std::function<Result<json::Ordered>(storage::Connection&)> memory_notes;
    std::function<Result<json::Ordered>(storage::Connection&)> memory_links;
    std::function<Result<json::Ordered>(storage::Connection&)> ondova_sync;
    // The signed-in account's imported phone agents, ordered by name, already
    // in AgentProfile form (risk "medium", status "synced").
    std::function<Result<std::vector<AgentProfile>>(storage::Connection&)> imported_agents;
    std::function<Result<json::Ordered>(storage::Connection&)> dashboards;
};

// Row readers of the core profile tables. Errors are the database layer's
// text (or a service's) unchanged; a row that cannot be read (NULL in a text
// column) fails the whole list.
//
// Agents ordered by name (byte order, stable). When services.imported_agents
// is set, rows that the paired phone brought in for the signed-in account are
// left out of the table rows and the imported agents are merged in instead.
[[nodiscard]] Result<std::vector<AgentProfile>> load_agents(storage::Connection& db,
                                                            const StateServices& services);
[[nodiscard]] Result<std::vector<Machine>> load_machines(storage::Connection& db);
// The signed-in account's projects that are not tombstoned, by name; none
// (and no query) when nobody is signed in.
[[nodiscard]] Result<std::vector<ProjectProfile>> load_projects(storage::Connection& db,
                                                                const StateServices& services);
[[nodiscard]] Result<std::vector<ActionTemplate>> load_actions(storage::Connection& db);
// At most 50, newest timestamp first.
[[nodiscard]] Result<std::vector<Receipt>> load_receipts(storage::Connection& db);
// The tool receipts among load_receipts, in its order.
[[nodiscard]] Result<std::vector<ToolExecutionReceipt>> load_tool_execution_receipts(storage::Connection& db);

// The revision of a document read now from the shared database `db`
// connects to: the commits this process made to that file so far (counted
// once each is visible to readers), on top of the moment the process began
// in microseconds. It never goes back within a process, and a later start
// begins above every number an earlier one gave, unless the clock was set
// back between them: a process makes far fewer commits than it lives
// microseconds. Commits from another process are not counted; a document
// read after one carries the same number as one read before it.
[[nodiscard]] std::int64_t state_revision(storage::Connection& db);

// Builds the whole document, one key at a time in key order; the first
// failing step ends the load with its error text.
[[nodiscard]] Result<AppState> load_state(storage::Connection& db, const std::filesystem::path& root,
                                          const StateServices& services);

// The services used by the overloads below that take none. The program's
// start-up registers them once (the owning subsystems live above this
// library); until then, and after registering {}, none is set. Any thread.
void register_state_services(StateServices services);
[[nodiscard]] StateServices registered_state_services();

// The same readers with the registered services.
[[nodiscard]] Result<AppState> load_state(storage::Connection& db, const std::filesystem::path& root);
[[nodiscard]] Result<std::vector<AgentProfile>> load_agents(storage::Connection& db);
[[nodiscard]] Result<std::vector<ProjectProfile>> load_projects(storage::Connection& db);

}  // namespace talix::workspace
