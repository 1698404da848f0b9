#include "e2e/driver_harness.h"

#include "support/bus_config.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/keyring_session.h"
#include "support/scoped_env.h"

namespace talix::e2e {
namespace {

using namespace std::chrono_literals;
using talix::test::ChildProcess;
using talix::test::Pipe;
using talix::test::SpawnOptions;
using talix::test::TempDir;

constexpr auto DAEMON_READY_TIMEOUT = 30s;
constexpr int DRIVER_PORT_ATTEMPTS = 5;
constexpr std::size_t LOG_TAIL_BYTES = 6000;

int open_log(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

std::string tail_of(const std::filesystem::path& path) {
    auto text = talix::test::read_text_file(path);
    if (!text) return "(no log)";
    return text->size() > LOG_TAIL_BYTES ? "..." + text->substr(text->size() - LOG_TAIL_BYTES) : *text;
}

// Reads one line a daemon writes on the pipe when it is ready.
Result<std::string> read_ready_line(Pipe& pipe, const std::string& what) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        TRY(talix::test::wait_readable(pipe.read, DAEMON_READY_TIMEOUT, what));
        char buffer[256];
        const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(fmt::format("the daemon ended before {}", what));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

// Brings up the loopback interface of the calling thread's network
// namespace; the kernel gives it 127.0.0.1 and ::1 as it comes up.
Result<void> bring_up_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("could not open a socket: {}", std::strerror(errno)));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int error = errno;
    ::close(fd);
    if (!up) return fail(fmt::format("could not bring up the loopback interface: {}", std::strerror(error)));
    return {};
}

// The stand-in for the desktop opener: it records its arguments, one line per
// start, and opens nothing; with OPENER_FOLLOWS_WITH_CA set it fetches the
// address as a browser would and records where that ended.
constexpr std::string_view XDG_OPEN_STAND_IN = R"sh(#!/bin/sh
dir="$(dirname "$0")"
printf '%s\n' "$*" >> "$dir/xdg-open.calls"
if [ -n "$TALIX_E2E_OPENER_FOLLOWS_CA" ]; then
    curl --silent --show-error --location --max-redirs 5 --max-time 60 --noproxy '*' \
        --cacert "$TALIX_E2E_OPENER_FOLLOWS_CA" --output /dev/null \
        --write-out '%{http_code} %{url_effective}\n' -- "$1" >> "$dir/xdg-open.followed" 2>&1
fi
)sh";

std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
    // the fields start after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
    const char* begin = line.data() + close + 4;  // past ") S "
    const char* end = line.data() + line.size();
    pid_t parent = 0;
    auto [ptr, ec] = std::from_chars(begin, end, parent);
    if (ec != std::errc()) return std::nullopt;
    return parent;
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [ptr, parse] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse != std::errc() || ptr != name.data() + name.size()) continue;
        if (auto parent = parent_of(pid)) parents[pid] = *parent;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        // Walk up; bounded by the table's size so a cycle (a reused pid read
        // mid-change) cannot loop forever.
        pid_t at = parent;
        for (std::size_t step = 0; step < parents.size() && at > 1; ++step) {
            if (at == root) {
                found.push_back(pid);
                break;
            }
            auto up = parents.find(at);
            if (up == parents.end()) break;
            at = up->second;
        }
    }
    return found;
}

std::optional<std::filesystem::path> executable_of(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;
    return target;
}

