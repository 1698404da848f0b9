// Guarded file reads and writes on a real tree with links in and out of the
// root, a FIFO, folders and aged temporary files left by an earlier crash.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "crypto/sha256.h"
#include "store_fixture.h"
#include "support/file_text.h"

namespace talix::artifacts {
namespace workspace_files_test {

namespace fs = std::filesystem;
using testing_support::ArtifactStoreTest;

constexpr std::string_view TRAVERSAL = "workspace path must be a non-empty relative path without traversal";

void put_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

class WorkspaceFileTest : public ArtifactStoreTest {
protected:
    fs::path m_root;
    fs::path m_outside;
    WorkspaceScope m_read_only;
    WorkspaceScope m_writable;

    void SetUp() override {
        ArtifactStoreTest::SetUp();
        m_root = m_workspace / "files" / "accounts" / "account.42";
        m_outside = m_workspace / "outside";
        put_file(m_root / "notes" / "today.md", "today");
        put_file(m_outside / "secret.txt", "secret");
        fs::create_directories(m_root / "empty");
        fs::create_symlink(m_outside / "secret.txt", m_root / "leak.txt");
        fs::create_symlink(m_outside, m_root / "out");
        fs::create_symlink(m_root / "notes" / "today.md", m_root / "alias.md");
        ASSERT_EQ(::mkfifo((m_root / "pipe").c_str(), 0600), 0);
        m_read_only = WorkspaceScope{.root = m_root, .permissions = {WorkspacePermission::Read}};
        m_writable =
            WorkspaceScope{.root = m_root, .permissions = {WorkspacePermission::Read, WorkspacePermission::Write}};
    }
};

TEST_F(WorkspaceFileTest, ReadsResolveInsideTheRootOrAreRefused) {
    struct Case {
        std::string path;
        std::string content_or_error;
        bool ok;
    };
    const Case cases[] = {
        {"notes/today.md", "today", true},
        {"./notes/today.md", "today", true},
        {"alias.md", "today", true},
        {"notes/../today.md", std::string(TRAVERSAL), false},
        {"/etc/passwd", std::string(TRAVERSAL), false},
        {"", std::string(TRAVERSAL), false},
        {"..", std::string(TRAVERSAL), false},
        {std::string("notes/today.md\0/x", 17), std::string(TRAVERSAL), false},
        {"leak.txt", "workspace path escapes its approved root", false},
        {"out/secret.txt", "workspace path escapes its approved root", false},
        {"out/missing.txt", "workspace path escapes its approved root", false},
        {"notes", "workspace path is not a regular file", false},
        {"notes/missing.md", "workspace path is not a regular file", false},
        {"pipe", "workspace path is not a regular file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = store().read_workspace_file(m_read_only, c.path);
        ASSERT_EQ(read.has_value(), c.ok) << (read ? *read : read.error());
        EXPECT_EQ(read ? *read : read.error(), c.content_or_error);
    }
    auto gone = resolve_workspace_path(m_workspace / "no-such-root", "a.txt", true);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("workspace root is unavailable: ")) << gone.error();
}

TEST_F(WorkspaceFileTest, WritesCheckTheExpectedHashThenReplaceTheFileWhole) {
    const std::string today_hash = crypto::sha256_hex("today");
    std::string upper = today_hash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> expected;
        std::string error;  // empty: written
    };
    const Case cases[] = {
        {"expected hash in capitals", "notes/today.md", upper,
         "workspace file content hash does not match expected hash"},
        {"stale expected hash", "notes/today.md", crypto::sha256_hex("yesterday"),
         "workspace file content hash does not match expected hash"},
        {"expected hash of a missing file", "notes/new.md", today_hash,
         "unable to verify current workspace file: No such file or directory (os error 2)"},
        {"expected hash of a FIFO", "pipe", today_hash,
         "unable to verify current workspace file: workspace path is not a regular file"},
        {"link leading out", "leak.txt", std::nullopt, "workspace path escapes its approved root"},
        {"missing file beneath a link leading out", "out/new.txt", std::nullopt,
         "workspace path escapes its approved root"},
        {"traversal", "notes/../x.md", std::nullopt, std::string(TRAVERSAL)},
        {"matching hash", "notes/today.md", today_hash, ""},
        {"new nested file", "a/b/c.txt", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = store().write_workspace_file(m_writable, c.path, "fresh", c.expected);
        if (c.error.empty()) {
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(*written, crypto::sha256_hex("fresh"));
            EXPECT_EQ(file_text(m_root / c.path), "fresh");
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(m_root / "notes" / "new.md"));
    EXPECT_EQ(file_text(m_outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(m_outside / "new.txt"));
    EXPECT_EQ(fs::status(m_root / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);

    // What a write returns is the expected hash of the next one.
    const auto first = store().write_workspace_file(m_writable, "chain.md", "one", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(store().write_workspace_file(m_writable, "chain.md", "two", *first));
    EXPECT_FALSE(store().write_workspace_file(m_writable, "chain.md", "three", *first));
}

TEST_F(WorkspaceFileTest, AScopeGrantsOnlyItsOperations) {
    auto write = store().write_workspace_file(m_read_only, "notes/today.md", "x", std::nullopt);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "workspace permission scope does not grant this operation");
    const WorkspaceScope none{.root = m_root, .permissions = {}};
    auto read = store().read_workspace_file(none, "notes/today.md");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "workspace permission scope does not grant this operation");
    EXPECT_EQ(file_text(m_root / "notes" / "today.md"), "today");
}

TEST_F(WorkspaceFileTest, AWriteRemovesTemporaryFilesACrashLeftAnHourAgo) {
    const fs::path old_tmp = m_root / "notes" / ".today.md.11111111-1111-4111-8111-111111111111.tmp";
    const fs::path new_tmp = m_root / "notes" / ".today.md.22222222-2222-4222-8222-222222222222.tmp";
    put_file(old_tmp, "half");
    put_file(new_tmp, "half");
    timeval times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimes(old_tmp.c_str(), times), 0);
    ASSERT_TRUE(store().write_workspace_file(m_writable, "notes/today.md", "new", std::nullopt));
    EXPECT_FALSE(fs::exists(old_tmp));
    EXPECT_TRUE(fs::exists(new_tmp));  // may belong to a write still running
    EXPECT_EQ(file_text(m_root / "notes" / "today.md"), "new");
}

}  // namespace workspace_files_test
}  // namespace talix::artifacts
