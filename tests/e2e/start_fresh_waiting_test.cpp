// Start fresh whose memory step waits for disk space, then TALIX OS closed
// and started again on the disk still full: the program comes up as the one
// that ran did (reads answer, memory writes are refused with the sentence
// that says why; the status, the Workspace's receipt and the Memory area say
// what waits), and once space is back it finishes the run on its own,
// without another start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/small_disk_window_test.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/small_disk.h"

namespace talix::e2e {
namespace start_fresh_waiting_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view HOLDS_MEMORY =
    "Start fresh has not finished clearing the memory, so the memory takes no changes yet. Free some disk space: "
    "Start fresh then finishes on its own.";
constexpr std::string_view START_FRESH_RESUMING = "Start fresh did not finish; finishing now";
constexpr std::string_view DISK_FULL = "The disk that holds your TALIX OS workspace is full.";
constexpr std::string_view UNFINISHED =
    "Everything but the memory is cleared; the memory stays as it was and takes no changes until Start fresh "
    "finishes clearing it, which it does on its own once there is space again (at the latest the next time "
    "TALIX OS starts).";
constexpr std::string_view MEMORY_WAITING =
    "Start fresh has not finished clearing the memory: what is listed here goes once it does, on its own as soon as "
    "there is disk space again. Until then the memory takes no changes.";
constexpr std::string_view STOPPED = "TALIX OS could not finish starting. Your workspace has been preserved.";
// The start-up screen while a database's index file finds no room.
constexpr std::string_view INDEX_WAIT = "cannot make the index file it needs to read your workspace";

json fact(const std::string& title) {
    return {{"mutation",
             {{"kind", "fact"},
              {"title", title},
              {"markdown", "Remembered before the reset."},
              {"fieldClassification", "standard"},
              {"confidence", 0.5},
              {"assertionState", "active"},
              {"expectedRevision", 0}}}};
}

class StartFreshWaitingTest : public SmallDiskWindowTest {
protected:
    fs::path journal() const { return workspace() / "system" / "start-fresh-journal.json"; }

    // The titles of the account's memory records (the program keeps one
    // of its own among them).
    std::vector<std::string> memory_titles() {
        std::vector<std::string> titles;
        auto records = invoke("read_memory_records", json::object());
        EXPECT_TRUE(records) << failure(records.error());
        if (records)
            for (const json& record : *records) titles.push_back(record.value("title", ""));
        return titles;
    }

    // The result the Workspace lists for the one Start fresh receipt.
    std::string start_fresh_result() {
        auto state = invoke("bootstrap_workspace", json::object());
        EXPECT_TRUE(state) << failure(state.error());
        if (!state) return {};
        for (const json& receipt : (*state)["receipts"])
            if (receipt.value("action", "") == "Start fresh") return receipt.value("result", "");
        return "no Start fresh receipt";
    }

    // Space back: the waiting run finishes on its own in this process, the
    // memory takes writes again and the Memory area drops its notice.
    void finish_once_there_is_room(bool release);

    bool remembers(const std::string& title) {
        const std::vector<std::string> titles = memory_titles();
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    }
};

// The regression: the start that found the run waiting stopped ("could not
// finish starting"), every command answered "not available until it starts
// again", and space coming back changed nothing until yet another start.
TEST_F(StartFreshWaitingTest, AStartOnTheFullDiskComesUpAndTheRunFinishesOnceSpaceIsBack) {
    auto written = invoke("write_memory_record", fact("Old fact"));
    ASSERT_TRUE(written) << failure(written.error());
    ASSERT_TRUE(remembers("Old fact"));
    const std::string binary = talix::test::in_build_tree(TALIX_OS_BINARY);
    auto closed = m_harness->close_session(binary, WAIT);
    ASSERT_TRUE(closed) << closed.error();

    // The run whose memory commit found no room: the workspace's part is
    // committed, the memory's waits in the journal.
    std::vector<std::string> env = m_harness->environment();
    env.push_back("TALIX_FAILPOINT=start_fresh.memory_commit:fail");
    auto ran = talix::test::run_command({talix::test::in_build_tree(TALIX_START_FRESH_CRASH_HELPER)},
                                        std::chrono::seconds(120), env);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 1) << ran->output;
    ASSERT_TRUE(fs::exists(journal())) << ran->output;

