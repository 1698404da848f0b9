// SystemProbe against temporary folders, stand-in programs that leave a
// marker when they start, and real listening sockets in the test's own
// network namespace.
#include "machines/discovery.h"
#include "machines/listeners.h"
#include "machines/local_machine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::machines::local_machine {
namespace system_probe_test {

namespace fs = std::filesystem;

SystemProbe probe_with_env(std::map<std::string, std::string> env, std::vector<std::string> fixed_dirs = {"/usr/bin"},
                           std::chrono::milliseconds deadline = PROBE_RUN_DEADLINE) {
    SystemProbe::Sources sources;
    sources.environment = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    sources.fixed_binary_dirs = std::move(fixed_dirs);
    sources.run_deadline = deadline;
    return SystemProbe(std::move(sources));
}

void write_executable(const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(script.c_str(), file);
    std::fclose(file);
    fs::permissions(path, fs::perms::owner_all);
}

TEST(SystemProbeFiles, HomeAndFindBinary) {
    auto dir = test::TempDir::create("talix-probe-bin");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path home = dir->path() / "home";
    const fs::path first = dir->path() / "first";
    const fs::path second = dir->path() / "second";
    const fs::path cwd = dir->path() / "cwd";
    write_executable(home / ".local/bin/sh", "#!/bin/sh\n");
    fs::create_directories(home / ".local/bin/dizido");  // a folder never matches
    write_executable(first / "a", "#!/bin/sh\n");
    write_executable(second / "b", "#!/bin/sh\n");
    write_executable(second / "dizido", "#!/bin/sh\n");
    write_executable(cwd / "planted", "#!/bin/sh\n");

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> names;
        std::optional<std::string> expected;
    };
    const std::string path = first.string() + ":" + second.string();
    const Case cases[] = {
        {"home bin before /usr/bin", {{"HOME", home.string()}}, {"sh"}, (home / ".local/bin/sh").string()},
        {"without a home /usr/bin", {}, {"sh"}, "/usr/bin/sh"},
        {"folder order wins over name order", {{"PATH", path}}, {"b", "a"}, (first / "a").string()},
        {"folder named like the program skipped", {{"HOME", home.string()}, {"PATH", path}}, {"dizido"},
         (second / "dizido").string()},
        // Regression: an empty or relative PATH entry named the working
        // folder, so a planted program there was found and run.
        {"empty PATH entries skipped", {{"PATH", "::" + first.string() + ":"}}, {"planted"}, std::nullopt},
        {"relative PATH entries skipped", {{"PATH", ".:cwd"}}, {"planted"}, std::nullopt},
        {"no names", {{"PATH", path}}, {}, std::nullopt},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(cwd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_with_env(c.env).find_binary(c.names), c.expected);
    }
    fs::current_path(previous);

    EXPECT_EQ(probe_with_env({{"HOME", "/h"}}).home_dir(), "/h");
    EXPECT_EQ(probe_with_env({{"HOME", ""}}).home_dir(), std::nullopt);
    EXPECT_TRUE(SystemProbe().home_dir().has_value());
}

TEST(SystemProbeFiles, FolderNamesAndFiles) {
    auto dir = test::TempDir::create("talix-probe-dirs");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path root = dir->path() / "profiles";
    for (const char* name : {"work", ".cache", "default", "Zed"}) fs::create_directories(root / name);
    ASSERT_TRUE(dir->write_file("profiles/plain-file", "x"));
    fs::create_directories(dir->path() / "elsewhere");
    fs::create_directory_symlink(dir->path() / "elsewhere", root / "linked");
    fs::create_directories(dir->path() / "empty");

    const SystemProbe probe;
    EXPECT_EQ(probe.read_dir_names(root.string()),
              (std::vector<std::string>{".cache", "Zed", "default", "work"}));
    EXPECT_EQ(probe.read_dir_names((dir->path() / "empty").string()), std::vector<std::string>{});
    EXPECT_EQ(probe.read_dir_names((dir->path() / "missing").string()), std::nullopt);

    ASSERT_TRUE(dir->write_file("text", "line\n"));
    ASSERT_TRUE(dir->write_file("bad", "bo\xff"));
    ASSERT_TRUE(dir->write_file("large", std::string(PROBE_FILE_LIMIT + 1, 'a')));
    ASSERT_TRUE(dir->write_file("limit", std::string(PROBE_FILE_LIMIT, 'a')));
    EXPECT_EQ(probe.read_file(dir->file("text")), "line\n");
    EXPECT_EQ(probe.read_file(dir->file("bad")), std::nullopt);
    EXPECT_EQ(probe.read_file(dir->file("missing")), std::nullopt);
    EXPECT_EQ(probe.read_file(dir->file("large")), std::nullopt);
    EXPECT_EQ(probe.read_file(dir->file("limit"))->size(), PROBE_FILE_LIMIT);
    // The kernel's tables report a size of 0 and are read all the same.
    EXPECT_NE(probe.read_file("/proc/net/tcp").value_or("").find("local_address"), std::string::npos);
}

