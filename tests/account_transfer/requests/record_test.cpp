// Request records and retention notes: the stored form and its reader, the
// transfer id rule on every path that names a file, the latest record of the
// folder, fail, and the flushes of the private JSON writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "account_transfer/files.h"
#include "account_transfer/requests/record.h"
#include "account_transfer/verify/receipt.h"
#include "base/failpoint.h"
#include "support/scoped_env.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace talix::account_transfer::requests {
namespace record_test {

using talix::test::file_text;
using talix::test::write_file_text;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TransferRecord prepared(std::string id = "aat_one") {
    TransferRecord r;
    r.transfer_id = std::move(id);
    r.source = "account.101";
    r.destination = "account.202";
    r.source_name = "Work";
    r.preview_hash = std::string(64, 'a');
    r.status = std::string(STATUS_PREPARED);
    r.expires_at = "2025-03-01T10:30:00+01:00";
    r.created_at = "2025-03-01T09:30:00Z";
    r.updated_at = "2025-03-01T09:30:00Z";
    return r;
}

constexpr std::string_view STORED_PREPARED = R"({
  "transferId": "aat_one",
  "source": "account.101",
  "destination": "account.202",
  "sourceName": "Work",
  "previewHash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "status": "prepared",
  "expiresAt": "2025-03-01T10:30:00+01:00",
  "createdAt": "2025-03-01T09:30:00Z",
  "updatedAt": "2025-03-01T09:30:00Z",
  "snapshotId": null,
  "receiptHash": null,
  "retainedUntil": null,
  "error": null,
  "appliedAt": null,
  "startedAt": null
})";

class Records : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> dir;
    std::filesystem::path state;

    void SetUp() override {
        auto made = talix::test::TempDir::create("talix-requests");
        ASSERT_TRUE(made) << made.error();
        dir.emplace(std::move(*made));
        state = dir->path() / "account-transfers";
    }
    std::filesystem::path file(std::string_view id) const {
        return state / "requests" / (std::string(id) + ".json");
    }
    TransferContext context() const {
        TransferContext c;
        c.state_folder = state;
        c.now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 2} + std::chrono::hours{8};
        return c;
    }
};

TEST_F(Records, SaveWritesTheStoredFormPrivatelyAndLoadReadsItBack) {
    ASSERT_TRUE(save(state, prepared()));
    EXPECT_EQ(file_text(file("aat_one")), STORED_PREPARED);
    EXPECT_EQ(mode_of(file("aat_one")), 0600u);
    EXPECT_EQ(mode_of(state / "requests"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(state / "requests" / "aat_one.json.tmp"));

    TransferRecord full = prepared();
    full.status = std::string(STATUS_APPLIED);
    full.snapshot_id = "snap-1";
    full.receipt_hash = std::string(64, 'b');
    full.retained_until = "2025-04-01T09:30:00Z";
    full.error = "line\n\"quoted\" / é";
    full.applied_at = full.started_at = "2025-03-01T09:31:00Z";
    ASSERT_TRUE(save(state, full));
    const auto loaded = load(state, "aat_one");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, full);
    // The free-form answer: same fifteen keys, absent ones as null.
    const json::Value value = to_value(prepared());
    EXPECT_EQ(value.size(), 15u);
    EXPECT_TRUE(value.at("startedAt").is_null());
    EXPECT_EQ(value.begin().key(), "appliedAt");
}

TEST_F(Records, ReaderAcceptsOmittedOptionalsAndDropsUnknownKeys) {
    write_file_text(file("aat_one"), R"({"transferId":"aat_one","source":"account.101","destination":"account.202",
        "sourceName":"Work","previewHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "status":"prepared","expiresAt":"2025-03-01T10:30:00+01:00","createdAt":"2025-03-01T09:30:00Z",
        "updatedAt":"2025-03-01T09:30:00Z","extra":{"x":[1,2]}}  )");
    const auto loaded = load(state, "aat_one");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, prepared());
    ASSERT_TRUE(save(state, *loaded));
    EXPECT_EQ(file_text(file("aat_one")), STORED_PREPARED);
}

