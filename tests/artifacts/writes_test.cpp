// Writes, repeats, conflicts, tombstones and listings of artifact records in
// a real database.
#include "store_fixture.h"

namespace talix::artifacts {
namespace writes_test {

using testing_support::ArtifactStoreTest;
using testing_support::make_record;
using testing_support::OTHER;
using testing_support::OWNER;
using testing_support::rehashed;

using WriteTest = ArtifactStoreTest;

TEST_F(WriteTest, RefusalsBeforeAndInsideTheTransactionChangeNothing) {
    ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = make_record("exists", "E", 1)}, owner()));
    struct Case {
        std::string name;
        ArtifactWriteRequest request;
        std::optional<std::string> owner;
        std::string error;
    };
    auto other_owner = make_record("a", "A", 1);
    other_owner.owner_account_ref = std::string(OTHER);
    auto upper = make_record("a", "A", 1);
    for (auto& c : upper.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto blank_title = rehashed([] { auto r = make_record("a", "A", 1); r.title = "   "; return r; }());
    auto blank_block = rehashed([] {
        auto r = make_record("a", "A", 1);
        r.blocks = {ArtifactBlock{.block_id = " ", .kind = "k", .text = "t"}};
        return r;
    }());
    const std::vector<Case> cases = {
        {"no owner", {.record = make_record("a", "A", 1)}, std::nullopt,
         "artifact operation requires an authenticated Corvantis account"},
        {"blank owner", {.record = make_record("a", "A", 1)}, std::string("  "),
         "artifact operation requires an authenticated Corvantis account"},
        {"malformed owner", {.record = make_record("a", "A", 1)}, std::string("account.0"),
         "artifact owner account ref is invalid"},
        {"owner substitution", {.record = other_owner}, owner(), "artifact owner substitution was rejected"},
        {"upper-case hash", {.record = upper}, owner(), "artifact content hash does not match canonical mutable content"},
        {"revision 0", {.record = make_record("a", "A", 0)}, owner(),
         "artifact record has invalid required identity, revision, title, or content hash"},
        {"negative revision", {.record = make_record("a", "A", -3)}, owner(),
         "artifact record has invalid required identity, revision, title, or content hash"},
        {"blank title", {.record = blank_title}, owner(),
         "artifact record has invalid required identity, revision, title, or content hash"},
        {"blank block id", {.record = blank_block}, owner(), "artifact blocks must retain non-empty block ids"},
        {"new at revision 3", {.record = make_record("a", "A", 1), .expected_revision = 3}, owner(),
         "artifact does not exist at the expected revision"},
        {"update without expectation", {.record = make_record("exists", "E2", 2)}, owner(),
         "updates require an expected revision or content hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = store().write_scoped(c.request, c.owner);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 0);
        EXPECT_TRUE(store().connection().is_autocommit());
    }
}

TEST_F(WriteTest, OutcomesOfCreateUpdateRepeatAndConflicts) {
    // New, with the owner filled in and any expected hash ignored.
    auto created = store().write_scoped(
        ArtifactWriteRequest{.record = make_record("a", "A", 1), .expected_revision = 0, .expected_content_hash = "x"},
        owner());
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(created->applied);
    EXPECT_EQ(created->record.owner_account_ref, std::string(OWNER));
    const ArtifactRecord first = created->record;

    // Repeat: nothing written even though the request carries other times.
    auto repeat_record = first;
    repeat_record.updated_at = "2030-01-01T00:00:00.000Z";
    repeat_record.conflict_state = "conflicted";
    auto repeat = store().write_scoped(ArtifactWriteRequest{.record = repeat_record, .expected_revision = 1}, owner());
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_FALSE(repeat->applied);
    EXPECT_TRUE(repeat->idempotent);
    EXPECT_EQ(repeat->record.updated_at, first.updated_at);
    EXPECT_EQ((*store().read_scoped("a", owner()))->conflict_state, "clean");

    // Higher revision applied; the row keeps its first created_at.
    auto second = make_record("a", "A second", 2);
    second.created_at = "2029-09-09T00:00:00.000Z";
    second = rehashed(second);
    auto updated = store().write_scoped(ArtifactWriteRequest{.record = second, .expected_revision = 1}, owner());
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_TRUE(updated->applied);
    EXPECT_EQ(updated->record.created_at, "2029-09-09T00:00:00.000Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE created_at = '2026-01-01T00:00:00.000Z'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions WHERE revision = 2 AND created_at = '" +
                    second.updated_at + "'"),
              1);

    // Regression: the same update repeated with its old expectation (a retry
    // whose answer was lost) made a conflict of two identical versions and
    // marked the record "conflicted". It answers the stored revision.
    auto retried = store().write_scoped(ArtifactWriteRequest{.record = second, .expected_revision = 1}, owner());
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_FALSE(retried->applied);
    EXPECT_TRUE(retried->idempotent);
    EXPECT_FALSE(retried->conflict_id);
    EXPECT_EQ(retried->record.revision, 2);
    EXPECT_EQ(retried->record.content_hash, second.content_hash);
    EXPECT_EQ((*store().read_scoped("a", owner()))->conflict_state, "clean");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 0);

    // A lower revision with a matching expectation loses.
    auto lower = store().write_scoped(
        ArtifactWriteRequest{.record = make_record("a", "older", 1), .expected_revision = 2}, owner());
    ASSERT_TRUE(lower) << lower.error();
    EXPECT_FALSE(lower->applied);
    EXPECT_TRUE(lower->conflict_id);
    EXPECT_EQ((*store().read_scoped("a", owner()))->title, "A second");
}

