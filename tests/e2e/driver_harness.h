// DriverHarness: everything needed to drive a real WebKitGTK program through
// WebKitWebDriver without touching the user's own session: a private Xvfb
// display, a private HOME with its XDG folders, a private D-Bus session bus
// (no service activation, so no keyring and no user daemons), and a
// WebKitWebDriver on a free loopback port whose browser processes inherit
// that environment. On request it also runs a throwaway, unlocked
// gnome-keyring-daemon on that bus and points the program at a workspace
// folder inside the private tree. Dropping the harness closes the session,
// stops the driver with every process it started, the keyring, the bus and
// the display, and removes the private tree. Create, use and destroy it on
// the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "e2e/webdriver_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace talix::e2e {

// What a session starts: WebKitWebDriver runs `binary` with `arguments` and
// asks for a browser that names itself `browser_name`.
struct BrowserLaunch {
    std::string browser_name;
    std::string binary;
    std::vector<std::string> arguments;
};

// What a harness provides beyond the bare private session; everything is off
// by default.
struct HarnessOptions {
    // A gnome-keyring-daemon with an unlocked default collection owns the
    // Secret Service on the private bus before the driver starts, so the
    // programs it launches find a keyring (its files live in the private
    // data folder).
    bool keyring = false;
    // TALIX_OS_WORKSPACE_ROOT names <private tree>/workspace (not created
    // beforehand); otherwise the variable is unset and the program picks its
    // profile folder under the private data folder.
    bool workspace_root = false;
};

class DriverHarness {
public:
    [[nodiscard]] static Result<std::unique_ptr<DriverHarness>> start(HarnessOptions options = {});

    DriverHarness(const DriverHarness&) = delete;
    DriverHarness& operator=(const DriverHarness&) = delete;
    ~DriverHarness();

    WebDriverClient& client() { return *m_client; }

    // Opens the session: the driver starts the program and waits until its
    // web view is ready. The script timeout is set to `script_timeout`.
    [[nodiscard]] Result<void> open_session(const BrowserLaunch& launch,
                                            std::chrono::milliseconds script_timeout);
    // Deletes the session and waits (bounded) until no process running
    // `binary` is left below the driver.
    [[nodiscard]] Result<void> close_session(const std::string& binary, std::chrono::milliseconds timeout);

    // The environment ("NAME=value") the driver and its programs run with;
    // a program started with it joins the same display, bus and HOME.
    const std::vector<std::string>& environment() const { return m_environment; }
    const std::filesystem::path& root() const { return m_dir->path(); }
    // The folder TALIX_OS_WORKSPACE_ROOT names, when the harness sets it.
    const std::optional<std::filesystem::path>& workspace_root() const { return m_workspace_root; }
    // The private display (":N").
    const std::string& display_name() const { return m_display->name(); }
    pid_t driver_pid() const { return m_driver.pid(); }

    // The processes below the driver whose executable is `binary`.
    std::vector<pid_t> programs_under_driver(const std::string& binary) const;

    // The process that owns `name` on the private session bus, nullopt when
    // nobody owns it.
    [[nodiscard]] Result<std::optional<pid_t>> bus_name_owner(const std::string& name) const;

    // The last lines the driver and the programs it started wrote (their
    // standard output and error), for failure messages.
    std::string log_tail() const;

private:
    DriverHarness() = default;
    [[nodiscard]] Result<void> start_bus();
    [[nodiscard]] Result<void> start_driver();
    [[nodiscard]] Result<void> start_keyring();

    std::optional<talix::test::TempDir> m_dir;
    std::unique_ptr<talix::test::XvfbDisplay> m_display;
    talix::test::ChildProcess m_bus;
    talix::test::ChildProcess m_keyring;
    talix::test::ChildProcess m_driver;
    std::string m_bus_address;
    std::vector<std::string> m_environment;
    std::optional<std::filesystem::path> m_workspace_root;
    std::unique_ptr<WebDriverClient> m_client;
};

// Every live process whose ancestry reaches `root` (not `root` itself), read
// from /proc.
std::vector<pid_t> descendants_of(pid_t root);

// The resolved executable of a live process, or nullopt when it is gone or
// cannot be read.
std::optional<std::filesystem::path> executable_of(pid_t pid);

}  // namespace talix::e2e
