// Velmarr's back-end steps on the state document, over the real memory
// command state (its account lease) and a state store on disk: a session's
// model routing and the account's native execution selection, with the
// captured authority checked against the workspace database.
#include "velmarr/backends/commands/store_steps.h"
#include "velmarr/backends/commands/commands.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/state/commands/access.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "velmarr/backends/commands/skill_steps.h"
#include "velmarr/backends/native_skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "base/files.h"
#include "memory/commands/local_state.h"
#include "ruvek/integration.h"
#include "support/keyring_session.h"
#include "velmarr/backends/models.h"
#include "velmarr/state/persistence.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::velmarr {
namespace store_steps_test {

namespace fs = std::filesystem;
using accounts::authority::ActiveAccountAuthority;

class VelmarrStoreSteps : public memory::commands::test::LocalMemoryState {
protected:
    // The workspace's protected fields need a keyring: a private one.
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
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in_workspace(7);
        activate(7);
        fs::create_directories(m_root / "velmarr");
        VelmarrStore store = VelmarrStore::fresh();
        for (const auto& [id, status, owner] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"ses-idle", "idle", "account.7"},
                 {"ses-working", "working", "account.7"},
                 {"ses-switching", "switching", "account.7"},
                 {"ses-other", "idle", "account.8"}}) {
            SessionRecord record;
            record.owner_account_ref = owner;
            record.session.id = id;
            record.session.title = id;
            record.session.model_id = "claude-fable-5";
            record.session.status = status;
            store.sessions.emplace(id, record);
        }
        m_store = std::make_unique<StateStore>(state_file(), std::move(store));
    }

    fs::path state_file() const { return m_root / "velmarr" / "state.json"; }

    // The account state and durable authority rows a sign-in leaves.
    void sign_in_workspace(std::int64_t account_id) {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto row = database->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', ?1, ?2, 'm', 1, '2026-01-01T00:00:00Z')",
            account_id, accounts::session::account_session_credential_id());
        ASSERT_TRUE(row) << row.error();
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(*database));
    }
    ActiveAccountAuthority current_authority() {
        auto database = workspace::open_database(m_root);
        return accounts::authority::active(*database).value();
    }
    VelmarrStore on_disk() {
        auto text = files::read_file(state_file());
        if (!text) throw std::runtime_error(text.error());
        auto loaded = read_store_text(*text);
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::move(*loaded);
    }

    static inline std::unique_ptr<talix::test::KeyringSession> s_keyring;
    static inline std::string s_keyring_error;
    std::unique_ptr<StateStore> m_store;
};

TEST_F(VelmarrStoreSteps, ModelRoutingChangesOnlyOfARestingSession) {
    auto adaptive = set_velmarr_model_policy(*m_state, *m_store, " ses-idle ", "\tadaptive ");
    ASSERT_TRUE(adaptive) << adaptive.error();
    EXPECT_EQ(adaptive->model_policy, "adaptive");
    EXPECT_EQ(adaptive->last_line, "Adaptive model routing enabled");
    EXPECT_GT(adaptive->updated_at, 0u);
    EXPECT_EQ(on_disk().sessions.at("ses-idle").session.model_policy, "adaptive");
    auto fixed = set_velmarr_model_policy(*m_state, *m_store, "ses-idle", "fixed");
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(fixed->last_line, "Fixed model routing enabled");

    struct Case {
        std::string session;
        std::string policy;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ses-idle", "Adaptive", "Choose fixed or adaptive model routing."},
        {"ses-idle", "auto", "Choose fixed or adaptive model routing."},
        {"ses-working", "adaptive", "Change model routing after the current turn is complete."},
        {"ses-switching", "fixed", "Change model routing after the current turn is complete."},
        {"ses-other", "fixed", std::string(SESSION_NOT_FOUND)},
        {"ses-none", "fixed", std::string(SESSION_NOT_FOUND)},
    };
    const VelmarrStore before = on_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session + " " + c.policy);
        auto refused = set_velmarr_model_policy(*m_state, *m_store, c.session, c.policy);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
    }
    EXPECT_EQ(on_disk(), before);
}

