// File helpers against a real temporary folder: trusted opens, atomic
// replacement, private folders and owner-only permissions.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "support/file_text.h"

namespace talix::files {
namespace files_test {

namespace fs = std::filesystem;

// Sets the process umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "talix-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_dir, ignored);
    }

    fs::path make_file(const char* name, const std::string& content, mode_t mode = 0600) {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    static std::string content_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return ::talix::test::stream_text(in);
    }

    // Names in the folder, to prove no temporary file was left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string os_text(int err) const { return std::strerror(err); }

    fs::path m_dir;
};

// ---- trusted-path opens ---------------------------------------------------

struct OpenCase {
    const char* name;
    std::function<fs::path(FilesTest&, const fs::path&)> make;  // returns the path to open
    int flags;
    std::string expected_error;  // "" when the open must succeed; the form uses <path>
};

TEST_F(FilesTest, OpenRegularFileNofollowRefusesEverythingButRegularFiles) {
    const fs::path dir = m_dir;
    const std::vector<OpenCase> cases = {
        {"regular file", [](FilesTest&, const fs::path& d) {
             std::ofstream(d / "plain") << "hello";
             return d / "plain";
         }, O_RDONLY, ""},
        {"regular file for writing", [](FilesTest&, const fs::path& d) {
             std::ofstream(d / "plain-w") << "hello";
             return d / "plain-w";
         }, O_WRONLY, ""},
        {"missing file created with O_CREAT", [](FilesTest&, const fs::path& d) { return d / "created"; },
         O_WRONLY | O_CREAT, ""},
        {"symbolic link to a regular file", [](FilesTest&, const fs::path& d) {
             std::ofstream(d / "target") << "secret";
             fs::create_symlink(d / "target", d / "link");
             return d / "link";
         }, O_RDONLY, "Refusing to open <path>: it is a symbolic link."},
        {"dangling symbolic link with O_CREAT", [](FilesTest&, const fs::path& d) {
             fs::create_symlink(d / "nowhere", d / "dangling");
             return d / "dangling";
         }, O_WRONLY | O_CREAT, "Refusing to open <path>: it is a symbolic link."},
        // A FIFO without a writer blocks a plain read open forever.
        {"FIFO for reading", [](FilesTest&, const fs::path& d) {
             EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
             return d / "fifo";
         }, O_RDONLY, "Refusing to open <path>: it is a FIFO (named pipe), not a regular file."},
        {"FIFO for writing", [](FilesTest&, const fs::path& d) {
             EXPECT_EQ(::mkfifo((d / "fifo-w").c_str(), 0600), 0);
             return d / "fifo-w";
         }, O_WRONLY, "Refusing to open <path>: it is a FIFO (named pipe), not a regular file."},
        {"directory", [](FilesTest&, const fs::path& d) {
             fs::create_directory(d / "sub");
             return d / "sub";
         }, O_RDONLY, "Refusing to open <path>: it is a folder, not a regular file."},
        {"character device", [](FilesTest&, const fs::path&) { return fs::path("/dev/null"); }, O_RDONLY,
         "Refusing to open <path>: it is a device, not a regular file."},
        {"missing file", [](FilesTest&, const fs::path& d) { return d / "absent"; }, O_RDONLY,
         "Could not open <path>: No such file or directory"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make(*this, dir);
        auto fd = open_regular_file_nofollow(path, c.flags);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(fd) << fd.error();
            ASSERT_TRUE(fd->valid());
            // The descriptor is close-on-exec and blocking again (the
            // non-blocking open is only for the check).
            EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
            EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fs::is_regular_file(path));
        } else {
            ASSERT_FALSE(fd);
            std::string expected = c.expected_error;
            expected.replace(expected.find("<path>"), 6, path.string());
            EXPECT_EQ(fd.error(), expected);
        }
    }
}

TEST_F(FilesTest, ReadFileTrustedEnforcesTheSizeLimitAndRefusesLinks) {
    const fs::path file = make_file("data", "12345");
    fs::create_symlink(file, m_dir / "link");

    auto exact = read_file_trusted(file, 5);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, "12345");

    auto too_big = read_file_trusted(file, 4);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Refusing to read " + file.string() + ": it is larger than 4 bytes.");

    auto empty = read_file_trusted(make_file("empty", ""), 0);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");

    auto via_link = read_file_trusted(m_dir / "link", 100);
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error(), "Refusing to open " + (m_dir / "link").string() + ": it is a symbolic link.");

    // The plain reader follows links and reads binary content whole.
    const std::string binary("a\0b\xff", 4);
    make_file("binary", binary);
    fs::create_symlink(m_dir / "binary", m_dir / "binary-link");
    auto plain = read_file(m_dir / "binary-link");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, binary);

    auto missing = read_file(m_dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not open " + (m_dir / "absent").string() + ": " + os_text(ENOENT));
}

// ---- atomic replacement ---------------------------------------------------

