#include "machines/discovery.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::machines::local_machine {

namespace {

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> whitespace_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_space_byte(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_space_byte(text[pos])) ++pos;
        if (pos > start) fields.push_back(text.substr(start, pos - start));
    }
    return fields;
}

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

bool same_ascii_ci(std::string_view a, std::string_view b) { return unicode::ascii_lower(a) == unicode::ascii_lower(b); }

std::string trimmed_text(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool is_dotted_quad(std::string_view host) {
    int parts = 0;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Decimal digits only, value 1..65535 unless zero_ok.
std::optional<std::uint16_t> decimal_port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::pair<std::string, std::uint16_t>> address_scan(std::string_view text) {
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        std::size_t host_start = colon;
        while (host_start > 0 && is_host_char(text[host_start - 1])) --host_start;
        std::size_t port_end = colon + 1;
        while (port_end < text.size() && text[port_end] >= '0' && text[port_end] <= '9') ++port_end;
        const std::string_view host = text.substr(host_start, colon - host_start);
        const std::string_view digits = text.substr(colon + 1, port_end - colon - 1);
        if (host.empty() || digits.empty()) continue;
        const std::optional<std::uint16_t> port = decimal_port(digits);
        if (!port || *port == 0) continue;
        if (!same_ascii_ci(host, "localhost") && !is_dotted_quad(host)) continue;
        return std::make_pair(normalize_host(host), *port);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::uint16_t>> flag_scan(std::string_view text) {
    static constexpr std::string_view PORT_FLAGS[] = {"--port", "-p", "--listen-port"};
    static constexpr std::string_view HOST_FLAGS[] = {"--host", "--bind", "--address", "--listen"};
    std::vector<std::string> tokens;
    for (std::string_view field : whitespace_fields(text)) tokens.push_back(flag_value(field));

    // The value a token gives for `flag`: the next token, or the text after "=".
    auto value_for = [&](std::size_t i, std::string_view flag) -> std::optional<std::string> {
        const std::string& token = tokens[i];
        if (token == flag) return i + 1 < tokens.size() ? std::optional<std::string>(tokens[i + 1]) : std::nullopt;
        if (token.size() > flag.size() && token.starts_with(flag) && token[flag.size()] == '=')
            return flag_value(std::string_view(token).substr(flag.size() + 1));
        return std::nullopt;
    };

    std::optional<std::uint16_t> port;
    std::optional<std::string> host;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (std::string_view flag : PORT_FLAGS) {
            if (port) break;
            std::optional<std::string> value = value_for(i, flag);
            if (!value) continue;
            std::string_view digits = *value;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            if (auto parsed = decimal_port(digits); parsed && *parsed != 0) port = parsed;
        }
        for (std::string_view flag : HOST_FLAGS) {
            if (host) break;
            std::optional<std::string> value = value_for(i, flag);
            if (value && !value->empty()) host = normalize_host(*value);
        }
    }
    if (!port) return std::nullopt;
    return std::make_pair(host.value_or("127.0.0.1"), *port);
}

std::string profiles_folder(const std::string& declared, const std::optional<std::string>& home, bool& readable) {
    readable = true;
    if (!declared.starts_with("~/")) return declared;
    if (!home) {
        readable = false;
        return {};
    }
    std::string base = *home;
    while (base.ends_with('/')) base.pop_back();
    return base + "/" + declared.substr(2);
}

bool contains_keyword(const std::string& lowered, const std::vector<std::string>& keywords) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string& keyword) { return lowered.find(keyword) != std::string::npos; });
}

struct ServiceDiscovery {
    LocalService service;
    std::vector<LocalDashboardCandidate> dashboards;
};

