// The snapshot read a page at a time, as the Artifacts view calls it: each
// page against the whole snapshot, a walk across writes between pages, the
// sealed rows of phone records, and the position and size it refuses.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "artifacts/commands/command_table.h"
#include "artifacts/commands/page_cursor.h"
#include "artifacts/commands/session.h"
#include "crypto/base64.h"
#include "ondova/artifacts/artifacts_fixture.h"
#include "ondova/crypto/errors.h"

namespace talix::artifacts::commands {
namespace snapshot_page_test {

using ondova::artifacts::testing::ArtifactContinuityTest;
using ondova::artifacts::testing::make_artifact;
using ondova::artifacts::testing::rehash;

// "2026-01-01T00:00:<seconds>.000Z", so records can be made in a known order.
std::string created_at(int seconds) {
    return fmt::format("2026-01-01T00:{:02}:{:02}.000Z", seconds / 60, seconds % 60);
}

std::vector<std::string> ids_of(const json::Value& list, const char* key) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item[key].get<std::string>());
    return ids;
}

class SnapshotPageTest : public ArtifactContinuityTest {
protected:
    test::CommandAnswer page(const json::Value& arguments = json::Value::object()) {
        return call_as_page("read_artifact_snapshot_page", arguments);
    }
    // A record written through the window's command, so its event is queued.
    // Made at `seconds`; a later revision changed at `changed`.
    void write(const std::string& id, const std::string& title, int seconds, std::optional<std::int64_t> expected = {},
               std::int64_t revision = 1, int changed = 0) {
        auto record = make_artifact(id, title, revision);
        record.created_at = created_at(seconds);
        record.updated_at = created_at(std::max(seconds, changed));
        const auto answer = call_as_page("write_artifact_record", {{"request", request(rehash(record), expected)}});
        ASSERT_TRUE(answer.ok) << answer.error();
    }
    // A record as the phone sent it: its free text sealed at rest.
    void persist_phone_record(ArtifactStore& store, const std::string& id, const std::string& title, int seconds) {
        auto record = make_artifact(id, title);
        record.created_at = created_at(seconds);
        record.provenance.source_kind = "ondova";
        record.provenance.metadata = {{"continuity", {{"eventId", "event." + id}, {"data", {{"title", title}}}}}};
        record.owner_account_ref = "account.7";
        record = rehash(record);
        const auto persisted = store.persist_owned("account.7", record);
        ASSERT_TRUE(persisted) << persisted.error();
    }
};

// Every page's lists are the whole snapshot's entries for that page's
// records, entry for entry: the same record text (sealed fields opened), the
// same conflicts, blobs and receipts, nothing of the other records.
TEST_F(SnapshotPageTest, EachPageHoldsExactlyWhatTheWholeSnapshotHasForItsRecords) {
    auto store = artifact_store(m_root);
    ASSERT_TRUE(store) << store.error();
    for (int i = 0; i < 4; ++i) {
        persist_phone_record(*store, "phone." + std::to_string(i), "Phone \xE2\x9C\x93 " + std::to_string(i), 10 + i);
    }
    for (int i = 0; i < 4; ++i) write("desk." + std::to_string(i), "Desk " + std::to_string(i), 20 + i);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE title LIKE 'talix-field:v3:%'"), 4);
    // A conflict on a desktop record and one on a phone record, and a blob
    // bound to a record.
    write("desk.1", "Desk 1 again", 21, 1, 2);
    write("desk.1", "Desk 1 clash", 21, 1, 3);
    {
        auto incoming = make_artifact("phone.2", "Phone incoming", 5);
        incoming.created_at = created_at(12);
        ASSERT_TRUE(call_as_page("write_artifact_record", {{"request", request(rehash(incoming), 4)}}).ok);
    }
    exec("INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
         "chunk_count, manifest_json, status, created_at, updated_at) VALUES ('account.7', 'blob.bound', '" +
         std::string(64, 'a') + "', 1, 1, 1, '{}', 'complete', 'c', 'u'), ('account.7', 'blob.loose', '" +
         std::string(64, 'b') + "', 1, 1, 1, '{}', 'pending', 'c', 'u')");
    exec("UPDATE artifact_records SET blob_id = 'blob.bound' WHERE artifact_id = 'desk.3'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts WHERE owner_account_ref = 'account.7'"), 2);

    const auto whole = call_as_page("read_artifact_snapshot");
    ASSERT_TRUE(whole.ok) << whole.error();
    const auto entries_of = [&](const char* list, const char* key, const std::set<std::string>& artifacts) {
        std::vector<json::Value> out;
        for (const auto& item : whole.value[list]) {
            if (artifacts.contains(item[key].get<std::string>())) out.push_back(item);
        }
        return out;
    };

    std::vector<std::string> walked;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 10; ++pages) {
        SCOPED_TRACE("page " + std::to_string(pages));
        json::Value args = {{"limit", 3}};
        if (cursor) args["cursor"] = *cursor;
        const auto answer = page(args);
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_TRUE(answer.written);
        const json::Value& got = answer.value;
        ASSERT_LE(got["records"].size(), 3u);
        std::set<std::string> here;
        std::set<std::string> blobs;
        for (const auto& record : got["records"]) {
            const std::string id = record["artifactId"].get<std::string>();
            here.insert(id);
            walked.push_back(id);
            const auto in_whole = entries_of("records", "artifactId", {id});
            ASSERT_EQ(in_whole.size(), 1u) << id;
            EXPECT_EQ(record, in_whole[0]) << id;
            if (record["blobId"].is_string()) blobs.insert(record["blobId"].get<std::string>());
        }
        EXPECT_EQ(std::vector<json::Value>(got["conflicts"].begin(), got["conflicts"].end()),
                  entries_of("conflicts", "artifactId", here));
        EXPECT_EQ(std::vector<json::Value>(got["blobs"].begin(), got["blobs"].end()),
                  entries_of("blobs", "blobId", blobs));
        // The receipts of the page's records, whatever order they come in.
        auto receipts = std::vector<json::Value>(got["outbox"].begin(), got["outbox"].end());
        auto expected = entries_of("outbox", "artifactId", here);
        std::sort(receipts.begin(), receipts.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(receipts, expected);
        if (!got["hasMore"].get<bool>()) {
            EXPECT_TRUE(got["nextCursor"].is_null());
            break;
        }
        cursor = got["nextCursor"].get<std::string>();
    }
    // Newest first by creation, every record once.
    EXPECT_EQ(walked, (std::vector<std::string>{"desk.3", "desk.2", "desk.1", "desk.0", "phone.3", "phone.2",
                                                "phone.1", "phone.0"}));
}

