// Velmarr's back-end commands through the real dispatcher, as the interface
// calls them: a workspace initialised in a temporary folder, a private
// gnome-keyring on its own bus, account 7 signed in, the production Ruvek
// command state registered, and stand-in tools (shell scripts answering as
// the tools do) under a private home folder and search path.
#include "velmarr/backends/commands/commands.h"
#include "velmarr/commands/command_table.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "base/files.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/build_tree.h"
#include "support/workspace_sign_in.h"
#include "teams/model_catalog.h"
#include "velmarr/backends/models.h"
#include "velmarr/probes.h"
#include "velmarr/runtime.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::velmarr::backends {
namespace commands_test {

namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    json::Value value;  // the answered JSON, or the error sentence as a string
    std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class VelmarrBackendCommands : public talix::test::KeyringSuite {
protected:

    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("velmarr-backend-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        fs::create_directories(home());
        fs::create_directories(bin());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        m_env.set("HOME", home().string());
        m_env.set("PATH", bin().string());
        for (const char* name : {"TALIX_VELMARR_CLAUDE_BIN", "TALIX_VELMARR_CODEX_BIN", "TALIX_GROK_BIN",
                                 "TALIX_DIZIDO_BIN", "NVM_SYMLINK", "LOCALAPPDATA", "TALIX_CODEX_BIN"}) {
            m_env.unset(name);
        }
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in(7);

        auto ruvek = ruvek::integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(ruvek) << ruvek.error();
        m_states->manage(*ruvek);
        // The runtime keeps the probe and usage caches the commands fill.
        auto runtime = VelmarrRuntime::create(m_root, nullptr, RuntimeOptions{});
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
        m_states->manage(m_runtime);
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override { m_executor->shutdown(); }

    fs::path home() const { return m_dir->path() / "home"; }
    fs::path bin() const { return m_dir->path() / "bin"; }

    Answer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        auto value = json::parse_strict(answers[0].value.dump());
        return {answers[0].status == dispatcher::ReplyStatus::resolved, value ? *value : json::Value()};
    }

    storage::Connection db() {
        auto db = workspace::open_database(m_root);
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }
    std::optional<std::string> stored_policy(const std::string& account_ref) {
        auto database = db();
        if (auto created = execution_policy::schema(database); !created) return "<" + created.error() + ">";
        auto value = database.query_one("SELECT policy_json FROM velmarr_execution_policy WHERE account_ref = ?1",
                                    [](const storage::Statement& r) { return r.column_optional_text(0); },
                                    account_ref);
        if (!value) return "<" + value.error() + ">";
        return *value ? **value : std::nullopt;
    }

    void sign_in(std::int64_t account_id) {
        auto database = db();
        auto signed_in = talix::test::sign_in_workspace_account(database, account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    void sign_out() {
        auto database = db();
        auto state = database.execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'");
        ASSERT_TRUE(state) << state.error();
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(database);
        ASSERT_TRUE(synced) << synced.error();
    }

    // An executable shell script that records its arguments next to itself.
    std::string tool(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\nprintf '%s ' \"$@\" > \"$0.args.tmp\"\n/bin/mv \"$0.args.tmp\" \"$0.args\"\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }


    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_dir;
    fs::path m_root;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
    std::shared_ptr<VelmarrRuntime> m_runtime;
};

TEST_F(VelmarrBackendCommands, EveryCommandRunsOffTheMainThread) {
    // Each reads the account database, starts probe children or reaches
    // other computers.
    const std::vector<std::string> off_main = {
        "read_velmarr_execution_policy", "save_velmarr_execution_policy", "velmarr_connect_runtime",
        "velmarr_runtime_hosts", "velmarr_models", "velmarr_native_runtime_options", "velmarr_usage",
        "velmarr_set_model_policy", "velmarr_execution_selection", "set_velmarr_execution_selection",
        "velmarr_set_model", "velmarr_native_skills", "velmarr_update_native_skill",
        "velmarr_set_native_skill_enabled", "velmarr_native_turn"};
    const auto table = commands::command_table();
    for (const auto& name : off_main) {
        SCOPED_TRACE(name);
        const auto entry = std::ranges::find(table, name, &dispatcher::CommandSpec::name);
        ASSERT_NE(entry, table.end());
        EXPECT_EQ(entry->execution, dispatcher::ExecutionKind::blocking_pool);
    }
}

TEST_F(VelmarrBackendCommands, PolicyReadsDefaultsThenWhatWasSaved) {
    const auto first = call("read_velmarr_execution_policy");
    ASSERT_TRUE(first.ok) << first.text();
    EXPECT_EQ(first.value.dump(), R"({"access":"full","dispatchEnabled":true,"excludedSources":[],"memoryTest":false})");
    // Key order as written: the answer's own text.
    const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "read_velmarr_execution_policy",
                                                            json::Value::object(), m_app);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value.dump(),
              R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[]})");
    EXPECT_EQ(stored_policy("account.7"), std::nullopt) << "a read stores nothing";

    // The array form, with a source holding ".." kept as written.
    const auto saved = call("save_velmarr_execution_policy",
                            json::parse_strict(R"({"policy":[false,"read-only",true,["/srv/a/../b","/srv/c"]]})").value());
    ASSERT_TRUE(saved.ok) << saved.text();
    EXPECT_EQ(stored_policy("account.7"),
              R"({"dispatchEnabled":false,"access":"read-only","memoryTest":true,"excludedSources":["/srv/a/../b","/srv/c"]})");
    const auto again = call("read_velmarr_execution_policy");
    ASSERT_TRUE(again.ok) << again.text();
    EXPECT_EQ(again.value, saved.value);

    // Another account sees its own defaults.
    sign_in(8);
    EXPECT_EQ(call("read_velmarr_execution_policy").value, first.value);
}

TEST_F(VelmarrBackendCommands, PolicySaveRefusalsStoreNothing) {
    std::string sixty_five = "[";
    for (int i = 0; i < 65; ++i) sixty_five += (i ? ",\"/s/" : "\"/s/") + std::to_string(i) + "\"";
    sixty_five += "]";
    struct Case {
        std::string policy;
        std::string expected;  // the sentence, or a piece of the reader's message
    };
    const std::string invalid = "Invalid Velmarr permission policy.";
    const std::string absolute = "Excluded sources must be absolute folder paths.";
    const std::vector<Case> cases = {
        {R"({"dispatchEnabled":true,"access":"Full","memoryTest":false,"excludedSources":[]})", invalid},
        {R"({"dispatchEnabled":true,"access":"read_only","memoryTest":false,"excludedSources":[]})", invalid},
        {R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":)" + sixty_five + "}", invalid},
        {R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":["/"]})", absolute},
        {R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":["/a","srv"]})", absolute},
        {R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[],"x":1})", "policy"},
        {R"({"dispatchEnabled":true,"access":"full","excludedSources":[]})", "memoryTest"},
        {R"([true,"full",false])", "4 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        const auto answer = call("save_velmarr_execution_policy", {{"policy", json::parse_strict(c.policy).value()}});
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text().find(c.expected), std::string::npos) << answer.text();
        if (c.expected == invalid || c.expected == absolute) EXPECT_EQ(answer.text(), c.expected);
    }
    EXPECT_EQ(stored_policy("account.7"), std::nullopt);

