// DriverHarness: everything needed to drive a real WebKitGTK program through
// WebKitWebDriver without touching the user's own session: a private network
// (see NetworkIsolation), a private Xvfb display, a private HOME with its XDG
// folders, a private D-Bus session bus (no service activation, so no keyring
// and no user daemons), a stand-in xdg-open that records what it was asked
// to open instead of starting a browser, and a WebKitWebDriver on a free
// loopback port whose browser processes inherit that environment. On request
// it also runs a throwaway, unlocked gnome-keyring-daemon on that bus and
// points the program at a workspace folder inside the private tree. Dropping
// the harness closes the session, stops the driver with every process it
// started, the keyring, the bus and the display, removes the private tree
// and puts the calling thread back into the network it came from. Create,
// use and destroy it on the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// How the harness keeps its programs off the machine-wide ports (the
// single-instance guard on 127.0.0.1:1457), so a test runs while the user has
// TALIX OS open and beside other tests.
enum class NetworkIsolation {
    // The calling thread, and so everything the harness starts, moves into a
    // network namespace of its own with only its loopback up: the program
    // binds its fixed port there. Needs the right to make one (root here).
    private_namespace,
    // Where no namespace can be made: the program guards a free loopback port
    // named by TALIX_OS_TEST_GUARD_PORT instead of its fixed one.
    test_guard_port,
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
    // With workspace_root: the folder TALIX_OS_WORKSPACE_ROOT names instead
    // of <private tree>/workspace (a test's own small disk, say).
    std::optional<std::filesystem::path> workspace_at;
    // Take the test-port fallback even where a namespace could be made (to
    // test the fallback itself).
    bool refuse_namespace = false;
    // The private display's screen; a test that sizes the window beyond it
    // makes it larger.
    talix::test::XvfbDisplay::Options screen{};
    // Runs on the calling thread once it is in the harness's network and
    // before the display, bus and driver start, so a stand-in server it
    // starts listens where the programs can reach it. The settings it
    // returns ("NAME", "value") join the programs' environment; its error
    // fails the start.
    std::function<Result<std::vector<std::pair<std::string, std::string>>>()> prepare;
};

// The id the program registers on the session bus as a single instance.
inline constexpr std::string_view APPLICATION_ID = "com.corvantis.zirivuv";

// A setting for `HarnessOptions::prepare`: when the programs' environment
// names a PEM file of a certificate authority under this name, the stand-in
// xdg-open does not only record an address: it fetches it as a browser
// would, following redirects (https trusting that authority), and records
// the final status and address (see `followed_by_xdg_open`).
inline constexpr const char* OPENER_FOLLOWS_WITH_CA = "TALIX_E2E_OPENER_FOLLOWS_CA";

// A script for the page of the main window: true once the page has rendered
// something other than the start-up screen the window shows while the core
// still starts (it leaves that screen when its status read is answered, which
// the core does only once start-up has ended).
inline constexpr std::string_view STARTUP_OVER_SCRIPT =
    "const root = document.getElementById('root');"
    "return root !== null && root.childElementCount > 0 &&"
    " document.querySelector('main.startup[aria-busy=\"true\"]') === null;";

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
    // `binary` is left below the driver and the bus has let go of the
    // program's application id: the bus daemon drops a dead owner's name
    // only after it has read the disconnect, and a program started before
    // then hands its launch to the departed owner and gets no answer.
    [[nodiscard]] Result<void> close_session(const std::string& binary, std::chrono::milliseconds timeout);
    // Ends the program as a user's quit does (SIGTERM, which runs its exit
    // steps), where deleting the session makes the driver kill it outright;
    // waits (bounded) until it has gone, then closes the session as above.
    [[nodiscard]] Result<void> quit_session(const std::string& binary, std::chrono::milliseconds timeout);

    // The environment ("NAME=value") the driver and its programs run with;
    // a program started with it joins the same display, bus and HOME.
    const std::vector<std::string>& environment() const { return m_environment; }
    const std::filesystem::path& root() const { return m_dir->path(); }
    NetworkIsolation network_isolation() const { return m_isolation; }
    // The loopback port the program's single-instance guard binds: 1457 in a
    // private namespace, the test port otherwise.
    std::uint16_t guard_port() const { return m_guard_port; }
    // What the stand-in xdg-open was asked to open so far, one entry per
    // start, its arguments joined by single spaces.
    std::vector<std::string> opened_by_xdg_open() const;
    // What the stand-in xdg-open reached when it followed an address (see
    // OPENER_FOLLOWS_WITH_CA): one line per address, the final HTTP status,
    // a space and the final address ("000" and curl's complaint when it
    // reached nothing).
    std::vector<std::string> followed_by_xdg_open() const;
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

    // Locks the keyring's "login" collection, as the desktop does on a
    // screen lock, and unlocks it again without a prompt (the harness's
    // keyring only).
    [[nodiscard]] Result<void> lock_keyring() const;
    [[nodiscard]] Result<void> unlock_keyring() const;

    // The last lines the driver and the programs it started wrote (their
    // standard output and error), for failure messages.
    std::string log_tail() const;

private:
    DriverHarness() = default;
    [[nodiscard]] Result<void> isolate_network(bool refuse_namespace);
    [[nodiscard]] Result<void> start_bus();
    [[nodiscard]] Result<void> start_driver();
    [[nodiscard]] Result<void> start_keyring();
    [[nodiscard]] Result<void> start_keyring_once();

    // The network namespace the calling thread had before the harness moved
    // it (-1 when it did not).
    int m_outer_network = -1;
    NetworkIsolation m_isolation = NetworkIsolation::test_guard_port;
    std::uint16_t m_guard_port = 0;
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