// Regression guard for paging on a key a write moves (the time of the last
// change): a record changed between two pages would jump in front of the
// position and be lost, or behind it and be met twice.
TEST_F(SnapshotPageTest, AWalkMeetsEveryRecordOnceAcrossWritesBetweenPages) {
    for (int i = 0; i < 7; ++i) write("r." + std::to_string(i), "Title " + std::to_string(i), 100 + i);
    std::map<std::string, int> met;
    std::map<std::string, std::string> titles;
    std::optional<std::string> cursor;
    int pages = 0;
    for (; pages < 10; ++pages) {
        json::Value args = {{"limit", 3}};
        if (cursor) args["cursor"] = *cursor;
        const auto answer = page(args);
        ASSERT_TRUE(answer.ok) << answer.error();
        for (const auto& record : answer.value["records"]) {
            ++met[record["artifactId"].get<std::string>()];
            titles[record["artifactId"].get<std::string>()] = record["title"].get<std::string>();
        }
        if (pages == 0) {
            // Between the first and second page: a record not read yet and
            // one already read are changed, one is removed, one is added.
            write("r.1", "Title 1 changed", 101, 1, 2, 500);
            write("r.5", "Title 5 changed", 105, 1, 2, 501);
            ASSERT_TRUE(
                call_as_page("tombstone_artifact_and_queue", {{"artifactId", "r.2"}, {"expectedRevision", 1}}).ok);
            write("r.new", "Added", 300);
        }
        if (!answer.value["hasMore"].get<bool>()) break;
        cursor = answer.value["nextCursor"].get<std::string>();
    }
    EXPECT_EQ(pages, 2);
    std::map<std::string, int> once;
    for (int i = 0; i < 7; ++i) once["r." + std::to_string(i)] = 1;
    // The record added after the walk began sits in front of it: the next
    // read from the start shows it.
    EXPECT_EQ(met, once);
    EXPECT_EQ(titles["r.1"], "Title 1 changed");
    EXPECT_EQ(titles["r.5"], "Title 5");
    const auto first = page({{"limit", 1}});
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(ids_of(first.value["records"], "artifactId"), std::vector<std::string>{"r.new"});
}

