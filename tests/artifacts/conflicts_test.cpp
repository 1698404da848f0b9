// Conflict resolution on a real store: the new revision above both sides,
// the closed row, refusals that change nothing, the resolution reader, and
// the flag a repeated clash leaves behind.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace talix::artifacts::testing_support {
namespace conflicts_test {

constexpr std::string_view RESOLVED_AT = "2026-03-01T10:00:00.000Z";

class ConflictTest : public ArtifactStoreTest {
protected:
    // Writes `incoming` expecting a revision the store does not hold, so it
    // is recorded as "optimistic-check-failed"; the conflict id.
    std::string clash(const ArtifactRecord& incoming) {
        auto outcome = store().write_scoped(ArtifactWriteRequest{.record = incoming, .expected_revision = 999}, owner());
        EXPECT_TRUE(outcome) << outcome.error();
        EXPECT_FALSE(outcome->applied);
        return outcome && outcome->conflict_id ? *outcome->conflict_id : std::string();
    }
    void put(const ArtifactRecord& record) {
        auto written = store().persist_owned(OWNER, owned(record));
        ASSERT_TRUE(written) << written.error();
    }
    static ArtifactRecord owned(ArtifactRecord record) {
        record.owner_account_ref = std::string(OWNER);
        return record;
    }
    ArtifactRecord stored(std::string_view id) { return **store().read_scoped(id, owner()); }
    std::string status_of(const std::string& id) {
        auto s = store().connection().query_one("SELECT status || '/' || IFNULL(resolution, '') || '/' || "
                                                "IFNULL(resolved_at, '') FROM artifact_conflicts WHERE conflict_id = ?1",
                                                [](const storage::Statement& r) { return r.column_text(0); }, id);
        return s && *s ? **s : "<none>";
    }
};

TEST_F(ConflictTest, ResolutionsWriteOneRevisionAboveBothSides) {
    struct Case {
        const char* name;
        ArtifactConflictResolution resolution;
        const char* expected_title;
    };
    const Case cases[] = {
        {"keep current", ArtifactConflictResolution::keep_current, "Stored"},
        {"apply incoming", ArtifactConflictResolution::apply_incoming_as_new_revision, "Incoming"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "rev." + std::to_string(++n);
        put(make_record(id, "Stored", 7));
        const std::string conflict = clash(make_record(id, "Incoming", 9));
        ASSERT_EQ(stored(id).conflict_state, "conflicted");

        auto resolved = store().resolve_conflict_scoped(conflict, c.resolution, RESOLVED_AT, owner());
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->revision, 10);
        EXPECT_EQ(resolved->title, c.expected_title);
        EXPECT_EQ(resolved->conflict_state, "clean");
        EXPECT_EQ(resolved->updated_at, RESOLVED_AT);
        EXPECT_EQ(resolved->created_at, "2026-01-01T00:00:00.000Z");
        EXPECT_EQ(resolved->content_hash, *record_hash(*resolved));
        EXPECT_EQ(dispatcher::write_text(stored(id)).value(), dispatcher::write_text(*resolved).value());
        EXPECT_EQ(status_of(conflict), std::string("resolved/") + std::string(resolution_label(c.resolution)) + "/" +
                                           std::string(RESOLVED_AT));
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions WHERE artifact_id = '" + id + "' AND revision = 10"),
                  1);
    }
}

TEST_F(ConflictTest, AStaleTombstoneAppliedRemovesTheArtifactFromListings) {
    put(make_record("gone", "Gone", 3));
    const std::string conflict = clash(make_record("gone", "Gone", 3, /*tombstone=*/true));
    auto resolved = store().resolve_conflict_scoped(
        conflict, ArtifactConflictResolution::apply_incoming_as_new_revision, RESOLVED_AT, owner());
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_TRUE(resolved->tombstone);
    EXPECT_EQ(resolved->revision, 4);
    EXPECT_TRUE(store().list_scoped(false, owner())->empty());
    EXPECT_EQ(store().list_scoped(true, owner())->size(), 1u);
}

