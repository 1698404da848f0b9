// The Velmarr command table through the real dispatcher, as the interface
// calls it: a real runtime (its state store under the memory account lease
// of a real memory command state), the production Ruvek command state over a
// workspace database with account 7 signed in, a private gnome-keyring, and
// an in-memory application handle that records events and windows. JSON in;
// the answered JSON text or error sentence out. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/local_state.h"
#include "ruvek/integration.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/workspace_sign_in.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/runtime.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/commands/worker_fault.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::velmarr::test {

struct Answer {
    bool ok = false;
    std::string text;  // the answer's JSON text, or the error sentence
    friend bool operator==(const Answer&, const Answer&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << (answer.ok ? "ok " : "error ") << answer.text;
}

class VelmarrCommandTable : public memory::commands::test::LocalMemoryState {
protected:
    static void SetUpTestSuite() {
        auto session = talix::test::KeyringSession::start();
        if (session)
            s_keyring = std::move(*session);
        else
            s_keyring_error = session.error();
    }
    static void TearDownTestSuite() { s_keyring.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_keyring) << s_keyring_error;
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        namespace fs = std::filesystem;
        fs::create_directories(m_dir->path() / "home");
        fs::create_directories(m_dir->path() / "bin");
        fs::create_directories(project());
        m_env.set("HOME", (m_dir->path() / "home").string());
        // No coding-agent tool on this computer.
        m_env.set("PATH", (m_dir->path() / "bin").string());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        for (const char* name : {"TALIX_VELMARR_CLAUDE_BIN", "TALIX_VELMARR_CODEX_BIN", "TALIX_GROK_BIN",
                                 "TALIX_DIZIDO_BIN", "NVM_SYMLINK", "LOCALAPPDATA", "TALIX_CODEX_BIN"})
            m_env.unset(name);
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto signed_in = talix::test::sign_in_workspace_account(*database, 7);
        ASSERT_TRUE(signed_in) << signed_in.error();
        activate(7);

        RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = VelmarrRuntime::create(m_root, m_state, std::move(options));
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
        m_states->manage(m_runtime);
        std::shared_ptr<StateStore> store(m_runtime, &m_runtime->state());
        m_states->manage(commands::VelmarrStateAccess::over({m_state, store, m_runtime->paths()}));
        auto ruvek = ruvek::integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(ruvek) << ruvek.error();
        m_states->manage(*ruvek);
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        commands::set_worker_fault({});
        if (m_runtime) m_runtime->prepare_for_shutdown();
        m_executor->shutdown();
    }

    std::filesystem::path project() const { return m_dir->path() / "project"; }

    Answer call_with(const std::string& command, dispatcher::Arguments arguments) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, std::move(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        const json::Value& value = answers[0].value;
        return {ok, !ok && value.is_string() ? value.get<std::string>() : value.dump()};
    }
    Answer call(const std::string& command, std::string_view arguments) {
        auto parsed = json::parse_strict(arguments);
        EXPECT_TRUE(parsed) << arguments;
        return call_with(command, dispatcher::Arguments(parsed ? std::move(*parsed) : json::Value::object()));
    }
    json::Value ok_json(const std::string& command, std::string_view arguments) {
        const Answer answer = call(command, arguments);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? json::Value::parse(answer.text) : json::Value();
    }

    // A new local session with `title`; its id.
    std::string create_session(const std::string& title) {
        const auto made = ok_json("velmarr_create_session", json::Value{{"projectPath", project().string()},
                                                                        {"title", title}}
                                                                .dump());
        return made.is_object() ? made["id"].get<std::string>() : std::string();
    }

    std::string state_file_text() const {
        auto text = files::read_file(m_runtime->paths().state_file);
        return text ? *text : std::string();
    }

    static inline std::unique_ptr<talix::test::KeyringSession> s_keyring;
    static inline std::string s_keyring_error;
    talix::test::ScopedEnv m_env;
    std::shared_ptr<VelmarrRuntime> m_runtime;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

}  // namespace talix::velmarr::test
