#include "support/ssh_server.h"

#include "support/scoped_env.h"

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace talix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto READY_TIMEOUT = 20s;
constexpr int PORT_ATTEMPTS = 8;

// Absolute path of a program on PATH or in the sbin folders (sshd needs an
// absolute path to re-execute itself).
Result<std::string> find_program(std::string_view name) {
    std::string path = env_value("PATH").value_or("/usr/bin:/bin");
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = fmt::format("{}/{}", dir, name);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return fail(fmt::format("{} is not installed (not found on PATH or in /usr/sbin)", name));
}

std::string log_tail(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return "(no log)";
    return text->size() > 4000 ? "..." + text->substr(text->size() - 4000) : *text;
}

}  // namespace

Result<std::unique_ptr<SshServer>> SshServer::start() { return start_with_home_option(std::nullopt); }

Result<std::unique_ptr<SshServer>> SshServer::start_with_home(const std::filesystem::path& home) {
    return start_with_home_option(home);
}

Result<std::unique_ptr<SshServer>> SshServer::start_with_home_option(std::optional<std::filesystem::path> home) {
    std::unique_ptr<SshServer> server(new SshServer());
    server->m_session_home = std::move(home);
    const passwd* account = ::getpwuid(::geteuid());
    if (account == nullptr) return fail("the current user has no passwd entry, which sshd needs");
    server->m_user = account->pw_name;

    // sshd started by root uses privilege separation and insists on its
    // empty chroot folder; a non-root sshd serves only its own user and
    // needs none.
    if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
        return fail(fmt::format("could not create /run/sshd: {}", std::strerror(errno)));
    }

    server->m_dir = TRY(TempDir::create("talix-sshd"));
    if (!server->m_session_home) {
        const auto empty_home = server->m_dir->path() / "home";
        std::error_code made;
        std::filesystem::create_directories(empty_home, made);
        if (made) return fail(fmt::format("could not create the sessions' home folder: {}", made.message()));
        server->m_session_home = empty_home;
    }
    TRY(server->make_keys());
    for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
        std::uint16_t port = TRY(free_loopback_port());
        if (TRY(server->try_start_on(port))) {
            server->m_port = port;
            TRY(server->write_client_files());
            return server;
        }
    }
    return fail(fmt::format("sshd found every loopback port it tried already taken ({} tries)", PORT_ATTEMPTS));
}

SshServer::~SshServer() {
    m_sshd.stop();
    m_dir.reset();
}

Result<void> SshServer::make_keys() {
    const TempDir& dir = *m_dir;
    std::string keygen = TRY(find_program("ssh-keygen"));
    for (const char* name : {"host_key", "client_key"}) {
        TRY(run_checked({keygen, "-q", "-t", "ed25519", "-N", "", "-C", fmt::format("talix-test-{}", name), "-f",
                         dir.file(name)}));
    }
    std::string client_public = TRY(read_text_file(dir.path() / "client_key.pub"));
    TRY(dir.write_file("authorized_keys", client_public));
    std::string host_public = TRY(read_text_file(dir.path() / "host_key.pub"));
    // "ssh-ed25519 AAAA... comment": keep the type and the key.
    auto first = host_public.find(' ');
    auto second = first == std::string::npos ? std::string::npos : host_public.find(' ', first + 1);
    m_host_public_key = host_public.substr(0, second);
    while (!m_host_public_key.empty() && std::isspace(static_cast<unsigned char>(m_host_public_key.back()))) {
        m_host_public_key.pop_back();
    }
    if (m_host_public_key.find(' ') == std::string::npos) return fail("ssh-keygen wrote an unreadable host key");
    return {};
}