    // Sixty-four absolute sources are accepted.
    std::string sixty_four = sixty_five.substr(0, sixty_five.rfind(',')) + "]";
    const auto full = call("save_velmarr_execution_policy",
                           {{"policy", json::parse_strict(R"({"dispatchEnabled":true,"access":"workspace",)"
                                                          R"("memoryTest":false,"excludedSources":)" +
                                                          sixty_four + "}")
                                           .value()}});
    EXPECT_TRUE(full.ok) << full.text();
}

TEST_F(VelmarrBackendCommands, PolicyNeedsASignedInAccountAndAReadableRow) {
    const json::Value policy = json::parse_strict(
                                   R"({"policy":{"dispatchEnabled":true,"access":"full","memoryTest":true,"excludedSources":[]}})")
                                   .value();
    sign_out();
    for (const char* command : {"read_velmarr_execution_policy", "save_velmarr_execution_policy"}) {
        SCOPED_TRACE(command);
        const auto answer = call(command, policy);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text(), accounts::authority::NO_ACTIVE_ACCOUNT);
    }
    EXPECT_EQ(stored_policy("account.7"), std::nullopt);

    // A stored row the strict reader refuses fails reads until a save
    // replaces it.
    sign_in(7);
    auto database = db();
    ASSERT_TRUE(execution_policy::schema(database));
    ASSERT_TRUE(database.execute(
        "INSERT INTO velmarr_execution_policy VALUES('account.7', "
        "'{\"dispatchEnabled\":true,\"access\":\"full\",\"memoryTest\":false,\"excludedSources\":[],\"extra\":0}')"));
    const auto junk = call("read_velmarr_execution_policy");
    EXPECT_FALSE(junk.ok);
    EXPECT_EQ(junk.text(), "Invalid Velmarr permission settings.");
    ASSERT_TRUE(call("save_velmarr_execution_policy", policy).ok);
    const auto repaired = call("read_velmarr_execution_policy");
    ASSERT_TRUE(repaired.ok) << repaired.text();
    EXPECT_EQ(repaired.value, policy["policy"]);
}

