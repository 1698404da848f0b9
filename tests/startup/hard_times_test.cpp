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
#include <atomic>
#include <string_view>
#include <tuple>

#include "base/files.h"
#include "dispatcher/state_registry.h"
#include "memory/commands/state.h"
#include "ruvek/integration.h"
#include "startup/production_steps.h"
#include "startup/program_end.h"
#include "startup/run_events.h"
#include "startup/progress.h"
#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "app_reset/start_fresh.h"
#include "memory/ledger/store.h"
#include "storage/commit_hold.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/workspace_sign_in.h"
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

    // Starts on another thread while `taker` holds every block that comes
    // free; once the start says it waits for room ("disk_full"), gives the
    // room back. The outcome, and whether room was given back before the
    // start came up (it comes up at once when it needs no new file).
    std::pair<std::optional<StartupOutcome>, bool> start_until_waiting_for_room(
        talix::test::SmallDisk& disk, std::optional<talix::test::BlockTaker>& taker) {
        std::optional<StartupOutcome> outcome;
        std::atomic<bool> done{false};
        std::thread starting([&] {
            outcome = start();
            done = true;
        });
        bool waited = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!done && !waited && std::chrono::steady_clock::now() < give_up) {
            waited = read_startup_progress().phase == std::optional<std::string_view>("disk_full");
            if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(done || waited) << "the start neither came up nor said it waits for room";
        // Room goes back too when the start never came to either.
        const bool gave_back = waited || !done;
        if (gave_back) {
            taker.reset();
            EXPECT_TRUE(disk.release());
        }
        starting.join();
        workspace::wait_for_snapshot_writes();
        return {std::move(outcome), gave_back};
    }

    // A workspace at m_root with its installation identity, as an earlier
    // start left it.
    void make_started_workspace() {
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto identity = production_startup_steps(shell()).ensure_installation_identity(&*database);
        ASSERT_TRUE(identity) << identity.error();
    }

    // The same with account 7 signed in.
    void make_signed_in_workspace() {
        ASSERT_NO_FATAL_FAILURE(make_started_workspace());
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        auto signed_in = talix::test::sign_in_workspace_account(*database, 7, std::chrono::hours(24));
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    // A signed-in start in a new workspace whose account service refuses
    // every connection, so its rings try, pause and try again; returns
    // `after` past the start's end, while they do.
    void start_and_return_while_ringing(std::chrono::milliseconds after) {
        auto dir = talix::test::TempDir::create("talix-quit-ringing");
        ASSERT_TRUE(dir) << dir.error();
        use_root(dir->path() / "workspace");
        m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), "https://127.0.0.1:1");
        ASSERT_NO_FATAL_FAILURE(make_signed_in_workspace());
        auto stored = accounts::session::store_account_session(accounts::session::AccountSessionSecret{
            7, SecretString(std::string("access-7")), SecretString(std::string("refresh-7")), "Bearer",
            "2030-01-01T00:00:00Z", "2030-02-01T00:00:00Z"});
        ASSERT_TRUE(stored) << stored.error();
        const StartupOutcome outcome = start();
        ASSERT_TRUE(outcome.finished);
        // Only picks the moment of the exit among the rings' tries and
        // pauses; nothing is measured.
        std::this_thread::sleep_for(after);
    }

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
    ASSERT_NO_FATAL_FAILURE(make_started_workspace());
    {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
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
    ASSERT_NO_FATAL_FAILURE(make_started_workspace());
    workspace::wait_for_snapshot_writes();
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        if (entry.path().extension() == ".db") (void)storage::close_kept(entry.path().string());
    int removed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        if (entry.path().string().ends_with("-shm")) removed += fs::remove(entry.path()) ? 1 : 0;
    ASSERT_GT(removed, 0);
    ASSERT_TRUE(disk->fill());
    std::optional<talix::test::BlockTaker> taker(std::in_place, *disk);

    const auto [outcome, waited] = start_until_waiting_for_room(*disk, taker);
    EXPECT_TRUE(waited) << "the start never said it waits for room";

    ASSERT_TRUE(outcome);
    const auto status = m_states.get<WorkspaceRepairStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(outcome->finished) << ::testing::PrintToString(status->details);
    EXPECT_NE(status->message, STOPPED_MESSAGE);
    EXPECT_NE(m_states.get<memory::commands::MemoryCommandState>(), nullptr);
    EXPECT_EQ(read_startup_progress().phase, std::nullopt);
}

