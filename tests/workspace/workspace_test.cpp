// The workspace folder layout on real temporary folders, and the two path
// rules around it: the text rule for vault paths and the canonical check of
// folder paths from the interface (traversal, symbolic-link escapes, prefix
// tricks).
#include "workspace/workspace_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/files.h"
#include "support/temp_dir.h"

namespace talix::workspace {
namespace workspace_test {

namespace fs = std::filesystem;

test::TempDir make_temp_dir() {
    auto dir = test::TempDir::create("talix-workspace");
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

// Sets the process umask for the test's life and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_old;
};

// Each workspace folder under `root` is a folder of its own (no link), 0700.
void expect_owner_only_folders(const fs::path& root) {
    for (std::string_view folder : WORKSPACE_FOLDERS) {
        SCOPED_TRACE(std::string(folder));
        struct stat info{};
        ASSERT_EQ(::lstat((root / folder).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

// The regression: the root and its folders were made 0777 less the umask,
// so under the usual 022 every local user could read the workspace.
TEST(WorkspaceFolders, CreatesTheElevenFoldersAndTheRootOwnerOnlyWhateverTheUmask) {
    const test::TempDir dir = make_temp_dir();
    const fs::path root = dir.path() / "new" / "workspace";
    const ScopedUmask umask(022);

    ASSERT_TRUE(create_workspace_folders(root).has_value());

    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, WORKSPACE_FOLDERS.size());
    struct stat root_info{};
    ASSERT_EQ(::stat(root.c_str(), &root_info), 0);
    EXPECT_EQ(root_info.st_mode & 07777, 0700u);
    expect_owner_only_folders(root);
    EXPECT_EQ(WORKSPACE_FOLDERS.front(), "registry");
    EXPECT_EQ(WORKSPACE_FOLDERS.back(), "system");
}

TEST(WorkspaceFolders, ExistingFoldersAndTheirContentsStay) {
    const test::TempDir dir = make_temp_dir();
    ASSERT_TRUE(create_workspace_folders(dir.path()).has_value());
    ASSERT_TRUE(dir.write_file("system/keep.txt", "kept").has_value());
    ASSERT_TRUE(fs::exists(dir.path() / "system" / "keep.txt"));
    // Folders an earlier version left open to others are tightened, never
    // loosened.
    ::chmod((dir.path() / "memory").c_str(), 0755);
    ::chmod((dir.path() / "system").c_str(), 0500);

    ASSERT_TRUE(create_workspace_folders(dir.path()).has_value());
    EXPECT_TRUE(fs::exists(dir.path() / "system" / "keep.txt"));
    struct stat info{};
    ASSERT_EQ(::stat((dir.path() / "memory").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir.path() / "system").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0500u);
    ::chmod((dir.path() / "system").c_str(), 0700);
}

TEST(WorkspaceFolders, AFileInPlaceOfAFolderFailsWithTheSystemText) {
    const test::TempDir dir = make_temp_dir();
    ASSERT_TRUE(dir.write_file("vault", "not a folder").has_value());

    const auto created = create_workspace_folders(dir.path());
    ASSERT_FALSE(created.has_value());
    EXPECT_FALSE(created.error().empty());
    // Folders before the failing one were made; the ones after it were not.
    EXPECT_TRUE(fs::is_directory(dir.path() / "projects"));
    EXPECT_FALSE(fs::exists(dir.path() / "files"));
}

// Regression: a root that is itself a link to an empty folder (one the user
// moved to another disk) stopped every start with "Not a directory". The
// root's links are followed; a link in place of one of its folders is still
// refused, and nothing is made in the folder it leads to.
TEST(WorkspaceFolders, ARootThatIsALinkIsTheFolderItLeadsTo) {
    const struct {
        const char* name;
        bool link_a_folder;
    } cases[] = {{"the root a link to an empty folder", false}, {"the root's vault a link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir = make_temp_dir();
        const fs::path moved = dir.path() / "other-disk" / "workspace";
        fs::create_directories(moved);
        const fs::path root = dir.path() / "linked";
        fs::create_directory_symlink(moved, root);
        const fs::path elsewhere = dir.path() / "elsewhere";
        if (c.link_a_folder) {
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(elsewhere, moved / "vault");
        }

        const auto created = create_workspace_folders(root);
        if (c.link_a_folder) {
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(created.error(), files::os_error_text(ENOTDIR));
            EXPECT_TRUE(fs::is_empty(elsewhere));
            continue;
        }
        ASSERT_TRUE(created.has_value()) << created.error();
        EXPECT_TRUE(fs::is_symlink(root));
        expect_owner_only_folders(moved);
        struct stat moved_info{};
        ASSERT_EQ(::stat(moved.c_str(), &moved_info), 0);
        EXPECT_EQ(moved_info.st_mode & 07777, 0700u);
    }
}

// The start-up walk that tightens modes runs once per repair version: a
// start with the marker of this version leaves the tree alone, a missing,
// older or linked marker walks again, and a walk that ended records it.
TEST(WorkspaceFileRepairOnce, WalksOnlyWhenTheMarkerDoesNotHoldThisVersion) {
    test::TempDir dir = make_temp_dir();
    const fs::path root = dir.path() / "workspace";
    ASSERT_TRUE(create_workspace_folders(root).has_value());
    const fs::path loose = root / "memory" / "notes.json";
    const fs::path leftover = root / "memory" / ".notes.json.tmp-0123456789abcdef";
    const fs::path marker = file_repair_marker(root);
    const auto mode_of = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    const auto write = [](const fs::path& path, const std::string& text) {
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << text;
    };

    struct Case {
        std::string name;
        std::function<void()> marker;  // what the start finds in the marker's place
        bool walks;
    };
    const Case cases[] = {
        {"no marker", [&] { fs::remove(marker); }, true},
        {"this version", [] {}, false},
        {"an older version", [&] { write(marker, "0"); }, true},
        {"this version behind a link",
         [&] {
             fs::remove(marker);
             write(dir.path() / "elsewhere", std::string(FILE_REPAIR_VERSION));
             fs::create_symlink(dir.path() / "elsewhere", marker);
         },
         true},
        {"a folder", [&] { fs::remove(marker); fs::create_directory(marker); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(loose, "{}");
        fs::permissions(loose, fs::perms(0644));
        write(leftover, "{\"half\":");
        c.marker();
        const auto repaired = repair_workspace_files_once(root);
        EXPECT_EQ(repaired.has_value(), c.walks);
        EXPECT_EQ(mode_of(loose), c.walks ? 0600u : 0644u);
        EXPECT_EQ(fs::exists(leftover), !c.walks);
        if (repaired) EXPECT_TRUE(repaired->complete);
        // A walk that ended records this version; a folder in the marker's
        // place cannot be replaced, so every start walks.
        if (c.name == "a folder") {
            EXPECT_TRUE(fs::is_directory(marker));
            fs::remove(marker);
            continue;
        }
        const auto recorded = files::read_file_trusted(marker, 64);
        ASSERT_TRUE(recorded) << recorded.error();
        EXPECT_EQ(*recorded, FILE_REPAIR_VERSION);
    }
}

// A new workspace's first start walks before the workspace's folders are
// made. The marker was not recorded then, so the next start walked again
// and wrote it: the first warm start of every workspace made that write.
TEST(WorkspaceFileRepairOnce, TheFirstStartOfANewWorkspaceRecordsItsWalk) {
    test::TempDir dir = make_temp_dir();
    const fs::path root = dir.path() / "workspace";
    fs::create_directory(root);
    const auto first = repair_workspace_files_once(root);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->complete);
    const auto recorded = files::read_file_trusted(file_repair_marker(root), 64);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, FILE_REPAIR_VERSION);
    struct stat info {};
    ASSERT_EQ(::lstat(file_repair_marker(root).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The workspace's own folders are made afterwards, over the marker's.
    ASSERT_TRUE(create_workspace_folders(root).has_value());
    EXPECT_FALSE(repair_workspace_files_once(root));

    // A start whose workspace does not exist yet walks nothing; making the
    // workspace records that it needs no repair.
    const fs::path unmade = dir.path() / "unmade";
    const auto walked = repair_workspace_files_once(unmade);
    ASSERT_TRUE(walked);
    EXPECT_FALSE(walked->complete);
    ASSERT_TRUE(create_workspace_folders(unmade).has_value());
    const auto made = files::read_file_trusted(file_repair_marker(unmade), 64);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, FILE_REPAIR_VERSION);
    EXPECT_FALSE(repair_workspace_files_once(unmade));
}

TEST(PathIsUnderRoot, ComparesNormalisedTextByteForByte) {
    struct Case {
        const char* path;
        const char* root;
        bool inside;
    };
    const Case cases[] = {
        {"vault", "vault", true},
        {"vault/", "vault", true},
        {"vault/notes/", "vault", true},
        {"vault\\notes", "vault", true},
        {"  vault/notes  ", "vault/", true},
        {"vault/notes/a.md", "vault\\", true},
        {"vaultx/a", "vault", false},
        {"vault-old/a", "vault", false},
        {"Vault/a", "vault", false},
        {"/home/u/vault/a", "vault", false},
        {"vau", "vault", false},
        {"", "vault", false},
        // A pure text rule: ".." is not resolved, so callers that need the
        // file system's answer use validate_workspace_path_under.
        {"vault/../etc", "vault", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.root);
        EXPECT_EQ(path_is_under_root(c.path, c.root), c.inside);
    }
}

class ValidateWorkspacePath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_workspace_folders(m_root).has_value());
        fs::create_directories(m_dir.path() / "outside");
        fs::create_directories(m_dir.path() / "root-other");
        fs::create_directory_symlink(m_dir.path() / "outside", m_root / "files" / "escape");
        fs::create_directory_symlink(m_root / "memory", m_root / "files" / "inner");
        ::mkfifo((m_root / "files" / "pipe").c_str(), 0600);
    }

    test::TempDir m_dir = make_temp_dir();
    fs::path m_root = m_dir.path() / "root";
};

TEST_F(ValidateWorkspacePath, AdmitsOnlyCanonicalPathsInsideTheWorkspace) {
    const fs::path canonical_root = fs::canonical(m_root);
    const std::string root = m_root.string();
    const std::string limited = "Folder shell actions are limited to the TALIX OS workspace.";
    struct Case {
        std::string folder;
        std::string expected_path;   // when admitted
        std::string expected_error;  // when refused (prefix)
    };
    const Case cases[] = {
        {root, canonical_root.string(), ""},
        {"  " + root + "/agents  ", (canonical_root / "agents").string(), ""},
        {root + "/files/inner", (canonical_root / "memory").string(), ""},
        {root + "/files/pipe", (canonical_root / "files" / "pipe").string(), ""},
        {root + "/agents/../projects", (canonical_root / "projects").string(), ""},
        {"", "", "Folder path is blank."},
        {"   ", "", "Folder path is blank."},
        {"agents", "", "Folder shell actions require an absolute TALIX OS path."},
        {"../root/agents", "", "Folder shell actions require an absolute TALIX OS path."},
        {root + "/../outside", "", limited},
        {root + "/files/escape", "", limited},
        {m_dir.path().string() + "/root-other", "", limited},
        {"/", "", limited},
        {root + "/missing", "", "Unable to resolve folder path: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("folder '" + c.folder + "'");
        const auto result = validate_workspace_path_under(m_root, c.folder);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->string(), c.expected_path);
        } else {
            ASSERT_FALSE(result.has_value()) << result->string();
            EXPECT_TRUE(result.error().starts_with(c.expected_error)) << result.error();
            if (c.expected_error.ends_with(": ")) {
                EXPECT_GT(result.error().size(), c.expected_error.size());
            }
        }
    }
}

TEST_F(ValidateWorkspacePath, AMissingRootIsReportedBeforeTheFolder) {
    const auto result = validate_workspace_path_under(m_dir.path() / "no-root", "/also/missing");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Unable to resolve TALIX workspace root: ")) << result.error();
}

TEST_F(ValidateWorkspacePath, ARootGivenThroughASymbolicLinkStillContainsItsFolders) {
    const fs::path link = m_dir.path() / "root-link";
    fs::create_directory_symlink(m_root, link);
    const auto result = validate_workspace_path_under(link, (m_root / "skills").string());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, fs::canonical(m_root / "skills"));
}

}  // namespace workspace_test
}  // namespace talix::workspace
