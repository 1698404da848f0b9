#include "machines/commands/dashboard_routes.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/poisonable_mutex.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "host_process/host_process.h"
#include "machines/ssh.h"
#include "net/curl_setup.h"
#include "ondova/transport/web_url.h"
#include "process/child.h"
#include "process/command.h"
#include "process/leftover.h"
#include "workspace/workspace_root.h"

namespace talix::machines::commands {

namespace {

// The timing now in force; copied whole at the start of each use.
std::mutex g_route_timing_mutex;  // leaf
RouteProbeTiming g_route_timing;

RouteProbeTiming current_route_timing() {
    std::lock_guard lock(g_route_timing_mutex);
    return g_route_timing;
}

std::mutex g_route_trust_mutex;  // leaf
std::shared_ptr<const net::ExtraTrust> g_route_trust;

std::shared_ptr<const net::ExtraTrust> current_route_trust() {
    std::lock_guard lock(g_route_trust_mutex);
    return g_route_trust;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One GET; the status, or none on a transport error.
std::optional<long> probe_once(const std::string& url, const RouteProbeTiming& timing,
                               const net::ExtraTrust* trust) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return std::nullopt;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.request_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (trust != nullptr) trust->attach(easy);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) return std::nullopt;
    return status;
}

// One running tunnel: its ssh child and the record that lets the next start
// stop it when this program dies first (empty when none was written).
struct Tunnel {
    process::Child child;
    std::filesystem::path record;
};

void stop_tunnel(Tunnel& tunnel);

// The running tunnel of each dashboard. Lock order: a leaf; held only to
// swap one entry (stopping the older child included).
struct TunnelRegistry {
    Poisonable<std::map<std::string, Tunnel>> tunnels;
    // Stops what is still registered at exit rather than leaving it running.
    ~TunnelRegistry() { stop_all(); }
    void stop_all() {
        std::map<std::string, Tunnel> taken = tunnels.with_locked_ignoring_poison(
            [](std::map<std::string, Tunnel>& held) { return std::exchange(held, {}); });
        for (auto& [id, tunnel] : taken) stop_tunnel(tunnel);
    }
};

TunnelRegistry& tunnel_registry() {
    static TunnelRegistry registry;
    return registry;
}

constexpr std::string_view k_registry_poisoned = "Unable to lock dashboard tunnel registry.";
constexpr std::string_view TUNNEL_RECORD_PREFIX = "tunnel-";

void stop_tunnel_child(process::Child& child) { (void)child.terminate_group(current_ssh_deadlines().grace); }

void stop_tunnel(Tunnel& tunnel) {
    stop_tunnel_child(tunnel.child);
    if (!tunnel.record.empty()) process::remove_identity_record(tunnel.record);
}

Result<void> record_tunnel(Tunnel& tunnel, std::string_view dashboard_id) {
    const auto root = TRY(workspace::workspace_root());
    json::Ordered extra = json::Ordered::object();
    extra["dashboardId"] = std::string(dashboard_id);
    tunnel.record = TRY(process::write_identity_record(dashboard_tunnel_folder(root), TUNNEL_RECORD_PREFIX,
                                                       tunnel.child.pid(), extra));
    return {};
}

Result<std::uint16_t> free_local_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(std::string("Unable to allocate a local tunnel port: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(std::string("Unable to read allocated local tunnel port: ") + std::strerror(errno));
    }
    return ntohs(address.sin_port);
}

}  // namespace

bool url_reachable(std::string_view url) {
    net::ensure_curl_initialized();
    const RouteProbeTiming timing = current_route_timing();
    const std::shared_ptr<const net::ExtraTrust> trust = current_route_trust();
    const std::string target(url);
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        const std::optional<long> status = probe_once(target, timing, trust.get());
        if (status && *status > 0 && *status < 500) return true;
        std::this_thread::sleep_for(timing.pause);
    }
    return false;
}

ScopedRouteProbeTrust::ScopedRouteProbeTrust(net::ExtraTrust trust) {
    std::lock_guard lock(g_route_trust_mutex);
    g_route_trust = std::make_shared<const net::ExtraTrust>(std::move(trust));
}