Result<bool> SshServer::try_start_on(std::uint16_t port) {
    const TempDir& dir = *m_dir;
    std::string config = fmt::format(
        "Port {port}\n"
        "ListenAddress 127.0.0.1\n"
        "AddressFamily inet\n"
        "HostKey {dir}/host_key\n"
        "PidFile {dir}/sshd.pid\n"
        "AuthorizedKeysFile {dir}/authorized_keys\n"
        // The folder lives under /tmp, whose permissions StrictModes rejects.
        "StrictModes no\n"
        "UsePAM {pam}\n"
        "PubkeyAuthentication yes\n"
        "AuthenticationMethods publickey\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "AllowUsers {user}\n"
        "PermitUserEnvironment no\n"
        "UseDNS no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "X11Forwarding no\n"
        "LoginGraceTime 30\n"
        "MaxStartups 100\n"
        "LogLevel VERBOSE\n"
        "Subsystem sftp internal-sftp\n"
        "{home}",
        fmt::arg("port", port), fmt::arg("dir", dir.path().string()), fmt::arg("user", m_user),
        fmt::arg("home", m_session_home ? fmt::format("SetEnv HOME={}\n", m_session_home->string()) : std::string()),
        // Without PAM, sshd refuses accounts whose password field marks them
        // locked, which many non-root accounts are; a non-root sshd serving
        // its own user gets through PAM's account checks. Run as root, PAM's
        // session modules (loginuid) fail inside containers, and root's
        // account is not locked here, so root goes without.
        fmt::arg("pam", ::geteuid() == 0 ? "no" : "yes"));
    auto config_path = TRY(dir.write_file("sshd_config", config));
    std::filesystem::path log = dir.path() / "sshd.log";
    std::error_code ec;
    std::filesystem::remove(log, ec);

    std::string sshd = TRY(find_program("sshd"));
    SpawnOptions options;
    options.argv = {sshd, "-D", "-f", config_path.string(), "-E", log.string()};
    m_sshd = TRY(ChildProcess::spawn(options));

    std::string ready_line = fmt::format("Server listening on 127.0.0.1 port {}.", port);
    auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
    while (true) {
        auto text = read_text_file(log);
        if (text && text->find(ready_line) != std::string::npos) return true;
        if (auto status = m_sshd.exit_status()) {
            std::string tail = log_tail(log);
            if (tail.find("Address already in use") != std::string::npos) return false;
            return fail(fmt::format("sshd {}; log: {}", describe_wait_status(*status), tail));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_sshd.stop();
            return fail(fmt::format("sshd did not start listening within {} s; log: {}", READY_TIMEOUT.count(),
                                    log_tail(log)));
        }
        std::this_thread::sleep_for(20ms);
    }
}

Result<void> SshServer::write_client_files() {
    const TempDir& dir = *m_dir;
    TRY(dir.write_file("known_hosts", fmt::format("{} {}\n", HOST_ALIAS, m_host_public_key)));
    // Every host goes through the pinned known_hosts file and batch mode, so
    // a test can never add a key to the user's files or wait on a prompt.
    std::string common = fmt::format(
        "  UserKnownHostsFile {dir}/known_hosts\n"
        "  GlobalKnownHostsFile /dev/null\n"
        "  StrictHostKeyChecking yes\n"
        "  UpdateHostKeys no\n"
        "  BatchMode yes\n"
        "  IdentityAgent none\n"
        "  ControlMaster no\n"
        "  ControlPath none\n",
        fmt::arg("dir", dir.path().string()));
    std::string config = fmt::format(
        "Host {alias}\n"
        "  HostName 127.0.0.1\n"
        "  Port {port}\n"
        "  User {user}\n"
        "  IdentityFile {dir}/client_key\n"
        "  IdentitiesOnly yes\n"
        "  HostKeyAlias {alias}\n"
        "  CheckHostIP no\n"
        "  PasswordAuthentication no\n"
        "  KbdInteractiveAuthentication no\n"
        "  ConnectTimeout 20\n"
        "  LogLevel ERROR\n"
        "{common}"
        "Host *\n"
        "{common}",
        fmt::arg("alias", HOST_ALIAS), fmt::arg("port", m_port), fmt::arg("user", m_user),
        fmt::arg("dir", dir.path().string()), fmt::arg("common", common));
    TRY(dir.write_file("ssh_config", config));

    std::string ssh = TRY(find_program("ssh"));
    TRY(dir.write_file("bin/ssh",
                       fmt::format("#!/bin/sh\n"
                                   "# ssh bound to the loopback test server's own configuration.\n"
                                   "exec '{}' -F '{}' \"$@\"\n",
                                   ssh, ssh_config().string()),
                       0755));
    return {};
}

std::string SshServer::path_with_wrapper() const {
    auto path = env_value("PATH");
    return path && !path->empty() ? fmt::format("{}:{}", bin_dir().string(), *path) : bin_dir().string();
}

Result<CommandOutput> SshServer::run(const std::vector<std::string>& remote,
                                     const std::vector<std::string>& extra_options) const {
    std::vector<std::string> argv{ssh_wrapper().string()};
    argv.insert(argv.end(), extra_options.begin(), extra_options.end());
    argv.emplace_back(HOST_ALIAS);
    argv.insert(argv.end(), remote.begin(), remote.end());
    return run_command(argv, std::chrono::seconds(60));
}

}  // namespace talix::test
