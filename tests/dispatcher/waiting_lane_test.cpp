// Commands declared in waiting lanes, through the real dispatcher and a real
// PoolExecutor: a lane command takes its place in the serial worker's order,
// then waits apart from it, so serial commands keep answering; one lane runs
// its commands one at a time in the order sent, lanes run side by side, and
// a shutdown runs every accepted command before it refuses new ones.
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "test_support.h"

namespace talix::dispatcher {
namespace {

using testing::AnswerLog;
using testing::make_call;
using testing::MainQueue;
using testing::TestApp;

// One gate per call id: the command says when it has started and waits
// until the test opens its gate. A gate opened before the call lets it
// through at once.
struct Gate {
    std::promise<void> started;
    std::shared_future<void> has_started = started.get_future().share();
    std::promise<void> opened;
    std::shared_future<void> is_open = opened.get_future().share();
    bool open_called = false;
};

// What the commands did, in order: "<id>:start" and "<id>:end" lines, the
// thread each ran on, and the most commands of one lane seen running at once.
struct Trace {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Gate>> gates;
    std::vector<std::string> lines;
    std::map<std::string, std::string> threads;
    std::map<std::string, int> running;
    std::map<std::string, int> most_at_once;

    std::shared_ptr<Gate> gate(const std::string& id) {
        std::lock_guard lock(mutex);
        auto& gate = gates[id];
        if (!gate) gate = std::make_shared<Gate>();
        return gate;
    }
    void open(const std::string& id) {
        auto opened = gate(id);
        std::lock_guard lock(mutex);
        if (opened->open_called) return;
        opened->open_called = true;
        opened->opened.set_value();
    }
    void open_all() {
        std::vector<std::string> ids;
        {
            std::lock_guard lock(mutex);
            for (const auto& entry : gates) ids.push_back(entry.first);
        }
        for (const auto& id : ids) open(id);
    }
    std::vector<std::string> so_far() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::string pass(const std::string& group, const std::string& id) {
        auto own = gate(id);
        {
            std::lock_guard lock(mutex);
            lines.push_back(id + ":start");
            threads[id] = std::string(current_thread_name());
            const int now = ++running[group];
            most_at_once[group] = std::max(most_at_once[group], now);
        }
        own->started.set_value();
        own->is_open.wait();
        std::lock_guard lock(mutex);
        lines.push_back(id + ":end");
        --running[group];
        return id;
    }
};

std::string wait_for_server(const std::string& id, Trace& trace) { return trace.pass("servers", id); }
std::string wait_for_download(const std::string& id, Trace& trace) { return trace.pass("downloads", id); }
std::string serial_step(const std::string& id, Trace& trace) { return trace.pass("serial", id); }
json::Value throw_in_lane() { throw std::runtime_error("server said sk-secret"); }

CommandTable fixture_commands() {
    CommandTable table;
    // Two commands share the servers lane; a third waits in its own lane.
    table.push_back(command<&wait_for_server>("discover_agent_systems", on_waiting_lane("servers"),
                                              arg<std::string>("id"), state<Trace>("trace")));
    table.push_back(command<&wait_for_server>("scan_local_network", on_waiting_lane("servers"),
                                              arg<std::string>("id"), state<Trace>("trace")));
    table.push_back(command<&throw_in_lane>("run_agent_tool_preview", on_waiting_lane("servers")));
    table.push_back(command<&wait_for_download>("download_local_model", on_waiting_lane("downloads"),
                                                arg<std::string>("id"), state<Trace>("trace")));
    table.push_back(command<&serial_step>("send_agent_message", on_serial_worker, arg<std::string>("id"),
                                          state<Trace>("trace")));
    return table;
}

class WaitingLaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_states->manage(m_trace));
        auto created = Dispatcher::create({fixture_commands()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    void TearDown() override {
        m_trace->open_all();
        m_executor->shutdown();
    }

    std::shared_ptr<AnswerLog> send(const std::string& command, const std::string& id) {
        auto call = make_call(command, json::Value{{"id", id}}, m_app, [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(call.invocation));
        return call.log;
    }
    // Sends a call and waits until its command runs and holds at its gate.
    std::shared_ptr<AnswerLog> send_held(const std::string& command, const std::string& id) {
        auto log = send(command, id);
        m_trace->gate(id)->has_started.wait();
        return log;
    }

    // Runs the main queue until `log` has its answer, which must be the only
    // one and arrive on this thread.
    AnswerLog::Answer receive(const std::shared_ptr<AnswerLog>& log) {
        while (log->count() == 0)
            if (!m_main.run_next([&] { return log->count() > 0; })) break;
        const auto answers = log->answers();
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << "answered off the main queue";
        return answers[0];
    }

    MainQueue m_main;
    std::shared_ptr<StateRegistry> m_states = std::make_shared<StateRegistry>();
    std::shared_ptr<Trace> m_trace = std::make_shared<Trace>();
    std::shared_ptr<TestApp> m_app = std::make_shared<TestApp>();
    std::shared_ptr<PoolExecutor> m_executor = std::make_shared<PoolExecutor>(
        PoolExecutor::Options{.blocking_threads = 2, .async_threads = 1, .waiting_threads = 2},
        [this](Task task) { m_main.post(std::move(task)); });
    std::optional<Dispatcher> m_dispatcher;
};

TEST_F(WaitingLaneTest, SerialCommandsAnswerWhileALaneCommandWaits) {
    auto waiting = send_held("discover_agent_systems", "refresh");
    for (const char* id : {"s1", "s2", "s3"}) {
        SCOPED_TRACE(id);
        m_trace->open(id);
        const auto answer = receive(send("send_agent_message", id));
        EXPECT_EQ(answer.status, ReplyStatus::resolved);
        EXPECT_EQ(answer.value, json::Ordered(id));
    }
    EXPECT_EQ(waiting->count(), 0u);

    m_trace->open("refresh");
    const auto answer = receive(waiting);
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_EQ(answer.value, json::Ordered("refresh"));
    std::lock_guard lock(m_trace->mutex);
    EXPECT_TRUE(m_trace->threads["refresh"].starts_with(std::string(WAITING_POOL_NAME) + "-"))
        << m_trace->threads["refresh"];
    EXPECT_EQ(m_trace->threads["s1"], std::string(SERIAL_WORKER_NAME) + "-1");
}

TEST_F(WaitingLaneTest, ALaneCommandStartsAfterTheSerialCommandsSentBeforeIt) {
    auto serial = send_held("send_agent_message", "save");
    auto lane = send("scan_local_network", "refresh");
    auto later = send("send_agent_message", "after");
    m_trace->open("refresh");
    m_trace->open("after");
    EXPECT_EQ(m_trace->so_far(), std::vector<std::string>{"save:start"});

    m_trace->open("save");
    EXPECT_EQ(receive(serial).value, json::Ordered("save"));
    EXPECT_EQ(receive(lane).value, json::Ordered("refresh"));
    EXPECT_EQ(receive(later).value, json::Ordered("after"));
    const auto lines = m_trace->so_far();
    const auto at = [&](const std::string& line) { return std::ranges::find(lines, line) - lines.begin(); };
    EXPECT_LT(at("save:end"), at("refresh:start"));
    EXPECT_LT(at("save:end"), at("after:start"));
}

TEST_F(WaitingLaneTest, OneLaneKeepsItsOrderWhileLanesRunSideBySide) {
    auto first = send_held("discover_agent_systems", "a1");
    // Queued behind a1 in the servers lane, whichever command sends them.
    auto second = send("scan_local_network", "a2");
    auto third = send("discover_agent_systems", "a3");
    m_trace->open("a2");
    m_trace->open("a3");
    // The downloads lane does not wait for the servers lane.
    m_trace->open("d1");
    EXPECT_EQ(receive(send("download_local_model", "d1")).value, json::Ordered("d1"));
    EXPECT_EQ(second->count(), 0u);
    EXPECT_EQ(third->count(), 0u);

    m_trace->open("a1");
    EXPECT_EQ(receive(first).value, json::Ordered("a1"));
    EXPECT_EQ(receive(second).value, json::Ordered("a2"));
    EXPECT_EQ(receive(third).value, json::Ordered("a3"));
    std::vector<std::string> servers;
    for (const auto& line : m_trace->so_far())
        if (line.starts_with("a")) servers.push_back(line);
    EXPECT_EQ(servers, (std::vector<std::string>{"a1:start", "a1:end", "a2:start", "a2:end", "a3:start", "a3:end"}));
    std::lock_guard lock(m_trace->mutex);
    EXPECT_EQ(m_trace->most_at_once["servers"], 1);
}

TEST_F(WaitingLaneTest, AFailingLaneCommandIsAnsweredAndItsLaneGoesOn) {
    auto thrown = send("run_agent_tool_preview", "-");
    m_trace->open("next");
    auto next = send("discover_agent_systems", "next");
    const auto failed = receive(thrown);
    EXPECT_EQ(failed.status, ReplyStatus::rejected);
    EXPECT_EQ(failed.value, json::Ordered("Command run_agent_tool_preview failed with an unexpected internal error."));
    EXPECT_EQ(receive(next).value, json::Ordered("next"));
}

TEST_F(WaitingLaneTest, ShutdownRunsEveryAcceptedCommandThenRefusesNewCalls) {
    // d1 passes the serial worker on its way to its lane before s-hold
    // takes the worker.
    auto lane = send_held("download_local_model", "d1");
    auto serial = send_held("send_agent_message", "s-hold");
    // a1 and d2 reach their lanes only through the serial worker, still held.
    auto handed = send("discover_agent_systems", "a1");
    auto queued = send("download_local_model", "d2");
    m_trace->open("a1");
    m_trace->open("d2");
    m_trace->open("s-hold");
    m_trace->open("d1");
    // Returns once the serial worker and both lanes have run dry.
    m_executor->shutdown();
    EXPECT_EQ(m_main.run_pending(), 4u);
    for (const auto& [log, id] : {std::pair{serial, "s-hold"}, std::pair{lane, "d1"}, std::pair{handed, "a1"},
                                  std::pair{queued, "d2"}}) {
        SCOPED_TRACE(id);
        const auto answers = log->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, ReplyStatus::resolved);
        EXPECT_EQ(answers[0].value, json::Ordered(id));
    }

    auto late = send("discover_agent_systems", "late");
    const auto answers = late->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, ReplyStatus::rejected);
    EXPECT_EQ(answers[0].value, json::Ordered("Command discover_agent_systems ended without an answer."));
    EXPECT_EQ(std::ranges::count(m_trace->so_far(), std::string("late:start")), 0);
}

TEST_F(WaitingLaneTest, TheTableNamesTheLane) {
    const struct {
        const char* name;
        ExecutionKind kind;
        const char* lane;
    } cases[] = {
        {"discover_agent_systems", ExecutionKind::waiting_lane, "servers"},
        {"scan_local_network", ExecutionKind::waiting_lane, "servers"},
        {"download_local_model", ExecutionKind::waiting_lane, "downloads"},
        {"send_agent_message", ExecutionKind::serial_worker, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = m_dispatcher->find(row.name);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->execution, row.kind);
        EXPECT_EQ(spec->lane, row.lane);
        // The option is not a parameter.
        EXPECT_EQ(spec->parameters.size(), 2u);
    }
}

}  // namespace
}  // namespace talix::dispatcher
