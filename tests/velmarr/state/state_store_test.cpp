// The state store's announcements of new session events: after each locked
// change, every session whose event counter moved is told once, with its
// newest seq, and only after the state lock is given back.
#include "velmarr/state/state_store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talix::velmarr {
namespace state_store_test {

using Heard = std::vector<std::pair<std::string, std::uint64_t>>;

SessionRecord session_record(std::string id) {
    SessionRecord r;
    r.owner_account_ref = "account.7";
    r.session.id = std::move(id);
    r.session.title = "T";
    r.session.status = "idle";
    return r;
}

json::Value text_event(std::string_view text) {
    json::Value event = json::Value::object();
    event["kind"] = "assistant_text";
    event["text"] = text;
    return event;
}

class StateStoreEvents : public ::testing::Test {
protected:
    void SetUp() override {
        VelmarrStore document = VelmarrStore::fresh();
        SessionRecord existing = session_record("ses-old");
        ASSERT_TRUE(push_event(existing, text_event("before start")));
        document.sessions.emplace("ses-old", std::move(existing));
        m_state = std::make_unique<StateStore>("/nonexistent/state.json", std::move(document));
        m_state->set_events_listener([this](std::string_view id, std::uint64_t seq) {
            // Told outside the state lock: the listener may take it again.
            ASSERT_TRUE(m_state->with_locked([](VelmarrStore&) {}));
            m_heard.emplace_back(std::string(id), seq);
        });
    }
    Heard take() { return std::exchange(m_heard, {}); }

    std::unique_ptr<StateStore> m_state;
    Heard m_heard;
};

TEST_F(StateStoreEvents, EachChangeAnnouncesTheSessionsWhoseEventsMoved) {
    struct Step {
        const char* name;
        std::function<void(VelmarrStore&)> change;
        Heard heard;
    };
    const std::vector<Step> steps = {
        {"a read, and the events the store started with", [](VelmarrStore&) {}, {}},
        {"one event", [](VelmarrStore& s) { (void)push_event(s.sessions.at("ses-old"), text_event("a")); },
         {{"ses-old", 2}}},
        {"three events in one change: one notice with the newest",
         [](VelmarrStore& s) {
             for (int i = 0; i < 3; ++i) (void)push_event(s.sessions.at("ses-old"), text_event("b"));
         },
         {{"ses-old", 5}}},
        {"a new session without events", [](VelmarrStore& s) { s.sessions.emplace("ses-new", session_record("ses-new")); },
         {}},
        {"two sessions in one change",
         [](VelmarrStore& s) {
             (void)push_event(s.sessions.at("ses-new"), text_event("c"));
             (void)push_event(s.sessions.at("ses-old"), text_event("d"));
         },
         {{"ses-new", 1}, {"ses-old", 6}}},
        {"a change rolled back: the counter went down, nothing is new",
         [](VelmarrStore& s) { s.sessions.at("ses-old").next_seq = 5; }, {}},
        // Regression: a notice only for counters above the highest ever seen
        // would never announce the event written again as seq 6.
        {"the event written again under its number",
         [](VelmarrStore& s) { (void)push_event(s.sessions.at("ses-old"), text_event("d again")); },
         {{"ses-old", 6}}},
        {"a session deleted", [](VelmarrStore& s) { s.sessions.erase("ses-old"); }, {}},
        {"a session of that id made again with events",
         [](VelmarrStore& s) {
             SessionRecord again = session_record("ses-old");
             (void)push_event(again, text_event("e"));
             s.sessions.emplace("ses-old", std::move(again));
         },
         {{"ses-old", 1}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(m_state->with_locked([&](VelmarrStore& s) { step.change(s); }));
        EXPECT_EQ(take(), step.heard);
    }
}

TEST_F(StateStoreEvents, AChangeThatFailsOrThrowsIsStillAnnounced) {
    // A step that fails after adding an event left it in memory: the page
    // may read it, so it hears of it.
    const auto failed = m_state->with_locked([](VelmarrStore& s) -> Result<void> {
        (void)push_event(s.sessions.at("ses-old"), text_event("kept"));
        return fail("the write failed");
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(take(), (Heard{{"ses-old", 2}}));

    m_state->set_events_listener({});
    ASSERT_TRUE(m_state->with_locked([](VelmarrStore& s) { (void)push_event(s.sessions.at("ses-old"), text_event("x")); }));
    EXPECT_EQ(take(), Heard{});
}

}  // namespace state_store_test
}  // namespace talix::velmarr