// Only the page's rows are opened: a sealed row past the page that no
// longer opens fails the whole snapshot but not the first page.
TEST_F(SnapshotPageTest, OnlyThePagesSealedRowsAreOpened) {
    auto store = artifact_store(m_root);
    ASSERT_TRUE(store) << store.error();
    persist_phone_record(*store, "phone.old", "Old", 1);
    persist_phone_record(*store, "phone.new", "New \xE2\x9C\x93", 2);
    exec("UPDATE artifact_records SET title = substr(title, 1, 40) || CASE substr(title, 41, 1) WHEN 'A' THEN 'B' "
         "ELSE 'A' END || substr(title, 42) WHERE artifact_id = 'phone.old'");
    const auto whole = call_as_page("read_artifact_snapshot");
    ASSERT_FALSE(whole.ok);
    EXPECT_EQ(whole.error(), std::string(ondova::crypto::AUTHENTICATION_FAILED));
    const auto first = page({{"limit", 1}});
    ASSERT_TRUE(first.ok) << first.error();
    ASSERT_EQ(first.value["records"].size(), 1u);
    EXPECT_EQ(first.value["records"][0]["title"], "New \xE2\x9C\x93");
    EXPECT_EQ(first.value["records"][0]["tags"], json::Value::array({"notes"}));
    EXPECT_EQ(first.value["records"][0]["blocks"][0]["text"], "First paragraph");
    EXPECT_TRUE(first.value["hasMore"].get<bool>());
    const auto second = page({{"limit", 1}, {"cursor", first.value["nextCursor"]}});
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.error(), std::string(ondova::crypto::AUTHENTICATION_FAILED));
}

TEST_F(SnapshotPageTest, SizesAndPositionsOutsideTheRulesAreRefusedWithTheirSentence) {
    auto store = artifact_store(m_root);
    ASSERT_TRUE(store) << store.error();
    for (int i = 0; i < 52; ++i) {
        auto record = make_artifact(fmt::format("bulk.{:02}", i), "Bulk");
        record.owner_account_ref = "account.7";
        record.created_at = created_at(i);
        ASSERT_TRUE(store->persist_owned("account.7", rehash(record)));
    }
    const auto sized = [&](const json::Value& args) -> std::size_t {
        const auto answer = page(args);
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.ok ? answer.value["records"].size() : 0;
    };
    EXPECT_EQ(sized(json::Value::object()), 50u);
    EXPECT_EQ(sized({{"limit", nullptr}, {"cursor", nullptr}}), 50u);
    EXPECT_EQ(sized({{"limit", 1}}), 1u);
    EXPECT_EQ(sized({{"limit", 200}}), 52u);
    // An empty position is the first page.
    EXPECT_EQ(sized({{"limit", 2}, {"cursor", ""}}), 2u);
    for (const int limit : {0, 201}) {
        SCOPED_TRACE(limit);
        const auto refused = page({{"limit", limit}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), std::string(ARTIFACT_PAGE_LIMIT_REFUSED));
    }

    const auto issued = page({{"limit", 2}});
    ASSERT_TRUE(issued.ok) << issued.error();
    const std::string good = issued.value["nextCursor"].get<std::string>();
    const auto wrapped = [](std::string_view inner) { return "ap1." + crypto::base64url_encode(inner); };
    const std::pair<const char*, std::string> malformed[] = {
        {"not a position", "next page please"},
        {"the prefix alone", "ap1."},
        {"another prefix", "ap2." + good.substr(4)},
        {"not base64url", "ap1.+/=="},
        {"cut short", good.substr(0, good.size() - 3)},
        {"not JSON inside", wrapped("[\"a\",\"b\"")},
        {"two parts", wrapped("[\"a\",\"b\"]")},
        {"a number part", wrapped("[\"a\",1,\"c\"]")},
        {"an empty id", wrapped("[\"a\",\"b\",\"\"]")},
        {"over the length bound", "ap1." + std::string(PAGE_CURSOR_MAX_LENGTH, 'A')},
    };
    for (const auto& [name, cursor] : malformed) {
        SCOPED_TRACE(name);
        const auto refused = page({{"cursor", cursor}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), std::string(PAGE_CURSOR_MALFORMED));
    }
    // The position still reads for its own account, not for the next one.
    EXPECT_EQ(sized({{"limit", 2}, {"cursor", good}}), 2u);
    sign_in(8);
    const auto foreign = page({{"cursor", good}});
    ASSERT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.error(), std::string(PAGE_CURSOR_FOREIGN));
    // Signed out, the page is refused as the whole snapshot is.
    sign_out();
    const auto signed_out = page();
    ASSERT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.error(), std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
}

TEST(SnapshotPageCursor, APositionReadsBackAsWrittenForItsAccountOnly) {
    const ArtifactRecordPlace place{.created_at = "2026-01-01T00:00:00.000Z",
                                    .artifact_id = "a \"quoted\" \xC3\xA9 id"};
    const auto text = encode_page_cursor(place, "account.7");
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), PAGE_CURSOR_MAX_LENGTH);
    EXPECT_EQ(decode_page_cursor(*text, "account.7"), place);
    EXPECT_EQ(decode_page_cursor(*text, "account.8").error(), std::string(PAGE_CURSOR_FOREIGN));
    // A place too long to be written within the bound gives no position.
    EXPECT_FALSE(encode_page_cursor({place.created_at, std::string(800, 'x')}, "account.7"));
}

}  // namespace snapshot_page_test
}  // namespace talix::artifacts::commands
