// Velmarr's commands that work with the running runtime (model change,
// native skills, native turns) through the real dispatcher, as the
// interface calls them: a workspace with account 7 signed in (private
// keyring), the real memory command state and its account lease, the real
// Ruvek command state, a real Velmarr runtime over the workspace (its own
// state store, seeded skill catalog, resource governor and run table), and
// stand-in coding-agent tools on a private search path that answer the
// sign-in probes and print the tools' output shapes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "base/files.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/local_state.h"
#include "ruvek/integration.h"
#include "ruvek/runtime/scripted_provider.h"
#include "keyring/credential_store.h"
#include "support/keyring_session.h"
#include "support/llama_server.h"
#include "support/scoped_env.h"
#include "support/workspace_sign_in.h"
#include "velmarr/backends/commands/commands.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/backends/commands/model_switch.h"
#include "velmarr/backends/native_skills.h"
#include "velmarr/probes.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/governor.h"
#include "velmarr/runtime.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/persistence.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::velmarr {
namespace runtime_commands_test {

namespace fs = std::filesystem;

// Whether the process has ended (a zombie waiting for its reaper counts as
// ended); waits a bounded while for the end to be seen.
bool process_ended(pid_t pid) { return test::wait_until_gone(pid); }

class VelmarrModelAndSkillCommands : public memory::commands::test::LocalMemoryState {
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
        fs::create_directories(bin());
        fs::create_directories(m_dir->path() / "home");
        fs::create_directories(project());
        m_env.set("HOME", (m_dir->path() / "home").string());
        m_env.set("PATH", bin().string());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        for (const char* name : {"TALIX_VELMARR_CLAUDE_BIN", "TALIX_VELMARR_CODEX_BIN", "TALIX_GROK_BIN",
                                 "TALIX_DIZIDO_BIN", "NVM_SYMLINK", "LOCALAPPDATA"})
            m_env.unset(name);

        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in_workspace(7);
        activate(7);

        VelmarrStore store = VelmarrStore::fresh();
        struct Row {
            std::string id, status, owner, folder;
            std::optional<std::string> pending;
        };
        const std::vector<Row> rows{{"ses-idle", "idle", "account.7", project().string(), {}},
                                               {"ses-resting", "resting", "account.7", project().string(), {}},
                                               {"ses-working", "working", "account.7", project().string(), {}},
                                               {"ses-switching", "switching", "account.7", project().string(),
                                                "gpt-5.6-ziz"},
                                               {"ses-gone", "idle", "account.7", (m_dir->path() / "gone").string(), {}},
                                               {"ses-other", "idle", "account.8", project().string(), {}}};
        for (const Row& row : rows) {
            SessionRecord record;
            record.owner_account_ref = row.owner;
            record.session.id = row.id;
            record.session.title = row.id;
            record.session.project_path = row.folder;
            record.session.runtime = "claude-code";
            record.session.model_id = "claude-fable-5";
            record.session.pending_model_id = row.pending;
            record.session.status = row.status;
            store.sessions.emplace(row.id, record);
        }
        const StatePaths paths = StatePaths::under_workspace(m_root);
        fs::create_directories(paths.state_dir);
        ASSERT_TRUE(persist_store(paths.state_file, store));

        RuntimeOptions options;
        options.governor = std::make_shared<ResourceGovernor>([this] { return m_capacity; });
        options.consent = [this]() -> Result<bool> { return m_acknowledged->load(); };
        auto runtime = VelmarrRuntime::create(m_root, m_state, std::move(options));
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
        // Start-up settles what a restart cut off; the statuses under test
        // are set on the running runtime's store.
        ASSERT_TRUE(m_runtime->state().with_locked([&](VelmarrStore& s) {
            for (const Row& row : rows) {
                s.sessions.at(row.id).session.status = row.status;
                s.sessions.at(row.id).session.pending_model_id = row.pending;
            }
        }));
        ASSERT_TRUE(m_runtime->persist());
        std::shared_ptr<StateStore> shared_store(m_runtime, &m_runtime->state());
        m_states->manage(commands::VelmarrStateAccess::over({m_state, shared_store, m_runtime->paths()}));
        m_states->manage(m_runtime);
        auto ruvek = ruvek::integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(ruvek) << ruvek.error();
        m_states->manage(*ruvek);
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
    }

