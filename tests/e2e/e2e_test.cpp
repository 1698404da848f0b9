// End-to-end checks of the real program: WebKitWebDriver starts talix-os with
// --automation on a private display, bus and HOME, and the tests call the
// core through the page's window.talix bridge as the interface does. The
// second-launch checks start the program directly, as a user would. The
// workspace checks give the program a keyring, so its start-up finishes, and
// work the interface as a user does (typing and clicking). Each case runs in
// a network namespace of its own (or, where none can be made, with a test
// guard port), so the cases run beside each other and beside a TALIX OS the
// user has open, which holds the machine-wide port 127.0.0.1:1457.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/driver_harness.h"
#include "e2e/x11_focus.h"
#include "session_cleanup/cleanup_ref.h"
#include "workspace/database.h"
#include "workspace/default_workspace.h"
#include "storage/sqlite.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace e2e_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Generous bounds for a loaded machine; nothing asserts on how long a step
// took.
constexpr auto WAIT = 60s;
// How long a check that something did not happen waits before it looks.
constexpr auto SETTLE = 500ms;
const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
const std::string PRODUCT_TITLE = "TALIX OS";
const std::string INTERFACE_ORIGIN = "talix://app";
// The machine-wide single-instance port every launch of the program binds.
constexpr std::uint16_t GUARD_PORT = 1457;

// A listening TCP socket on 127.0.0.1:`port` in the calling thread's network,
// or -1 with errno set.
int listen_on_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether something accepts connections on 127.0.0.1:`port` in the calling
// thread's network.
bool loopback_port_answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

// Whether process `pid` listens on 127.0.0.1:`port` in its own network: its
// /proc/<pid>/net/tcp lists the sockets of the namespace it lives in.
bool listens_in_its_network(pid_t pid, std::uint16_t port) {
    std::ifstream table(fmt::format("/proc/{}/net/tcp", pid));
    const std::string local = fmt::format("0100007F:{:04X}", port);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;  // TCP_LISTEN
    }
    return false;
}

// The identity (inode) of a network namespace handle, 0 when unreadable.
ino_t network_of(const std::string& ns_path) {
    struct stat info {};
    return ::stat(ns_path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Calls the bridge and reports how the promise settled; a rejection's value
// comes back as the page saw it.
constexpr std::string_view INVOKE_SCRIPT = R"(
const [name, args, done] = arguments;
Promise.resolve()
  .then(() => window.talix.invoke(name, args))
  .then(
    (value) => done({ resolved: true, value: value === undefined ? null : value }),
    (error) => done({
      resolved: false,
      error: typeof error === "string" ? error : "non-string rejection: " + String(error),
    }));
)";

struct Answer {
    bool resolved = false;
    json value;
    std::string error;
};

// Calls a command twice, as the page's bridge and straight through the
// script-message channel, and reports every object's keys in the page-side
// value (in order, with the path that leads to the object) and the JSON text
// the core answered the direct call with (the text of the channel's
// rejection, after the answer mark). Orders travel as lists, which keep
// their order on every hop back to the test.
constexpr std::string_view KEY_ORDER_SCRIPT = R"(
const [name, args, done] = arguments;
const order = (value, path, out) => {
  if (Array.isArray(value)) {
    value.forEach((item, index) => order(item, `${path}[${index}]`, out));
  } else if (value !== null && typeof value === "object") {
    const keys = Object.keys(value);
    out.push([path, keys]);
    for (const key of keys) order(value[key], `${path}.${key}`, out);
  }
  return out;
};
const direct = window.webkit.messageHandlers.talix.postMessage({ name, args }).then(
  (value) => { throw "the channel resolved with " + String(value); },
  (error) => {
    if (error.message.charAt(0) !== "\u0006") throw error.message;
    return error.message.slice(1);
  });
Promise.all([direct, window.talix.invoke(name, args)])
  .then(([text, value]) => done({ text, order: order(value, "$", []) }), (error) => done({ error: String(error) }));
)";

// The same walk over a value read with its keys in written order.
void collect_key_order(const nlohmann::ordered_json& value, const std::string& path, json& out) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collect_key_order(value[i], fmt::format("{}[{}]", path, i), out);
    } else if (value.is_object()) {
        json keys = json::array();
        for (const auto& [key, item] : value.items()) keys.push_back(key);
        out.push_back(json::array({path, keys}));
        for (const auto& [key, item] : value.items()) collect_key_order(item, path + "." + key, out);
    }
}

json key_order_of_text(const std::string& text) {
    json out = json::array();
    collect_key_order(nlohmann::ordered_json::parse(text), "$", out);
    return out;
}

class TalixWindowTest : public ::testing::Test {
protected:
    virtual HarnessOptions harness_options() const { return {}; }

    // Runs after the harness is up (in its network) and before the program
    // starts.
    virtual void BeforeLaunch() {}

    void SetUp() override {
        auto harness = DriverHarness::start(harness_options());
        ASSERT_TRUE(harness) << harness.error();
        m_harness = std::move(*harness);
        BeforeLaunch();
        if (HasFatalFailure()) return;
        auto opened = m_harness->open_session({"talix-os", BINARY, {"--automation"}}, WAIT);
        ASSERT_TRUE(opened) << opened.error();
        auto ready = wait_for_interface();
        ASSERT_TRUE(ready) << ready.error() << "\nlog: " << m_harness->log_tail();
    }

    void TearDown() override {
        if (m_harness && m_harness->client().has_session()) {
            auto closed = m_harness->close_session(BINARY, WAIT);
            EXPECT_TRUE(closed) << closed.error();
        }
        m_harness.reset();
    }

    WebDriverClient& driver() { return m_harness->client(); }

    // Waits until the loaded document is complete, the bridge's page side is
    // in place and the page has left the start-up screen (it does once
    // start-up has ended), so nothing a test does races the start.
    Result<void> wait_for_interface() {
        TRY(wait_for_page());
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        std::string last = "no answer yet";
        while (std::chrono::steady_clock::now() < deadline) {
            auto over = driver().execute(std::string(STARTUP_OVER_SCRIPT), json::array());
            if (over && *over == true) return {};
            last = over ? over->dump() : over.error();
            std::this_thread::sleep_for(100ms);
        }
        return fail("the page still shows the start-up screen: " + last);
    }

