// The phone's artifact events rebuilt into records by the "first that
// applies" tables and written through the store's optimistic write: wrong
// member types fall through to the next source, the five refusals stop the
// loop with the envelopes before them applied, and the same envelope twice
// leaves the record unchanged. The phone's records are stored sealed and read
// back open, conflicts and their resolution included.
#include <gtest/gtest.h>

#include "artifacts_fixture.h"
#include "ondova/artifacts/ingestion.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::artifacts::testing {
namespace ingestion_test {

using ::talix::artifacts::ArtifactKind;
using ::talix::artifacts::ArtifactRecord;

ledger::ContinuityEventEnvelope phone_event(std::string domain, std::string event_type, std::string entity,
                                            json::Value data, std::int64_t revision = 1, bool tombstone = false) {
    ledger::ContinuityEventEnvelope e;
    e.event_id = "event.phone." + entity + "." + std::to_string(revision);
    e.stream_id = "stream.talix.artifacts.account.7";
    e.stream_sequence = revision;
    e.hlc = {"2026-03-01T10:15:00Z", 0, "node.phone"};
    e.occurred_at = "2026-03-01T10:15:00Z";
    e.entity_id = entity;
    e.revision = revision;
    e.tombstone = tombstone;
    e.origin = {"account.7", "ondova", "device.phone", "runtime.phone"};
    e.correlation_id = "corr.phone";
    e.causation_id = "cause.phone";
    e.payload = {std::move(domain), std::move(event_type), std::move(entity), std::move(data)};
    e.integrity = {"sha256", std::string(64, 'c'), std::nullopt};
    e.signature = {"Ed25519", "key.phone", "sig"};
    return e;
}

json::Value base_data(json::Value extra = json::Value::object()) {
    json::Value data = {{"ownerAccountRef", "account.7"}, {"title", "Phone note"}};
    for (auto& [key, value] : extra.items()) data[key] = value;
    return data;
}

ArtifactRecord local_record() {
    auto record = owned(make_artifact("artifact.local", "Local title"));
    record.project_id = "project.local";
    record.document_type = "text/markdown";
    record.local_path = "notes/local.md";
    record.blob_id = "blob.local";
    record.provenance.source_id = "source.local";
    record.provenance.source_message_ids = {};
    record.provenance.metadata = {{"localOnly", true}};
    return rehash(record);
}

TEST(ArtifactRecordFromEvent, EachMemberTakesTheFirstSourceThatApplies) {
    const ArtifactRecord local = local_record();
    const ::talix::artifacts::ArtifactBlobState blob{"blob.phone", std::string(64, 'b'), 4, 1, "complete",
                                                     "local-content-addressed", "2026-01-01T00:00:00Z", "account.7"};
    struct Case {
        std::string name;
        std::string domain, event_type;
        json::Value data;
        bool with_local;
        bool with_blob;
        std::function<void(const ArtifactRecord&)> check;
    };
    const Case cases[] = {
        {"documents without kind", "documents", "document.upserted", base_data(), false, false,
         [](const ArtifactRecord& r) { EXPECT_EQ(r.kind, ArtifactKind::document); }},
        {"files with kind image", "files", "file.upserted", base_data({{"kind", "image"}}), false, false,
         [](const ArtifactRecord& r) { EXPECT_EQ(r.kind, ArtifactKind::image); }},
        {"kind bogus falls back to the domain", "attachments", "attachment.linked", base_data({{"kind", "bogus"}}),
         false, false, [](const ArtifactRecord& r) { EXPECT_EQ(r.kind, ArtifactKind::attachment); }},
        {"a local record keeps its title and members", "edocs", "edoc.upserted",
         {{"ownerAccountRef", "account.7"}, {"projectId", 5}, {"tags", {"ok", 1}}}, true, false,
         [&](const ArtifactRecord& r) {
             EXPECT_EQ(r.title, "Local title");
             EXPECT_EQ(r.project_id, "project.local");
             EXPECT_EQ(r.tags, local.tags);
             EXPECT_EQ(r.document_type, "text/markdown");
             EXPECT_EQ(r.local_path, "notes/local.md");
             EXPECT_EQ(r.blob_id, "blob.local");
             EXPECT_EQ(r.created_at, local.created_at);
             EXPECT_EQ(r.provenance.source_kind, "continuity");
             EXPECT_EQ(r.provenance.source_id, "source.local");
             EXPECT_EQ(r.provenance.metadata.at("localOnly"), true);
         }},
        {"one malformed block drops the whole array", "edocs", "edoc.upserted",
         base_data({{"blocks", {{{"blockId", "b1"}, {"kind", "p"}, {"text", "ok"}}, {{"blockId", "b2"}, {"kind", "p"}}}}}),
         true, false, [&](const ArtifactRecord& r) { EXPECT_EQ(r.blocks, local.blocks); }},
        {"blocks decode with defaults", "edocs", "edoc.upserted",
         base_data({{"blocks", {{{"blockId", "b1"}, {"kind", "p"}, {"text", "ok"}, {"extra", 1}}}}}), false, false,
         [](const ArtifactRecord& r) {
             ASSERT_EQ(r.blocks.size(), 1u);
             EXPECT_FALSE(r.blocks[0].checked);
             EXPECT_TRUE(r.blocks[0].attributes.empty());
         }},
        {"provenance given as a string", "files", "file.upserted", base_data({{"provenance", "phone"}}), false, false,
         [](const ArtifactRecord& r) {
             EXPECT_EQ(r.provenance.source_kind, "continuity");
             EXPECT_EQ(r.provenance.metadata.size(), 1u);  // only "continuity"
         }},
        {"metadata given as an array", "files", "file.upserted",
         base_data({{"provenance", {{"sourceKind", "camera"}, {"metadata", {1, 2}}}}}), false, false,
         [](const ArtifactRecord& r) {
             EXPECT_EQ(r.provenance.source_kind, "camera");
             EXPECT_EQ(r.provenance.metadata.at("sourceMetadata"), json::Value({1, 2}));
             EXPECT_TRUE(r.provenance.metadata.contains("continuity"));
         }},
        {"parentId message.x", "attachments", "attachment.linked", base_data({{"parentId", "message.x"}}), false,
         false, [](const ArtifactRecord& r) {
             EXPECT_EQ(r.provenance.source_id, "message.x");
             EXPECT_EQ(r.provenance.source_message_ids, std::vector<std::string>{"message.x"});
         }},
        {"mediaType stands in for documentType", "files", "file.upserted", base_data({{"mediaType", "image/png"}}),
         false, false, [](const ArtifactRecord& r) { EXPECT_EQ(r.document_type, "image/png"); }},
        {"status detached tombstones", "attachments", "attachment.linked", base_data({{"status", "detached"}}), false,
         false, [](const ArtifactRecord& r) { EXPECT_TRUE(r.tombstone); }},
        {"document.tombstoned tombstones", "edocs", "document.tombstoned", base_data(), false, false,
         [](const ArtifactRecord& r) { EXPECT_TRUE(r.tombstone); }},
        {"attachment.unlinked tombstones", "attachments", "attachment.unlinked", base_data(), false, false,
         [](const ArtifactRecord& r) { EXPECT_TRUE(r.tombstone); }},
        {"other status stays live", "files", "file.upserted", base_data({{"status", "archived"}}), false, false,
         [](const ArtifactRecord& r) { EXPECT_FALSE(r.tombstone); }},
        {"the blob state fills the continuity member", "attachments", "attachment.linked",
         base_data({{"blobId", "blob.phone"}}), false, true, [](const ArtifactRecord& r) {
             const auto& c = r.provenance.metadata.at("continuity");
             EXPECT_EQ(c.at("blobSha256"), std::string(64, 'b'));
             EXPECT_EQ(c.at("blobTransferState"), "complete");
             EXPECT_EQ(c.at("blobTransport"), "local-content-addressed");
             EXPECT_EQ(c.at("eventId"), "event.phone.artifact.local.1");
             EXPECT_EQ(c.at("streamSequence"), 1);
             EXPECT_EQ(c.at("data").at("blobId"), "blob.phone");
         }},
        {"no manifest: the data's digest or null", "attachments", "attachment.linked",
         base_data({{"blobId", "blob.unknown"}}), false, false, [](const ArtifactRecord& r) {
             const auto& c = r.provenance.metadata.at("continuity");
             EXPECT_TRUE(c.at("blobSha256").is_null());
             EXPECT_TRUE(c.at("blobTransferState").is_null());
             EXPECT_TRUE(c.at("blobTransport").is_null());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto envelope = phone_event(c.domain, c.event_type, "artifact.local", c.data);
        const auto rebuilt = artifact_record_from_event(envelope, c.with_local ? std::optional(local) : std::nullopt,
                                                        c.with_blob ? std::optional(blob) : std::nullopt, "account.7");
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(rebuilt->owner_account_ref, "account.7");
        EXPECT_EQ(rebuilt->conflict_state, "clean");
        EXPECT_EQ(rebuilt->content_hash, ::talix::artifacts::record_hash(*rebuilt).value());
        EXPECT_EQ(rebuilt->provenance.metadata.at("continuity").at("originDeviceId"), "device.phone");
        c.check(*rebuilt);
    }
    const auto untitled = artifact_record_from_event(phone_event("files", "file.upserted", "a", {{"x", 1}}),
                                                     std::nullopt, std::nullopt, "account.7");
    EXPECT_EQ(untitled.error(), INGEST_TITLE_REQUIRED);
    const auto not_object = artifact_record_from_event(phone_event("files", "file.upserted", "a", {1, 2}),
                                                       std::nullopt, std::nullopt, "account.7");
    EXPECT_EQ(not_object.error(), INGEST_DATA_NOT_OBJECT);
}

class ArtifactIngestionTest : public ArtifactContinuityTest {
protected:
    Result<void> ingest(const std::vector<ledger::ContinuityEventEnvelope>& events,
                        std::string_view account = ACCOUNT) {
        return ingest_artifact_continuity_events(m_root, events, account);
    }
    std::int64_t records() { return count("SELECT COUNT(*) FROM artifact_records"); }
};

TEST_F(ArtifactIngestionTest, RefusalsStopTheLoopAndLeaveEarlierEnvelopesApplied) {
    const auto good = phone_event("files", "file.upserted", "artifact.good", base_data());
    auto foreign_origin = phone_event("files", "file.upserted", "artifact.x", base_data());
    foreign_origin.origin.account_ref = "account.8";
    struct Case {
        std::string name;
        ledger::ContinuityEventEnvelope bad;
        std::string sentence;
    };
    const Case cases[] = {
        {"foreign origin", foreign_origin, std::string(INGEST_ORIGIN_MISMATCH)},
        {"no payload owner", phone_event("edocs", "edoc.upserted", "artifact.x", {{"title", "T"}}),
         std::string(INGEST_OWNER_REQUIRED)},
        {"payload owner a number", phone_event("edocs", "edoc.upserted", "artifact.x", {{"ownerAccountRef", 7}}),
         std::string(INGEST_OWNER_REQUIRED)},
        {"foreign payload owner",
         phone_event("edocs", "edoc.upserted", "artifact.x", {{"ownerAccountRef", "account.8"}, {"title", "T"}}),
         std::string(INGEST_OWNER_MISMATCH)},
        {"data not an object", phone_event("attachments", "attachment.linked", "artifact.x", "text"),
         std::string(INGEST_OWNER_REQUIRED)},
        {"new artifact without title",
         phone_event("documents", "document.upserted", "artifact.x", {{"ownerAccountRef", "account.7"}}),
         std::string(INGEST_TITLE_REQUIRED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto after = phone_event("files", "file.upserted", "artifact.after", base_data());
        const auto done = ingest({good, c.bad, after});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.sentence);
        EXPECT_EQ(records(), 1);  // the good one, unchanged by the replays
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE artifact_id = 'artifact.after'"), 0);
    }
    EXPECT_EQ(ingest({good}, "account.07").error(), "artifact owner account ref is invalid");
}

TEST_F(ArtifactIngestionTest, OtherDomainsAreSkippedAndAReplayLeavesTheRecordUnchanged) {
    const auto memory = phone_event("memory", "memory.upserted", "memory.x", "not even an object");
    ASSERT_TRUE(ingest({memory}));
    EXPECT_EQ(records(), 0);

    const auto created = phone_event("edocs", "edoc.upserted", "artifact.doc", base_data({{"tags", {"phone"}}}));
    ASSERT_TRUE(ingest({created}));
    ASSERT_TRUE(ingest({created}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions WHERE artifact_id = 'artifact.doc'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 0);

    // A later revision without a title keeps the stored one; its tombstone
    // follows the flag.
    const auto renamed = phone_event("edocs", "document.tombstoned", "artifact.doc",
                                     {{"ownerAccountRef", "account.7"}}, 2);
    ASSERT_TRUE(ingest({renamed}));
    // The phone's retry of the same change is the stored revision again.
    ASSERT_TRUE(ingest({renamed}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 0);
    EXPECT_EQ(text("SELECT revision || '|' || tombstone || '|' || conflict_state FROM artifact_records WHERE "
                   "artifact_id = 'artifact.doc'"),
              "2|1|clean");
    auto store = ::talix::artifacts::artifact_store(m_root).value();
    const std::optional<std::string> owner = std::string(ACCOUNT);
    EXPECT_EQ(store.read_scoped("artifact.doc", owner).value().value().title, "Phone note");

    // The phone's edit of a state the desktop moved past is recorded as a
    // conflict by the store, not an error; the conflict keeps the phone's
    // record sealed too and the resolution reads it back.
    const auto stale = phone_event("edocs", "edoc.upserted", "artifact.doc", base_data({{"title", "Stale"}}), 1);
    ASSERT_TRUE(ingest({stale}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts WHERE incoming_record_json LIKE 'talix-field:v3:%'"), 1);
    const auto conflicts = store.list_conflicts_scoped(owner).value();
    ASSERT_EQ(conflicts.size(), 1u);
    ASSERT_TRUE(conflicts[0].incoming_record);
    EXPECT_EQ(conflicts[0].incoming_record->title, "Stale");
    const auto resolved = store.resolve_conflict_scoped(
        conflicts[0].conflict_id, ::talix::artifacts::ArtifactConflictResolution::apply_incoming_as_new_revision,
        "2026-03-01T11:00:00.000Z", owner);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->title, "Stale");
    EXPECT_EQ(resolved->revision, 3);
    EXPECT_TRUE(text("SELECT title FROM artifact_records WHERE artifact_id = 'artifact.doc'")
                    .value_or("")
                    .starts_with("talix-field:v3:"));
}

// A record the desktop made stays in the clear; the phone's are sealed, and
// a sealed one opens only as the record it was sealed for.
TEST_F(ArtifactIngestionTest, OnlyThePhonesRecordsAreSealedAndEachOpensOnlyInItsOwnRow) {
    auto store = ::talix::artifacts::artifact_store(m_root).value();
    const std::optional<std::string> owner = std::string(ACCOUNT);
    ASSERT_TRUE(store.write_scoped({.record = owned(make_artifact("artifact.desk", "Desk title"))}, owner));
    ASSERT_TRUE(ingest({phone_event("attachments", "attachment.linked", "artifact.phone.a",
                                    base_data({{"title", "Phone title A"}, {"fileName", "a-name.png"}})),
                        phone_event("attachments", "attachment.linked", "artifact.phone.b",
                                    base_data({{"title", "Phone title B"}}))}));
    EXPECT_EQ(text("SELECT title FROM artifact_records WHERE artifact_id = 'artifact.desk'"), "Desk title");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE artifact_id LIKE 'artifact.phone.%' AND "
                    "title LIKE 'talix-field:v3:%' AND tags_json LIKE 'talix-field:v3:%' AND blocks_json LIKE "
                    "'talix-field:v3:%' AND provenance_json LIKE 'talix-field:v3:%'"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE title LIKE '%Phone title%' OR provenance_json LIKE "
                    "'%a-name.png%'"),
              0);
    const auto listed = store.list_scoped(true, owner).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].title, "Desk title");
    EXPECT_EQ(listed[1].title, "Phone title A");
    EXPECT_EQ(listed[2].title, "Phone title B");
    EXPECT_EQ(listed[1].provenance.metadata["continuity"]["data"]["fileName"], "a-name.png");

    // B's sealed title moved into A's row does not open there.
    ASSERT_TRUE(db().execute("UPDATE artifact_records SET title = (SELECT title FROM artifact_records WHERE "
                             "artifact_id = 'artifact.phone.b') WHERE artifact_id = 'artifact.phone.a'"));
    const auto moved = store.read_scoped("artifact.phone.a", owner);
    EXPECT_FALSE(moved);
}

}  // namespace ingestion_test
}  // namespace talix::ondova::artifacts::testing
