// Start-up after hard times, with the production steps over a real workspace
// and keyring: the leftovers of a process ended mid-write are swept and the
// modes earlier versions left are tightened; on a disk that is full the
// program still starts, says so once, and writes again once space is back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "dispatcher/state_registry.h"
#include "memory/commands/state.h"
#include "ruvek/integration.h"
#include "startup/production_steps.h"
#include "startup/progress.h"
#include "storage/kept_connections.h"
#include "startup/repair_status.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "workspace/workspace_layout.h"
#include "test_app.h"
#include "velmarr/runtime.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"

namespace talix::startup {
namespace hard_times_test {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms(mode));
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every entry below `root` (the root included) that group or others may use.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> found;
    auto check = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
        if ((info.st_mode & 077) != 0) found.push_back(fmt::format("{} {:o}", path.string(), info.st_mode & 07777));
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
    return found;
}

ShellBindings shell() {
    return {[] { return std::optional<fs::path>("/opt/talix-os/resources"); }, [] { return Result<void>(); },
            [](bool) {}};
}

class HardTimesStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto keyring = talix::test::KeyringSession::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
    }

    void use_root(const fs::path& root) {
        m_root = root;
        m_env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        // Start-up prepares the agents' folder in the home folder: a private
        // one, away from the workspace's disk.
        auto home = talix::test::TempDir::create("talix-hard-times-home");
        ASSERT_TRUE(home) << home.error();
        m_home.emplace(std::move(*home));
        m_env.set("HOME", m_home->path().string());
    }

    // What a start-up began ends before the registry it reads.
    void TearDown() override { testing::stop_started_workers(); }

    StartupOutcome start() { return run_startup_sequence(production_startup_steps(shell()), m_app, m_states); }

    std::unique_ptr<talix::test::KeyringSession> m_keyring;
    talix::test::ScopedEnv m_env;
    std::optional<talix::test::TempDir> m_home;
    testing::TestApp m_app;
    dispatcher::StateRegistry m_states;
    fs::path m_root;
};

// A kill between a staging write and its rename left files behind, and
// earlier versions made the database, its log and the snapshots readable by
// every local user. One start removes exactly our own leftovers (by their
// names: nothing else that looks a little like them) in the workspace, the
// audit folder and the tools' own settings folders, and leaves nothing
// under the workspace that another user may read.
TEST_F(HardTimesStartupTest, LeftoversAreSweptAndOldModesTightenedAtStartUp) {
    auto dir = talix::test::TempDir::create("talix-leftovers");
    ASSERT_TRUE(dir) << dir.error();
    use_root(dir->path() / "workspace");
    const fs::path codex_home = dir->path() / "codex-home";
    const fs::path claude_home = dir->path() / "claude-home";
    m_env.set("CODEX_HOME", codex_home.string());
    m_env.set("CLAUDE_CONFIG_DIR", claude_home.string());
    auto initialized = workspace::initialize_workspace_at(m_root);
    ASSERT_TRUE(initialized) << initialized.error();

    // As an earlier version left them: one that never recorded a finished
    // file repair.
    ASSERT_TRUE(fs::remove(workspace::file_repair_marker(m_root)));
    for (const fs::path& folder : {m_root, m_root / "system", m_root / "memory"}) fs::permissions(folder, fs::perms(0755));
    for (const char* file : {"system/talix.db", "system/account.json", "memory/notes.json"})
        fs::permissions(m_root / file, fs::perms(0644));
    const fs::path outside = dir->path() / "outside.txt";
    write_text(outside, "someone else's file", 0644);
    fs::create_symlink(outside, m_root / "files" / "link-to-outside");

    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    struct Leftover {
        fs::path path;
        bool removed;
    };
    const std::vector<Leftover> leftovers = {
        {codex_home / (".config.toml.talix-" + uuid + ".tmp"), true},
        {claude_home / (".settings.json.talix-" + uuid + ".tmp"), true},
        {m_root / "receipts" / "runtime-permissions" / ("." + uuid + ".json.talix-" + uuid + ".tmp"), true},
        {m_root / "memory" / ".vault.json.tmp-0123456789abcdef", true},
        {m_root / "files" / "accounts" / ".note.md.tmp-00000000ffffffff", true},
        // Not ours, or not a leftover: kept.
        {codex_home / "config.toml", false},
        {codex_home / ".config.toml.talix-not-a-uuid.tmp", false},
        {codex_home / (".config.toml.talix-" + uuid + ".tmp.bak"), false},
        {m_root / "receipts" / "runtime-permissions" / (uuid + ".json"), false},
        {m_root / "memory" / ".vault.json.tmp-keep", false},
        {m_root / "memory" / ".vault.json.tmp-0123456789ABCDEF", false},
    };
    for (const Leftover& leftover : leftovers) write_text(leftover.path, "{\"half\":");

    const StartupOutcome outcome = start();
    ASSERT_TRUE(outcome.finished);
    workspace::wait_for_snapshot_writes();

    for (const Leftover& leftover : leftovers) {
        SCOPED_TRACE(leftover.path.string());
        EXPECT_EQ(fs::exists(leftover.path), !leftover.removed);
    }
    EXPECT_EQ(open_to_others(m_root), std::vector<std::string>{});
    EXPECT_EQ(mode_of(m_root), 0700u);
    EXPECT_EQ(mode_of(m_root / "system" / "talix.db"), 0600u);
    // A link is neither changed nor followed.
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_TRUE(fs::is_symlink(m_root / "files" / "link-to-outside"));
}