    Result<void> wait_for_page() {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        std::string last = "no answer yet";
        while (std::chrono::steady_clock::now() < deadline) {
            auto state = driver().execute(
                "return {ready: document.readyState, bridge: typeof window.talix, href: location.href};",
                json::array());
            if (state && state->is_object() && state->value("ready", "") == "complete" &&
                state->value("bridge", "") == "object")
                return {};
            last = state ? state->dump() : state.error();
            std::this_thread::sleep_for(100ms);
        }
        return fail("the interface did not become ready: " + last);
    }

    Result<Answer> invoke(const std::string& name, const json& args) {
        json settled = TRY(driver().execute_async(INVOKE_SCRIPT, json::array({name, args})));
        if (!settled.is_object() || !settled.contains("resolved") || !settled["resolved"].is_boolean())
            return fail("the invoke script answered " + settled.dump());
        Answer answer;
        answer.resolved = settled["resolved"].get<bool>();
        if (answer.resolved)
            answer.value = settled["value"];
        else
            answer.error = settled.value("error", "");
        return answer;
    }

    std::unique_ptr<DriverHarness> m_harness;
};

TEST_F(TalixWindowTest, ShowsTheInterfaceAndAnswersTheRepairStatus) {
    auto url = driver().current_url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->starts_with(INTERFACE_ORIGIN + "/")) << *url;
    auto title = driver().title();
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, PRODUCT_TITLE);
    // The single-page application mounts into #root of the start page.
    auto root = driver().execute("return document.getElementById('root') !== null;", json::array());
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, true);

    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->resolved) << status->error;
    const json& value = status->value;
    ASSERT_TRUE(value.is_object()) << value.dump();
    ASSERT_TRUE(value.contains("required") && value["required"].is_boolean()) << value.dump();
    ASSERT_TRUE(value.contains("message") && value["message"].is_string()) << value.dump();
    ASSERT_TRUE(value.contains("details") && value["details"].is_array()) << value.dump();
    for (const json& line : value["details"]) EXPECT_TRUE(line.is_string()) << value.dump();

    // Start-up publishes one of three forms; each ties its message to the
    // flag and to how many details it carries.
    const std::string message = value["message"];
    const std::size_t details = value["details"].size();
    if (!value["required"].get<bool>()) {
        EXPECT_EQ(message, "TALIX OS workspace is ready.");
        EXPECT_EQ(details, 0u) << value.dump();
    } else if (message == "TALIX OS could not finish starting. Your workspace has been preserved." ||
               message == "TALIX OS could not finish starting. Nothing was made on this computer.") {
        EXPECT_EQ(details, 1u) << value.dump();
    } else {
        EXPECT_EQ(message, "TALIX OS started safely. Some preserved account or legacy repair work remains pending.");
        EXPECT_GE(details, 1u) << value.dump();
    }

    // Asked again, the status is the same one: it is published once.
    auto again = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->resolved) << again->error;
    EXPECT_EQ(again->value, value);
}

