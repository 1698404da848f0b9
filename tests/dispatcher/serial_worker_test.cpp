// Commands declared on the serial command worker, through the real dispatcher
// and a real PoolExecutor: they leave the main thread free, run one at a time
// in the order they were sent, and answer once on the "main" queue the test
// drains.
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread.h"
#include "test_support.h"

namespace talix::dispatcher {
namespace {

using testing::AnswerLog;
using testing::make_call;
using testing::MainQueue;
using testing::TestApp;

// What the worker commands saw: the order they ran in, on which threads, and
// how many ran at once.
struct WorkerLog {
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::string> threads;
    std::atomic<int> running = 0;
    std::atomic<int> most_at_once = 0;

    void enter() {
        const int now = ++running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
    }
    void record(const std::string& id) {
        std::lock_guard lock(mutex);
        ran.push_back(id);
        threads.emplace_back(current_thread_name());
    }
    std::vector<std::string> ran_so_far() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

// Holds the worker until the test releases it; `started` tells the test the
// holding command is running.
struct Latch {
    std::promise<void> started;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
};

std::string hold_worker(Latch& latch, WorkerLog& log) {
    log.enter();
    log.record("hold");
    latch.started.set_value();
    latch.release.wait();
    --log.running;
    return "held";
}

std::string record_run(const std::string& id, WorkerLog& log) {
    log.enter();
    log.record(id);
    --log.running;
    return id;
}

Result<void> refuse_on_worker(const std::string& id) { return fail("remote run refused for " + id); }

json::Value throw_on_worker() { throw std::runtime_error("probe exploded with sk-secret"); }

std::string status_on_main() { return std::string("main:") + std::string(current_thread_name()); }

CommandTable fixture_commands() {
    CommandTable table;
    table.push_back(command<&hold_worker>("discover_agent_systems", on_serial_worker, state<Latch>("latch"),
                                          state<WorkerLog>("log")));
    table.push_back(command<&record_run>("send_agent_message", on_serial_worker, arg<std::string>("id"),
                                         state<WorkerLog>("log")));
    // A blocking-pool name moved to the worker keeps its place in the order.
    table.push_back(command<&record_run>("scan_local_network", on_serial_worker, arg<std::string>("id"),
                                         state<WorkerLog>("log")));
    table.push_back(command<&refuse_on_worker>("discover_machine_dashboards", on_serial_worker, arg<std::string>("id")));
    table.push_back(command<&throw_on_worker>("run_agent_tool_preview", on_serial_worker));
    table.push_back(command<&status_on_main>("run_status_check"));
    return table;
}

class SerialWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_states->manage(m_latch));
        ASSERT_TRUE(m_states->manage(m_log));
        auto created = Dispatcher::create({fixture_commands()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    void TearDown() override {
        release_worker();
        m_executor->shutdown();
    }

    void release_worker() {
        if (!m_released) m_latch->released.set_value();
        m_released = true;
    }

    // Sends a call; its answer is still to come.
    std::shared_ptr<AnswerLog> send(std::string command, Arguments arguments) {
        auto call = make_call(std::move(command), std::move(arguments), m_app, [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(call.invocation));
        return call.log;
    }

    // Sends the holding command and waits until it runs on the worker.
    std::shared_ptr<AnswerLog> hold() {
        auto log = send("discover_agent_systems", json::Value::object());
        m_latch->started.get_future().wait();
        return log;
    }

    // Runs the main queue until `log` has its answer; it must be the only
    // one, delivered on this thread.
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
    std::shared_ptr<Latch> m_latch = std::make_shared<Latch>();
    std::shared_ptr<WorkerLog> m_log = std::make_shared<WorkerLog>();
    bool m_released = false;
    std::shared_ptr<TestApp> m_app = std::make_shared<TestApp>();
    // Several pool threads, so commands sent to a pool by mistake would run
    // side by side and out of order.
    std::shared_ptr<PoolExecutor> m_executor = std::make_shared<PoolExecutor>(
        PoolExecutor::Options{4, 2}, [this](Task task) { m_main.post(std::move(task)); });
    std::optional<Dispatcher> m_dispatcher;
};

TEST_F(SerialWorkerTest, MainThreadCommandIsAnsweredWhileTheWorkerIsBlocked) {
    auto held = hold();

    // Answered before dispatch returns, while the worker command still waits
    // on the latch.
    auto status = make_call("run_status_check", json::Value::object(), m_app);
    m_dispatcher->handle(std::move(status.invocation));
    const auto status_answers = status.log->answers();
    ASSERT_EQ(status_answers.size(), 1u);
    EXPECT_EQ(status_answers[0].status, ReplyStatus::resolved);
    EXPECT_EQ(status_answers[0].thread, std::this_thread::get_id());
    EXPECT_EQ(held->count(), 0u);

    release_worker();
    const auto answer = receive(held);
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_EQ(answer.value, json::Ordered("held"));
    std::lock_guard lock(m_log->mutex);
    ASSERT_EQ(m_log->threads.size(), 1u);
    EXPECT_EQ(m_log->threads[0], std::string(SERIAL_WORKER_NAME) + "-1");
}

TEST_F(SerialWorkerTest, WorkerCommandsRunOneAtATimeInTheOrderSent) {
    auto held = hold();
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<AnswerLog>> logs;
    for (int i = 0; i < 12; ++i) {
        ids.push_back("c" + std::to_string(i));
        const char* name = i % 3 == 0 ? "scan_local_network" : "send_agent_message";
        logs.push_back(send(name, json::Value{{"id", ids.back()}}));
    }
    // Queued behind the holding command, not started beside it.
    EXPECT_EQ(m_log->ran_so_far(), std::vector<std::string>{"hold"});

    release_worker();
    EXPECT_EQ(receive(held).value, json::Ordered("held"));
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

    std::vector<std::string> expected{"hold"};
    expected.insert(expected.end(), ids.begin(), ids.end());
    EXPECT_EQ(m_log->ran_so_far(), expected);
    EXPECT_EQ(m_log->most_at_once, 1);
    std::lock_guard lock(m_log->mutex);
    const std::string worker = std::string(SERIAL_WORKER_NAME) + "-1";
    EXPECT_TRUE(std::ranges::all_of(m_log->threads, [&](const std::string& t) { return t == worker; }));
}

TEST_F(SerialWorkerTest, FailuresOnTheWorkerAreAnsweredOnMain) {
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
        {"run_agent_tool_preview", json::Value::object(),
         json::Ordered("Command run_agent_tool_preview failed with an unexpected internal error.")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        const auto answer = receive(send(row.command, row.arguments));
        EXPECT_EQ(answer.status, ReplyStatus::rejected);
        EXPECT_EQ(answer.value, row.value);
    }
    // The worker carries on after a failure.
    EXPECT_EQ(receive(send("send_agent_message", json::Value{{"id", "after"}})).value, json::Ordered("after"));
}

TEST_F(SerialWorkerTest, ShutdownRunsWhatWasSentThenRefusesNewCalls) {
    auto held = hold();
    auto first = send("send_agent_message", json::Value{{"id", "queued-1"}});
    auto second = send("send_agent_message", json::Value{{"id", "queued-2"}});
    release_worker();
    // Returns once the worker has run every accepted command and is joined.
    m_executor->shutdown();
    EXPECT_EQ(m_log->ran_so_far(), (std::vector<std::string>{"hold", "queued-1", "queued-2"}));
    EXPECT_EQ(m_main.run_pending(), 3u);
    EXPECT_EQ(held->answers().at(0).value, json::Ordered("held"));
    EXPECT_EQ(first->answers().at(0).value, json::Ordered("queued-1"));
    EXPECT_EQ(second->answers().at(0).value, json::Ordered("queued-2"));

    auto late = send("send_agent_message", json::Value{{"id", "late"}});
    const auto answers = late->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, ReplyStatus::rejected);
    EXPECT_EQ(answers[0].value, json::Ordered("Command send_agent_message ended without an answer."));
    EXPECT_EQ(m_log->ran_so_far().size(), 3u);
}

TEST_F(SerialWorkerTest, TheTableDeclaresTheExecutionKind) {
    const struct {
        const char* name;
        ExecutionKind kind;
    } cases[] = {
        {"send_agent_message", ExecutionKind::serial_worker},
        {"scan_local_network", ExecutionKind::serial_worker},
        {"run_status_check", ExecutionKind::main_thread},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = m_dispatcher->find(row.name);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->execution, row.kind);
    }
    // The option is not a parameter.
    EXPECT_EQ(m_dispatcher->find("send_agent_message")->parameters.size(), 2u);
    EXPECT_EQ(m_dispatcher->find("send_agent_message")->parameters[0].key, "id");
}

}  // namespace
}  // namespace talix::dispatcher
