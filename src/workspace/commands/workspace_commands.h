// The interface's workspace commands: bootstrap_workspace, the agent profile
// and seat tool-policy saves, the agent soul and file commands, the machine
// save and the project save. Each command initialises the workspace, works on
// its own database connection and answers the whole state document (or a
// file's text). Any thread; the dispatcher runs the agent file reads on its
// blocking pool, their saves and the machine save in lanes, the others on
// the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "dispatcher/command.h"
#include "startup/repair_status.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace::commands {

// ------------------------------------------------------------ arguments

struct AgentInput {
    std::optional<std::string> id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string role;
    std::optional<std::string> soul_path;
    std::optional<std::string> working_directory;
    std::optional<std::string> message_command;
    std::string risk;
};
void from_json(const json::Value& value, AgentInput& out);

struct MachineInput {
    std::optional<std::string> id;
    std::string name;
    std::string role;
    std::string os;
    std::optional<std::string> connection_mode;
    std::optional<std::string> ssh_host;
    std::optional<std::string> access_password;
    std::vector<std::string> tags;
};
void from_json(const json::Value& value, MachineInput& out);

struct ProjectInput {
    std::optional<std::string> id;
    std::string name;
    std::string kind;
    std::optional<std::string> source_path;
    std::optional<std::string> source_host;
    std::optional<std::string> remote_path;
    std::optional<std::string> url;
    std::optional<std::string> goal_md;
    std::optional<std::string> logo_ref;
    std::optional<std::string> status;
};
void from_json(const json::Value& value, ProjectInput& out);

// The answer of the read commands; JSON members content, path, source.
struct AgentFileResult {
    std::string content;
    std::string path;
    std::string source;  // "local filesystem" or the machine's SSH host as stored
};
void to_json(json::Ordered& out, const AgentFileResult& result);

// ------------------------------------------------------------ managed state

// What bootstrap needs from the shell: ACCOUNT_COMMANDS_ENABLED and the
// repair status that start-up publishes (none before it has).
struct WorkspaceCommandBindings {
    std::function<bool()> commands_enabled;
    std::function<std::optional<startup::WorkspaceRepairStatus>()> repair_status;
};

class WorkspaceCommands {
public:
    explicit WorkspaceCommands(WorkspaceCommandBindings bindings) : m_bindings(std::move(bindings)) {}
    const WorkspaceCommandBindings& bindings() const { return m_bindings; }

private:
    WorkspaceCommandBindings m_bindings;
};

inline constexpr std::string_view COMMANDS_DISABLED =
    "TALIX OS account commands are disabled because this process does not own the single-instance authority "
    "guard.";

// ------------------------------------------------------------ commands

// Resolves the workspace root, initialises the workspace there, resolves the
// root again and opens its database; `root` receives the second resolution.
// For a command that only reads, the initialisation writes nothing
// (initialize_workspace_for_reading).
[[nodiscard]] Result<storage::Connection> prepare_workspace(std::filesystem::path& root,
                                                          WorkspaceUse use = WorkspaceUse::writing);

[[nodiscard]] Result<AppState> bootstrap_workspace(const WorkspaceCommands& commands);

[[nodiscard]] Result<AppState> save_agent(const AgentInput& input);
[[nodiscard]] Result<AppState> save_agent_tool_policy(const std::string& seat_id, const std::string& approval_mode,
                                                      const std::optional<std::vector<std::string>>& capability_ids);
// One of the four accepted modes unchanged (byte for byte); anything else
// becomes "approval_required".
std::string normalize_tool_approval_mode(std::string_view mode);
// The agents of a state as the memory context manifest lists them: id, name,
// runtime, hostId, soulPath, workingDirectory (keys sorted).
json::Value agent_manifest_projection(const std::vector<AgentProfile>& agents);

[[nodiscard]] Result<AgentFileResult> read_agent_soul(const std::string& agent_id);
[[nodiscard]] Result<AgentFileResult> read_agent_file(const std::string& agent_id, const std::string& path);
[[nodiscard]] Result<AppState> save_agent_soul(const std::string& agent_id, const std::string& content);
[[nodiscard]] Result<AppState> save_agent_file(const std::string& agent_id, const std::string& path,
                                               const std::string& content);

[[nodiscard]] Result<AppState> save_machine(const MachineInput& input);
[[nodiscard]] Result<AppState> save_project(const ProjectInput& input);

// The largest local agent file the read commands load into the interface.
inline constexpr std::uintmax_t MAX_LOCAL_AGENT_FILE_BYTES = 16u << 20;

// All of the above, for the dispatcher.
dispatcher::CommandTable command_table();

// Registers the state document's readers that this program has: the
// signed-in owner from the active-account authority. The other sections'
// owners add theirs when they are built.
void register_production_state_services();

}  // namespace talix::workspace::commands
