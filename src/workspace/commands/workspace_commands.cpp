#include "workspace/commands/workspace_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "accounts/account_authority.h"
#include "base/files.h"
#include "base/unicode.h"
#include "workspace/database.h"
#include "workspace/dashboards.h"
#include "dispatcher/record_codec.h"
#include "common/ids.h"
#include "providers/provider_oauth_runtime.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_layout.h"
#include "workspace/workspace_root.h"
#include "storage/sqlite.h"

namespace talix::workspace::commands {

namespace {

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

// Trimmed, and none when nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) { return clean_optional(text); }

constexpr std::string_view TOOL_POLICY_ACTION = "Update Agent Tool Policy";
constexpr std::size_t TOOL_RECEIPT_LIMIT = 50;

}  // namespace

// ------------------------------------------------------------ arguments

// The interface sends these as objects or as arrays of every value; unknown
// keys are skipped as they always were.
using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const AgentInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&AgentInput::id>("id", Presence::optional),
        field<&AgentInput::name>("name", Presence::required),
        field<&AgentInput::runtime>("runtime", Presence::required),
        field<&AgentInput::host_id>("hostId", Presence::optional),
        field<&AgentInput::role>("role", Presence::required),
        field<&AgentInput::soul_path>("soulPath", Presence::optional),
        field<&AgentInput::working_directory>("workingDirectory", Presence::optional),
        field<&AgentInput::message_command>("messageCommand", Presence::optional),
        field<&AgentInput::risk>("risk", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"AgentInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MachineInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&MachineInput::id>("id", Presence::optional),
        field<&MachineInput::name>("name", Presence::required),
        field<&MachineInput::role>("role", Presence::required),
        field<&MachineInput::os>("os", Presence::required),
        field<&MachineInput::connection_mode>("connectionMode", Presence::optional),
        field<&MachineInput::ssh_host>("sshHost", Presence::optional),
        field<&MachineInput::access_password>("accessPassword", Presence::optional),
        field<&MachineInput::tags>("tags", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MachineInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ProjectInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ProjectInput::id>("id", Presence::optional),
        field<&ProjectInput::name>("name", Presence::required),
        field<&ProjectInput::kind>("kind", Presence::required),
        field<&ProjectInput::source_path>("sourcePath", Presence::optional),
        field<&ProjectInput::source_host>("sourceHost", Presence::optional),
        field<&ProjectInput::remote_path>("remotePath", Presence::optional),
        field<&ProjectInput::url>("url", Presence::optional),
        field<&ProjectInput::goal_md>("goalMd", Presence::optional),
        field<&ProjectInput::logo_ref>("logoRef", Presence::optional),
        field<&ProjectInput::status>("status", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ProjectInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, AgentInput& out) { out = dispatcher::read_or_throw<AgentInput>(value); }
void from_json(const json::Value& value, MachineInput& out) { out = dispatcher::read_or_throw<MachineInput>(value); }
void from_json(const json::Value& value, ProjectInput& out) { out = dispatcher::read_or_throw<ProjectInput>(value); }

void to_json(json::Ordered& out, const AgentFileResult& result) {
    out = json::Ordered::object();
    out["content"] = result.content;
    out["path"] = result.path;
    out["source"] = result.source;
}

// ------------------------------------------------------------ preparation

Result<storage::Connection> prepare_workspace(std::filesystem::path& root, WorkspaceUse use) {
    root = TRY(workspace_root());
    TRY(initialize_workspace_for(root, use));
    root = TRY(workspace_root());
    return open_database(root);
}

namespace {

// Said once per process, however often the interface reads on a full disk.
void note_snapshots_skipped_on_full_disk(const std::string& error) {
    static std::once_flag said;
    std::call_once(said, [&] {
        std::fprintf(stderr, "TALIX OS answers the stored state without rewriting its snapshot files: the disk is full: %s\n",
                     error.c_str());
    });
}

// The workspace as prepare_workspace leaves it; when its initialisation
// failed only for want of space on a workspace that has its database, the
// database is opened as it stands, so a read still answers.
Result<storage::Connection> prepare_workspace_for_reading(std::filesystem::path& root) {
    auto prepared = prepare_workspace(root);
    if (prepared || !files::names_full_disk(prepared.error())) return prepared;
    root = TRY(workspace_root());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(root / "system" / "talix.db", ec)) return prepared;
    auto opened = open_database(root);
    if (!opened) return prepared;
    note_snapshots_skipped_on_full_disk(prepared.error());
    return opened;
}

}  // namespace

Result<AppState> bootstrap_workspace(const WorkspaceCommands& commands) {
    const WorkspaceCommandBindings& bindings = commands.bindings();
    if (!bindings.commands_enabled()) {
        const std::optional<startup::WorkspaceRepairStatus> status = bindings.repair_status();
        if (status && !status->details.empty()) {
            std::string sentence = status->message + " ";
            for (std::size_t i = 0; i < status->details.size(); ++i) {
                if (i > 0) sentence += '\n';
                sentence += status->details[i];
            }
            return fail(std::move(sentence));
        }
        return fail(std::string(COMMANDS_DISABLED));
    }

    // Start-up has initialised the workspace already: while its database,
    // schema and account are as that run left them, the state is read as it
    // stands rather than initialised again.
    std::filesystem::path root = TRY(workspace_root());
    std::optional<storage::Connection> kept;
    if (create_workspace_folders(root)) {
        if (auto opened = open_database(root); opened && initialization_holds(root, *opened)) kept = std::move(*opened);
    }
    storage::Connection db = kept ? std::move(*kept) : TRY(prepare_workspace_for_reading(root));
    const providers::ProviderOAuthRuntimeView oauth = TRY(providers::reconcile_provider_oauth_runtime(db));
    AppState state = TRY(load_state(db, root));
    state.provider["oauthListenerReady"] = oauth.listener_ready;
    state.provider["oauthExpiresAtEpochMs"] =
        json::or_null(oauth.expires_at_epoch_ms);
    if (oauth.error) state.provider["oauthError"] = *oauth.error;
    // The snapshots only mirror the database: on a full disk the state is
    // answered all the same, and the next write that finds space rewrites them.
    if (auto written = write_snapshot_files(root, state); !written) {
        if (!files::names_full_disk(written.error())) return fail(written.error());
        note_snapshots_skipped_on_full_disk(written.error());
    }
    return state;
}

// ------------------------------------------------------------ agent profiles

Result<AppState> save_agent(const AgentInput& input) {
    std::filesystem::path root;
    storage::Connection db = TRY(prepare_workspace(root));

    AgentProfile agent;
    agent.id = input.id ? *input.id : next_id("agent");
    agent.name = trimmed(input.name);
    agent.runtime = trimmed(input.runtime);
    agent.host_id = trimmed_or_none(input.host_id);
    agent.role = trimmed(input.role);
    agent.soul_path = trimmed_or_none(input.soul_path);
    agent.working_directory = trimmed_or_none(input.working_directory);
    agent.message_command = trimmed_or_none(input.message_command);
    agent.risk = trimmed(input.risk);
    agent.status = "registered";
    agent.updated_at = now_rfc3339();

    TRY(db.execute(
        "INSERT INTO agents (id, name, runtime, host_id, role, soul_path, working_directory, message_command, risk, "
        "status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, runtime = excluded.runtime, "
        "host_id = excluded.host_id, role = excluded.role, soul_path = excluded.soul_path, "
        "working_directory = excluded.working_directory, message_command = excluded.message_command, "
        "risk = excluded.risk, status = excluded.status, updated_at = excluded.updated_at",
        agent.id, agent.name, agent.runtime, agent.host_id, agent.role, agent.soul_path, agent.working_directory,
        agent.message_command, agent.risk, agent.status, agent.updated_at));

    AppState state = TRY(load_state(db, root));
    TRY(write_snapshot_files(root, state));
    return state;
}

std::string normalize_tool_approval_mode(std::string_view mode) {
    static constexpr std::array<std::string_view, 4> ACCEPTED = {"approval_required", "ask_each_time", "auto_read",
                                                                 "disabled"};
    if (std::ranges::find(ACCEPTED, mode) != ACCEPTED.end()) return std::string(mode);
    return "approval_required";
}

Result<AppState> save_agent_tool_policy(const std::string& seat_id, const std::string& approval_mode,
                                        const std::optional<std::vector<std::string>>& capability_ids) {
    std::filesystem::path root;
    storage::Connection db = TRY(prepare_workspace(root));
    AppState state = TRY(load_state(db, root));

    const std::string now = now_rfc3339();
    const std::string mode = normalize_tool_approval_mode(approval_mode);
    const std::vector<std::string> capabilities = capability_ids.value_or(std::vector<std::string>{});
    std::string target = seat_id;
    for (AgentSeat& seat : state.agent_seats) {
        if (seat.id != seat_id) continue;
        target = seat.name;
        seat.status = "ready";
        seat.tool_policy.approval_mode = mode;
        seat.tool_policy.allowed_capability_ids = capabilities;
        seat.tool_policy.updated_at = now;
        seat.updated_at = now;
    }

    const Receipt receipt{
        .id = next_id("tool-receipt"),
        .timestamp = now,
        .action = std::string(TOOL_POLICY_ACTION),
        .target = target,
        .result = "policy updated in native preview contract",
        .proof = "mode=native preview\nreal_execution=false\nreceipt_required=true\n"
                 "policy_scope=seat capability allowlist",
    };
    TRY(insert_receipt(db, receipt));

    ToolExecutionReceipt tool_receipt = tool_receipt_from_receipt(receipt);
    tool_receipt.seat_id = seat_id;
    tool_receipt.capability_id = "policy.update";
    tool_receipt.approval_mode = mode;
    tool_receipt.user_approved = true;
    tool_receipt.simulated = true;

    state.receipts = TRY(load_receipts(db));
    std::vector<ToolExecutionReceipt> stored = TRY(load_tool_execution_receipts(db));
    // The stored copy of the new receipt would list it a second time, without
    // its seat fields.
    std::erase_if(stored, [&](const ToolExecutionReceipt& r) { return r.id == receipt.id; });
    state.tool_execution_receipts.clear();
    state.tool_execution_receipts.push_back(std::move(tool_receipt));
    for (auto& r : stored) {
        if (state.tool_execution_receipts.size() >= TOOL_RECEIPT_LIMIT) break;
        state.tool_execution_receipts.push_back(std::move(r));
    }

    TRY(write_snapshot_files(root, state));
    return state;
}

json::Value agent_manifest_projection(const std::vector<AgentProfile>& agents) {
    json::Value out = json::Value::array();
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
    for (const AgentProfile& agent : agents) {
        out.push_back({{"id", agent.id},
                       {"name", agent.name},
                       {"runtime", agent.runtime},
                       {"hostId", text_or_null(agent.host_id)},
                       {"soulPath", text_or_null(agent.soul_path)},
                       {"workingDirectory", text_or_null(agent.working_directory)}});
    }
    return out;
}

// ------------------------------------------------------------ command table

namespace {

Result<AppState> bootstrap_command(const WorkspaceCommands& commands) { return bootstrap_workspace(commands); }

}  // namespace

void register_production_state_services() {
    StateServices services;
    services.signed_in_owner = [](storage::Connection& db) -> Result<std::optional<std::string>> {
        auto authority = TRY(accounts::authority::current(db));
        if (!authority) return std::optional<std::string>();
        return std::optional<std::string>(authority->owner_account_ref);
    };
    services.dashboards = load_dashboards_json;
    register_state_services(std::move(services));
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::optional_arg;
    using dispatcher::state;
    dispatcher::CommandTable table;
    // Bootstrap reconciles the provider sign-in with the keyring and
    // rewrites the snapshot files, flushing each: the window's thread must
    // not wait on either. The per-root snapshot lock orders its files.
    table.push_back(
        command<&bootstrap_command>("bootstrap_workspace", on_blocking_pool, state<WorkspaceCommands>("repair")));
    table.push_back(command<&save_agent>("save_agent", arg<AgentInput>("input")));
    table.push_back(command<&save_agent_tool_policy>("save_agent_tool_policy", arg<std::string>("seatId"),
                                                     arg<std::string>("approvalMode"),
                                                     optional_arg<std::vector<std::string>>("allowedCapabilityIds")));
    // An agent's files may be on another machine (ssh) or anywhere on this
    // one's disks, so the four file commands never hold the main thread.
    table.push_back(command<&read_agent_soul>("read_agent_soul", on_blocking_pool, arg<std::string>("agentId")));
    table.push_back(command<&read_agent_file>("read_agent_file", on_blocking_pool, arg<std::string>("agentId"),
                                              arg<std::string>("path")));
    table.push_back(command<&save_agent_soul>("save_agent_soul", on_lane(lanes::AGENT_FILES),
                                              arg<std::string>("agentId"),
                                              arg<std::string>("content")));
    table.push_back(command<&save_agent_file>("save_agent_file", on_lane(lanes::AGENT_FILES),
                                              arg<std::string>("agentId"),
                                              arg<std::string>("path"), arg<std::string>("content")));
    // A sudo password goes to the OS keyring, whose unlock prompt waits for
    // the user.
    table.push_back(command<&save_machine>("save_machine", on_lane(lanes::MACHINES), arg<MachineInput>("input")));
    table.push_back(command<&save_project>("save_project", arg<ProjectInput>("input")));
    return table;
}

}  // namespace talix::workspace::commands
