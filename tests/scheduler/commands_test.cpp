// The scheduler commands through the real dispatcher, as the interface calls
// them: refused inputs write nothing, each schedule change commits with its
// signed continuity event and outbox item, and the phone's schedule events
// become metadata-only rows that never touch a desktop schedule.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "ondova/messages/outbox.h"
#include "scheduler/storage.h"
#include "scheduler_fixture.h"

namespace talix::scheduler::commands_test {

using testing::SchedulerSuite;

class CommandsTest : public SchedulerSuite {
protected:
    void SetUp() override {
        SchedulerSuite::SetUp();
        if (HasFatalFailure()) return;
        m_conversation = seed_conversation();
    }

    // Rows of every table a schedule command writes.
    std::string footprint() {
        std::string out;
        for (const char* table : {"scheduler_schedules", "scheduler_runs", "scheduler_receipts",
                                  "ondova_continuity_ledger", "ondova_continuity_receipts"})
            out += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        return out;
    }

    // The schedule events of this installation's stream, oldest first.
    std::vector<ondova::ledger::ContinuityEventEnvelope> exported() {
        auto database = db();
        auto items = ondova::messages::load_ondova_messages_outbox_under_authority(database, authority(), std::nullopt);
        EXPECT_TRUE(items) << items.error();
        std::vector<ondova::ledger::ContinuityEventEnvelope> out;
        if (!items) return out;
        for (const auto& item : *items)
            if (item.event.payload.domain == "schedules") out.push_back(item.event);
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.stream_sequence < b.stream_sequence; });
        return out;
    }

    json::Value phone_schedule(const std::string& id) {
        return {{"scheduleId", id}, {"rrule", "FREQ=DAILY;BYHOUR=7"}, {"timeZone", "Etc/UTC"}, {"enabled", true}};
    }

    std::string m_conversation;
};

TEST_F(CommandsTest, RefusedInputsAnswerTheirSentenceAndWriteNothing) {
    const std::string title = "Schedule title must contain between 1 and 200 characters.";
    const std::string id_error = "Continuity conversationId is not a contract identifier";
    std::string multi_200;
    for (int i = 0; i < 200; ++i) multi_200 += "é";
    struct Case {
        std::string name;
        std::function<void(json::Value&)> change;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"title of 200 letters", [&](json::Value& v) { v["title"] = multi_200; }, ""},
        {"title of 201 letters", [&](json::Value& v) { v["title"] = multi_200 + "é"; }, title},
        {"title of spaces", [](json::Value& v) { v["title"] = "   "; }, title},
        {"UTC", [](json::Value& v) { v["timeZone"] = "UTC"; },
         "This desktop runtime currently executes schedules in Etc/UTC only."},
        {"etc/utc", [](json::Value& v) { v["timeZone"] = "etc/utc"; },
         "This desktop runtime currently executes schedules in Etc/UTC only."},
        {"Etc/UTC with spaces", [](json::Value& v) { v["timeZone"] = "  Etc/UTC "; }, ""},
        {"Ruvek.prompt", [](json::Value& v) { v["capability"] = "Ruvek.prompt"; }, "Unknown schedule capability."},
        {"padded ruvek.prompt", [](json::Value& v) { v["capability"] = " ruvek.prompt "; }, ""},
        {"rule of 500 bytes", [](json::Value& v) { v["rrule"] = "FREQ=MINUTELY;INTERVAL=" + std::string(476, ' ') + "1"; },
         ""},
        {"rule of 501 bytes", [](json::Value& v) { v["rrule"] = "FREQ=MINUTELY;INTERVAL=" + std::string(477, ' ') + "1"; },
         "Schedule timing rule is too long."},
        {"rule before zone and capability",
         [](json::Value& v) {
             v["rrule"] = "FREQ=WEEKLY";
             v["timeZone"] = "UTC";
             v["capability"] = "nope";
         },
         "Schedule frequency must be MINUTELY, HOURLY, or DAILY."},
        {"prompt of 20000", [](json::Value& v) { v["prompt"] = " " + std::string(20000, 'p') + " "; }, ""},
        {"prompt of 20001", [](json::Value& v) { v["prompt"] = std::string(20001, 'p'); },
         "Scheduled Ruvek prompt is too long."},
        {"no conversation, no prompt",
         [](json::Value& v) {
             v["conversationId"] = nullptr;
             v.erase("prompt");
         },
         "Ruvek prompt schedules require an exact conversation."},
        {"blank prompt", [](json::Value& v) { v["prompt"] = "  "; }, "Ruvek prompt schedules require a prompt."},
        {"conversation with a capital", [](json::Value& v) { v["conversationId"] = "Conversation.one"; }, id_error},
        {"conversation of 2 bytes", [](json::Value& v) { v["conversationId"] = "ab"; }, id_error},
        {"conversation of 129 bytes", [](json::Value& v) { v["conversationId"] = "c" + std::string(128, 'x'); },
         id_error},
        // Regression: this was the store's "Unable to load Ruvek conversation:
        // no rows returned".
        {"conversation unknown to Ruvek", [](json::Value& v) { v["conversationId"] = "conversation.none"; },
         "That Ruvek conversation was not found for this account. Choose one of your conversations for the "
         "schedule."},
        {"research ignores the rest",
         [](json::Value& v) {
             v["capability"] = "research";
             v["conversationId"] = "Not An Id";
             v["prompt"] = std::string(50000, 'p');
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value input = ruvek_input(m_conversation);
        c.change(input);
        const std::string before = footprint();
        const auto answer = call("create_schedule", {{"input", input}});
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok) << answer.error();
            continue;
        }
        ASSERT_FALSE(answer.ok);
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        EXPECT_EQ(footprint(), before);
    }
}

