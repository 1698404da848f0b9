// The phone's Messages session over the real memory command state and state
// store: creation in the workspace folder, routing onto the account's
// execution selection, and the refusals that change nothing.
#include "velmarr/state/commands/messages_sessions.h"

#include "command_fixture.h"

namespace talix::velmarr::test {
namespace messages_sessions_test {

class MessagesSessions : public VelmarrCommands {
protected:
    void select(std::optional<VelmarrExecutionSelection> selection, std::string active = "claude-fable-5") {
        seed([&](VelmarrStore& store) {
            auto& model = account_model_mut(store, "account.7");
            model.native_selection = std::move(selection);
            model.active_model_id = active;
        });
    }
    SessionRecord record(const std::string& id) {
        SessionRecord out;
        (void)m_store->with_locked([&](VelmarrStore& store) { out = store.sessions.at(id); });
        return out;
    }
};

TEST_F(MessagesSessions, CreatedInTheWorkspaceAndRoutedOntoTheSelection) {
    activate(7);
    select(std::nullopt);
    auto created = commands::create_messages_session_for_active_account(*m_access);
    ASSERT_TRUE(created) << created.error();
    auto messages = record(*created);
    EXPECT_EQ(messages.session.title, "Messages");
    EXPECT_EQ(std::filesystem::path(messages.session.project_path), std::filesystem::canonical(m_root));
    EXPECT_EQ(messages.owner_account_ref, "account.7");
    EXPECT_EQ(on_disk().sessions.at(*created), messages);

    // No selection: routing changes nothing.
    ASSERT_TRUE(commands::apply_messages_selection_for_active_account(*m_access, *created));
    EXPECT_EQ(record(*created), messages);

    seed([&](VelmarrStore& store) { store.sessions.at(*created).session.model_policy = "adaptive"; });
    select(VelmarrExecutionSelection{"codex", "gpt-5.6-ziz"});
    ASSERT_TRUE(commands::apply_messages_selection_for_active_account(*m_access, *created));
    const auto routed = record(*created);
    EXPECT_EQ(routed.session.model_id, "gpt-5.6-ziz");
    EXPECT_EQ(routed.session.runtime, "codex");
    EXPECT_EQ(routed.session.model_policy, "fixed");
    EXPECT_EQ(on_disk().sessions.at(*created), routed);
}

TEST_F(MessagesSessions, RefusalsChangeNothing) {
    activate(7);
    select(std::nullopt);
    const std::string id = commands::create_messages_session_for_active_account(*m_access).value();
    struct Case {
        const char* name;
        std::optional<VelmarrExecutionSelection> selection;
        std::string active;
        std::string status;
        std::string create_error;  // empty: creation succeeds
        std::string route_error;
    };
    const Case cases[] = {
        {"provider route", VelmarrExecutionSelection{"provider", "claude-fable-5"}, "claude-fable-5", "idle",
         "The selected provider uses native Messages execution, not a Coding session.",
         "This selection needs native provider execution."},
        {"runtime id in capitals", VelmarrExecutionSelection{"Codex", "gpt-5.6-ziz"}, "claude-fable-5", "idle", "",
         "This selection needs native provider execution."},
        {"Codex runtime with a Claude model", VelmarrExecutionSelection{"codex", "claude-fable-5"}, "claude-fable-5",
         "idle", "", "Refresh the selected runtime model catalog before dispatch."},
        {"resting session", VelmarrExecutionSelection{"codex", "gpt-5.6-ziz"}, "claude-fable-5", "resting", "",
         "Wait for the current Velmarr turn before changing its route."},
        {"working session", VelmarrExecutionSelection{"codex", "gpt-5.6-ziz"}, "claude-fable-5", "working", "",
         "Wait for the current Velmarr turn before changing its route."},
        {"unsupported active model", std::nullopt, "gpt-unknown", "idle",
         "Choose a supported Velmarr model before sending.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.selection, c.active);
        seed([&](VelmarrStore& store) { store.sessions.at(id).session.status = c.status; });
        const std::string before = state_file_text();
        auto created = commands::create_messages_session_for_active_account(*m_access);
        if (c.create_error.empty()) {
            ASSERT_TRUE(created) << created.error();
            seed([&](VelmarrStore& store) { store.sessions.erase(*created); });
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), c.create_error);
        }
        auto routed = commands::apply_messages_selection_for_active_account(*m_access, id);
        if (c.route_error.empty()) {
            EXPECT_TRUE(routed) << routed.error();
        } else {
            ASSERT_FALSE(routed);
            EXPECT_EQ(routed.error(), c.route_error);
        }
        EXPECT_EQ(state_file_text(), before);
    }
}

}  // namespace messages_sessions_test
}  // namespace talix::velmarr::test