TEST_F(Records, DamagedRecordsAreUnreadable) {
    const std::string good(STORED_PREPARED);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"status missing", R"({"transferId":"aat_one","source":"a","destination":"b","sourceName":"n",)"
                           R"("previewHash":"h","expiresAt":"e","createdAt":"c","updatedAt":"u"})"},
        {"duplicate key", good.substr(0, good.size() - 1) + ",\"status\": \"completed\"}"},
        {"trailing text", good + " {}"},
        {"wrong type", R"({"transferId":"aat_one","source":"a","destination":"b","sourceName":"n",)"
                       R"("previewHash":"h","status":"prepared","expiresAt":"e","createdAt":"c",)"
                       R"("updatedAt":"u","error":7})"},
        {"not an object", "[]"},
        {"not JSON", "status: prepared"},
        {"empty", ""},
        // The record names another transfer than its file.
        {"another id", R"({"transferId":"aat_other","source":"a","destination":"b","sourceName":"n",)"
                       R"("previewHash":"h","status":"prepared","expiresAt":"e","createdAt":"c","updatedAt":"u"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_text(file("aat_one"), c.text);
        const auto loaded = load(state, "aat_one");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), RECORD_UNREADABLE);
    }
}

TEST_F(Records, TheTransferIdRuleGuardsEveryFileName) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"aat_", true},
        {"aat_" + std::string(68, 'Z'), true},
        {"aat_a-b_C9", true},
        {"aat", false},
        {"aat-x", false},
        {"aat_" + std::string(69, 'Z'), false},
        {"aat_a.b", false},
        {"aat_../x", false},
        {"aat_a/b", false},
        {"aat_\xc3\xa9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto loaded = load(state, c.id);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.valid ? RECORD_NOT_FOUND : INVALID_TRANSFER_ID);
        const auto saved = save(state, prepared(c.id));
        EXPECT_EQ(saved.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(saved.error(), INVALID_TRANSFER_ID);
        }
    }
    // Nothing was written under a refused id.
    for (const auto& entry : std::filesystem::directory_iterator(state / "requests"))
        EXPECT_TRUE(entry.path().filename().string().starts_with("aat_")) << entry.path();
}

TEST_F(Records, UnreadableFilesAreNotFound) {
    std::filesystem::create_directories(file("aat_dir"));
    const auto folder = load(state, "aat_dir");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), RECORD_NOT_FOUND);

    if (::geteuid() != 0) {
        ASSERT_TRUE(save(state, prepared("aat_locked")));
        ::chmod(file("aat_locked").c_str(), 0);
        const auto locked = load(state, "aat_locked");
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), RECORD_NOT_FOUND);
    }
}

TEST_F(Records, FailMarksTheRecordAndSavesAsWellAsItCan) {
    TransferRecord record = prepared();
    ASSERT_TRUE(save(state, record));
    fail(context(), record, STATUS_FAILED, "The move failed");
    EXPECT_EQ(record.status, STATUS_FAILED);
    EXPECT_EQ(record.error, "The move failed");
    EXPECT_EQ(record.updated_at, "2025-03-02T08:00:00Z");
    EXPECT_EQ(load(state, "aat_one").value(), record);

    // An id that no longer passes the rule: the change stays in memory only.
    TransferRecord renamed = prepared();
    ASSERT_TRUE(save(state, renamed));
    const std::string before = file_text(file("aat_one"));
    renamed.transfer_id = "aat_one/../x";
    fail(context(), renamed, STATUS_CANCELLED, "gone");
    EXPECT_EQ(renamed.status, STATUS_CANCELLED);
    EXPECT_EQ(file_text(file("aat_one")), before);
}

TEST_F(Records, LatestSkipsWhatIsNotAValidRecordOfItsOwnName) {
    const auto none = latest(state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NO_TRANSFER_STARTED);

    TransferRecord older = prepared("aat_older");
    older.updated_at = "2025-03-01T09:30:00Z";
    TransferRecord newer = prepared("aat_newer");
    newer.updated_at = "2025-03-05T09:30:00Z";
    ASSERT_TRUE(save(state, older));
    ASSERT_TRUE(save(state, newer));
    // Later stamps in files that must be passed over: a name outside the id
    // rule, a record naming another transfer, a damaged file, a folder.
    TransferRecord planted = prepared("aat_newer");
    planted.updated_at = "2099-01-01T00:00:00Z";
    write_file_text(state / "requests" / "x.y.json", to_json(planted).dump());
    write_file_text(state / "requests" / "aat_planted.json", to_json(planted).dump());
    write_file_text(state / "requests" / "aat_damaged.json", "{\"updatedAt\":\"2099\"");
    std::filesystem::create_directories(state / "requests" / "aat_folder.json");
    write_file_text(state / "requests" / "aat_note.txt", to_json(prepared("aat_note")).dump());

    const auto found = latest(state);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, newer);

    std::filesystem::remove_all(state / "requests");
    std::filesystem::create_directories(state / "requests");
    write_file_text(state / "requests" / "aat_damaged.json", "{");
    EXPECT_EQ(latest(state).error(), NO_TRANSFER_STARTED);
}