TEST_F(TalixWindowTest, UnknownCommandsRejectWithTheNotFoundSentence) {
    struct Case {
        std::string name;
        json args;
    };
    const std::vector<Case> cases = {
        {"no_such_command", json::object()},
        // Names match exactly: a known command in another case is unknown.
        {"READ_WORKSPACE_REPAIR_STATUS", json::object()},
        // Arguments do not change the answer to an unknown name.
        {"no_such_command", json{{"anything", 1}, {"nested", json::array({true, nullptr})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        auto answer = invoke(c.name, c.args);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(answer->resolved) << answer->value.dump();
        EXPECT_EQ(answer->error, "Command " + c.name + " not found");
    }
}

TEST_F(TalixWindowTest, BuiltInOperationsFollowTheWindowPermissionSet) {
    // The shell's own operations share the bridge with the commands. The
    // interface may read its window and the application's identity, but may
    // not change the window, open URLs or files, show dialogs or notify:
    // those are refused by name, before anything happens.
    struct Case {
        std::string name;
        json args;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"shell:window.set_title", json{{"title", "Changed"}}, false},
        {"shell:window.set_size", json{{"width", 400}, {"height", 300}}, false},
        {"shell:window.hide", json::object(), false},
        {"shell:window.close", json::object(), false},
        {"shell:opener.open_url", json{{"url", "https://example.invalid/"}}, false},
        {"shell:dialog.message", json{{"message", "hello"}}, false},
        {"shell:notification.notify", json{{"title", "hello"}}, false},
        {"shell:autostart.enable", json::object(), false},
        {"shell:window.title", json::object(), true},
        {"shell:window.is_visible", json::object(), true},
        {"shell:app.version", json::object(), true},
        {"shell:window.toggle_maximize", json::object(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = invoke(c.name, c.args);
        ASSERT_TRUE(answer) << answer.error();
        if (c.allowed) {
            EXPECT_TRUE(answer->resolved) << answer->error;
        } else {
            EXPECT_FALSE(answer->resolved) << answer->value.dump();
            EXPECT_EQ(answer->error, "Command " + c.name + " not allowed by ACL");
        }
    }

    // The refused calls changed nothing: the window keeps its title, is still
    // shown and still answers.
    auto title = invoke("shell:window.title", json::object());
    ASSERT_TRUE(title) << title.error();
    ASSERT_TRUE(title->resolved) << title->error;
    EXPECT_EQ(title->value, PRODUCT_TITLE);
    auto visible = invoke("shell:window.is_visible", json::object());
    ASSERT_TRUE(visible) << visible.error();
    ASSERT_TRUE(visible->resolved) << visible->error;
    EXPECT_EQ(visible->value, true);

    // An operation the shell does not have is unknown, like any command.
    auto unknown = invoke("shell:window.no_such_operation", json::object());
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(unknown->resolved);
    EXPECT_EQ(unknown->error, "Command shell:window.no_such_operation not found");
}

TEST_F(TalixWindowTest, InterfacePathsFallBackToTheStartPage) {
    struct Case {
        std::string path;
        bool start_page;
    };
    const std::vector<Case> cases = {
        {"/", true},
        {"/no/such/page", true},
        {"/settings/accounts", true},
        {"/viewers/talix-kelda/", false},
        // Percent escapes are decoded before the lookup.
        {"/viewers/talix%2Dkelda/", false},
        {"/no%20such%20page", true},
        {"/index.html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto navigated = driver().navigate(INTERFACE_ORIGIN + c.path);
        ASSERT_TRUE(navigated) << navigated.error();
        // The address stays what was asked: the fallback answers in place
        // rather than redirecting.
        auto url = driver().current_url();
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, INTERFACE_ORIGIN + c.path);
        auto title = driver().title();
        ASSERT_TRUE(title) << title.error();
        auto root = driver().execute("return document.getElementById('root') !== null;", json::array());
        ASSERT_TRUE(root) << root.error();
        if (c.start_page) {
            EXPECT_EQ(*title, PRODUCT_TITLE);
            EXPECT_EQ(*root, true);
            // The start page answered under the interface origin, so the
            // bridge serves it.
            auto answer = invoke("no_such_command", json::object());
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->error, "Command no_such_command not found");
        } else {
            EXPECT_NE(*title, PRODUCT_TITLE);
            EXPECT_FALSE(title->empty());
            EXPECT_EQ(*root, false);
        }
    }
}

TEST_F(TalixWindowTest, ServesSharedArtAsTheSameBytesWithItsContentType) {
    // The page reads files as the interface does (same-origin fetch through
    // the private scheme) and reports status, type, size and a digest.
    constexpr std::string_view FETCH_SCRIPT = R"(
const [paths, done] = arguments;
const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
Promise.all(paths.map(async (path) => {
  const response = await fetch(path);
  const bytes = await response.arrayBuffer();
  return {
    status: response.status,
    type: response.headers.get("content-type"),
    size: bytes.byteLength,
    head: hex(bytes.slice(0, 8)),
    digest: hex(await crypto.subtle.digest("SHA-256", bytes)),
  };
})).then((files) => done({ files }), (error) => done({ error: String(error) }));
)";
    auto fetched = driver().execute_async(FETCH_SCRIPT, json::array({json::array({"/talix-os-logo.png",
                                                                                   "/talix-os-mark.png"})}));
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_TRUE(fetched->is_object() && fetched->contains("files")) << fetched->dump();
    const json& files = (*fetched)["files"];
    ASSERT_EQ(files.size(), 2u) << fetched->dump();
    for (const json& file : files) {
        SCOPED_TRACE(file.dump());
        EXPECT_EQ(file["status"], 200);
        EXPECT_EQ(file["type"], "image/png");
        EXPECT_GT(file["size"].get<long>(), 8);
        EXPECT_EQ(file["head"], "89504e470d0a1a0a");  // the PNG signature
    }
    EXPECT_EQ(files[0]["digest"], files[1]["digest"]);
    EXPECT_EQ(files[0]["size"], files[1]["size"]);
}

TEST_F(TalixWindowTest, DeliversEmittedEventsToListeners) {
    // An allowed built-in operation broadcasts an event from the core to every
    // interface window; the payloads carry text that must survive being put
    // into a script (closing tags, quotes, line separators, non-ASCII).
    constexpr std::string_view EMIT_SCRIPT = R"(
const [event, payload, done] = arguments;
const unlisten = window.talix.listen(event, (received, name) => {
  unlisten();
  done({ name, received });
});
window.talix.invoke("shell:event.emit", { event, payload }).catch((error) => done({ error: String(error) }));
)";
    const std::vector<json> payloads = {
        json{{"count", 3}, {"done", false}},
        // Would run code if the payload were pasted into a quoted string.
        json{{"text", "</script>\"+(window.hacked=true)+\"'+(window.hacked=true)+'"}},
        json{{"quotes", "\"'`${x}\\"}, {"separators", "a\u2028b\u2029c"}, {"accents", "Grüße, 日本"}},
        json(nullptr),
        json::array({1, "two", json::object()}),
    };
    for (const json& payload : payloads) {
        SCOPED_TRACE(payload.dump());
        auto delivered = driver().execute_async(EMIT_SCRIPT, json::array({"e2e://probe", payload}));
        ASSERT_TRUE(delivered) << delivered.error();
        ASSERT_TRUE(delivered->is_object() && !delivered->contains("error")) << delivered->dump();
        EXPECT_EQ((*delivered)["name"], "e2e://probe");
        EXPECT_EQ((*delivered)["received"], payload);
    }
    // None of the payloads ran as code.
    auto hacked = driver().execute("return window.hacked === undefined;", json::array());
    ASSERT_TRUE(hacked) << hacked.error();
    EXPECT_EQ(*hacked, true);
}

// The program finds a Secret Service and keeps its workspace in the
// harness's private tree, where the test reaches the database directly.
class TalixReadyWorkspaceTest : public TalixWindowTest {
protected:
    HarnessOptions harness_options() const override { return {.keyring = true, .workspace_root = true}; }

    const std::filesystem::path& workspace_root() const { return *m_harness->workspace_root(); }

    // The element `css` selects, waiting (bounded) for the interface to
    // render it: the page is complete before React has drawn its first frame.
    Result<std::string> element(std::string_view css) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        for (;;) {
            auto found = TRY(driver().find_element(css));
            if (found) return *found;
            if (std::chrono::steady_clock::now() >= deadline) return fail(fmt::format("the page holds no {}", css));
            std::this_thread::sleep_for(100ms);
        }
    }

    Result<void> click(std::string_view css) { return driver().click(TRY(element(css))); }
    Result<void> type(std::string_view css, std::string_view text) {
        return driver().send_keys(TRY(element(css)), text);
    }

    // Polls until `css` selects an element whose rendered text is `expected`.
    // Reading the text may race a re-render that replaces the element, so
    // such a failure only counts as what was last seen.
    Result<void> wait_for_text(std::string_view css, std::string_view expected) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        std::string last = "no such element";
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = TRY(driver().find_element(css));
            if (found) {
                auto text = driver().element_text(*found);
                if (text && *text == expected) return {};
                last = text ? "text \"" + *text + "\"" : text.error();
            } else {
                last = "no such element";
            }
            std::this_thread::sleep_for(100ms);
        }
        return fail(fmt::format("{} never showed \"{}\"; last seen: {}", css, expected, last));
    }

    Result<bool> present(std::string_view css) { return TRY(driver().find_element(css)).has_value(); }

    // Polls until the field `css` holds `expected`.
    Result<void> wait_for_value(std::string_view css, std::string_view expected) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto value = driver().execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;",
                                          json::array({std::string(css)}));
            if (value && value->is_string() && value->get<std::string>() == expected) return {};
            last = value ? value->dump() : value.error();
            std::this_thread::sleep_for(100ms);
        }
        return fail(fmt::format("{} never held \"{}\"; last seen: {}", css, expected, last));
    }

    // The projects the account owns, as (name, kind, revision) rows.
    Result<std::vector<std::tuple<std::string, std::string, std::int64_t>>> owned_projects(const std::string& owner) {
        auto db = TRY(workspace::open_database(workspace_root()));
        return db.query_all(
            "SELECT name, kind, revision FROM projects WHERE owner_account_ref = ?1 ORDER BY id",
            [](const storage::Statement& row) {
                return std::tuple(row.column_text(0), row.column_text(1), row.column_int64(2));
            },
            owner);
    }
};