TEST_F(ConflictTest, AfterTheIncomingSideWonATieBothResolutionsKeepItsContent) {
    for (const auto resolution :
         {ArtifactConflictResolution::keep_current, ArtifactConflictResolution::apply_incoming_as_new_revision}) {
        const std::string id = std::string("tie.") + std::string(resolution_label(resolution));
        SCOPED_TRACE(id);
        put(make_record(id, "First", 2));
        const std::string first_hash = stored(id).content_hash;
        std::optional<ArtifactRecord> above;
        for (int i = 0; i < 64 && !above; ++i) {
            auto rival = owned(make_record(id, "rival " + std::to_string(i), 2));
            if (rival.content_hash > first_hash) above = rival;
        }
        ASSERT_TRUE(above);
        auto won = store().write_scoped(ArtifactWriteRequest{.record = *above, .expected_revision = 2}, owner());
        ASSERT_TRUE(won && won->applied && won->conflict_id);

        auto resolved = store().resolve_conflict_scoped(*won->conflict_id, resolution, RESOLVED_AT, owner());
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->title, above->title);
        EXPECT_EQ(resolved->revision, 3);
        EXPECT_EQ(resolved->conflict_state, "clean");
        // The overwritten content lives on only in the revision history.
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions WHERE artifact_id = '" + id +
                        "' AND content_hash = '" + first_hash + "'"),
                  1);
    }
}

TEST_F(ConflictTest, ResolvingOneOfTwoOpenConflictsLeavesTheOtherOpen) {
    put(make_record("two", "Base", 4));
    const std::string a = clash(make_record("two", "Rival A", 5));
    const std::string b = clash(make_record("two", "Rival B", 6));
    ASSERT_NE(a, b);
    ASSERT_TRUE(store().resolve_conflict_scoped(a, ArtifactConflictResolution::keep_current, RESOLVED_AT, owner()));
    EXPECT_EQ(status_of(b), "open//");
    auto second = store().resolve_conflict_scoped(b, ArtifactConflictResolution::apply_incoming_as_new_revision,
                                                  RESOLVED_AT, owner());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->title, "Rival B");
    EXPECT_EQ(second->revision, 7);  // max(6 stored after the first, 6 incoming) + 1
}

TEST_F(ConflictTest, RefusedResolutionsChangeNothing) {
    put(make_record("r", "Stored", 2));
    const std::string conflict = clash(make_record("r", "Incoming", 3));
    ASSERT_TRUE(store().resolve_conflict_scoped(conflict, ArtifactConflictResolution::keep_current, RESOLVED_AT,
                                                owner()));
    const std::string open = clash(make_record("r", "Later", 5));
    // A conflict whose retained incoming record is bound to no account.
    ASSERT_TRUE(store().connection().execute(
        "UPDATE artifact_conflicts SET incoming_record_json = json_set(incoming_record_json, '$.ownerAccountRef', "
        "NULL) WHERE conflict_id = ?1",
        open));
    const std::string before = dispatcher::write_text(stored("r")).value();
    const auto revisions = count("SELECT COUNT(*) FROM artifact_revisions");

    struct Case {
        const char* name;
        std::string id;
        ArtifactConflictResolution resolution;
        std::optional<std::string> owner;
        std::string error;
    };
    const Case cases[] = {
        {"no account", open, ArtifactConflictResolution::keep_current, std::nullopt, std::string(ACCOUNT_REQUIRED)},
        {"blank account", open, ArtifactConflictResolution::keep_current, " ", std::string(ACCOUNT_REQUIRED)},
        {"leading zero", open, ArtifactConflictResolution::keep_current, "account.01",
         "artifact owner account ref is invalid"},
        {"another account", open, ArtifactConflictResolution::keep_current, std::string(OTHER),
         "artifact conflict was not found for the active account"},
        {"unknown id", "conflict.artifact.000000000000000000000000", ArtifactConflictResolution::keep_current,
         std::string(OWNER), "artifact conflict was not found for the active account"},
        {"twice", conflict, ArtifactConflictResolution::keep_current, std::string(OWNER),
         "artifact conflict has already been resolved"},
        {"candidate of no account", open, ArtifactConflictResolution::apply_incoming_as_new_revision,
         std::string(OWNER), "artifact conflict candidate owner binding is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = store().resolve_conflict_scoped(c.id, c.resolution, RESOLVED_AT, c.owner);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(dispatcher::write_text(stored("r")).value(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions"), revisions);
    EXPECT_EQ(status_of(open), "open//");
}