ScopedRouteProbeTrust::~ScopedRouteProbeTrust() {
    std::lock_guard lock(g_route_trust_mutex);
    g_route_trust.reset();
}

ScopedRouteProbeTiming::ScopedRouteProbeTiming(RouteProbeTiming timing) {
    std::lock_guard lock(g_route_timing_mutex);
    m_previous = std::exchange(g_route_timing, timing);
}

ScopedRouteProbeTiming::~ScopedRouteProbeTiming() {
    std::lock_guard lock(g_route_timing_mutex);
    g_route_timing = m_previous;
}

std::optional<std::string> route_original_url(std::string_view source) {
    constexpr std::string_view key = "route_original_url=";
    std::size_t start = 0;
    while (start <= source.size()) {
        std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view line = unicode::trim_whitespace(source.substr(start, end - start));
        if (line.starts_with(key)) {
            const std::string_view value = unicode::trim_whitespace(line.substr(key.size()));
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string append_route_source(std::string_view old_source, std::string_view original_url,
                                std::string_view routed_url, std::string_view remote_target,
                                std::string_view extra_line) {
    std::vector<std::string> lines;
    if (const std::string_view old = unicode::trim_whitespace(old_source); !old.empty()) lines.emplace_back(old);
    lines.push_back(fmt::format("route_original_url={}", original_url));
    lines.push_back(fmt::format("route_local_url={}", routed_url));
    lines.push_back(fmt::format("route_remote_target={}", remote_target));
    if (const std::string_view extra = unicode::trim_whitespace(extra_line); !extra.empty()) lines.emplace_back(extra);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<TunnelPlan> plan_dashboard_tunnel(std::string_view original_url) {
    // The web URL reader knows only http and https; any other scheme with a
    // "://" is reported as the scheme refusal rather than as unparsable.
    const std::optional<ondova::transport::WebUrl> url = ondova::transport::parse_web_url(original_url);
    if (!url) {
        const std::string_view trimmed = unicode::trim_whitespace(original_url);
        const std::size_t colon = trimmed.find("://");
        const std::string scheme =
            colon == std::string_view::npos ? std::string() : unicode::ascii_lower(trimmed.substr(0, colon));
        if (!scheme.empty() && scheme != "http" && scheme != "https") {
            return fail("Only HTTP and HTTPS dashboards can be routed through TALIX tunnels.");
        }
        return fail("Dashboard URL is invalid and cannot be tunneled: not an http or https URL");
    }
    if (url->scheme != "http" && url->scheme != "https") {
        return fail("Only HTTP and HTTPS dashboards can be routed through TALIX tunnels.");
    }
    TunnelPlan plan;
    plan.scheme = url->scheme;
    plan.remote_port = url->port.value_or(url->scheme == "https" ? 443 : 80);
    if (plan.remote_port == 0) return fail("Dashboard URL must include or imply a port before TALIX can tunnel it.");
    plan.path_and_query = url->path.empty() ? std::string("/") : url->path;
    if (url->query) plan.path_and_query += "?" + *url->query;
    return plan;
}

Result<DashboardRoute> build_dashboard_tunnel(const workspace::DashboardProfile& dashboard,
                                              std::string_view ssh_target, std::string_view original_url) {
    const TunnelPlan plan = TRY(plan_dashboard_tunnel(original_url));
    const std::uint16_t local_port = TRY(free_local_port());
    const std::string local_url = fmt::format("{}://127.0.0.1:{}{}", plan.scheme, local_port, plan.path_and_query);
    const std::string remote_target = fmt::format("127.0.0.1:{}", plan.remote_port);
    const std::string forward = fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, plan.remote_port);

    const char* path = std::getenv("PATH");
    process::Command cmd = host_process::host_command_with_path(
        "ssh", path ? std::optional<std::string_view>(path) : std::nullopt);
    for (const char* arg : {"-N", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o",
                            "ExitOnForwardFailure=yes", "-o", "NumberOfPasswordPrompts=0", "-o",
                            "StrictHostKeyChecking=accept-new", "-L"}) {
        cmd.arg(arg);
    }
    cmd.arg(forward);
    // "--" ends ssh's option parsing, so the target is never read as an option.
    cmd.arg("--");
    cmd.arg(std::string(ssh_target));
    cmd.set_stdin(process::Stdio::null());
    cmd.set_stdout(process::Stdio::null());
    cmd.set_stderr(process::Stdio::null());
    Result<process::Child> spawned = cmd.spawn();
    if (!spawned) return fail(fmt::format("Unable to start SSH tunnel for {}: {}", ssh_target, spawned.error()));
    // ssh leads its own group, which outlives a crash of this program: it is
    // recorded at once, so that the next start can stop it.
    Tunnel tunnel{std::move(*spawned), {}};
    if (auto recorded = record_tunnel(tunnel, dashboard.id); !recorded) {
        stop_tunnel(tunnel);
        return fail(fmt::format("Unable to record SSH tunnel for {}: {}", ssh_target, recorded.error()));
    }

    const RouteProbeTiming timing = current_route_timing();
    std::this_thread::sleep_for(timing.tunnel_start);
    Result<std::optional<process::ExitStatus>> ended = tunnel.child.try_wait();
    if (!ended) {
        stop_tunnel(tunnel);
        return fail("Unable to verify SSH tunnel startup: " + ended.error());
    }
    if (*ended) {
        // Reaped already: its group id may be another's now, so no signal.
        process::remove_identity_record(tunnel.record);
        return fail("SSH tunnel exited before it was ready: " + (*ended)->describe());
    }
    if (!url_reachable(local_url)) {
        stop_tunnel(tunnel);
        return fail(fmt::format("SSH tunnel opened, but the remote dashboard did not answer at {}.", remote_target));
    }

    // Swap under the lock; the older tunnel is stopped outside it.
    std::optional<Tunnel> older;
    {
        auto locked = tunnel_registry().tunnels.lock(k_registry_poisoned);
        if (!locked) {
            stop_tunnel(tunnel);
            return fail(std::string(k_registry_poisoned));
        }
        auto& tunnels = **locked;
        if (auto found = tunnels.find(dashboard.id); found != tunnels.end()) {
            older.emplace(std::move(found->second));
            tunnels.erase(found);
        }
        tunnels.emplace(dashboard.id, std::move(tunnel));
    }
    if (older) stop_tunnel(*older);

    DashboardRoute route;
    route.routed_url = local_url;
    route.route_mode = "session-tunnel";
    route.route_status = "session tunnel active";
    route.remote_target = remote_target;
    route.proof_lines = fmt::format(
        "ssh_target={}\nmode=managed ssh local-forward\nsudo=false\npassword_used=false\noriginal_url={}\n"
        "local_url={}\nremote_target={}\nlocal_port={}",
        ssh_target, original_url, local_url, remote_target, local_port);
    return route;
}

std::optional<int> dashboard_tunnel_pid(std::string_view dashboard_id) {
    return tunnel_registry().tunnels.with_locked_ignoring_poison(
        [&](std::map<std::string, Tunnel>& tunnels) -> std::optional<int> {
            const auto found = tunnels.find(std::string(dashboard_id));
            if (found == tunnels.end()) return std::nullopt;
            return found->second.child.pid();
        });
}

void stop_dashboard_tunnels() { tunnel_registry().stop_all(); }

std::filesystem::path dashboard_tunnel_folder(const std::filesystem::path& root) {
    return root / "system" / "dashboard-tunnels";
}

std::size_t stop_leftover_dashboard_tunnels(const std::filesystem::path& root) {
    const auto records = process::take_leftover_records(dashboard_tunnel_folder(root), TUNNEL_RECORD_PREFIX);
    if (records.empty()) return 0;
    std::vector<process::ProcessIdentity> leaders;
    for (const auto& record : records) leaders.push_back(record.identity);
    const process::TreeStop stopped = process::stop_process_trees(leaders, current_ssh_deadlines().grace);
    std::size_t gone = 0;
    for (const auto& record : records) {
        // One that would not end is tried again at the next start.
        if (!stopped.gone && process::leftover_leader_running(record.identity)) continue;
        process::remove_identity_record(record.path);
        ++gone;
    }
    return gone;
}

}  // namespace talix::machines::commands
