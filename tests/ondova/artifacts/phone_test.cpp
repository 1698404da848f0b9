// The artifact bridge end to end with an independent phone
// (tests/support/continuity_phone.py) over HTTP on loopback: the desktop's
// writes through the real dispatcher and the phone's pushed file, edoc,
// document and attachment events (its blob made complete through the store
// first) share one artifact stream, which the phone pulls back with its own
// checks of the hash chain and both devices' Ed25519 signatures; its
// acknowledgement turns the desktop's items "delivered", and acknowledging
// again changes nothing.
#include <gtest/gtest.h>

#include "artifacts/sync_receipt.h"
#include "ondova/commands/command_table.h"
#include "ondova/listener/phone_routes_fixture.h"

namespace talix::ondova::artifacts {
namespace phone_test {

namespace store = ::talix::artifacts;

struct Answer {
    bool ok = false;
    json::Value value;
};

store::ArtifactRecord desktop_document(std::string id, std::string title) {
    store::ArtifactRecord record;
    record.artifact_id = std::move(id);
    record.kind = store::ArtifactKind::document;
    record.title = std::move(title);
    record.blocks = {{"block.1", "paragraph", "Written on the desktop", false, {}}};
    record.provenance.source_kind = "desktop";
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = store::record_hash(record).value();
    return record;
}

class ArtifactPhoneTest : public listener::testing::PhoneCommandsTest {
protected:
    void SetUp() override { set_up_with(commands::command_table()); }

    Answer call(const std::string& command, const json::Value& args) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        auto parsed = json::parse_strict(answers[0].value.dump());
        return {answers[0].status == dispatcher::ReplyStatus::resolved, parsed ? *parsed : json::Value()};
    }
    Answer write(const store::ArtifactRecord& record, std::optional<std::int64_t> expected = std::nullopt) {
        return call("mutate_artifact_record",
                    {{"request", {{"record", dispatcher::to_plain(record)},
                                  {"expectedRevision", expected ? json::Value(*expected) : json::Value()}}}});
    }
    // A blob of the account accepted, uploaded and finalized in the store.
    std::string complete_blob(std::string_view blob_id, std::string_view bytes) {
        auto artifacts = store::artifact_store(m_dir->path());
        EXPECT_TRUE(artifacts) << artifacts.error();
        const std::string digest = store::sha256_hex(bytes);
        store::BlobManifest manifest{.blob_id = std::string(blob_id), .sha256 = digest,
                                     .byte_length = bytes.size(), .chunk_size = bytes.size(),
                                     .chunk_hashes = {digest}, .file_name = "photo.png",
                                     .media_type = "image/png"};
        const std::optional<std::string> owner = "account.42";
        EXPECT_TRUE(artifacts->accept_blob_manifest_scoped(manifest, owner));
        EXPECT_TRUE(artifacts->put_blob_chunk_scoped(blob_id, 0, bytes, owner));
        const auto finalized = artifacts->finalize_blob_scoped(blob_id, owner);
        EXPECT_TRUE(finalized) << finalized.error();
        return digest;
    }
    std::optional<store::ArtifactRecord> stored(std::string_view id) {
        auto artifacts = store::artifact_store(m_dir->path());
        auto record = artifacts->read_scoped(id, std::string("account.42"));
        EXPECT_TRUE(record) << record.error();
        return record ? *record : std::nullopt;
    }
};

TEST_F(ArtifactPhoneTest, BothDevicesShareTheChainedStreamAndTheAcknowledgementDeliversOnce) {
    ASSERT_EQ(phone({"pair", create_code(), "account.42", "one"})["status"], 200);
    const auto first = write(desktop_document("artifact.desktop.one", "Desktop notes"));
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value["sync"]["status"], "queued");