TEST_F(WriteTest, SameRevisionTieGoesToTheGreaterContentHash) {
    ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = make_record("a", "A", 1)}, owner()));
    const auto stored = *store().read_scoped("a", owner());
    // Find a rival title whose hash sorts above, and one below, the stored one.
    std::optional<ArtifactRecord> above, below;
    for (int i = 0; i < 64 && (!above || !below); ++i) {
        auto rival = make_record("a", "rival " + std::to_string(i), 1);
        (rival.content_hash > stored->content_hash ? above : below) = rival;
    }
    ASSERT_TRUE(above && below);
    auto lost = store().write_scoped(ArtifactWriteRequest{.record = *below, .expected_revision = 1}, owner());
    ASSERT_TRUE(lost) << lost.error();
    EXPECT_FALSE(lost->applied);
    EXPECT_TRUE(lost->conflict_id);
    EXPECT_EQ((*store().read_scoped("a", owner()))->title, "A");

    auto won = store().write_scoped(ArtifactWriteRequest{.record = *above, .expected_revision = 1}, owner());
    ASSERT_TRUE(won) << won.error();
    EXPECT_TRUE(won->applied);
    ASSERT_TRUE(won->conflict_id);
    EXPECT_EQ(won->record.conflict_state, "conflicted");
    const auto now_stored = *store().read_scoped("a", owner());
    EXPECT_EQ(now_stored->title, above->title);
    EXPECT_EQ(now_stored->conflict_state, "conflicted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts WHERE winner_hash = incoming_hash"), 1);
}

TEST_F(WriteTest, WinnerRuleTable) {
    struct Case {
        std::int64_t current_revision;
        bool current_tombstone;
        std::int64_t incoming_revision;
        bool incoming_tombstone;
        bool wins;
    };
    const Case cases[] = {
        {4, false, 5, false, true}, {4, true, 5, false, true},  {4, false, 5, true, true},
        {4, false, 3, true, false}, {4, true, 4, true, true},   {4, true, 4, false, false},
        {4, false, 4, true, true},  {4, false, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.current_revision << c.current_tombstone << c.incoming_revision
                                          << c.incoming_tombstone);
        EXPECT_EQ(deterministic_winner(make_record("a", "x", c.current_revision, c.current_tombstone),
                                       make_record("a", "y", c.incoming_revision, c.incoming_tombstone)),
                  c.wins);
    }
    auto same = make_record("a", "x", 1);
    EXPECT_FALSE(deterministic_winner(same, same));
    EXPECT_EQ(conflict_id("note-1", 2, std::string(64, '0'), std::string(64, '1')),
              "conflict.artifact.92f07aaa38e364ade46e8229");
}