// Regression: the phone's doorbell rang on threads nothing waited for, so a
// process that ended while a ring was under way tore the TLS library down
// beneath it and now and then crashed on its way out; and the program's end
// ran the static destructors and the TLS library's clean-up beneath the
// threads it had let go (on a loaded machine the scheduler's worker still
// inside a tick, the Kelda refresh drawing random bytes), which crashed it
// too. Each run is a process of its own: a signed-in start whose account
// service refuses every connection, ended as the program ends (its exit
// sequence, then the end of the process) at another moment of its rings'
// tries and pauses; every one must exit with its own status, not a signal.
TEST_F(HardTimesStartupTest, AProcessThatEndsWhileTheDoorbellRingsExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                start_and_return_while_ringing(std::chrono::milliseconds(40 * run));
                const ExitSteps steps = production_exit_steps();
                handle_run_event(steps, m_app, m_states, RunEvent::exit_requested);
                handle_run_event(steps, m_app, m_states, RunEvent::exit);
                end_program(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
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

// Starts that find Start fresh stopped between its two commits or after
// both, on a disk filled to its last block while another program takes
// every block that comes free, with the databases' shared-memory index kept
// or gone (as an earlier build's close leaves them). Regression: such a
// start stopped with "disk I/O error" or on the memory database's growth
// after the run was finished, and stayed stopped once room came back.
// Every start now comes up (or, where an index file must be made, waits in
// words and goes on by itself once there is room); the account's memory
// answers reads; a write is refused with a sentence that names the full
// disk; and with room back the scheduler's retry finishes the run and the
// memory takes writes again, without another start. A table of cases (where
// the run stopped, the index kept or gone, five runs of each), each case one
// start in a process of its own: what a start installs, it installs once.
using FullDiskStartFreshCase = std::tuple<std::string_view, bool, int>;
class StartFreshOnAFullDiskTest : public HardTimesStartupTest,
                                  public ::testing::WithParamInterface<FullDiskStartFreshCase> {};

TEST_P(StartFreshOnAFullDiskTest, TheStartComesUpAndTheRunFinishesOnceThereIsRoom) {
    // The repetition only tells the runs apart: each meets the other
    // writer at another moment.
    const auto [stopped_at, index_gone, repetition] = GetParam();
    (void)repetition;
    if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
    auto disk = talix::test::SmallDisk::mount(64);
    ASSERT_TRUE(disk) << disk.error();
    use_root(disk->path() / "workspace");
    ASSERT_NO_FATAL_FAILURE(make_signed_in_workspace());
    // The signed-in start rings the phone's doorbell at the account
    // service: one that refuses at once.
    m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), "https://127.0.0.1:1");
    const fs::path memory_db = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    const fs::path journal = m_root / "system" / "start-fresh-journal.json";
    const std::string helper = talix::test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER);
    ASSERT_TRUE(memory::commands::create_private_directory(memory_db.parent_path()));

    // The memory's rows this test stored, read and written through the bound
    // state the way its commands reach them (the program's own notes, which
    // it writes again once there is room, are not counted).
    using Memory = memory::commands::MemoryCommandState;
    auto rows_in = [](Memory& memory) {
        return memory.with_active_session([](memory::commands::MemoryCommandSession& session) -> Result<std::int64_t> {
            auto n = TRY(session.store.connection().query_one(
                "SELECT count(*) FROM memory_events WHERE event_id LIKE 'seed-%' OR event_id LIKE 'on-a-full-disk'",
                [](const storage::Statement& row) { return row.column_int64(0); }));
            return n.value_or(-1);
        });
    };
    auto write_to = [](Memory& memory, const std::string& id) {
        return memory.with_active_session([&](memory::commands::MemoryCommandSession& session) -> Result<void> {
            return session.store.connection().execute(
                "INSERT INTO memory_events VALUES (?1, ?1, 'write', 1, 'h', hex(randomblob(200000)), 'r', 't')", id);
        });
    };

    std::error_code ec;
    std::int64_t stored = 0;
    {
        // What the account had stored: enough that clearing it again
        // needs room a full disk does not have.
        auto store = memory::ledger::MemoryStore::open(memory_db.string());
        ASSERT_TRUE(store) << store.error();
        auto seeded = store->connection().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO memory_events SELECT 'seed-' || i, 'm-' || i, 'write', 1, 'h', hex(randomblob(8000)), 'r', 't' "
            "FROM n");
        ASSERT_TRUE(seeded) << seeded.error();
        auto n = store->connection().query_one("SELECT count(*) FROM memory_events",
                                               [](const storage::Statement& row) { return row.column_int64(0); });
        ASSERT_TRUE(n && *n) << (n ? "no count" : n.error());
        stored = **n;
    }
    auto stopped = talix::test::run_to_failpoint({helper}, std::string(stopped_at), failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_TRUE(fs::exists(journal));
    // Nothing of this process holds either database open: the start's
    // first open is the first there is, as after a real exit.
    workspace::wait_for_snapshot_writes();
    for (const fs::path& file : {workspace::database_path(m_root), memory_db}) {
        (void)storage::close_kept(file.string());
        if (index_gone) fs::remove(file.string() + "-shm", ec);
    }
    ASSERT_TRUE(disk->fill());
    std::optional<talix::test::BlockTaker> taker(std::in_place, *disk);

    // A start that must make an index file waits for room, saying so;
    // room comes back only then.
    const auto [outcome, waited] = start_until_waiting_for_room(*disk, taker);
    ASSERT_TRUE(outcome);
    const auto status = m_states.get<WorkspaceRepairStatus>();
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(outcome->finished) << status->message << " " << ::testing::PrintToString(status->details);
    for (const std::string& line : status->details) EXPECT_EQ(line.find("disk I/O error"), std::string::npos) << line;
    const auto memory = m_states.get<Memory>();
    ASSERT_NE(memory, nullptr);
    auto bound = memory->active_account_ref();
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(*bound, "account.7");
    auto read = rows_in(*memory);
    ASSERT_TRUE(read) << read.error();
    if (!waited) {
        // Still full: what is stored answers, a write is refused in
        // words that send the user to free space.
        const bool cleared = stopped_at == "start_fresh.committed";
        EXPECT_EQ(*read, cleared ? 0 : stored);
        auto refused = write_to(*memory, "on-a-full-disk");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(files::names_full_disk(refused.error()) ||
                    refused.error().find(app_reset::START_FRESH_HOLDS_MEMORY) != std::string::npos)
            << refused.error();
        taker.reset();
        ASSERT_TRUE(disk->release());
    }
    // Room again: the scheduler's tick finishes what waits.
    storage::retry_held_steps();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(storage::commits_held(memory_db));
    read = rows_in(*memory);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 0);
    auto written = write_to(*memory, "with-room");
    EXPECT_TRUE(written) << written.error();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StartFreshOnAFullDiskTest,
    ::testing::Combine(::testing::Values(std::string_view("start_fresh.between_commits"),
                                         std::string_view("start_fresh.committed")),
                       ::testing::Bool(), ::testing::Range(0, 5)),
    [](const ::testing::TestParamInfo<FullDiskStartFreshCase>& info) {
        return std::string(std::get<0>(info.param) == "start_fresh.committed" ? "Committed" : "BetweenCommits") +
               (std::get<1>(info.param) ? "NoIndexLeft" : "IndexKept") + std::to_string(std::get<2>(info.param));
    });

}  // namespace hard_times_test
}  // namespace talix::startup
