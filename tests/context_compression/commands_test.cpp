// The context-compression commands through the real dispatcher: JSON in,
// the answered JSON or error sentence out, the status from a loopback
// stand-in proxy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context_compression/commands.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::context_compression {
namespace commands_test {

struct Answer {
    bool ok = false;
    std::string text;  // the answer's JSON text, keys in the order written
};

class ContextCompressionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << command << " answered off the main thread";
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value.dump()};
    }

    test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(ContextCompressionCommandsTest, TheStatusProbesOnTheBlockingPoolAndTheSetupCommandDoesNot) {
    for (const auto& entry : command_table()) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(entry.parameters.empty());
        EXPECT_EQ(entry.execution, entry.name == "context_compression_status" ? dispatcher::ExecutionKind::blocking_pool
                                                                            : dispatcher::ExecutionKind::main_thread);
    }
    EXPECT_EQ(command_table().size(), 2u);
}

TEST_F(ContextCompressionCommandsTest, TheSetupCommandNamesTheScriptInTheTree) {
    const auto answer = call("context_compression_setup_command");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "\"scripts/context-compression/setup-context-compression.sh\"");
    // Arguments it does not take change nothing.
    EXPECT_EQ(call("context_compression_setup_command", {{"x", 1}}).text, answer.text);

    const auto script = std::filesystem::path(talix::test::in_source_tree(TALIX_SOURCE_DIR)) /
                        "scripts/context-compression/setup-context-compression.sh";
    struct stat info {};
    ASSERT_EQ(::stat(script.c_str(), &info), 0) << script;
    EXPECT_TRUE(info.st_mode & S_IXUSR) << "the script is not executable";
}

TEST_F(ContextCompressionCommandsTest, TheStatusFollowsTheProxyUpAndDown) {
    auto proxy = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
        return request.path == "/health" ? test::HttpResponse{200, {}, "ok"} : test::HttpResponse{404, {}, ""};
    }));
    ASSERT_TRUE(proxy) << proxy.error();
    const std::string base = "http://127.0.0.1:" + std::to_string((*proxy)->port());
    m_env.set(URL_VARIABLE, base + "/");
    m_env.set(ROUTE_VARIABLE, "anthropic");

    auto answer = call("context_compression_status");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"ready":true,"baseUrl":")" + base +
                               R"(/","route":"anthropic","detail":"The context-compression proxy at )" + base +
                               R"( is ready."})");

    (*proxy)->stop();
    m_env.unset(ROUTE_VARIABLE);
    answer = call("context_compression_status");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto value = json::Value::parse(answer.text);
    EXPECT_EQ(value.at("ready"), false);
    EXPECT_EQ(value.at("baseUrl"), base + "/");
    EXPECT_TRUE(value.at("route").is_null());
    EXPECT_TRUE(value.at("detail").get<std::string>().starts_with("The context-compression proxy at " + base +
                                                                  " did not answer: "))
        << answer.text;

    m_env.set(URL_VARIABLE, "http://203.0.113.9:8787");
    answer = call("context_compression_status");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"ready":false,"baseUrl":"http://203.0.113.9:8787","route":null,"detail":"The context-compression )"
              R"(proxy URL 'http://203.0.113.9:8787' does not name this computer: only a proxy on 127.0.0.1, ::1 or )"
              R"(localhost is used."})");
}

// The script checks the same address the core does and agrees with it.
TEST_F(ContextCompressionCommandsTest, TheSetupScriptChecksTheProxyTheCoreWouldUse) {
    auto proxy = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
        return request.path == "/health" ? test::HttpResponse{200, {}, "ok"} : test::HttpResponse{404, {}, ""};
    }));
    ASSERT_TRUE(proxy) << proxy.error();
    const std::string base = "http://127.0.0.1:" + std::to_string((*proxy)->port());
    const std::string script =
        talix::test::in_source_tree(TALIX_SOURCE_DIR) + "/" + context_compression_setup_command();
    const auto check = [&](const std::string& url) {
        return test::run_command({script, "--check"}, std::chrono::seconds(60),
                                 test::environment_with({{URL_VARIABLE, url}, {ROUTE_VARIABLE, std::nullopt}}));
    };

    auto ran = check(base + "//");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->output;
    EXPECT_NE(ran->output.find("The context-compression proxy at " + base + " is ready."), std::string::npos)
        << ran->output;
    EXPECT_EQ((*proxy)->request_count(), 1u);

    (*proxy)->stop();
    ran = check(base);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;

    const std::string outside = "http://203.0.113.9:8787";
    ran = check(outside);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_EQ(ran->output, check_loopback_url(outside).error() + "\n");
}

}  // namespace commands_test
}  // namespace talix::context_compression