TEST_F(WriteTest, TombstonesAndStaleTombstones) {
    ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = make_record("a", "A", 1)}, owner()));
    auto stale = store().tombstone_scoped("a", 7, "2026-02-02T00:00:00.000Z", owner());
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_FALSE(stale->applied);
    ASSERT_TRUE(stale->conflict_id);
    auto conflict = store().connection().query_one(
        std::string("SELECT ") + std::string(CONFLICT_COLUMNS) + " FROM artifact_conflicts", row_to_conflict);
    ASSERT_TRUE(conflict && *conflict) << (conflict ? "none" : conflict.error());
    ASSERT_TRUE((*conflict)->incoming_record);
    EXPECT_TRUE((*conflict)->incoming_record->tombstone);
    EXPECT_EQ((*conflict)->incoming_record->revision, 2);
    EXPECT_FALSE((*store().read_scoped("a", owner()))->tombstone);

    auto first = store().tombstone_scoped("a", 1, "2026-02-02T00:00:00.000Z", owner());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->applied);
    EXPECT_TRUE(first->record.tombstone);
    EXPECT_EQ(first->record.revision, 2);
    EXPECT_EQ(first->record.content_hash, *record_hash(first->record));
    auto second = store().tombstone_scoped("a", 2, "2026-02-03T00:00:00.000Z", owner());
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->applied);
    EXPECT_EQ(second->record.revision, 3);

    // Listing hides tombstones unless asked.
    EXPECT_TRUE(store().list_scoped(false, owner())->empty());
    EXPECT_EQ(store().list_scoped(true, owner())->size(), 1u);

    auto other = store().write_scoped(ArtifactWriteRequest{.record = make_record("b", "B", 1)}, std::string(OTHER));
    ASSERT_TRUE(other) << other.error();
    auto missing = store().tombstone_scoped("b", 1, "t", owner());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "artifact was not found for the active account");
}

TEST_F(WriteTest, ListingIsPerAccountAndOrderedByProjectTitleAndId) {
    const auto with_project = [](ArtifactRecord r, std::optional<std::string> project) {
        r.project_id = std::move(project);
        return rehashed(r);
    };
    for (const auto& record : {with_project(make_record("3", "b", 1), "p"), with_project(make_record("2", "a", 1), "p"),
                               with_project(make_record("1", "z", 1), std::nullopt),
                               with_project(make_record("0", "b", 1), "p")}) {
        ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = record}, owner()));
    }
    ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = make_record("1", "theirs", 1)}, std::string(OTHER)));
    auto listed = store().list_scoped(false, owner());
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& r : *listed) ids.push_back(r.artifact_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "0", "3"}));
    EXPECT_EQ((*store().read_scoped("1", std::string(OTHER)))->title, "theirs");
    EXPECT_EQ((*store().read_scoped("1", owner()))->title, "z");
}

TEST_F(WriteTest, AWriterWaitingOnAnotherConnectionsLockFailsCleanly) {
    auto other = storage::Connection::open(database().string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->apply_recipe());
    ASSERT_TRUE(store().connection().set_busy_timeout(0));
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    auto blocked = store().write_scoped(ArtifactWriteRequest{.record = make_record("a", "A", 1)}, owner());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("unable to begin artifact write: ", 0), 0u) << blocked.error();
    ASSERT_TRUE(other->exec("ROLLBACK"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 0);
}

}  // namespace writes_test
}  // namespace talix::artifacts
