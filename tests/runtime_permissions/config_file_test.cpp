// The file layer: what a read refuses, the private folder, and the
// compare-and-replace write (no-op on equal bytes, refusal of a file changed
// meanwhile, mode bits, no staging file left, a crash between staging and
// rename).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "runtime_permissions/config_file.h"
#include "runtime_permissions/service.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"

namespace talix::runtime_permissions {
namespace config_file_test {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("runtime-config");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    void TearDown() override { set_config_write_test_hook({}); }

    fs::path path(const char* name) const { return m_dir->path() / name; }
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir->path())) ++n;
        return n;
    }
    std::string read(const fs::path& p) const { return test::read_text_file(p).value_or("<unreadable>"); }

    std::optional<test::TempDir> m_dir;
};

TEST_F(ConfigFileTest, ReadTellsMissingFromRefusedKinds) {
    ASSERT_TRUE(m_dir->write_file("file.json", "{}"));
    ASSERT_EQ(::symlink("file.json", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("folder"));
    ASSERT_TRUE(m_dir->write_file("big", std::string(MAX_CONFIG_BYTES + 1, ' ')));

    const struct {
        const char* name;
        std::optional<std::string> bytes;  // for a file that reads
        const char* error;                 // for one that is refused ("" when none)
    } cases[] = {
        {"file.json", std::string("{}"), ""},
        {"missing", std::nullopt, ""},
        {"missing/below", std::nullopt, ""},
        {"file.json/below", std::nullopt, ""},
        {"link", {}, "Runtime configuration is a symbolic link; TALIX OS refuses to replace it."},
        {"dangling", {}, "Runtime configuration is a symbolic link; TALIX OS refuses to replace it."},
        {"fifo", {}, "Runtime configuration path is not a regular file."},
        {"folder", {}, "Runtime configuration path is not a regular file."},
        {"big", {}, "Runtime configuration could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_config_bytes(path(c.name));
        if (*c.error) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->has_value(), c.bytes.has_value());
            EXPECT_EQ(got->value_or("<none>"), c.bytes.value_or("<none>"));
        }
    }
    auto empty = read_config_bytes("");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->has_value());
}