    fs::path bin() const { return m_dir->path() / "bin"; }
    fs::path project() const { return m_dir->path() / "project"; }

    void sign_in_workspace(std::int64_t account_id) {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto signed_in = talix::test::sign_in_workspace_account(*database, account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    // A stand-in tool whose every call exits with `status`.
    void tool(const std::string& name, int status) {
        const fs::path path = bin() / name;
        std::ofstream(path) << "#!/bin/sh\nexit " << status << "\n";
        ::chmod(path.c_str(), 0755);
    }

    std::pair<bool, std::string> call(const std::string& name, const json::Value& args) {
        auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, name, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        const bool ok = answers[0].status == dispatcher::ReplyStatus::resolved;
        const json::Value& value = answers[0].value;
        return {ok, value.is_string() ? value.get<std::string>() : value.dump()};
    }

    // A stand-in tool: signed in for its status command, `body` for a run.
    fs::path runner(const std::string& name, const std::string& body) {
        const fs::path path = bin() / name;
        std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in login|auth) exit 0;; esac\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // The conversation events, each as {"type", "delta" or "message"} text.
    std::vector<std::string> conversation(std::size_t from = 0) {
        std::vector<std::string> out;
        const auto events = m_app->events();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].name != "velmarr://conversation") continue;
            const auto& e = events[i].payload;
            EXPECT_EQ(e["conversationId"], "conv-1");
            std::string line = e["type"].get<std::string>();
            if (e.contains("delta")) line += " " + e["delta"].get<std::string>();
            if (e.contains("message")) line += ": " + e["message"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }

    static json::Value messages(const std::string& last) {
        return json::Value::parse(R"([{"role":"user","content":"first question"},["assistant","first answer"],)"
                                  R"({"role":"system","content":"ignored"},{"role":"user","content":)" +
                                  json::Value(last).dump() + "}]");
    }

    VelmarrStore stored() {
        auto text = files::read_file(m_runtime->paths().state_file);
        if (!text) throw std::runtime_error(text.error());
        auto loaded = read_store_text(*text);
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::move(*loaded);
    }

    static inline std::unique_ptr<talix::test::KeyringSession> s_keyring;
    static inline std::string s_keyring_error;
    talix::test::ScopedEnv m_env;
    SystemCapacity m_capacity{};
    std::shared_ptr<std::atomic<bool>> m_acknowledged = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<VelmarrRuntime> m_runtime;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(VelmarrModelAndSkillCommands, TheAccountsModelChangesAtOnceWhenItsRuntimeIsReady) {
    tool("codex", 0);   // signed in
    tool("claude", 1);  // installed, signed out
    const auto changed = call("velmarr_set_model", {{"modelId", "gpt-5.6-ziz"}});
    ASSERT_TRUE(changed.first) << changed.second;
    EXPECT_EQ(changed.second, "null");
    EXPECT_EQ(account_model(stored(), "account.7").active_model_id, "gpt-5.6-ziz");
    EXPECT_EQ(stored().sessions.at("ses-idle").session.model_id, "claude-fable-5") << "no session follows it";

    // The model it already has needs no ready runtime.
    tool("codex", 1);
    forget_runtime_probe(*m_runtime, RuntimeKind::Codex);
    EXPECT_EQ(call("velmarr_set_model", {{"modelId", "gpt-5.6-ziz"}}), std::pair(true, std::string("null")));
    EXPECT_EQ(call("velmarr_set_model", {{"sessionId", "ses-idle"}, {"modelId", "claude-fable-5"}}),
              std::pair(true, std::string("null")));

    // A change that raced a pending one is refused at the second look.
    ASSERT_TRUE(m_runtime->state().with_locked(
        [](VelmarrStore& s) { account_model_mut(s, "account.7").pending_model_id = "claude-haiku-4-5"; }));
    tool("claude", 0);
    forget_runtime_probe(*m_runtime, RuntimeKind::ClaudeCode);
    EXPECT_EQ(call("velmarr_set_model", {{"modelId", "claude-opus-5"}}),
              std::pair(false, std::string("velmarr_authority_changed: active account no longer owns this Velmarr "
                                           "operation")));
    EXPECT_EQ(account_model(stored(), "account.7").active_model_id, "gpt-5.6-ziz");
}

TEST_F(VelmarrModelAndSkillCommands, RefusedModelChangesLeaveTheStoreAsItWas) {
    tool("claude", 0);
    tool("codex", 1);  // installed, signed out; Grok CLI not installed
    const VelmarrStore before = stored();
    struct Case {
        std::string name;
        json::Value args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unknown model", {{"modelId", "gpt-unknown"}}, "Velmarr model is not supported."},
        {"catalog id in capitals", {{"modelId", "GPT-5.6-ZIZ"}}, "Velmarr model is not supported."},
        {"a prefix of a catalog id", {{"modelId", "claude-opus"}}, "Velmarr model is not supported."},
        {"signed-out runtime", {{"modelId", "gpt-5.6-luna"}}, "Codex is offline or not ready on this computer."},
        {"missing runtime", {{"modelId", "grok-4.6"}}, "Grok CLI is offline or not ready on this computer."},
        {"working session", {{"sessionId", "ses-working"}, {"modelId", "claude-opus-5"}},
         std::string(SWITCH_AFTER_TURN)},
        {"switching session", {{"sessionId", "ses-switching"}, {"modelId", "claude-opus-5"}},
         std::string(ALREADY_SWITCHING)},
        {"another account's session", {{"sessionId", "ses-other"}, {"modelId", "claude-opus-5"}},
         std::string(SESSION_NOT_FOUND)},
        {"no such session", {{"sessionId", "ses-none"}, {"modelId", "claude-opus-5"}}, std::string(SESSION_NOT_FOUND)},
        {"project folder gone", {{"sessionId", "ses-gone"}, {"modelId", "claude-opus-5"}},
         "Velmarr project path does not exist: " + (m_dir->path() / "gone").string()},
        {"session on a signed-out runtime", {{"sessionId", "ses-idle"}, {"modelId", "gpt-5.6-ziz"}},
         "Codex is offline or not ready on this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("velmarr_set_model", c.args), std::pair(false, c.expected));
    }
    EXPECT_EQ(stored(), before);

    // Under pressure nothing else is looked at, not even the model.
    m_capacity.commit_available = 0;
    m_capacity.disk_available = 0;
    const auto pressed = call("velmarr_set_model", {{"modelId", "gpt-unknown"}});
    EXPECT_FALSE(pressed.first);
    EXPECT_TRUE(pressed.second.starts_with("resource_pressure:")) << pressed.second;
    EXPECT_GT(pressed.second.size(), std::string_view("resource_pressure:").size());
    EXPECT_EQ(stored(), before);
}

TEST_F(VelmarrModelAndSkillCommands, SkillsAreListedEditedAgainstTheirHashAndSwitched) {
    tool("codex", 0);
    tool("claude", 1);
    const auto listed = call("velmarr_native_skills", json::Value::object());
    ASSERT_TRUE(listed.first) << listed.second;
    const json::Value skills = json::Value::parse(listed.second);
    ASSERT_EQ(skills.size(), native_skills::definitions().size());
    for (std::size_t i = 0; i < skills.size(); ++i) {
        const auto& skill = skills[i];
        SCOPED_TRACE(skill["id"].get<std::string>());
        EXPECT_EQ(skill["id"], native_skills::definitions()[i].id);
        EXPECT_EQ(skill["enabled"], skill["id"] != "brevity");
        const auto on_disk = files::read_file(skill["doctrinePath"].get<std::string>());
        ASSERT_TRUE(on_disk) << on_disk.error();
        EXPECT_EQ(skill["markdown"], *on_disk);
        EXPECT_EQ(skill["doctrineHash"], doctrine_hash(*on_disk));
        EXPECT_EQ(skill["connectedRuntimes"].dump(), R"(["codex"])");
    }
    const json::Value& audit = skills[0];
    const std::string id = audit["id"];
    const std::string hash = audit["doctrineHash"];
    const std::string path = audit["doctrinePath"];
    const std::string stale =
        "This doctrine changed after the editor loaded it. Refresh Skills, review the latest doctrine, and apply "
        "your edit again.";
    std::string upper_hash = hash;
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string name;
        std::string skill, markdown, base;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {"blank doctrine", id, " \n\t", hash, "The doctrine cannot be empty."},
        {"one byte over 256 KB", id, std::string(262145, 'x'), hash, "The doctrine cannot exceed 256 KB."},
        {"stale hash", id, "# New", std::string(64, '0'), stale},
        {"hash in capitals", id, "# New", upper_hash, stale},
        {"unknown skill", "no-such-skill", "# New", hash, "The requested native skill is not editable."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("velmarr_update_native_skill", {{"skillId", c.skill}, {"markdown", c.markdown}, {"baseHash", c.base}}),
                  std::pair(false, c.expected));
    }
    EXPECT_EQ(files::read_file(path).value(), audit["markdown"]);

    // Exactly 256 KB against the loaded hash replaces the file; the old hash
    // is stale from then on.
    const std::string doctrine = "# Edited\n" + std::string(262144 - 9, 'y');
    const auto edited =
        call("velmarr_update_native_skill", {{"skillId", id}, {"markdown", doctrine}, {"baseHash", hash}});
    ASSERT_TRUE(edited.first) << edited.second;
    EXPECT_EQ(json::Value::parse(edited.second)["doctrineHash"], doctrine_hash(doctrine));
    EXPECT_EQ(files::read_file(path).value(), doctrine);
    EXPECT_EQ(call("velmarr_update_native_skill", {{"skillId", id}, {"markdown", "# Again"}, {"baseHash", hash}}),
              std::pair(false, stale));

    // Switching is stored for the account and shows in the answer.
    const auto on = call("velmarr_set_native_skill_enabled", {{"skillId", " brevity "}, {"enabled", true}});
    ASSERT_TRUE(on.first) << on.second;
    EXPECT_EQ(json::Value::parse(on.second)["enabled"], true);
    EXPECT_EQ(account_skill(stored(), "account.7").enabled_skills.at("brevity"), true);
    const auto off = call("velmarr_set_native_skill_enabled", {{"skillId", "delegate"}, {"enabled", false}});
    ASSERT_TRUE(off.first) << off.second;
    EXPECT_EQ(json::Value::parse(off.second)["enabled"], false);
    EXPECT_FALSE(account_skill(stored(), "account.7").delegate_enabled);
    EXPECT_EQ(call("velmarr_set_native_skill_enabled", {{"skillId", "Brevity"}, {"enabled", true}}),
              std::pair(false, std::string("The requested native skill is not installed.")));
}

TEST_F(VelmarrModelAndSkillCommands, NativeTurnRefusalsComeBeforeAnyEvent) {
    const std::string images = "Screen and camera images currently require a connected Codex or Claude Code route.";
    const json::Value image = json::Value::parse(R"({"source":"screen","dataUrl":"data:image/jpeg;base64,/9j/"})");
    struct Case {
        std::string name;
        json::Value args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"blank conversation", {{"conversationId", " \t"}, {"messages", messages("hi")}},
         "Velmarr needs a connected AI provider. Open Settings to connect and verify one."},
        {"image on the provider route", {{"conversationId", "conv-1"}, {"messages", messages("hi")}, {"vision", image}},
         images},
        {"image on grok", {{"conversationId", "conv-1"}, {"messages", messages("hi")}, {"runtimeId", "grok-cli"},
                           {"vision", image}}, images},
        {"image on dizido", {{"conversationId", "conv-1"}, {"messages", messages("hi")}, {"runtimeId", " dizido "},
                             {"vision", image}}, images},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("velmarr_native_turn", c.args), std::pair(false, c.expected));
    }
    EXPECT_TRUE(conversation().empty());
}

