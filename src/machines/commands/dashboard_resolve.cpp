// resolve_dashboard_route: repairs the route of a dashboard that its machine
// serves only on its own loopback, through Tailscale Serve there or a session
// tunnel from here, and saves the route with a receipt. Resolutions of one
// dashboard run one at a time, so two repairs never leave two tunnels.
#include <map>
#include <memory>
#include <mutex>

#include "base/unicode.h"
#include "common/ids.h"
#include "machines/commands/dashboard_routes.h"
#include "machines/commands/machine_commands.h"
#include "machines/commands/tailscale_routes.h"
#include "machines/ssh.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

namespace {

// One lock per dashboard id, made on first use and kept. The map's own mutex
// is a leaf held only to find or add an entry; the dashboard's lock is held
// for a whole resolution and taken before any other lock of this program.
std::shared_ptr<std::mutex> dashboard_resolution_lock(const std::string& dashboard_id) {
    static std::mutex map_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lock(map_mutex);
    std::shared_ptr<std::mutex>& entry = locks[dashboard_id];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

bool route_needs_repair(std::string_view mode) {
    return mode == "tunneled" || mode == "needs-tunnel" || mode == "session-tunnel" ||
           mode == "tailscale-setup-required" || mode == "tailscale-operator-required";
}

Result<DashboardRoute> choose_route(const workspace::DashboardProfile& dashboard, const workspace::Machine& machine,
                                    const std::string& target, const std::string& original_url,
                                    bool force_session_tunnel, bool grant_operator) {
    if (force_session_tunnel) return build_dashboard_tunnel(dashboard, target, original_url);
    if (grant_operator) return grant_tailscale_operator_and_resolve(machine, target, original_url);
    Result<DashboardRoute> tailscale = resolve_dashboard_route_with_tailscale(target, original_url);
    if (tailscale) return tailscale;
    const std::string lower = unicode::ascii_lower(tailscale.error());
    if (lower.find("not installed") != std::string::npos || lower.find("not found") != std::string::npos) {
        return build_dashboard_tunnel(dashboard, target, original_url);
    }
    return tailscale;
}

}  // namespace

Result<workspace::AppState> resolve_dashboard_route(const std::string& dashboard_id,
                                                    std::optional<bool> force_session_tunnel,
                                                    std::optional<bool> grant_tailscale_operator) {
    const std::shared_ptr<std::mutex> resolution = dashboard_resolution_lock(dashboard_id);
    std::lock_guard serialised(*resolution);

    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const workspace::AppState before = TRY(workspace::load_state(db, root));
    const std::vector<workspace::DashboardProfile> dashboards = TRY(workspace::load_dashboards(db));
    const auto found = std::ranges::find(dashboards, dashboard_id, &workspace::DashboardProfile::id);
    if (found == dashboards.end()) return fail("Unknown dashboard id: " + dashboard_id);
    const workspace::DashboardProfile& dashboard = *found;
    if (!route_needs_repair(dashboard.route_mode)) {
        return fail("This dashboard does not currently require route repair.");
    }
    if (!dashboard.host_id || unicode::is_blank(*dashboard.host_id)) {
        return fail("Dashboard must be linked to a machine before TALIX can resolve its route.");
    }
    const auto machine = std::ranges::find(before.machines, *dashboard.host_id, &workspace::Machine::id);
    if (machine == before.machines.end()) return fail("Unknown dashboard host id: " + *dashboard.host_id);
    if (!machine->ssh_host || unicode::is_blank(*machine->ssh_host)) {
        return fail("Machine must have an SSH target before TALIX can open a tunnel.");
    }
    const std::string target = TRY(validate_ssh_target(*machine->ssh_host));
    const std::string original_url = route_original_url(dashboard.source).value_or(dashboard.url);

    const DashboardRoute route = TRY(choose_route(dashboard, *machine, target, original_url,
                                                  force_session_tunnel.value_or(false),
                                                  grant_tailscale_operator.value_or(false)));
    workspace::DashboardProfile updated = dashboard;
    updated.url = route.routed_url;
    updated.route_mode = route.route_mode;
    updated.source =
        append_route_source(dashboard.source, original_url, route.routed_url, route.remote_target, route.source_line);
    updated.status = route.route_status;
    updated.updated_at = now_rfc3339();
    TRY(workspace::upsert_dashboard(db, updated));
    TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                   .timestamp = now_rfc3339(),
                                   .action = "Resolve Dashboard Route",
                                   .target = dashboard.name,
                                   .result = route.route_status,
                                   .proof = route.proof_lines}));
    workspace::AppState state = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::machines::commands