TEST(SystemProbeRun, AllowListRefusesBeforeAnythingStarts) {
    auto dir = test::TempDir::create("talix-probe-run");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path bin = dir->path() / "bin";
    const fs::path markers = dir->path() / "markers";
    fs::create_directories(markers);
    // Each stand-in leaves a marker named after itself when it starts.
    for (const char* name : {"systemctl", "SYSTEMCTL.exe", "dizido", "ss", "netstat"}) {
        write_executable(bin / name, "#!/bin/sh\ntouch '" + (markers / name).string() + "'\necho \"out $*\"\n");
    }
    write_executable(bin / "failing", "#!/bin/sh\ntouch '" + (markers / "failing").string() + "'\necho out\nexit 1\n");

    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        bool allowed;
    };
    const std::string systemctl = (bin / "systemctl").string();
    const Case cases[] = {
        {"systemctl restart", systemctl, {"--user", "restart", "x"}, false},
        {"systemctl options only", systemctl, {"--user"}, false},
        {"systemctl no arguments", systemctl, {}, false},
        {"systemctl empty argument", systemctl, {"--user", "", "show", "x"}, false},
        {"systemctl verb case matters", systemctl, {"--user", "Show", "x"}, false},
        {"systemctl show", systemctl, {"--user", "show", "x"}, true},
        {"systemctl list-units", systemctl, {"--user", "list-units", "--all", "dizido-*"}, true},
        {"systemctl upper case with .exe", (bin / "SYSTEMCTL.exe").string(), {"--user", "show", "x"}, true},
        {"systemctl by name on PATH", "systemctl", {"--user", "is-active", "x"}, true},
        {"other tool with a word", (bin / "dizido").string(), {"status"}, false},
        {"other tool with an empty argument", (bin / "dizido").string(), {""}, false},
        {"other tool with options", (bin / "dizido").string(), {"--version"}, true},
        {"other tool without arguments", (bin / "dizido").string(), {}, true},
        {"ss with anything", (bin / "ss").string(), {"anything", ""}, true},
        {"netstat with anything", (bin / "netstat").string(), {"-ano", "-p", "tcp"}, true},
    };
    // A program named without a folder is looked up on the process's PATH.
    test::ScopedEnv env;
    const char* old_path = std::getenv("PATH");
    const std::string path = bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin");
    env.set("PATH", path);
    const SystemProbe probe = probe_with_env({{"PATH", path}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& marker : fs::directory_iterator(markers)) fs::remove(marker.path());
        EXPECT_EQ(probe_run_allowed(c.program, c.args), c.allowed);
        const std::optional<std::string> out = probe.run(c.program, c.args);
        EXPECT_EQ(out.has_value(), c.allowed);
        EXPECT_EQ(fs::is_empty(markers), !c.allowed) << "a refused run must start nothing";
    }
    // A program that prints and exits with status 1 gives nothing.
    EXPECT_EQ(probe.run((bin / "failing").string(), {}), std::nullopt);
    EXPECT_TRUE(fs::exists(markers / "failing"));
    EXPECT_EQ(probe_tool_name("/x/y/Netstat.exe.exe"), "netstat");
    EXPECT_EQ(probe_tool_name("ss"), "ss");
}

