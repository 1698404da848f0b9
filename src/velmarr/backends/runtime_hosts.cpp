#include "velmarr/backends/runtime_hosts.h"

#include <charconv>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/poisonable_mutex.h"
#include "base/unicode.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/remote.h"

namespace talix::velmarr {
namespace {

// Every probe runs under `timeout 10` where the remote has it. Dizido's
// profiles are the folders under ~/.dizido/profiles, plus the default one.
constexpr std::string_view PROBE_SCRIPT = R"SH(if command -v timeout >/dev/null 2>&1; then t="timeout 10"; else t=""; fi
if command -v claude >/dev/null 2>&1; then
  if $t claude auth status >/dev/null 2>&1; then echo 'claude|yes|yes|0'; else echo 'claude|yes|no|0'; fi
else echo 'claude|no|no|0'; fi
if command -v codex >/dev/null 2>&1; then
  if $t codex login status >/dev/null 2>&1; then echo 'codex|yes|yes|0'; else echo 'codex|yes|no|0'; fi
else echo 'codex|no|no|0'; fi
if command -v grok >/dev/null 2>&1; then
  o=$($t grok models 2>&1 || true)
  if printf '%s\n' "$o" | grep -Eiq 'grok-4\.6|grok-4\.5|Available models|logged in'; then echo 'grok|yes|yes|0'; else echo 'grok|yes|no|0'; fi
else echo 'grok|no|no|0'; fi
if command -v dizido >/dev/null 2>&1; then
  n=1
  if [ -d "$HOME/.dizido/profiles" ]; then
    for d in "$HOME/.dizido/profiles"/*/; do [ -d "$d" ] && n=$((n+1)); done
  fi
  if $t dizido auth list 2>/dev/null | grep -E '^[[:space:]]*#[0-9]+' | grep -Evq '(auth failed|re-auth|exhausted|invalid|expired)'; then
    echo "dizido|yes|yes|$n"
  else echo "dizido|yes|no|$n"; fi
else echo 'dizido|no|no|0'; fi
)SH";

struct CacheEntry {
    ProbeRows rows;
    std::chrono::steady_clock::time_point taken;
};

Poisonable<std::map<std::string, CacheEntry, std::less<>>>& probe_cache() {
    static Poisonable<std::map<std::string, CacheEntry, std::less<>>> cache;
    return cache;
}

constexpr std::string_view CACHE_POISONED = "Velmarr remote runtime probe cache was poisoned.";

std::optional<RuntimeDiscoveryKind> row_kind(std::string_view name) {
    if (name == "claude") return RuntimeDiscoveryKind::ClaudeCode;
    if (name == "codex") return RuntimeDiscoveryKind::Codex;
    if (name == "grok") return RuntimeDiscoveryKind::GrokCli;
    if (name == "dizido") return RuntimeDiscoveryKind::Dizido;
    return std::nullopt;
}

std::optional<std::size_t> row_count(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

RuntimeHost unreachable(const RuntimeHostRequest& request, std::string ssh_host, std::string detail) {
    RuntimeHost host;
    host.id = request.id;
    host.label = request.label;
    host.ssh_host = std::move(ssh_host);
    host.detail = std::move(detail);
    return host;
}

}  // namespace

const dispatcher::RecordTable& record_table(const RuntimeHostRequest*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&RuntimeHostRequest::id>("id", Presence::required),
        field<&RuntimeHostRequest::label>("label", Presence::required),
        field<&RuntimeHostRequest::ssh_host>("sshHost", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuntimeHostRequest", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, RuntimeHostRequest& out) { out = dispatcher::read_or_throw<RuntimeHostRequest>(value); }

json::Ordered runtime_host_json(const RuntimeHost& host) {
    json::Ordered out = json::Ordered::object();
    out["id"] = host.id;
    out["label"] = host.label;
    if (host.ssh_host) out["sshHost"] = *host.ssh_host;
    out["local"] = host.local;
    out["reachable"] = host.reachable;
    out["detail"] = host.detail;
    json::Ordered connections = json::Ordered::array();
    for (const RuntimeConnection& connection : host.connections) connections.push_back(connection_json(connection));
    out["connections"] = std::move(connections);
    return out;
}

std::string_view remote_probe_script() { return PROBE_SCRIPT; }

std::string remote_probe_command() {
    std::string quoted = "bash -lc '";
    for (char c : PROBE_SCRIPT) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

ProbeRows parse_remote_probe_rows(std::string_view output, std::string_view address) {
    ProbeRows rows;
    for (std::string_view line : split(output, '\n')) {
        line = unicode::trim_whitespace(line);
        const auto fields = split(line, '|');
        if (fields.size() < 3) continue;
        const auto kind = row_kind(fields[0]);
        if (!kind) continue;
        const bool installed = fields[1] == "yes";
        const bool authenticated = installed && fields[2] == "yes";
        const std::optional<std::size_t> count = fields.size() > 3 ? row_count(fields[3]) : std::nullopt;
        rows.emplace_back(*kind, RuntimeProbe{runtime_probe_detail(*kind, address, installed, authenticated, count),
                                              installed, authenticated});
    }
    return rows;
}

RuntimeHost remote_runtime_host(const RuntimeHostRequest& request, bool force) {
    auto checked = validate_velmarr_ssh_target(request.ssh_host);
    if (!checked) return unreachable(request, request.ssh_host, std::move(checked).error());
    const std::string address = std::move(*checked);

    std::optional<ProbeRows> rows;
    if (!force) {
        auto cached = probe_cache().with_locked(CACHE_POISONED, [&](auto& cache) -> std::optional<ProbeRows> {
            auto entry = cache.find(address);
            if (entry == cache.end()) return std::nullopt;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              entry->second.taken);
            if (age >= REMOTE_PROBE_CACHE_AGE) return std::nullopt;
            return entry->second.rows;
        });
        if (cached) rows = std::move(*cached);
    }
    if (!rows) {
        auto output = remote_command_output(address, remote_probe_command());
        if (!output) return unreachable(request, address, std::move(output).error());
        if (unicode::trim_whitespace(output->stdout_text).empty()) {
            const std::string errors = sanitize_output(output->stderr_text, 280);
            if (output->success || errors.empty()) {
                return unreachable(request, address, fmt::format("{} answered, but not with a runtime report.", address));
            }
            return unreachable(request, address, errors);
        }
        rows = parse_remote_probe_rows(output->stdout_text, address);
        if (rows->empty()) {
            return unreachable(request, address, fmt::format("{} returned no runtime report.", address));
        }
        (void)probe_cache().with_locked(CACHE_POISONED, [&](auto& cache) {
            cache.insert_or_assign(address, CacheEntry{*rows, std::chrono::steady_clock::now()});
        });
    }

    RuntimeHost host;
    host.id = request.id;
    host.label = request.label;
    host.ssh_host = address;
    host.reachable = true;
    host.detail = fmt::format("Reached {} over SSH.", address);
    host.connections = remote_runtime_connections(address, std::move(*rows));
    return host;
}

Result<std::vector<RuntimeHost>> survey_runtime_hosts(const std::vector<RuntimeHostRequest>& machines,
                                                      const std::function<ProbeRows()>& probe_locally, bool force) {
    // A survey that fails unexpectedly leaves its machine out of the answer.
    std::vector<std::optional<RuntimeHost>> surveyed(machines.size());
    std::vector<std::jthread> threads;
    threads.reserve(machines.size());
    try {
        for (std::size_t i = 0; i < machines.size(); ++i) {
            threads.emplace_back([&surveyed, &machines, i, force] {
                try {
                    surveyed[i] = remote_runtime_host(machines[i], force);
                } catch (const std::exception&) {
                    surveyed[i].reset();
                }
            });
        }
    } catch (const std::system_error&) {
        // The threads already started are joined as they go out of scope.
        return fail("Velmarr could not survey runtimes: failed to spawn thread");
    }

    // This computer is probed while the machines' surveys run.
    ProbeRows local_probes = probe_locally();
    RuntimeHost local;
    local.id = "local";
    local.label = "This computer";
    local.local = true;
    local.reachable = true;
    local.detail = "Runtimes installed on the PC running TALIX OS.";
    for (RuntimeDiscoveryKind kind : DISCOVERY_KINDS) {
        RuntimeProbe probe{runtime_probe_detail(kind, std::nullopt, false, false, std::nullopt), false, false};
        for (auto& [probed, found] : local_probes) {
            if (probed == kind) {
                probe = std::move(found);
                break;
            }
        }
        local.connections.push_back(runtime_connection_from_probe(kind, std::move(probe), std::nullopt));
    }

    std::vector<RuntimeHost> hosts;
    hosts.push_back(std::move(local));
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        if (surveyed[i]) hosts.push_back(std::move(*surveyed[i]));
    }
    return hosts;
}

}  // namespace talix::velmarr