TEST_F(ConfigFileTest, NewFoldersArePrivateAndExistingOnesKeepTheirMode) {
    const mode_t old_umask = ::umask(022);
    ASSERT_TRUE(create_private_directory(path("a/b")));
    fs::create_directory(path("open"));
    ::chmod(path("open").c_str(), 0755);
    ASSERT_TRUE(create_private_directory(path("open")));
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path("open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ConfigFileTest, EqualBytesWriteNothing) {
    auto target = m_dir->write_file("settings.json", "{}\n", 0644);
    ASSERT_TRUE(target);
    struct timespec old_times[2] = {{0, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target->c_str(), old_times, 0), 0);
    ASSERT_TRUE(atomic_config_write(*target, "{}\n", std::string("{}\n")));
    struct stat st {};
    ASSERT_EQ(::stat(target->c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ConfigFileTest, WritesKeepTheModeAndLeaveNoStagingFile) {
    auto target = m_dir->write_file("config.toml", "a = 1\n", 0644);
    ASSERT_TRUE(target);
    ::chmod(target->c_str(), 0644);
    ASSERT_TRUE(atomic_config_write(*target, "a = 2\n", std::string("a = 1\n")));
    EXPECT_EQ(read(*target), "a = 2\n");
    struct stat st {};
    ASSERT_EQ(::stat(target->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const mode_t old_umask = ::umask(022);
    auto created = atomic_config_write(path("new/settings.json"), "{}\n", std::nullopt);
    ::umask(old_umask);
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(::stat(path("new/settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(path("new")), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, AFileChangedMeanwhileIsNeverReplaced) {
    const std::string staged_sentence =
        "Runtime configuration changed while the replacement was staged; no bytes were replaced.";
    const std::string read_sentence = "Runtime configuration changed after it was read; no bytes were replaced.";
    const struct {
        const char* name;
        std::optional<std::string> on_disk;    // before the write
        std::optional<std::string> expected;   // what the caller read
        std::optional<std::string> rewritten;  // what another program writes while staging
        std::string error;
        std::optional<std::string> left;
    } cases[] = {
        {"created after a read of no file", "other\n", std::nullopt, std::nullopt, read_sentence, "other\n"},
        {"changed before staging", "other\n", "mine\n", std::nullopt, read_sentence, "other\n"},
        {"changed while staging", "mine\n", "mine\n", "other\n", staged_sentence, "other\n"},
        {"created while staging", std::nullopt, std::nullopt, "other\n", staged_sentence, "other\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = path("settings.json");
        fs::remove(target);
        if (c.on_disk) {
            ASSERT_TRUE(m_dir->write_file("settings.json", *c.on_disk));
        }
        if (c.rewritten) {
            set_config_write_test_hook([&] { ASSERT_TRUE(m_dir->write_file("settings.json", *c.rewritten)); });
        } else {
            set_config_write_test_hook({});
        }
        auto written = atomic_config_write(target, "new\n", c.expected);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
        EXPECT_EQ(read(target), *c.left);
        EXPECT_EQ(entries(), 1u) << "a staging file was left behind";
    }
}

TEST_F(ConfigFileTest, LinksAndFoldersAreRefusedBeforeAnyStaging) {
    ASSERT_TRUE(m_dir->write_file("real.json", "{}"));
    ASSERT_EQ(::symlink("real.json", path("settings.json").c_str()), 0);
    fs::create_directory(path("config.toml"));
    bool staged = false;
    set_config_write_test_hook([&] { staged = true; });
    EXPECT_EQ(atomic_config_write(path("settings.json"), "x", std::nullopt).error(),
              "Runtime configuration is a symbolic link; TALIX OS refuses to replace it.");
    EXPECT_EQ(atomic_config_write(path("config.toml"), "x", std::nullopt).error(),
              "Runtime configuration path is not a regular file.");
    EXPECT_FALSE(staged);
    EXPECT_EQ(entries(), 3u);
    EXPECT_EQ(read(path("real.json")), "{}");
}

TEST_F(ConfigFileTest, ACrashBetweenStagingAndRenameLeavesTheTargetWhole) {
    const struct {
        const char* failpoint;
        const char* left;
    } cases[] = {{"runtime_permissions.staged", "old\n"}, {"runtime_permissions.renamed", "new\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint);
        ASSERT_TRUE(m_dir->write_file("config.toml", "old\n"));
        auto stopped = test::run_to_failpoint(
            {test::in_build_tree(TALIX_RUNTIME_PERMISSIONS_CRASH_HELPER), path("config.toml").string(), "new\n"},
            c.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(read(path("config.toml")), c.left);
    }
}


// The regression: a kill while an audit record was written left a 0-byte
// "<uuid>.json" under receipts/runtime-permissions. Now the record is staged
// whole, so a kill before it is linked in leaves no record at all, only a
// staging file the next start removes; a finished write leaves exactly one
// whole record and no staging file.
TEST_F(ConfigFileTest, AnAuditRecordIsWholeOrAbsentAfterACrash) {
    const fs::path folder = path("audit");
    auto stopped = test::run_to_failpoint({test::in_build_tree(TALIX_RUNTIME_PERMISSIONS_CRASH_HELPER), "audit",
                                           folder.string()},
                                          "runtime_permissions.audit_staged", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_staging_file_name(left[0].filename().string())) << left[0];
    const std::string staged = read(left[0]);
    EXPECT_FALSE(staged.empty());
    EXPECT_EQ(staged.back(), '\n');

    EXPECT_EQ(remove_stale_staging_files(folder), left);
    EXPECT_TRUE(fs::is_empty(folder));

    RuntimePermissionWrite write;
    write.runtime = "codex";
    write.requested = json::Value::object();
    const auto audited = audit_result(folder, "tester", {"codex", path("config.toml")}, write, std::nullopt);
    ASSERT_TRUE(audited.audit_path);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder)) kept.push_back(entry.path());
    EXPECT_EQ(kept, std::vector<fs::path>{*audited.audit_path});
    struct stat info {};
    ASSERT_EQ(::stat(audited.audit_path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(*audited.audit_path).back(), '\n');
}

// Staging names as the write makes them, and near-misses of other programs.
TEST(StagingFileName, OnlyTheWritesOwnStagingNamesAreRecognised) {
    const std::pair<std::string, bool> cases[] = {
        {staging_file_name("config.toml"), true},
        {staging_file_name("settings.json"), true},
        {".config.toml.talix-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", true},
        {".config.toml.talix-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp", false},
        {".config.toml.talix-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f.tmp", false},
        {".config.toml.talix-0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f9-.tmp", false},
        {"config.toml.talix-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", false},
        {".config.toml.talix-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp.bak", false},
        {".config.toml.tmp-0123456789abcdef", false},
        {"config.toml", false},
    };
    for (const auto& [name, staging] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_staging_file_name(name), staging);
    }
}

}  // namespace config_file_test
}  // namespace talix::runtime_permissions
