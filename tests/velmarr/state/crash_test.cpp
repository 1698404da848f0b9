// A child stopped at each step of the state-file write, or in the middle of
// a journal batch, by exit and by abort: the next start finds the old or the
// new document, never a broken one, and folds every complete journal line
// exactly once.
#include <gtest/gtest.h>

#include "state_files.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "velmarr/state/journal.h"
#include "velmarr/state/persistence.h"

namespace talix::velmarr::test {
namespace crash_test {

namespace fs = std::filesystem;

std::string helper() { return talix::test::in_build_tree(TALIX_VELMARR_STATE_CRASH_HELPER); }

constexpr failpoint::Action ACTIONS[] = {failpoint::Action::exit, failpoint::Action::abort};

std::string_view action_name(failpoint::Action action) { return action == failpoint::Action::exit ? "exit" : "abort"; }

class CrashTest : public StateFolder {
protected:
    void write_old_state() {
        fs::remove_all(m_paths.state_dir);
        fs::create_directories(m_paths.state_dir);
        VelmarrStore store = VelmarrStore::fresh();
        SessionRecord r;
        r.owner_account_ref = "account.1";
        r.session.id = "ses-1";
        r.session.title = "Old title";
        r.session.status = "idle";
        // Enough events that the staged write is not one tiny block.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(push_event(r, json::Value{{"kind", "assistant_text"}, {"text", "ü"}}));
        store.sessions.emplace("ses-1", std::move(r));
        ASSERT_TRUE(persist_store(m_paths.state_file, store));
    }
};

TEST_F(CrashTest, EveryStepOfTheWriteLeavesTheOldOrTheNewDocument) {
    struct Case {
        std::string_view failpoint;
        std::string_view title_after_restart;
    };
    const Case cases[] = {
        {"velmarr_state.serialized", "Old title"},
        {"velmarr_state.staged_open", "Old title"},
        {"velmarr_state.staged_half_written", "Old title"},
        {"velmarr_state.staged_synced", "New title"},
        {"velmarr_state.replaced", "New title"},
        {"velmarr_state.directory_synced", "New title"},
    };
    for (const auto& c : cases) {
        for (const auto action : ACTIONS) {
            SCOPED_TRACE(std::string(c.failpoint) + ":" + std::string(action_name(action)));
            write_old_state();
            auto stopped = talix::test::run_to_failpoint({helper(), "persist", m_root.string(), "ses-1", "New title"},
                                                         c.failpoint, action);
            ASSERT_TRUE(stopped) << stopped.error();
            auto store = load_store_at_startup(m_paths);
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(store->sessions.at("ses-1").session.title, c.title_after_restart);
            EXPECT_EQ(store->sessions.at("ses-1").events.size(), 200u);
            EXPECT_FALSE(fs::exists(staged_path_for(m_paths.state_file)));
        }
    }
}

// Regression: a staged document whose flush failed stayed beside the state
// file, and the next start promoted it, so a change its caller was told had
// failed (a new thread) came back after a restart.
TEST_F(CrashTest, AFailedFlushLeavesNoStagedDocumentToPromote) {
    write_old_state();
    auto ran = talix::test::run_command(
        {helper(), "persist", m_root.string(), "ses-1", "New title"}, std::chrono::seconds(60),
        talix::test::environment_with({{failpoint::ENVIRONMENT_VARIABLE,
                                        failpoint::setting_text("velmarr_state.staged_fsync", failpoint::Action::fail)}}));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_NE(ran->output.find("Velmarr could not sync its staged state: "), std::string::npos) << ran->output;
    EXPECT_FALSE(fs::exists(staged_path_for(m_paths.state_file)));
    auto store = load_store_at_startup(m_paths);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->sessions.at("ses-1").session.title, "Old title");
}

TEST_F(CrashTest, AWriterKilledMidBatchLosesOnlyItsTornLine) {
    for (const auto action : ACTIONS) {
        SCOPED_TRACE(action_name(action));
        fs::remove_all(m_paths.state_dir);
        fs::create_directories(m_paths.journal_dir);
        const auto runtime = m_paths.runtime_dir.string();
        // A batch of three lines of non-ASCII text, stopped inside its last.
        auto torn = talix::test::run_to_failpoint({helper(), "journal", runtime, "ses-1", "1", "3"},
                                                  "velmarr_journal.last_line_torn", action);
        ASSERT_TRUE(torn) << torn.error();

        std::map<std::string, SessionRecord> sessions;
        SessionRecord r;
        r.owner_account_ref = "account.1";
        r.session.id = "ses-1";
        sessions.emplace("ses-1", r);
        ASSERT_TRUE(recover_stream_journals(m_paths.runtime_dir, sessions));
        std::vector<std::uint64_t> folded;
        for (const auto& e : sessions.at("ses-1").events) folded.push_back(e["seq"].get<std::uint64_t>());
        EXPECT_EQ(folded, (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(sessions.at("ses-1").events.at(0)["text"], "Grüße — ✓ 第1步 😀");

        // Folding again adds nothing.
        ASSERT_TRUE(recover_stream_journals(m_paths.runtime_dir, sessions));
        EXPECT_EQ(sessions.at("ses-1").events.size(), 2u);
    }
}

}  // namespace crash_test
}  // namespace talix::velmarr::test