TEST_F(VelmarrStoreSteps, SelectionIsStoredForTheCapturedAccountOnly) {
    auto none = native_execution_selection(*m_state, *m_store);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);

    // A coding-agent route moves the active model and drops a pending one.
    ASSERT_TRUE(m_store->with_locked([](VelmarrStore& s) {
        account_model_mut(s, "account.7").pending_model_id = "claude-haiku-4-5";
    }));
    const auto authority = current_authority();
    ASSERT_TRUE(persist_native_execution_selection(*m_state, *m_store, m_root, {"codex", "gpt-5.6-luna"}, authority));
    auto model = account_model(on_disk(), "account.7");
    EXPECT_EQ(model.active_model_id, "gpt-5.6-luna");
    EXPECT_EQ(model.pending_model_id, std::nullopt);
    EXPECT_EQ(model.native_selection, (VelmarrExecutionSelection{"codex", "gpt-5.6-luna"}));

    // The provider route leaves the active model alone.
    ASSERT_TRUE(persist_native_execution_selection(*m_state, *m_store, m_root, {"provider", "gpt-4.1"}, authority));
    model = account_model(on_disk(), "account.7");
    EXPECT_EQ(model.active_model_id, "gpt-5.6-luna");
    EXPECT_EQ(model.native_selection, (VelmarrExecutionSelection{"provider", "gpt-4.1"}));
    EXPECT_EQ(native_execution_selection(*m_state, *m_store).value(), model.native_selection);

    // An authority captured before the account changed stores nothing.
    const VelmarrStore before = on_disk();
    sign_in_workspace(8);
    auto stale = persist_native_execution_selection(*m_state, *m_store, m_root, {"codex", "gpt-5.6-ziz"}, authority);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), accounts::authority::AUTHORITY_CHANGED);
    // The workspace moved to account 8 while memory still leases account 7.
    auto other = persist_native_execution_selection(*m_state, *m_store, m_root, {"codex", "gpt-5.6-ziz"},
                                                    current_authority());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), AUTHORITY_CHANGED);
    EXPECT_EQ(on_disk(), before);
}

TEST_F(VelmarrStoreSteps, StoreCommandsThroughTheDispatcher) {
    auto states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<StateStore> store(m_store.get(), [](StateStore*) {});
    states->manage(commands::VelmarrStateAccess::over({m_state, store, StatePaths::under_workspace(m_root)}));
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue main_queue;
    auto executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [&](dispatcher::Task task) { main_queue.post(std::move(task)); });
    auto created = dispatcher::Dispatcher::create({commands::command_table()}, states, executor);
    ASSERT_TRUE(created) << created.error();
    auto call = [&](const std::string& name, const json::Value& args) {
        auto answers = dispatcher::testing::call_and_wait(*created, main_queue, name, args, app);
        EXPECT_EQ(answers.size(), 1u);
        return std::pair{answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value.dump()};
    };
    EXPECT_EQ(call("velmarr_execution_selection", json::Value::object()), std::pair(true, std::string("null")));
    const auto routed = call("velmarr_set_model_policy", {{"sessionId", "ses-idle"}, {"policy", "adaptive"}});
    EXPECT_TRUE(routed.first) << routed.second;
    EXPECT_NE(routed.second.find(R"("modelPolicy":"adaptive")"), std::string::npos) << routed.second;
    EXPECT_EQ(call("velmarr_set_model_policy", {{"sessionId", "ses-working"}, {"policy", "fixed"}}),
              std::pair(false, std::string(R"("Change model routing after the current turn is complete.")")));
    ASSERT_TRUE(persist_native_execution_selection(*m_state, *m_store, m_root, {"grok-cli", "grok-4.5"},
                                                   current_authority()));
    EXPECT_EQ(call("velmarr_execution_selection", json::Value::object()),
              std::pair(true, std::string(R"({"runtimeId":"grok-cli","modelId":"grok-4.5"})")));
    executor->shutdown();
}