TEST_F(FilesTest, AtomicWriteReplacesContentWithExactModeAndNoLeftovers) {
    const fs::path target = make_file("config.json", "old content that is longer", 0644);
    {
        // A permissive umask must not widen the file, a strict one must not
        // narrow an explicitly asked mode.
        ScopedUmask mask(0);
        auto written = atomic_write(target, std::string_view("new"));
        ASSERT_TRUE(written) << written.error();
    }
    EXPECT_EQ(content_of(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);

    {
        ScopedUmask mask(077);
        const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xff};
        auto written = atomic_write(m_dir / "fresh.bin", std::span<const std::uint8_t>(bytes), 0640);
        ASSERT_TRUE(written) << written.error();
    }
    EXPECT_EQ(content_of(m_dir / "fresh.bin"), std::string("\x00\x7f\xff", 3));
    EXPECT_EQ(mode_of(m_dir / "fresh.bin"), 0640u);

    auto emptied = atomic_write(target, std::string_view());
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(content_of(target), "");

    EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "fresh.bin"}));
}

TEST_F(FilesTest, AtomicWriteOverASymlinkReplacesTheLinkNotItsTarget) {
    const fs::path elsewhere = make_file("elsewhere", "untouched");
    fs::create_symlink(elsewhere, m_dir / "link");
    auto written = atomic_write(m_dir / "link", std::string_view("new"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(content_of(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(m_dir / "link"));
    EXPECT_EQ(content_of(m_dir / "link"), "new");
}

struct AtomicFailureCase {
    const char* name;
    std::function<fs::path(const fs::path&)> target;  // prepares the folder, returns the target
    std::string expected_error;                        // <path> stands for the target
};

TEST_F(FilesTest, AtomicWriteFailureLeavesTheTargetAndNoTemporaryFile) {
    // Tests may run as root, for whom permission bits do not stop a write;
    // these failures hold for every user.
    const std::vector<AtomicFailureCase> cases = {
        {"parent is a regular file", [](const fs::path& d) {
             std::ofstream(d / "not-a-folder") << "x";
             return d / "not-a-folder" / "target";
         }, "Could not create a temporary file for <path>: " + os_text(ENOTDIR)},
        {"parent folder is missing", [](const fs::path& d) { return d / "missing" / "target"; },
         "Could not create a temporary file for <path>: " + os_text(ENOENT)},
        {"target is a non-empty folder", [](const fs::path& d) {
             fs::create_directory(d / "folder");
             std::ofstream(d / "folder" / "keep") << "kept";
             return d / "folder";
         }, "Could not replace <path>: " + os_text(EISDIR)},
        {"path names no file", [](const fs::path& d) { return d / ".."; },
         "Could not write <path>: the path does not name a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = c.target(m_dir);
        const auto prepared = entries();
        auto written = atomic_write(target, std::string_view("new"));
        ASSERT_FALSE(written);
        std::string expected = c.expected_error;
        expected.replace(expected.find("<path>"), 6, target.string());
        EXPECT_EQ(written.error(), expected);
        EXPECT_EQ(entries(), prepared);
    }
    EXPECT_EQ(content_of(m_dir / "folder" / "keep"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "folder"), fs::directory_iterator()), 1);
}

// A write that fails part-way (the file size limit stands in for a full disk)
// must leave the old content whole and remove the partial temporary file.
TEST_F(FilesTest, AtomicWriteFailingMidWriteKeepsTheOldContent) {
    const fs::path target = make_file("state.json", "old");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // report EFBIG instead of killing the process
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    auto written = atomic_write(target, std::string(8192, 'x'));

    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Could not write " + target.string() + ": " + os_text(EFBIG));
    EXPECT_EQ(content_of(target), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"state.json"}));
}

// ---- private folders and permissions --------------------------------------

TEST_F(FilesTest, EnsurePrivateDirCreatesOwnerOnlyFoldersAndTightensOnlyTheLast) {
    ScopedUmask mask(0);
    fs::create_directory(m_dir / "shared");
    ASSERT_EQ(::chmod((m_dir / "shared").c_str(), 0755), 0);

    auto created = ensure_private_dir(m_dir / "shared" / "a" / "b");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(mode_of(m_dir / "shared"), 0755u);  // existing folder on the way: untouched
    EXPECT_EQ(mode_of(m_dir / "shared" / "a"), 0700u);
    EXPECT_EQ(mode_of(m_dir / "shared" / "a" / "b"), 0700u);

    // Calling again is fine, with or without a trailing slash.
    EXPECT_TRUE(ensure_private_dir(m_dir / "shared" / "a" / "b" / ""));

    // An existing last folder is tightened, never loosened.
    ASSERT_EQ(::chmod((m_dir / "shared").c_str(), 02775), 0);
    ASSERT_TRUE(ensure_private_dir(m_dir / "shared"));
    EXPECT_EQ(mode_of(m_dir / "shared"), 0700u);
    ASSERT_EQ(::chmod((m_dir / "shared").c_str(), 0500), 0);
    ASSERT_TRUE(ensure_private_dir(m_dir / "shared"));
    EXPECT_EQ(mode_of(m_dir / "shared"), 0500u);
    ASSERT_EQ(::chmod((m_dir / "shared").c_str(), 0700), 0);

    make_file("file", "x");
    auto blocked = ensure_private_dir(m_dir / "file" / "sub");
    ASSERT_FALSE(blocked);
    // The sentence names the component that is in the way.
    EXPECT_EQ(blocked.error(), "Could not create folder " + (m_dir / "file").string() + ": " + os_text(ENOTDIR));
    auto on_file = ensure_private_dir(m_dir / "file");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error(), "Could not create folder " + (m_dir / "file").string() + ": " + os_text(ENOTDIR));
}