ServiceDiscovery discover_service(const LocalProbe& probe, const LocalServiceSpec& spec,
                                  const std::optional<std::string>& home, const std::vector<Listener>& listeners) {
    ServiceDiscovery found;
    LocalService& service = found.service;
    service.key = spec.key;
    service.label = spec.label;
    service.runtime = spec.runtime;

    // Stage A: executable, version and profiles.
    if (!spec.executable_names.empty()) {
        service.binary_path = probe.find_binary(spec.executable_names);
        if (service.binary_path) service.evidence.push_back("binary " + *service.binary_path);
    }
    if (service.binary_path && !spec.version_args.empty()) {
        if (std::optional<std::string> out = probe.run(*service.binary_path, spec.version_args)) {
            VersionOutput parsed = parse_version_output(*out, spec.install_marker);
            service.version = parsed.version;
            service.install_directory = parsed.install_directory;
            if (service.version) service.evidence.push_back("version " + *service.version);
            if (service.install_directory) service.evidence.push_back("install directory " + *service.install_directory);
        }
    }
    if (spec.profiles_dir) {
        bool readable = false;
        const std::string folder = profiles_folder(*spec.profiles_dir, home, readable);
        if (readable) {
            if (std::optional<std::vector<std::string>> names = probe.read_dir_names(folder)) {
                for (std::string& name : *names)
                    if (!name.starts_with('.')) service.profiles.push_back(std::move(name));
                std::sort(service.profiles.begin(), service.profiles.end());
                service.evidence.push_back(
                    fmt::format("{} profiles under {} (names only)", service.profiles.size(), folder));
            }
        }
    }

    // Stage B: units and the endpoints they name.
    std::vector<LocalUnit> listed;
    if (std::optional<std::string> out =
            probe.run("systemctl", {"--user", "list-units", "--type=service", "--all", "--no-legend", "--no-pager",
                                    spec.unit_pattern})) {
        listed = parse_unit_list(*out);
    }
    for (const LocalUnit& entry : listed) {
        std::map<std::string, std::string> properties;
        if (std::optional<std::string> out =
                probe.run("systemctl", {"--user", "show", entry.name, "--property=Description",
                                        "--property=ExecStart", "--property=ActiveState", "--property=SubState"})) {
            properties = parse_show_properties(*out);
        }
        auto non_empty = [&](const char* key, const std::string& fallback) {
            auto it = properties.find(key);
            return it != properties.end() && !it->second.empty() ? it->second : fallback;
        };
        LocalUnit unit;
        unit.name = entry.name;
        unit.description = non_empty("Description", entry.description);
        unit.active_state = non_empty("ActiveState", entry.active_state);
        unit.sub_state = non_empty("SubState", entry.sub_state);
        auto exec = properties.find("ExecStart");
        const std::string start_command = exec != properties.end() ? exec->second : std::string();
        unit.running = same_ascii_ci(unit.active_state, "active") && same_ascii_ci(unit.sub_state, "running");
        service.evidence.push_back(fmt::format("unit {} is {} ({})", unit.name, unit.active_state, unit.sub_state));

        std::optional<std::pair<std::string, std::uint16_t>> where = extract_host_port(unit.description);
        std::string source = "unit description";
        if (!where) {
            where = extract_host_port(start_command);
            source = "unit ExecStart";
        }
        if (where) {
            const std::string url = fmt::format("http://{}:{}", where->first, where->second);
            const bool known = std::any_of(service.endpoints.begin(), service.endpoints.end(),
                                           [&](const LocalEndpoint& endpoint) { return endpoint.url == url; });
            if (!known) {
                service.endpoints.push_back(LocalEndpoint{url, where->first, where->second,
                                                          is_reachable_on_loopback(listeners, where->second),
                                                          source, unit.name});
            }
        }
        service.units.push_back(std::move(unit));
    }

    // Stage C: the declared port, and the status.
    if (service.endpoints.empty() && spec.declared_port && is_reachable_on_loopback(listeners, *spec.declared_port)) {
        const std::uint16_t port = *spec.declared_port;
        service.endpoints.push_back(LocalEndpoint{fmt::format("http://127.0.0.1:{}", port), "127.0.0.1", port, true,
                                                  "declared port, confirmed listening", std::nullopt});
        service.evidence.push_back(fmt::format("loopback listener on declared port {}", port));
    }
    service.installed = service.binary_path.has_value() || !service.units.empty();
    const bool listening = std::any_of(service.endpoints.begin(), service.endpoints.end(),
                                       [](const LocalEndpoint& endpoint) { return endpoint.listening; });
    const bool unit_running =
        std::any_of(service.units.begin(), service.units.end(), [](const LocalUnit& unit) { return unit.running; });
    service.status = listening           ? "running"
                     : !service.installed ? "not installed"
                     : unit_running       ? "running, not reachable"
                                          : "installed, not running";

    // Stage D: dashboard candidates.
    if (spec.offers_dashboards) {
        for (const LocalEndpoint& endpoint : service.endpoints) {
            if (!endpoint.listening) continue;
            bool qualifies = !endpoint.unit;
            if (endpoint.unit) {
                qualifies = contains_keyword(unicode::ascii_lower(*endpoint.unit), spec.dashboard_keywords);
                for (const LocalUnit& unit : service.units) {
                    if (qualifies) break;
                    if (unit.name == *endpoint.unit)
                        qualifies = contains_keyword(unicode::ascii_lower(unit.description), spec.dashboard_keywords);
                }
            }
            if (!qualifies) continue;
            LocalDashboardCandidate candidate;
            candidate.id = local_dashboard_id(spec.runtime, endpoint.url);
            candidate.name = spec.dashboard_label + " \u2014 this machine";
            candidate.runtime = spec.runtime;
            candidate.url = endpoint.url;
            candidate.service_key = spec.key;
            candidate.evidence.push_back(endpoint.source + " \u00B7 " + endpoint.url);
            if (endpoint.unit) candidate.evidence.push_back("systemd --user unit " + *endpoint.unit);
            if (service.version) candidate.evidence.push_back(*service.version);
            found.dashboards.push_back(std::move(candidate));
        }
    }
    return found;
}