// A name of `scalars` characters, accented ones among them, so that a limit
// counted in bytes would show; it starts and ends with a letter, as trimming
// would otherwise shorten it.
std::string project_name(std::size_t scalars) {
    static const std::vector<std::string> cycle = {"P", "r", "o", "j", "e", "k", "t", " ", "\u00e9", "\u00fc"};
    std::string name;
    for (std::size_t i = 0; i < scalars; ++i) name += cycle[i % cycle.size()];
    return name;
}

TEST_F(TalixReadyWorkspaceTest, ShowsTheWorkspaceRootAndSavesProjectsWithinTheNameLimit) {
    // With a keyring, start-up finishes.
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->resolved) << status->error;
    ASSERT_TRUE(status->value.is_object()) << status->value.dump();
    ASSERT_EQ(status->value.value("required", true), false)
        << "details: " << status->value.value("details", json::array()).dump(2);
    EXPECT_EQ(status->value.value("message", ""), "TALIX OS workspace is ready.") << status->value.dump(2);

    // The overview shows the folder the program was pointed at; the frame
    // reads the workspace by itself once start-up is through.
    auto opened = click("#nav-workspace");
    ASSERT_TRUE(opened) << opened.error();
    auto root_shown = wait_for_text("#workspace-root-path", workspace_root().string());
    ASSERT_TRUE(root_shown) << root_shown.error();

    // Saving a project needs a signed-in account; sign one in the way the
    // account code leaves the workspace.
    {
        auto db = workspace::open_database(workspace_root());
        ASSERT_TRUE(db) << db.error();
        // One transaction: the page reads both rows and must never see one
        // without the other.
        auto transaction = storage::Transaction::begin(*db);
        ASSERT_TRUE(transaction) << transaction.error();
        auto signed_in = db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z')");
        ASSERT_TRUE(signed_in) << signed_in.error();
        auto authority = db->execute(
            "UPDATE ondova_account_authority SET active_account_ref = 'account.7', transition_state = 'active' "
            "WHERE id = 'default'");
        ASSERT_TRUE(authority) << authority.error();
        ASSERT_EQ(db->changes(), 1) << "the workspace has no authority row";
        auto committed = transaction->commit();
        ASSERT_TRUE(committed) << committed.error();
    }

    opened = click("#nav-projects");
    ASSERT_TRUE(opened) << opened.error();
    auto form_shown = wait_for_text("#project-save", "Save project");
    ASSERT_TRUE(form_shown) << form_shown.error();
    // The window read the document before the sign-in above, so it still
    // warns that saving will be refused.
    auto warned = present(".projects-need-account");
    ASSERT_TRUE(warned) << warned.error();
    EXPECT_TRUE(*warned);

    // One character too many: the core refuses with its own sentence and
    // writes nothing.
    const std::string too_long = project_name(201);
    auto typed = type("#project-name", too_long);
    ASSERT_TRUE(typed) << typed.error();
    typed = type("#project-kind", "web");
    ASSERT_TRUE(typed) << typed.error();
    auto saved = click("#project-save");
    ASSERT_TRUE(saved) << saved.error();
    auto refused = wait_for_text("#project-error", "Project name must be 200 characters or fewer.");
    ASSERT_TRUE(refused) << refused.error();
    auto rows = owned_projects("account.7");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());

    // The form keeps what was typed; one Backspace brings the name to the
    // limit, which is accepted.
    typed = type("#project-name", "\uE003");
    ASSERT_TRUE(typed) << typed.error();
    saved = click("#project-save");
    ASSERT_TRUE(saved) << saved.error();
    auto accepted = wait_for_text("#project-saved", "Project saved.");
    ASSERT_TRUE(accepted) << accepted.error();
    auto error_left = present("#project-error");
    ASSERT_TRUE(error_left) << error_left.error();
    EXPECT_FALSE(*error_left);

    const std::string at_limit = project_name(200);
    auto listed = wait_for_text(".project-list .project-name", at_limit);
    EXPECT_TRUE(listed) << listed.error();
    // The answered document knows the account now.
    warned = present(".projects-need-account");
    ASSERT_TRUE(warned) << warned.error();
    EXPECT_FALSE(*warned);

    rows = owned_projects("account.7");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<0>(rows->front()), at_limit);
    EXPECT_EQ(std::get<1>(rows->front()), "web");
    EXPECT_EQ(std::get<2>(rows->front()), 1);
}

