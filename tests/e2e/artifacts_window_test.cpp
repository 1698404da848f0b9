// The Artifacts area end to end in the real window, for an account signed in
// the way sign-in leaves it: a 5 MiB file imported through the file chooser
// reaches 100 % and shows its record and its complete blob; a file of the
// account's files area is read, changed on disk behind the editor's back,
// and the editor's save is refused rather than overwriting the change; a
// store of more records than a page shows the first page and adds the next
// under it with "Show more artifacts".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/record.h"
#include "dispatcher/record_codec.h"
#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace artifacts_window_test {

namespace fs = std::filesystem;

class ArtifactsWindowTest : public SignedInWindowTest {
protected:
    void SetUp() override {
        SignedInWindowTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(click("#nav-artifacts"));
        auto settled = settle({"#artifact-import-form", "#artifact-file-path"});
        ASSERT_TRUE(settled) << failure(settled.error());
    }
};

TEST_F(ArtifactsWindowTest, AFiveMebibyteFileIsImportedWithItsRecordAndCompleteBlob) {
    const fs::path file = m_harness->root() / "upload" / "report.bin";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(4096, '\0');
        for (int i = 0; i < 5 * 256; ++i) {
            for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 7 + j * 13) & 0xFF);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ASSERT_EQ(fs::file_size(file), 5u * 1024 * 1024);

    auto input = element("#artifact-import-file");
    ASSERT_TRUE(input) << failure(input.error());
    auto chosen = driver().send_keys(*input, file.string());
    ASSERT_TRUE(chosen) << failure(chosen.error());
    ASSERT_TRUE(type("#artifact-import-id", "report.window"));
    ASSERT_TRUE(click("#artifact-import-run:not([disabled])"));
    auto done = wait_until("the import at 100 %", [&]() -> Result<bool> {
        auto errors = TRY(texts("#artifact-import-error"));
        if (!errors.empty()) return fail(errors.front());
        return TRY(texts("#artifact-import-done")) == std::vector<std::string>{"Imported report.window: 100 %"};
    });
    ASSERT_TRUE(done) << failure(done.error());

    auto listed = wait_until("the record and its complete blob", [&]() -> Result<bool> {
        const auto titles = TRY(texts(".artifact-list tr[data-artifact-id=\"report.window\"] .artifact-title"));
        const auto blobs = TRY(texts(".artifact-blobs .blob-status"));
        const auto sizes = TRY(texts(".artifact-blobs .blob-size"));
        const auto chunks = TRY(texts(".artifact-blobs .blob-chunks"));
        return titles == std::vector<std::string>{"report.bin"} && blobs == std::vector<std::string>{"complete"} &&
               sizes == std::vector<std::string>{"5242880 bytes"} && chunks == std::vector<std::string>{"5"};
    });
    ASSERT_TRUE(listed) << failure(listed.error());
}

TEST_F(ArtifactsWindowTest, ASaveOverAFileChangedOnDiskIsRefused) {
    const fs::path area = *m_harness->workspace_root() / "files" / "accounts" / "account.7";
    fs::create_directories(area / "notes");
    std::ofstream(area / "notes" / "today.md") << "first draft";

    ASSERT_TRUE(type("#artifact-file-path", "notes/today.md"));
    ASSERT_TRUE(click("#artifact-file-read:not([disabled])"));
    auto read = wait_until("the file read", [&]() -> Result<bool> {
        return TRY(texts("#artifact-file-status")) == std::vector<std::string>{"Read notes/today.md"};
    });
    ASSERT_TRUE(read) << failure(read.error());

    std::ofstream(area / "notes" / "today.md", std::ios::trunc) << "changed on disk";
    ASSERT_TRUE(type("#artifact-file-content", "my edit"));
    ASSERT_TRUE(click("#artifact-file-save:not([disabled])"));
    auto refused = wait_until("the refused save", [&]() -> Result<bool> {
        return TRY(texts("#artifact-file-error")) ==
               std::vector<std::string>{"workspace file content hash does not match expected hash"};
    });
    ASSERT_TRUE(refused) << failure(refused.error());
    std::ifstream in(area / "notes" / "today.md");
    EXPECT_EQ(::talix::test::stream_text(in), "changed on disk");
}

TEST_F(ArtifactsWindowTest, ShowMoreAddsTheNextPageUnderTheFirst) {
    constexpr int RECORDS = 55;
    for (int i = 0; i < RECORDS; ++i) {
        artifacts::ArtifactRecord record;
        record.artifact_id = fmt::format("paged.{:02}", i);
        record.kind = artifacts::ArtifactKind::document;
        record.title = fmt::format("Paged {:02}", i);
        record.blocks = {{"block.1", "paragraph", "One of many", false, {}}};
        record.provenance.source_kind = "desktop";
        record.revision = 1;
        record.created_at = record.updated_at = fmt::format("2026-01-01T00:00:{:02}.000Z", i);
        record.content_hash = artifacts::record_hash(record).value();
        const json plain = json::parse(dispatcher::write_text(record).value());
        auto written =
            invoke("write_artifact_record", json{{"request", {{"record", plain}, {"expectedRevision", nullptr}}}});
        ASSERT_TRUE(written) << failure(written.error());
    }
    // The area reads its first page when it is opened again.
    ASSERT_TRUE(click("#nav-workspace"));
    ASSERT_TRUE(click("#nav-artifacts"));
    auto first = wait_until("the first page, newest first", [&]() -> Result<bool> {
        const auto titles = TRY(texts(".artifact-list .artifact-title"));
        return titles.size() == 50 && titles.front() == "Paged 54" && titles.back() == "Paged 05";
    });
    ASSERT_TRUE(first) << failure(first.error());
    ASSERT_TRUE(click("#artifacts-more:not([disabled])"));
    auto all = wait_until("every record once, the button gone", [&]() -> Result<bool> {
        const auto titles = TRY(texts(".artifact-list .artifact-title"));
        if (titles.size() != RECORDS || !TRY(texts("#artifacts-more")).empty()) return false;
        for (int i = 0; i < RECORDS; ++i) {
            if (titles[static_cast<std::size_t>(i)] != fmt::format("Paged {:02}", RECORDS - 1 - i)) return false;
        }
        return true;
    });
    ASSERT_TRUE(all) << failure(all.error());
}

}  // namespace artifacts_window_test
}  // namespace talix::e2e
