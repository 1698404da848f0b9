// Commands declared in lanes, through the real dispatcher and a real
// PoolExecutor: a lane runs its commands one at a time in the order sent, on
// a thread of its own; lanes run side by side; the main thread and the
// blocking pool answer while a lane waits; a failing command is answered and
// its lane goes on; each command reads the order its call was asked in, not
// the order it ran in; and a shutdown runs every accepted command, waits for
// the running ones, and refuses new calls.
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
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "dispatcher/call_order.h"
#include "test_support.h"

namespace talix::dispatcher {
namespace lane_test {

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
// thread each ran on, the asked order of each one's call, and the most
// commands of one group seen running at once.
struct Trace {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Gate>> gates;
    std::vector<std::string> lines;
    std::map<std::string, std::string> threads;
    std::map<std::string, std::uint64_t> asked;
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
    std::string thread_of(const std::string& id) {
        std::lock_guard lock(mutex);
        return threads[id];
    }

    std::string pass(const std::string& group, const std::string& id) {
        auto own = gate(id);
        {
            std::lock_guard lock(mutex);
            lines.push_back(id + ":start");
            threads[id] = std::string(current_thread_name());
            asked[id] = asked_order();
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
Result<void> refuse_in_lane(const std::string& id) { return fail("remote run refused for " + id); }
json::Value throw_in_lane() { throw std::runtime_error("server said sk-secret"); }
std::string status_here() { return std::string(current_thread_name()); }
std::uint64_t asked_here() { return asked_order(); }

CommandTable fixture_commands() {
    CommandTable table;
    // Three commands share the servers lane, one of them a name that runs on
    // the blocking pool by itself; a fourth waits in the downloads lane.
    table.push_back(command<&wait_for_server>("discover_agent_systems", on_lane("servers"), arg<std::string>("id"),
                                              state<Trace>("trace")));
    table.push_back(command<&wait_for_server>("scan_local_network", on_lane("servers"), arg<std::string>("id"),
                                              state<Trace>("trace")));
    table.push_back(command<&wait_for_server>("send_agent_message", on_lane("servers"), arg<std::string>("id"),
                                              state<Trace>("trace")));
    table.push_back(command<&refuse_in_lane>("discover_machine_dashboards", on_lane("servers"), arg<std::string>("id")));
    table.push_back(command<&throw_in_lane>("run_agent_tool_preview", on_lane("servers")));
    table.push_back(command<&wait_for_download>("download_local_model", on_lane("downloads"), arg<std::string>("id"),
                                                state<Trace>("trace")));
    // A status on the main thread and one moved to the blocking pool.
    table.push_back(command<&status_here>("run_status_check"));
    table.push_back(command<&status_here>("read_agent_soul", on_blocking_pool));
    table.push_back(command<&asked_here>("read_agent_profile_preferences", on_blocking_pool));
    table.push_back(command<&asked_here>("read_identity_documents"));
    return table;
}

class LaneTest : public ::testing::Test {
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

    std::shared_ptr<AnswerLog> send_args(const std::string& command, Arguments arguments) {
        auto call = make_call(command, std::move(arguments), m_app, [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(call.invocation));
        return call.log;
    }
    std::shared_ptr<AnswerLog> send(const std::string& command, const std::string& id) {
        return send_args(command, json::Value{{"id", id}});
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
        const auto answers = wait_for_answers(m_main, *log);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << "answered off the main queue";
        return answers[0];
    }

    MainQueue m_main;
    std::shared_ptr<StateRegistry> m_states = std::make_shared<StateRegistry>();
    std::shared_ptr<Trace> m_trace = std::make_shared<Trace>();
    std::shared_ptr<TestApp> m_app = std::make_shared<TestApp>();
    // Several pool threads, so lane commands sent to a pool by mistake would
    // run side by side and out of order.
    std::shared_ptr<PoolExecutor> m_executor = std::make_shared<PoolExecutor>(
        PoolExecutor::Options{.blocking_threads = 4, .async_threads = 2},
        [this](Task task) { m_main.post(std::move(task)); });
    std::optional<Dispatcher> m_dispatcher;
};

TEST_F(LaneTest, MainThreadAndPoolCommandsAnswerWhileALaneWaits) {
    auto held = send_held("discover_agent_systems", "sync");

    // Answered before dispatch returns, while the lane command still waits.
    auto status = make_call("run_status_check", json::Value::object(), m_app);
    m_dispatcher->handle(std::move(status.invocation));
    const auto status_answers = status.log->answers();
    ASSERT_EQ(status_answers.size(), 1u);
    EXPECT_EQ(status_answers[0].status, ReplyStatus::resolved);
    EXPECT_EQ(status_answers[0].thread, std::this_thread::get_id());
    // A pool command does not queue behind the lane either.
    const auto pooled = receive(send_args("read_agent_soul", json::Value::object()));
    EXPECT_TRUE(pooled.value.get<std::string>().starts_with("talix-block-")) << pooled.value.dump();
    EXPECT_EQ(held->count(), 0u);

    m_trace->open("sync");
    const auto answer = receive(held);
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_EQ(answer.value, json::Ordered("sync"));
    EXPECT_EQ(m_trace->thread_of("sync"), lane_thread_name("servers"));
}

TEST_F(LaneTest, LaneCommandsRunOneAtATimeInTheOrderSent) {
    auto held = send_held("discover_agent_systems", "hold");
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<AnswerLog>> logs;
    const char* names[] = {"scan_local_network", "send_agent_message", "discover_agent_systems"};
    for (int i = 0; i < 12; ++i) {
        ids.push_back("c" + std::to_string(i));
        m_trace->open(ids.back());
        logs.push_back(send(names[i % 3], ids.back()));
    }
    // Queued behind the holding command, not started beside it.
    EXPECT_EQ(m_trace->so_far(), std::vector<std::string>{"hold:start"});

    m_trace->open("hold");
    EXPECT_EQ(receive(held).value, json::Ordered("hold"));
    for (std::size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        // Each answer is the next task on the main queue.
        EXPECT_EQ(logs[i]->count(), 0u);
        ASSERT_TRUE(m_main.run_next([&] { return logs[i]->count() > 0; }));
        const auto answers = logs[i]->answers();
        ASSERT_EQ(answers.size(), 1u) << "another answer came first";
        EXPECT_EQ(answers[0].status, ReplyStatus::resolved);
        EXPECT_EQ(answers[0].value, json::Ordered(ids[i]));
    }

    std::vector<std::string> expected{"hold:start", "hold:end"};
    for (const auto& id : ids) {
        expected.push_back(id + ":start");
        expected.push_back(id + ":end");
    }
    EXPECT_EQ(m_trace->so_far(), expected);
    std::lock_guard lock(m_trace->mutex);
    EXPECT_EQ(m_trace->most_at_once["servers"], 1);
    for (const auto& [id, thread] : m_trace->threads) EXPECT_EQ(thread, lane_thread_name("servers")) << id;
}

TEST_F(LaneTest, OneLaneKeepsItsOrderWhileLanesRunSideBySide) {
    auto first = send_held("discover_agent_systems", "a1");
    // Queued behind a1 in the servers lane, whichever command sends them.
    auto second = send("scan_local_network", "a2");
    auto third = send("discover_agent_systems", "a3");
    m_trace->open("a2");
    m_trace->open("a3");
    // The downloads lane does not wait for the servers lane.
    m_trace->open("d1");
    EXPECT_EQ(receive(send("download_local_model", "d1")).value, json::Ordered("d1"));
    EXPECT_EQ(m_trace->thread_of("d1"), lane_thread_name("downloads"));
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
}

// A call waiting in a lane keeps the order it was asked in: a pool or
// main-thread command asked after it reads a later order, though it ran
// first. Outside a call the order is none.
TEST_F(LaneTest, EachCommandReadsTheOrderItsCallWasAskedIn) {
    auto first = send_held("discover_agent_systems", "a1");
    auto queued = send("scan_local_network", "a2");
    const auto pooled = receive(send_args("read_agent_profile_preferences", json::Value::object()));
    auto on_main = make_call("read_identity_documents", json::Value::object(), m_app);
    m_dispatcher->handle(std::move(on_main.invocation));
    const auto main_answers = on_main.log->answers();
    ASSERT_EQ(main_answers.size(), 1u);
    EXPECT_EQ(asked_order(), 0u);
    EXPECT_EQ(queued->count(), 0u);

    m_trace->open("a1");
    m_trace->open("a2");
    EXPECT_EQ(receive(first).value, json::Ordered("a1"));
    EXPECT_EQ(receive(queued).value, json::Ordered("a2"));
    std::lock_guard lock(m_trace->mutex);
    const std::uint64_t a1 = m_trace->asked["a1"];
    const std::uint64_t a2 = m_trace->asked["a2"];
    const auto pool = pooled.value.get<std::uint64_t>();
    const auto main = main_answers[0].value.get<std::uint64_t>();
    EXPECT_GT(a1, 0u);
    EXPECT_LT(a1, a2);
    EXPECT_LT(a2, pool);
    EXPECT_LT(pool, main);
}

TEST_F(LaneTest, FailuresInALaneAreAnsweredOnMainAndTheLaneGoesOn) {
    const struct {
        std::string command;
        Arguments arguments;
        json::Ordered value;
    } cases[] = {
        {"send_agent_message", json::Value::object(),
         json::Ordered("invalid args `id` for command `send_agent_message`: command send_agent_message missing "
                       "required key id")},
        {"send_agent_message", RawBody{{1, 2}},
         json::Ordered("invalid args `id` for command `send_agent_message`: command send_agent_message expected a "
                       "value for key id but the IPC call used a bytes payload")},
        {"discover_machine_dashboards", json::Value{{"id", "m-1"}}, json::Ordered("remote run refused for m-1")},
        // The exception's text never reaches the page.
        {"run_agent_tool_preview", json::Value::object(),
         json::Ordered("Command run_agent_tool_preview failed with an unexpected internal error.")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        const auto answer = receive(send_args(row.command, row.arguments));
        EXPECT_EQ(answer.status, ReplyStatus::rejected);
        EXPECT_EQ(answer.value, row.value);
    }
    // The lane carries on after each failure, on the same thread.
    m_trace->open("after");
    EXPECT_EQ(receive(send("send_agent_message", "after")).value, json::Ordered("after"));
    EXPECT_EQ(m_trace->thread_of("after"), lane_thread_name("servers"));
}

TEST_F(LaneTest, ShutdownRunsQueuedCommandsWaitsForRunningOnesThenRefusesNewCalls) {
    auto running = send_held("discover_agent_systems", "a1");
    auto queued = send("scan_local_network", "a2");
    auto other = send_held("download_local_model", "d1");
    auto behind = send("download_local_model", "d2");

    auto stopped = std::async(std::launch::async, [this] { m_executor->shutdown(); });
    // Once a lane refuses a call, the shutdown has begun; a1 and d1 still
    // hold their lanes, so it cannot have returned.
    std::shared_ptr<AnswerLog> late;
    for (int attempt = 0;; ++attempt) {
        late = send("send_agent_message", "late-" + std::to_string(attempt));
        if (late->count() > 0) break;
        m_trace->open("late-" + std::to_string(attempt));
        std::this_thread::yield();
    }
    const auto refused = late->answers();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, ReplyStatus::rejected);
    EXPECT_EQ(refused[0].value, json::Ordered("Command send_agent_message ended without an answer."));
    EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    for (const char* id : {"a2", "d2", "a1", "d1"}) m_trace->open(id);
    stopped.get();
    m_main.run_pending();
    for (const auto& [log, id] : {std::pair{running, "a1"}, std::pair{queued, "a2"}, std::pair{other, "d1"},
                                  std::pair{behind, "d2"}}) {
        SCOPED_TRACE(id);
        const auto answers = log->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, ReplyStatus::resolved);
        EXPECT_EQ(answers[0].value, json::Ordered(id));
    }
    const auto lines = m_trace->so_far();
    EXPECT_LT(std::ranges::find(lines, "a1:end"), std::ranges::find(lines, "a2:start"));
    EXPECT_LT(std::ranges::find(lines, "d1:end"), std::ranges::find(lines, "d2:start"));
}

TEST_F(LaneTest, TheTableNamesTheLane) {
    const struct {
        const char* name;
        ExecutionKind kind;
        const char* lane;
        std::size_t parameters;
    } cases[] = {
        {"discover_agent_systems", ExecutionKind::lane, "servers", 2},
        {"scan_local_network", ExecutionKind::lane, "servers", 2},
        {"download_local_model", ExecutionKind::lane, "downloads", 2},
        {"run_status_check", ExecutionKind::main_thread, "", 0},
        {"read_agent_soul", ExecutionKind::blocking_pool, "", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = m_dispatcher->find(row.name);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->execution, row.kind);
        EXPECT_EQ(spec->lane, row.lane);
        // The option is not a parameter.
        EXPECT_EQ(spec->parameters.size(), row.parameters);
        EXPECT_FALSE(spec->deferred);
    }
}

}  // namespace lane_test
}  // namespace talix::dispatcher
