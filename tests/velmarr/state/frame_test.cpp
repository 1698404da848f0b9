// The store-step frame over the real memory command state (SQLite ledgers,
// its transition and session locks, its validator): refusals before the
// store is touched, the poisoned locks in lock order, the migration on a
// read step, snapshot rollback of a failed write and steps that run one at
// a time.
#include "velmarr/state/frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "memory/commands/local_state.h"
#include "state_files.h"

namespace talix::velmarr::test {
namespace frame_test {

namespace fs = std::filesystem;
using memory::commands::test::LocalMemoryState;

class StoreFrame : public LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        m_paths = StatePaths::under_workspace(m_root);
        fs::create_directories(m_paths.state_dir);
    }

    // A store over a version-1 document with one unowned session.
    std::unique_ptr<StateStore> legacy_store() {
        const std::string doc = R"({"sessions":{"ses-a":)" + legacy_session("ses-a", "") + "}}";
        write_file(m_paths.state_file, doc);
        return std::make_unique<StateStore>(m_paths.state_file, read_store_text(doc).value());
    }

    static void write_file(const fs::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A rename body as the session commands use it.
    Result<std::string> rename(StateStore& state, std::string title) {
        return with_store_step(*m_state, state, [&](VelmarrStore& store, const std::string& account) {
            return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<std::string> {
                auto* r = TRY(owned_session_mut(s, "ses-a", account));
                r->session.title = title;
                return title;
            });
        });
    }

    StatePaths m_paths;
};

TEST_F(StoreFrame, RefusalsComeBeforeTheStoreIsTouched) {
    auto state = legacy_store();
    const auto before = file(m_paths.state_file);
    bool ran = false;
    const auto step = [&](VelmarrStore&, const std::string&) -> Result<void> {
        ran = true;
        return {};
    };
    {
        SCOPED_TRACE("nobody signed in");
        EXPECT_EQ(with_store_step(*m_state, *state, step).error(),
                  "memory authorization denied: no active authenticated Corvantis account");
    }
    activate(7);
    {
        SCOPED_TRACE("the validator refuses the account");
        refuse_sessions("memory authorization denied: Corvantis session expired");
        EXPECT_EQ(with_store_step(*m_state, *state, step).error(),
                  "memory authorization denied: Corvantis session expired");
        refuse_sessions(std::nullopt);
    }
    EXPECT_FALSE(ran);
    // The version-1 document was neither migrated nor written.
    EXPECT_EQ(file(m_paths.state_file), before);
    state->with_locked([](VelmarrStore& s) { EXPECT_EQ(s.schema_version, 1u); }).value();
}

TEST_F(StoreFrame, AReadStepMigratesAndWritesTheDocumentFirst) {
    auto state = legacy_store();
    activate(7);
    auto listed = with_store_step(*m_state, *state, [](VelmarrStore& store, const std::string& account)
                                                        -> Result<std::vector<std::string>> {
        std::vector<std::string> titles;
        for (const auto& [id, r] : store.sessions) {
            if (r.owner_account_ref == account) titles.push_back(r.session.title);
        }
        return titles;
    });
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::string>{"Old thread"}));
    auto on_disk = read_store_text(file(m_paths.state_file)).value();
    EXPECT_EQ(on_disk.schema_version, 8u);
    EXPECT_EQ(on_disk.sessions.at("ses-a").owner_account_ref, "account.7");
}

TEST_F(StoreFrame, AnotherAccountsSessionIsNotFound) {
    auto state = legacy_store();
    activate(7);
    ASSERT_TRUE(rename(*state, "Mine"));
    ASSERT_TRUE(m_state->clear_account());
    activate(8);
    EXPECT_EQ(rename(*state, "Theirs").error(), "Velmarr session was not found.");
    EXPECT_EQ(read_store_text(file(m_paths.state_file)).value().sessions.at("ses-a").session.title, "Mine");
}

TEST_F(StoreFrame, AFailedWriteRollsBackAnEdit) {
    auto state = legacy_store();
    activate(7);
    ASSERT_TRUE(rename(*state, "Before"));
    const auto committed = file(m_paths.state_file);
    fs::create_directories(staged_path_for(m_paths.state_file) / "inside");

    auto renamed = rename(*state, "After");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("Velmarr could not stage its state: ")) << renamed.error();
    state->with_locked([](VelmarrStore& s) { EXPECT_EQ(s.sessions.at("ses-a").session.title, "Before"); }).value();
    EXPECT_EQ(file(m_paths.state_file), committed);

    fs::remove_all(staged_path_for(m_paths.state_file));

    // A body that fails puts the snapshot back too.
    auto half = with_store_step(*m_state, *state, [&](VelmarrStore& store, const std::string&) {
        return change_with_snapshot(state->state_file(), store, [](VelmarrStore& s) -> Result<void> {
            s.sessions.clear();
            return fail("Give this thread a name before renaming it.");
        });
    });
    EXPECT_EQ(half.error(), "Give this thread a name before renaming it.");
    state->with_locked([](VelmarrStore& s) { EXPECT_EQ(s.sessions.size(), 1u); }).value();
}

TEST_F(StoreFrame, PoisonedLocksAreReportedInLockOrder) {
    auto state = legacy_store();
    activate(7);
    const auto step = [](VelmarrStore&, const std::string&) -> Result<int> { return 1; };
    EXPECT_THROW((void)state->with_locked([](VelmarrStore&) -> int { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    EXPECT_EQ(with_store_step(*m_state, *state, step).error(), "Velmarr state lock was poisoned.");

    EXPECT_THROW((void)m_state->with_active_session(
                     [](memory::commands::MemoryCommandSession&) -> Result<int> { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    // Both memory locks are now poisoned: the transition lock's sentence
    // comes first.
    EXPECT_EQ(with_store_step(*m_state, *state, step).error(), "account authority transition lock is poisoned");
    {
        auto guard = m_transition.lock_ignoring_poison();
        m_transition.clear_poison();
    }
    EXPECT_EQ(with_store_step(*m_state, *state, step).error(), "memory command state lock is poisoned");
}

TEST_F(StoreFrame, StepsRunOneAtATime) {
    auto state = legacy_store();
    activate(7);
    constexpr int PER_THREAD = 20;
    const auto add_events = [&] {
        for (int i = 0; i < PER_THREAD; ++i) {
            auto added = with_store_step(*m_state, *state, [&](VelmarrStore& store, const std::string& account) {
                return change_with_snapshot(state->state_file(), store, [&](VelmarrStore& s) -> Result<void> {
                    auto* r = TRY(owned_session_mut(s, "ses-a", account));
                    return push_event(*r, json::Value{{"kind", "thinking"}});
                });
            });
            ASSERT_TRUE(added) << added.error();
        }
    };
    std::thread first(add_events);
    std::thread second(add_events);
    first.join();
    second.join();
    auto on_disk = read_store_text(file(m_paths.state_file)).value();
    const auto& r = on_disk.sessions.at("ses-a");
    ASSERT_EQ(r.events.size(), 2u * PER_THREAD);
    for (std::size_t i = 0; i < r.events.size(); ++i) EXPECT_EQ(r.events[i]["seq"], i + 1);
}

}  // namespace frame_test
}  // namespace talix::velmarr::test
