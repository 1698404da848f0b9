// Schedules and an independent phone (tests/support/continuity_phone.py)
// over the real sync routes on loopback: the phone pairs, pulls this
// installation's schedule stream and checks every event's content hash,
// chain and Ed25519 signature itself, and finds neither prompt nor
// conversation nor capability in them; a schedule the phone pushes becomes a
// metadata-only row that the desktop shows and never runs.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "scheduler/commands.h"
#include "scheduler/continuity.h"
#include "scheduler/state.h"

namespace talix::scheduler::phone_sync_test {

class SchedulePhoneTest : public ondova::listener::testing::PhoneCommandsTest {
protected:
    void SetUp() override {
        continuity::register_projection();
        set_up_with(commands::command_table());
        if (IsSkipped() || HasFatalFailure()) return;
        auto ruvek = ruvek::integration::RuvekCommandState::production(m_dir->path(), nullptr);
        ASSERT_TRUE(ruvek) << ruvek.error();
        m_states->manage(*ruvek);
        auto created = (*ruvek)->with_active_store([](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
            return store.create_conversation(std::string("Daily notes"));
        });
        ASSERT_TRUE(created) << created.error();
        m_conversation = created->conversation_id;
        m_states->manage(std::make_shared<SchedulerState>(m_dir->path(), "device.talix.desktop.phone-test", m_states.get()));
    }

    json::Value call(const std::string& command, const json::Value& args) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return nullptr;
        EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
        auto parsed = json::parse_strict(answers[0].value.dump());
        return parsed ? *parsed : json::Value();
    }

    std::string m_conversation;
};

TEST_F(SchedulePhoneTest, ThePhoneVerifiesTheScheduleStreamAndItsOwnScheduleStaysMetadata) {
    ASSERT_EQ(phone({"pair", create_code(), "account.42", "one"})["status"], 200);
    const json::Value input = {{"title", "Morning summary"},  {"capability", "ruvek.prompt"},
                               {"conversationId", m_conversation}, {"prompt", "Summarize my day"},
                               {"rrule", "FREQ=MINUTELY"},      {"timeZone", "Etc/UTC"},
                               {"enabled", true}};
    const auto created = call("create_schedule", {{"input", input}});
    const std::string id = created.value("scheduleId", "");
    ASSERT_FALSE(id.empty());
    call("set_schedule_state", {{"input", {{"scheduleId", id}, {"enabled", false}}}});
    call("delete_schedule", {{"scheduleId", id}});

    const std::string stream = "stream.talix.schedules." + talix::crypto::sha256_hex(m_identity.device_id).substr(0, 24);
    const auto pulled = phone({"pull-stream", stream, "2", m_identity.public_key.value});
    ASSERT_EQ(pulled["status"], 200) << pulled.dump();
    EXPECT_EQ(pulled["chainValid"], true);
    EXPECT_EQ(pulled["signaturesValid"], true);
    ASSERT_EQ(pulled["events"].size(), 3u) << pulled.dump();
    const std::vector<std::string> types = {"schedule.upserted", "schedule.disabled", "schedule.tombstoned"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& payload = pulled["events"][i]["payload"];
        EXPECT_EQ(payload["eventType"], types[i]);
        EXPECT_EQ(payload["data"]["title"], "Morning summary");
        for (const char* hidden : {"prompt", "conversationId", "capability"}) EXPECT_FALSE(payload["data"].contains(hidden));
        EXPECT_EQ(pulled["events"][i].dump().find("Summarize my day"), std::string::npos);
        EXPECT_EQ(pulled["events"][i].dump().find(m_conversation), std::string::npos);
    }

    const auto pushed = phone({"push", "request.push.schedule", "push-schedule", "1", "1", "schedule:schedule.phone.walk:1"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    const auto snapshot = call("read_scheduler_snapshot", json::Value::object());
    ASSERT_EQ(snapshot["schedules"].size(), 1u) << snapshot.dump();
    const auto& walk = snapshot["schedules"][0];
    EXPECT_EQ(walk["scheduleId"], "schedule.phone.walk");
    EXPECT_EQ(walk["title"], "Evening walk");
    EXPECT_EQ(walk["source"], "ondova");
    EXPECT_EQ(walk["state"], "blocked");
    EXPECT_EQ(walk["capability"], "continuity.metadata-only");
    EXPECT_TRUE(walk["conversationId"].is_null());
    EXPECT_TRUE(walk["prompt"].is_null());
    EXPECT_EQ(snapshot["activeScheduleCount"], 0);
}

}  // namespace talix::scheduler::phone_sync_test