TEST(ModelSwitchNotice, NamesBothModelsByTheirLabels) {
    EXPECT_EQ(model_switch_notice("claude-fable-5", "gpt-5.6-ziz"),
              "[TALIX model switch event \u2014 not typed by the user] V.E.L.M.A.R.R. is switching from Fable 5.1 to "
              "GPT-5.6 Ziz. This is a silent activation turn. You are the same V.E.L.M.A.R.R. with the same "
              "relationship, commitments, memory, and canonical transcript. Reply with exactly one short, witty, "
              "in-character line acknowledging that GPT-5.6 Ziz is now seated. Use no tools, perform no status "
              "checks, do not introduce yourself, and do not explain the switching machinery.");
    EXPECT_NE(model_switch_notice("my-model", "Grok-4.6").find("from my-model to Grok-4.6."), std::string::npos)
        << "ids outside the catalog are their own labels";
}

TEST(ExecutionSelectionCheck, ModelTextThenRuntime) {
    ruvek::integration::RuvekCommandState ruvek(ruvek::integration::RuvekCommandState::Services{});
    const ActiveAccountAuthority captured{"account.7", 7, 1};
    const std::string invalid = "Choose a valid model from this runtime's catalog.";
    const std::string unlisted =
        "The selected model was not listed by this runtime. Refresh models and choose an available route.";
    const std::string no_adapter = "This runtime has no durable Velmarr execution adapter.";
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += "\u00e9";
    struct Case {
        std::string name;
        VelmarrExecutionSelection selection;
        std::string expected;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a catalog model of its runtime", {"claude-code", "claude-opus-5"}, ""},
        {"grok", {"grok-cli", "grok-4.5"}, ""},
        {"160 bytes pass the text check", {"claude-code", std::string(160, 'm')}, unlisted},
        {"161 bytes", {"claude-code", std::string(161, 'm')}, invalid},
        {"160 bytes of two-byte characters", {"claude-code", accented}, unlisted},
        {"162 bytes of two-byte characters", {"claude-code", accented + "\u00e9"}, invalid},
        {"a tab", {"claude-code", "claude\topus"}, invalid},
        {"a line break", {"codex", "gpt\n"}, invalid},
        {"a C1 control", {"codex", "gpt\u0085"}, invalid},
        {"spaces are allowed", {"codex", "gpt 5"}, unlisted},
        {"empty, even for dizido", {"dizido", ""}, invalid},
        {"dizido", {"dizido", "anything"}, no_adapter},
        {"Codex in capitals", {"Codex", "gpt-5.6-ziz"}, no_adapter},
        {"a model of another runtime", {"codex", "claude-fable-5"}, unlisted},
        {"an unknown codex model", {"codex", "gpt-unknown-7"}, unlisted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_execution_selection(ruvek, c.selection, captured);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.expected);
    }
    // A Codex model the installed Codex listed recently is a Codex model.
    record_discovered_codex_models({{"gpt-unknown-7", "Unknown"}});
    EXPECT_TRUE(check_execution_selection(ruvek, {"codex", "gpt-unknown-7"}, captured));
    record_discovered_codex_models({}, std::chrono::steady_clock::now() - std::chrono::hours(1));
}


