// Deferred answers, through the real dispatcher and a real PoolExecutor: a
// command hands its Completion to another thread and returns; the answer
// reaches the page once, on the main queue, as an immediate one would. A
// second finish is refused, a dropped Completion answers with the
// internal-failure sentence, and a call refused before the command took its
// Completion keeps its own sentence.
#include "dispatcher/completion.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "dispatcher/dispatcher.h"
#include "test_support.h"

namespace talix::dispatcher {
namespace completion_test {

using testing::AnswerLog;
using testing::make_call;
using testing::MainQueue;
using testing::TestApp;

// Where deferred commands leave their completions for the test to finish
// from a thread of its own, as a child watcher or a peer's reader would.
struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Completion> held;
    std::string lane_thread;

    void put(Completion done) {
        {
            std::lock_guard lock(mutex);
            held.emplace(std::move(done));
            lane_thread = std::string(current_thread_name());
        }
        changed.notify_all();
    }
    Completion take() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return held.has_value(); });
        Completion done = std::move(*held);
        held.reset();
        return done;
    }
};

void defer_to_test(Handoff& handoff, Completion done) { handoff.put(std::move(done)); }
void defer_with_id(const std::string& id, Handoff& handoff, Completion done) {
    (void)id;
    handoff.put(std::move(done));
}
void drop_completion(Completion done) { (void)done; }
void throw_holding_completion(Completion done) {
    (void)done;
    throw std::runtime_error("peer said sk-secret");
}
std::string quick(const std::string& id) { return id; }

