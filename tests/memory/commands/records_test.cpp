// The record, continuity and backup commands through the dispatcher over
// the real keyring and account session: every command's refusal while
// signed out and while another account is signed in (an unchanged ledger
// each time), the argument checks, and what the record commands write and
// answer.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "accounts/account_session.h"
#include "memory/commands/authority.h"
#include "memory/commands/continuity.h"
#include "memory/commands/records.h"
#include "keyring_state.h"

namespace talix::memory::commands::test {
namespace records_test {

json::Value parse(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

// A fact mutation; `fields` adds the remaining members (and may set the
// classification, standard otherwise).
json::Value mutation(std::string_view fields) {
    std::string members(fields);
    if (members.find("fieldClassification") == std::string::npos)
        members = R"("fieldClassification":"standard",)" + members;
    return parse(std::string(R"({"kind":"fact","title":"Prefers green tea","markdown":"Green tea in the morning",)"
                             R"("confidence":0.9,"assertionState":"active",)") +
                 members + "}");
}

struct CommandCall {
    std::string name;
    json::Value arguments;
};

// Every command of the table with arguments it would accept.
std::vector<CommandCall> every_command(const std::string& backup_path) {
    return {
        {"read_memory_records", parse(R"({"includeTombstones":true})")},
        {"write_memory_record", json::Value{{"mutation", mutation(R"("expectedRevision":0)")}}},
        {"read_memory_conflicts", json::Value::object()},
        {"set_memory_agent_share", parse(R"({"request":{"sharingEnabled":true,"scopes":["all"],"expectedRevision":0}})")},
        {"read_memory_agent_share", json::Value::object()},
        {"retrieve_memory_bundle", parse(R"({"request":{"query":"tea","scope":"agent","limit":4}})")},
        {"enqueue_memory_cognition", parse(R"({"request":{"jobId":"job.one","kind":"refresh_freshness"}})")},
        {"run_memory_cognition", parse(R"({"limit":5})")},
        {"read_memory_injection_trace", json::Value::object()},
        {"read_memory_continuity_events", json::Value::object()},
        {"export_memory_node_backup", json::Value{{"path", backup_path}, {"appVersion", "1.0.0"}}},
        {"import_memory_node_backup", json::Value{{"path", backup_path}}},
    };
}

using MemoryRecordCommands = KeyringMemoryCommands;

TEST_F(MemoryRecordCommands, EveryCommandRefusesWithoutTheBoundAccountAndWritesNothing) {
    // A backup to import, written while signed in.
    const std::string backup = m_dir->file("talix-node-backup.json");
    auto first = call("write_memory_record", json::Value{{"mutation", mutation(R"("expectedRevision":0)")}});
    ASSERT_TRUE(first.ok) << first.error();
    auto exported = call("export_memory_node_backup", json::Value{{"path", backup}, {"appVersion", "1.0.0"}});
    ASSERT_TRUE(exported.ok) << exported.error();

    struct Situation {
        std::string name;
        std::function<void()> arrange;
        std::function<std::string()> sentence;
    };
    const std::vector<Situation> situations = {
        // Account 8 signs in on the account side while memory is still bound
        // to account 7: the session validator refuses account 7.
        {"other account signed in", [&] { sign_in(8); },
         [] {
             auto refused = accounts::validate_memory_account_session_during_transition("account.7");
             return refused ? std::string("<validator accepted>") : refused.error();
         }},
        {"signed out", [&] { sign_out(); }, [] { return std::string(NO_ACTIVE_ACCOUNT); }},
    };
    for (const auto& situation : situations) {
        SCOPED_TRACE(situation.name);
        situation.arrange();
        const std::string expected = situation.sentence();
        ASSERT_TRUE(expected.starts_with("memory authorization denied: ")) << expected;
        const std::string before = footprint(7);
        for (const auto& command : every_command(backup)) {
            SCOPED_TRACE(command.name);
            auto answer = call(command.name, command.arguments);
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), expected);
        }
        EXPECT_EQ(footprint(7), before);
    }
}

TEST_F(MemoryRecordCommands, OldCapturedReferenceIsRefusedAfterAnotherAccountIsActivated) {
    sign_in(8);
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(m_state->clear_account());
        auto activated = m_state->activate_account(8);
        ASSERT_TRUE(activated) << activated.error();
    }
    const std::string before = footprint(7);
    auto retrieved = retrieve_under_authority(*m_state, "account.7",
                                              {.query = "tea", .scope = types::MemoryScope::agent, .limit = 4});
    ASSERT_FALSE(retrieved);
    EXPECT_EQ(retrieved.error(), CAPTURED_ACCOUNT_MISMATCH);
    EXPECT_EQ(footprint(7), before);
    // The current account works through the commands.
    auto records = call("read_memory_records");
    ASSERT_TRUE(records.ok) << records.error();
}

