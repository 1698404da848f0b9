// Read-only discovery of what runs on this computer for a small table of
// declared local services: executable, version, profiles, systemd user
// units, loopback endpoints and a status each, the dashboards their
// listening endpoints offer, a summary and a plain-text proof. A pure
// function of what the probe answers: it holds no state, writes nothing and
// reports no errors. Runs on the caller's thread; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "machines/listeners.h"
#include "machines/local_machine.h"

namespace talix::machines::local_machine {

struct LocalServiceSpec {
    std::string key;
    std::string label;
    std::string runtime;
    std::vector<std::string> executable_names;
    std::vector<std::string> version_args;
    std::string unit_pattern;
    std::vector<std::string> dashboard_keywords;
    std::string dashboard_label;
    std::optional<std::string> install_marker;
    std::optional<std::string> profiles_dir;
    std::optional<std::uint16_t> declared_port;
    bool offers_dashboards = false;
};

// The agent tool and the voice service, in this order.
[[nodiscard]] const std::vector<LocalServiceSpec>& declared_local_services();

struct LocalUnit {
    std::string name;
    std::string description;
    std::string active_state;
    std::string sub_state;
    bool running = false;
    bool operator==(const LocalUnit&) const = default;
};

struct LocalEndpoint {
    std::string url;
    std::string host;
    std::uint16_t port = 0;
    bool listening = false;
    std::string source;
    std::optional<std::string> unit;
    bool operator==(const LocalEndpoint&) const = default;
};

struct LocalService {
    std::string key;
    std::string label;
    std::string runtime;
    bool installed = false;
    std::optional<std::string> binary_path;
    std::optional<std::string> version;
    std::optional<std::string> install_directory;
    std::vector<std::string> profiles;
    std::vector<LocalUnit> units;
    std::vector<LocalEndpoint> endpoints;
    std::string status;
    std::vector<std::string> evidence;
    bool operator==(const LocalService&) const = default;
};

struct LocalDashboardCandidate {
    std::string id;
    std::string name;
    std::string runtime;
    std::string url;
    std::string route_mode = "direct";
    std::string status = "ready";
    std::vector<std::string> evidence;
    std::string service_key;
    bool operator==(const LocalDashboardCandidate&) const = default;
};

struct LocalMachineDiscovery {
    std::string machine_id = "machine-this-computer";
    std::string hostname;
    std::string os;
    std::vector<LocalService> services;
    std::vector<LocalDashboardCandidate> dashboards;
    std::string status;
    std::string checked_at;
    std::string proof;
    bool operator==(const LocalMachineDiscovery&) const = default;
};

// Every key always written, in declaration order (camelCase), null for absent.
void to_json(json::Ordered& out, const LocalUnit& value);
void to_json(json::Ordered& out, const LocalEndpoint& value);
void to_json(json::Ordered& out, const LocalService& value);
void to_json(json::Ordered& out, const LocalDashboardCandidate& value);
void to_json(json::Ordered& out, const LocalMachineDiscovery& value);

// Probe calls in a fixed order: hostname, os_label, home_dir, the listeners,
// then per service find_binary, the version run, read_dir_names, list-units
// and one show per listed unit.
[[nodiscard]] LocalMachineDiscovery discover_with(const LocalProbe& probe, const std::string& checked_at,
                                                  const std::vector<LocalServiceSpec>& services);

// Trimmed; "", "*", "::", "[::]", "0.0.0.0" and "localhost" become "127.0.0.1".
[[nodiscard]] std::string normalize_host(std::string_view text);
[[nodiscard]] std::vector<LocalUnit> parse_unit_list(std::string_view text);
[[nodiscard]] std::map<std::string, std::string> parse_show_properties(std::string_view text);
// Where a unit serves, from its description or start command: a
// "localhost:port" or dotted-quad address, else the --port/--host flags.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> extract_host_port(std::string_view text);
struct VersionOutput {
    std::optional<std::string> version;
    std::optional<std::string> install_directory;
};
[[nodiscard]] VersionOutput parse_version_output(std::string_view text, const std::optional<std::string>& marker);
// "dashboard-" and the slug of "local-<runtime>-<url>".
[[nodiscard]] std::string local_dashboard_id(std::string_view runtime, std::string_view url);

}  // namespace talix::machines::local_machine