std::string summary_status(const std::vector<LocalService>& services, std::size_t dashboards) {
    const auto installed = std::count_if(services.begin(), services.end(),
                                         [](const LocalService& service) { return service.installed; });
    if (installed == 0) return "no declared local services found";
    const auto running = std::count_if(services.begin(), services.end(),
                                       [](const LocalService& service) { return service.status == "running"; });
    return fmt::format("{} of {} declared services installed, {} running, {} dashboard{} found", installed,
                       services.size(), running, dashboards, dashboards == 1 ? "" : "s");
}

}  // namespace

const std::vector<LocalServiceSpec>& declared_local_services() {
    static const std::vector<LocalServiceSpec> services = {
        LocalServiceSpec{.key = "dizido",
                         .label = "Dizido Agent",
                         .runtime = "Dizido",
                         .executable_names = {"dizido"},
                         .version_args = {"--version"},
                         .unit_pattern = "dizido-*",
                         .dashboard_keywords = {"dashboard", "web ui", "web-ui"},
                         .dashboard_label = "Dizido Agent Dashboard",
                         .install_marker = "Install directory:",
                         .profiles_dir = "~/.dizido/profiles",
                         .declared_port = 9119,
                         .offers_dashboards = true},
        LocalServiceSpec{.key = "talix-voice",
                         .label = "TALIX Voice Service",
                         .runtime = "TALIX",
                         .executable_names = {},
                         .version_args = {},
                         .unit_pattern = "talix-voice*",
                         .dashboard_keywords = {},
                         .dashboard_label = "TALIX Voice Service",
                         .install_marker = std::nullopt,
                         .profiles_dir = std::nullopt,
                         .declared_port = 8799,
                         .offers_dashboards = false},
    };
    return services;
}

LocalMachineDiscovery discover_with(const LocalProbe& probe, const std::string& checked_at,
                                    const std::vector<LocalServiceSpec>& services) {
    LocalMachineDiscovery result;
    const std::optional<std::string> raw_host = probe.hostname();
    result.hostname = raw_host ? trimmed_text(*raw_host) : std::string();
    if (result.hostname.empty()) result.hostname = "This Computer";
    result.os = probe.os_label();
    const std::optional<std::string> home = probe.home_dir();
    const ListenerScan scan = read_listeners(probe);

    for (const LocalServiceSpec& spec : services) {
        ServiceDiscovery found = discover_service(probe, spec, home, scan.listeners);
        result.services.push_back(std::move(found.service));
        for (LocalDashboardCandidate& candidate : found.dashboards) result.dashboards.push_back(std::move(candidate));
    }
    result.status = summary_status(result.services, result.dashboards.size());
    result.checked_at = checked_at;

    std::string proof =
        "mode=read-only local machine discovery\nsudo=false\npassword_used=false\nsecret_read=false\n"
        "unit_state_changed=false\n";
    proof += "hostname=" + result.hostname + "\nos=" + result.os + "\n";
    proof += "listeners_source=" + scan.source + "\n" + fmt::format("listening_sockets={}\n", scan.listeners.size());
    for (const LocalService& service : result.services) {
        proof += "service " + service.key + "=" + service.status + "\n";
        for (const std::string& line : service.evidence) proof += "  " + service.key + " " + line + "\n";
    }
    for (const LocalDashboardCandidate& candidate : result.dashboards)
        proof += "dashboard " + candidate.runtime + " " + candidate.url + "\n";
    proof += "checked_at=" + checked_at + "\n";
    result.proof = std::move(proof);
    return result;
}

std::string normalize_host(std::string_view text) {
    const std::string host = trimmed_text(text);
    if (host.empty() || host == "*" || host == "::" || host == "[::]" || host == "0.0.0.0" || host == "localhost")
        return "127.0.0.1";
    return host;
}