TEST_F(MemoryRecordCommands, BadInputIsRefusedWithItsSentenceAndWritesNothing) {
    ASSERT_TRUE(call("write_memory_record", json::Value{{"mutation", mutation(R"("expectedRevision":0)")}}).ok);
    const std::string before = footprint(7);
    struct Case {
        std::string name;
        std::string command;
        json::Value arguments;
        std::string sentence;  // empty: the JSON reader's own sentence, not checked word for word
    };
    const std::vector<Case> cases = {
        {"negative expectedRevision", "write_memory_record",
         json::Value{{"mutation", mutation(R"("memoryId":"memory.fact.x","expectedRevision":-1)")}},
         std::string(NEGATIVE_EXPECTED_REVISION)},
        {"new record with a revision", "write_memory_record",
         json::Value{{"mutation", mutation(R"("expectedRevision":2)")}}, std::string(NEW_MEMORY_REVISION)},
        {"unknown mutation key", "write_memory_record",
         json::Value{{"mutation", mutation(R"("expectedRevision":0,"colour":"green")")}}, ""},
        {"mutation without expectedRevision", "write_memory_record",
         json::Value{{"mutation", parse(R"({"kind":"fact","title":"t","markdown":"m","fieldClassification":"standard",)"
                            R"("confidence":1,"assertionState":"active"})")}},
         ""},
        {"negative policy revision", "set_memory_agent_share",
         parse(R"({"request":{"sharingEnabled":true,"scopes":["all"],"expectedRevision":-1}})"),
         "memory policy expectedRevision cannot be negative"},
        {"stale policy revision", "set_memory_agent_share",
         parse(R"({"request":{"sharingEnabled":true,"scopes":["all"],"expectedRevision":3}})"),
         "memory policy revision mismatch: expected 3, current 0"},
        {"retrieval without a share", "retrieve_memory_bundle",
         parse(R"({"request":{"query":"tea","scope":"agent"}})"), "memory access denied: agent share is missing"},
        {"unknown retrieval key", "retrieve_memory_bundle",
         parse(R"({"request":{"query":"tea","scope":"agent","everything":true}})"), ""},
        {"empty export path", "export_memory_node_backup", json::Value{{"path", ""}, {"appVersion", "1"}},
         std::string(BACKUP_DESTINATION_REQUIRED)},
        {"empty import path", "import_memory_node_backup", json::Value{{"path", ""}},
         std::string(BACKUP_FILE_REQUIRED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.ok);
        if (!c.sentence.empty()) EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(7), before);
    }
}