TEST_F(CommandsTest, TheDecoderTakesObjectsAndExactArraysOnly) {
    struct Case {
        std::string command;
        json::Value input;
        bool decodes;
    };
    const json::Value seven = json::Value::array(
        {"Array schedule", "research", nullptr, nullptr, "FREQ=MINUTELY", "Etc/UTC", false});
    json::Value six = seven;
    six.erase(six.end() - 1);
    json::Value without_enabled = ruvek_input(m_conversation);
    without_enabled.erase("enabled");
    json::Value with_extra = ruvek_input(m_conversation);
    with_extra["unknownKey"] = 1;
    json::Value eight = seven;
    eight.insert(eight.begin(), "schedule.talix.none");
    const Case cases[] = {
        {"create_schedule", seven, true},
        {"create_schedule", six, false},
        {"create_schedule", without_enabled, false},
        {"create_schedule", with_extra, true},
        {"create_schedule", "FREQ=MINUTELY", false},
        {"update_schedule", eight, true},
        {"update_schedule", seven, false},
        {"set_schedule_state", json::Value::array({"schedule.talix.none", true}), true},
        {"set_schedule_state", json::Value::array({"schedule.talix.none"}), false},
        {"set_schedule_state", {{"scheduleId", "schedule.talix.none"}, {"enabled", "yes"}}, false},
        {"run_schedule_now", json::Value::array({"schedule.talix.none", "click-0001"}), true},
        {"run_schedule_now", json::Value::array({"schedule.talix.none"}), false},
        {"retry_schedule_run", json::Value::array({"schedule.run.none"}), true},
        {"retry_schedule_run", json::Value::array({"schedule.run.none", "extra"}), false},
        {"cancel_schedule_run", json::Value::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.input.dump().substr(0, 80));
        const auto answer = call(c.command, {{"input", c.input}});
        // A decoded input reaches the command, whose own answer is then
        // about the (missing) schedule or run; a refused one names the
        // argument and never gets there.
        if (c.decodes) {
            EXPECT_EQ(answer.error().find("input"), std::string::npos) << answer.error();
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_NE(answer.error().find("input"), std::string::npos) << answer.error();
        }
    }
}