TEST_F(VelmarrBackendCommands, ConnectStartsTheToolsOwnSignInAndAsksForARecheck) {
    for (const char* refused : {"dizido", "Codex", "", "claude"}) {
        SCOPED_TRACE(refused);
        const auto answer = call("velmarr_connect_runtime", {{"runtimeId", refused}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text(), "Velmarr runtime is not supported.");
    }
    const auto missing = call("velmarr_connect_runtime", {{"runtimeId", "codex"}});
    EXPECT_EQ(missing.text(), "Codex is not installed or is not discoverable. Install it, then use Recheck.");
    EXPECT_TRUE(m_app->events().empty());

    // The stand-in keeps running until the test lets it go: the command
    // answers while the sign-in is still open.
    const fs::path release = m_dir->path() / "release";
    const std::string codex = tool(bin() / "codex",
                                   "i=0; while [ ! -e '" + release.string() +
                                       "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done");
    const auto connected = call("velmarr_connect_runtime", {{"runtimeId", "codex"}});
    ASSERT_TRUE(connected.ok) << connected.text();
    EXPECT_TRUE(connected.value.is_null());
    const auto events = m_app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "velmarr://execution-availability");
    ASSERT_TRUE(events[0].payload.is_object());
    EXPECT_EQ(events[0].payload.size(), 1u);
    EXPECT_TRUE(events[0].payload["at"].is_number_unsigned());
    EXPECT_FALSE(fs::exists(release));

    // What the tool was started with.
    Result<std::string> args = fail("<not started>");
    for (int i = 0; i < 400 && !args; ++i) {
        args = files::read_file(codex + ".args");
        if (!args) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(args ? *args : args.error(), "login --device-auth ");
    std::ofstream(release) << "go";
}

TEST_F(VelmarrBackendCommands, ConnectMakesTheNextProbeAskTheToolAgain) {
    tool(bin() / "codex", "exit 1");
    EXPECT_FALSE(runtime_available_for_target(*m_runtime, RuntimeKind::Codex));
    tool(bin() / "codex", "exit 0");  // signed in by the time the user comes back
    EXPECT_FALSE(runtime_available_for_target(*m_runtime, RuntimeKind::Codex)) << "the probe of a moment ago";
    const auto connected = call("velmarr_connect_runtime", {{"runtimeId", "codex"}});
    ASSERT_TRUE(connected.ok) << connected.text();
    EXPECT_TRUE(runtime_available_for_target(*m_runtime, RuntimeKind::Codex));
}

TEST_F(VelmarrBackendCommands, HostsWithoutMachinesAnswerThisComputerOnly) {
    const auto answer = call("velmarr_runtime_hosts");
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_TRUE(answer.value.is_array());
    ASSERT_EQ(answer.value.size(), 1u);
    const auto& local = answer.value[0];
    EXPECT_FALSE(local.contains("sshHost"));
    EXPECT_EQ(local["id"], "local");
    EXPECT_EQ(local["detail"], "Runtimes installed on the PC running TALIX OS.");
    ASSERT_EQ(local["connections"].size(), 4u);
    for (const auto& connection : local["connections"]) {
        SCOPED_TRACE(connection.dump());
        EXPECT_EQ(connection["state"], "not-installed");
    }

    // A signed-in Grok CLI here, and a machine whose address is an option.
    tool(bin() / "grok", "echo 'Available models: grok-4.5'");
    const auto hosts = call("velmarr_runtime_hosts",
                            json::parse_strict(R"({"machines":[{"id":"m1","label":"Box","sshHost":"-oProxyCommand=x"}],)"
                                               R"("force":null})")
                                .value());
    ASSERT_TRUE(hosts.ok) << hosts.text();
    ASSERT_EQ(hosts.value.size(), 2u);
    EXPECT_EQ(hosts.value[0]["connections"][2]["state"], "ready");
    EXPECT_EQ(hosts.value[0]["connections"][2]["availableModelIds"], json::parse_strict(R"(["grok-4.5"])").value());
    EXPECT_EQ(hosts.value[1].dump(),
              R"({"connections":[],"detail":"The computer address cannot begin with an SSH option.","id":"m1",)"
              R"("label":"Box","local":false,"reachable":false,"sshHost":"-oProxyCommand=x"})");

    const auto bad = call("velmarr_runtime_hosts", {{"machines", json::parse_strict(R"([{"id":"m1"}])").value()}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.text().find("label"), std::string::npos) << bad.text();
}

TEST_F(VelmarrBackendCommands, ModelsWithoutDiscoveryAreTheNineBuiltIns) {
    const auto answer = call("velmarr_models");
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_EQ(answer.value.size(), 9u);
    EXPECT_EQ(answer.value[0].dump(),
              R"({"id":"claude-fable-5","label":"Fable 5.1","role":"orchestration · judgment","runtime":"claude-code"})");

    // A Codex catalog recorded just now adds its new models once.
    record_discovered_codex_models({{"gpt-5.6-ziz", "dup"}, {"gpt-next", "Next"}, {"gpt-next", "Again"}});
    const auto discovered = call("velmarr_models");
    ASSERT_EQ(discovered.value.size(), 10u);
    EXPECT_EQ(discovered.value[9].dump(),
              R"({"id":"gpt-next","label":"Next","role":"discovered; suitability unverified","runtime":"codex"})");
    record_discovered_codex_models({}, std::chrono::steady_clock::now() - std::chrono::hours(1));
}

TEST_F(VelmarrBackendCommands, ModelsAskTheInstalledCodexAtMostEveryTenMinutes) {
    const fs::path log = m_dir->path() / "app-server.log";
    m_env.set("TALIX_CODEX_BIN", talix::test::in_source_tree("tests/teams/codex_app_server_standin.py"));
    m_env.set("TEAMS_STANDIN_LOG", log.string());
    m_env.set("TEAMS_STANDIN_CHILD", (m_dir->path() / "child.pid").string());
    fs::create_symlink("/usr/bin/python3", bin() / "python3");  // the stand-in's interpreter on the private PATH
    const auto requests = [&] {
        std::ifstream in(log);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    };
    const auto stale = [] { record_discovered_codex_models({}, std::chrono::steady_clock::now() - std::chrono::hours(1)); };
    stale();

    // A listing that fails leaves the built-in nine, and the next call asks
    // again.
    m_env.set("TEAMS_STANDIN_MODE", "no_list");
    EXPECT_EQ(call("velmarr_models").value.size(), 9u);
    const std::size_t after_failure = requests();
    EXPECT_GT(after_failure, 0u);
    EXPECT_EQ(call("velmarr_models").value.size(), 9u);
    EXPECT_GT(requests(), after_failure);

    // A listing is recorded: its new models follow the nine, and calls in
    // the next ten minutes do not start the server again.
    m_env.set("TEAMS_STANDIN_MODE", "pages");
    const auto listed = call("velmarr_models");
    ASSERT_TRUE(listed.ok) << listed.text();
    ASSERT_EQ(listed.value.size(), 11u);
    EXPECT_EQ(listed.value[9].dump(),
              R"({"id":"gpt-5","label":"GPT-5","role":"discovered; suitability unverified","runtime":"codex"})");
    EXPECT_EQ(listed.value[10]["id"], "o3");
    const std::size_t after_listing = requests();
    EXPECT_EQ(call("velmarr_models").value.size(), 11u);
    EXPECT_EQ(requests(), after_listing);

    // Ten minutes on, the catalog is asked again.
    record_discovered_codex_models({{"gpt-5", "GPT-5"}}, std::chrono::steady_clock::now() - std::chrono::seconds(600));
    EXPECT_EQ(call("velmarr_models").value.size(), 11u);
    EXPECT_GT(requests(), after_listing);
    stale();
    for (int i = 0; i < 3000 && teams::running_probe_readers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(teams::running_probe_readers(), 0);
}

TEST_F(VelmarrBackendCommands, RuntimeOptionsListTheProviderThenTheFourTools) {
    tool(bin() / "claude", "exit 0");  // installed and signed in
    tool(bin() / "codex", "exit 1");   // installed, signed out
    const auto answer = call("velmarr_native_runtime_options");
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_EQ(answer.value.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"provider", "not-configured"},
                                                                       {"claude-code", "ready"},
                                                                       {"codex", "sign-in-required"},
                                                                       {"grok-cli", "not-installed"},
                                                                       {"dizido", "not-installed"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(answer.value[i]["id"], expected[i].first);
        EXPECT_EQ(answer.value[i]["state"], expected[i].second);
    }
    EXPECT_EQ(answer.value[0]["installed"], false);
    EXPECT_EQ(answer.value[0]["detail"],
              "Velmarr needs a connected AI provider. Open Settings to connect and verify one.");
    EXPECT_EQ(answer.value[1]["detail"], "Velmarr can run on Claude Code with the same identity and memory.");

    sign_out();
    const auto signed_out = call("velmarr_native_runtime_options");
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.text(), accounts::authority::NO_ACTIVE_ACCOUNT);
}

TEST_F(VelmarrBackendCommands, UsageWithoutToolsOrReportIsEmpty) {
    ModelUsage earlier;
    earlier.runtime = "codex";
    cache_usage(*m_runtime, {earlier});
    const auto answer = call("velmarr_usage");
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.value.dump(), "[]");
    // The empty answer replaces what routing reads.
    const auto cached = cached_usage(*m_runtime);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->rows.empty());
    EXPECT_GT(cached->captured_at_ms, 0u);
}

}  // namespace commands_test
}  // namespace talix::velmarr::backends
