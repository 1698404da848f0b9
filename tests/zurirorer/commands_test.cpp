// The two work-event commands through the real dispatcher, as the interface
// calls them, on a workspace with a signed-in account and a private keyring.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_authority.h"
#include "support/signed_in_commands.h"
#include "zurirorer/commands/commands.h"

namespace commands_test {

using namespace talix;

class WorkEventCommands : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("zurirorer-commands");
        start_dispatcher({zurirorer::commands::command_table()});
    }

    static json::Value request(const std::string& key, json::Value event, json::Value extra = json::Value::object()) {
        json::Value r = {{"workId", " w-1 "}, {"idempotencyKey", key}, {"actorId", "  phone-run  "}, {"event", event}};
        for (const auto& [k, v] : extra.items()) r[k] = v;
        return {{"request", r}};
    }
};

const json::Value ACTIVE = {{"type", "lifecycle_observed"}, {"state", "active"}};

TEST_F(WorkEventCommands, AnAppendRepeatedAfterALostReplyIsReturnedAsRecorded) {
    const auto first = call("append_zurirorer_work_event", request("k-1", ACTIVE));
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_TRUE(first.value["inserted"].get<bool>());
    const json::Value& event = first.value["event"];
    EXPECT_EQ(event["ownerAccountRef"], "account.7");
    EXPECT_EQ(event["workId"], "w-1");
    EXPECT_EQ(event["authorityKind"], "runtime_observer");
    EXPECT_EQ(event["authorityId"], "phone-run");
    EXPECT_EQ(event["localSequence"], 1);
    EXPECT_EQ(event["occurredAt"], event["receivedAt"]);
    EXPECT_EQ(first.value["snapshot"]["lifecycle"], "active");

    const auto second = call("append_zurirorer_work_event", request("k-1", ACTIVE));
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_FALSE(second.value["inserted"].get<bool>());
    EXPECT_EQ(second.value["event"], event);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 1);

    // A verdict sent through the command is still a runtime observer's, so
    // it cannot verify the claim.
    const auto claim = call("append_zurirorer_work_event",
                            request("k-2", {{"type", "evidence_claimed"}, {"summary", "built"}}));
    ASSERT_TRUE(claim.ok) << claim.error();
    const auto verdict = call("append_zurirorer_work_event",
                              request("k-3", {{"type", "evidence_verdict"},
                                              {"verdict", "verified"},
                                              {"claim_event_id", claim.value["event"]["eventId"]},
                                              {"summary", "checked"}}));
    ASSERT_TRUE(verdict.ok) << verdict.error();
    EXPECT_EQ(verdict.value["event"]["authorityKind"], "runtime_observer");
    EXPECT_EQ(verdict.value["snapshot"]["evidence"], "claimed");

    const auto snapshot = call("read_zurirorer_work_snapshot", {{"workId", "w-1"}});
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value, verdict.value["snapshot"]);
    // The reply keeps the record's key order.
    auto text = json::write_compact(json::Ordered(zurirorer::WorkSnapshot{}));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"ownerAccountRef":"","workId":"","lifecycle":)"));
}

TEST_F(WorkEventCommands, TheArrayFormAndANullOccurredAtAreAccepted) {
    const json::Value args = {
        {"request", json::Value::array({"w-2", "k-1", nullptr, "actor", {{"type", "observation_lost"}}})}};
    const auto appended = call("append_zurirorer_work_event", args);
    ASSERT_TRUE(appended.ok) << appended.error();
    EXPECT_EQ(appended.value["event"]["occurredAt"], appended.value["event"]["receivedAt"]);
    EXPECT_EQ(appended.value["snapshot"]["observation"], "lost");
}

TEST_F(WorkEventCommands, RefusalsNameTheirFaultAndWriteNothing) {
    struct Case {
        const char* name;
        const char* command;
        json::Value args;
        std::string error;      // exact, or
        std::string beginning;  // the start of the bridge's argument error
        std::string detail = "";  // what that error must also say
    };
    json::Value no_actor = request("k", ACTIVE);
    no_actor["request"].erase("actorId");
    json::Value no_event = request("k", ACTIVE);
    no_event["request"].erase("event");
    const Case cases[] = {
        {"blank actor", "append_zurirorer_work_event", request("k", ACTIVE, {{"actorId", "   "}}),
         "actorId must contain 1 to 200 characters", ""},
        {"actor with a control character", "append_zurirorer_work_event", request("k", ACTIVE, {{"actorId", "a\u0007"}}),
         "actorId cannot contain control characters", ""},
        {"no actor", "append_zurirorer_work_event", no_actor, "", "invalid args `request`", "missing field `actorId`"},
        {"no event", "append_zurirorer_work_event", no_event, "", "invalid args `request`", "missing field `event`"},
        {"an unknown kind", "append_zurirorer_work_event", request("k", {{"type", "paused"}}), "",
         "invalid args `request`", "unknown variant `paused`, expected one of `lifecycle_observed`"},
        {"a camelCase claim id", "append_zurirorer_work_event",
         request("k", {{"type", "evidence_verdict"}, {"verdict", "verified"}, {"summary", "s"}, {"claimEventId", "c"}}),
         "", "invalid args `request`", "missing field `claim_event_id`"},
        {"occurredAt without offset", "append_zurirorer_work_event",
         request("k", ACTIVE, {{"occurredAt", "2026-01-01T00:00:00"}}), "occurredAt must be an RFC 3339 timestamp", ""},
        {"empty work id", "read_zurirorer_work_snapshot", {{"workId", ""}}, "workId must contain 1 to 200 characters",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.ok);
        if (!c.error.empty()) EXPECT_EQ(answer.error(), c.error);
        else EXPECT_TRUE(answer.error().starts_with(c.beginning)) << answer.error();
        EXPECT_NE(answer.error().find(c.detail), std::string::npos) << answer.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_account_sequences"), 0);
}

TEST_F(WorkEventCommands, NothingIsReadOrWrittenWithoutASignedInAccount) {
    const auto before = call("read_zurirorer_work_snapshot", {{"workId", "none"}});
    ASSERT_TRUE(before.ok) << before.error();
    EXPECT_EQ(before.value["lifecycle"], "never_started");
    EXPECT_EQ(before.value["lastEventId"], nullptr);
    sign_out();
    const auto append = call("append_zurirorer_work_event", request("k", ACTIVE));
    ASSERT_FALSE(append.ok);
    EXPECT_EQ(append.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    const auto read = call("read_zurirorer_work_snapshot", {{"workId", "w-1"}});
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(read.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zurirorer_work_events"), 0);
}

}  // namespace commands_test