CommandTable fixture_commands() {
    CommandTable table;
    table.push_back(command<&defer_to_test>("discover_agent_systems", on_lane("peers"), state<Handoff>("handoff"),
                                            completion()));
    table.push_back(command<&quick>("send_agent_message", on_lane("peers"), arg<std::string>("id")));
    table.push_back(command<&defer_with_id>("scan_local_network", arg<std::string>("id"), state<Handoff>("handoff"),
                                            completion()));
    table.push_back(command<&drop_completion>("run_agent_tool_preview", on_lane("peers"), completion()));
    table.push_back(command<&throw_holding_completion>("discover_machine_dashboards", completion()));
    // Deferred on the main thread: dispatch returns before the answer.
    table.push_back(command<&defer_to_test>("run_status_check", state<Handoff>("handoff"), completion()));
    return table;
}

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_states->manage(m_handoff));
        auto created = Dispatcher::create({fixture_commands()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        if (m_executor) m_executor->shutdown();
    }

    std::shared_ptr<AnswerLog> send(const std::string& command, Arguments arguments = json::Value::object()) {
        auto call = make_call(command, std::move(arguments), m_app, [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(call.invocation));
        return call.log;
    }

    AnswerLog::Answer receive(const std::shared_ptr<AnswerLog>& log) {
        const auto answers = wait_for_answers(m_main, *log);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << "answered off the main queue";
        return answers[0];
    }

    MainQueue m_main;
    std::shared_ptr<StateRegistry> m_states = std::make_shared<StateRegistry>();
    std::shared_ptr<Handoff> m_handoff = std::make_shared<Handoff>();
    std::shared_ptr<TestApp> m_app = std::make_shared<TestApp>();
    std::shared_ptr<PoolExecutor> m_executor = std::make_shared<PoolExecutor>(
        PoolExecutor::Options{.blocking_threads = 2, .async_threads = 1},
        [this](Task task) { m_main.post(std::move(task)); });
    std::optional<Dispatcher> m_dispatcher;
};

TEST_F(CompletionTest, AnswerFinishedFromAnotherThreadReachesThePageOnce) {
    auto deferred = send("discover_agent_systems");
    Completion done = m_handoff->take();
    EXPECT_TRUE(done.pending());
    EXPECT_EQ(m_handoff->lane_thread, lane_thread_name("peers"));

    // The command returned: its lane is free while the answer is owed.
    EXPECT_EQ(receive(send("send_agent_message", json::Value{{"id", "next"}})).value, json::Ordered("next"));
    EXPECT_EQ(deferred->count(), 0u);

    bool first = false;
    bool second = true;
    std::thread peer([&] {
        first = done.resolve(json::Ordered{{"status", "connected"}});
        // A second finish is the command's fault: refused, nothing sent.
        second = done.reject("too late");
    });
    peer.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(done.pending());

    const auto answer = receive(deferred);
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_EQ(answer.value, (json::Ordered{{"status", "connected"}}));
    EXPECT_EQ(m_main.run_pending(), 0u);
    EXPECT_EQ(deferred->count(), 1u);
}

TEST_F(CompletionTest, EachWayAnUnfinishedCallEndsAnswersOnce) {
    const struct {
        std::string label;
        std::string command;
        Arguments arguments;
        // Finishes the completion the command handed over, if it did.
        std::function<void(Completion)> finish;
        ReplyStatus status;
        json::Ordered value;
    } cases[] = {
        {"rejected with the command's sentence", "discover_agent_systems", json::Value::object(),
         [](Completion done) { EXPECT_TRUE(done.reject("Account service unavailable.")); }, ReplyStatus::rejected,
         json::Ordered("Account service unavailable.")},
        {"dropped unfinished on another thread", "discover_agent_systems", json::Value::object(),
         [](Completion done) { std::thread([done = std::move(done)] {}).join(); }, ReplyStatus::rejected,
         json::Ordered("Command discover_agent_systems failed with an unexpected internal error.")},
        {"dropped by the command itself", "run_agent_tool_preview", json::Value::object(), nullptr,
         ReplyStatus::rejected, json::Ordered("Command run_agent_tool_preview failed with an unexpected internal error.")},
        {"thrown while holding it", "discover_machine_dashboards", json::Value::object(), nullptr,
         ReplyStatus::rejected,
         json::Ordered("Command discover_machine_dashboards failed with an unexpected internal error.")},
        {"argument refused before the command took it", "scan_local_network", json::Value::object(), nullptr,
         ReplyStatus::rejected,
         json::Ordered("invalid args `id` for command `scan_local_network`: command scan_local_network missing "
                       "required key id")},
        {"deferred on the main thread", "run_status_check", json::Value::object(),
         [](Completion done) { EXPECT_TRUE(done.resolve(json::Ordered(7))); }, ReplyStatus::resolved,
         json::Ordered(7)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        auto log = send(row.command, row.arguments);
        if (row.finish) {
            Completion done = m_handoff->take();
            // Nothing answered yet, not even for a command on the main thread.
            EXPECT_EQ(log->count(), 0u);
            row.finish(std::move(done));
        }
        const auto answer = receive(log);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.value, row.value);
        m_main.run_pending();
        EXPECT_EQ(log->count(), 1u);
    }
}

TEST_F(CompletionTest, FinishedAfterTheExecutorIsGoneItAnswersOnTheFinishingThread) {
    auto log = send("discover_agent_systems");
    Completion done = m_handoff->take();
    m_executor->shutdown();
    m_dispatcher.reset();
    m_executor.reset();

    std::thread::id finisher;
    std::thread peer([&] {
        finisher = std::this_thread::get_id();
        EXPECT_TRUE(done.resolve(json::Ordered("late")));
    });
    peer.join();
    const auto answers = log->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, ReplyStatus::resolved);
    EXPECT_EQ(answers[0].value, json::Ordered("late"));
    EXPECT_EQ(answers[0].thread, finisher);
}

TEST_F(CompletionTest, TheTableMarksDeferredCommands) {
    const struct {
        const char* name;
        bool deferred;
        std::size_t parameters;
    } cases[] = {
        {"discover_agent_systems", true, 2},
        {"scan_local_network", true, 3},
        {"send_agent_message", false, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = m_dispatcher->find(row.name);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->deferred, row.deferred);
        ASSERT_EQ(spec->parameters.size(), row.parameters);
        EXPECT_EQ(spec->parameters.back().kind == ParamKind::completion, row.deferred);
    }
}

}  // namespace completion_test
}  // namespace talix::dispatcher
