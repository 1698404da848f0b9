// The phone-link commands as the interface calls them: the one command table
// of the phone link in the real dispatcher, over a real workspace with the
// installation identity, in a network of the test's own (see the listener
// fixture). Answers are JSON values or the refusal's sentence.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "listener_fixture.h"
#include "ondova/commands/command_table.h"
#include "storage/sqlite.h"

namespace talix::ondova::communications::testing {

struct Answer {
    bool ok = false;
    json::Value value;
    std::string error() const { return ok || !value.is_string() ? std::string() : value.get<std::string>(); }
};

class LinkCommandsTest : public listener::testing::ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
        ListenerFixture::TearDown();
    }

    Answer call(const std::string& command, const json::Value& args = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }

    storage::Connection db() {
        auto opened = workspace::open_database(m_root);
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*opened);
    }

    void exec(const std::string& sql) {
        auto connection = db();
        auto done = connection.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::int64_t count(const std::string& sql) {
        auto connection = db();
        auto found = connection.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(found) << sql;
        return found && *found ? **found : -1;
    }

    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 2}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::ondova::communications::testing