Result<std::unique_ptr<DriverHarness>> DriverHarness::start(HarnessOptions options) {
    std::unique_ptr<DriverHarness> harness(new DriverHarness());
    // First, so that every process below (the display and the bus too) lives
    // in the private network.
    TRY(harness->isolate_network(options.refuse_namespace));
    std::vector<std::pair<std::string, std::string>> prepared;
    if (options.prepare) prepared = TRY(options.prepare());
    harness->m_dir = TRY(TempDir::create("talix-e2e"));
    const TempDir& dir = *harness->m_dir;
    TRY(dir.write_file("bin/xdg-open", std::string(XDG_OPEN_STAND_IN), 0755));
    for (const char* sub : {"home", "config", "data", "cache", "state", "runtime"}) {
        std::error_code ec;
        std::filesystem::create_directories(dir.path() / sub, ec);
        if (ec) return fail(fmt::format("could not create {}: {}", dir.file(sub), ec.message()));
    }
    std::error_code ec;
    std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all, ec);
    if (ec) return fail(fmt::format("could not restrict {}: {}", dir.file("runtime"), ec.message()));

    harness->m_display = TRY(talix::test::XvfbDisplay::start(options.screen));
    TRY(harness->start_bus());

    auto changes = harness->m_display->child_environment();
    const std::vector<std::pair<std::string, std::optional<std::string>>> private_session = {
        {"HOME", dir.file("home")},
        {"XDG_CONFIG_HOME", dir.file("config")},
        {"XDG_DATA_HOME", dir.file("data")},
        {"XDG_CACHE_HOME", dir.file("cache")},
        {"XDG_STATE_HOME", dir.file("state")},
        {"XDG_RUNTIME_DIR", dir.file("runtime")},
        {"DBUS_SESSION_BUS_ADDRESS", harness->m_bus_address},
        {"DBUS_STARTER_ADDRESS", std::nullopt},
        {"DBUS_STARTER_BUS_TYPE", std::nullopt},
        {"GNOME_KEYRING_CONTROL", std::nullopt},
        {"SSH_AUTH_SOCK", std::nullopt},
        // Settings stay in memory instead of reaching a dconf daemon.
        {"GSETTINGS_BACKEND", "memory"},
        {"TALIX_TUMBLER_SELFTEST", std::nullopt},
        // The program finds its compute backends by itself, as after `make
        // run` or an installation.
        {"TALIX_GGML_BACKENDS_DIR", std::nullopt},
        // Links and paths go to the recording stand-in, found on PATH as an
        // ordinary installation finds xdg-open (no packaged-run variables).
        {"PATH", dir.file("bin") + ":" + talix::test::env_value("PATH").value_or("/usr/bin:/bin")},
        {"APPIMAGE", std::nullopt},
        {"APPDIR", std::nullopt},
        {"TALIX_OS_TEST_GUARD_PORT",
         harness->m_isolation == NetworkIsolation::test_guard_port
             ? std::optional(std::to_string(harness->m_guard_port))
             : std::nullopt},
    };
    changes.insert(changes.end(), private_session.begin(), private_session.end());
    for (auto& [name, value] : prepared) changes.emplace_back(std::move(name), std::move(value));
    // Either way the program's workspace lies inside the private tree, never
    // in the user's own.
    if (options.workspace_root) harness->m_workspace_root = options.workspace_at.value_or(dir.path() / "workspace");
    changes.emplace_back("TALIX_OS_WORKSPACE_ROOT",
                         harness->m_workspace_root ? std::optional(harness->m_workspace_root->string()) : std::nullopt);
    harness->m_environment = talix::test::environment_with(changes);

    if (options.keyring) TRY(harness->start_keyring());
    TRY(harness->start_driver());
    return harness;
}

Result<void> DriverHarness::isolate_network(bool refuse_namespace) {
    if (!refuse_namespace) {
        const int outer = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (outer >= 0 && ::unshare(CLONE_NEWNET) == 0) {
            m_outer_network = outer;
            auto loopback = bring_up_loopback();
            if (loopback) {
                m_isolation = NetworkIsolation::private_namespace;
                m_guard_port = 1457;
                return {};
            }
            // A namespace without a working loopback is no use: go back.
            if (::setns(m_outer_network, CLONE_NEWNET) != 0)
                return fail(fmt::format("{}, and the thread could not return to its network: {}", loopback.error(),
                                        std::strerror(errno)));
            ::close(m_outer_network);
            m_outer_network = -1;
        } else if (outer >= 0) {
            ::close(outer);
        }
    }
    // No namespace to be had (or asked not to make one): a port of our own.
    m_isolation = NetworkIsolation::test_guard_port;
    m_guard_port = TRY(talix::test::free_loopback_port());
    return {};
}