std::vector<LocalUnit> parse_unit_list(std::string_view text) {
    static constexpr std::string_view MARKS[] = {"*", "\u2022", "\u2192", "\u25B6", "\u25CF"};
    std::vector<LocalUnit> units;
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = unicode::trim_whitespace(raw);
        if (line.empty()) return;
        for (std::string_view mark : MARKS) {
            if (line.starts_with(mark)) {
                line = unicode::trim_whitespace(line.substr(mark.size()));
                break;
            }
        }
        if (line.empty()) return;
        const std::vector<std::string_view> fields = whitespace_fields(line);
        if (fields.size() < 4 || fields[0].find('.') == std::string_view::npos) return;
        LocalUnit unit;
        unit.name = std::string(fields[0]);
        unit.active_state = std::string(fields[2]);
        unit.sub_state = std::string(fields[3]);
        for (std::size_t i = 4; i < fields.size(); ++i) {
            if (i > 4) unit.description += ' ';
            unit.description += fields[i];
        }
        unit.running = same_ascii_ci(unit.active_state, "active") && same_ascii_ci(unit.sub_state, "running");
        units.push_back(std::move(unit));
    });
    return units;
}

std::map<std::string, std::string> parse_show_properties(std::string_view text) {
    std::map<std::string, std::string> properties;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return;
        std::string key = trimmed_text(line.substr(0, equals));
        if (key.empty()) return;
        properties[std::move(key)] = trimmed_text(line.substr(equals + 1));
    });
    return properties;
}

std::optional<std::pair<std::string, std::uint16_t>> extract_host_port(std::string_view text) {
    if (!unicode::is_blank(text)) {
        if (auto found = address_scan(text)) return found;
    }
    return flag_scan(text);
}

VersionOutput parse_version_output(std::string_view text, const std::optional<std::string>& marker) {
    VersionOutput out;
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = unicode::trim_whitespace(raw);
        if (line.empty()) return;
        if (marker && line.starts_with(*marker)) {
            std::string folder = trimmed_text(line.substr(marker->size()));
            if (!folder.empty() && !out.install_directory) out.install_directory = std::move(folder);
            return;
        }
        if (!out.version) out.version = std::string(line);
    });
    return out;
}

std::string local_dashboard_id(std::string_view runtime, std::string_view url) {
    const std::string source = fmt::format("local-{}-{}", runtime, url);
    std::string slug;
    bool pending_dash = false;
    for (char c : source) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit) {
            if (pending_dash && !slug.empty()) slug += '-';
            pending_dash = false;
            slug += unicode::ascii_lower(c);
        } else {
            pending_dash = true;
        }
    }
    return "dashboard-" + slug;
}

void to_json(json::Ordered& out, const LocalUnit& value) {
    out = json::Ordered::object();
    out["name"] = value.name;
    out["description"] = value.description;
    out["activeState"] = value.active_state;
    out["subState"] = value.sub_state;
    out["running"] = value.running;
}

void to_json(json::Ordered& out, const LocalEndpoint& value) {
    out = json::Ordered::object();
    out["url"] = value.url;
    out["host"] = value.host;
    out["port"] = value.port;
    out["listening"] = value.listening;
    out["source"] = value.source;
    out["unit"] = json::or_null(value.unit);
}

void to_json(json::Ordered& out, const LocalService& value) {
    out = json::Ordered::object();
    out["key"] = value.key;
    out["label"] = value.label;
    out["runtime"] = value.runtime;
    out["installed"] = value.installed;
    out["binaryPath"] = json::or_null(value.binary_path);
    out["version"] = json::or_null(value.version);
    out["installDirectory"] = json::or_null(value.install_directory);
    out["profiles"] = value.profiles;
    out["units"] = json::Ordered::array();
    for (const LocalUnit& unit : value.units) out["units"].push_back(unit);
    out["endpoints"] = json::Ordered::array();
    for (const LocalEndpoint& endpoint : value.endpoints) out["endpoints"].push_back(endpoint);
    out["status"] = value.status;
    out["evidence"] = value.evidence;
}

void to_json(json::Ordered& out, const LocalDashboardCandidate& value) {
    out = json::Ordered::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["runtime"] = value.runtime;
    out["url"] = value.url;
    out["routeMode"] = value.route_mode;
    out["status"] = value.status;
    out["evidence"] = value.evidence;
    out["serviceKey"] = value.service_key;
}

void to_json(json::Ordered& out, const LocalMachineDiscovery& value) {
    out = json::Ordered::object();
    out["machineId"] = value.machine_id;
    out["hostname"] = value.hostname;
    out["os"] = value.os;
    out["services"] = json::Ordered::array();
    for (const LocalService& service : value.services) out["services"].push_back(service);
    out["dashboards"] = json::Ordered::array();
    for (const LocalDashboardCandidate& candidate : value.dashboards) out["dashboards"].push_back(candidate);
    out["status"] = value.status;
    out["checkedAt"] = value.checked_at;
    out["proof"] = value.proof;
}

}  // namespace talix::machines::local_machine
