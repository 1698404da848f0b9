// The activity view and the owner's corrections from it: an edit, a delete
// and an undo each written as a correction of the current event inside the
// activity transaction (the record write nests in it), the checks that
// refuse a change before anything is written, and what the view lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/commands/activity.h"
#include "memory/commands/records.h"
#include "memory/ledger/reads.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace activity_test {

class MemoryActivity : public MemoryViewsFixture {
protected:
    json::Value change(std::string_view memory_id, std::int64_t revision, std::string_view action,
                       const json::Value& extra = json::Value::object()) {
        json::Value request = {{"accountRef", "account.7"}, {"memoryId", memory_id},
                               {"expectedRevision", revision}, {"action", action}};
        for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
        return json::Value{{"request", request}};
    }

    json::Value snapshot() {
        auto answer = call("read_memory_activity");
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.value;
    }

    static const json::Value* find(const json::Value& list, std::string_view memory_id) {
        for (const auto& record : list) {
            if (record["memoryId"] == memory_id) return &record;
        }
        return nullptr;
    }
};

TEST_F(MemoryActivity, EditDeleteAndUndoEachCommitAsACorrectionOfTheCurrentEvent) {
    const json::Value first = write_fact("preferred_name", "Samantha");

    auto edited = call("mutate_memory_activity",
                       change("  profile_fact:preferred_name ", 1, "edit", {{"value", "  Sam \n"}}));
    ASSERT_TRUE(edited.ok) << edited.error();
    const json::Value* record = find(edited.value["records"], "profile_fact:preferred_name");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["revision"], 2);
    EXPECT_EQ((*record)["title"], "Preferred name: Sam");
    EXPECT_EQ((*record)["markdown"], "Sam");
    EXPECT_EQ((*record)["data"]["value"], "Sam");
    EXPECT_EQ((*record)["data"]["key"], "preferred_name");
    EXPECT_EQ((*record)["correctionOf"], first["eventId"]);
    EXPECT_EQ(edited.value["accountRef"], "account.7");
    const json::Value edited_record = *record;

    auto deleted = call("mutate_memory_activity", change("profile_fact:preferred_name", 2, "delete"));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    record = find(deleted.value["records"], "profile_fact:preferred_name");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["revision"], 3);
    EXPECT_EQ((*record)["tombstone"], true);
    EXPECT_EQ((*record)["markdown"], "Sam");
    EXPECT_EQ((*record)["correctionOf"], edited_record["eventId"]);
    // The earlier accepted revisions, newest first, never the current one.
    const json::Value& history = deleted.value["history"];
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["eventId"], edited_record["eventId"]);
    EXPECT_EQ(history[1]["eventId"], first["eventId"]);
    const std::string deleted_event = (*record)["eventId"].get<std::string>();

    // A deleted fact cannot be edited; undo brings the edited revision back.
    auto refused = call("mutate_memory_activity", change("profile_fact:preferred_name", 3, "edit", {{"value", "S"}}));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), EDIT_OF_DELETED);
    auto undone = call("mutate_memory_activity",
                       change("profile_fact:preferred_name", 3, "undo", {{"eventId", " " + edited_record["eventId"].get<std::string>() + " "}}));
    ASSERT_TRUE(undone.ok) << undone.error();
    record = find(undone.value["records"], "profile_fact:preferred_name");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["revision"], 4);
    EXPECT_EQ((*record)["tombstone"], false);
    EXPECT_EQ((*record)["title"], "Preferred name: Sam");
    EXPECT_EQ((*record)["correctionOf"], deleted_event);
    EXPECT_EQ(snapshot(), undone.value);

    // Undo to the very first revision.
    auto back = call("mutate_memory_activity",
                     change("profile_fact:preferred_name", 4, "undo", {{"eventId", first["eventId"]}}));
    ASSERT_TRUE(back.ok) << back.error();
    record = find(back.value["records"], "profile_fact:preferred_name");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["markdown"], "Samantha");
    EXPECT_EQ((*record)["revision"], 5);
}