    const std::string digest = complete_blob("blob.phone.photo", "\x89PNG fake image bytes");
    const auto pushed = phone({"artifacts", "request.push.artifacts", "blob.phone.photo", digest});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    EXPECT_EQ(pushed["reply"]["acceptedEventIds"].size(), 4u) << pushed.dump();

    struct Expected {
        std::string id;
        store::ArtifactKind kind;
        std::string title;
    };
    for (const auto& e : {Expected{"artifact.phone.file", store::ArtifactKind::image, "Phone file"},
                          Expected{"artifact.phone.edoc", store::ArtifactKind::document, "Phone edoc"},
                          Expected{"artifact.phone.document", store::ArtifactKind::document, "Phone document"},
                          Expected{"artifact.phone.attachment", store::ArtifactKind::attachment, "photo.png"}}) {
        SCOPED_TRACE(e.id);
        const auto record = stored(e.id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->kind, e.kind);
        EXPECT_EQ(record->title, e.title);
        EXPECT_EQ(record->revision, 1);
        EXPECT_EQ(record->provenance.metadata.at("continuity").at("originRuntimeId"), "runtime.phone");
    }
    const auto attachment = stored("artifact.phone.attachment");
    ASSERT_TRUE(attachment);
    const auto& continuity = attachment->provenance.metadata.at("continuity");
    EXPECT_EQ(continuity.at("blobTransferState"), "complete");
    EXPECT_EQ(continuity.at("blobSha256"), digest);
    EXPECT_EQ(continuity.at("blobTransport"), "local-content-addressed");
    EXPECT_EQ(attachment->provenance.source_message_ids, std::vector<std::string>{"message.phone.photo"});
    EXPECT_EQ(stored("artifact.phone.edoc")->blocks.at(0).text, "Written on the phone");

    // The desktop's next event chains onto the phone's newest.
    const auto second = write(desktop_document("artifact.desktop.two", "More notes"));
    ASSERT_TRUE(second.ok) << second.value.dump();

    const auto pulled = phone({"pull-artifacts", m_identity.public_key.value});
    ASSERT_EQ(pulled["status"], 200) << pulled.dump();
    EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
    EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
    ASSERT_EQ(pulled["events"].size(), 6u) << pulled.dump();
    EXPECT_EQ(pulled["events"][0]["product"], "talix");
    EXPECT_EQ(pulled["events"][0]["eventType"], "edoc.upserted");
    EXPECT_EQ(pulled["events"][5]["product"], "talix");
    ASSERT_FALSE(pulled["acks"].empty());
    for (const auto& status : pulled["acks"]) EXPECT_EQ(status, 200) << pulled.dump();

    // The same record written again answers the same receipt, now delivered.
    const auto again = write(desktop_document("artifact.desktop.one", "Desktop notes"), 1);
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value["sync"]["receiptId"], first.value["sync"]["receiptId"]);
    EXPECT_EQ(again.value["sync"]["status"], "delivered");
    const auto ack_id = again.value["sync"]["syncReceiptId"];
    EXPECT_TRUE(ack_id.is_string() && ack_id.get<std::string>().starts_with("ack.artifacts."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'desktop-artifact-outbox' AND "
                    "status = 'delivered'"),
              2);

    // A second acknowledgement of the last page changes nothing.
    const auto before = text("SELECT group_concat(receipt_json, '|') FROM ondova_continuity_receipts WHERE kind = "
                             "'desktop-artifact-outbox'");
    const auto repeated = phone({"repeat-ack"});
    EXPECT_LT(repeated["status"].get<int>(), 500) << repeated.dump();
    EXPECT_EQ(text("SELECT group_concat(receipt_json, '|') FROM ondova_continuity_receipts WHERE kind = "
                   "'desktop-artifact-outbox'"),
              before);
    const auto third = write(desktop_document("artifact.desktop.one", "Desktop notes"), 1);
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(third.value["sync"]["syncReceiptId"], ack_id);
}

}  // namespace phone_test
}  // namespace talix::ondova::artifacts