std::vector<std::string> DriverHarness::followed_by_xdg_open() const {
    std::vector<std::string> lines;
    auto text = talix::test::read_text_file(m_dir->path() / "bin" / "xdg-open.followed");
    if (!text) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> DriverHarness::opened_by_xdg_open() const {
    std::vector<std::string> calls;
    auto text = talix::test::read_text_file(m_dir->path() / "bin" / "xdg-open.calls");
    if (!text) return calls;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}

Result<void> DriverHarness::start_bus() {
    const TempDir& dir = *m_dir;
    const std::string socket = dir.file("bus");
    auto config = TRY(dir.write_file("bus.conf", test::private_session_bus_config("unix:path=" + socket)));

    Pipe address_pipe = TRY(Pipe::create());
    const int log = open_log(dir.file("bus.log"));
    if (log < 0) return fail(fmt::format("could not open the bus log: {}", std::strerror(errno)));
    SpawnOptions spawn;
    spawn.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"};
    spawn.stdout_fd = log;
    spawn.stderr_fd = log;
    spawn.extra_fds = {{address_pipe.write, 3}};
    auto bus = ChildProcess::spawn(spawn);
    ::close(log);
    if (!bus) return fail(bus.error());
    m_bus = std::move(*bus);
    address_pipe.close_write();
    auto address = read_ready_line(address_pipe, "the private D-Bus session bus reported its address");
    if (!address) return fail(fmt::format("{}; log: {}", address.error(), tail_of(dir.path() / "bus.log")));
    m_bus_address = *address;
    return {};
}

Result<void> DriverHarness::lock_keyring() const { return talix::test::lock_login_collection(m_bus_address); }
Result<void> DriverHarness::unlock_keyring() const { return talix::test::unlock_login_collection(m_bus_address); }

Result<void> DriverHarness::start_keyring() {
    // gnome-keyring-daemon can abort on its own start-up race: a property
    // read that reaches the collection before the daemon has set it up
    // (GDBus "invoke_get_property_in_idle_cb" assertion). A daemon that died
    // before it offered its collection is started again, a few times at most.
    constexpr int START_ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        auto ready = start_keyring_once();
        if (ready || attempt == START_ATTEMPTS || !m_keyring.exit_status()) return ready;
    }
}

Result<void> DriverHarness::start_keyring_once() {
    const std::filesystem::path log = m_dir->path() / "keyring.log";
    m_keyring = TRY(talix::test::spawn_unlocked_keyring_daemon(m_environment, log));
    // Ready once the collection behind the "default" alias answers unlocked;
    // until the daemon owns its name the bus (which activates nothing)
    // answers with an error instead.
    const std::vector<std::string> ask_locked = {
        "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
        "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
        "string:org.freedesktop.Secret.Collection", "string:Locked"};
    const auto deadline = std::chrono::steady_clock::now() + DAEMON_READY_TIMEOUT;
    std::string last = "no answer yet";
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = m_keyring.exit_status())
            return fail(fmt::format("gnome-keyring-daemon {}; log: {}", talix::test::describe_wait_status(*status),
                                    tail_of(log)));
        auto reply = TRY(talix::test::run_command(ask_locked, DAEMON_READY_TIMEOUT, m_environment));
        // "method return ...\n   variant       boolean false"
        if (reply.exit_code == 0 && reply.output.find("boolean false") != std::string::npos) return {};
        last = reply.output;
        std::this_thread::sleep_for(50ms);
    }
    return fail(fmt::format("gnome-keyring-daemon did not offer an unlocked default collection: {}; log: {}", last,
                            tail_of(log)));
}

Result<void> DriverHarness::start_driver() {
    const TempDir& dir = *m_dir;
    std::string last_error;
    for (int attempt = 0; attempt < DRIVER_PORT_ATTEMPTS; ++attempt) {
        const std::uint16_t port = TRY(talix::test::free_loopback_port());
        const int log = open_log(dir.file("driver.log"));
        if (log < 0) return fail(fmt::format("could not open the driver log: {}", std::strerror(errno)));
        SpawnOptions spawn;
        spawn.argv = {"WebKitWebDriver", fmt::format("--port={}", port), "--host=127.0.0.1"};
        spawn.env = m_environment;
        spawn.stdout_fd = log;
        spawn.stderr_fd = log;
        auto driver = ChildProcess::spawn(spawn);
        ::close(log);
        if (!driver) return fail(driver.error());

        auto client = std::make_unique<WebDriverClient>(fmt::format("http://127.0.0.1:{}", port));
        const auto deadline = std::chrono::steady_clock::now() + DAEMON_READY_TIMEOUT;
        bool ready = false;
        while (std::chrono::steady_clock::now() < deadline && driver->running()) {
            auto status = client->status();
            if (status && status->is_object() && status->value("ready", false)) {
                ready = true;
                break;
            }
            if (status) last_error = "WebKitWebDriver reported that it is not ready";
            else last_error = status.error();
            std::this_thread::sleep_for(50ms);
        }
        if (ready) {
            m_driver = std::move(*driver);
            m_client = std::move(client);
            return {};
        }
        // Most likely another process took the port between our probe and
        // the driver's bind: try again on a new one.
        driver->stop();
        if (last_error.empty()) last_error = "WebKitWebDriver ended before it answered";
    }
    return fail(fmt::format("WebKitWebDriver did not start: {}; log: {}", last_error, log_tail()));
}

