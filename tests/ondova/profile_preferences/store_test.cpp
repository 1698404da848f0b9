// The preference store on a real workspace database: the value domains, the
// replay rule, the total winner order whatever the arrival order, and the
// local save against the record the editor showed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "ondova/profile_preferences/store.h"

namespace talix::ondova::profile_preferences {
namespace store_test {

using testing::record;
using testing::voice;

class PreferenceStoreTest : public testing::PreferenceWorkspaceTest {
protected:
    std::vector<AgentProfilePreferenceRecord> winners() {
        auto read = profile_preference_records(db(), "account.42");
        EXPECT_TRUE(read) << read.error();
        return read ? *read : std::vector<AgentProfilePreferenceRecord>{};
    }
};

TEST(PreferenceValidation, EachFieldIsHeldToItsDomain) {
    using Edit = void (*)(AgentProfilePreferenceRecord&);
    struct Case {
        const char* name;
        Edit edit;
        const char* error;  // null: passes
    };
    const Case cases[] = {
        {"valid", [](AgentProfilePreferenceRecord&) {}, nullptr},
        {"record id not an identifier", [](auto& r) { r.record_id = "Profile.A"; },
         "Continuity recordId is not a contract identifier"},
        {"agent id too short", [](auto& r) { r.agent_id = "ab"; }, "Continuity agentId is not a contract identifier"},
        {"origin with a space", [](auto& r) { r.origin_device_id = "device one"; },
         "Continuity originDeviceId is not a contract identifier"},
        {"revision 0", [](auto& r) { r.revision = 0; }, "invalid_profile_preferences: invalid revision"},
        {"revision 2^53", [](auto& r) { r.revision = 9007199254740992; }, "invalid_profile_preferences: invalid revision"},
        {"revision 2^53 - 1", [](auto& r) { r.revision = 9007199254740991; }, nullptr},
        {"name of 128 scalars", [](auto& r) { r.voice_preferences.eleven_labs_voice_name = std::string(64, 'a') + [] {
             std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }(); }, nullptr},
        {"name of 129 scalars", [](auto& r) { r.voice_preferences.eleven_labs_voice_name = std::string(129, 'a'); },
         "invalid_profile_preferences: invalid text bound"},
        {"choice with a tab", [](auto& r) { r.voice_preferences.voice_choice = "a\tb"; },
         "invalid_profile_preferences: invalid text bound"},
        {"provider with U+0085", [](auto& r) { r.voice_preferences.text_to_speech_provider = "a\xC2\x85"; },
         "invalid_profile_preferences: invalid text bound"},
        {"voice id with DEL", [](auto& r) { r.voice_preferences.eleven_labs_voice_id = "\x7F"; },
         "invalid_profile_preferences: invalid text bound"},
        {"empty texts", [](auto& r) { r.voice_preferences.voice_choice.clear(); r.voice_preferences.eleven_labs_voice_id.clear(); }, nullptr},
        {"source in lower case", [](auto& r) { r.voice_preferences.eleven_labs_voice_source = "managed"; },
         "invalid_profile_preferences: invalid voice preferences"},
        {"source Byok", [](auto& r) { r.voice_preferences.eleven_labs_voice_source = "Byok"; }, nullptr},
        {"route absent", [](auto& r) { r.voice_preferences.voice_route.reset(); }, nullptr},
        {"route unknown", [](auto& r) { r.voice_preferences.voice_route = "local"; },
         "invalid_profile_preferences: invalid voice preferences"},
        {"16 premium voices", [](auto& r) { for (int i = 0; i < 16; ++i) r.voice_preferences.premium_voice_preferences["p" + std::to_string(i)] = {}; }, nullptr},
        {"17 premium voices", [](auto& r) { for (int i = 0; i < 17; ++i) r.voice_preferences.premium_voice_preferences["p" + std::to_string(i)] = {}; },
         "invalid_profile_preferences: invalid voice preferences"},
        {"empty provider", [](auto& r) { r.voice_preferences.premium_voice_preferences[""] = {}; },
         "invalid_profile_preferences: provider required"},
        {"provider of 80", [](auto& r) { r.voice_preferences.premium_voice_preferences[std::string(80, 'p')] = {}; }, nullptr},
        {"provider of 81", [](auto& r) { r.voice_preferences.premium_voice_preferences[std::string(81, 'p')] = {}; },
         "invalid_profile_preferences: invalid text bound"},
        {"premium name with C1", [](auto& r) { r.voice_preferences.premium_voice_preferences["X"] = {"id", "\xC2\x9F"}; },
         "invalid_profile_preferences: invalid text bound"},
        {"ill-formed UTF-8", [](auto& r) { r.voice_preferences.voice_choice = "\xC0\xAF"; },
         "invalid_profile_preferences: invalid text bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = record("profile.one", "agent.one", 1);
        c.edit(r);
        const auto checked = validate_record(r);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST_F(PreferenceStoreTest, AReplayChangesNothingAndOtherContentUnderAStoredIdIsRefused) {
    const auto first = record("profile.one", "agent.one", 1);
    ASSERT_TRUE(merge_record(db(), "account.42", first, "request.one"));
    const std::string received = text("SELECT received_at || source_request_id FROM ondova_profile_preference_events");
    ASSERT_TRUE(merge_record(db(), "account.42", first, "request.two"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_events"), 1);
    EXPECT_EQ(text("SELECT received_at || source_request_id FROM ondova_profile_preference_events"), received);

    const auto changed = merge_record(db(), "account.42", record("profile.one", "agent.one", 1, "device.ondova.phone.one", "Other"), "request.three");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "profile_preferences_replay_conflict");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_events"), 1);

    // The same record id under another account is another record.
    ASSERT_TRUE(merge_record(db(), "account.7", record("profile.one", "agent.one", 1, "device.ondova.phone.one", "Other"), "request.four"));
    EXPECT_EQ(winners().size(), 1u);
    EXPECT_EQ(winners()[0].voice_preferences.eleven_labs_voice_name, "Aria");

    const auto bad_source = merge_record(db(), "account.42", record("profile.two", "agent.one", 2), "Request");
    ASSERT_FALSE(bad_source);
    EXPECT_EQ(bad_source.error(), "Continuity sourceRequestId is not a contract identifier");
}

TEST_F(PreferenceStoreTest, TheGreatestRecordWinsWhateverTheArrivalOrder) {
    // Equal revisions: the greater origin wins, then (same origin) the greater
    // record id; "device.b" beats its prefix "device.b" less one letter.
    std::vector<AgentProfilePreferenceRecord> records = {
        record("profile.low", "agent.one", 1, "device.z"),
        record("profile.a", "agent.one", 3, "device.b"),
        record("profile.b", "agent.one", 3, "device.b"),
        record("profile.c", "agent.one", 3, "device.bb"),
        record("profile.z", "agent.one", 3, "device.a"),
        record("profile.other", "agent.two", 1, "device.a"),
    };
    std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
    int orders = 0;
    do {
        SCOPED_TRACE(::testing::Message() << "order " << orders);
        ASSERT_TRUE(db().exec("DELETE FROM ondova_profile_preference_events; DELETE FROM ondova_profile_preference_winners"));
        for (const std::size_t i : order) ASSERT_TRUE(merge_record(db(), "account.42", records[i], "request.one"));
        const auto won = winners();
        ASSERT_EQ(won.size(), 2u);
        EXPECT_EQ(won[0].record_id, "profile.c");
        EXPECT_EQ(won[1].record_id, "profile.other");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_events"), 6);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 720);
}

TEST_F(PreferenceStoreTest, WinnersAreReadInAgentIdByteOrderAndADamagedRowFailsTheRead) {
    for (const char* agent : {"agent.b", "agent.a_b", "agent.a.b", "agent.a-b", "agent.a", "agent.a:b"}) {
        ASSERT_TRUE(merge_record(db(), "account.42", record(std::string("profile.") + agent, agent, 1), "request.one"));
    }
    std::vector<std::string> agents;
    for (const auto& r : winners()) agents.push_back(r.agent_id);
    EXPECT_EQ(agents, (std::vector<std::string>{"agent.a", "agent.a-b", "agent.a.b", "agent.a:b", "agent.a_b", "agent.b"}));

    ASSERT_TRUE(db().exec("UPDATE ondova_profile_preference_events SET profile_json = '{\"voiceChoice\":1}' "
                          "WHERE record_id = 'profile.agent.b'"));
    const auto read = profile_preference_records(db(), "account.42");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("invalid type"), std::string::npos) << read.error();
}

TEST_F(PreferenceStoreTest, ALocalSaveMustNameTheRecordTheEditorShowed) {
    const auto stale = save_local_preferences(db(), "account.42", "device.talix.desktop.a", "agent.one", voice(),
                                              std::string("profile.none"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "profile_preferences_conflict: Preferences changed. Refresh before saving.");

    const auto first = save_local_preferences(db(), "account.42", "device.talix.desktop.a", "agent.one", voice(), std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->revision, 1);
    EXPECT_EQ(first->record_id.size(), std::string("profile.").size() + 32);
    EXPECT_TRUE(first->record_id.starts_with("profile."));
    EXPECT_EQ(text("SELECT source_request_id FROM ondova_profile_preference_events"), first->record_id);

    for (const std::optional<std::string>& expected : {std::optional<std::string>{}, std::optional<std::string>("profile.other")}) {
        const auto refused = save_local_preferences(db(), "account.42", "device.talix.desktop.a", "agent.one", voice("B"), expected);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "profile_preferences_conflict: Preferences changed. Refresh before saving.");
    }
    // A phone record of a higher revision wins meanwhile; the next save
    // expecting it goes above it.
    ASSERT_TRUE(merge_record(db(), "account.42", record("profile.phone", "agent.one", 5), "request.one"));
    const auto next = save_local_preferences(db(), "account.42", "device.talix.desktop.a", "agent.one", voice("C"),
                                             std::string("profile.phone"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->revision, 6);
    EXPECT_EQ(winners().at(0), *next);

    // A refused value leaves nothing behind and the savepoint is gone.
    auto bad = voice();
    bad.eleven_labs_voice_source = "byok";
    const auto invalid = save_local_preferences(db(), "account.42", "device.talix.desktop.a", "agent.one", bad, next->record_id);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid_profile_preferences: invalid voice preferences");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_events"), 3);
    EXPECT_TRUE(db().is_autocommit());
}

}  // namespace store_test
}  // namespace talix::ondova::profile_preferences