TEST_F(CommandsTest, EveryChangeExportsOneSignedChainedEventWithoutThePrompt) {
    const auto created = create(ruvek_input(m_conversation));
    const std::string id = created["scheduleId"];
    EXPECT_EQ(created["ownerScope"], "current-account");
    EXPECT_EQ(created["missedRunPolicy"], "latest-only");
    EXPECT_EQ(created["revision"], 1);
    auto paused = call("set_schedule_state", {{"input", {{"scheduleId", " " + id + " "}, {"enabled", false}}}});
    ASSERT_TRUE(paused.ok) << paused.error();
    EXPECT_EQ(paused.value["state"], "paused");
    auto deleted = call("delete_schedule", {{"scheduleId", id}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(deleted.value["state"], "tombstoned");

    const auto events = exported();
    ASSERT_EQ(events.size(), 3u);
    struct Expected {
        const char* type;
        std::int64_t revision;
        bool tombstone;
        bool enabled;
    };
    const Expected expected[] = {{"schedule.upserted", 1, false, true},
                                 {"schedule.disabled", 2, false, false},
                                 {"schedule.tombstoned", 3, true, false}};
    auto database = db();
    auto identity = ondova::identity::load_ondova_installation_identity(database);
    ASSERT_TRUE(identity && *identity);
    const std::string stream = "stream.talix.schedules." + talix::crypto::sha256_hex((*identity)->device_id).substr(0, 24);
    std::optional<std::string> previous;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].type);
        const auto& e = events[i];
        EXPECT_EQ(e.stream_id, stream);
        EXPECT_EQ(e.stream_sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(e.payload.event_type, expected[i].type);
        EXPECT_EQ(e.revision, expected[i].revision);
        EXPECT_EQ(e.tombstone, expected[i].tombstone);
        EXPECT_EQ(e.payload.data["enabled"], expected[i].enabled);
        EXPECT_EQ(e.payload.data["title"], "Morning summary");
        EXPECT_EQ(e.payload.data.contains("nextRunAt"), i == 0);
        for (const char* hidden : {"prompt", "conversationId", "capability"}) EXPECT_FALSE(e.payload.data.contains(hidden));
        EXPECT_EQ(e.integrity.previous_event_hash, previous);
        EXPECT_EQ(ondova::ledger::continuity_content_hash(e).value(), e.integrity.content_hash);
        EXPECT_EQ(e.origin.product, "talix");
        previous = e.integrity.content_hash;
    }
    // The echo of each export kept the desktop row whole: it still opens.
    EXPECT_EQ(text("SELECT revision || state FROM scheduler_schedules"), "3tombstoned");
    auto listed = call("read_scheduler_snapshot");
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_TRUE(listed.value["schedules"].empty());
}

