// The Teams document's one JSON form and its validation gate: the reading
// rules on both paths (stored text and the save argument), the writer's key
// order and omissions, and the validation order with its exact sentences.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "teams/state.h"
#include "teams/store.h"
#include "teams/validation.h"

namespace talix::teams {
namespace state_test {

// A document that passes every rule: one team with two seats, a delegation,
// a snapshot, a room, a settled synthesis and a proposal; a ledger entry;
// this computer acknowledged.
json::Value valid_document() {
    auto seat = [](const char* id) {
        return json::Value{{"agentId", id},
                           {"name", std::string("Seat ") + id},
                           {"role",
                            {{"roleId", "builder"},
                             {"title", "Builder"},
                             {"mission", "Build it"},
                             {"allowedActions", {"edit"}},
                             {"requiredProof", {"tests"}}}},
                           {"runtimeId", "codex"},
                           {"runtimeLabel", "Codex"},
                           {"modelId", "gpt-5"},
                           {"modelLabel", "GPT-5"}};
    };
    return json::Value{
        {"schemaVersion", 1},
        {"activeTeamId", "team-1"},
        {"teams",
         {{{"teamId", "team-1"},
           {"name", "Team One"},
           {"packId", "pack"},
           {"orchestrator", {{"identityId", "velmarr"}, {"runtimeId", "codex"}, {"modelId", "gpt-5"}}},
           {"agents", {seat("a1"), seat("a2")}},
           {"delegations", {{{"taskId", "t1"}, {"agentId", "a1"}, {"title", "Do"}, {"state", "done"}}}},
           {"snapshots",
            {{{"snapshotId", "s1"},
              {"teamId", "team-1"},
              {"agentId", "a1"},
              {"taskId", "t1"},
              {"summary", {{"status", "done"}, {"outcome", "ok"}, {"keyFindings", json::Value::array()},
                           {"openQuestions", json::Value::array()}}},
              {"receipts", json::Value::array()},
              {"createdAt", "2026-01-01T00:00:00.000Z"}}}},
           {"execution", {{"connected", true}, {"detail", "Ready"}}},
           {"rooms",
            {{{"roomId", "r1"},
              {"artifactSnapshotId", "s1"},
              {"reviewers", {{{"agentId", "a1"}, {"taskId", "t1"}}, {{"agentId", "a2"}, {"taskId", "t2"}}}},
              {"convenedAt", "2026-01-01T00:00:00.000Z"}}}},
           {"synthesis",
            {{"batchId", "b1"},
             {"tasks", {{{"agentId", "a1"}, {"taskId", "t1"}}}},
             {"requestedAt", "2026-01-01T00:00:00.000Z"},
             {"summary", "All good"},
             {"settledAt", "2026-01-01T00:00:01.000Z"}}},
           {"proposal",
            {{"objective", ""},
             {"assignments",
              {{{"agentId", "a2"},
                {"task", "t"},
                {"rationale", "r"},
                {"workload", "light"},
                {"capacityExplanation", ""},
                {"resetAt", -1},
                {"heldUntilReset", false}}}},
             {"createdAt", "2026-01-01T00:00:00.000Z"}}},
           {"createdAt", "2026-01-01T00:00:00.000Z"},
           {"updatedAt", "2026-01-01T00:00:00.000Z"}}}},
        {"outcomeLedger",
         {{"schemaVersion", 1},
          {"entries",
           {{{"schemaVersion", 1}, {"entryId", "e1"}, {"teamId", "team-1"}, {"agentId", "a1"}, {"roleId", "builder"},
             {"runtimeId", "codex"}, {"runtimeKind", "codex"}, {"modelId", "gpt-5"}, {"taskId", "t1"},
             {"taskTitle", "Do"}, {"outcome", "SUCCEEDED"}, {"finishedAt", "2026-01-01T00:00:00.000Z"},
             {"retryCount", 0}, {"snapshotId", ""}, {"receiptCount", 0}}}}}},
        {"dispatchAcknowledgments",
         {{{"hostKey", "local"}, {"hostLabel", "This computer"}, {"acknowledgedAt", "2026-01-01T00:00:00.000Z"}}}}};
}

// Reads `value` on both paths and checks they agree.
Result<TeamsState> read_both(const json::Value& value) {
    auto from_value = read_state_value(value);
    auto from_text = read_state_text(value.dump());
    EXPECT_EQ(from_value.has_value(), from_text.has_value())
        << (from_value ? std::string("value read") : from_value.error()) << " / "
        << (from_text ? std::string("text read") : from_text.error());
    if (from_value && from_text) {
        EXPECT_EQ(*from_value, *from_text);
    }
    return from_text;
}

TEST(TeamsStateJson, EmptyDocumentIsWrittenByteForByte) {
    auto text = write_state_text(empty_state());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              R"({"schemaVersion":1,"activeTeamId":null,"intake":null,"teams":[],"outcomeLedger":{"schemaVersion":1,)"
              R"("entries":[]},"dispatchAuthorities":[],"dispatchAcknowledgments":[]})");
}

TEST(TeamsStateJson, ValidDocumentRoundTripsWithDefaultsAndOmissions) {
    json::Value doc = valid_document();
    doc["teams"][0]["unknownTeamKey"] = {1, 2};
    doc["intake"] = {{"schemaVersion", 1},
                     {"runtimes",
                      {{{"runtimeId", "codex"}, {"label", "Codex"}, {"included", true}, {"planName", "Pro"},
                        {"rateLimit", nullptr}, {"notes", ""}}}},
                     {"workTypes", {"code"}},
                     {"workNotes", ""}};
    doc["dispatchAuthorities"] = {{{"runtimeKind", "x"}}};
    auto state = read_both(doc);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->dispatch_authorities.items.empty());
    EXPECT_EQ(state->dispatch_acknowledgments.at(0).schema_version, 1u);
    ASSERT_TRUE(validate_state(*state)) << validate_state(*state).error();
    auto text = write_state_text(*state);
    ASSERT_TRUE(text);
    // Omitted when absent or empty; written as null when optional; rooms'
    // interjections written although absent; unknown keys dropped.
    EXPECT_EQ(text->find("rateLimit"), std::string::npos);
    EXPECT_EQ(text->find("capacityMeasurements"), std::string::npos);
    EXPECT_EQ(text->find("unknownTeamKey"), std::string::npos);
    EXPECT_NE(text->find(R"("interjections":[])"), std::string::npos);
    EXPECT_NE(text->find(R"("completedAt":null)"), std::string::npos);
    EXPECT_NE(text->find(R"("summary":{"status":"done","outcome":"ok")"), std::string::npos);
    EXPECT_NE(text->find(R"("outcomeLedger":{"schemaVersion":1,"entries":[)"), std::string::npos);
    EXPECT_NE(text->find(R"(]},"dispatchAuthorities":[],"dispatchAcknowledgments":[{"schemaVersion":1,"hostKey":"local","hostLabel":"This computer","sshHost":null,)"),
              std::string::npos);
    auto again = read_state_text(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *state);
    EXPECT_EQ(*write_state_text(*again), *text);
}

