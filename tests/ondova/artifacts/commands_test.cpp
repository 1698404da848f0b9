// The artifact commands through the real dispatcher, as the interface calls
// them: a write answers the store's outcome with the receipt of its queued
// event, the short-named twins answer the write alone but queue all the
// same, a conflict the store did not apply queues nothing, and a queueing
// that fails is the command's error while the change stays saved.
#include <gtest/gtest.h>

#include "artifacts_fixture.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::artifacts::testing {
namespace commands_test {

class ArtifactCommandsTest : public ArtifactContinuityTest {
protected:
    std::int64_t events() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }
    std::optional<::talix::artifacts::ArtifactRecord> stored(std::string_view id) {
        auto store = ::talix::artifacts::artifact_store(m_root);
        EXPECT_TRUE(store) << store.error();
        auto record = store->read_scoped(id, std::string(ACCOUNT));
        EXPECT_TRUE(record) << record.error();
        return record ? *record : std::nullopt;
    }
};

TEST_F(ArtifactCommandsTest, AWriteAnswersItsReceiptAndTheSameWriteAgainTheSameOne) {
    const auto record = make_artifact("artifact.doc", "Meeting notes");
    const auto written = call("mutate_artifact_record", {{"request", request(record)}});
    ASSERT_TRUE(written.ok) << written.error();
    EXPECT_EQ(written.value["write"]["applied"], true);
    EXPECT_EQ(written.value["write"]["record"]["ownerAccountRef"], "account.7");
    const auto& sync = written.value["sync"];
    EXPECT_EQ(sync["eventType"], "edoc.upserted");
    EXPECT_EQ(sync["status"], "queued");
    EXPECT_EQ(sync["artifactId"], "artifact.doc");
    EXPECT_EQ(sync["revision"], 1);
    EXPECT_TRUE(sync["syncReceiptId"].is_null());

    const auto repeated = call("mutate_artifact_record", {{"request", request(record, 1)}});
    ASSERT_TRUE(repeated.ok) << repeated.error();
    EXPECT_EQ(repeated.value["write"]["idempotent"], true);
    EXPECT_EQ(repeated.value["sync"], sync);
    EXPECT_EQ(events(), 1);

    // The tombstone of the id given with spaces around it.
    const auto removed =
        call("tombstone_artifact_and_queue", {{"artifactId", "  artifact.doc\t"}, {"expectedRevision", 1}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(removed.value["write"]["record"]["tombstone"], true);
    EXPECT_EQ(removed.value["sync"]["eventType"], "document.tombstoned");
    EXPECT_EQ(removed.value["sync"]["revision"], 2);
    EXPECT_EQ(events(), 2);
}

// A sealed outbox row changed in the database after the workspace was
// initialised and verified: the next initialisations do not read every
// sealed value again, so the row is refused where it is read (the same write
// again opens it to answer its receipt, the outbox load opens every row);
// once the schema changes, the initialisation's own verification finds it and
// locks the phone link.
TEST_F(ArtifactCommandsTest, ASealedRowChangedAfterItsCheckIsRefusedWhereItIsRead) {
    const auto record = make_artifact("artifact.doc", "Meeting notes");
    ASSERT_TRUE(call("mutate_artifact_record", {{"request", request(record)}}).ok);
    ASSERT_TRUE(call("mutate_artifact_record", {{"request", request(make_artifact("artifact.other", "Other"))}}).ok);
    const std::string row = " WHERE kind = 'desktop-artifact-outbox' AND request_id = 'artifact.doc'";
    auto kept = db().query_one("SELECT receipt_json FROM ondova_continuity_receipts" + row,
                               [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(kept && *kept) << "the write's outbox row";
    const std::string original = **kept;

    struct Case {
        std::string name;
        std::string value_sql;  // the new receipt_json
    };
    const Case cases[] = {
        {"one character of the sealed text changed",
         "substr(receipt_json, 1, length(receipt_json) / 2 - 1) || CASE substr(receipt_json, length(receipt_json) / "
         "2, 1) WHEN 'A' THEN 'B' ELSE 'A' END || substr(receipt_json, length(receipt_json) / 2 + 1)"},
        {"the sealed text of another row",
         "(SELECT receipt_json FROM ondova_continuity_receipts WHERE kind = 'desktop-artifact-outbox' AND request_id = "
         "'artifact.other')"},
        {"plain text in its place", "'{}'"},
    };
    const auto tamper = [&](const Case& c) {
        exec("UPDATE ondova_continuity_receipts SET receipt_json = " + c.value_sql + row);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tamper(c);
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();

        const auto again = call("mutate_artifact_record", {{"request", request(record, 1)}});
        ASSERT_FALSE(again.ok);
        EXPECT_TRUE(again.error().starts_with("continuity_crypto.")) << again.error();
        const auto loaded = outbox();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), again.error());
        EXPECT_EQ(events(), 2);

        auto restored = db().execute("UPDATE ondova_continuity_receipts SET receipt_json = ?1" + row, original);
        ASSERT_TRUE(restored) << restored.error();
        const auto repeated = call("mutate_artifact_record", {{"request", request(record, 1)}});
        ASSERT_TRUE(repeated.ok) << repeated.error();
        EXPECT_EQ(repeated.value["write"]["idempotent"], true);
    }

    // The full check finds it and locks the phone link alone: the workspace
    // still comes up, and the row is still refused where it is read.
    tamper(cases[0]);
    exec("CREATE TABLE made_by_another_version (x)");
    const auto checked = workspace::initialize_workspace_at(m_root);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(workspace::continuity_storage_locked().has_value());
    const auto refused = call("mutate_artifact_record", {{"request", request(record, 1)}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error().starts_with("continuity_crypto.")) << refused.error();
}

// Regression: a save sent again after its answer was lost (the same
// revision-2 content with its old expectation of revision 1) made a conflict
// of two identical versions and marked the record "conflicted".
TEST_F(ArtifactCommandsTest, AnUpdateSentAgainAnswersTheStoredRevisionWithoutAConflict) {
    ASSERT_TRUE(call("mutate_artifact_record", {{"request", request(make_artifact("artifact.r", "Draft"))}}).ok);
    const auto edited = make_artifact("artifact.r", "Edited", 2);
    const auto first = call("mutate_artifact_record", {{"request", request(edited, 1)}});
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["write"]["applied"], true);
    const auto again = call("mutate_artifact_record", {{"request", request(edited, 1)}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["write"]["idempotent"], true);
    EXPECT_TRUE(again.value["write"]["conflictId"].is_null());
    EXPECT_EQ(again.value["write"]["record"]["revision"], 2);
    EXPECT_EQ(again.value["write"]["record"]["conflictState"], "clean");
    EXPECT_EQ(again.value["sync"], first.value["sync"]);
    const auto snapshot = call("read_artifact_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_TRUE(snapshot.value["conflicts"].empty()) << snapshot.value["conflicts"].dump();
    EXPECT_EQ(events(), 2);
}

TEST_F(ArtifactCommandsTest, TheShortNamedTwinsAnswerTheWriteAloneAndStillQueue) {
    const auto record = make_artifact("artifact.twin", "Twin", 1, ::talix::artifacts::ArtifactKind::image);
    const auto written = call("write_artifact_record", {{"request", request(record)}});
    ASSERT_TRUE(written.ok) << written.error();
    EXPECT_EQ(written.value["applied"], true);
    EXPECT_FALSE(written.value.contains("sync"));
    EXPECT_EQ(events(), 1);
    const auto removed = call("tombstone_artifact_record", {{"artifactId", "artifact.twin"}, {"expectedRevision", 1}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(removed.value["record"]["tombstone"], true);
    EXPECT_EQ(events(), 2);
    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->front().event.payload.event_type, "file.tombstoned");
}

TEST_F(ArtifactCommandsTest, AConflictTheStoreKeptQueuesNothing) {
    ASSERT_TRUE(call("mutate_artifact_record", {{"request", request(make_artifact("artifact.c", "Current"))}}).ok);
    // Expecting a revision the store does not hold records a conflict.
    const auto stale = call("mutate_artifact_record",
                            {{"request", request(make_artifact("artifact.c", "Stale edit", 2), 5)}});
    ASSERT_TRUE(stale.ok) << stale.error();
    EXPECT_EQ(stale.value["write"]["applied"], false);
    EXPECT_TRUE(stale.value["write"]["conflictId"].is_string());
    EXPECT_TRUE(stale.value["sync"].is_null());
    EXPECT_EQ(events(), 1);
}

TEST_F(ArtifactCommandsTest, RefusedArgumentsAndTheSignedOutAccountTouchNothing) {
    const json::Value record = dispatcher::to_plain(make_artifact("artifact.bad", "Bad"));
    struct Case {
        std::string name, command;
        json::Value args;
        std::string prefix;
    };
    const Case cases[] = {
        {"expectedRevision as text", "mutate_artifact_record",
         {{"request", {{"record", record}, {"expectedRevision", "3"}}}}, "invalid args"},
        {"expectedRevision with a fraction", "write_artifact_record",
         {{"request", {{"record", record}, {"expectedRevision", 3.5}}}}, "invalid args"},
        {"tombstone revision as text", "tombstone_artifact_and_queue",
         {{"artifactId", "artifact.bad"}, {"expectedRevision", "3"}}, "invalid args"},
        {"tombstone revision with a fraction", "tombstone_artifact_record",
         {{"artifactId", "artifact.bad"}, {"expectedRevision", 3.5}}, "invalid args"},
        {"no request", "mutate_artifact_record", json::Value::object(),
         "missing required key request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = call(c.command, c.args);
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.error().find(c.prefix), std::string::npos) << refused.error();
    }
    sign_out();
    const auto signed_out = call("mutate_artifact_record", {{"request", request(make_artifact("artifact.bad", "Bad"))}});
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    const auto tombstone = call("tombstone_artifact_and_queue", {{"artifactId", "artifact.bad"}, {"expectedRevision", 1}});
    EXPECT_EQ(tombstone.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 0);
    EXPECT_EQ(events(), 0);
}

TEST_F(ArtifactCommandsTest, AQueueingFailureIsTheErrorAndTheChangeStaysSaved) {
    auto big = make_artifact("artifact.big", "Large document");
    for (int i = 0; i < 150; ++i)
        big.blocks.push_back({"block." + std::to_string(i), "paragraph", std::string(1000, 'z'), false, {}});
    const auto written = call("mutate_artifact_record", {{"request", request(rehash(big))}});
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error(), "Continuity payload exceeds the bounded payload size");
    const auto saved = stored("artifact.big");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->revision, 1);
    EXPECT_EQ(saved->blocks.size(), 151u);
    EXPECT_EQ(events(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 0);

    // A later change of the same artifact queues its own event.
    auto smaller = big;
    smaller.blocks.resize(1);
    smaller.revision = 2;
    const auto next = call("mutate_artifact_record", {{"request", request(rehash(smaller), 1)}});
    ASSERT_TRUE(next.ok) << next.error();
    EXPECT_EQ(next.value["sync"]["revision"], 2);
    EXPECT_EQ(events(), 1);
}

TEST_F(ArtifactCommandsTest, TheSnapshotListsRecordsConflictsAndTheOutboxNewestFirst) {
    const auto empty = call("read_artifact_snapshot");
    ASSERT_TRUE(empty.ok) << empty.error();
    EXPECT_EQ(empty.value, json::Value({{"records", json::Value::array()}, {"conflicts", json::Value::array()},
                                        {"blobs", json::Value::array()}, {"outbox", json::Value::array()}}));

    ASSERT_TRUE(call("mutate_artifact_record", {{"request", request(make_artifact("artifact.s", "Snap"))}}).ok);
    ASSERT_TRUE(call("tombstone_artifact_and_queue", {{"artifactId", "artifact.s"}, {"expectedRevision", 1}}).ok);
    ASSERT_TRUE(call("mutate_artifact_record", {{"request", request(make_artifact("artifact.s", "Late", 2), 7)}}).ok);
    const auto snapshot = call("read_artifact_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["records"].size(), 1u);
    EXPECT_EQ(snapshot.value["records"][0]["tombstone"], true);
    ASSERT_EQ(snapshot.value["conflicts"].size(), 1u);
    EXPECT_EQ(snapshot.value["conflicts"][0]["rule"], "optimistic-check-failed");
    ASSERT_EQ(snapshot.value["outbox"].size(), 2u);
    EXPECT_EQ(snapshot.value["outbox"][0]["eventType"], "document.tombstoned");
    EXPECT_EQ(snapshot.value["outbox"][1]["eventType"], "edoc.upserted");

    sign_out();
    EXPECT_EQ(call("read_artifact_snapshot").error(), accounts::authority::NO_ACTIVE_ACCOUNT);
}

}  // namespace commands_test
}  // namespace talix::ondova::artifacts::testing