TEST_F(VelmarrModelAndSkillCommands, NativeTurnOnCodexStreamsItsAnswerAndEndsOnce) {
    const fs::path prompt = m_dir->path() / "prompt.txt";
    const fs::path args = m_dir->path() / "args.txt";
    runner("codex", "printf '%s\\n' \"$@\" > '" + args.string() + "'; /bin/cat > '" + prompt.string() +
                        "'\n"
                        "echo '{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}'\n"
                        "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"Hello there\"}}'");
    const auto answered = call("velmarr_native_turn", {{"conversationId", " conv-1 "},
                                                       {"messages", messages("  second question  ")},
                                                       {"runtimeId", "codex"},
                                                       {"modelId", "gpt-5.6-luna"}});
    ASSERT_TRUE(answered.first) << answered.second;
    EXPECT_EQ(answered.second, "null");
    EXPECT_EQ(conversation(), (std::vector<std::string>{"started", "delta Hello there", "finished"}));
    // The persona's canonical prompt: the earlier messages, then the trimmed
    // instruction; a message of another role is in neither.
    const std::string sent = files::read_file(prompt).value();
    const auto earlier = sent.find("user: first question\n\nassistant: first answer");
    const auto instruction = sent.rfind("second question");
    EXPECT_NE(earlier, std::string::npos) << sent;
    EXPECT_NE(instruction, std::string::npos) << sent;
    EXPECT_LT(earlier, instruction) << sent;
    EXPECT_EQ(sent.find("ignored"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("  second question  "), std::string::npos) << sent;
    EXPECT_NE(files::read_file(args).value().find("gpt-5.6-luna"), std::string::npos);
    // The run was given back to the runtime's table once it ended.
    EXPECT_TRUE(m_runtime->active_run_sessions().value().empty());
}

TEST_F(VelmarrModelAndSkillCommands, NativeTurnFailuresEndWithOneWordedError) {
    struct Case {
        std::string name;
        std::string route;
        std::string body;  // the stand-in's run; empty: not installed
        json::Value messages;
        bool acknowledged = true;
        std::vector<std::string> expected;
    };
    const std::string rate =
        "Codex has reached a usage or rate limit. Check that runtime's allowance in the model selector, wait for its "
        "reset, or choose another connected runtime.";
    const std::vector<Case> cases = {
        {"stderr names a rate limit", "codex", "/bin/cat >/dev/null; echo 'ERROR: Rate Limit reached' >&2; exit 3",
         messages("hi"), true, {"started", "error: " + rate}},
        {"nothing printed, exit 0", "codex", "/bin/cat >/dev/null", messages("hi"), true,
         {"started", "error: Velmarr's Codex runtime returned no result. Run `codex login status`, retry once, then "
                     "verify the runtime connection."}},
        {"exit 2, blank stderr", "codex", "/bin/cat >/dev/null; printf '  \\n\\n' >&2; exit 2", messages("hi"), true,
         {"started", "error: Velmarr's Codex runtime stopped (exit code 2) and printed nothing. Retry or choose another "
                     "runtime; Corvantis account status is checked separately in Settings \u2192 Account."}},
        {"no user message", "codex", "/bin/cat >/dev/null", json::Value::parse(R"([["user","  "],["assistant","a"]])"),
         true, {"started", "error: Velmarr needs a message to answer."}},
        {"not acknowledged", "codex", "/bin/cat >/dev/null", messages("hi"), false,
         {"started", "error: " + std::string(CONSENT_REFUSAL)}},
        // Regression: this sentence was reworded into "model is unavailable",
        // which hid that no model had been chosen.
        {"no model chosen", "codex", "/bin/cat >/dev/null", messages("hi"), true,
         {"started", "error: Choose an explicit Velmarr model before sending."}},
        {"unknown runtime", "hermes", "", messages("hi"), true,
         {"started", "error: Velmarr does not recognize the selected runtime. Choose Provider, Codex, Claude Code, "
                     "Grok CLI, or Dizido."}},
        {"provider not connected", "", "", messages("hi"), true,
         {"started", "error: Velmarr needs a connected AI provider. Open Settings to connect and verify one."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin() / "codex");
        if (!c.body.empty()) runner(c.route, c.body);
        forget_runtime_probe(*m_runtime, RuntimeKind::Codex);
        m_acknowledged->store(c.acknowledged);
        const std::size_t before = m_app->events().size();
        json::Value args = {{"conversationId", "conv-1"}, {"messages", c.messages}};
        if (!c.route.empty()) args["runtimeId"] = c.route;
        if (c.route == "codex" && c.name != "no model chosen") args["modelId"] = "gpt-5.6-luna";
        EXPECT_EQ(call("velmarr_native_turn", args), std::pair(true, std::string("null")));
        EXPECT_EQ(conversation(before), c.expected);
    }
    EXPECT_TRUE(m_runtime->active_run_sessions().value().empty());
}

TEST_F(VelmarrModelAndSkillCommands, SignOutStopsAHangingNativeRunWithItsGroup) {
    // An offline tool keeps retrying: one line, then a helper and a wait
    // that never end by themselves.
    const fs::path pids = m_dir->path() / "pids";
    runner("codex", "/bin/cat >/dev/null\n"
                    "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"Working\"}}'\n"
                    "/bin/sleep 600 & echo \"$$ $!\" > '" + pids.string() + ".tmp'; /bin/mv '" + pids.string() +
                    ".tmp' '" + pids.string() + "'\nwait");
    std::pair<bool, std::string> answered;
    std::thread turn([&] {
        answered = call("velmarr_native_turn",
                        {{"conversationId", "conv-1"}, {"messages", messages("hi")}, {"runtimeId", "codex"},
                         {"modelId", "gpt-5.6-ziz"}});
    });
    for (int i = 0; i < 1000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pids));
    ASSERT_EQ(m_runtime->active_run_sessions().value().size(), 1u);
    const auto stopped = m_runtime->retire_account("account.7");
    ASSERT_TRUE(stopped) << stopped.error();
    turn.join();
    EXPECT_TRUE(answered.first) << answered.second;
    const auto events = conversation();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "started");
    EXPECT_TRUE(events.back().starts_with("error: ")) << events.back();
    std::istringstream ids(files::read_file(pids).value());
    pid_t leader = 0, helper = 0;
    ids >> leader >> helper;
    ASSERT_GT(leader, 0);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(process_ended(leader));
    EXPECT_TRUE(process_ended(helper));
    EXPECT_TRUE(m_runtime->active_run_sessions().value().empty());
}

