// The interface's machine commands: a read-only status check of a machine
// (over ssh or here), the discovery of what runs on this computer with its
// process-wide cache, a message to an agent through its configured command
// (here or over ssh, optionally under sudo) once its host is acknowledged,
// and the simulated tool previews. Each command opens its own database
// connection; the dispatcher runs them all on its blocking pool. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"
#include "machines/agent_discovery.h"
#include "machines/discovery.h"
#include "workspace/app_state.h"
#include "workspace/dashboards.h"

namespace talix::machines::commands {

// The probe scripts, byte for byte: one line here, ten lines remotely.
extern const std::string_view LOCAL_STATUS_PROBE;
extern const std::string_view REMOTE_STATUS_PROBE;

[[nodiscard]] Result<workspace::AppState> run_status_check(const std::string& machine_id);

// The latest discovery unless `refresh`, else a new one (which also brings
// back the record of this computer and leaves a receipt). The cache's lock is
// held only to read or replace it.
[[nodiscard]] local_machine::LocalMachineDiscovery discover_local_machine(std::optional<bool> refresh);
// The same with the probe given (tests, benchmarks).
[[nodiscard]] local_machine::LocalMachineDiscovery discover_local_machine_with(const local_machine::LocalProbe& probe,
                                                                              bool refresh);

// The message quoted for a POSIX shell put in place of every "{message}", or
// after one space when there is none.
[[nodiscard]] std::string render_message_command(std::string_view message_template, std::string_view message);

using AcknowledgmentCheck = std::function<Result<bool>(const std::optional<std::string>& ssh_host)>;
// The check's error unchanged; "not acknowledged" as the host's (or this
// computer's) consent sentence.
[[nodiscard]] Result<void> require_agent_message_consent(const std::optional<std::string>& ssh_host,
                                                         const AcknowledgmentCheck& check);

// The remote command of a sudo run: sudo without a password when it needs
// none (its stdin then /dev/null, so the password never reaches the agent's
// command), else sudo reading the password from stdin.
[[nodiscard]] std::string sudo_remote_command(std::string_view command);

[[nodiscard]] Result<workspace::AppState> send_agent_message(const std::string& agent_id, const std::string& message,
                                                             std::optional<bool> allow_sudo);

[[nodiscard]] Result<json::Ordered> get_agentic_runtime_preview();
[[nodiscard]] Result<workspace::AppState> run_agent_tool_preview(const std::string& seat_id,
                                                                 const std::string& capability_id);

// The read-only agent-system probe as run on a machine, byte for byte, and
// the remote command that carries it: the probe in standard Base64, decoded
// and run by the remote shell.
extern const std::string_view AGENT_DISCOVERY_PROBE;
[[nodiscard]] std::string agent_discovery_remote_command();

// The probe over ssh when the machine has a target, here when the machine is
// this computer ("local" status or a Windows label), else "needs host" with
// nothing run. A probe that fails is a result, not an error; a refused target
// or a runner that cannot start is an error. Writes nothing.
[[nodiscard]] Result<AgentDiscoveryResult> discover_agentic_systems_for_machine(const workspace::Machine& machine);

struct AgentDiscoveryResponse {
    workspace::AppState state;
    AgentDiscoveryResult discovery;
};
void to_json(json::Ordered& out, const AgentDiscoveryResponse& value);

// Both run the probe, leave one receipt (their action and result texts
// differ) and answer the state read again with the discovery.
[[nodiscard]] Result<AgentDiscoveryResponse> discover_agent_systems(const std::string& machine_id);
[[nodiscard]] Result<AgentDiscoveryResponse> discover_machine_dashboards(const std::string& machine_id);

// The save command's argument: an object (each key at most once, others
// ignored) or the seven values in this order.
struct DashboardInput {
    std::optional<std::string> id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string url;
    std::string route_mode;
    std::optional<std::string> source;
};
const dispatcher::RecordTable& record_table(const DashboardInput*);
void from_json(const json::Value& value, DashboardInput& out);

// Trims the texts, keeps a given id as given (else a new "dashboard-" id),
// drops a blank hostId, takes "manual" for a blank source, stores status
// "saved" and answers the state. "Dashboard URL is required." for a blank
// url, with nothing written.
[[nodiscard]] Result<workspace::AppState> save_dashboard(const DashboardInput& input);

// Repairs the route of a saved dashboard its machine serves only on its own
// loopback: a session tunnel when forced, else Tailscale Serve on the machine
// (granting the operator role first when asked), falling back to a session
// tunnel when the machine has no Tailscale. Saves the route on the dashboard
// with a receipt. One resolution per dashboard at a time.
[[nodiscard]] Result<workspace::AppState> resolve_dashboard_route(const std::string& dashboard_id,
                                                                  std::optional<bool> force_session_tunnel,
                                                                  std::optional<bool> grant_tailscale_operator);

dispatcher::CommandTable command_table();

}  // namespace talix::machines::commands