TEST_F(CommandsTest, AFailedExportRollsTheChangeBack) {
    const auto created = create(ruvek_input(m_conversation));
    const std::string id = created["scheduleId"];
    exec("CREATE TRIGGER refuse_schedule_export BEFORE INSERT ON ondova_continuity_ledger "
         "WHEN NEW.stream_id LIKE 'stream.talix.schedules.%' BEGIN SELECT RAISE(ABORT, 'planted refusal'); END");
    const std::string before = footprint();
    struct Case {
        std::string command;
        json::Value args;
    };
    const Case cases[] = {
        {"set_schedule_state", {{"input", {{"scheduleId", id}, {"enabled", false}}}}},
        {"delete_schedule", {{"scheduleId", id}}},
        {"create_schedule", {{"input", ruvek_input(m_conversation)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find("planted refusal"), std::string::npos) << answer.error();
        EXPECT_EQ(footprint(), before);
        EXPECT_EQ(text("SELECT revision || state FROM scheduler_schedules"), "1active");
    }
}

TEST_F(CommandsTest, PhoneSchedulesAreMetadataAndReadOnly) {
    auto pushed = push_phone("schedules", "schedule.upserted", "schedule.phone.one", phone_schedule("schedule.phone.one"));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(text("SELECT capability || '|' || state || '|' || enabled || '|' || source || '|' || "
                   "IFNULL(conversation_id, '-') || '|' || origin_device_id FROM scheduler_schedules"),
              "continuity.metadata-only|blocked|1|ondova|-|device.phone");
    auto snapshot = call("read_scheduler_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["schedules"].size(), 1u);
    EXPECT_EQ(snapshot.value["schedules"][0]["title"], "Synced schedule");
    EXPECT_TRUE(snapshot.value["schedules"][0]["prompt"].is_null());

    json::Value update = ruvek_input(m_conversation);
    update["scheduleId"] = "schedule.phone.one";
    EXPECT_EQ(call("update_schedule", {{"input", update}}).error(),
              "Phone-created schedule metadata is read-only on this desktop.");
    EXPECT_EQ(call("delete_schedule", {{"scheduleId", "schedule.phone.one"}}).error(),
              "Phone-created schedule metadata must be deleted on its source device.");
    EXPECT_EQ(call("set_schedule_state", {{"input", {{"scheduleId", "schedule.phone.one"}, {"enabled", false}}}}).error(),
              "Phone-created schedule metadata must be changed on its source device.");
    EXPECT_EQ(call("run_schedule_now", {{"input", {{"scheduleId", "schedule.phone.one"}, {"idempotencyKey", "click-0001"}}}})
                  .error(),
              "Synced schedule metadata has no executable capability, prompt, or conversation binding.");

    advance(60);
    json::Value gone = phone_schedule("schedule.phone.one");
    ASSERT_TRUE(push_phone("schedules", "schedule.upserted", "schedule.phone.one", gone, 2, true));
    EXPECT_EQ(text("SELECT state || enabled || revision FROM scheduler_schedules"), "tombstoned02");
}

TEST_F(CommandsTest, BadPhoneScheduleEventsAreRefusedAndChangeNothing) {
    struct Case {
        std::string name;
        json::Value data;
        std::string account;
        std::string error;
    };
    auto without = [&](const char* member) {
        json::Value data = phone_schedule("schedule.phone.bad");
        data.erase(member);
        return data;
    };
    const Case cases[] = {
        {"no scheduleId", without("scheduleId"), "account.7", "Schedule continuity event is missing scheduleId."},
        {"no rrule", without("rrule"), "account.7", "Schedule continuity event is missing rrule."},
        {"no timeZone", without("timeZone"), "account.7", "Schedule continuity event is missing timeZone."},
        {"another account", phone_schedule("schedule.phone.bad"), "account.8",
         "account_authority_denied: request belongs to another account"},
        {"leading zero", phone_schedule("schedule.phone.bad"), "account.07", "account authority reference is not canonical"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto database = db();
        ondova::ledger::ContinuityEventEnvelope e = ondova::ledger::testing::sample_envelope(1);
        e.origin.account_ref = c.account;
        e.payload.domain = "schedules";
        e.payload.event_type = "schedule.upserted";
        e.payload.data = c.data;
        auto applied = continuity::project_continuity_schedule(database, e);
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with(c.error)) << applied.error();
        EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_schedules"), 0);
    }
    // An id held by another account stays quarantined.
    exec("INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, payload_ciphertext, rrule, "
         "time_zone, enabled, state, source, origin_device_id, missed_run_policy, revision, created_at, updated_at) "
         "VALUES ('schedule.phone.bad', 8, '[protected]', 'x', 'x', 'x', 'x', 0, 'blocked', 'ondova', 'd', "
         "'latest-only', 1, 't', 't')");
    auto database = db();
    auto e = ondova::ledger::testing::sample_envelope(1);
    e.origin.account_ref = "account.7";
    e.payload.domain = "schedules";
    e.payload.data = phone_schedule("schedule.phone.bad");
    EXPECT_EQ(continuity::project_continuity_schedule(database, e).error(),
              "Schedule identity belongs to a different account and remains quarantined.");
    EXPECT_EQ(text("SELECT owner_account_id FROM scheduler_schedules"), "8");
}

// Regression: any peer naming the product "talix" rewrote a desktop
// schedule's revision without resealing, and the payload, bound to the old
// revision, no longer opened (list and snapshot failed for good); a phone
// event naming a desktop schedule's id dropped its prompt and conversation.
TEST_F(CommandsTest, EventsNamingADesktopScheduleLeaveItWhole) {
    const auto created = create(ruvek_input(m_conversation));
    const std::string id = created["scheduleId"];
    struct Case {
        std::string name;
        std::string product;
        std::string device;
        std::int64_t revision;
    };
    auto database = db();
    const auto identity = ondova::identity::load_ondova_installation_identity(database);
    ASSERT_TRUE(identity && *identity);
    const Case cases[] = {
        {"another talix at a later revision", "talix", "device.talix.desktop.other", 9},
        {"this device at another revision", "talix", (*identity)->device_id, 9},
        {"the phone", "ondova", "device.phone", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value data = phone_schedule(id);
        data["title"] = "Rewritten";
        auto pushed = push_phone("schedules", "schedule.upserted", id, data, c.revision, false, "account.7", c.product,
                                 c.device);
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ(text("SELECT revision || source || capability || IFNULL(conversation_id, '-') FROM scheduler_schedules"),
                  "1desktopruvek.prompt" + m_conversation);
        auto snapshot = call("read_scheduler_snapshot");
        ASSERT_TRUE(snapshot.ok) << snapshot.error();
        ASSERT_EQ(snapshot.value["schedules"].size(), 1u);
        EXPECT_EQ(snapshot.value["schedules"][0]["title"], "Morning summary");
        EXPECT_EQ(snapshot.value["schedules"][0]["prompt"], "Summarize my day");
        advance(1);
    }
}

TEST_F(CommandsTest, SignedOutEveryCommandButTheSnapshotIsDenied) {
    const auto created = create(ruvek_input(m_conversation));
    sign_out();
    const std::string denied =
        "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
    const std::string id = created["scheduleId"];
    struct Case {
        std::string command;
        json::Value args;
    };
    const Case cases[] = {
        {"create_schedule", {{"input", ruvek_input(m_conversation)}}},
        {"delete_schedule", {{"scheduleId", id}}},
        {"set_schedule_state", {{"input", {{"scheduleId", id}, {"enabled", false}}}}},
        {"run_schedule_now", {{"input", {{"scheduleId", id}, {"idempotencyKey", "click-0001"}}}}},
        {"retry_schedule_run", {{"input", {{"runId", "schedule.run.x"}}}}},
        {"cancel_schedule_run", {{"input", {{"runId", "schedule.run.x"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args).error(), denied);
    }
    auto snapshot = call("read_scheduler_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    const json::Value& s = snapshot.value;
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(s["activeAccount"], false);
    EXPECT_EQ(s["installedRuntime"], true);
    EXPECT_TRUE(s["ownerScope"].is_null());
    EXPECT_EQ(s["workerStatus"], "quarantined");
    EXPECT_EQ(s["workerDetail"], "Schedules are hidden and idle until their owning account is authorized.");
    EXPECT_TRUE(s["schedules"].empty());
    EXPECT_TRUE(s["runs"].empty());
    EXPECT_EQ(s["activeScheduleCount"], 0);
    EXPECT_EQ(s["supportedCapabilities"], json::Value::array({"ruvek.prompt"}));
    EXPECT_EQ(s["blockedCapabilities"],
              json::Value::array({"research", "document.create", "external.action", "dizido.dispatch"}));
}

// Regression: a second "Run now" with another key in the same second was
// answered "Schedule run was not found for the active account." after a
// "Schedule run queued" receipt for a run that was never stored. It is
// refused before any receipt; a second later it queues.
TEST_F(CommandsTest, TwoRunNowClicksInOneSecondNeverLeaveAFalseReceipt) {
    const auto created = create(ruvek_input(m_conversation));
    auto run_now = [&](const char* key) {
        return call("run_schedule_now", {{"input", {{"scheduleId", created["scheduleId"]}, {"idempotencyKey", key}}}});
    };
    const auto queued_receipts = [&] {
        return count("SELECT COUNT(*) FROM scheduler_receipts WHERE summary = 'Schedule run queued'");
    };
    const auto first = run_now("click-0001");
    ASSERT_TRUE(first.ok) << first.error();
    const auto second = run_now("click-0002");
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.error(), "A run of this schedule was queued this same second. Wait a moment and choose Run now "
                              "again.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 1);
    EXPECT_EQ(queued_receipts(), 1);
    advance(1);
    const auto later = run_now("click-0002");
    ASSERT_TRUE(later.ok) << later.error();
    EXPECT_NE(later.value["runId"], first.value["runId"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 2);
    EXPECT_EQ(queued_receipts(), 2);
}

TEST_F(CommandsTest, RunNowWithOneKeyQueuesOneRunAndCancelStopsIt) {
    const auto created = create(ruvek_input(m_conversation));
    const json::Value input = {{"scheduleId", created["scheduleId"]}, {"idempotencyKey", "click-0001"}};
    const auto first = call("run_schedule_now", {{"input", input}});
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["trigger"], "manual");
    EXPECT_EQ(first.value["cancellationRequested"], false);
    EXPECT_TRUE(first.value["ruvekRunId"].is_null());
    advance(3);
    const auto second = call("run_schedule_now", {{"input", input}});
    EXPECT_EQ(second.value["runId"], first.value["runId"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 1);
    const auto cancelled = call("cancel_schedule_run", {{"input", {{"runId", first.value["runId"]}}}});
    ASSERT_TRUE(cancelled.ok) << cancelled.error();
    EXPECT_EQ(cancelled.value["status"], "cancelled");
    const auto retried = call("retry_schedule_run", {{"input", {{"runId", first.value["runId"]}}}});
    ASSERT_TRUE(retried.ok) << retried.error();
    EXPECT_EQ(retried.value["attempt"], 2);
}

}  // namespace talix::scheduler::commands_test

namespace talix::scheduler::commands_test {

TEST_F(CommandsTest, APoisonedRuntimeLockFailsTheSnapshotWithItsSentence) {
    {
        auto guard = m_state->runtime_mutex().lock("poisoned");
        ASSERT_TRUE(guard);
        guard->poison();
    }
    m_state->set_runtime("ready", "ignored");
    EXPECT_FALSE(m_state->runtime());
    EXPECT_EQ(call("read_scheduler_snapshot").error(), "Scheduler runtime status is unavailable.");
}

}  // namespace talix::scheduler::commands_test