TEST_F(MemoryActivity, RefusedChangesWriteNothing) {
    write_fact("preferred_name", "Samantha");
    const json::Value tea =
        write_record("memory.fact.tea", "fact", "Tea", "Green tea", json::Value{{"type", "preference"}});
    const json::Value old_city = write_record("profile_fact:old_city", "fact", "Old city: Lyon", "Lyon",
                                              json::Value{{"type", "profile_fact"}, {"key", "old_city"}, {"value", "Lyon"}});
    {
        // A fact the owner corrected elsewhere.
        json::Value corrected = {{"memoryId", "profile_fact:old_city"}, {"kind", "fact"}, {"title", "Old city: Lyon"},
                                 {"markdown", "Lyon"},
                                 {"data", {{"type", "profile_fact"}, {"key", "old_city"}, {"value", "Lyon"}}},
                                 {"fieldClassification", "standard"}, {"confidence", 0.9},
                                 {"assertionState", "corrected"}, {"correctionOf", old_city["eventId"]},
                                 {"expectedRevision", 1}};
        auto written = call("write_memory_record", json::Value{{"mutation", corrected}});
        ASSERT_TRUE(written.ok) << written.error();
    }
    write_record("memory.fact.secret", "fact", "Secret", "sealed", json::Value::object(), 0, "sensitive");
    const std::string current_event = tea["eventId"].get<std::string>();

    struct Case {
        std::string name;
        json::Value arguments;
        std::string sentence;
    };
    const std::string long_value(241, 'x');
    const std::string long_multibyte = std::string(240, 'x') + "é";
    const std::vector<Case> cases = {
        {"stale revision", change("profile_fact:preferred_name", 2, "edit", {{"value", "Sam"}}),
         std::string(ACTIVITY_OUT_OF_DATE)},
        {"older revision", change("profile_fact:preferred_name", 0, "edit", {{"value", "Sam"}}),
         std::string(ACTIVITY_OUT_OF_DATE)},
        {"negative revision", change("profile_fact:preferred_name", -1, "delete"), std::string(ACTIVITY_OUT_OF_DATE)},
        {"unknown record", change("memory.fact.none", 1, "delete"), std::string(ACTIVITY_OUT_OF_DATE)},
        {"id of spaces", change("   ", 1, "delete"), std::string(ACTIVITY_OUT_OF_DATE)},
        {"sealed record", change("memory.fact.secret", 1, "delete"), std::string(ACTIVITY_STANDARD_ONLY)},
        {"edit of a corrected fact", change("profile_fact:old_city", 2, "edit", {{"value", "Paris"}}),
         std::string(EDIT_OF_INACTIVE)},
        {"edit of a record that is no profile fact", change("memory.fact.tea", 1, "edit", {{"value", "Black"}}),
         std::string(EDIT_OF_NON_FACT)},
        {"edit without a value", change("profile_fact:preferred_name", 1, "edit"), std::string(EDIT_VALUE_EMPTY)},
        {"edit with a null value", change("profile_fact:preferred_name", 1, "edit", {{"value", nullptr}}),
         std::string(EDIT_VALUE_EMPTY)},
        {"edit with spaces", change("profile_fact:preferred_name", 1, "edit", {{"value", " \t\n "}}),
         std::string(EDIT_VALUE_EMPTY)},
        {"edit of 241 characters", change("profile_fact:preferred_name", 1, "edit", {{"value", long_value}}),
         "memory edit value must be at most 240 characters"},
        {"edit of 241 characters, one of them two bytes",
         change("profile_fact:preferred_name", 1, "edit", {{"value", long_multibyte}}),
         "memory edit value must be at most 240 characters"},
        {"undo without event", change("profile_fact:preferred_name", 1, "undo"), std::string(UNDO_WITHOUT_EVENT)},
        {"undo with a blank event", change("profile_fact:preferred_name", 1, "undo", {{"eventId", "  "}}),
         std::string(UNDO_WITHOUT_EVENT)},
        {"undo to the current event", change("memory.fact.tea", 1, "undo", {{"eventId", current_event}}),
         std::string(UNDO_TARGET_UNKNOWN)},
        {"undo to another record's event", change("profile_fact:preferred_name", 1, "undo", {{"eventId", current_event}}),
         std::string(UNDO_TARGET_UNKNOWN)},
    };
    const std::string before = footprint(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("mutate_memory_activity", c.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(7), before);
    }

    // Exactly 240 characters are taken.
    auto longest = call("mutate_memory_activity",
                        change("profile_fact:preferred_name", 1, "edit", {{"value", std::string(240, 'y')}}));
    ASSERT_TRUE(longest.ok) << longest.error();
}

