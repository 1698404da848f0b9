// discover_agent_systems and discover_machine_dashboards: run one read-only
// probe on a machine (over ssh, or here when the machine is this computer),
// parse what it prints, leave a receipt and answer the state with the result.
// The probe never uses sudo or a password and changes nothing.
#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "machines/commands/machine_commands.h"
#include "machines/ssh.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

const std::string_view AGENT_DISCOVERY_PROBE = R"PROBE(classify_runtime() {
  value=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')
  case "$value" in
    *openclaw*) printf 'OpenClaw' ;;
    *dizido*) printf 'Dizido' ;;
    *agent-zero*|*agent_zero*|*agentzero*) printf 'Agent Zero' ;;
    *openhands*|*open-hands*) printf 'OpenHands' ;;
    *codex*) printf 'Codex' ;;
    *talix*) printf 'TALIX' ;;
    *) printf 'Unknown' ;;
  esac
}

first_route_host() {
  if command -v tailscale >/dev/null 2>&1; then
    tailscale ip -4 2>/dev/null | awk 'NF {print; exit}'
    return
  fi
  hostname -I 2>/dev/null | awk '{for (i=1; i<=NF; i++) if ($i !~ /^127\./) {print $i; exit}}'
}

printf 'scan_host='; hostname 2>/dev/null || true
printf '\nscan_user='; whoami 2>/dev/null || true
printf '\nscan_roots=/home /srv /opt\n'

route_host=$(first_route_host)
route_mode="tailscale"
if [ -z "$route_host" ]; then
  route_host=$(hostname -I 2>/dev/null | awk '{for (i=1; i<=NF; i++) if ($i !~ /^127\./) {print $i; exit}}')
  route_mode="direct"
fi
if [ -z "$route_host" ]; then
  route_host=$(hostname -f 2>/dev/null || hostname 2>/dev/null || printf '127.0.0.1')
  route_mode="direct"
fi
listeners=$(ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null || true)

emit_dashboard() {
  runtime="$1"
  name="$2"
  port="$3"
  route_path="$4"
  lines=$(printf '%s\n' "$listeners" | grep -E "[:.]$port[[:space:]]")
  line=$(printf '%s\n' "$lines" | head -n 1)
  [ -z "$line" ] && return
  mode="$route_mode"
  status="candidate"
  if printf '%s' "$lines" | grep -Eq "(0\.0\.0\.0:$port|\*:$port|\[::\]:$port|$route_host:$port)"; then
    mode="$route_mode"
  elif printf '%s' "$lines" | grep -Eq "(127\.0\.0\.1|\[::1\]|::1):$port"; then
    mode="needs-tunnel"
    status="local-only"
  fi
  printf 'dashboard\t%s\t%s\thttp://%s:%s%s\t%s\t%s\t%s\n' "$runtime" "$name" "$route_host" "$port" "$route_path" "$mode" "$status" "$line"
}

emit_dashboard "Dizido" "Dizido Config" "9119" "/config"
emit_dashboard "OpenClaw" "OpenClaw Gateway" "19789" "/"
emit_dashboard "OpenClaw" "OpenClaw Ondova Bridge" "19789" "/plugins/ondova-bridge/health"
emit_dashboard "Agent Zero" "Agent Zero" "32080" "/"

find /home /srv /opt -maxdepth 6 -type d \( \
  -iname '*openclaw*' -o -iname '*dizido*' -o -iname '*agent-zero*' -o -iname '*agent_zero*' -o \
  -iname '*agentzero*' -o -iname '*openhands*' -o -iname '*open-hands*' -o -iname '*codex*' -o -iname '*talix*' \
\) -print 2>/dev/null | sort -u | head -n 120 | while IFS= read -r path; do
  runtime=$(classify_runtime "$path")
  [ "$runtime" = "Unknown" ] && continue
  printf 'system\t%s\t%s\tpath match\n' "$runtime" "$path"
done

find /home /srv /opt -maxdepth 8 -type d \( \
  -ipath '*/.dizido/profiles/*' -o -ipath '*/dizido/profiles/*' \
\) -print 2>/dev/null | sort -u | head -n 120 | while IFS= read -r path; do
  runtime=$(classify_runtime "$path")
  [ "$runtime" = "Unknown" ] && continue
  name=$(basename "$path")
  soul=""
  [ -f "$path/soul.md" ] && soul="$path/soul.md"
  [ -z "$soul" ] && [ -f "$path/SOUL.md" ] && soul="$path/SOUL.md"
  printf 'agent\t%s\t%s\t%s\t%s\n' "$runtime" "$name" "$path" "$soul"