// The account's verified OpenAI setup, as a verification leaves it, with
// its key in the keyring; native turns through a dispatcher whose provider
// is reached at `endpoints`.
class NativeProviderTurn : public VelmarrModelAndSkillCommands {
protected:
    static constexpr const char* CREDENTIAL = "account:7:provider:openai:secret-1";

    void SetUp() override {
        VelmarrModelAndSkillCommands::SetUp();
        if (HasFatalFailure()) return;
        m_env.set("PATH", bin().string() + ":/usr/bin:/bin");  // the stand-in's certificate is made with openssl
        m_production = m_states->get<ruvek::integration::RuvekCommandState>();
        ASSERT_TRUE(m_production->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL, "sk-scripted-test-key"));
    }

    dispatcher::Dispatcher provider_dispatcher(const ruvek::provider::ProviderEndpoints& endpoints) {
        auto ruvek = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = m_root,
            .memory = nullptr,
            .field_cipher = m_production->field_cipher(),
            .credentials = m_production->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = endpoints,
            .provider_state = [](ruvek::store::RuvekStore&) -> Result<ruvek::types::RuvekProviderState> {
                return ruvek::types::RuvekProviderState{true, "openai", "api_key", "verified", true, "gpt-test",
                                                        CREDENTIAL};
            },
        });
        auto states = std::make_shared<dispatcher::StateRegistry>();
        states->manage(commands::VelmarrStateAccess::over(
            {m_state, std::shared_ptr<StateStore>(m_runtime, &m_runtime->state()), m_runtime->paths()}));
        states->manage(m_runtime);
        states->manage(ruvek);
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, states, m_executor);
        EXPECT_TRUE(created) << created.error();
        return std::move(*created);
    }

    // One native turn on the provider route, answered `null`; its events.
    std::vector<std::string> turn(const dispatcher::Dispatcher& with, const std::string& last) {
        const std::size_t before = m_app->events().size();
        auto answers = dispatcher::testing::call_and_wait(
            with, m_main, "velmarr_native_turn", json::Value{{"conversationId", "conv-1"}, {"messages", messages(last)}},
            m_app);
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_TRUE(!answers.empty() && answers[0].status == dispatcher::ReplyStatus::resolved &&
                    answers[0].value.is_null());
        return conversation(before);
    }

    // The text of the deltas between "started" and the closing event.
    static std::string streamed(const std::vector<std::string>& events) {
        std::string out;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_TRUE(events[i].starts_with("delta ")) << events[i];
            out += events[i].substr(6);
        }
        return out;
    }

    std::shared_ptr<ruvek::integration::RuvekCommandState> m_production;
};

