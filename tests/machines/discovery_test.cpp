// Local discovery through a scripted probe, and the parsers of what the
// kernel tables, ss, netstat and systemctl print.
#include "machines/discovery.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talix::machines::local_machine {
namespace discovery_test {

// Answers from its maps and records every call in order, so tests can check
// what discovery asked and in which order.
class ScriptedProbe final : public LocalProbe {
public:
    std::optional<std::string> host;
    std::string os = "Linux";
    std::optional<std::string> home;
    std::map<std::string, std::string> binaries;  // name -> path
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> runs;  // "program arg arg" -> output
    mutable std::vector<std::string> calls;

    std::optional<std::string> hostname() const override {
        calls.push_back("hostname");
        return host;
    }
    std::string os_label() const override {
        calls.push_back("os_label");
        return os;
    }
    std::optional<std::string> home_dir() const override {
        calls.push_back("home_dir");
        return home;
    }
    std::optional<std::string> find_binary(const std::vector<std::string>& names) const override {
        calls.push_back("find_binary " + join(names));
        for (const std::string& name : names)
            if (auto it = binaries.find(name); it != binaries.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> read_dir_names(const std::string& path) const override {
        calls.push_back("read_dir_names " + path);
        auto it = dirs.find(path);
        return it == dirs.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> read_file(const std::string& path) const override {
        calls.push_back("read_file " + path);
        auto it = files.find(path);
        return it == files.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) const override {
        const std::string line = program + (args.empty() ? "" : " " + join(args));
        calls.push_back("run " + line);
        auto it = runs.find(line);
        return it == runs.end() ? std::nullopt : std::optional(it->second);
    }

    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
        return out;
    }
};

const std::string TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcp_line(const std::string& local, const std::string& state) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000 0 1 1\n";
}

const std::string LIST_UNITS_DIZIDO =
    "systemctl --user list-units --type=service --all --no-legend --no-pager dizido-*";
const std::string LIST_UNITS_VOICE =
    "systemctl --user list-units --type=service --all --no-legend --no-pager talix-voice*";
std::string show(const std::string& unit) {
    return "systemctl --user show " + unit +
           " --property=Description --property=ExecStart --property=ActiveState --property=SubState";
}

TEST(ProcNetTcp, ListeningSocketsAndTheirAddresses) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<Listener> expected;
    };
    const Case cases[] = {
        {"ipv4 loopback listening", tcp_line("0100007F:1F90", "0A"), {{"127.0.0.1", 8080}}},
        {"lower-case state", tcp_line("0100007F:1F90", "0a"), {{"127.0.0.1", 8080}}},
        {"established is not listening", tcp_line("0100007F:1F90", "01"), {}},
        {"ipv4 any", tcp_line("00000000:23BF", "0A"), {{"0.0.0.0", 9151}}},
        {"ipv6 loopback", tcp_line("00000000000000000000000001000000:23BF", "0A"), {{"::1", 9151}}},
        {"ipv6 any", tcp_line("00000000000000000000000000000000:0016", "0A"), {{"::", 22}}},
        {"ipv4-mapped", tcp_line("0000000000000000FFFF00000100007F:1F90", "0A"), {{"127.0.0.1", 8080}}},
        // Regression: every other IPv6 address used to be written "::", so a
        // socket bound only to a link-local or global address counted as
        // reachable on loopback.
        {"link-local", tcp_line("000080FE00000000FF005452120034FE:1F90", "0A"), {{"fe80::5254:ff:fe34:12", 8080}}},
        {"global", tcp_line("000000FD000000000000000005000000:1F90", "0A"), {{"fd00::5", 8080}}},
        {"bad hex", tcp_line("0100007G:1F90", "0A"), {}},
        {"bad port", tcp_line("0100007F:1FZ0", "0A"), {}},
        {"port too long", tcp_line("0100007F:11F90", "0A"), {}},
        {"address of 6 digits", tcp_line("00007F:1F90", "0A"), {}},
        {"address of 16 digits", tcp_line("0000000000000000:1F90", "0A"), {}},
        {"no colon", tcp_line("0100007F", "0A"), {}},
        {"three fields", "   0: 0100007F:1F90 00000000:0000\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_proc_net_tcp(TCP_HEADER + c.line), c.expected);
    }
    // The first line is a header whatever it holds.
    EXPECT_TRUE(parse_proc_net_tcp(tcp_line("0100007F:1F90", "0A")).empty());
}

TEST(ToolListeners, SsAndNetstatLines) {
    struct Case {
        const char* name;
        std::string text;
        bool netstat;
        std::vector<Listener> expected;
    };
    const Case cases[] = {
        {"ss LISTEN on [::]", "LISTEN 0 4096 [::]:9119 [::]:*\n", false, {{"::", 9119}}},
        {"ss without state column", "0 128 127.0.0.1:8080 0.0.0.0:*\n", false, {{"127.0.0.1", 8080}}},
        {"ss remote only is never local", "LISTEN 0 5 *:* 0.0.0.0:*\n", false, {}},
        {"ss scoped", "LISTEN 0 5 127.0.0.53%lo:53 0.0.0.0:*\n", false, {{"127.0.0.53%lo", 53}}},
        {"ss one per line, blank lines", "\nLISTEN 0 5 0.0.0.0:22 0.0.0.0:*\n\n", false, {{"0.0.0.0", 22}}},
        {"ss no colon at all", "LISTEN 0 5 nothing here\n", false, {}},
        {"netstat listening", "  TCP    0.0.0.0:135    0.0.0.0:0    LISTENING    1044\n", true, {{"0.0.0.0", 135}}},
        {"netstat not listening", "  TCP    10.0.0.2:50000 1.2.3.4:443  ESTABLISHED  1\n", true, {}},
        {"netstat tcp6 is not tcp", "tcp6 [::]:22 [::]:0 LISTENING 1\n", true, {}},
        {"netstat short line", "TCP 0.0.0.0:135 LISTENING\n", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.netstat ? parse_netstat_listeners(c.text) : parse_ss_listeners(c.text), c.expected);
    }
}

TEST(SplitAddressPort, HostAndPort) {
    using Split = std::optional<std::pair<std::string, std::uint16_t>>;
    struct Case {
        const char* text;
        Split expected;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", Split({"127.0.0.1", 8080})},
        {" [::1]:9119 ", Split({"::1", 9119})},
        {"[::]:0", Split({"::", 0})},
        {":8080", Split({"", 8080})},
        {"[::1]", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]x80", std::nullopt},
        {"[::1:80", std::nullopt},
        {"host", std::nullopt},
        {"host:", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:+80", std::nullopt},
        {"fe80::1:22", Split({"fe80::1", 22})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_address_port(c.text), c.expected);
    }
}

TEST(ReachableOnLoopback, OnlyWildcardAndLoopbackHosts) {
    for (const char* host : {"0.0.0.0", "::", "::1", "*", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(is_reachable_on_loopback({{"192.168.1.5", 9119}, {host, 9119}}, 9119));
        EXPECT_FALSE(is_reachable_on_loopback({{host, 9118}}, 9119));
    }
    for (const char* host : {"192.168.1.5", "127.0.0.53%lo", "127.0.0.2", "fd00::5", "fe80::1"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(is_reachable_on_loopback({{host, 9119}}, 9119));
    }
    EXPECT_FALSE(is_reachable_on_loopback({}, 9119));
}

TEST(ReadListeners, SourceChainNamesTheLastSourceWithOutput) {
    const std::string listening = TCP_HEADER + tcp_line("0100007F:1F90", "0A");
    const std::string idle = TCP_HEADER + tcp_line("0100007F:1F90", "01");
    struct Case {
        const char* name;
        std::optional<std::string> tcp, tcp6, ss, netstat;
        std::string source;
        std::size_t count;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {"both tables", listening, listening, std::nullopt, std::nullopt, "/proc/net/tcp + /proc/net/tcp6", 2, {}},
        {"tcp only", listening, std::nullopt, std::nullopt, std::nullopt, "/proc/net/tcp", 1, {}},
        {"tcp6 only", std::nullopt, listening, std::nullopt, std::nullopt, "/proc/net/tcp6", 1, {}},
        {"tables idle, ss finds one", idle, idle, "LISTEN 0 5 0.0.0.0:22 0.0.0.0:*\n", std::nullopt, "ss -H -ltn", 1,
         {"run ss -H -ltn"}},
        {"tables idle, ss empty, netstat", idle, idle, "", "TCP 0.0.0.0:135 0.0.0.0:0 LISTENING 4\n",
         "netstat -ano -p tcp", 1, {"run ss -H -ltn", "run netstat -ano -p tcp"}},
        {"tables idle, ss and netstat empty", idle, idle, "", "", "netstat -ano -p tcp", 0,
         {"run ss -H -ltn", "run netstat -ano -p tcp"}},
        {"nothing readable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "no listener source available", 0,
         {"run ss -H -ltn", "run netstat -ano -p tcp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProbe probe;
        if (c.tcp) probe.files["/proc/net/tcp"] = *c.tcp;
        if (c.tcp6) probe.files["/proc/net/tcp6"] = *c.tcp6;
        if (c.ss) probe.runs["ss -H -ltn"] = *c.ss;
        if (c.netstat) probe.runs["netstat -ano -p tcp"] = *c.netstat;
        const ListenerScan scan = read_listeners(probe);
        EXPECT_EQ(scan.source, c.source);
        EXPECT_EQ(scan.listeners.size(), c.count);
        std::vector<std::string> runs;
        for (const std::string& call : probe.calls)
            if (call.starts_with("run ")) runs.push_back(call);
        EXPECT_EQ(runs, c.runs);
    }
}

TEST(ExtractHostPort, AddressesThenFlags) {
    using Found = std::optional<std::pair<std::string, std::uint16_t>>;
    struct Case {
        const char* text;
        Found expected;
    };
    const Case cases[] = {
        {"Dizido web UI on 127.0.0.1:9119", Found({"127.0.0.1", 9119})},
        {"served at http://localhost:3000/", Found({"127.0.0.1", 3000})},
        {"on 0.0.0.0:8080", Found({"127.0.0.1", 8080})},
        {"on 192.168.1.20:8080", Found({"192.168.1.20", 8080})},
        {"on buildbox.lan:8080", std::nullopt},
        {"on 256.1.1.1:80", std::nullopt},
        {"on 127.0.0.1:0", std::nullopt},
        {"on 127.0.0.1:70000", std::nullopt},
        {"[::1]:9119", std::nullopt},
        {"/usr/bin/dizido serve --host 0.0.0.0 --port 9119", Found({"127.0.0.1", 9119})},
        {"/usr/bin/dizido serve --port=9119", Found({"127.0.0.1", 9119})},
        {"dizido --port 0 --port 8000", Found({"127.0.0.1", 8000})},
        {"dizido --port +8000", Found({"127.0.0.1", 8000})},
        {"dizido --port abc", std::nullopt},
        {"dizido --listen 192.168.1.9 -p 8080", Found({"192.168.1.9", 8080})},
        {"dizido --listen-port 7000", Found({"127.0.0.1", 7000})},
        {"dizido --host 10.0.0.1", std::nullopt},
        {"dizido --bind='10.0.0.1'; --port \"9000\";", Found({"10.0.0.1", 9000})},
        {"dizido --port 9000 --port 9001 --host a --host b", Found({"a", 9000})},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_host_port(c.text), c.expected);
    }
}

TEST(UnitList, MarksFieldsAndRunning) {
    const std::string text =
        "  dizido-web.service loaded active running Dizido web UI on 127.0.0.1:9119\n"
        "* dizido-a.service loaded failed failed A\n"
        "\u2022 dizido-b.service loaded active running\n"
        "\u2192 dizido-c.service loaded ACTIVE RUNNING C\n"
        "\u25B6 dizido-d.service loaded inactive dead D\n"
        "\u25CF dizido-e.service loaded active exited E  x\n"
        "\u25CF\n"
        "nodot loaded active running X\n"
        "dizido-f.service loaded active\n"
        "\n";
    const std::vector<LocalUnit> expected = {
        {"dizido-web.service", "Dizido web UI on 127.0.0.1:9119", "active", "running", true},
        {"dizido-a.service", "A", "failed", "failed", false},
        {"dizido-b.service", "", "active", "running", true},
        {"dizido-c.service", "C", "ACTIVE", "RUNNING", true},
        {"dizido-d.service", "D", "inactive", "dead", false},
        {"dizido-e.service", "E x", "active", "exited", false},
    };
    EXPECT_EQ(parse_unit_list(text), expected);
}

TEST(SmallParsers, ShowPropertiesVersionHostAndId) {
    const std::map<std::string, std::string> props = parse_show_properties(
        "Description= first \nnoequals\n =skipped\nExecStart={ path=/x ; argv[]=/x --port 1 }\nDescription=second\n");
    EXPECT_EQ(props, (std::map<std::string, std::string>{{"Description", "second"},
                                                          {"ExecStart", "{ path=/x ; argv[]=/x --port 1 }"}}));

    const VersionOutput version =
        parse_version_output("\n  Dizido Agent 0.9.1 \nInstall directory:  /opt/dizido \nInstall directory: /b\nx\n",
                             std::string("Install directory:"));
    EXPECT_EQ(version.version, "Dizido Agent 0.9.1");
    EXPECT_EQ(version.install_directory, "/opt/dizido");
    const VersionOutput blank_marker = parse_version_output("Install directory:\nv2\n", std::string("Install directory:"));
    EXPECT_EQ(blank_marker.version, "v2");
    EXPECT_EQ(blank_marker.install_directory, std::nullopt);
    EXPECT_EQ(parse_version_output("Install directory: /a\n", std::nullopt).version, "Install directory: /a");

    for (const char* host : {"", "  ", "*", "::", "[::]", "0.0.0.0", "localhost", " localhost "}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(normalize_host(host), "127.0.0.1");
    }
    EXPECT_EQ(normalize_host("LOCALHOST"), "LOCALHOST");
    EXPECT_EQ(normalize_host(" 10.0.0.1 "), "10.0.0.1");

    EXPECT_EQ(local_dashboard_id("Dizido", "http://127.0.0.1:9119"), "dashboard-local-dizido-http-127-0-0-1-9119");
    EXPECT_EQ(local_dashboard_id("Agent \u00C9 Zero!", "--x--"), "dashboard-local-agent-zero-x");
}

TEST(Discovery, EverythingAbsent) {
    const ScriptedProbe probe;
    const LocalMachineDiscovery found = discover_with(probe, "2026-01-02T03:04:05Z", declared_local_services());
    json::Ordered out = found;
    const std::string expected_service_keys =
        R"({"key":"dizido","label":"Dizido Agent","runtime":"Dizido","installed":false,"binaryPath":null,)"
        R"("version":null,"installDirectory":null,"profiles":[],"units":[],"endpoints":[],"status":"not installed",)"
        R"("evidence":[]})";
    EXPECT_EQ(out["services"][0].dump(), expected_service_keys);
    EXPECT_EQ(out["machineId"], "machine-this-computer");
    EXPECT_EQ(out["hostname"], "This Computer");
    EXPECT_EQ(out["services"][1]["status"], "not installed");
    EXPECT_TRUE(out["dashboards"].empty());
    EXPECT_EQ(out["status"], "no declared local services found");
    EXPECT_EQ(found.proof,
              "mode=read-only local machine discovery\nsudo=false\npassword_used=false\nsecret_read=false\n"
              "unit_state_changed=false\nhostname=This Computer\nos=Linux\n"
              "listeners_source=no listener source available\nlistening_sockets=0\n"
              "service dizido=not installed\nservice talix-voice=not installed\n"
              "checked_at=2026-01-02T03:04:05Z\n");
    // No home folder: the profiles folder is never read.
    for (const std::string& call : probe.calls) EXPECT_FALSE(call.starts_with("read_dir_names")) << call;
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"machineId", "hostname", "os", "services", "dashboards", "status",
                                              "checkedAt", "proof"}));
}

// Dizido on the search path with a version, profiles and a web unit that
// listens; the voice service only on its declared port.
ScriptedProbe busy_probe() {
    ScriptedProbe probe;
    probe.host = "  box-7 \n";
    probe.os = "Debian GNU/Linux 12 (bookworm)";
    probe.home = "/home/u//";
    probe.binaries["dizido"] = "/home/u/.local/bin/dizido";
    probe.runs["/home/u/.local/bin/dizido --version"] = "Dizido Agent 0.9.1\nInstall directory: /opt/dizido\n";
    probe.dirs["/home/u/.dizido/profiles"] = {".cache", "work", "default"};
    probe.files["/proc/net/tcp"] =
        TCP_HEADER + tcp_line("0100007F:239F", "0A") + tcp_line("00000000:225F", "0A") + tcp_line("0500A8C0:1F90", "0A");
    probe.runs[LIST_UNITS_DIZIDO] =
        "dizido-web.service loaded active running Dizido web UI on 127.0.0.1:9119\n"
        "dizido-worker.service loaded active running Worker on 127.0.0.1:9119\n"
        "dizido-api.service loaded active running API\n"
        "dizido-lan.service loaded inactive dead LAN\n";
    probe.runs[show("dizido-api.service")] =
        "Description=\nExecStart=/usr/bin/dizido api --port 9127\nActiveState=active\nSubState=running\n";
    probe.runs[show("dizido-lan.service")] = "ExecStart=/usr/bin/dizido --port 8080\n";
    return probe;
}

TEST(Discovery, ServicesUnitsEndpointsAndDashboards) {
    const ScriptedProbe probe = busy_probe();
    const LocalMachineDiscovery found = discover_with(probe, "t", declared_local_services());
    EXPECT_EQ(found.hostname, "box-7");
    ASSERT_EQ(found.services.size(), 2u);
    const LocalService& dizido = found.services[0];
    EXPECT_TRUE(dizido.installed);
    EXPECT_EQ(dizido.version, "Dizido Agent 0.9.1");
    EXPECT_EQ(dizido.install_directory, "/opt/dizido");
    EXPECT_EQ(dizido.profiles, (std::vector<std::string>{"default", "work"}));
    EXPECT_EQ(dizido.status, "running");
    EXPECT_EQ(dizido.evidence,
              (std::vector<std::string>{"binary /home/u/.local/bin/dizido", "version Dizido Agent 0.9.1",
                                        "install directory /opt/dizido",
                                        "2 profiles under /home/u/.dizido/profiles (names only)",
                                        "unit dizido-web.service is active (running)",
                                        "unit dizido-worker.service is active (running)",
                                        "unit dizido-api.service is active (running)",
                                        "unit dizido-lan.service is inactive (dead)"}));
    // Two units naming the same address give one endpoint, the first's.
    const std::vector<LocalEndpoint> endpoints = {
        {"http://127.0.0.1:9119", "127.0.0.1", 9119, true, "unit description", "dizido-web.service"},
        {"http://127.0.0.1:9127", "127.0.0.1", 9127, false, "unit ExecStart", "dizido-api.service"},
        {"http://127.0.0.1:8080", "127.0.0.1", 8080, false, "unit ExecStart", "dizido-lan.service"},
    };
    EXPECT_EQ(dizido.endpoints, endpoints);

    const LocalService& voice = found.services[1];
    EXPECT_FALSE(voice.installed);
    EXPECT_EQ(voice.status, "running");
    EXPECT_EQ(voice.endpoints, (std::vector<LocalEndpoint>{{"http://127.0.0.1:8799", "127.0.0.1", 8799, true,
                                                             "declared port, confirmed listening", std::nullopt}}));
    EXPECT_EQ(voice.evidence, std::vector<std::string>{"loopback listener on declared port 8799"});

    ASSERT_EQ(found.dashboards.size(), 1u);
    const LocalDashboardCandidate& dashboard = found.dashboards[0];
    EXPECT_EQ(dashboard.id, "dashboard-local-dizido-http-127-0-0-1-9119");
    EXPECT_EQ(dashboard.name, "Dizido Agent Dashboard \u2014 this machine");
    EXPECT_EQ(dashboard.evidence,
              (std::vector<std::string>{"unit description \u00B7 http://127.0.0.1:9119",
                                        "systemd --user unit dizido-web.service", "Dizido Agent 0.9.1"}));
    EXPECT_EQ(found.status, "1 of 2 declared services installed, 2 running, 1 dashboard found");
    EXPECT_NE(found.proof.find("listeners_source=/proc/net/tcp\nlistening_sockets=3\nservice dizido=running\n"
                               "  dizido binary /home/u/.local/bin/dizido\n"),
              std::string::npos)
        << found.proof;
    EXPECT_NE(found.proof.find("service talix-voice=running\n  talix-voice loopback listener on declared port 8799\n"
                               "dashboard Dizido http://127.0.0.1:9119\nchecked_at=t\n"),
              std::string::npos)
        << found.proof;
}

TEST(Discovery, ProbeCallsInOrder) {
    const ScriptedProbe probe = busy_probe();
    (void)discover_with(probe, "t", declared_local_services());
    const std::vector<std::string> expected = {
        "hostname", "os_label", "home_dir", "read_file /proc/net/tcp", "read_file /proc/net/tcp6",
        "find_binary dizido", "run /home/u/.local/bin/dizido --version", "read_dir_names /home/u/.dizido/profiles",
        "run " + LIST_UNITS_DIZIDO, "run " + show("dizido-web.service"), "run " + show("dizido-worker.service"),
        "run " + show("dizido-api.service"), "run " + show("dizido-lan.service"), "run " + LIST_UNITS_VOICE,
    };
    EXPECT_EQ(probe.calls, expected);
}

TEST(Discovery, StatusesAndSummaries) {
    struct Case {
        const char* name;
        std::string units;
        std::string listeners;
        bool binary;
        std::string dizido_status;
        std::size_t dashboards;
        std::string summary;
    };
    const std::string listen_9119 = tcp_line("00000000:239F", "0A");
    const Case cases[] = {
        {"binary, no units", "", "", true, "installed, not running", 0,
         "1 of 2 declared services installed, 0 running, 0 dashboards found"},
        {"inactive unit only", "dizido-x.service loaded inactive dead X\n", "", false, "installed, not running", 0,
         "1 of 2 declared services installed, 0 running, 0 dashboards found"},
        {"running unit, nothing listening", "dizido-x.service loaded active running X on 127.0.0.1:9119\n", "",
         false, "running, not reachable", 0, "1 of 2 declared services installed, 0 running, 0 dashboards found"},
        {"declared port only", "", listen_9119, false, "running", 1, "no declared local services found"},
        {"declared port on a LAN address", "", tcp_line("0500A8C0:239F", "0A"), false, "not installed", 0,
         "no declared local services found"},
        {"endpoint without keyword", "dizido-api.service loaded active running API on 127.0.0.1:9119\n",
         listen_9119, false, "running", 0, "1 of 2 declared services installed, 1 running, 0 dashboards found"},
        {"keyword in unit name", "dizido-dashboard.service loaded active running on 127.0.0.1:9119\n"
                                 "dizido-web-ui.service loaded active running on localhost:9119\n",
         listen_9119, false, "running", 1, "1 of 2 declared services installed, 1 running, 1 dashboard found"},
        {"one address from three units", "dizido-dashboard.service loaded active running on 127.0.0.1:9119\n"
                                         "dizido-web-ui.service loaded active running on 0.0.0.0:9119\n"
                                         "dizido-b-dashboard.service loaded active running --port 9119 --host ::\n",
         listen_9119, false, "running", 1, "1 of 2 declared services installed, 1 running, 1 dashboard found"},
        {"two dashboards", "dizido-dashboard.service loaded active running on 127.0.0.1:9119\n"
                           "dizido-web-ui.service loaded active running on localhost:9128\n",
         listen_9119 + tcp_line("00000000:23A8", "0A"), false, "running", 2,
         "1 of 2 declared services installed, 1 running, 2 dashboards found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProbe probe;
        if (c.binary) probe.binaries["dizido"] = "/usr/bin/dizido";
        if (!c.units.empty()) probe.runs[LIST_UNITS_DIZIDO] = c.units;
        if (!c.listeners.empty()) probe.files["/proc/net/tcp"] = TCP_HEADER + c.listeners;
        const LocalMachineDiscovery found = discover_with(probe, "t", declared_local_services());
        EXPECT_EQ(found.services[0].status, c.dizido_status);
        EXPECT_EQ(found.dashboards.size(), c.dashboards);
        EXPECT_EQ(found.status, c.summary);
    }
}

TEST(Discovery, NoDeclaredServices) {
    const ScriptedProbe probe;
    EXPECT_EQ(discover_with(probe, "t", {}).status, "no declared local services found");
}

}  // namespace discovery_test
}  // namespace talix::machines::local_machine