TEST_F(Records, RetentionNoteCarriesTheReceiptsLinesInKeyOrder) {
    verify::Receipt receipt;
    receipt.transfer_id = "aat_one";
    receipt.source = "account.101";
    receipt.destination = "account.202";
    receipt.retained_until = "2025-04-01T09:30:00Z";
    ASSERT_TRUE(write_retained(state, receipt));
    const auto note = state / "retained" / "aat_one.json";
    EXPECT_EQ(file_text(note), R"({
  "destination": "account.202",
  "note": "Source rows are retained, not deleted. Ask the owner before any deletion after the retained-until date.",
  "retainedUntil": "2025-04-01T09:30:00Z",
  "retentionDays": 30,
  "source": "account.101",
  "tables": [],
  "transferId": "aat_one"
})");
    EXPECT_EQ(mode_of(note), 0600u);
    EXPECT_EQ(mode_of(state / "retained"), 0700u);

    receipt.tables = {{"plans", 3, 3, 1, 0}};
    ASSERT_TRUE(write_retained(state, receipt));
    const auto lines = json::parse_strict(file_text(note)).value().at("tables");
    EXPECT_EQ(lines.dump(), R"([{"deferred":0,"rekeyed":1,"sourceRows":3,"table":"plans","verifiedRows":3}])");
}

// The writer flushes the staged file before the rename and the folder after
// it; a flush that fails is reported, and a failed file flush leaves the
// earlier document in place.
TEST_F(Records, PrivateWritesFlushTheFileBeforeAndTheFolderAfterTheRename) {
    ASSERT_TRUE(save(state, prepared()));
    const std::string before = file_text(file("aat_one"));
    TransferRecord changed = prepared();
    changed.status = std::string(STATUS_EXECUTING);
    {
        talix::test::ScopedEnv env;
        env.set(failpoint::ENVIRONMENT_VARIABLE, failpoint::setting_text("transfer.json.flush", failpoint::Action::fail));
        const auto saved = save(state, changed);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Input/output error (os error 5)");
        EXPECT_EQ(file_text(file("aat_one")), before);
        EXPECT_TRUE(std::filesystem::exists(state / "requests" / "aat_one.json.tmp"));
    }
    {
        talix::test::ScopedEnv env;
        env.set(failpoint::ENVIRONMENT_VARIABLE,
                failpoint::setting_text("transfer.json.folder_flush", failpoint::Action::fail));
        const auto saved = save(state, changed);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Input/output error (os error 5)");
        EXPECT_EQ(load(state, "aat_one").value(), changed);
    }
    // The next write reuses the left temporary name and leaves none behind.
    ASSERT_TRUE(save(state, prepared()));
    EXPECT_FALSE(std::filesystem::exists(state / "requests" / "aat_one.json.tmp"));
    EXPECT_EQ(file_text(file("aat_one")), before);
}

TEST(PrivateFiles, HelpersKeepFoldersAndFilesOwnerOnly) {
    auto made = talix::test::TempDir::create("talix-private");
    ASSERT_TRUE(made) << made.error();
    const auto root = made->path();
    std::filesystem::create_directories(root / "wide");
    ::chmod((root / "wide").c_str(), 0755);
    ASSERT_TRUE(private_directory(root / "wide"));
    EXPECT_EQ(mode_of(root / "wide"), 0700u);
    ASSERT_TRUE(private_directory(root / "a" / "b"));
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);

    const auto missing = private_file(root / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(root / "none"));

    // A target without an extension is staged as <name>.json.tmp.
    write_file_text(root / "state.json.tmp", "left over");
    ASSERT_TRUE(write_private_json(root / "state", json::Ordered{{"k", json::Ordered::array()}}));
    EXPECT_EQ(file_text(root / "state"), "{\n  \"k\": []\n}");
    EXPECT_FALSE(std::filesystem::exists(root / "state.json.tmp"));
    EXPECT_EQ(mode_of(root / "state"), 0600u);

    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace record_test
}  // namespace talix::account_transfer::requests
