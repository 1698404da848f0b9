// The independent phone (tests/support/continuity_phone.py) over HTTP on
// loopback: it uploads a 64 MiB file in 1 MiB chunks that verifies on the
// last chunk, a file whose last chunk is wrong only for the whole file
// (discarded on both sides), and an avatar it fetches back; then it revokes
// its own trust, the interface hears of it, and its next request is
// refused as revoked. A chunk altered on disk between puts fails the file
// at finalisation. A chunk that finds the disk full is answered 507 and put
// again once space returns. A chunk stopped just before its rows commit
// keeps its file and no row, and is taken again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "artifacts/store.h"
#include "base/files.h"
#include "background/companion.h"
#include "crypto/sha256.h"
#include "dispatcher/test_support.h"
#include "phone_routes_fixture.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"

namespace talix::ondova::listener {
namespace phone_blob_test {

constexpr std::uint64_t MIB = 1'048'576;

class PhoneBlobTest : public testing::PhoneRoutesTest {
protected:
    std::optional<std::string> blob_status(const std::string& blob_id) {
        auto store = artifacts::artifact_store(m_dir->path());
        EXPECT_TRUE(store) << store.error();
        if (!store) return std::nullopt;
        auto status = store->blob_status_owned("account.42", blob_id);
        EXPECT_TRUE(status) << status.error();
        return status ? *status : std::nullopt;
    }
    std::int64_t ledger_manifests(const std::string& blob_id) {
        return count("SELECT COUNT(*) FROM ondova_continuity_blob_manifests WHERE owner_account_ref = 'account.42' "
                     "AND blob_id = '" + blob_id + "'");
    }
};

TEST_F(PhoneBlobTest, UploadsAFileAndAnAvatarThenRevokesItself) {
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    background::register_background_app(app);
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();

    const auto video = phone({"blob-upload", "blob.video", std::to_string(64 * MIB), std::to_string(MIB)});
    ASSERT_EQ(video["manifest"]["status"], 202) << video["manifest"].dump();
    EXPECT_EQ(video["manifest"]["reply"]["missingChunkIndexes"].size(), 64u);
    EXPECT_EQ(video["sent"], 64);
    ASSERT_EQ(video["last"]["status"], 202) << video["last"].dump();
    EXPECT_EQ(video["last"]["reply"]["complete"], true);
    EXPECT_EQ(video["last"]["reply"]["verified"], true);
    EXPECT_EQ(video["last"]["reply"]["missingChunkIndexes"], json::Value::array());
    EXPECT_EQ(blob_status("blob.video").value_or(""), "complete");
    EXPECT_EQ(ledger_manifests("blob.video"), 1);

    // Every chunk right by its own hash, the last one not the file's.
    const auto corrupt =
        phone({"blob-upload", "blob.corrupt", std::to_string(3 * MIB + 17), std::to_string(MIB), "corrupt"});
    EXPECT_EQ(corrupt["sent"], 4);
    EXPECT_EQ(corrupt["last"]["status"], 400) << corrupt["last"].dump();
    EXPECT_EQ(corrupt["last"]["reply"]["code"], "blob_integrity_failed");
    EXPECT_FALSE(blob_status("blob.corrupt").has_value());
    EXPECT_EQ(ledger_manifests("blob.corrupt"), 0);

    const auto avatar = phone({"avatar", "request.avatar.1", "4000"});
    EXPECT_EQ(avatar["upload"]["status"], 202) << avatar.dump();
    EXPECT_EQ(avatar["upload"]["reply"]["ref"], avatar["ref"]);
    EXPECT_EQ(avatar["fetch"]["status"], 200) << avatar.dump();
    EXPECT_EQ(avatar["fetch"]["sameBytes"], true);

    const auto revoked = phone({"revoke", "request.trust.1"});
    ASSERT_EQ(revoked["status"], 200) << revoked.dump();
    EXPECT_EQ(text("SELECT state FROM ondova_trusted_devices"), "revoked");
    const auto events = app->events();
    const bool heard = std::any_of(events.begin(), events.end(), [](const auto& event) {
        return event.name == "ondova://pairing-revoked" &&
               event.payload == json::Ordered{{"reason", "phone-self-revoke"}};
    });
    EXPECT_TRUE(heard);

    const auto after = phone({"avatar", "request.avatar.2", "4000"});
    EXPECT_EQ(after["upload"]["status"], 403) << after.dump();
    ASSERT_TRUE(after["upload"]["reply"]["error"].is_string()) << after.dump();
    EXPECT_TRUE(after["upload"]["reply"]["error"].get<std::string>().starts_with("revoked_session: ")) << after.dump();
}

// The desktop process stopped after it stored a chunk, then inside the
// finalisation of the last one (the file assembled, not yet marked
// complete): the phone announces again, puts what is missing, and the file
// verifies. Guards a finalisation cut short, which left the file pending
// for good because nothing was missing to send again.
TEST_F(PhoneBlobTest, UploadKilledAfterAChunkAndInsideFinalisationResumes) {
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    const std::string size = std::to_string(4 * MIB + 100);
    const std::string chunk = std::to_string(MIB);
    const auto started = phone({"blob-upload", "blob.crash", size, chunk, "first:2"});
    ASSERT_EQ(started["last"]["status"], 202) << started.dump();

    const auto helper = [&](const std::string& index, const char* failpoint) {
        const auto file = m_dir->path() / ("chunk-" + index + ".json");
        const auto prepared = phone({"blob-prepare", "blob.crash", size, chunk, index, file.string()});
        EXPECT_EQ(prepared["written"], file.string()) << prepared.dump();
        const std::vector<std::string> argv = {talix::test::in_build_tree(TALIX_SYNC_CRASH_HELPER), file.string()};
        auto killed = talix::test::run_to_failpoint(argv, failpoint, failpoint::Action::abort);
        EXPECT_TRUE(killed) << killed.error();
    };
    // Killed once chunk 2 is stored and indexed.
    helper("2", "artifacts.chunk_indexed");
    const auto resumed = phone({"blob-upload", "blob.crash", size, chunk, "resume:1"});
    ASSERT_EQ(resumed["manifest"]["status"], 202) << resumed.dump();
    EXPECT_EQ(resumed["manifest"]["reply"]["missingChunkIndexes"], (json::Value{3, 4}));
    ASSERT_EQ(resumed["last"]["status"], 202) << resumed.dump();
    EXPECT_EQ(resumed["last"]["reply"]["missingChunkIndexes"], (json::Value{4})) << resumed.dump();

    // Killed with the last chunk stored and the file assembled in place.
    helper("4", "artifacts.blob_content_in_place");
    EXPECT_EQ(blob_status("blob.crash").value_or(""), "pending");
    const auto finished = phone({"blob-upload", "blob.crash", size, chunk, "resume"});
    ASSERT_EQ(finished["manifest"]["status"], 202) << finished.dump();
    EXPECT_EQ(finished["manifest"]["reply"]["missingChunkIndexes"], json::Value::array());
    EXPECT_EQ(finished["manifest"]["reply"]["complete"], true);
    EXPECT_EQ(finished["sent"], 0);
    EXPECT_EQ(blob_status("blob.crash").value_or(""), "complete");
    EXPECT_EQ(ledger_manifests("blob.crash"), 1);
}

// A chunk's rows (its accepted request id, its hash in the manifest, its
// chunk row) commit together, after its file and folder entry are on disk.
// The desktop stopped just before that commit keeps the file and none of
// the rows: the chunk is still missing, its request id was never taken (the
// same signed request goes through afterwards, adopting the file), and the
// upload then completes and verifies.
TEST_F(PhoneBlobTest, AChunkStoppedBeforeItsRowsCommitKeepsNoRowAndIsTakenAgain) {
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    const std::string size = std::to_string(3 * MIB + 100);
    const std::string chunk = std::to_string(MIB);
    const auto started = phone({"blob-upload", "blob.batch", size, chunk, "first:1"});
    ASSERT_EQ(started["last"]["status"], 202) << started.dump();

    const auto file = m_dir->path() / "chunk-1.json";
    const auto prepared = phone({"blob-prepare", "blob.batch", size, chunk, "1", file.string()});
    ASSERT_EQ(prepared["written"], file.string()) << prepared.dump();
    const std::vector<std::string> argv = {talix::test::in_build_tree(TALIX_SYNC_CRASH_HELPER), file.string()};
    auto killed = talix::test::run_to_failpoint(argv, "ondova.blob_chunk_before_commit", failpoint::Action::abort);
    ASSERT_TRUE(killed) << killed.error();

    const auto chunks = m_dir->path() / "files" / ".artifact-blobs" / "account.42" /
                        talix::crypto::sha256_hex("blob.batch") / "chunks";
    EXPECT_TRUE(std::filesystem::exists(chunks / "00000001.chunk"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks WHERE blob_id = 'blob.batch'"), 1);
    {
        auto store = artifacts::artifact_store(m_dir->path());
        ASSERT_TRUE(store) << store.error();
        const auto manifest = store->load_manifest_owned("account.42", "blob.batch");
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->chunk_hashes[1], artifacts::continuity_pending_chunk_hash("blob.batch", 1));
    }
    std::ifstream in(file);
    const auto request = json::parse_strict(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(request);
    const std::string request_id = (*request)["headers"]["x-corvantis-request-id"].get<std::string>();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_id = '" + request_id + "'"), 0);

    const auto again = talix::test::run_to_end(argv);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks WHERE blob_id = 'blob.batch'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_id = '" + request_id + "'"), 1);
    const auto finished = phone({"blob-upload", "blob.batch", size, chunk, "resume"});
    EXPECT_EQ(finished["manifest"]["reply"]["missingChunkIndexes"], (json::Value{2, 3})) << finished.dump();
    EXPECT_EQ(finished["last"]["reply"]["verified"], true) << finished.dump();
    EXPECT_EQ(blob_status("blob.batch").value_or(""), "complete");
}

// A stored chunk whose bytes change on disk between the phone's puts is not
// read again by the later puts; the last one's finalisation refuses the
// file, names the chunk's failure and discards the blob on both sides.
TEST_F(PhoneBlobTest, AChunkAlteredOnDiskBetweenPutsFailsTheFileAtFinalisation) {
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    const std::string size = std::to_string(3 * MIB + 17);
    const std::string chunk = std::to_string(MIB);
    const auto started = phone({"blob-upload", "blob.altered", size, chunk, "first:2"});
    ASSERT_EQ(started["last"]["status"], 202) << started.dump();

    const auto stored = m_dir->path() / "files" / ".artifact-blobs" / "account.42" /
                        talix::crypto::sha256_hex("blob.altered") / "chunks" / "00000000.chunk";
    ASSERT_TRUE(std::filesystem::exists(stored));
    {
        std::fstream file(stored, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(1000);
        file.put('!');
    }
    const auto finished = phone({"blob-upload", "blob.altered", size, chunk, "resume"});
    ASSERT_EQ(finished["manifest"]["status"], 202) << finished.dump();
    EXPECT_EQ(finished["sent"], 2);
    EXPECT_EQ(finished["last"]["status"], 400) << finished["last"].dump();
    EXPECT_EQ(finished["last"]["reply"]["code"], "blob_integrity_failed");
    EXPECT_NE(finished["last"]["reply"]["error"].get<std::string>().find(
                  "blob chunk durable content failed manifest verification"),
              std::string::npos)
        << finished["last"].dump();
    EXPECT_FALSE(blob_status("blob.altered").has_value());
    EXPECT_EQ(ledger_manifests("blob.altered"), 0);
    EXPECT_FALSE(std::filesystem::exists(stored.parent_path().parent_path()));
}

// The workspace (database, blobs, the phone's state) on a private tmpfs
// the test can fill. The disk is mounted before the fixture starts its
// loopback thread: a thread started earlier stays outside the test's mount
// namespace and would not see it.
class PhoneBlobOnASmallDisk : public PhoneBlobTest {
protected:
    static void SetUpTestSuite() {
        // The keyring first, so its files stay off the disk the test fills.
        PhoneBlobTest::SetUpTestSuite();
        if (!talix::test::SmallDisk::available()) return;
        auto disk = talix::test::SmallDisk::mount(96);
        ASSERT_TRUE(disk) << disk.error();
        s_disk.emplace(std::move(*disk));
        s_tmp.emplace();
        s_tmp->set("TMPDIR", s_disk->path().string());
    }
    static void TearDownTestSuite() {
        s_tmp.reset();
        s_disk.reset();
        PhoneBlobTest::TearDownTestSuite();
    }
    void SetUp() override {
        if (!s_disk) GTEST_SKIP() << "needs root for a private tmpfs";
        PhoneBlobTest::SetUp();
    }

    // Every block taken but `spare` bytes: room for the small writes of a
    // request (its replay row, the phone's state), none for a chunk.
    void fill_all_but(std::size_t spare) {
        ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        const auto reserve = s_disk->path() / "reserve";
        {
            std::ofstream out(reserve, std::ios::binary);
            out << std::string(spare, 'r');
            ASSERT_TRUE(out.good());
        }
        ASSERT_TRUE(s_disk->fill());
        std::filesystem::remove(reserve);
    }

    static inline std::optional<talix::test::SmallDisk> s_disk;
    static inline std::optional<talix::test::ScopedEnv> s_tmp;
};

// Regression: a chunk PUT on a full disk answered 400 "invalid_blob_chunk:
// No space left on device", which the phone takes as final. It answers 507
// with a Retry-After, and the upload resumes once space returns.
TEST_F(PhoneBlobOnASmallDisk, AChunkThatFindsNoSpaceIsAnswered507AndTheUploadResumes) {
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    const std::string size = std::to_string(3 * MIB);
    const std::string chunk = std::to_string(MIB);
    const auto started = phone({"blob-upload", "blob.full", size, chunk, "first:1"});
    ASSERT_EQ(started["last"]["status"], 202) << started.dump();

    fill_all_but(512 * 1024);
    if (HasFatalFailure()) return;
    const auto refused = phone({"blob-upload", "blob.full", size, chunk, "resume:1"});
    ASSERT_EQ(refused["last"]["status"], 507) << refused.dump();
    EXPECT_EQ(refused["last"]["reply"]["code"], "blob_storage_full") << refused.dump();
    EXPECT_EQ(refused["last"]["retryAfter"], "60") << refused.dump();
    EXPECT_EQ(blob_status("blob.full").value_or(""), "pending");

    ASSERT_TRUE(s_disk->release());
    const auto resumed = phone({"blob-upload", "blob.full", size, chunk, "resume"});
    ASSERT_EQ(resumed["manifest"]["status"], 202) << resumed.dump();
    EXPECT_EQ(resumed["manifest"]["reply"]["missingChunkIndexes"], (json::Value{1, 2}));
    ASSERT_EQ(resumed["last"]["status"], 202) << resumed.dump();
    EXPECT_EQ(resumed["last"]["reply"]["verified"], true) << resumed.dump();
    EXPECT_EQ(blob_status("blob.full").value_or(""), "complete");
}

// Regression: on a full disk a phone's push was answered 507 with the
// full-disk sentence once, then later pushes 507 with "code":
// "invalid_sync_push" (the append's "database or disk is full" wrapped in
// the push's own code), which reads as a malformed push. Every push says the
// disk is full while it is, and the next push after space returns is taken.
TEST_F(PhoneBlobOnASmallDisk, EveryPushOnAFullDiskIsAnsweredAsAFullDisk) {
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    // The phone keeps its state (each push it sent) on a disk of its own.
    std::optional<talix::test::TempDir> phone_disk;
    {
        talix::test::ScopedEnv outside;
        outside.set("TMPDIR", "/tmp");
        auto made = talix::test::TempDir::create("talix-phone-state");
        ASSERT_TRUE(made) << made.error();
        phone_disk.emplace(std::move(*made));
    }
    const std::string state = (phone_disk->path() / "phone-state.json").string();
    std::filesystem::copy_file(m_state, state);
    m_state = state;
    fill_all_but(256 * 1024);
    if (HasFatalFailure()) return;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string id = "request.full." + std::to_string(attempt);
        const auto refused = phone({"push", id, "key." + id, std::to_string(1 + 500 * (attempt - 1)), "500", "cards"});
        ASSERT_EQ(refused["status"], 507) << refused.dump();
        EXPECT_EQ(refused["reply"]["code"], "storage_full") << refused.dump();
        EXPECT_NE(refused["reply"]["error"].get<std::string>().find(files::FULL_DISK_SENTENCE), std::string::npos)
            << refused.dump();
    }
    ASSERT_TRUE(s_disk->release());
    const auto taken = phone({"push", "request.after", "key.after", "1", "500", "cards"});
    EXPECT_EQ(taken["status"], 202) << taken.dump();
}

}  // namespace phone_blob_test
}  // namespace talix::ondova::listener