// The memory vault in the real window: a vault folder is configured and
// synced, a note is opened, edited and saved with its hash, and a second save
// after the note changed on disk is refused with the core's sentence.
TEST_F(TalixReadyWorkspaceTest, ConfiguresAVaultAndRefusesASaveOverAChangedNote) {
    const std::filesystem::path vault = workspace_root().parent_path() / "e2e-vault";
    const std::filesystem::path note = vault / "plan.md";
    std::filesystem::create_directories(vault);
    std::ofstream(note, std::ios::binary) << "# Plan\n#todo\n";
    const auto file_text = [&] {
        std::ifstream in(note, std::ios::binary);
        return ::talix::test::stream_text(in);
    };

    auto step = click("#nav-memory");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#memory-tab-vault", "Vault");
    ASSERT_TRUE(step) << step.error();
    step = click("#memory-tab-vault");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#vault-save", "Save vault settings");
    ASSERT_TRUE(step) << step.error();
    // The field starts with the default vault, which Backspaces take away
    // (the caret starts at the end).
    std::string keys;
    for (std::size_t i = 0; i < (workspace_root() / "memory" / "vault").string().size(); ++i) keys += "\uE003";
    step = type("#vault-root", keys + vault.string());
    ASSERT_TRUE(step) << step.error();
    step = click("#vault-save");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#vault-saved", "Vault settings saved and indexed.");
    ASSERT_TRUE(step) << step.error() << "; the page says: "
                      << driver().execute("return document.querySelector('.memory-area').innerText", json::array())
                             .value_or(json("<unreadable>"))
                             .dump();
    step = wait_for_text("#vault-current-root", vault.string());
    ASSERT_TRUE(step) << step.error();

    step = click("#vault-sync");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#vault-sync-saved", "Vault synced.");
    ASSERT_TRUE(step) << step.error();
    // The note and the starter index note.
    step = wait_for_text("#vault-note-count", "2");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#vault-status", "indexed");
    ASSERT_TRUE(step) << step.error();

    // Open loads the note: type only once the editor holds its text, or the
    // load would land on top of what was typed.
    step = click("button[aria-label=\"Open plan.md\"]");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_value("#note-content", "# Plan\n#todo\n");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#note-tags li", "#todo");
    ASSERT_TRUE(step) << step.error();

    step = type("#note-content", "more");
    ASSERT_TRUE(step) << step.error();
    step = click("#note-save");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#note-saved", "Note saved.");
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(file_text(), "# Plan\n#todo\nmore");

    // Someone else changes the note; saving over it is refused and the
    // other change stays.
    std::ofstream(note, std::ios::binary | std::ios::trunc) << "changed elsewhere\n";
    step = type("#note-content", " and more");
    ASSERT_TRUE(step) << step.error();
    step = click("#note-save");
    ASSERT_TRUE(step) << step.error();
    step = wait_for_text("#note-error", "Memory file changed since it was loaded. Sync and reload before saving.");
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(file_text(), "changed elsewhere\n");
}

// An account change that stopped half-way left a 'prepared' sign-out cleanup
// while the workspace is signed out: start-up cannot tell whether to finish
// or undo it, so it leaves the row alone and says so in the repair status,
// which the window shows before anything else.
TEST_F(TalixReadyWorkspaceTest, AnUndecidablePreparedCleanupIsReportedAtStartUp) {
    // The first start made the workspace; plant the row between two starts.
    auto closed = m_harness->close_session(BINARY, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    const auto ref = session_cleanup::account_session_cleanup_ref(5, "session-of-a-stopped-sign-out");
    ASSERT_TRUE(ref) << ref.error();
    auto row = [&]() -> Result<std::string> {
        auto db = TRY(workspace::open_database(workspace_root()));
        auto found = TRY(db.query_one(
            "SELECT status || '/' || reason || '/' || detail || '/' || attempt_count "
            "FROM account_session_cleanup_status WHERE owner_account_id = 5 AND cleanup_ref = ?1",
            [](const storage::Statement& r) { return r.column_text(0); }, *ref));
        return found.value_or("");
    };
    {
        auto db = workspace::open_database(workspace_root());
        ASSERT_TRUE(db) << db.error();
        auto signed_out = db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'signed_out', NULL, NULL, 'm', 0, '2026-01-01T00:00:00Z')");
        ASSERT_TRUE(signed_out) << signed_out.error();
        auto planted = db->execute(
            "INSERT INTO account_session_cleanup_status (owner_account_id, cleanup_ref, status, reason, detail, "
            "attempt_count, updated_at) VALUES (5, ?1, 'prepared', 'sign_out', "
            "'local_authority_transition_prepared', 1, '2026-01-01T00:00:00Z')",
            *ref);
        ASSERT_TRUE(planted) << planted.error();
    }
    const std::string planted = "prepared/sign_out/local_authority_transition_prepared/1";
    auto before = row();
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(*before, planted);

    auto opened = m_harness->open_session({"talix-os", BINARY, {"--automation"}}, WAIT);
    ASSERT_TRUE(opened) << opened.error();
    auto ready = wait_for_interface();
    ASSERT_TRUE(ready) << ready.error() << "\nlog: " << m_harness->log_tail();

    const std::string message =
        "TALIX OS started safely. Some preserved account or legacy repair work remains pending.";
    const std::string line = "account_session_cleanup_reconcile_authority_changed";
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->resolved) << status->error;
    EXPECT_EQ(status->value, json({{"required", true}, {"message", message}, {"details", json::array({line})}}))
        << status->value.dump(2);

    // The window opens on the status, the core's message as it is and the
    // note's code as a sentence, the code under Details.
    auto shown = wait_for_text(".startup-message", message);
    EXPECT_TRUE(shown) << shown.error();
    shown = wait_for_text(".startup-details li .startup-detail-plain",
                          "The signed-in account changed while start-up checked the sign-out clean-up; the check runs "
                          "again at the next start.");
    EXPECT_TRUE(shown) << shown.error();
    // Folded under Details, so read as the page holds it.
    auto code = driver().execute(
        "return [...document.querySelectorAll('.startup-details li .error-original')].map((e) => e.textContent);",
        json::array());
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, json::array({line}));

    auto after = row();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, planted);
}

