// Leftover trees with real children: a shell that leads its group and
// starts one child in its group and one in a session of its own (as Claude
// Code runs its Bash tool's commands), stopped whole after the identity
// proof; a tree that ignores SIGTERM taken down by SIGKILL; identities that
// do not prove a process (another start time, another boot) never
// signalled; and the record files, of which only the folder's own names are
// read and removed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "process/command.h"
#include "process/leftover.h"
#include "process/test_support.h"
#include "support/process_probe.h"

namespace talix::process {
namespace leftover_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The leader's pid and its two children's, once the shell has written them.
struct Tree {
    pid_t leader = 0;
    pid_t in_group = 0;
    pid_t own_session = 0;
};

// Starts a shell tree detached from the test (as a crashed program leaves
// it); `prelude` runs first in the leader (a trap, say).
Tree start_tree(const testing::TempDir& dir, const std::string& prelude) {
    const std::string out = dir / "pids";
    Command command("/bin/sh");
    command.args({"-c", prelude + "\nsleep 600 & g=$!\nsetsid sleep 600 & s=$!\n"
                                  "echo \"$$ $g $s\" > '" + out + ".part'; mv '" + out + ".part' '" + out + "'\n"
                                  "while :; do sleep 0.05; done"});
    command.set_stdin(Stdio::null()).set_stdout(Stdio::null()).set_stderr(Stdio::null());
    auto child = command.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return {};
    Tree tree;
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    std::istringstream(testing::read_file(out).value_or("")) >> tree.leader >> tree.in_group >> tree.own_session;
    EXPECT_EQ(tree.leader, child->pid());
    child->detach();
    // Until setsid has run, the child still shares the leader's session.
    for (int i = 0; i < 3000 && tree.own_session > 0 && ::getsid(tree.own_session) != tree.own_session; ++i)
        std::this_thread::sleep_for(10ms);
    return tree;
}

bool all_gone(const Tree& tree) {
    return talix::test::wait_until_gone(tree.leader, 10s) && talix::test::wait_until_gone(tree.in_group, 10s) &&
           talix::test::wait_until_gone(tree.own_session, 10s);
}

void kill_tree(const Tree& tree) {
    for (const pid_t pid : {tree.leader, tree.in_group, tree.own_session})
        if (pid > 1) ::kill(pid, SIGKILL);
}

TEST(LeftoverTrees, AProvenTreeIsStoppedWholeAndOnlyWithTheProof) {
    struct Case {
        const char* name;
        std::string prelude;        // run first in the leader
        bool break_proof;           // the identity names another start
        bool signalled;
    };
    const Case cases[] = {
        {"ends on SIGTERM, its session's child included", "", false, true},
        {"ignores SIGTERM, taken down by SIGKILL", "trap '' TERM", false, true},
        {"another start time: a reused pid is left alone", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const Tree tree = start_tree(dir, c.prelude);
        ASSERT_GT(tree.own_session, 0);
        ASSERT_NE(::getsid(tree.own_session), ::getsid(tree.leader)) << "the child shares the leader's session";
        auto identity = identify_process(tree.leader);
        ASSERT_TRUE(identity);
        if (c.break_proof) identity->start_time += 1;
        const TreeStop stopped = stop_process_trees({*identity}, 300ms);
        EXPECT_EQ(stopped.signalled, c.signalled);
        if (c.signalled) {
            EXPECT_TRUE(stopped.gone);
            EXPECT_TRUE(all_gone(tree));
        } else {
            EXPECT_FALSE(talix::test::process_gone(tree.leader));
            EXPECT_FALSE(talix::test::process_gone(tree.own_session));
            kill_tree(tree);
        }
    }
}

TEST(LeftoverTrees, IdentitiesThatProveNoProcessAreRefused) {
    Command command("/bin/sleep");
    command.arg("600");
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error();
    const auto identity = identify_process(child->pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->boot_id, boot_id());
    EXPECT_FALSE(identity->boot_id.empty());
    EXPECT_TRUE(leftover_leader_running(*identity));
    EXPECT_EQ(identity_from_json(json::Value::parse(identity_json(*identity).dump())), identity);

    struct Case {
        const char* name;
        json::Value record;
    };
    json::Value good = json::Value::parse(identity_json(*identity).dump());
    auto with = [&](const char* key, json::Value value) {
        json::Value changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    const auto own_group = identify_process(::getpgrp());
    const Case refused[] = {
        {"another boot", with("bootId", "00000000-0000-0000-0000-000000000000")},
        {"empty boot id", with("bootId", "")},
        {"another start time", with("startTime", identity->start_time + 7)},
        {"this program's own group",
         own_group ? json::Value::parse(identity_json(*own_group).dump()) : with("bootId", "")},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto read = identity_from_json(c.record);
        ASSERT_TRUE(read);
        EXPECT_FALSE(leftover_leader_running(*read));
        EXPECT_FALSE(stop_process_trees({*read}, 50ms).signalled);
    }
    const Case unreadable[] = {
        {"not an object", json::Value::array()},
        {"pid 1", with("pid", 1)},
        {"pid as text", with("pid", "12")},
        {"negative start time", with("startTime", -1)},
        {"pid beyond 32 bits", with("pid", 1LL << 40)},
        {"no boot id", [&] { json::Value v = good; v.erase("bootId"); return v; }()},
    };
    for (const Case& c : unreadable) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(identity_from_json(c.record));
    }
    EXPECT_FALSE(talix::test::process_gone(child->pid()));
    ASSERT_TRUE(child->kill_group());
    EXPECT_FALSE(leftover_leader_running(*identity));
    EXPECT_FALSE(identify_process(child->pid()));
}

TEST(LeftoverRecords, OnlyTheFolderOwnRecordsOfLiveProcessesAreKept) {
    testing::TempDir dir;
    const fs::path folder = dir / "records";
    Command command("/bin/sleep");
    command.arg("600");
    auto live = command.spawn();
    ASSERT_TRUE(live) << live.error();
    json::Ordered extra = json::Ordered::object();
    extra["seat"] = "s-1";
    const auto kept = write_identity_record(folder, "seat-", live->pid(), extra);
    ASSERT_TRUE(kept) << kept.error();
    struct stat status {};
    ASSERT_EQ(::stat(kept->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A record of a process that has ended since, one that is not JSON, one
    // too large to be ours, and files the folder's prefix does not name.
    auto ended = Command("/bin/sleep").arg("600").spawn();
    ASSERT_TRUE(ended) << ended.error();
    const auto stale = write_identity_record(folder, "seat-", ended->pid(), extra);
    ASSERT_TRUE(stale) << stale.error();
    ASSERT_TRUE(ended->kill_group());
    testing::write_file((folder / "seat-garbage.json").string(), "{not json", 0600);
    testing::write_file((folder / "seat-huge.json").string(), std::string(5000, ' ') + "{}", 0600);
    testing::write_file((folder / "other-1-2.json").string(), "{}", 0600);
    testing::write_file((folder / "seat-notes.txt").string(), "{}", 0600);
    fs::create_directories(folder / "seat-folder.json");

    const auto records = take_leftover_records(folder, "seat-");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, *kept);
    EXPECT_EQ(records[0].identity.pid, live->pid());
    EXPECT_EQ(records[0].value["seat"], "s-1");
    EXPECT_FALSE(fs::exists(*stale));
    EXPECT_FALSE(fs::exists(folder / "seat-garbage.json"));
    EXPECT_FALSE(fs::exists(folder / "seat-huge.json"));
    EXPECT_TRUE(fs::exists(folder / "other-1-2.json"));
    EXPECT_TRUE(fs::exists(folder / "seat-notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "seat-folder.json"));
    EXPECT_TRUE(take_leftover_records(dir / "missing", "seat-").empty());

    // A child that has ended already (not yet reaped) leaves nothing to
    // stop and gets no record.
    auto quick = Command("/bin/true").spawn();
    ASSERT_TRUE(quick) << quick.error();
    ASSERT_TRUE(quick->wait_until_exited(std::nullopt));
    const auto none = write_identity_record(folder, "seat-", quick->pid(), extra);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(take_leftover_records(folder, "seat-").size(), 1u);
    ASSERT_TRUE(quick->wait());

    remove_identity_record(*kept);
    EXPECT_FALSE(fs::exists(*kept));
    ASSERT_TRUE(live->kill_group());
}

}  // namespace leftover_test
}  // namespace talix::process