struct OwnerOnlyCase {
    const char* name;
    bool folder;
    mode_t before;
    mode_t after;
};

TEST_F(FilesTest, SetOwnerOnlyClearsGroupAndOtherBitsAndRefusesLinks) {
    const std::vector<OwnerOnlyCase> cases = {
        {"readable file", false, 0644, 0600},
        {"executable file", false, 0755, 0700},
        {"set-id file", false, 06755, 0700},
        {"owner read-only file is not loosened", false, 0400, 0400},
        {"already private file", false, 0600, 0600},
        {"open folder", true, 0777, 0700},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_dir / ("entry" + std::to_string(n++));
        if (c.folder) {
            fs::create_directory(path);
        } else {
            std::ofstream(path) << "x";
        }
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        auto changed = set_owner_only(path);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(mode_of(path), c.after);
    }

    const fs::path target = make_file("target", "x", 0644);
    fs::create_symlink(target, m_dir / "link");
    auto refused = set_owner_only(m_dir / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Refusing to change permissions of " + (m_dir / "link").string() + ": it is a symbolic link.");
    EXPECT_EQ(mode_of(target), 0644u);

    auto missing = set_owner_only(m_dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not set permissions of " + (m_dir / "absent").string() + ": " + os_text(ENOENT));
}

TEST(UniqueFdTest, ClosesOnDestructionAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    {
        UniqueFd d(kept);
        EXPECT_EQ(d.release(), kept);
    }
    EXPECT_NE(::fcntl(kept, F_GETFD), -1);
    ::close(kept);
}

// The system's text for an errno, alone and with its number.
TEST(OsErrorTextTest, NamesTheErrorAloneAndWithItsNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(describe_os_error(ENOENT), "No such file or directory (os error 2)");
}


// A full disk reaches commands as the system's, SQLite's or a step's own
// words; each is told apart from other failures and answered with the one
// sentence, the original detail and a machine-readable reason kept.
TEST(FullDiskTest, FullDiskErrorsAreRecognisedAndAnsweredPlainly) {
    struct Case {
        std::string error;
        bool full;
        std::string answer;
    };
    const std::string plain(FULL_DISK_SENTENCE);
    const Case cases[] = {
        {"database or disk is full", true, plain + " (database or disk is full)"},
        {"Unable to commit Ruvek run: database or disk is full", true,
         plain + " (Unable to commit Ruvek run: database or disk is full)"},
        {"Could not write /w/system/account.json: No space left on device", true,
         plain + " (Could not write /w/system/account.json: No space left on device)"},
        {"Velmarr could not sync its staged state: No space left on device (os error 28)", true,
         plain + " (Velmarr could not sync its staged state: No space left on device (os error 28))"},
        {"Disk quota exceeded", true, plain + " (Disk quota exceeded)"},
        {"vault_write_failed: database or disk is full", true,
         "vault_write_failed: " + plain + " (database or disk is full)"},
        // Already the sentence: not wrapped twice.
        {plain + " (database or disk is full)", true, plain + " (database or disk is full)"},
        // Other failures are left to their own words.
        {"database is locked", false, ""},
        {"disk I/O error", false, ""},
        {"Permission denied", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(names_full_disk(c.error), c.full);
        if (c.full) EXPECT_EQ(full_disk_answer(c.error), c.answer);
    }
}

// A crash between a write and its rename leaves ".<name>.tmp-<16 hex>"; the
// start-up sweep removes files of exactly that form and nothing near it.
TEST(AtomicWriteTempNameTest, AnyTargetsTemporaryNameIsRecognisedAndNothingElse) {
    const std::pair<std::string_view, bool> cases[] = {
        {".account.json.tmp-0123456789abcdef", true},
        {".a.tmp-ffffffffffffffff", true},
        {".config.toml.tmp-0000000000000000", true},
        {".account.json.tmp-0123456789ABCDEF", false},
        {".account.json.tmp-0123456789abcde", false},
        {".account.json.tmp-0123456789abcdef0", false},
        {"account.json.tmp-0123456789abcdef", false},
        {"..tmp-0123456789abcdef", false},
        {".tmp-0123456789abcdef", false},
        {".account.json.tmp-keep", false},
        {".config.toml.talix-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", false},
        {"", false},
    };
    for (const auto& [name, temporary] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_any_atomic_write_temp_name(name), temporary);
    }
}

}  // namespace files_test
}  // namespace talix::files
