// Dashboard routes: the record of one resolved route, the routing facts kept
// in a dashboard's source text, the HTTP probe every route is checked with,
// and session tunnels (an `ssh -N -L` child per dashboard, kept in one
// process-wide registry until a newer tunnel of the same dashboard answers or
// the registry is stopped at exit, and recorded in the workspace so that the
// next start stops one a crash left running). Any thread; opening a tunnel blocks its
// caller for the start check and the probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/extra_trust.h"
#include "workspace/dashboards.h"

namespace talix::machines::commands {

struct DashboardRoute {
    std::string routed_url;
    std::string route_mode;
    std::string route_status;
    std::string remote_target;
    std::string proof_lines;
    std::string source_line;
};

// How long ssh may run before the tunnel is checked, and the probe's
// attempts, per-request time-out and pause after each failed attempt.
struct RouteProbeTiming {
    std::chrono::milliseconds tunnel_start{700};
    int attempts = 8;
    std::chrono::milliseconds request_timeout{3000};
    std::chrono::milliseconds pause{500};
};

// True once one GET to `url` answers with a status below 500 (certificates
// verified). Attempts, time-out and pause as RouteProbeTiming gives them.
[[nodiscard]] bool url_reachable(std::string_view url);

// Test seam: while the object lives, probes also trust `trust` (a test CA).
class ScopedRouteProbeTrust {
public:
    explicit ScopedRouteProbeTrust(net::ExtraTrust trust);
    ScopedRouteProbeTrust(const ScopedRouteProbeTrust&) = delete;
    ScopedRouteProbeTrust& operator=(const ScopedRouteProbeTrust&) = delete;
    ~ScopedRouteProbeTrust();
};

// The first "route_original_url=" line's value (lines trimmed; an empty value
// stops the search); none when there is no such line.
[[nodiscard]] std::optional<std::string> route_original_url(std::string_view source);
// The old source (when not blank), then the original, routed and remote
// target lines, then the extra line (when not blank), joined by line feeds.
[[nodiscard]] std::string append_route_source(std::string_view old_source, std::string_view original_url,
                                              std::string_view routed_url, std::string_view remote_target,
                                              std::string_view extra_line);

// Where a session tunnel of `original_url` forwards: the local port's URL
// keeps path and query and drops the fragment. Errors are the user's
// sentences for a URL that cannot be tunneled.
struct TunnelPlan {
    std::string scheme;
    std::uint16_t remote_port = 0;
    std::string path_and_query;
};
[[nodiscard]] Result<TunnelPlan> plan_dashboard_tunnel(std::string_view original_url);

// Starts `ssh -N -L 127.0.0.1:<free port>:127.0.0.1:<remote port>` to the
// validated `ssh_target`, checks it still runs after the start wait and that
// the page answers through it, then registers it under the dashboard's id
// (stopping the older tunnel of that id only then). Every failure stops and
// reaps the new child before it returns.
[[nodiscard]] Result<DashboardRoute> build_dashboard_tunnel(const workspace::DashboardProfile& dashboard,
                                                            std::string_view ssh_target,
                                                            std::string_view original_url);

// The pid of the registered tunnel of a dashboard, if any (tests, status).
[[nodiscard]] std::optional<int> dashboard_tunnel_pid(std::string_view dashboard_id);
// Stops every registered tunnel (SIGTERM, grace, SIGKILL) and reaps it; the
// program's exit and the registry's own destruction call it.
void stop_dashboard_tunnels();

// Where a running tunnel's ssh is recorded (process/leftover.h), so that a
// start after a crash stops it: <root>/system/dashboard-tunnels.
[[nodiscard]] std::filesystem::path dashboard_tunnel_folder(const std::filesystem::path& root);
// Start-up: stops the ssh trees the records under `root` still name (after
// the pid, start-time and boot-id proof), SIGTERM, grace, SIGKILL, and
// removes their records; the number stopped. Blocks up to twice the ssh
// stop grace when one is found.
std::size_t stop_leftover_dashboard_tunnels(const std::filesystem::path& root);

// Test seam for the timings above; set while no tunnel is being opened.
class ScopedRouteProbeTiming {
public:
    explicit ScopedRouteProbeTiming(RouteProbeTiming timing);
    ScopedRouteProbeTiming(const ScopedRouteProbeTiming&) = delete;
    ScopedRouteProbeTiming& operator=(const ScopedRouteProbeTiming&) = delete;
    ~ScopedRouteProbeTiming();

private:
    RouteProbeTiming m_previous;
};

}  // namespace talix::machines::commands
