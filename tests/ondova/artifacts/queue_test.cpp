// One signed event per saved artifact state: the payload by kind and
// tombstone, the stream chain, the exactly-once rule of the outbox, the
// refusals, and the event bound that keeps an oversized document out of the
// ledger. Real workspace database, keyring and signing key.
#include <gtest/gtest.h>

#include "artifacts_fixture.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/outbox_hooks.h"
#include "ondova/identity/signature.h"

namespace talix::ondova::artifacts::testing {
namespace queue_test {

using ::talix::artifacts::ArtifactKind;

class ArtifactQueueTest : public ArtifactContinuityTest {};

TEST_F(ArtifactQueueTest, EachKindAndTombstoneMakesItsDomainEventTypeAndStatus) {
    struct Case {
        ArtifactKind kind;
        std::int64_t revision;
        bool tombstone;
        std::string domain, event_type, entity_key, status;
    };
    const Case cases[] = {
        {ArtifactKind::document, 1, false, "edocs", "edoc.upserted", "documentId", "created"},
        {ArtifactKind::document, 2, true, "edocs", "document.tombstoned", "documentId", "deleted"},
        {ArtifactKind::attachment, 1, false, "attachments", "attachment.linked", "attachmentId", "created"},
        {ArtifactKind::attachment, 3, true, "attachments", "attachment.unlinked", "attachmentId", "deleted"},
        {ArtifactKind::image, 2, false, "files", "file.upserted", "fileId", "updated"},
        {ArtifactKind::receipt, 1, false, "files", "file.upserted", "fileId", "created"},
        {ArtifactKind::task_output, 1, true, "files", "file.tombstoned", "fileId", "deleted"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event_type);
        auto record = make_artifact("artifact.kind." + std::to_string(++n), "Kind", c.revision, c.kind);
        record.tombstone = c.tombstone;
        const auto receipt = queue(owned(rehash(record)));
        ASSERT_TRUE(receipt) << receipt.error();
        EXPECT_EQ(receipt->event_type, c.event_type);
        EXPECT_EQ(receipt->status, "queued");
        EXPECT_EQ(receipt->revision, c.revision);
        EXPECT_EQ(receipt->dispatch_dependency, ARTIFACT_DISPATCH_DEPENDENCY);
        const auto items = outbox();
        ASSERT_TRUE(items) << items.error();
        const auto& event = items->front().event;
        EXPECT_EQ(event.payload.domain, c.domain);
        EXPECT_EQ(event.payload.data.at(c.entity_key), record.artifact_id);
        EXPECT_EQ(event.payload.data.at("status"), c.status);
        EXPECT_EQ(event.tombstone, c.tombstone);
        EXPECT_FALSE(event.payload.data.contains("localPath"));
        EXPECT_FALSE(event.payload.data.contains("revision"));
    }
}

TEST_F(ArtifactQueueTest, TheStreamChainsSignedEventsAndTheSameStateQueuesOnce) {
    const auto first = queue(owned(make_artifact("artifact.chain", "Chain")));
    ASSERT_TRUE(first) << first.error();
    const auto again = queue(owned(make_artifact("artifact.chain", "Chain")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    auto next = make_artifact("artifact.chain", "Chain, revised", 2);
    const auto second = queue(owned(next));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->event_id, first->event_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 2);

    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    const auto& newest = (*items)[0].event;
    const auto& oldest = (*items)[1].event;
    EXPECT_EQ(oldest.stream_id, "stream.talix.artifacts.account.7");
    EXPECT_EQ(oldest.stream_sequence, 1);
    EXPECT_FALSE(oldest.integrity.previous_event_hash);
    EXPECT_EQ(newest.stream_sequence, 2);
    EXPECT_EQ(newest.integrity.previous_event_hash, oldest.integrity.content_hash);
    EXPECT_TRUE(newest.event_id.starts_with("event.talix.artifact."));
    EXPECT_EQ(newest.event_id.size(), std::string_view("event.talix.artifact.").size() + 32);
    EXPECT_EQ((*items)[0].receipt_id, artifact_outbox_receipt_id(newest.event_id));
    EXPECT_EQ((*items)[0].idempotency_key, "artifact:artifact.chain:2:" + next.content_hash);
    for (const auto& item : *items) {
        EXPECT_EQ(ledger::continuity_content_hash(item.event).value(), item.event.integrity.content_hash);
        const auto unsigned_text = ledger::canonical_signed_envelope(item.event);
        ASSERT_TRUE(unsigned_text);
        const auto value = json::parse_strict(*unsigned_text);
        ASSERT_TRUE(value);
        EXPECT_TRUE(identity::verify_ondova_signature(m_signing->identity.public_key, *value,
                                                      item.event.signature.value))
            << item.event.event_id;
        EXPECT_EQ(item.event.origin.product, "talix");
        EXPECT_EQ(item.event.origin.device_id, m_signing->identity.device_id);
    }
    // The projection took each event like an accepted one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE entity_id = 'artifact.chain'"), 1);
}

TEST_F(ArtifactQueueTest, RefusalsWriteNothing) {
    auto later = owned(make_artifact("artifact.reused", "Reused"));
    ASSERT_TRUE(queue(later));
    later.updated_at = "2026-02-02T00:00:00.000Z";  // outside the content hash
    auto conflicted = owned(make_artifact("artifact.reused", "Reused"));
    conflicted.conflict_state = "conflicted";
    struct Case {
        std::string name;
        ::talix::artifacts::ArtifactRecord record;
        std::string sentence;
    };
    const Case cases[] = {
        {"no owner", make_artifact("artifact.local", "Local"), std::string(LOCAL_ONLY_ARTIFACT)},
        {"other owner", owned(make_artifact("artifact.other", "Other"), "account.8"),
         std::string(accounts::authority::OTHER_ACCOUNT)},
        {"key reused with another updatedAt", later, std::string(IDEMPOTENCY_REUSED)},
        {"key reused with another conflict state", conflicted, std::string(IDEMPOTENCY_REUSED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = queue(c.record);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 1);
    }
}

TEST_F(ArtifactQueueTest, BlobDigestParentAndCausationFollowTheRecord) {
    exec("INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
         "chunk_count, manifest_json, status, created_at, updated_at) VALUES ('account.7', 'blob.known', '" +
         std::string(64, 'a') + "', 1, 1, 1, '{}', 'complete', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    auto with_blob = make_artifact("artifact.blob", "Blob", 1, ArtifactKind::attachment);
    with_blob.blob_id = "blob.known";
    with_blob.provenance.source_id = "message.phone.1";
    with_blob.provenance.source_message_ids = {"message.a", "message.b"};
    auto missing_blob = make_artifact("artifact.noblob", "No blob", 1, ArtifactKind::file);
    missing_blob.blob_id = "blob.unknown";
    ASSERT_TRUE(queue(owned(rehash(with_blob))));
    ASSERT_TRUE(queue(owned(rehash(missing_blob))));
    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    const auto& plain = (*items)[0].event;
    const auto& linked = (*items)[1].event;
    EXPECT_EQ(linked.payload.data.at("blobSha256"), std::string(64, 'a'));
    EXPECT_EQ(linked.payload.data.at("parentId"), "message.phone.1");
    EXPECT_EQ(linked.correlation_id, "message.phone.1");
    EXPECT_EQ(linked.causation_id, "message.b");
    EXPECT_FALSE(plain.payload.data.contains("blobSha256"));
    EXPECT_FALSE(plain.payload.data.contains("parentId"));
    EXPECT_EQ(plain.payload.data.at("blobId"), "blob.unknown");
    EXPECT_EQ(plain.correlation_id, "artifact.noblob");
    EXPECT_EQ(plain.causation_id, "artifact.noblob");
}

// Regression: a document whose blocks grow past the contract's payload
// bound became an event the phone's
// gate refuses; it is refused here before the append.
TEST_F(ArtifactQueueTest, AnEventOverThePayloadBoundIsRefusedBeforeTheAppend) {
    auto many_blocks = make_artifact("artifact.big", "Big");
    for (int i = 0; i < 200; ++i)
        many_blocks.blocks.push_back({"block.big." + std::to_string(i), "paragraph", std::string(1000, 'x'), false, {}});
    const auto payload = queue(owned(rehash(many_blocks)));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), "Continuity payload exceeds the bounded payload size");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 0);
    auto small = make_artifact("artifact.small", "Small");
    small.blocks.push_back({"block.big", "paragraph", std::string(100000, 'y'), false, {}});
    const auto fits = queue(owned(rehash(small)));
    EXPECT_TRUE(fits) << fits.error();
}

TEST(ArtifactStreamNames, OwnersOfArtifactStreams) {
    struct Case {
        std::string stream;
        std::optional<std::string> owner;  // none: not an artifact stream
        std::string error;                 // a refusal
    };
    const Case cases[] = {
        {"stream.talix.artifacts.account.42", "account.42", ""},
        {"stream.talix.artifacts.account.01", std::nullopt, "artifact owner account ref is invalid"},
        {"stream.talix.artifacts.", std::nullopt, "artifact owner account ref is invalid"},
        {"stream.talix.artifacts.account.1x", std::nullopt, "artifact owner account ref is invalid"},
        {"stream.talix.artifacts", std::nullopt, ""},
        {"stream.projects.account.42.device.x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const auto owner = artifact_stream_owner(c.stream);
        if (!c.error.empty()) {
            ASSERT_FALSE(owner);
            EXPECT_EQ(owner.error(), c.error);
        } else {
            ASSERT_TRUE(owner) << owner.error();
            EXPECT_EQ(*owner, c.owner);
        }
    }
    EXPECT_EQ(artifact_stream_id("account.42").value(), "stream.talix.artifacts.account.42");
    EXPECT_EQ(artifact_stream_id("account.042").error(), "artifact owner account ref is invalid");
}

}  // namespace queue_test
}  // namespace talix::ondova::artifacts::testing