TEST_F(TalixWindowTest, OutsideAddressesOpenInTheBrowserWhileTheWindowStaysOnTheInterface) {
    auto start = driver().current_url();
    ASSERT_TRUE(start) << start.error();
    ASSERT_TRUE(start->starts_with(INTERFACE_ORIGIN + "/")) << *start;

    // A link the user clicks, as the interface would show one.
    constexpr std::string_view ADD_LINK = R"(
const old = document.getElementById("outside-link");
if (old) old.remove();
const link = document.createElement("a");
link.id = "outside-link";
link.href = arguments[0];
link.target = arguments[1];
link.textContent = "outside";
link.style.cssText = "position:fixed;top:0;left:0;z-index:2147483647;font-size:48px;background:#fff";
document.body.appendChild(link);
return true;
)";
    struct Case {
        std::string label;
        std::string url;
        enum class Way { script, click, click_new_window, window_open } way;
        bool to_browser;
    };
    const std::vector<Case> cases = {
        {"a script sends the page away", "https://example.invalid/away?q=1#top", Case::Way::script, true},
        {"the user follows a link", "http://example.invalid/link", Case::Way::click, true},
        {"a link opens a new window", "https://example.invalid/tab", Case::Way::click_new_window, true},
        // WebKit's pop-up rule already stops a window that a script opens
        // without the user's gesture: nothing opens, here or in the browser.
        {"a script opens a window", "https://example.invalid/popup", Case::Way::window_open, false},
        // Not a web link: neither shown nor handed to the browser.
        {"a local file", "file:///etc/passwd", Case::Way::script, false},
        {"a data document", "data:text/html,<p>outside</p>", Case::Way::script, false},
        {"a blank page", "about:blank", Case::Way::script, false},
        {"a local file in a new window", "file:///etc/hostname", Case::Way::window_open, false},
    };
    std::size_t opened_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + ": " + c.url);
        switch (c.way) {
            case Case::Way::script: {
                auto sent = driver().execute("location.href = arguments[0]; return true;", json::array({c.url}));
                ASSERT_TRUE(sent) << sent.error();
                break;
            }
            case Case::Way::window_open: {
                auto sent = driver().execute("window.open(arguments[0], '_blank'); return true;", json::array({c.url}));
                ASSERT_TRUE(sent) << sent.error();
                break;
            }
            case Case::Way::click:
            case Case::Way::click_new_window: {
                auto added = driver().execute(
                    ADD_LINK, json::array({c.url, c.way == Case::Way::click ? "_self" : "_blank"}));
                ASSERT_TRUE(added) << added.error();
                auto link = driver().find_element("#outside-link");
                ASSERT_TRUE(link) << link.error();
                ASSERT_TRUE(link->has_value());
                auto clicked = driver().click(**link);
                ASSERT_TRUE(clicked) << clicked.error();
                break;
            }
        }

        if (c.to_browser) {
            // The browser (the stand-in xdg-open) gets the address as it was.
            const auto deadline = std::chrono::steady_clock::now() + WAIT;
            while (m_harness->opened_by_xdg_open().size() == opened_before &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            const auto opened = m_harness->opened_by_xdg_open();
            ASSERT_EQ(opened.size(), opened_before + 1) << "the browser was not asked\nlog: " << m_harness->log_tail();
            EXPECT_EQ(opened.back(), c.url);
            opened_before = opened.size();
        } else {
            std::this_thread::sleep_for(SETTLE);
            EXPECT_EQ(m_harness->opened_by_xdg_open().size(), opened_before);
        }

        // The window still shows the interface, which still reaches the core,
        // and no other window was opened.
        auto url = driver().current_url();
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, *start);
        auto title = driver().title();
        ASSERT_TRUE(title) << title.error();
        EXPECT_EQ(*title, PRODUCT_TITLE);
        auto answer = invoke("no_such_command", json::object());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->error, "Command no_such_command not found");
        auto handles = driver().window_handles();
        ASSERT_TRUE(handles) << handles.error();
        EXPECT_EQ(handles->size(), 1u);
    }
}

TEST_F(TalixReadyWorkspaceTest, AnswersKeepTheKeyOrderTheCoreWrote) {
    struct Case {
        std::string name;
        // Where else the core wrote the same document, if anywhere.
        std::optional<std::filesystem::path> written;
    };
    const std::vector<Case> cases = {
        {"read_workspace_repair_status", std::nullopt},
        // The whole AppState, which bootstrap also writes as its snapshot.
        {"bootstrap_workspace", workspace_root() / "system" / "workspace.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = driver().execute_async(KEY_ORDER_SCRIPT, json::array({c.name, json::object()}));
        ASSERT_TRUE(seen) << seen.error();
        ASSERT_TRUE(seen->is_object() && seen->contains("text") && (*seen)["text"].is_string()) << seen->dump();
        const json page_order = (*seen)["order"];
        ASSERT_FALSE(page_order.empty()) << seen->dump();
        // The page-side object has its keys in the order of the text the
        // core answered with...
        EXPECT_EQ(page_order, key_order_of_text((*seen)["text"].get<std::string>()));
        if (c.written) {
            // ...which is the order the core writes the document in; only
            // the answer carries its revision, as its last key.
            auto snapshot = talix::test::read_text_file(*c.written);
            ASSERT_TRUE(snapshot) << snapshot.error();
            json expected = key_order_of_text(*snapshot);
            ASSERT_FALSE(expected.empty());
            ASSERT_EQ(expected[0][0], "$");
            expected[0][1].push_back("revision");
            EXPECT_EQ(page_order, expected);
        } else {
            EXPECT_EQ(page_order,
                      json::array({json::array({"$", json::array({"required", "message", "details"})})}));
        }
    }
}

// The context-compression panel shows what the core finds at the proxy
// address the program's environment names: a stand-in proxy there answers
// its health check, then stops.
class TalixContextCompressionTest : public TalixReadyWorkspaceTest {
protected:
    void SetUp() override {
        auto port = talix::test::free_loopback_port();
        ASSERT_TRUE(port) << port.error();
        m_port = *port;
        m_proxy_env.set("TALIX_CONTEXT_COMPRESSION_URL", fmt::format("http://127.0.0.1:{}/", m_port));
        m_proxy_env.set("TALIX_CONTEXT_COMPRESSION_ROUTE", "anthropic");
        TalixReadyWorkspaceTest::SetUp();
    }

    // In the harness's network, where the program looks for it.
    void BeforeLaunch() override {
        auto proxy = talix::test::HttpServer::start_http(
            talix::test::respond_with([](const talix::test::HttpRequest& request) {
                return request.path == "/health" ? talix::test::HttpResponse{200, {}, "ok"}
                                                 : talix::test::HttpResponse{404, {}, ""};
            }),
            m_port);
        ASSERT_TRUE(proxy) << proxy.error();
        m_proxy = std::move(*proxy);
    }

    talix::test::ScopedEnv m_proxy_env;
    std::uint16_t m_port = 0;
    std::unique_ptr<talix::test::HttpServer> m_proxy;
};

TEST_F(TalixContextCompressionTest, ThePanelShowsTheProxyReadyThenNotReady) {
    const std::string base = fmt::format("http://127.0.0.1:{}", m_port);
    auto opened = click("#nav-providers");
    ASSERT_TRUE(opened) << opened.error();
    auto shown = wait_for_text("#context-compression-ready", "Ready");
    ASSERT_TRUE(shown) << shown.error() << "\nlog: " << m_harness->log_tail();
    for (const auto& [css, expected] : std::vector<std::pair<std::string, std::string>>{
             {"#context-compression-base-url", base + "/"},
             {"#context-compression-route", "anthropic"},
             {"#context-compression-detail", "The context-compression proxy at " + base + " is ready."},
             {"#context-compression-setup-command", "scripts/context-compression/setup-context-compression.sh"},
         }) {
        SCOPED_TRACE(css);
        auto seen = wait_for_text(css, expected);
        EXPECT_TRUE(seen) << seen.error();
    }
    EXPECT_GE(m_proxy->request_count(), 1u);

    m_proxy->stop();
    auto refreshed = click("#context-compression-refresh");
    ASSERT_TRUE(refreshed) << refreshed.error();
    shown = wait_for_text("#context-compression-ready", "Not ready");
    ASSERT_TRUE(shown) << shown.error();
    auto detail = element("#context-compression-detail");
    ASSERT_TRUE(detail) << detail.error();
    auto text = driver().element_text(*detail);
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("The context-compression proxy at " + base + " did not answer: ")) << *text;
}

