// The artifact bridge end to end with an independent phone
// (tests/support/continuity_phone.py) over HTTP on loopback: the desktop's
// writes through the real dispatcher and the phone's pushed file, edoc,
// document and attachment events (its blob made complete through the store
// first) share one artifact stream, which the phone pulls back with its own
// checks of the hash chain and both devices' Ed25519 signatures; its
// acknowledgement turns the desktop's items "delivered", and acknowledging
// again changes nothing. The phone's titles, file names and text never
// reach the database files in the clear, while the desktop's views show them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "artifacts/commands/command_table.h"
#include "artifacts/sync_receipt.h"
#include "ondova/commands/command_table.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "support/file_text.h"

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
    void SetUp() override {
        auto table = commands::command_table();
        for (auto& spec : store::commands::command_table()) table.push_back(std::move(spec));
        set_up_with(std::move(table));
    }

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
    std::string complete_blob(std::string_view blob_id, std::string_view bytes,
                              std::optional<std::string> file_name = "photo.png") {
        auto artifacts = store::artifact_store(m_dir->path());
        EXPECT_TRUE(artifacts) << artifacts.error();
        const std::string digest = store::sha256_hex(bytes);
        store::BlobManifest manifest{.blob_id = std::string(blob_id), .sha256 = digest,
                                     .byte_length = bytes.size(), .chunk_size = bytes.size(),
                                     .chunk_hashes = {digest}, .file_name = std::move(file_name),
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

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

// Regression: a phone attachment's title and file name were sealed by the
// phone link's attachment projection but written in the clear by the
// artifact ingestion into the record's title and provenance and into its
// revision copy (and the phone's other artifacts' titles and text with them).
TEST_F(ArtifactPhoneTest, ThePhonesTitlesAndFileNamesAreSealedAtRestAndTheViewsShowThem) {
    ASSERT_EQ(phone({"pair", create_code(), "account.42", "one"})["status"], 200);
    ASSERT_TRUE(write(desktop_document("artifact.desktop.one", "Desktop notes")).ok);
    const std::string title = "Harbour sketch at dusk 4711";
    const std::string file_name = "harbour-sketch-4711.png";
    // The blob announced without a name: what is looked for below is what
    // the attachment event alone carries.
    const std::string digest = complete_blob("blob.phone.sketch", "\x89PNG sketch bytes", std::nullopt);
    const auto pushed = phone({"artifacts", "request.push.sketch", "blob.phone.sketch", digest, title, file_name});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    ASSERT_EQ(pushed["reply"]["acceptedEventIds"].size(), 4u) << pushed.dump();

    // The views open them: the snapshot and the record command.
    const auto snapshot = call("read_artifact_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
    std::map<std::string, json::Value> records;
    for (const auto& record : snapshot.value["records"]) records[record["artifactId"]] = record;
    ASSERT_EQ(records.size(), 5u) << snapshot.value.dump();
    EXPECT_EQ(records["artifact.phone.attachment"]["title"], title);
    EXPECT_EQ(records["artifact.phone.attachment"]["provenance"]["metadata"]["continuity"]["data"]["fileName"],
              file_name);
    EXPECT_EQ(records["artifact.phone.edoc"]["blocks"][0]["text"], "Written on the phone");
    EXPECT_EQ(records["artifact.desktop.one"]["title"], "Desktop notes");
    // Listed in title order, the sealed titles among the clear one.
    std::vector<std::string> titles;
    for (const auto& record : snapshot.value["records"]) titles.push_back(record["title"]);
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end())) << snapshot.value.dump();
    const auto one = call("read_artifact_record", {{"artifactId", "artifact.phone.attachment"}});
    ASSERT_TRUE(one.ok) << one.value.dump();
    EXPECT_EQ(one.value["title"], title);

    // The phone's records are sealed where they are stored; the desktop's are not.
    EXPECT_TRUE(text("SELECT title || '|' || provenance_json FROM artifact_records WHERE artifact_id = "
                     "'artifact.phone.attachment'")
                    .starts_with("talix-field:v3:"));
    EXPECT_EQ(text("SELECT title FROM artifact_records WHERE artifact_id = 'artifact.desktop.one'"), "Desktop notes");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions WHERE artifact_id LIKE 'artifact.phone.%' AND "
                    "record_json NOT LIKE 'talix-field:v3:%'"),
              0);

    // No byte of the database files holds the phone's text in the clear,
    // before and after the write-ahead log is folded into the database.
    const auto database = m_dir->path() / "system" / "talix.db";
    for (const char* phase : {"as written", "after a checkpoint"}) {
        SCOPED_TRACE(phase);
        if (std::string_view(phase) == "after a checkpoint") {
            ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        for (const auto& path : {database, std::filesystem::path(database.string() + "-wal")}) {
            SCOPED_TRACE(path.string());
            const std::string bytes = file_bytes(path);
            for (const std::string& needle : {title, file_name, std::string("Written on the phone")}) {
                EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
            }
        }
        // Before the checkpoint the desktop's text may still be only in the
        // log, depending on when the last commit's own checkpoint ran.
        const std::string stored_bytes = file_bytes(database) + file_bytes(database.string() + "-wal");
        EXPECT_NE(stored_bytes.find("Desktop notes"), std::string::npos) << "the search itself works";
    }

    // A phone record stored in the clear before its text was sealed still
    // reads back as it was.
    const auto edoc = stored("artifact.phone.edoc");
    ASSERT_TRUE(edoc);
    ASSERT_TRUE(db().execute(
        "UPDATE artifact_records SET title = ?1, tags_json = ?2, blocks_json = ?3, provenance_json = ?4 WHERE "
        "artifact_id = 'artifact.phone.edoc'",
        edoc->title, dispatcher::write_text(edoc->tags).value(), dispatcher::write_text(edoc->blocks).value(),
        dispatcher::write_text(edoc->provenance).value()));
    EXPECT_EQ(text("SELECT title FROM artifact_records WHERE artifact_id = 'artifact.phone.edoc'"), "Phone edoc");
    EXPECT_EQ(stored("artifact.phone.edoc"), edoc);
    const auto clear = call("read_artifact_record", {{"artifactId", "artifact.phone.edoc"}});
    ASSERT_TRUE(clear.ok) << clear.value.dump();
    EXPECT_EQ(clear.value["title"], "Phone edoc");
}

}  // namespace phone_test
}  // namespace talix::ondova::artifacts