// A new workspace is private from its first file: folders 0700, every
// database and its -wal and -shm 0600, every snapshot 0600.
TEST_F(HardTimesStartupTest, ANewWorkspaceIsPrivateFromItsFirstFile) {
    auto dir = talix::test::TempDir::create("talix-private");
    ASSERT_TRUE(dir) << dir.error();
    use_root(dir->path() / "workspace");
    // A permissive umask, so nothing passes by the umask's grace.
    const mode_t saved = ::umask(0022);
    const StartupOutcome outcome = start();
    workspace::wait_for_snapshot_writes();
    ::umask(saved);
    const auto status = m_states.get<WorkspaceRepairStatus>();
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(outcome.finished) << ::testing::PrintToString(status->details);

    EXPECT_EQ(open_to_others(m_root), std::vector<std::string>{});
    for (const char* file : {"system/talix.db", "system/talix.db-wal", "system/talix.db-shm", "system/account.json",
                             "system/workspace.json", "registry/machines.json", "memory/vault.json"}) {
        SCOPED_TRACE(file);
        if (!fs::exists(m_root / file)) continue;  // -wal and -shm exist only while a connection is open
        EXPECT_EQ(mode_of(m_root / file), 0600u);
    }
}

// The workspace on a 64 MB disk with every block taken before start-up:
// reading needs no space, so the program starts with memory and Ruvek in
// place, one banner line names the full disk, and a part that could not
// start answers with the full disk. Once space is back the same process
// writes again. The regression: start-up stopped on the first write.
TEST_F(HardTimesStartupTest, AFullDiskStillStartsAndSaysSoOnce) {
    if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
    auto disk = talix::test::SmallDisk::mount(64);
    ASSERT_TRUE(disk) << disk.error();
    use_root(disk->path() / "workspace");
    auto initialized = workspace::initialize_workspace_at(m_root);
    ASSERT_TRUE(initialized) << initialized.error();
    {
        // As an earlier start left it: the installation identity made.
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto identity = production_startup_steps(shell()).ensure_installation_identity(&*database);
        ASSERT_TRUE(identity) << identity.error();
        auto checkpoint = database->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint) << checkpoint.error();
    }
    workspace::wait_for_snapshot_writes();
    ASSERT_TRUE(disk->fill());

    const StartupOutcome outcome = start();
    workspace::wait_for_snapshot_writes();

    const auto status = m_states.get<WorkspaceRepairStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(outcome.finished) << ::testing::PrintToString(status->details);
    EXPECT_NE(m_states.get<memory::commands::MemoryCommandState>(), nullptr);
    EXPECT_NE(m_states.get<ruvek::integration::RuvekCommandState>(), nullptr);
    // A part that had to write to start says so when its commands are used,
    // in place of "state not managed for field ...".
    if (m_states.get<velmarr::VelmarrRuntime>() == nullptr) {
        EXPECT_EQ(m_states.missing_reason(), std::optional<std::string>(FULL_DISK_STATE_MISSING));
    }
    const auto full = std::count_if(status->details.begin(), status->details.end(), [](const std::string& line) {
        return line.starts_with(FULL_DISK_LINE);
    });
    EXPECT_EQ(full, 1) << ::testing::PrintToString(status->details);
    EXPECT_TRUE(status->required);

    // Space back: the same process writes the workspace again.
    ASSERT_TRUE(disk->release());
    auto again = workspace::initialize_workspace_at(m_root);
    EXPECT_TRUE(again) << again.error();
}