TEST_F(NativeProviderTurn, TheProviderStreamsItsAnswerOrWordsAnEmptyOne) {
    auto scripted = ruvek::runtime::testing_support::ScriptedProvider::start();
    ASSERT_TRUE(scripted) << scripted.error();
    auto commands = provider_dispatcher((*scripted)->endpoints());

    (*scripted)->push(ruvek::runtime::testing_support::answer("Hello from the provider."));
    auto events = turn(commands, "hi there");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "started");
    EXPECT_EQ(events.back(), "finished");
    EXPECT_EQ(streamed(events), "Hello from the provider.");
    const auto requests = (*scripted)->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0]["messages"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_NE(sent[0]["content"].get<std::string>().find("a connected native provider"), std::string::npos);
    EXPECT_EQ(sent[1]["role"], "user");
    EXPECT_NE(sent[1]["content"].get<std::string>().find("hi there"), std::string::npos);

    const std::string unreachable = "Velmarr could not reach the configured AI provider. Check Settings and try again.";
    // A reply that is not streamed arrives as one delta.
    ruvek::runtime::testing_support::ScriptedTurn whole;
    whole.error_status = 200;
    whole.error_body = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-test",)"
                       R"("choices":[{"index":0,"message":{"role":"assistant","content":"All at once."},)"
                       R"("finish_reason":"stop"}]})";
    ruvek::runtime::testing_support::ScriptedTurn refused;
    refused.error_status = 401;
    refused.error_body = R"({"error":{"message":"Incorrect API key provided"}})";
    struct Case {
        const char* name;
        ruvek::runtime::testing_support::ScriptedTurn reply;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"not streamed", whole, {"started", "delta All at once.", "finished"}},
        // An empty reply never finishes: it ends with the provider sentence.
        {"empty", ruvek::runtime::testing_support::answer(""), {"started", "error: " + unreachable}},
        {"HTTP 401", refused, {"started", "error: " + unreachable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (*scripted)->push(c.reply);
        EXPECT_EQ(turn(commands, "again"), c.events);
    }
}

// Another account signed in while the reply streams: no delta after the
// change, and one closing "error".
TEST_F(NativeProviderTurn, AnAccountSwitchMidStreamStopsTheDeltas) {
    auto scripted = ruvek::runtime::testing_support::ScriptedProvider::start();
    ASSERT_TRUE(scripted) << scripted.error();
    auto commands = provider_dispatcher((*scripted)->endpoints());
    const std::string reply = "One two three four five six seven eight nine ten.";
    auto slow = ruvek::runtime::testing_support::answer(reply);
    slow.event_interval = std::chrono::milliseconds(30);
    std::atomic<bool> switched{false};
    slow.after_event = [&](std::size_t sent) {
        if (sent == 4 && !switched.exchange(true)) sign_in_workspace(8);
    };
    (*scripted)->push(slow);
    const auto events = turn(commands, "count");
    ASSERT_TRUE(switched.load());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "started");
    EXPECT_TRUE(events.back().starts_with("error: ")) << events.back();
    const std::string shown = streamed(events);
    EXPECT_LT(shown.size(), reply.size());
    EXPECT_TRUE(reply.starts_with(shown)) << shown;
}

// The real llama-server on loopback: its streamed reply arrives as deltas
// and the turn finishes once.
TEST_F(NativeProviderTurn, ALlamaServerAnswerStreamsAndFinishes) {
    if (!talix::test::LlamaServer::available()) GTEST_SKIP() << "this build has no llama-server";
    // The persona's canonical prompt is about 8,000 of the tiny model's tokens.
    auto server = talix::test::LlamaServer::start(12, 16384);
    ASSERT_TRUE(server) << server.error();
    ruvek::provider::ProviderEndpoints endpoints;
    endpoints.openai = (*server)->base_url();
    auto commands = provider_dispatcher(endpoints);
    const auto events = turn(commands, "say something");
    ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(events.front(), "started");
    EXPECT_EQ(events.back(), "finished");
    EXPECT_FALSE(streamed(events).empty());
}

}  // namespace runtime_commands_test
}  // namespace talix::velmarr