    // The disk then full to its last block, the memory's log emptied so its
    // deletion needs new blocks. Nothing holds the databases open meanwhile,
    // as after a real exit. (The regression this also guards: a start that
    // found no database open had to make each one's shared-memory index
    // anew, in blocks the full disk no longer had, and stopped with "database
    // or disk is full" or could not read at all.)
    const fs::path memory_db = workspace() / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    for (const fs::path& file : {workspace() / "system" / "talix.db", memory_db}) {
        auto emptied = storage::Connection::open(file.string());
        ASSERT_TRUE(emptied) << emptied.error();
        ASSERT_TRUE(emptied->apply_recipe());
        ASSERT_TRUE(emptied->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    auto filled = m_disk->fill();
    ASSERT_TRUE(filled) << filled.error();

    // The first open of a database empties its kept index file and grows it
    // again; where another writer of this disk took those blocks meanwhile
    // (the window's own files, on a slow machine), the start waits for room
    // in words instead, and goes on by itself once there is some.
    auto starting = open_window_while_starting();
    ASSERT_TRUE(starting) << starting.error() << "\nlog: " << m_harness->log_tail();
    bool waited_for_index = false;
    auto started = wait_until("start-up to end, or its wait for room for an index file", [&]() -> Result<bool> {
        if (TRY(driver().execute(std::string(STARTUP_OVER_SCRIPT), json::array())) == true) return true;
        for (const std::string& shown : TRY(texts("body")))
            if (shown.find(INDEX_WAIT) != std::string::npos) waited_for_index = true;
        return waited_for_index;
    });
    ASSERT_TRUE(started) << failure(started.error()) << "\nlog: " << m_harness->log_tail();
    if (waited_for_index) {
        std::cout << "[ NOTE     ] the start waited for room for an index file; the waiting run is not checked\n";
        auto released = m_disk->release();
        ASSERT_TRUE(released) << released.error();
        auto over = wait_until("start-up to end once there is room", [&]() -> Result<bool> {
            return TRY(driver().execute(std::string(STARTUP_OVER_SCRIPT), json::array())) == true;
        });
        ASSERT_TRUE(over) << failure(over.error());
        // Notes of the start, if any, are read past into the program.
        auto attention = texts(".startup-attention button.primary");
        ASSERT_TRUE(attention) << failure(attention.error());
        if (!attention->empty()) ASSERT_TRUE(click(".startup-attention button.primary"));
        finish_once_there_is_room(false);
        return;
    }
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_NE(status->value("message", ""), STOPPED) << status->dump();
    // The note says what is true: the rest is cleared, and the run finishes
    // on its own; not that nothing could be saved.
    const std::string note = std::string(START_FRESH_RESUMING) + ", but it could not: " + std::string(DISK_FULL) + " " +
                             std::string(UNFINISHED);
    const json details = (*status)["details"];
    EXPECT_NE(std::find(details.begin(), details.end(), note), details.end()) << details.dump();
    EXPECT_EQ(details.dump().find("could not be saved"), std::string::npos) << details.dump();
    EXPECT_TRUE(remembers("Old fact"));
    auto refused = invoke("write_memory_record", fact("Written while it waits"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(HOLDS_MEMORY), std::string::npos) << refused.error();
    auto other = invoke("read_scheduler_snapshot", json::object());
    EXPECT_TRUE(other) << failure(other.error());
    // The Workspace lists the run as waiting, and the Memory area says why
    // the old facts are still there.
    EXPECT_EQ(start_fresh_result(), "waiting to clear the memory");
    // The start-up notes say it first; the user goes on into the program.
    auto noted = wait_until("the start-up notes name the waiting Start fresh", [&]() -> Result<bool> {
        for (const std::string& detail : TRY(texts(".startup-details li")))
            if (detail == note) return true;
        return false;
    });
    ASSERT_TRUE(noted) << failure(noted.error());
    screenshot("start-fresh-waiting-at-start");
    ASSERT_TRUE(click(".startup-attention button.primary"));
    ASSERT_TRUE(click("#nav-memory"));
    auto told = wait_until("the Memory area names the waiting Start fresh", [&]() -> Result<bool> {
        return TRY(texts("#memory-start-fresh-waiting")) == std::vector<std::string>{std::string(MEMORY_WAITING)};
    });
    ASSERT_TRUE(told) << failure(told.error());
    screenshot("start-fresh-waiting-memory");

    // Space back: the run finishes on its own in this process.
    finish_once_there_is_room(true);
    if (HasFatalFailure()) return;
    status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_EQ((*status)["details"].dump().find(note), std::string::npos) << status->dump();
    EXPECT_NE((*status)["details"].dump().find("Start fresh did not finish at start-up, and has finished since."),
              std::string::npos)
        << status->dump();
}

void StartFreshWaitingTest::finish_once_there_is_room(bool release) {
    if (release) {
        auto released = m_disk->release();
        ASSERT_TRUE(released) << released.error();
    }
    auto finished = wait_until("the waiting Start fresh finishes", [&]() -> Result<bool> {
        return !fs::exists(journal());
    }, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << failure(finished.error());
    EXPECT_FALSE(remembers("Old fact"));
    auto later = invoke("write_memory_record", fact("New fact"));
    ASSERT_TRUE(later) << failure(later.error());
    EXPECT_TRUE(remembers("New fact"));
    EXPECT_EQ(start_fresh_result(), "completed");
    ASSERT_TRUE(click("#nav-workspace"));
    ASSERT_TRUE(click("#nav-memory"));
    auto quiet = wait_until("the Memory area shows its facts without the notice", [&]() -> Result<bool> {
        return TRY(texts("#memory-start-fresh-waiting")).empty() && !TRY(texts(".memory-area")).empty();
    });
    EXPECT_TRUE(quiet) << failure(quiet.error());
}

}  // namespace start_fresh_waiting_test
}  // namespace talix::e2e