TEST(TeamsStateJson, ReadingRulesRefuseOrAcceptAlikeOnBothPaths) {
    struct Case {
        const char* name;
        std::function<void(json::Value&)> edit;
        bool accepted;
    };
    auto team = [](json::Value& d) -> json::Value& { return d["teams"][0]; };
    const Case cases[] = {
        {"no outcomeLedger", [](json::Value& d) { d.erase("outcomeLedger"); }, true},
        {"outcomeLedger null", [](json::Value& d) { d["outcomeLedger"] = nullptr; }, false},
        {"dispatchAcknowledgments null", [](json::Value& d) { d["dispatchAcknowledgments"] = nullptr; }, false},
        {"no schemaVersion", [](json::Value& d) { d.erase("schemaVersion"); }, false},
        {"schemaVersion 4294967295", [](json::Value& d) { d["schemaVersion"] = 4294967295u; }, true},
        {"schemaVersion 4294967296", [](json::Value& d) { d["schemaVersion"] = 4294967296u; }, false},
        {"schemaVersion 1.0", [](json::Value& d) { d["schemaVersion"] = 1.0; }, false},
        {"schemaVersion -1", [](json::Value& d) { d["schemaVersion"] = -1; }, false},
        {"schemaVersion \"1\"", [](json::Value& d) { d["schemaVersion"] = "1"; }, false},
        {"no teams", [](json::Value& d) { d.erase("teams"); }, false},
        {"activeTeamId null", [](json::Value& d) { d["activeTeamId"] = nullptr; }, true},
        {"rooms absent", [&](json::Value& d) { team(d).erase("rooms"); }, true},
        {"rooms null", [&](json::Value& d) { team(d)["rooms"] = nullptr; }, false},
        {"synthesis null", [&](json::Value& d) { team(d)["synthesis"] = nullptr; }, true},
        {"proposal a string", [&](json::Value& d) { team(d)["proposal"] = "x"; }, false},
        {"team without createdAt", [&](json::Value& d) { team(d).erase("createdAt"); }, false},
        {"team without delegations", [&](json::Value& d) { team(d).erase("delegations"); }, false},
        {"execution connected a string", [&](json::Value& d) { team(d)["execution"]["connected"] = "true"; }, false},
        {"unknown key in synthesis", [&](json::Value& d) { team(d)["synthesis"]["x"] = 1; }, false},
        {"unknown key in a synthesis task", [&](json::Value& d) { team(d)["synthesis"]["tasks"][0]["x"] = 1; }, false},
        {"unknown key in a room", [&](json::Value& d) { team(d)["rooms"][0]["x"] = json::Value::object(); }, false},
        {"unknown key in a proposal", [&](json::Value& d) { team(d)["proposal"]["x"] = 1; }, false},
        {"unknown key in an assignment", [&](json::Value& d) { team(d)["proposal"]["assignments"][0]["x"] = 1; },
         false},
        {"unknown key in a seat", [&](json::Value& d) { team(d)["agents"][0]["x"] = 1; }, true},
        {"seat without modelLabel", [&](json::Value& d) { team(d)["agents"][0].erase("modelLabel"); }, false},
        {"interjections null", [&](json::Value& d) { team(d)["rooms"][0]["interjections"] = nullptr; }, false},
        {"resetAt 1.5", [&](json::Value& d) { team(d)["proposal"]["assignments"][0]["resetAt"] = 1.5; }, false},
        {"resetAt 2^63", [&](json::Value& d) { team(d)["proposal"]["assignments"][0]["resetAt"] = 9223372036854775808u; },
         false},
        {"heldUntilReset 1", [&](json::Value& d) { team(d)["proposal"]["assignments"][0]["heldUntilReset"] = 1; },
         false},
        {"summary status Done", [&](json::Value& d) { team(d)["snapshots"][0]["summary"]["status"] = "Done"; }, false},
        {"summary status null", [&](json::Value& d) { team(d)["snapshots"][0]["summary"]["status"] = nullptr; }, true},
        {"snapshot summary null", [&](json::Value& d) { team(d)["snapshots"][0]["summary"] = nullptr; }, false},
        {"retryCount 2^32", [](json::Value& d) { d["outcomeLedger"]["entries"][0]["retryCount"] = 4294967296u; }, false},
        {"receiptCount 2^64-1",
         [](json::Value& d) { d["outcomeLedger"]["entries"][0]["receiptCount"] = 18446744073709551615u; }, true},
        {"wallTimeMs -1", [](json::Value& d) { d["outcomeLedger"]["entries"][0]["wallTimeMs"] = -1; }, false},
        {"capacityMeasurements null",
         [](json::Value& d) {
             d["intake"] = {{"schemaVersion", 1}, {"runtimes", json::Value::array()}, {"workTypes", json::Value::array()},
                            {"workNotes", ""}, {"capacityMeasurements", nullptr}};
         },
         false},
        {"ack without schemaVersion reads 1", [](json::Value& d) { d["dispatchAcknowledgments"][0].erase("schemaVersion"); },
         true},
        {"ack without hostLabel", [](json::Value& d) { d["dispatchAcknowledgments"][0].erase("hostLabel"); }, false},
        {"delegation state any text", [&](json::Value& d) { team(d)["delegations"][0]["state"] = ""; }, true},
        {"plan included 1",
         [](json::Value& d) {
             d["intake"] = {{"schemaVersion", 1},
                            {"runtimes",
                             {{{"runtimeId", "c"}, {"label", "C"}, {"included", 1}, {"planName", "p"}, {"notes", ""}}}},
                            {"workTypes", json::Value::array()},
                            {"workNotes", ""}};
         },
         false},
        {"a deep fault refuses the whole document",
         [&](json::Value& d) { team(d)["agents"][1]["role"]["title"] = 7; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value doc = valid_document();
        c.edit(doc);
        auto state = read_both(doc);
        EXPECT_EQ(state.has_value(), c.accepted) << (state ? std::string() : state.error());
    }
}

TEST(TeamsStateJson, StoredTextRefusesRepeatedKeysTrailingTextAndNonObjects) {
    const std::string base = valid_document().dump();
    EXPECT_TRUE(read_state_text(base + " \n\t\r"));
    EXPECT_FALSE(read_state_text(base + "x"));
    EXPECT_FALSE(read_state_text(base + base));
    EXPECT_FALSE(read_state_text("{}"));
    EXPECT_FALSE(read_state_text(R"({"schemaVersion":1,"schemaVersion":1,"teams":[]})"));
    EXPECT_FALSE(read_state_text(R"([1,null,null,[]])"));
    EXPECT_FALSE(read_state_value(json::Value("{}")));
    EXPECT_FALSE(read_state_value(json::Value(nullptr)));
    EXPECT_TRUE(read_state_text(R"({"schemaVersion":1,"teams":[]})"));
}

// The validation order: the first rule broken names the sentence.
TEST(TeamsValidation, FirstBrokenRuleGivesItsSentence) {
    struct Case {
        const char* name;
        std::function<void(json::Value&)> edit;
        const char* sentence;  // empty: accepted
    };
    auto team = [](json::Value& d) -> json::Value& { return d["teams"][0]; };
    auto many_teams = [](json::Value& d, int n) {
        json::Value teams = json::Value::array();
        for (int i = 0; i < n; ++i) {
            json::Value t = d["teams"][0];
            t["teamId"] = "team-" + std::to_string(i);
            t["snapshots"][0]["teamId"] = t["teamId"];
            teams.push_back(t);
        }
        d["teams"] = teams;
        d["activeTeamId"] = nullptr;
    };
    auto ack = [](json::Value& d, json::Value entry) {
        if (!entry.contains("hostLabel")) entry["hostLabel"] = "Box";
        if (!entry.contains("acknowledgedAt")) entry["acknowledgedAt"] = "2026-01-01T00:00:00.000Z";
        d["dispatchAcknowledgments"].push_back(entry);
    };
    const std::string many_bytes(121, 'a');
    const Case cases[] = {
        {"valid", [](json::Value&) {}, ""},
        {"schemaVersion 2 with other faults",
         [&](json::Value& d) {
             d["schemaVersion"] = 2;
             many_teams(d, 33);
             d["outcomeLedger"]["schemaVersion"] = 2;
         },
         "Teams state schema version is not supported."},
        {"33 teams before a bad ledger", [&](json::Value& d) { many_teams(d, 33); d["outcomeLedger"]["schemaVersion"] = 2; },
         "Teams state contains too many teams."},
        {"32 teams", [&](json::Value& d) { many_teams(d, 32); }, ""},
        {"ledger version 2", [](json::Value& d) { d["outcomeLedger"]["schemaVersion"] = 2; },
         "Teams outcome ledger schema version is not supported."},
        {"entry outcome lower case", [](json::Value& d) { d["outcomeLedger"]["entries"][0]["outcome"] = "failed"; },
         "Teams outcome ledger contains an invalid entry."},
        {"succeeded without snapshot", [](json::Value& d) { d["outcomeLedger"]["entries"][0].erase("snapshotId"); },
         "A successful Teams outcome requires a snapshot and no blocked reason."},
        {"257 acknowledgements",
         [&](json::Value& d) {
             for (int i = 0; i < 256; ++i) ack(d, {{"hostKey", "ssh:h" + std::to_string(i)}, {"sshHost", "h" + std::to_string(i)}});
         },
         "Teams state contains too many dispatch acknowledgments."},
        {"256 acknowledgements",
         [&](json::Value& d) {
             for (int i = 0; i < 255; ++i) ack(d, {{"hostKey", "ssh:h" + std::to_string(i)}, {"sshHost", "h" + std::to_string(i)}});
         },
         ""},
        {"hostKey LOCAL", [](json::Value& d) { d["dispatchAcknowledgments"][0]["hostKey"] = "LOCAL"; },
         "A dispatch acknowledgment does not match the machine it names."},
        {"sshHost ' Build-Box ' with ssh:build-box",
         [&](json::Value& d) { ack(d, {{"hostKey", "ssh:build-box"}, {"sshHost", " Build-Box "}}); }, ""},
        {"sshHost ' Build-Box ' with ssh:Build-Box",
         [&](json::Value& d) { ack(d, {{"hostKey", "ssh:Build-Box"}, {"sshHost", " Build-Box "}}); },
         "A dispatch acknowledgment does not match the machine it names."},
        {"empty sshHost needs local", [](json::Value& d) { d["dispatchAcknowledgments"][0]["sshHost"] = "  "; }, ""},
        {"repeated hostKey", [&](json::Value& d) { ack(d, {{"hostKey", "local"}}); },
         "Teams state contains an invalid dispatch acknowledgment."},
        {"blank hostLabel", [](json::Value& d) { d["dispatchAcknowledgments"][0]["hostLabel"] = " \u3000"; },
         "Teams state contains an invalid dispatch acknowledgment."},
        {"65-byte acknowledgedAt", [](json::Value& d) { d["dispatchAcknowledgments"][0]["acknowledgedAt"] = std::string(65, '1'); },
         "Teams state contains an invalid dispatch acknowledgment."},
        {"ack schemaVersion 2", [](json::Value& d) { d["dispatchAcknowledgments"][0]["schemaVersion"] = 2; },
         "Teams state contains an invalid dispatch acknowledgment."},
        {"duplicate team ids", [&](json::Value& d) { many_teams(d, 2); d["teams"][1]["teamId"] = "team-0"; },
         "Each team must have a unique valid id."},
        {"team ids a and 'a '", [&](json::Value& d) { many_teams(d, 2);
             for (auto* id : {"a", "a "}) {
                 auto& t = d["teams"][std::string(id).size() - 1];
                 t["teamId"] = id;
                 t["snapshots"][0]["teamId"] = id;
             }
         }, ""},
        {"name of 121 bytes", [&](json::Value& d) { team(d)["name"] = many_bytes; }, "Team names must contain 1 to 120 characters."},
        {"name of 40 three-byte letters", [&](json::Value& d) {
             std::string name;
             for (int i = 0; i < 40; ++i) name += "\u20ac";
             team(d)["name"] = name;
         }, ""},
        {"orchestrator Velmarr", [&](json::Value& d) { team(d)["orchestrator"]["identityId"] = "Velmarr"; },
         "Velmarr is the only Teams orchestrator identity."},
        {"blank execution detail", [&](json::Value& d) { team(d)["execution"]["detail"] = " "; },
         "Teams execution state needs a concise status detail."},
        {"duplicate seat", [&](json::Value& d) { team(d)["agents"][1]["agentId"] = "a1"; },
         "Each agent must have a unique valid id within its team."},
        {"blank model", [&](json::Value& d) { team(d)["agents"][0]["modelId"] = ""; },
         "Teams agent identity, role, runtime, and model fields must be present."},
        {"no required proof", [&](json::Value& d) { team(d)["agents"][0]["role"]["requiredProof"] = json::Value::array(); },
         "Every Teams role must require proof."},
        {"snapshot of an unknown seat", [&](json::Value& d) { team(d)["snapshots"][0]["agentId"] = "zz"; },
         "A Teams snapshot must belong to its team and a known agent."},
        {"one reviewer", [&](json::Value& d) { team(d)["rooms"][0]["reviewers"].erase(1); },
         "A judgment room needs between 2 and 64 reviewing seats."},
        {"interjection kind Accept",
         [&](json::Value& d) {
             team(d)["rooms"][0]["interjections"] = {{{"interjectionId", "i"}, {"author", "me"}, {"kind", "Accept"},
                                                      {"body", "b"}, {"createdAt", "t"}}};
         },
         "A judgment room interjection must be attributed, typed, and concise."},
        {"summary without settledAt", [&](json::Value& d) { team(d)["synthesis"].erase("settledAt"); },
         "A synthesis batch must be either awaiting snapshots or settled with exactly one result."},
        {"summary of blanks", [&](json::Value& d) { team(d)["synthesis"]["summary"] = "   "; },
         "A synthesis must be concise text when it exists at all."},
        {"assignment of an unknown seat", [&](json::Value& d) { team(d)["proposal"]["assignments"][0]["agentId"] = "zz"; },
         "Each held proposal assignment must belong to a distinct known seat."},
        {"workload Heavy", [&](json::Value& d) { team(d)["proposal"]["assignments"][0]["workload"] = "Heavy"; },
         "A held proposal assignment must stay concise and carry a known workload weight."},
        {"active id in other case", [](json::Value& d) { d["activeTeamId"] = "TEAM-1"; }, "The active Teams id does not exist."},
        {"intake version 2 reported last",
         [](json::Value& d) {
             d["intake"] = {{"schemaVersion", 2}, {"runtimes", json::Value::array()}, {"workTypes", json::Value::array()},
                            {"workNotes", ""}};
         },
         "Capability intake schema version is not supported."},
        {"quota window Day",
         [](json::Value& d) {
             d["intake"] = {{"schemaVersion", 1},
                            {"runtimes",
                             {{{"runtimeId", "c"}, {"label", "C"}, {"included", true}, {"planName", "p"},
                               {"quotaWindow", "Day"}, {"notes", ""}}}},
                            {"workTypes", json::Value::array()},
                            {"workNotes", ""}};
         },
         "Capability intake contains an unsupported quota window."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value doc = valid_document();
        c.edit(doc);
        auto state = read_state_value(doc);
        ASSERT_TRUE(state) << state.error();
        auto checked = validate_state(*state);
        if (std::string(c.sentence).empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.sentence);
        }
    }
}

TEST(TeamsValidation, TeamWithoutSeatsFailsEachTeamCheck) {
    TeamRecord team;
    const SeatIds none;
    std::vector<JudgmentRoomRecord> rooms(1);
    rooms[0].room_id = "r";
    rooms[0].artifact_snapshot_id = "s";
    rooms[0].convened_at = "t";
    rooms[0].reviewers = {{"a", "t"}, {"b", "t"}};
    EXPECT_EQ(validate_team_rooms(rooms, none).error(),
              "Each judgment room reviewer must be a distinct known seat with the task it was given.");
    team.synthesis = TeamSynthesis{"b", {{"a", "t"}}, "t", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(validate_team_synthesis(team, none).error(),
              "Each synthesis batch task must name a known seat and its dispatched task.");
    team.proposal = TeamProposalDraft{"", {}, "t"};
    EXPECT_TRUE(validate_team_proposal(team, none));
    team.proposal->assignments.push_back(TeamProposalSeat{"a", "", "", "light", "", std::nullopt, false});
    EXPECT_EQ(validate_team_proposal(team, none).error(),
              "Each held proposal assignment must belong to a distinct known seat.");
}

}  // namespace state_test
}  // namespace talix::teams
