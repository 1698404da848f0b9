// The Velmarr thread commands through the real dispatcher, over a real
// memory command state (SQLite ledgers, its locks and validator) and a real
// state store in a temporary workspace: JSON in, the answered JSON text or
// error sentence out, and the state file on disk. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/local_state.h"
#include "support/scoped_env.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/state/startup.h"

namespace talix::velmarr::test {

struct Answer {
    bool ok = false;
    std::string text;  // the answer's JSON text as written, or the error sentence
};

class VelmarrCommands : public memory::commands::test::LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        m_paths = StatePaths::under_workspace(m_root);
        auto store = start_state_store(m_paths, StartupRepair{});
        ASSERT_TRUE(store) << store.error();
        m_store = std::shared_ptr<StateStore>(std::move(*store));
        m_access = commands::VelmarrStateAccess::over({m_state, m_store, m_paths},
                                                      [this](std::string_view id) { return id == m_running; });
        m_states->manage(m_access);
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    Answer call(const std::string& command, const std::string& arguments) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command,
                                                                json::Value::parse(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        return {ok, ok || !answers[0].value.is_string() ? answers[0].value.dump() : answers[0].value.get<std::string>()};
    }
    json::Value ok_json(const std::string& command, const std::string& arguments) {
        const Answer answer = call(command, arguments);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? json::Value::parse(answer.text) : json::Value();
    }

    std::string state_file_text() const {
        std::ifstream in(m_paths.state_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    VelmarrStore on_disk() const { return read_store_text(state_file_text()).value(); }

    // Changes the store directly, as the runtime would, and writes it.
    template <class F>
    void seed(F&& change) {
        auto done = m_store->with_locked([&](VelmarrStore& store) -> Result<void> {
            change(store);
            return persist_store(m_paths.state_file, store);
        });
        ASSERT_TRUE(done) << done.error();
    }

    // A project folder in the temporary directory.
    std::filesystem::path project(const std::string& name) {
        const auto path = m_dir->path() / name;
        std::filesystem::create_directories(path);
        return std::filesystem::canonical(path);
    }

    // Creates a local thread and gives its id.
    std::string create_local(const std::string& name, const std::string& title_json = "null") {
        const auto created = ok_json("velmarr_create_session",
                                     R"({"projectPath":)" + json::Value(project(name).string()).dump() +
                                         R"(,"title":)" + title_json + "}");
        return created.is_object() ? created["id"].get<std::string>() : std::string();
    }

    StatePaths m_paths;
    std::shared_ptr<StateStore> m_store;
    std::shared_ptr<commands::VelmarrStateAccess> m_access;
    talix::test::ScopedEnv m_env;
    std::string m_running;  // the session the stand-in runtime reports running
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::velmarr::test
