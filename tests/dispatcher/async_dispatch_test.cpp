// Asynchronous commands through the real dispatcher: they run on the worker
// pools and answer exactly once on the "main" queue the test drains.
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "test_support.h"

namespace talix::dispatcher {
namespace async_dispatch_test {

using testing::AnswerLog;
using testing::make_call;
using testing::MainQueue;
using testing::TestApp;

struct RuntimeState {
    std::mutex mutex;
    std::string last_thread;
};

// Released by the main-thread command cancel_local_network_scan while the
// blocking command scan_local_network waits for it.
struct ScanGate {
    std::promise<void> released;
    std::shared_future<void> wait = released.get_future().share();
};

json::Value velmarr_status(const std::string& session_id, RuntimeState& runtime) {
    std::lock_guard lock(runtime.mutex);
    runtime.last_thread = std::string(current_thread_name());
    return {{"sessionId", session_id}, {"thread", runtime.last_thread}};
}

Result<void> sign_in_account(const json::Value&, RuntimeState& runtime) {
    std::lock_guard lock(runtime.mutex);
    runtime.last_thread = std::string(current_thread_name());
    return {};
}

Result<void> velmarr_open_session_window(std::shared_ptr<AppHandle> app, const std::string& session_id) {
    app->emit("velmarr://conversation", json::Ordered{{"sessionId", session_id}});
    return {};
}

json::Value velmarr_usage() { throw std::runtime_error("usage probe exploded with sk-secret"); }

std::string scan_local_network(ScanGate& gate) {
    gate.wait.wait();
    return "scan finished";
}

void cancel_local_network_scan(ScanGate& gate) { gate.released.set_value(); }

// Bytes as a chunk sends them and a file read answers them: the answer holds
// them as a byte array.
json::Ordered read_artifact_workspace_file(const std::vector<std::uint8_t>& bytes) {
    return {{"relativePath", "a.bin"}, {"bytes", json::byte_array<json::Ordered>(bytes)}, {"size", bytes.size()}};
}

CommandTable fixture_commands() {
    CommandTable table;
    table.push_back(command<&velmarr_status>("velmarr_status", arg<std::string>("sessionId"),
                                             state<RuntimeState>("runtime")));
    table.push_back(command<&sign_in_account>("sign_in_account", arg<json::Value>("request"),
                                              state<RuntimeState>("memoryState")));
    table.push_back(command<&velmarr_open_session_window>("velmarr_open_session_window", app(), arg("sessionId")));
    table.push_back(command<&velmarr_usage>("velmarr_usage"));
    table.push_back(command<&scan_local_network>("scan_local_network", state<ScanGate>("state")));
    table.push_back(command<&cancel_local_network_scan>("cancel_local_network_scan", state<ScanGate>("state")));
    table.push_back(command<&read_artifact_workspace_file>("read_artifact_workspace_file", on_blocking_pool,
                                                           arg<std::vector<std::uint8_t>>("bytes")));
    return table;
}

class AsyncDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_states->manage(m_runtime));
        ASSERT_TRUE(m_states->manage(m_gate));
        auto created = Dispatcher::create({fixture_commands()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    // Sends a call; the asynchronous answer is still to come.
    std::shared_ptr<AnswerLog> send(std::string command, Arguments arguments) {
        auto call = make_call(std::move(command), std::move(arguments), m_app, [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(call.invocation));
        return call.log;
    }

    // Waits for the answer task on the main queue and runs it here, then
    // checks that exactly one answer arrived, on this thread.
    AnswerLog::Answer receive(const std::shared_ptr<AnswerLog>& log) {
        EXPECT_EQ(log->count(), 0u) << "no answer before the main queue runs";
        EXPECT_TRUE(m_main.run_next([&] { return log->count() > 0; })) << "answered off the main queue";
        const auto answers = log->answers();
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
        return answers[0];
    }

    MainQueue m_main;
    std::shared_ptr<StateRegistry> m_states = std::make_shared<StateRegistry>();
    std::shared_ptr<RuntimeState> m_runtime = std::make_shared<RuntimeState>();
    std::shared_ptr<ScanGate> m_gate = std::make_shared<ScanGate>();
    std::shared_ptr<TestApp> m_app = std::make_shared<TestApp>();
    std::shared_ptr<PoolExecutor> m_executor = std::make_shared<PoolExecutor>(
        PoolExecutor::Options{2, 2}, [this](Task task) { m_main.post(std::move(task)); });
    std::optional<Dispatcher> m_dispatcher;
};

TEST_F(AsyncDispatchTest, CommandsRunOnTheirPoolAndAnswerOnceOnMain) {
    const struct {
        std::string command;
        const char* arguments;
        std::string thread_prefix;
    } cases[] = {
        {"velmarr_status", R"({"sessionId":"s-1"})", "talix-block-"},
        {"sign_in_account", R"({"request":{"email":"a@example.test"}})", "talix-async-"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        const auto answer = receive(send(row.command, json::Value::parse(row.arguments)));
        EXPECT_EQ(answer.status, ReplyStatus::resolved);
        std::lock_guard lock(m_runtime->mutex);
        EXPECT_TRUE(m_runtime->last_thread.starts_with(row.thread_prefix)) << m_runtime->last_thread;
    }
    auto log = send("velmarr_status", json::Value::parse(R"({"sessionId":"s-2"})"));
    const auto answer = receive(log);
    EXPECT_EQ(answer.value.at("sessionId"), "s-2");
    // Nothing else is delivered once the pools have finished.
    m_executor->shutdown();
    EXPECT_EQ(m_main.run_pending(), 0u);
    EXPECT_EQ(log->count(), 1u);
}

TEST_F(AsyncDispatchTest, FailuresAreAnsweredOnMainToo) {
    const struct {
        std::string command;
        Arguments arguments;
        json::Ordered value;
    } cases[] = {
        {"velmarr_status", json::Value::parse("{}"),
         json::Ordered("invalid args `sessionId` for command `velmarr_status`: command velmarr_status missing "
                       "required key sessionId")},
        {"sign_in_account", RawBody{{1}},
         json::Ordered("invalid args `request` for command `sign_in_account`: command sign_in_account expected a "
                       "value for key request but the IPC call used a bytes payload")},
        {"velmarr_usage", json::Value::parse("{}"),
         json::Ordered("Command velmarr_usage failed with an unexpected internal error.")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        const auto answer = receive(send(row.command, row.arguments));
        EXPECT_EQ(answer.status, ReplyStatus::rejected);
        EXPECT_EQ(answer.value, row.value);
    }
}

TEST_F(AsyncDispatchTest, ApplicationHandleTravelsWithTheTask) {
    const auto answer = receive(send("velmarr_open_session_window", json::Value::parse(R"({"sessionId":"s-9"})")));
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_EQ(answer.value, json::Ordered(nullptr));
    const auto events = m_app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "velmarr://conversation");
    EXPECT_EQ(events[0].payload.dump(), R"({"sessionId":"s-9"})");
}

TEST_F(AsyncDispatchTest, MainThreadCommandRunsWhileAnAsynchronousOneWaits) {
    // The scan blocks its worker until the cancel command runs; the cancel
    // command is main-thread, so this finishes only if dispatch did not wait
    // for the scan.
    auto scan = send("scan_local_network", json::Value::object());
    auto cancel = make_call("cancel_local_network_scan", json::Value::object(), m_app);
    m_dispatcher->handle(std::move(cancel.invocation));
    ASSERT_EQ(cancel.log->count(), 1u);
    EXPECT_EQ(cancel.log->answers()[0].status, ReplyStatus::resolved);

    const auto answer = receive(scan);
    EXPECT_EQ(answer.status, ReplyStatus::resolved);
    EXPECT_EQ(answer.value, json::Ordered("scan finished"));
}

TEST_F(AsyncDispatchTest, BytesAreReadAndWrittenOnTheWorker) {
    // The text as the page sends it, read on the worker; the answer written
    // to its text there, so the main queue only passes it on.
    std::string text = R"({"bytes":[)";
    for (int i = 0; i < 1000; ++i) text += std::to_string(i % 256) + (i < 999 ? "," : "");
    text += "]}";
    const auto answer = receive(send("read_artifact_workspace_file", ArgumentText{text}));
    ASSERT_EQ(answer.status, ReplyStatus::resolved) << answer.value.dump();
    EXPECT_TRUE(answer.written);
    EXPECT_EQ(answer.value.dump(), R"({"relativePath":"a.bin","bytes":)" + text.substr(9, text.size() - 10) +
                                       R"(,"size":1000})");

    // Refused bytes answer with the byte list's sentence, from the worker too.
    const auto refused = receive(send("read_artifact_workspace_file", ArgumentText{R"({"bytes":[1,2,-3]})"}));
    EXPECT_EQ(refused.status, ReplyStatus::rejected);
    EXPECT_EQ(refused.value, json::Ordered("invalid args `bytes` for command `read_artifact_workspace_file`: element 2: "
                                           "invalid value: integer out of range, expected an integer from 0 to 255"));
}

TEST_F(AsyncDispatchTest, CallDroppedByAStoppedExecutorIsRejected) {
    m_executor->shutdown();
    auto log = send("velmarr_status", json::Value::parse(R"({"sessionId":"s-1"})"));
    // The refused task, and the call inside it, was destroyed at once.
    const auto answers = log->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, ReplyStatus::rejected);
    EXPECT_EQ(answers[0].value, json::Ordered("Command velmarr_status ended without an answer."));
    EXPECT_EQ(m_main.run_pending(), 0u);
    EXPECT_EQ(log->count(), 1u);
}

}  // namespace async_dispatch_test
}  // namespace talix::dispatcher