TEST_F(VelmarrStoreSteps, NativeSkillsListEditAndSwitch) {
    const fs::path skills = m_root / "skills";
    for (const auto& definition : native_skills::definitions()) {
        fs::create_directories(skills / definition.id);
        std::ofstream(skills / definition.id / "SKILL.md", std::ios::binary) << definition.default_doctrine;
    }
    NativeSkillServices services;
    services.skill_path = [&](std::string_view id) -> Result<fs::path> {
        if (!native_skills::definition(id)) return fail("The requested native skill is not installed.");
        return skills / std::string(id) / "SKILL.md";
    };
    std::vector<std::string> projected_for;
    services.delegate_projection = [&](std::string_view model) {
        projected_for.emplace_back(model);
        return SkillDelegateView{{"codex"}, "Codex leads.", {"Codex: 40% remaining"}};
    };

    auto list = native_skills_for_active_account(*m_state, *m_store, services);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), native_skills::definitions().size());
    EXPECT_EQ(projected_for, (std::vector<std::string>{"claude-fable-5"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*list)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "source", "managedBy", "triggerDescription",
                                              "doctrineVersion", "doctrineHash", "doctrinePath", "markdown",
                                              "connectedRuntimes", "routingSummary", "usageSummary"}));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& definition = native_skills::definitions()[i];
        const auto& entry = (*list)[i];
        SCOPED_TRACE(definition.id);
        EXPECT_EQ(entry["id"], definition.id);
        EXPECT_EQ(entry["enabled"], definition.id != "brevity");
        EXPECT_EQ(entry["doctrineHash"], doctrine_hash(definition.default_doctrine));
        EXPECT_EQ(entry["routingSummary"], "Codex leads.");
    }

    // An edit against the hash the editor loaded; a stale or upper-case hash
    // changes nothing.
    const fs::path audit = skills / "audit" / "SKILL.md";
    const std::string loaded_hash = doctrine_hash(native_skills::definition("audit")->default_doctrine);
    std::string upper = loaded_hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Refusal {
        std::string id;
        std::string markdown;
        std::string hash;
        std::string expected;
    };
    const std::string stale =
        "This doctrine changed after the editor loaded it. Refresh Skills, review the latest doctrine, and apply your "
        "edit again.";
    const std::vector<Refusal> refusals = {
        {"audit", "# New\n", upper, stale},
        {"audit", "# New\n", doctrine_hash("something else"), stale},
        {"audit", " \n\t", loaded_hash, "The doctrine cannot be empty."},
        {"audit", std::string(native_skills::DOCTRINE_LIMIT + 1, 'x'), loaded_hash, "The doctrine cannot exceed 256 KB."},
        {"Audit", "# New\n", loaded_hash, "The requested native skill is not editable."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.expected);
        auto refused = update_native_skill(*m_state, *m_store, services, r.id, r.markdown, r.hash);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), r.expected);
    }
    EXPECT_EQ(files::read_file(audit).value_or(""), native_skills::definition("audit")->default_doctrine);
    auto edited = update_native_skill(*m_state, *m_store, services, " audit ", "# Audit, mine\n", " " + loaded_hash);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ((*edited)["markdown"], "# Audit, mine\n");
    EXPECT_EQ((*edited)["doctrineHash"], doctrine_hash("# Audit, mine\n"));
    EXPECT_EQ(files::read_file(audit).value_or(""), "# Audit, mine\n");
    // The same edit again is now against a stale hash.
    EXPECT_EQ(update_native_skill(*m_state, *m_store, services, "audit", "# Again\n", loaded_hash).error(), stale);

    // Switching, stored per account.
    PoisonableMutex switch_lock;
    auto on = set_native_skill_enabled(*m_state, *m_store, services, switch_lock, " brevity", true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ((*on)["enabled"], true);
    EXPECT_EQ(account_skill(on_disk(), "account.7").enabled_skills.at("brevity"), true);
    auto off = set_native_skill_enabled(*m_state, *m_store, services, switch_lock, "delegate", false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(account_skill(on_disk(), "account.7").delegate_enabled);
    EXPECT_EQ(set_native_skill_enabled(*m_state, *m_store, services, switch_lock, "nope", true).error(),
              "The requested native skill is not installed.");
    {
        auto guard = switch_lock.lock("x");
        ASSERT_TRUE(guard);
        guard->poison();
    }
    EXPECT_EQ(set_native_skill_enabled(*m_state, *m_store, services, switch_lock, "audit", false).error(),
              "The native skill switch is unavailable.");

    // A doctrine grown past 256 KB by hand fails every listing.
    std::ofstream(audit, std::ios::binary | std::ios::trunc) << std::string(native_skills::DOCTRINE_LIMIT + 1, 'x');
    EXPECT_EQ(native_skills_for_active_account(*m_state, *m_store, services).error(),
              "The native skill is larger than 256 KB and was not loaded.");
}

}  // namespace store_steps_test
}  // namespace talix::velmarr