TEST_F(MemoryRecordCommands, WritesAreStampedAsTheDesktopOperatorAndKeepTheirCreationTime) {
    auto first = call("write_memory_record", json::Value{{"mutation", mutation(R"("expectedRevision":0)")}});
    ASSERT_TRUE(first.ok) << first.error();
    const json::Value& record = first.value["record"];
    const std::string id = record["memoryId"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("memory\\.fact\\.[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(std::regex_match(record["eventId"].get<std::string>(), std::regex("event\\.memory\\.[0-9a-f]{32}")));
    EXPECT_EQ(record["revision"], 1);
    EXPECT_EQ(record["hlc"]["counter"], 1);
    EXPECT_EQ(record["hlc"]["nodeId"], "device.desk");
    EXPECT_EQ(record["createdAt"], record["updatedAt"]);
    EXPECT_TRUE(std::regex_match(record["updatedAt"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
    EXPECT_EQ(record["provenance"]["sourceKind"], "talix_desktop_operator");
    EXPECT_EQ(record["provenance"]["sourceId"], "account.7");
    EXPECT_EQ(record["provenance"]["originAgentId"], "ruvek");
    EXPECT_EQ(record["provenance"]["originDeviceId"], "device.desk");

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = call("write_memory_record",
                       json::Value{{"mutation", mutation(R"("memoryId":")" + id + R"(","expectedRevision":1)")}});
    ASSERT_TRUE(second.ok) << second.error();
    const json::Value& rewritten = second.value["record"];
    EXPECT_EQ(rewritten["revision"], 2);
    EXPECT_EQ(rewritten["createdAt"], record["createdAt"]);
    EXPECT_EQ(rewritten["provenance"]["capturedAt"], rewritten["updatedAt"]);
    EXPECT_EQ(rewritten["hlc"]["wallTime"], rewritten["updatedAt"]);

    // Tombstoned records only when asked for.
    auto gone = call("write_memory_record",
                     json::Value{{"mutation", mutation(R"("memoryId":")" + id + R"(","tombstone":true,"expectedRevision":2)")}});
    ASSERT_TRUE(gone.ok) << gone.error();
    auto live = call("read_memory_records");
    ASSERT_TRUE(live.ok) << live.error();
    EXPECT_EQ(live.value.size(), 0u);
    auto all = call("read_memory_records", parse(R"({"includeTombstones":true})"));
    ASSERT_TRUE(all.ok) << all.error();
    ASSERT_EQ(all.value.size(), 1u);
    EXPECT_EQ(all.value[0]["tombstone"], true);
    auto revision = record_revision(*m_state, id);
    ASSERT_TRUE(revision) << revision.error();
    EXPECT_EQ(*revision, std::optional<std::int64_t>(3));
    auto unknown = record_revision(*m_state, "memory.fact.none");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(*unknown);
}

TEST_F(MemoryRecordCommands, SealedRecordsStaySealedThroughTheRecordWrite) {
    auto sealed = call("write_memory_record",
                       json::Value{{"mutation", mutation(R"("memoryId":"memory.fact.secret","fieldClassification":)"
                                                          R"("sensitive","expectedRevision":0)")}});
    ASSERT_TRUE(sealed.ok) << sealed.error();
    EXPECT_EQ(sealed.value["record"]["title"], "Protected memory");
    // Written again as standard, it stays sealed.
    auto again = call("write_memory_record",
                      json::Value{{"mutation", mutation(R"("memoryId":"memory.fact.secret","expectedRevision":1)")}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["record"]["title"], "Protected memory");
    auto listed = call("read_memory_records");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["title"], "Protected memory");
    EXPECT_EQ(listed.value[0]["markdown"].get<std::string>().find("Green tea"), std::string::npos);
}

TEST_F(MemoryRecordCommands, ShareRetrievalAndCognitionActForTheRuvekAgent) {
    auto none = call("read_memory_agent_share");
    ASSERT_TRUE(none.ok) << none.error();
    EXPECT_TRUE(none.value.is_null());
    auto share = call("set_memory_agent_share",
                      parse(R"({"request":{"sharingEnabled":true,"scopes":["all"],"expectedRevision":0}})"));
    ASSERT_TRUE(share.ok) << share.error();
    EXPECT_EQ(share.value["agentId"], "ruvek");
    EXPECT_EQ(share.value["updatedByPrincipalId"], "account.7");
    auto read = call("read_memory_agent_share");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, share.value);

    ASSERT_TRUE(call("write_memory_record", json::Value{{"mutation", mutation(R"("expectedRevision":0)")}}).ok);
    auto bundle = call("retrieve_memory_bundle", parse(R"({"request":{"query":"green tea","scope":"agent","limit":4}})"));
    ASSERT_TRUE(bundle.ok) << bundle.error();
    EXPECT_EQ(bundle.value["agentId"], "ruvek");
    EXPECT_EQ(bundle.value["records"].size(), 1u);
    EXPECT_EQ(bundle.value["receipt"]["action"], "memory.retrieve");

    for (int i = 0; i < 3; ++i) {
        auto job = call("enqueue_memory_cognition",
                        json::Value{{"request", {{"jobId", "job." + std::to_string(i)}, {"kind", "refresh_freshness"}}}});
        ASSERT_TRUE(job.ok) << job.error();
        EXPECT_EQ(job.value["agentId"], "ruvek");
        EXPECT_EQ(job.value["status"], "queued");
    }
    // A limit of 0 runs one job; without a limit the rest (at most 20).
    auto one = call("run_memory_cognition", parse(R"({"limit":0})"));
    ASSERT_TRUE(one.ok) << one.error();
    EXPECT_EQ(one.value["results"].size(), 1u);
    auto rest = call("run_memory_cognition");
    ASSERT_TRUE(rest.ok) << rest.error();
    EXPECT_EQ(rest.value["results"].size(), 2u);

    auto trace = call("read_memory_injection_trace");
    ASSERT_TRUE(trace.ok) << trace.error();
    EXPECT_TRUE(trace.value.is_null());
    auto conflicts = call("read_memory_conflicts");
    ASSERT_TRUE(conflicts.ok) << conflicts.error();
    EXPECT_TRUE(conflicts.value.is_array());
}

}  // namespace records_test
}  // namespace talix::memory::commands::test
