// KeyringSession: a gnome-keyring-daemon with a throwaway, unlocked "login"
// collection on a private D-Bus session bus, so Secret Service code runs
// against a real keyring without touching the user's own. While a session
// lives, DBUS_SESSION_BUS_ADDRESS of this process points at the private bus;
// it is put back on tear-down.
//
// GDBus keeps one session-bus connection per process and libsecret leaves
// references to it behind, so the private bus (not the keyring) is started
// once per process and the process-wide connection stays bound to it until
// exit. The keyring daemon is shared by the sessions of one process: when a
// session ends its daemon is kept, and the next start() empties it (every
// item of every collection deleted, every collection a new daemon does not
// have deleted) and proves it empty and unlocked before handing it out; a
// daemon that cannot be proven so is replaced by a fresh one. A test that
// needs a daemon nobody used before calls start_fresh(). One session at a
// time. Create and destroy sessions on the test's main thread while no other
// thread uses D-Bus or the environment.
#pragma once

#include "base/result.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talix::test {

// Starts gnome-keyring-daemon (secrets only, in the foreground) with `env`
// minus any display, handing it the throwaway password on stdin so it
// creates and unlocks its "login" collection; output goes to `log`. Does not
// wait for the daemon: the caller watches its own bus for the Secret
// Service. Used by KeyringSession and by fixtures that bring their own bus.
[[nodiscard]] Result<ChildProcess> spawn_unlocked_keyring_daemon(std::vector<std::string> env,
                                                                 const std::filesystem::path& log);

// Locks the "login" collection of the keyring a daemon of
// spawn_unlocked_keyring_daemon serves on the bus at `bus_address`, as the
// desktop does after a while or on a screen lock: its items then answer only
// after an unlock prompt. The unlock uses the daemon's throwaway password,
// as a person answering the prompt (or logging in) does, without a prompt.
[[nodiscard]] Result<void> lock_login_collection(const std::string& bus_address);
[[nodiscard]] Result<void> unlock_login_collection(const std::string& bus_address);

class KeyringSession {
public:
    // Starts the keyring (and the private bus, the first time) and waits
    // (bounded) until the default collection answers unlocked. Refuses to
    // run on the session bus this process had before, or while another
    // session is active.
    [[nodiscard]] static Result<std::unique_ptr<KeyringSession>> start();
    // The same with a newly started daemon and new keyring files, never one
    // an earlier session of this process used.
    [[nodiscard]] static Result<std::unique_ptr<KeyringSession>> start_fresh();

    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;
    ~KeyringSession();

    const std::string& bus_address() const { return m_bus_address; }
    // Folder given to the daemon as HOME; the keyring files live in
    // data_dir()/keyrings.
    std::filesystem::path home() const { return m_dir->path() / "home"; }
    std::filesystem::path data_dir() const { return m_dir->path() / "data"; }
    // Variables a child process needs to use this keyring (for
    // environment_with): the bus address, and HOME/XDG folders inside the
    // session's private tree.
    std::vector<std::pair<std::string, std::optional<std::string>>> child_environment() const;

    // Locks every collection, as the desktop does when the screen locks or
    // the keyring times out; reads then need the unlock prompt, which this
    // session has no prompter for, so it is dismissed at once.
    [[nodiscard]] Result<void> lock_all_collections();
    // Unlocks the default collection with the session's password, as the
    // user does by answering the prompt.
    [[nodiscard]] Result<void> unlock_default_collection();

    // Ends the keyring daemon but keeps the bus, so callers see the Secret
    // Service disappear the way it does when the user's keyring crashes.
    void stop_keyring_daemon();

    // The free functions above on this session's bus.
    [[nodiscard]] Result<void> lock_login_collection();
    [[nodiscard]] Result<void> unlock_login_collection();

    // The keyring daemon's process id, and whether an earlier session of
    // this process used that daemon (emptied before this one began).
    int keyring_pid() const { return m_keyring.pid(); }
    bool reused() const { return m_reused; }

private:
    KeyringSession() = default;
    [[nodiscard]] static Result<std::unique_ptr<KeyringSession>> start(bool fresh);
    [[nodiscard]] Result<void> start_new_daemon();
    [[nodiscard]] Result<void> start_keyring();
    [[nodiscard]] Result<void> wait_until_unlocked();
    std::string log_tail() const;

    std::optional<TempDir> m_dir;
    std::string m_bus_address;
    ChildProcess m_keyring;
    ScopedEnv m_env;
    bool m_active = false;
    bool m_reused = false;
};

// The private session bus of this process with nothing on it: no keyring
// daemon, so the Secret Service is absent as on a desktop without a keyring.
// While it lives, DBUS_SESSION_BUS_ADDRESS of this process points at the
// bus. Shares the bus (and the one-at-a-time rule) with KeyringSession.
class EmptySessionBus {
public:
    // Starts the private bus the first time, waits (bounded) until no
    // keyring of an earlier session holds the Secret Service name, and drops
    // libsecret's cached connection to it.
    [[nodiscard]] static Result<std::unique_ptr<EmptySessionBus>> start();

    EmptySessionBus(const EmptySessionBus&) = delete;
    EmptySessionBus& operator=(const EmptySessionBus&) = delete;
    ~EmptySessionBus();

    const std::string& bus_address() const { return m_bus_address; }

private:
    EmptySessionBus() = default;

    std::string m_bus_address;
    ScopedEnv m_env;
    bool m_active = false;
};

}  // namespace talix::test