done

find /home /srv /opt -maxdepth 9 -type d \( \
  -ipath '*/.openclaw/agents/*/agent' -o -ipath '*/openclaw/agents/*/agent' \
\) -print 2>/dev/null | sort -u | head -n 220 | while IFS= read -r path; do
  name=$(basename "$(dirname "$path")")
  soul=""
  [ -f "$path/soul.md" ] && soul="$path/soul.md"
  [ -z "$soul" ] && [ -f "$path/SOUL.md" ] && soul="$path/SOUL.md"
  printf 'agent\tOpenClaw\t%s\t%s\t%s\n' "$name" "$path" "$soul"
done

find /home /srv /opt -maxdepth 9 -type d \( \
  -ipath '*/.openclaw/agent-bus/mailboxes/*' -o -ipath '*/openclaw/agent-bus/mailboxes/*' \
\) -print 2>/dev/null | sort -u | head -n 220 | while IFS= read -r path; do
  parent=$(basename "$(dirname "$path")")
  [ "$parent" = "mailboxes" ] || continue
  name=$(basename "$path")
  printf 'agent\tOpenClaw\t%s\t%s\t\n' "$name" "$path"
done

find /home /srv /opt -maxdepth 8 -type d \( \
  -ipath '*/agent-zero*/agents/*' -o -ipath '*/agent_zero*/agents/*' -o \
  -ipath '*/openhands*/agents/*' -o -ipath '*/open-hands*/agents/*' \
\) -print 2>/dev/null | sort -u | head -n 160 | while IFS= read -r path; do
  runtime=$(classify_runtime "$path")
  [ "$runtime" = "Unknown" ] && continue
  name=$(basename "$path")
  soul=""
  [ -f "$path/soul.md" ] && soul="$path/soul.md"
  [ -z "$soul" ] && [ -f "$path/SOUL.md" ] && soul="$path/SOUL.md"
  printf 'agent\t%s\t%s\t%s\t%s\n' "$runtime" "$name" "$path" "$soul"
done

find /home /srv /opt -maxdepth 8 -type f \( \
  -iname 'soul.md' -o -iname 'SOUL.md' -o -iname 'agent*.json' -o -iname '*agent*.md' -o -iname '*agent*.yaml' -o -iname '*agent*.yml' \
\) -print 2>/dev/null | sort -u | head -n 160 | while IFS= read -r file; do
  runtime=$(classify_runtime "$file")
  base=$(basename "$file")
  dir=$(dirname "$file")
  name=$(basename "$dir")
  [ "$runtime" = "Unknown" ] && continue
  soul=""
  case "$(printf '%s' "$base" | tr '[:upper:]' '[:lower:]')" in
    soul.md) soul="$file" ;;
  esac
  printf 'agent\t%s\t%s\t%s\t%s\n' "$runtime" "$name" "$file" "$soul"
done

ps -eo comm=,args= 2>/dev/null | grep -Ei 'openclaw|dizido|agent.?zero|openhands|open-hands|codex|talix' | grep -Ev 'grep|TALIX_DISCOVERY' | head -n 80 | while IFS= read -r process_line; do
  runtime=$(classify_runtime "$process_line")
  [ "$runtime" = "Unknown" ] && continue
  printf 'process\t%s\t%s\n' "$runtime" "$process_line"
done

if ps -eo comm=,args= 2>/dev/null | grep -Ei 'openhands|open-hands' | grep -Ev 'grep|TALIX_DISCOVERY' >/dev/null; then
  emit_dashboard "OpenHands" "OpenHands" "3000" "/"
  emit_dashboard "OpenHands" "OpenHands" "3001" "/"
fi)PROBE";

