// SshServer: a real OpenSSH sshd on 127.0.0.1 with an ephemeral port, a
// throwaway host key and a throwaway client key, all in a private folder.
// Clients reach it through a generated `ssh` wrapper that passes its own
// config (-F), so neither the user's ~/.ssh nor /etc/ssh/ssh_config is read;
// the host key is pre-trusted and strict host key checking stays on. The
// owner creates and destroys it; accessors may be called from any thread.
#pragma once

#include "base/result.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talix::test {

class SshServer {
public:
    // The name the wrapper's config gives the server.
    static constexpr std::string_view HOST_ALIAS = "talix-test-host";

    // Makes the keys, starts sshd as the current user and waits (bounded)
    // until it logs that it listens. Retries with another port when the one
    // picked was taken meanwhile. Sessions get an empty home folder of the
    // server's own, so their shell reads none of the real account's start-up
    // files (which may run slow or locking tools on every login).
    [[nodiscard]] static Result<std::unique_ptr<SshServer>> start();
    // As start(), with the session's home folder set to `home` (sshd's
    // SetEnv), so a login shell there reads the test's own profile files
    // instead of the real account's.
    [[nodiscard]] static Result<std::unique_ptr<SshServer>> start_with_home(const std::filesystem::path& home);

    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    // Stops sshd and every session it started.
    ~SshServer();

    std::uint16_t port() const { return m_port; }
    // The account sessions log in as (the current user).
    const std::string& user() const { return m_user; }
    // Folder holding an executable named `ssh`: prepend it to PATH to point
    // code that runs plain `ssh` at this server.
    std::filesystem::path bin_dir() const { return m_dir->path() / "bin"; }
    std::filesystem::path ssh_wrapper() const { return bin_dir() / "ssh"; }
    // PATH with bin_dir() in front of this process's PATH.
    std::string path_with_wrapper() const;
    std::filesystem::path ssh_config() const { return m_dir->path() / "ssh_config"; }
    std::filesystem::path client_key() const { return m_dir->path() / "client_key"; }
    std::filesystem::path known_hosts() const { return m_dir->path() / "known_hosts"; }
    std::filesystem::path log_file() const { return m_dir->path() / "sshd.log"; }

    // Runs `ssh <extra_options...> talix-test-host <remote...>` through the
    // wrapper and returns its exit code and output.
    [[nodiscard]] Result<CommandOutput> run(const std::vector<std::string>& remote,
                                            const std::vector<std::string>& extra_options = {}) const;

private:
    SshServer() = default;
    [[nodiscard]] static Result<std::unique_ptr<SshServer>> start_with_home_option(
        std::optional<std::filesystem::path> home);
    [[nodiscard]] Result<void> make_keys();
    [[nodiscard]] Result<void> write_client_files();
    // Ok(true) when sshd listens; Ok(false) when the port was taken.
    [[nodiscard]] Result<bool> try_start_on(std::uint16_t port);

    std::optional<TempDir> m_dir;
    ChildProcess m_sshd;
    std::uint16_t m_port = 0;
    std::string m_user;
    std::string m_host_public_key;
    std::optional<std::filesystem::path> m_session_home;
};

}  // namespace talix::test