TEST_F(MemoryActivity, TheViewListsOnlyStandardRecordsAndTheirHistory) {
    write_fact("preferred_name", "Samantha");
    write_record("memory.fact.secret", "fact", "Secret", "sealed", json::Value::object(), 0, "sensitive");
    write_record("memory.fact.secret", "fact", "Secret", "sealed again", json::Value::object(), 1, "sensitive");
    write_record("memory.fact.gone", "fact", "Gone", "deleted", json::Value::object());
    json::Value tombstone = {{"memoryId", "memory.fact.gone"}, {"kind", "fact"}, {"title", "Gone"},
                             {"markdown", "deleted"}, {"fieldClassification", "standard"}, {"confidence", 0.9},
                             {"assertionState", "active"}, {"tombstone", true}, {"expectedRevision", 1}};
    ASSERT_TRUE(call("write_memory_record", json::Value{{"mutation", tombstone}}).ok);

    const json::Value view = snapshot();
    std::vector<std::string> ids;
    for (const auto& record : view["records"]) ids.push_back(record["memoryId"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"memory.fact.gone", "profile_fact:preferred_name"}));
    ASSERT_EQ(view["history"].size(), 1u);
    EXPECT_EQ(view["history"][0]["memoryId"], "memory.fact.gone");
    EXPECT_EQ(view["history"][0]["revision"], 1);
    EXPECT_TRUE(reply_text("read_memory_activity").starts_with(R"({"accountRef":"account.7","records":[)"));
}

TEST_F(MemoryActivity, TheActivityTransactionCommitsOrRollsBackItsBodyAsOne) {
    types::MemoryRecordMutation fact;
    fact.memory_id = "memory.fact.tea";
    fact.kind = types::MemoryKind::fact;
    fact.title = "Tea";
    fact.markdown = "Green tea";
    fact.field_classification = types::MemoryFieldClassification::standard;
    fact.confidence = 0.9;
    struct Case {
        std::string name;
        bool nested;        // inside a transaction the caller already holds
        bool body_fails;
        std::int64_t revisions;  // stored afterwards
    };
    const std::vector<Case> cases = {
        {"top level, body fails", false, true, 0},
        {"nested, body fails", true, true, 0},
        {"nested, body succeeds", true, false, 1},
        {"top level, body succeeds", false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = m_state->with_active_session([&](MemoryCommandSession& session) -> Result<std::int64_t> {
            const auto body = [&]() -> Result<void> {
                auto stored = TRY(ledger::read_raw(session.store.connection(), "memory.fact.tea"));
                fact.expected_revision = stored ? stored->revision : 0;
                const auto outcome = TRY(write_record_for_session(session, fact, now()));
                if (!outcome.applied) return fail("not applied");
                if (c.body_fails) return fail("stopped after the write");
                return {};
            };
            auto result = c.nested ? session.store.with_immediate_transaction([&](storage::Connection&) -> Result<void> {
                // The outer frame goes on after the inner one failed.
                static_cast<void>(with_activity_transaction(session.store, body));
                return {};
            })
                                   : with_activity_transaction(session.store, body);
            if (!c.nested && c.body_fails) {
                EXPECT_FALSE(result);
                if (!result) {
                    EXPECT_EQ(result.error(), "stopped after the write");
                }
            }
            EXPECT_TRUE(session.store.connection().is_autocommit());
            auto stored = TRY(ledger::read_raw(session.store.connection(), "memory.fact.tea"));
            return stored ? stored->revision : 0;
        });
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, c.revisions);
    }
}

TEST_F(MemoryActivity, DeletingAnAssetRecordTombstonesIt) {
    write_record("memory.asset.0f", "asset", "scan.pdf", "Asset filed into the brain.",
                 json::Value{{"type", "asset"}});
    auto deleted = call("mutate_memory_activity", change("memory.asset.0f", 1, "delete"));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    ASSERT_EQ(deleted.value["records"].size(), 1u);
    EXPECT_EQ(deleted.value["records"][0]["tombstone"], true);
}

}  // namespace activity_test
}  // namespace talix::memory::commands::test