TEST(SystemProbeRun, OutputAndTimeBounds) {
    auto dir = test::TempDir::create("talix-probe-bounds");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path bin = dir->path() / "bin";
    const fs::path pid_file = dir->path() / "pid";
    write_executable(bin / "loud", "#!/bin/sh\nhead -c " + std::to_string(PROBE_OUTPUT_LIMIT + 1) + " /dev/zero\n");
    write_executable(bin / "exact", "#!/bin/sh\nhead -c " + std::to_string(PROBE_OUTPUT_LIMIT) + " /dev/zero\n");
    write_executable(bin / "stuck", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
    const SystemProbe probe = probe_with_env({{"PATH", "/usr/bin:/bin"}}, {}, std::chrono::milliseconds(300));
    EXPECT_EQ(probe.run((bin / "loud").string(), {}), std::nullopt);
    EXPECT_EQ(probe.run((bin / "exact").string(), {})->size(), PROBE_OUTPUT_LIMIT);
    // A run past the deadline counts as absent, and its group is gone.
    EXPECT_EQ(probe.run((bin / "stuck").string(), {}), std::nullopt);
    auto pid_text = test::read_text_file(pid_file);
    ASSERT_TRUE(pid_text) << pid_text.error();
    const pid_t pid = static_cast<pid_t>(std::atoi(pid_text->c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A listening TCP socket on `address`, port chosen by the kernel.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

void listen_on(Socket& out, const std::string& address, std::uint16_t port = 0) {
    const bool v6 = address.find(':') != std::string::npos;
    out.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(out.fd, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &in4->sin_addr), 1);
        length = sizeof(sockaddr_in);
    }
    ASSERT_EQ(::bind(out.fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << address << ": " << errno;
    ASSERT_EQ(::listen(out.fd, 4), 0);
    ASSERT_EQ(::getsockname(out.fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    out.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

TEST(SystemProbeListeners, RealSocketsInAPrivateNetwork) {
    auto network = test::PrivateNetwork::enter();
    ASSERT_TRUE(network) << network.error();
    // A global IPv6 address of the namespace's own loopback device; nothing
    // outside this namespace sees it.
    ASSERT_EQ(std::system("ip -6 addr add fd00::5/128 dev lo nodad"), 0);
    Socket loopback;
    Socket global;
    listen_on(loopback, "127.0.0.1");
    listen_on(global, "fd00::5");
    if (HasFatalFailure()) return;

    const SystemProbe probe;
    const ListenerScan scan = read_listeners(probe);
    EXPECT_EQ(scan.source, "/proc/net/tcp + /proc/net/tcp6");
    const auto has = [&](const std::vector<Listener>& listeners, const Listener& wanted) {
        return std::find(listeners.begin(), listeners.end(), wanted) != listeners.end();
    };
    EXPECT_TRUE(has(scan.listeners, {"127.0.0.1", loopback.port}));
    // Regression: the global address used to read as "::", a false
    // "reachable on loopback".
    EXPECT_TRUE(has(scan.listeners, {"fd00::5", global.port}));
    EXPECT_TRUE(is_reachable_on_loopback(scan.listeners, loopback.port));
    EXPECT_FALSE(is_reachable_on_loopback(scan.listeners, global.port));

    // The real ss agrees.
    const std::optional<std::string> ss = probe.run("ss", {"-H", "-ltn"});
    ASSERT_TRUE(ss.has_value());
    const std::vector<Listener> from_ss = parse_ss_listeners(*ss);
    EXPECT_TRUE(has(from_ss, {"127.0.0.1", loopback.port})) << *ss;
    EXPECT_TRUE(has(from_ss, {"fd00::5", global.port})) << *ss;
}

// The whole discovery through the system probe: stand-in `dizido` and
// `systemctl` first on PATH (test machines run no user manager) and real
// sockets on the declared ports in the test's own network.
TEST(SystemProbeDiscovery, StandInsAndRealListeners) {
    auto network = test::PrivateNetwork::enter();
    ASSERT_TRUE(network) << network.error();
    auto dir = test::TempDir::create("talix-probe-discovery");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path home = dir->path() / "home";
    const fs::path bin = dir->path() / "bin";
    for (const char* name : {"default", "work", ".cache"}) fs::create_directories(home / ".dizido/profiles" / name);
    write_executable(bin / "dizido", "#!/bin/sh\necho 'Dizido Agent 0.9.1'\necho 'Install directory: /opt/dizido'\n");
    write_executable(bin / "systemctl",
                     "#!/bin/sh\n"
                     "case \"$*\" in\n"
                     "  *list-units*dizido-*) echo 'dizido-dashboard.service loaded active running Dizido dashboard' ;;\n"
                     "  *show*dizido-dashboard.service*) printf 'Description=\\nExecStart={ argv[]=dizido serve "
                     "--host 0.0.0.0 --port 9119 }\\nActiveState=active\\nSubState=running\\n' ;;\n"
                     "esac\n");
    Socket dashboard;
    Socket voice;
    listen_on(dashboard, "127.0.0.1", 9119);
    listen_on(voice, "0.0.0.0", 8799);
    if (HasFatalFailure()) return;

    test::ScopedEnv env;
    const std::string path = bin.string() + ":/usr/bin:/bin";
    env.set("PATH", path);
    const SystemProbe probe = probe_with_env({{"HOME", home.string()}, {"PATH", path}});
    const LocalMachineDiscovery found = discover_with(probe, "t", declared_local_services());
    ASSERT_EQ(found.services.size(), 2u);
    const LocalService& dizido = found.services[0];
    EXPECT_EQ(dizido.binary_path, (bin / "dizido").string());
    EXPECT_EQ(dizido.version, "Dizido Agent 0.9.1");
    EXPECT_EQ(dizido.install_directory, "/opt/dizido");
    EXPECT_EQ(dizido.profiles, (std::vector<std::string>{"default", "work"}));
    ASSERT_EQ(dizido.units.size(), 1u);
    EXPECT_TRUE(dizido.units[0].running);
    EXPECT_EQ(dizido.units[0].description, "Dizido dashboard");
    EXPECT_EQ(dizido.endpoints, (std::vector<LocalEndpoint>{{"http://127.0.0.1:9119", "127.0.0.1", 9119, true,
                                                              "unit ExecStart", "dizido-dashboard.service"}}));
    EXPECT_EQ(dizido.status, "running");
    EXPECT_EQ(found.services[1].status, "running");
    ASSERT_EQ(found.dashboards.size(), 1u);
    EXPECT_EQ(found.dashboards[0].id, "dashboard-local-dizido-http-127-0-0-1-9119");
    EXPECT_EQ(found.status, "1 of 2 declared services installed, 2 running, 1 dashboard found");
    EXPECT_NE(found.proof.find("listeners_source=/proc/net/tcp + /proc/net/tcp6\n"), std::string::npos) << found.proof;
}

}  // namespace system_probe_test
}  // namespace talix::machines::local_machine
