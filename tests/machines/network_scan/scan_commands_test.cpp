// scan_local_network and cancel_local_network_scan through the real
// dispatcher, as the interface calls them, on a real workspace. Each case
// runs in a child process with its own mount namespace (a test /etc/hosts
// and a resolver on a closed loopback port) and its own veth network; the
// child writes what it saw into the case's folder and the test reads it.
#include "machines/network_scan/scan_commands.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/thread_limit.h"
#include "support/temp_dir.h"
#include "support/veth_network.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/machines.h"

namespace talix::machines::network_scan {
namespace scan_commands_test {

namespace dt = dispatcher::testing;

// The interface's side of the events, with a wait for what they show.
class EventLog final : public dispatcher::AppHandle {
public:
    void emit(std::string_view event, const json::Ordered& payload) override {
        {
            std::lock_guard lock(m_mutex);
            if (event == PROGRESS_EVENT) m_events.push_back(payload);
        }
        m_changed.notify_all();
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows here"); }

    // Waits until `seen` holds for some event from index `from` on; its index.
    std::size_t wait_for(std::size_t from, const std::function<bool(const json::Ordered&)>& seen) {
        std::unique_lock lock(m_mutex);
        std::size_t index = from;
        m_changed.wait(lock, [&] {
            for (; index < m_events.size(); ++index)
                if (seen(m_events[index])) return true;
            return false;
        });
        return index;
    }
    json::Ordered all() {
        std::lock_guard lock(m_mutex);
        return json::Ordered(m_events);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json::Ordered> m_events;
};

struct ChildRun {
    std::string folder;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<dispatcher::PoolExecutor> executor;
    std::optional<dispatcher::Dispatcher> dispatcher;
    dt::MainQueue main;
    std::vector<json::Ordered> answers;

    // Starts a call; its answer is taken by finish().
    dt::TestCall start(const std::string& command, const std::string& scan_id) {
        auto call = dt::make_call(command, json::Value{{"scanId", scan_id}}, events, [this] { main.wake(); });
        dispatcher->handle(std::move(call.invocation));
        return call;
    }
    json::Ordered finish(const dt::TestCall& call) {
        const auto answers = dt::wait_for_answers(main, *call.log);
        if (answers.size() != 1) return json::Ordered("<no single answer>");
        json::Ordered out{{"ok", answers[0].status == dispatcher::ReplyStatus::resolved},
                          {"value", json::Ordered::parse(answers[0].value.dump())}};
        return out;
    }
    json::Ordered call(const std::string& command, const std::string& scan_id) { return finish(start(command, scan_id)); }
};

[[noreturn]] void child_exit(int code, const char* why) {
    std::fprintf(stderr, "child: %s\n", why);
    std::_Exit(code);
}

// The child: private mounts and network, a workspace, the dispatcher; then
// `body`, whose JSON goes to <folder>/out.json.
void run_child(const std::string& folder, const std::function<json::Ordered(ChildRun&)>& body) {
    if (::unshare(CLONE_NEWNS) != 0) child_exit(2, "unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_exit(3, "private mounts");
    if (::mount((folder + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) child_exit(4, "hosts");
    if (::mount((folder + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        child_exit(5, "resolv.conf");
    auto network = test::VethNetwork::enter({"10.77.0.20", "10.77.0.30", "10.77.0.40"});
    if (!network) child_exit(6, network.error().c_str());
    for (const auto& [address, port] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"10.77.0.20", 22}, {"10.77.0.30", 80}, {"10.77.0.30", 3000}, {"10.77.0.40", 443}})
        if (!(*network)->listen(address, port)) child_exit(7, "listen");
    if (!test::VethNetwork::is_sealed()) child_exit(8, "the scan could leave its namespace");
    ::setenv("TALIX_OS_WORKSPACE_ROOT", (folder + "/workspace").c_str(), 1);
    ::setenv("HOME", (folder + "/home").c_str(), 1);
    ::unsetenv(std::string(LAN_ROUTE_ADDRESS_SETTING).c_str());
    if (!workspace::initialize_workspace_at(folder + "/workspace")) child_exit(9, "workspace");
    {
        // A saved machine whose SSH host is a known name of its own.
        auto db = workspace::open_database(folder + "/workspace");
        workspace::Machine printer;
        printer.id = "machine-printer";
        printer.name = "Printer";
        printer.kind = "ssh";
        printer.ssh_host = "printer";
        printer.status = "unknown";
        printer.updated_at = "2026-01-01T00:00:00Z";
        if (!db || !workspace::upsert_machine(*db, printer)) child_exit(11, "saved machine");
    }

    ChildRun run;
    run.folder = folder;
    run.executor = std::make_shared<dispatcher::PoolExecutor>(dispatcher::PoolExecutor::Options{4, 1},
                                                              [&run](dispatcher::Task task) { run.main.post(std::move(task)); });
    auto created = dispatcher::Dispatcher::create({command_table()}, std::make_shared<dispatcher::StateRegistry>(),
                                                  run.executor);
    if (!created) child_exit(10, created.error().c_str());
    run.dispatcher.emplace(std::move(*created));
    json::Ordered out = body(run);
    out["events"] = run.events->all();
    std::ofstream(folder + "/out.json") << out.dump();
    run.executor->shutdown();
    std::_Exit(0);
}

class ScanCommands : public test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child runs this case again from the start: it takes the
        // parent's folder from the environment instead of making its own.
        if (const char* inherited = std::getenv(FOLDER_VARIABLE)) {
            m_folder = inherited;
            return;
        }
        auto dir = test::TempDir::create("talix-scan-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_folder = m_dir->path().string();
        ::setenv(FOLDER_VARIABLE, m_folder.c_str(), 1);
        std::filesystem::create_directories(m_folder + "/home/.ssh");
        std::ofstream(m_folder + "/hosts") << "127.0.0.1 localhost\n10.77.0.20 nas.local\n10.77.0.30 printer.local\n";
        std::ofstream(m_folder + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        std::ofstream(m_folder + "/home/.ssh/config") << "Host nas\nHost backup\n  HostName 10.77.0.40\n";
    }

    void TearDown() override {
        if (m_dir) ::unsetenv(FOLDER_VARIABLE);
    }

    static constexpr const char* FOLDER_VARIABLE = "TALIX_SCAN_COMMANDS_TEST_FOLDER";

    json::Value run(const std::function<json::Ordered(ChildRun&)>& body) {
        EXPECT_EXIT(run_child(m_folder, body), ::testing::ExitedWithCode(0), "");
        std::ifstream in(m_folder + "/out.json");
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse_strict(text.str());
        EXPECT_TRUE(parsed) << text.str();
        return parsed ? *parsed : json::Value();
    }

    std::vector<std::vector<std::string>> receipts() {
        auto db = workspace::open_database(m_folder + "/workspace");
        EXPECT_TRUE(db) << db.error();
        std::vector<std::vector<std::string>> rows;
        if (!db) return rows;
        auto read = db->query_all(
            "SELECT action, target, result, proof FROM receipts WHERE action IN ('Local Network Discovery', "
            "'Cancel Network Scan') ORDER BY rowid",
            [](const storage::Statement& r) {
                return std::vector<std::string>{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3)};
            });
        EXPECT_TRUE(read) << read.error();
        return read ? *read : rows;
    }

    std::optional<test::TempDir> m_dir;
    std::string m_folder;
};

TEST_F(ScanCommands, AScanListsTheAnsweringHostsInOrderNamedAndRecordsItsReceipt) {
    const json::Value out = run([](ChildRun& child) { return json::Ordered{{"scan", child.call("scan_local_network", " lan-1 ")}}; });
    const json::Value& scan = out["scan"];
    ASSERT_TRUE(scan["ok"].get<bool>()) << scan.dump();
    const json::Value& result = scan["value"];
    EXPECT_EQ(result["scanId"], "lan-1");
    EXPECT_EQ(result["localAddress"], "10.77.0.1");
    EXPECT_EQ(result["subnet"], "10.77.0.0/24");
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["scannedHosts"], 253);
    EXPECT_EQ(result["totalHosts"], 253);
    ASSERT_EQ(result["candidates"].size(), 3u) << result.dump();
    EXPECT_EQ(result["candidates"][0].dump(),
              R"({"address":"10.77.0.20","evidence":["tcp/22 SSH"],"hostname":"nas","hostnameSource":"mDNS","openPorts":[22]})");
    EXPECT_EQ(result["candidates"][1]["address"], "10.77.0.30");
    EXPECT_EQ(result["candidates"][1]["hostname"], "printer");  // the saved machine's SSH host, via mDNS
    EXPECT_EQ(result["candidates"][1]["hostnameSource"], "mDNS");
    EXPECT_EQ(result["candidates"][1]["evidence"], json::Value({"tcp/80 HTTP", "tcp/3000 OpenHands/dashboard"}));
    EXPECT_EQ(result["candidates"][2]["hostname"], "backup");
    EXPECT_EQ(result["candidates"][2]["hostnameSource"], "SSH config");
    const std::string proof = result["proof"];
    EXPECT_EQ(proof,
              "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nsubnet=10.77.0.0/24\nscanned_hosts=253\n"
              "total_hosts=253\ncandidates=3\nnamed_candidates=3\n"
              "name_sources=10.77.0.20=nas via mDNS, 10.77.0.30=printer via mDNS, 10.77.0.40=backup via SSH config\n"
              "cancelled=false");

    const json::Value& events = out["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().dump(),
              R"({"candidateCount":3,"scanId":"lan-1","scannedHosts":253,"status":"complete","totalHosts":253})");
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["status"], "scanning") << i;

    const auto rows = receipts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Local Network Discovery", "10.77.0.0/24", "complete; 3 candidates", proof}));
}

TEST_F(ScanCommands, ACancelMidScanEndsItCancelledAndALateCancelChangesNothing) {
    const json::Value out = run([](ChildRun& child) {
        const auto scan = child.start("scan_local_network", "lan-2");
        child.events->wait_for(0, [](const json::Ordered& e) { return e["scannedHosts"].get<int>() > 0; });
        json::Ordered cancel = child.call("cancel_local_network_scan", "lan-2");
        json::Ordered again = child.call("cancel_local_network_scan", " lan-2 ");
        json::Ordered result = child.finish(scan);
        json::Ordered late = child.call("cancel_local_network_scan", "lan-2");
        json::Ordered unusable = child.call("cancel_local_network_scan", "lan 2");
        return json::Ordered{{"cancel", cancel}, {"again", again}, {"scan", result}, {"late", late}, {"unusable", unusable}};
    });
    EXPECT_EQ(out["cancel"]["value"].dump(), R"({"cancelled":true,"ok":true,"scanId":"lan-2"})");
    // The repeated cancel meets the scan while it winds down, or, on a loaded
    // machine, after it has ended; either way it says which, and the receipts
    // below follow the same order.
    const bool again_while_running = out["again"]["value"]["cancelled"].get<bool>();
    EXPECT_EQ(out["again"]["value"].dump(), again_while_running ? R"({"cancelled":true,"ok":true,"scanId":"lan-2"})"
                                                                : R"({"cancelled":false,"ok":true,"scanId":"lan-2"})");
    EXPECT_EQ(out["late"]["value"].dump(), R"({"cancelled":false,"ok":true,"scanId":"lan-2"})");
    EXPECT_EQ(out["unusable"]["value"]["cancelled"], false);
    EXPECT_TRUE(out["unusable"]["value"]["scanId"].get<std::string>().starts_with("network-scan-"));

    const json::Value& result = out["scan"]["value"];
    ASSERT_TRUE(out["scan"]["ok"].get<bool>()) << out["scan"].dump();
    EXPECT_EQ(result["status"], "cancelled");
    EXPECT_LT(result["scannedHosts"].get<int>(), 253);
    EXPECT_TRUE(result["proof"].get<std::string>().ends_with("\ncancelled=true"));

    const json::Value& events = out["events"];
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back()["status"], "cancelled");
    std::size_t finals = 0, cancelling = 0;
    for (const auto& event : events) {
        finals += event["status"] == "cancelled" || event["status"] == "complete";
        cancelling += event["status"] == "cancelling";
    }
    EXPECT_EQ(finals, 1u);
    EXPECT_GT(cancelling, 0u);

    const auto rows = receipts();
    ASSERT_EQ(rows.size(), 5u);
    const std::string scan_outcome = "cancelled; " + std::to_string(result["candidates"].size()) + " candidates";
    EXPECT_EQ(rows[0][2], "cancellation requested");
    if (again_while_running) {
        EXPECT_EQ(rows[1][2], "cancellation requested");
        EXPECT_EQ(rows[2][0], "Local Network Discovery");
        EXPECT_EQ(rows[2][2], scan_outcome);
    } else {
        // The scan counts as ended before its own receipt is written, so the
        // repeated cancel's receipt can land on either side of it.
        const bool scan_first = rows[1][0] == "Local Network Discovery";
        const auto& scan_row = scan_first ? rows[1] : rows[2];
        const auto& again_row = scan_first ? rows[2] : rows[1];
        EXPECT_EQ(scan_row[0], "Local Network Discovery");
        EXPECT_EQ(scan_row[2], scan_outcome);
        EXPECT_EQ(again_row[2], "scan already finished");
    }
    EXPECT_EQ(rows[3][2], "scan already finished");
    EXPECT_TRUE(rows[3][3].ends_with("scan_id=lan-2\ncancellation_requested=false"));
}

TEST_F(ScanCommands, ASecondScanUnderTheSameIdTakesTheCancel) {
    const json::Value out = run([](ChildRun& child) {
        const auto first = child.start("scan_local_network", "twin");
        const std::size_t seen =
            child.events->wait_for(0, [](const json::Ordered& e) { return e["scannedHosts"].get<int>() > 0; });
        const auto second = child.start("scan_local_network", "twin");
        // the second scan's first tick: it is registered by then
        child.events->wait_for(seen + 1, [](const json::Ordered& e) { return e["scannedHosts"].get<int>() == 0; });
        json::Ordered cancel = child.call("cancel_local_network_scan", "twin");
        return json::Ordered{{"cancel", cancel}, {"first", child.finish(first)}, {"second", child.finish(second)}};
    });
    EXPECT_EQ(out["cancel"]["value"]["cancelled"], true);
    EXPECT_EQ(out["first"]["value"]["status"], "complete");
    EXPECT_EQ(out["first"]["value"]["scannedHosts"], 253);
    EXPECT_EQ(out["second"]["value"]["status"], "cancelled");
}

TEST_F(ScanCommands, WithoutAPrivateRouteTheScanIsUnavailableAndStillRecorded) {
    // A route probe address with no route in the veth network.
    std::ofstream(m_folder + "/route") << "";
    const json::Value out = run([](ChildRun& child) {
        ::setenv(std::string(LAN_ROUTE_ADDRESS_SETTING).c_str(), "not-an-address", 1);
        json::Ordered bad = child.call("scan_local_network", "lan-3");
        // loopback is the route source for a loopback target: refused
        ::setenv(std::string(LAN_ROUTE_ADDRESS_SETTING).c_str(), "127.0.0.1", 1);
        json::Ordered loopback = child.call("scan_local_network", "lan-4");
        return json::Ordered{{"bad", bad}, {"loopback", loopback}};
    });
    const json::Value& result = out["loopback"]["value"];
    ASSERT_TRUE(out["loopback"]["ok"].get<bool>()) << out.dump();
    EXPECT_EQ(result["status"], "local network unavailable");
    EXPECT_EQ(result["localAddress"], "");
    EXPECT_EQ(result["subnet"], "");
    EXPECT_EQ(result["scannedHosts"], 0);
    EXPECT_EQ(result["totalHosts"], 0);
    EXPECT_EQ(result["proof"],
              "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nresult=local network unavailable\n"
              "error=The active address 127.0.0.1 is not a private LAN IPv4 route.");
    EXPECT_EQ(out["bad"]["value"]["status"], "local network unavailable");
    EXPECT_TRUE(out["events"].empty());
    const auto rows = receipts();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "active LAN");
    EXPECT_EQ(rows[1][2], "local network unavailable; 0 candidates");
}

// A scan thread that cannot start used to end the whole program
// (std::terminate); now the command answers with the worker-failure
// sentence and its registry entry is gone, so a later cancel reports the
// scan as finished.
TEST_F(ScanCommands, AScanWorkerThatCannotStartFailsTheCommandAndLeavesNoEntry) {
    const json::Value out = run([](ChildRun& child) {
        // The command body on this thread: the dispatcher's pool starts its
        // workers on demand, which the limit would refuse first.
        if (!test::forbid_new_threads()) return json::Ordered{{"skipped", true}};
        auto scan = scan_local_network("lan-9", *child.events);
        json::Ordered answer{{"ok", scan.has_value()},
                             {"value", scan ? json::Ordered(*scan) : json::Ordered(scan.error())}};
        return json::Ordered{{"scan", answer}, {"registered", local_network_scans().holds("lan-9")}};
    });
    if (out.contains("skipped")) GTEST_SKIP() << "threads cannot be forbidden here";
    ASSERT_FALSE(out["scan"]["ok"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["scan"]["value"].get<std::string>().starts_with(
        "Local network scan worker failed: could not start a scan worker: "))
        << out["scan"]["value"];
    EXPECT_FALSE(out["registered"].get<bool>());
    for (const auto& row : receipts()) EXPECT_NE(row[0], "Local Network Discovery");
}

}  // namespace scan_commands_test
}  // namespace talix::machines::network_scan