namespace {

constexpr std::string_view k_discovery_header = "mode=read-only agentic system discovery\nsudo=false\npassword_used=false";
constexpr std::string_view k_local_discovery_header =
    "mode=local read-only agentic system discovery\nsudo=false\npassword_used=false";

std::string found_summary(const AgentDiscoveryOutput& found) {
    if (found.systems.empty() && found.dashboards.empty()) return "no systems found";
    return fmt::format("{} systems, {} dashboards found", found.systems.size(), found.dashboards.size());
}

void fill_found(AgentDiscoveryResult& result, AgentDiscoveryOutput found) {
    result.status = found_summary(found);
    result.systems = std::move(found.systems);
    result.dashboards = std::move(found.dashboards);
}

bool is_this_computer(const workspace::Machine& machine) {
    return unicode::equals_ignoring_ascii_case(machine.status, "local") ||
           unicode::ascii_lower(machine.os).find("windows") != std::string::npos;
}

std::string discovery_receipt_result(std::string_view action, const AgentDiscoveryResult& result) {
    if (action == "Agentic System Discovery") return result.status;
    if (result.dashboards.empty()) return fmt::format("{}; no dashboard candidates found", result.status);
    return fmt::format("{}; {} dashboard candidates found", result.status, result.dashboards.size());
}

Result<AgentDiscoveryResponse> run_agent_discovery(const std::string& machine_id, std::string_view action) {
    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const workspace::AppState before = TRY(workspace::load_state(db, root));
    const workspace::Machine machine = TRY(workspace::find_machine(before.machines, machine_id));
    AgentDiscoveryResult discovery = TRY(discover_agentic_systems_for_machine(machine));
    TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                   .timestamp = now_rfc3339(),
                                   .action = std::string(action),
                                   .target = machine.name,
                                   .result = discovery_receipt_result(action, discovery),
                                   .proof = discovery.proof}));
    workspace::AppState state = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, state));
    return AgentDiscoveryResponse{.state = std::move(state), .discovery = std::move(discovery)};
}

}  // namespace

std::string agent_discovery_remote_command() {
    std::string encoded = crypto::base64_encode(AGENT_DISCOVERY_PROBE);
    return fmt::format("printf %s {} | base64 -d | sh", sh_quote(encoded));
}

Result<AgentDiscoveryResult> discover_agentic_systems_for_machine(const workspace::Machine& machine) {
    AgentDiscoveryResult result;
    result.timestamp = now_rfc3339();
    result.machine_id = machine.id;
    result.machine_name = machine.name;

    if (machine.ssh_host && !unicode::is_blank(*machine.ssh_host)) {
        const std::string target = TRY(validate_ssh_target(unicode::trim_whitespace(*machine.ssh_host)));
        const CommandOutput run = TRY(ssh_command(target, agent_discovery_remote_command()));
        const std::string header = fmt::format("ssh_target={}\n{}", target, k_discovery_header);
        if (run.success) {
            fill_found(result, parse_agent_discovery_output(run.stdout_text));
            result.proof = fmt::format("{}\n{}", header, run.stdout_text);
        } else {
            result.status = classify_ssh_failure(run.stderr_text);
            result.proof = fmt::format("{}\nresult={}\nstderr={}", header, result.status, run.stderr_text);
        }
        return result;
    }
    if (is_this_computer(machine)) {
        const CommandOutput run = TRY(local_shell_command(std::nullopt, AGENT_DISCOVERY_PROBE));
        if (run.success) {
            fill_found(result, parse_agent_discovery_output(run.stdout_text));
            result.proof = fmt::format("{}\n{}", k_local_discovery_header, run.stdout_text);
        } else {
            result.status = "local discovery failed";
            result.proof =
                fmt::format("{}\nresult=local discovery failed\nstderr={}", k_local_discovery_header, run.stderr_text);
        }
        return result;
    }
    result.status = "needs host";
    result.proof =
        "mode=agentic system discovery\nsudo=false\npassword_used=false\nresult=needs host\n"
        "reason=No SSH target configured. TALIX did not scan for agentic systems.";
    return result;
}

Result<AgentDiscoveryResponse> discover_agent_systems(const std::string& machine_id) {
    return run_agent_discovery(machine_id, "Agentic System Discovery");
}

Result<AgentDiscoveryResponse> discover_machine_dashboards(const std::string& machine_id) {
    return run_agent_discovery(machine_id, "Dashboard Discovery");
}

void to_json(json::Ordered& out, const AgentDiscoveryResponse& value) {
    out = json::Ordered::object();
    out["state"] = value.state;
    out["discovery"] = value.discovery;
}

}  // namespace talix::machines::commands