TEST_F(ConflictTest, AResolutionThatCannotBeginLeavesTheConflictOpen) {
    put(make_record("c", "Stored", 1));
    const std::string conflict = clash(make_record("c", "Incoming", 2));
    // Another connection holds the write lock.
    auto other = storage::Connection::open(database());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0"));
    ASSERT_TRUE(store().connection().exec("PRAGMA busy_timeout = 0"));
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    auto refused =
        store().resolve_conflict_scoped(conflict, ArtifactConflictResolution::keep_current, RESOLVED_AT, owner());
    ASSERT_TRUE(other->exec("ROLLBACK"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("unable to begin artifact conflict resolution: ")) << refused.error();
    EXPECT_EQ(status_of(conflict), "open//");
    EXPECT_EQ(stored("c").revision, 1);
}

TEST_F(ConflictTest, ResolutionReadsAStringOrAOneKeyObjectHoldingNull) {
    struct Case {
        const char* text;
        std::optional<ArtifactConflictResolution> read;
    };
    const Case cases[] = {
        {R"("keepCurrent")", ArtifactConflictResolution::keep_current},
        {R"("applyIncomingAsNewRevision")", ArtifactConflictResolution::apply_incoming_as_new_revision},
        {R"({"keepCurrent":null})", ArtifactConflictResolution::keep_current},
        {R"("keep")", std::nullopt},
        {R"("keep-current")", std::nullopt},
        {R"({"keepCurrent":null,"applyIncomingAsNewRevision":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"keepCurrent":1})", std::nullopt},
        {R"(0)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = dispatcher::read_text<ArtifactConflictResolution>(c.text);
        ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
        if (c.read) EXPECT_EQ(*read, *c.read);
    }
    auto unknown = dispatcher::read_text<ArtifactConflictResolution>(R"("keep")");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("keepCurrent"), std::string::npos) << unknown.error();
    EXPECT_NE(unknown.error().find("applyIncomingAsNewRevision"), std::string::npos) << unknown.error();
}

// Regression: a repeat of a clash whose conflict was already resolved used
// to flag the record "conflicted" again with no open conflict left, so a
// phone re-pushing one stale record kept the artifact flagged for good.
TEST_F(ConflictTest, ARepeatedClashOfAResolvedConflictKeepsTheRecordClean) {
    put(make_record("again", "Stored", 2));
    const auto stale = make_record("again", "Stale", 3);
    const std::string conflict = clash(stale);
    ASSERT_TRUE(store().resolve_conflict_scoped(conflict, ArtifactConflictResolution::keep_current, RESOLVED_AT,
                                                owner()));
    ASSERT_EQ(stored("again").conflict_state, "clean");

    auto repeat = store().write_scoped(ArtifactWriteRequest{.record = stale, .expected_revision = 999}, owner());
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_FALSE(repeat->applied);
    EXPECT_EQ(repeat->conflict_id, conflict);
    EXPECT_EQ(stored("again").conflict_state, "clean");
    EXPECT_EQ(status_of(conflict).substr(0, 8), "resolved");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 1);

    // A new clash of another kind still flags it.
    clash(make_record("again", "Newer", 9));
    EXPECT_EQ(stored("again").conflict_state, "conflicted");
}

}  // namespace conflicts_test
}  // namespace talix::artifacts::testing_support