DriverHarness::~DriverHarness() {
    if (m_client && m_client->has_session()) (void)m_client->delete_session();
    m_client.reset();
    m_driver.stop();
    m_keyring.stop();
    m_bus.stop();
    m_display.reset();
    m_dir.reset();
    if (m_outer_network >= 0) {
        // Every process of the private network has ended, so it goes with
        // this thread's return.
        (void)::setns(m_outer_network, CLONE_NEWNET);
        ::close(m_outer_network);
    }
}

Result<void> DriverHarness::open_session(const BrowserLaunch& launch, std::chrono::milliseconds script_timeout) {
    const nlohmann::json capabilities = {
        {"browserName", launch.browser_name},
        {"webkitgtk:browserOptions", {{"binary", launch.binary}, {"args", launch.arguments}}},
    };
    auto session = m_client->new_session(capabilities);
    if (!session) return fail(fmt::format("{}; log: {}", session.error(), log_tail()));
    TRY(m_client->set_script_timeout(script_timeout));
    return {};
}

Result<void> DriverHarness::close_session(const std::string& binary, std::chrono::milliseconds timeout) {
    // The driver closes the browser even when it answers the deletion with an
    // error (WebKitWebDriver reports "no such window" once the program's only
    // window has gone), so the answer matters less than the programs going.
    auto deleted = m_client->delete_session();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!programs_under_driver(binary).empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("{} still runs after its session was deleted{}", binary,
                                    deleted ? "" : " (" + deleted.error() + ")"));
        std::this_thread::sleep_for(50ms);
    }
    for (;;) {
        auto owner = bus_name_owner(std::string(APPLICATION_ID));
        if (!owner) return fail("the application id's owner could not be read: " + owner.error());
        if (!*owner) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("process {} still owns {} after {} ended", **owner, APPLICATION_ID, binary));
        std::this_thread::sleep_for(50ms);
    }
}

Result<void> DriverHarness::quit_session(const std::string& binary, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const pid_t pid : programs_under_driver(binary)) (void)::kill(pid, SIGTERM);
    while (!programs_under_driver(binary).empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("{} still runs after it was asked to quit", binary));
        std::this_thread::sleep_for(50ms);
    }
    return close_session(binary, timeout);
}

std::vector<pid_t> DriverHarness::programs_under_driver(const std::string& binary) const {
    std::vector<pid_t> found;
    if (m_driver.pid() <= 0) return found;
    std::error_code ec;
    const auto wanted = std::filesystem::weakly_canonical(binary, ec);
    for (pid_t pid : descendants_of(m_driver.pid())) {
        auto exe = executable_of(pid);
        if (exe && *exe == (ec ? std::filesystem::path(binary) : wanted)) found.push_back(pid);
    }
    std::ranges::sort(found);
    return found;
}

Result<std::optional<pid_t>> DriverHarness::bus_name_owner(const std::string& name) const {
    auto reply = TRY(talix::test::run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                               "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name},
                                              DAEMON_READY_TIMEOUT, m_environment));
    if (reply.exit_code != 0) {
        if (reply.output.find("NameHasNoOwner") != std::string::npos) return std::nullopt;
        return fail(fmt::format("dbus-send could not ask who owns {}: {}", name, reply.output));
    }
    // "method return ...\n   uint32 1234"
    const auto at = reply.output.find("uint32 ");
    pid_t pid = 0;
    if (at != std::string::npos) {
        const char* begin = reply.output.data() + at + 7;
        auto [ptr, ec] = std::from_chars(begin, reply.output.data() + reply.output.size(), pid);
        if (ec == std::errc() && pid > 0) return pid;
    }
    return fail(fmt::format("dbus-send answered without a process id: {}", reply.output));
}

std::string DriverHarness::log_tail() const { return m_dir ? tail_of(m_dir->path() / "driver.log") : "(no log)"; }

}  // namespace talix::e2e