// A listener holds 127.0.0.1:1457 in the machine's own network while the run
// goes on, as a TALIX OS the user has open does. Each isolation the harness
// can take is tried: where a namespace cannot be made, the fallback runs.
class TalixHostGuardPortHeldTest : public TalixReadyWorkspaceTest,
                                   public ::testing::WithParamInterface<NetworkIsolation> {
protected:
    HarnessOptions harness_options() const override {
        return {.keyring = true,
                .workspace_root = true,
                .refuse_namespace = GetParam() == NetworkIsolation::test_guard_port};
    }

    void SetUp() override {
        // Before the harness moves this thread into its own network.
        m_host_network = network_of("/proc/thread-self/ns/net");
        m_listener = listen_on_loopback(GUARD_PORT);
        // A TALIX OS the user has open may hold it already: the same case.
        if (m_listener < 0) {
            ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
        }
        ASSERT_TRUE(loopback_port_answers(GUARD_PORT)) << "nothing holds the port";
        TalixReadyWorkspaceTest::SetUp();
    }

    void TearDown() override {
        TalixReadyWorkspaceTest::TearDown();
        if (m_listener >= 0) ::close(m_listener);
    }

    ino_t m_host_network = 0;
    int m_listener = -1;
};

TEST_P(TalixHostGuardPortHeldTest, AnEndToEndRunSucceeds) {
    if (GetParam() == NetworkIsolation::private_namespace &&
        m_harness->network_isolation() != NetworkIsolation::private_namespace)
        GTEST_SKIP() << "no network namespace can be made here; the test guard port case covers this machine";

    // Start-up took its guard and finished.
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->resolved) << status->error;
    EXPECT_EQ(status->value, json({{"required", false}, {"message", "TALIX OS workspace is ready."},
                                   {"details", json::array()}}));
    auto state = invoke("bootstrap_workspace", json::object());
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->resolved) << state->error;

    // The program holds its guard where the harness put it...
    const auto programs = m_harness->programs_under_driver(BINARY);
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_TRUE(listens_in_its_network(programs.front(), m_harness->guard_port()));
    if (m_harness->network_isolation() == NetworkIsolation::private_namespace) {
        EXPECT_EQ(m_harness->guard_port(), GUARD_PORT);
        EXPECT_NE(network_of(fmt::format("/proc/{}/ns/net", programs.front())), m_host_network);
    } else {
        EXPECT_NE(m_harness->guard_port(), GUARD_PORT);
    }
    // ...while the machine's port stays with the one that held it first.
    if (m_listener >= 0) {
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        ASSERT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        EXPECT_EQ(ntohs(bound.sin_port), GUARD_PORT);
    }
}

INSTANTIATE_TEST_SUITE_P(Isolation, TalixHostGuardPortHeldTest,
                         ::testing::Values(NetworkIsolation::private_namespace, NetworkIsolation::test_guard_port),
                         [](const ::testing::TestParamInfo<NetworkIsolation>& info) {
                             return info.param == NetworkIsolation::private_namespace ? "PrivateNamespace"
                                                                                      : "TestGuardPort";
                         });

// Another program holds the single-instance port (in the program's network)
// before talix-os starts.
class TalixGuardPortTakenTest : public TalixWindowTest {
protected:
    void BeforeLaunch() override {
        m_listener = listen_on_loopback(m_harness->guard_port());
        // When something else already holds the port the situation is the
        // same for the program, so a failed bind is not an error here.
        if (m_listener < 0) {
            ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
        }
    }

    void TearDown() override {
        TalixWindowTest::TearDown();
        if (m_listener >= 0) ::close(m_listener);
    }

    int m_listener = -1;
};

TEST_F(TalixGuardPortTakenTest, StartUpStopsAndKeepsTheWindowOpen) {
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->resolved) << status->error;
    const json expected = {
        {"required", true},
        // A first start: no workspace had been made, so none was preserved.
        {"message", "TALIX OS could not finish starting. Nothing was made on this computer."},
        {"details", json::array({"TALIX OS could not acquire its local single-instance guard. Close the other "
                                 "TALIX OS process and try again."})},
    };
    EXPECT_EQ(status->value, expected);

    // The window stays, so the interface can show what went wrong.
    auto title = driver().title();
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, PRODUCT_TITLE);
}

// The program as a user starts it (no --automation), so the first launch
// owns the application id on the private session bus. WebDriver plays no part.
class TalixSecondLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto harness = DriverHarness::start();
        ASSERT_TRUE(harness) << harness.error();
        m_harness = std::move(*harness);
    }

    // Starts the program in the harness's private session; its output goes
    // to a log beside the driver's.
    Result<talix::test::ChildProcess> launch(const std::vector<std::string>& arguments) {
        const std::string log_path = (m_harness->root() / "program.log").string();
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0) return fail("could not open " + log_path);
        talix::test::SpawnOptions spawn;
        spawn.argv = {BINARY};
        spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
        spawn.env = m_harness->environment();
        spawn.stdout_fd = log;
        spawn.stderr_fd = log;
        auto child = talix::test::ChildProcess::spawn(spawn);
        ::close(log);
        return child;
    }

    std::string program_log() const {
        auto text = talix::test::read_text_file(m_harness->root() / "program.log");
        return text ? *text : "(no log)";
    }

    std::unique_ptr<DriverHarness> m_harness;
};