// Regression: a start on a full disk whose databases had no shared-memory
// index left (as an earlier build's close leaves them) stopped with "disk I/O
// error" and stayed stopped after space came back: nothing can be read before
// the index is made, and another program had taken every block there was.
// The start waits instead, saying why, and goes on by itself once there is
// room, in this process.
TEST_F(HardTimesStartupTest, AStartThatCannotMakeAnIndexWaitsInWordsAndGoesOnOnceThereIsRoom) {
    if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
    auto disk = talix::test::SmallDisk::mount(64);
    ASSERT_TRUE(disk) << disk.error();
    use_root(disk->path() / "workspace");
    auto initialized = workspace::initialize_workspace_at(m_root);
    ASSERT_TRUE(initialized) << initialized.error();
    {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto identity = production_startup_steps(shell()).ensure_installation_identity(&*database);
        ASSERT_TRUE(identity) << identity.error();
    }
    workspace::wait_for_snapshot_writes();
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        if (entry.path().extension() == ".db") (void)storage::close_kept(entry.path().string());
    int removed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        if (entry.path().string().ends_with("-shm")) removed += fs::remove(entry.path()) ? 1 : 0;
    ASSERT_GT(removed, 0);
    ASSERT_TRUE(disk->fill());
    std::optional<talix::test::BlockTaker> taker(std::in_place, *disk);

    std::optional<StartupOutcome> outcome;
    std::thread starting([&] { outcome = start(); });
    bool waited = false;
    for (int look = 0; look < 3000 && !waited && !outcome; ++look) {
        waited = read_startup_progress().phase == std::optional<std::string_view>("disk_full");
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waited) << "the start never said it waits for room";
    taker.reset();
    ASSERT_TRUE(disk->release());
    starting.join();
    workspace::wait_for_snapshot_writes();

    ASSERT_TRUE(outcome);
    const auto status = m_states.get<WorkspaceRepairStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(outcome->finished) << ::testing::PrintToString(status->details);
    EXPECT_NE(status->message, STOPPED_MESSAGE);
    EXPECT_NE(m_states.get<memory::commands::MemoryCommandState>(), nullptr);
    EXPECT_EQ(read_startup_progress().phase, std::nullopt);
}

// Regression: a first start on a full disk said "Your workspace has been
// preserved." where there had been no workspace: the start had begun the
// database, found no room, and took what it began for a workspace.
TEST_F(HardTimesStartupTest, AFirstStartOnAFullDiskSaysNothingCouldBeMade) {
    if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
    auto disk = talix::test::SmallDisk::mount(8);
    ASSERT_TRUE(disk) << disk.error();
    use_root(disk->path() / "workspace");
    ASSERT_TRUE(disk->fill());

    const StartupOutcome outcome = start();

    EXPECT_FALSE(outcome.finished);
    const auto status = m_states.get<WorkspaceRepairStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->message, STOPPED_NOTHING_COULD_BE_MADE_MESSAGE) << ::testing::PrintToString(status->details);
}

}  // namespace hard_times_test
}  // namespace talix::startup