TEST_F(TalixSecondLaunchTest, ASecondLaunchHandsOverToTheRunningInstanceAndExits) {
    auto first = launch({});
    ASSERT_TRUE(first) << first.error();
    auto focus = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(focus) << focus.error();
    // Ready when it owns the application id and its main window exists.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
        auto owner = m_harness->bus_name_owner(std::string(APPLICATION_ID));
        ASSERT_TRUE(owner) << owner.error();
        auto shown = (*focus)->has_top_level(PRODUCT_TITLE);
        ASSERT_TRUE(shown) << shown.error();
        if (*owner == first->pid() && *shown) break;
        ASSERT_TRUE(first->running()) << "the first launch ended: " << program_log();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first launch never became ready";
        std::this_thread::sleep_for(100ms);
    }

    struct Case {
        std::vector<std::string> arguments;
        bool brings_forward;
    };
    const std::vector<Case> cases = {
        // A launch-at-login start leaves the window as it is, wherever the
        // switch stands among the arguments.
        {{"--background"}, false},
        {{"--verbose", "--background"}, false},
        // Only the exact switch counts.
        {{"--background=1"}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        std::string shown_arguments;
        for (const auto& argument : c.arguments) shown_arguments += argument + " ";
        SCOPED_TRACE("arguments: " + shown_arguments);
        auto cleared = (*focus)->clear_focus();
        ASSERT_TRUE(cleared) << cleared.error();

        auto second = launch(c.arguments);
        ASSERT_TRUE(second) << second.error();
        auto status = second->wait_exit(WAIT);
        ASSERT_TRUE(status) << status.error() << "\nlog: " << program_log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << talix::test::describe_wait_status(*status) << "\nlog: " << program_log();

        if (c.brings_forward) {
            // The first instance asks for the focus while it handles the
            // launch; the X server may carry that out a little later.
            std::optional<std::string> holder;
            const auto focus_deadline = std::chrono::steady_clock::now() + WAIT;
            while (std::chrono::steady_clock::now() < focus_deadline) {
                auto read = (*focus)->focused_title();
                ASSERT_TRUE(read) << read.error();
                holder = *read;
                if (holder == PRODUCT_TITLE) break;
                std::this_thread::sleep_for(50ms);
            }
            EXPECT_EQ(holder, PRODUCT_TITLE);
        } else {
            // Nothing should happen; give a wrongly sent focus request time to
            // reach the server before looking.
            std::this_thread::sleep_for(SETTLE);
            auto read = (*focus)->focused_title();
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, std::nullopt) << "focus went to " << read->value_or("");
        }

        // The first instance still runs and is still the one the desktop
        // reaches.
        EXPECT_TRUE(first->running()) << program_log();
        auto owner = m_harness->bus_name_owner(std::string(APPLICATION_ID));
        ASSERT_TRUE(owner) << owner.error();
        EXPECT_EQ(*owner, first->pid());
    }
}


// Sign-in, reconnect and sign-out in the real window, against the account
// service stand-in the program reaches through its ordinary settings. The
// stand-in runs in the test's own network, so the program shares it (the
// harness then guards a test port instead of 1457).
class TalixAccountSignInTest : public TalixReadyWorkspaceTest {
protected:
    HarnessOptions harness_options() const override {
        return {.keyring = true, .workspace_root = true, .refuse_namespace = true};
    }

    void SetUp() override {
        auto standin = talix::test::AccountServiceStandin::start();
        ASSERT_TRUE(standin) << standin.error();
        m_service = std::move(*standin);
        m_service_env.set("TALIX_ACCOUNT_SERVICE_URL", m_service->base_url());
        m_service_env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", m_service->ca_file().string());
        TalixReadyWorkspaceTest::SetUp();
    }

    Result<void> sign_in_from_form(std::string_view expected_handle) {
        TRY(wait_for_value("input[name=handle]", expected_handle));
        TRY(type("input[name=password]", "correct horse battery"));
        return click(".account-sign-in-form button[type=submit]");
    }

    talix::test::ScopedEnv m_service_env;
    std::unique_ptr<talix::test::AccountServiceStandin> m_service;
};

TEST_F(TalixAccountSignInTest, SignsInReconnectsSignsInAgainAndSignsOut) {
    using SessionState = talix::test::AccountServiceStandin::SessionState;
    // The user's own AGENTS.md, written after start-up: the sign-in adds the
    // managed block after a blank line and keeps the user's line.
    const std::filesystem::path agents = m_harness->root() / "home" / "TALIX OS" / "AGENTS.md";
    ASSERT_TRUE(std::filesystem::is_regular_file(agents));
    std::ofstream(agents, std::ios::trunc) << "My notes\n";
    ASSERT_TRUE(click("#nav-accounts"));
    // Nobody has signed in here yet: the form is empty.
    auto entered = type("input[name=handle]", "ada@example.com");
    ASSERT_TRUE(entered) << entered.error();
    auto sent = sign_in_from_form("ada@example.com");
    ASSERT_TRUE(sent) << sent.error() << "\nlog: " << m_harness->log_tail();
    auto shown = wait_for_text(".account-signed-in-email", "ada@example.com");
    ASSERT_TRUE(shown) << shown.error() << "\nlog: " << m_harness->log_tail();
    std::stringstream agents_text;
    agents_text << std::ifstream(agents).rdbuf();
    EXPECT_EQ(agents_text.str(), "My notes\n\n" + std::string(workspace::AGENTS_MANAGED_BLOCK) + "\n");
    std::stringstream program_log;
    program_log << std::ifstream(m_harness->root() / "driver.log").rdbuf();
    EXPECT_NE(program_log.str().find("TALIX workspace (account activation): created 0 and refreshed 1 item(s)\n"),
              std::string::npos)
        << m_harness->log_tail();

    // Reconnect signs out and leaves the address as the form's hint.
    ASSERT_TRUE(click(".account-actions button:nth-child(2)"));
    sent = sign_in_from_form("ada@example.com");
    ASSERT_TRUE(sent) << sent.error();
    shown = wait_for_text(".account-signed-in-email", "ada@example.com");
    ASSERT_TRUE(shown) << shown.error();

    ASSERT_TRUE(click(".account-actions button:nth-child(1)"));
    auto form = element("input[name=password]");
    ASSERT_TRUE(form) << form.error();

    // The program's cleanup worker revokes both sessions it gave up.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    auto revoked = [&] {
        const auto sessions = m_service->sessions();
        if (sessions.size() != 2) return false;
        for (const auto& session : sessions)
            if (session.state != SessionState::revoked) return false;
        return true;
    };
    while (!revoked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    const auto sessions = m_service->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& session : sessions) EXPECT_EQ(session.state, SessionState::revoked);
}

}  // namespace e2e_test
}  // namespace talix::e2e
