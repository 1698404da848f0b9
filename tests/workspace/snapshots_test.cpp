// The JSON snapshot files on a real workspace: byte-exact files against a
// golden fixture, the failures in the system's own words, the staged set
// (prepare, publish, discard), concurrent writers that never interleave, and
// the clean-up of temporary files that a killed writer left behind.
#include "workspace/snapshots.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "workspace/app_state.h"
#include "state_fixture.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace talix::workspace {
namespace snapshots_test {

namespace fs = std::filesystem;
using test::StateWorkspace;

fs::path golden(const char* name) { return fs::path(talix::test::in_source_tree(TALIX_WORKSPACE_GOLDEN_DIR)) / name; }

std::string read_file(const fs::path& path) { return StateWorkspace::must(test::read_text_file(path)); }

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void make_folders(const fs::path& root) {
    for (const auto& folder : workspace_folder_names()) fs::create_directories(root / folder);
}

// A loaded state with one machine and one receipt, times pinned; `marker`
// goes into the machine's name so two states are easy to tell apart.
AppState seeded_state(StateWorkspace& ws, const std::string& marker) {
    StateWorkspace::must(ws.db().execute(
        "INSERT OR REPLACE INTO machines (id, name, role, os, kind, sudo_access, tags_json, status, updated_at) "
        "VALUES ('machine-build', ?1, 'builder', 'ubuntu', 'ssh', 1, '[\"ci\"]', 'online', '2026-01-02T00:00:00Z')",
        marker));
    ws.exec(
        "INSERT OR IGNORE INTO receipts (id, timestamp, action, target, result, proof) VALUES "
        "('receipt-1', '2026-01-06T00:00:00Z', 'Sync Memory Vault', 'vault', 'ok', 'mode=read-only')");
    auto state = StateWorkspace::must(load_state(ws.db(), ws.root()));
    test::pin_times(state, "2026-02-01T10:00:00Z");
    state.root_path = "/workspace";
    return state;
}

std::map<std::string, std::string> read_set(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto relative : SNAPSHOT_FILES) {
        auto text = test::read_text_file(root / relative);
        files[std::string(relative)] = text ? *text : "<missing>";
    }
    return files;
}

std::vector<fs::path> staging_folders(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(".snapshot-staging-")) found.push_back(entry.path());
    }
    return found;
}

TEST(SnapshotFiles, WritesEveryFileByteExact) {
    StateWorkspace ws;
    make_folders(ws.root());
    const auto state = seeded_state(ws, "Build Box");
    StateWorkspace::must(write_snapshot_files(ws.root(), state));

    EXPECT_EQ(read_file(ws.root() / "registry/machines.json"), read_file(golden("machines.json")));
    EXPECT_EQ(read_file(ws.root() / "receipts/receipts.json"), read_file(golden("receipts.json")));
    EXPECT_EQ(read_file(ws.root() / "system/account.json"), read_file(golden("account.json")));
    for (const char* empty : {"agents/profiles.json", "projects/projects.json", "actions/templates.json",
                              "memory/notes.json", "memory/agent-links.json", "registry/dashboards.json"}) {
        SCOPED_TRACE(empty);
        EXPECT_EQ(read_file(ws.root() / empty), "[]\n");
    }
    // The sections of other subsystems are whole records, written the same way.
    struct Section {
        const char* file;
        const json::Ordered& value;
        std::size_t keys;
    };
    for (const Section& section : {Section{"vault/provider.json", state.provider, 15},
                                   Section{"memory/vault.json", state.memory_vault, 12},
                                   Section{"system/ondova-sync.json", state.ondova_sync, 21}}) {
        SCOPED_TRACE(section.file);
        EXPECT_EQ(section.value.size(), section.keys);
        EXPECT_EQ(read_file(ws.root() / section.file), StateWorkspace::must(json::write_pretty(section.value)) + "\n");
    }
    EXPECT_EQ(read_file(ws.root() / "system/workspace.json"),
              StateWorkspace::must(app_state_pretty_json(state)) + "\n");
    for (const auto relative : SNAPSHOT_FILES) {
        SCOPED_TRACE(relative);
        const auto text = read_file(ws.root() / relative);
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text[text.size() - 2], '\n');
    }
    // Only the snapshot files remain: no temporary file is left beside them.
    std::size_t file_count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ws.root())) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") ++file_count;
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(file_count, SNAPSHOT_FILES.size());
}

TEST(SnapshotFiles, MissingFolderStopsAtItsFileAndLeavesLaterFilesAlone) {
    StateWorkspace ws;
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Old Name")));
    const auto old_set = read_set(ws.root());

    fs::remove_all(ws.root() / "registry");
    auto new_state = seeded_state(ws, "New Name");
    new_state.account.message = "New message";
    const auto result = write_snapshot_files(ws.root(), new_state);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");

    const auto after = read_set(ws.root());
    EXPECT_NE(after.at("system/account.json").find("New message"), std::string::npos);
    EXPECT_EQ(after.at("system/ondova-sync.json"), old_set.at("system/ondova-sync.json"));
    EXPECT_EQ(after.at("registry/machines.json"), "<missing>");
    EXPECT_EQ(after.at("agents/profiles.json"), old_set.at("agents/profiles.json"));
    EXPECT_EQ(after.at("system/workspace.json"), old_set.at("system/workspace.json"));
}

// Writing the same state again leaves every file alone (same inode, same
// modification time); a file whose bytes, mode or kind differ from what would
// be written is replaced as before.
TEST(SnapshotFiles, AnUnchangedSnapshotKeepsItsFileAndModificationTime) {
    const fs::path machines = "registry/machines.json";
    struct Case {
        const char* what;
        void (*disturb)(const fs::path& file);
        bool replaced;
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, false},
        {"bytes differ", [](const fs::path& file) { write_text(file, "[]\n"); }, true},
        {"same length, one byte differs",
         [](const fs::path& file) {
             std::string text = read_file(file);
             text[text.size() - 2] = text[text.size() - 2] == ']' ? '}' : ']';
             write_text(file, text);
         },
         true},
        {"mode differs (readable by others, as earlier versions wrote it)",
         [](const fs::path& file) { fs::permissions(file, fs::perms(0644)); }, true},
        {"a link to the same bytes",
         [](const fs::path& file) {
             const fs::path target = file.parent_path() / "elsewhere.json";
             fs::copy_file(file, target);
             fs::permissions(target, fs::perms(0600));
             fs::remove(file);
             fs::create_symlink(target.filename(), file);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateWorkspace ws;
        make_folders(ws.root());
        const auto state = seeded_state(ws, "Build Box");
        StateWorkspace::must(write_snapshot_files(ws.root(), state));
        const auto first = read_set(ws.root());
        c.disturb(ws.root() / machines);

        // Every file gets an old time stamp, so a rewrite shows even within
        // the file system's time resolution. A link's time is its target's,
        // which was copied just now: it gets the old stamp too.
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
        std::map<std::string, std::pair<fs::file_time_type, std::uintmax_t>> before;
        for (const auto relative : SNAPSHOT_FILES) {
            const fs::path file = ws.root() / relative;
            fs::last_write_time(file, old_time);
            struct stat info {};
            ASSERT_EQ(::lstat(file.c_str(), &info), 0);
            before[std::string(relative)] = {fs::last_write_time(file), info.st_ino};
        }

        StateWorkspace::must(write_snapshot_files(ws.root(), state));
        EXPECT_EQ(read_set(ws.root()), first);
        for (const auto relative : SNAPSHOT_FILES) {
            SCOPED_TRACE(relative);
            const fs::path file = ws.root() / relative;
            struct stat info {};
            ASSERT_EQ(::lstat(file.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            const bool rewritten = relative == machines.native() && c.replaced;
            EXPECT_EQ(info.st_ino != before[std::string(relative)].second, rewritten);
            EXPECT_EQ(fs::last_write_time(file) != before[std::string(relative)].first, rewritten);
        }
    }
}

// Five sections are made afresh, with the time of the load, whenever the
// state is read: a provider set-up never stored, the signed-out account
// record of a workspace without an account row, the built-in link summary
// while nobody is signed in, the built-in seats and the empty productivity
// section. The files keep the times they hold unless something else about
// such a section changed.
TEST(SnapshotFiles, SectionsMadeAfreshKeepTheTimesTheFilesHold) {
    const std::string provider = "vault/provider.json";
    const std::string document(SNAPSHOT_FILES.back());
    constexpr const char* FIRST = "2026-02-01T10:00:00Z";
    constexpr const char* LATER = "2026-02-01T10:05:00Z";
    struct Case {
        const char* what;
        void (*change)(AppState& state);
        std::set<std::string> rewritten;
        bool provider_time_kept;
    };
    const Case cases[] = {
        {"only the times differ", [](AppState&) {}, {}, true},
        {"the provider's status differs too", [](AppState& s) { s.provider["status"] = "configured"; },
         {"vault/provider.json", "system/workspace.json"}, false},
        {"the provider was stored since (revision 1)", [](AppState& s) { s.provider["stateRevision"] = 1; },
         {"vault/provider.json", "system/workspace.json"}, false},
        {"a seat's policy was changed", [](AppState& s) { s.agent_seats.front().status = "ready"; },
         {"system/workspace.json"}, true},
        {"a to-do was added", [](AppState& s) { s.productivity.todos.push_back("tidy"); }, {"system/workspace.json"},
         true},
        {"an account row holds the signed-out record",
         [](AppState& s) { s.account.message = "Signed out on another device."; },
         {"system/account.json", "system/workspace.json"}, true},
        {"an account is signed in",
         [](AppState& s) {
             s.account.signed_in = true;
             s.account.status = "signed_in";
             s.account.account_id = 7;
         },
         {"system/account.json", "system/workspace.json"}, true},
        {"the link summary is an account's", [](AppState& s) { s.ondova_sync["pairingStatus"] = "paired"; },
         {"system/ondova-sync.json", "system/workspace.json"}, true},
        {"the node memory is an account's", [](AppState& s) { s.ondova_sync["talixNodeMemory"]["summaryMd"] = "# Notes"; },
         {"system/ondova-sync.json", "system/workspace.json"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateWorkspace ws;
        make_folders(ws.root());
        auto state = seeded_state(ws, "Build Box");
        ASSERT_EQ(state.provider.value("stateRevision", -1), 0) << state.provider.dump();
        ASSERT_FALSE(state.account.signed_in);
        ASSERT_TRUE(state.ondova_sync.contains("talixNodeMemory")) << state.ondova_sync.dump();
        state.provider["updatedAt"] = FIRST;
        state.productivity.updated_at = FIRST;
        state.agent_seats = default_agent_seats(FIRST);
        StateWorkspace::must(write_snapshot_files(ws.root(), state));
        const auto first = read_set(ws.root());

        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
        std::map<std::string, std::pair<fs::file_time_type, ino_t>> before;
        for (const auto relative : SNAPSHOT_FILES) {
            fs::last_write_time(ws.root() / relative, old_time);
            struct stat info {};
            ASSERT_EQ(::lstat((ws.root() / relative).c_str(), &info), 0);
            before[std::string(relative)] = {fs::last_write_time(ws.root() / relative), info.st_ino};
        }

        auto later = state;
        later.provider["updatedAt"] = LATER;
        later.productivity.updated_at = LATER;
        later.agent_seats = default_agent_seats(LATER);
        later.account.updated_at = LATER;
        later.ondova_sync["updatedAt"] = LATER;
        later.ondova_sync["talixNodeMemory"]["updatedAt"] = LATER;
        c.change(later);
        StateWorkspace::must(write_snapshot_files(ws.root(), later));
        for (const auto relative : SNAPSHOT_FILES) {
            SCOPED_TRACE(relative);
            const fs::path file = ws.root() / relative;
            struct stat info {};
            ASSERT_EQ(::lstat(file.c_str(), &info), 0);
            const bool rewritten = c.rewritten.contains(std::string(relative));
            EXPECT_EQ(info.st_ino != before[std::string(relative)].second, rewritten);
            EXPECT_EQ(fs::last_write_time(file) != before[std::string(relative)].first, rewritten);
        }
        if (c.rewritten.empty()) EXPECT_EQ(read_set(ws.root()), first);
        const auto written = json::Ordered::parse(read_file(ws.root() / provider));
        EXPECT_EQ(written.value("updatedAt", ""), c.provider_time_kept ? FIRST : LATER);
        // A record that changed is written with the load's time.
        for (const std::string file : {"system/account.json", "system/ondova-sync.json"}) {
            const auto record = json::Ordered::parse(read_file(ws.root() / file));
            EXPECT_EQ(record.value("updatedAt", ""), c.rewritten.contains(file) ? LATER : FIRST) << file;
        }
        if (c.rewritten.contains(document)) {
            // A section that changed is written with the load's time.
            const auto whole = json::Ordered::parse(read_file(ws.root() / document));
            EXPECT_EQ(whole["provider"].value("updatedAt", ""), c.provider_time_kept ? FIRST : LATER);
        }
    }
}

// A failed write reports the system's description and error number alone,
// whatever step of the replacement failed, and leaves no temporary file.
TEST(SnapshotFiles, FailedWritesGiveTheSystemErrorAlone) {
    struct Case {
        const char* what;
        void (*break_registry)(const fs::path& root);
        std::string error;
    };
    const Case cases[] = {
        {"folder missing", [](const fs::path& root) { fs::remove_all(root / "registry"); },
         "No such file or directory (os error 2)"},
        {"folder is a file",
         [](const fs::path& root) {
             fs::remove_all(root / "registry");
             write_text(root / "registry", "not a folder");
         },
         "Not a directory (os error 20)"},
        {"file is a folder", [](const fs::path& root) { fs::create_directories(root / "registry/machines.json/x"); },
         "Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateWorkspace ws;
        make_folders(ws.root());
        c.break_registry(ws.root());
        const auto result = write_snapshot_files(ws.root(), seeded_state(ws, "Name"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        for (const auto& entry : fs::recursive_directory_iterator(ws.root()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// Temporary files a writer left when it ended between writing and renaming
// go; every other name, kind of entry and place stays.
TEST(SnapshotFiles, StaleTemporaryFilesAreRemovedAndNothingElse) {
    StateWorkspace ws;
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Name")));
    const auto live = read_set(ws.root());
    const fs::path staging = ws.root() / ".snapshot-staging-00000000-0000-4000-8000-000000000000";
    fs::create_directories(staging / "system");

    const std::vector<std::string> stale = {
        "system/.account.json.tmp-0123456789abcdef",
        "system/.workspace.json.tmp-ffffffffffffffff",
        "registry/.machines.json.tmp-00000000000000a1",
        "receipts/.receipts.json.tmp-0a1b2c3d4e5f6789",
    };
    const std::vector<std::string> kept = {
        "system/.account.json.tmp-0123456789ABCDEF",    // upper-case digits
        "system/.account.json.tmp-0123456789abcde",     // fifteen digits
        "system/.account.json.tmp-0123456789abcdef0",   // seventeen digits
        "system/account.json.tmp-0123456789abcdef",     // no leading dot
        "system/.account.json.tmp-0123456789abcdeg",    // not hexadecimal
        "system/.talix.db.tmp-0123456789abcdef",        // not a snapshot file
        "system/.machines.json.tmp-0123456789abcdef",   // a snapshot name, another folder
        "vault/.account.json.tmp-0123456789abcdef",     // likewise
        "files/.account.json.tmp-0123456789abcdef",     // a folder without snapshots
        ".snapshot-staging-00000000-0000-4000-8000-000000000000/system/.account.json.tmp-0123456789abcdef",
    };
    for (const auto& name : stale) write_text(ws.root() / name, "partial");
    for (const auto& name : kept) write_text(ws.root() / name, "kept");
    // Entries of the temporary shape that are not regular files stay too.
    fs::create_directories(ws.root() / "agents/.profiles.json.tmp-0123456789abcdef");
    fs::create_symlink(ws.root() / "system/account.json", ws.root() / "projects/.projects.json.tmp-0123456789abcdef");

    auto removed = remove_stale_snapshot_temp_files(ws.root());
    std::vector<std::string> removed_names;
    for (const auto& path : removed) removed_names.push_back(path.lexically_relative(ws.root()).string());
    std::sort(removed_names.begin(), removed_names.end());
    auto expected = stale;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed_names, expected);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(ws.root() / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(read_file(ws.root() / name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(ws.root() / "agents/.profiles.json.tmp-0123456789abcdef"));
    EXPECT_TRUE(fs::is_symlink(ws.root() / "projects/.projects.json.tmp-0123456789abcdef"));
    EXPECT_EQ(read_set(ws.root()), live);

    // A second pass finds nothing; a root without the folders is no error.
    EXPECT_TRUE(remove_stale_snapshot_temp_files(ws.root()).empty());
    EXPECT_TRUE(remove_stale_snapshot_temp_files(ws.root() / "no-such-root").empty());
}

// A writer killed between creating a temporary file and renaming it (here by
// the file-size limit, part-way through the machines file) leaves exactly the
// kind of file the start-up clean-up removes.
TEST(SnapshotFiles, WriterKilledMidWriteLeavesATemporaryFileTheCleanUpRemoves) {
    StateWorkspace ws;
    make_folders(ws.root());
    const auto state = seeded_state(ws, std::string(64 * 1024, 'x'));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit no_core{0, 0};
        const rlimit small_files{16 * 1024, 16 * 1024};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small_files);
        (void)write_snapshot_files(ws.root(), state);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(ws.root()))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].parent_path(), ws.root() / "registry");
    EXPECT_TRUE(left[0].filename().string().starts_with(".machines.json.tmp-")) << left[0];
    EXPECT_TRUE(fs::is_regular_file(ws.root() / "system/account.json"));

    EXPECT_EQ(remove_stale_snapshot_temp_files(ws.root()), left);
    EXPECT_FALSE(fs::exists(left[0]));
}

// The start-up sweep of staging folders: a real folder of the staging form,
// owned by this user, goes with everything in it; a link of that name (and
// what it points at), a file, a folder of another owner, another name and
// the same name deeper down stay.
TEST(SnapshotStaging, TheSweepRemovesOnlyOwnStagingFoldersOfTheRightForm) {
    StateWorkspace ws;
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Name")));
    const auto live = read_set(ws.root());
    const fs::path outside = ws.root().parent_path() / "outside-target";
    write_text(outside / "keep.json", "outside");
    const bool can_chown = ::geteuid() == 0;

    enum class Kind { folder, empty_folder, link_to_folder, file, foreign_folder };
    struct Row {
        std::string name;
        Kind kind;
        bool removed;
    };
    const std::vector<Row> rows = {
        {".snapshot-staging-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", Kind::folder, true},
        {".snapshot-staging-00000000-0000-4000-8000-000000000000", Kind::empty_folder, true},
        {".snapshot-staging-11111111-2222-4333-8444-555555555555", Kind::link_to_folder, false},
        {".snapshot-staging-66666666-7777-4888-8999-aaaaaaaaaaaa", Kind::file, false},
        {".snapshot-staging-bbbbbbbb-cccc-4ddd-8eee-ffffffffffff", Kind::foreign_folder, false},
        {".snapshot-staging-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", Kind::folder, false},  // upper case
        {".snapshot-staging-0f1e2d3c4b5a49788695a4b3c2d1e0f9", Kind::folder, false},      // no hyphens
        {".snapshot-staging-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", Kind::folder, false},   // one digit short
        {".snapshot-staging-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", Kind::folder, false},  // not hexadecimal
        {"snapshot-staging-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", Kind::folder, false},   // no leading dot
        {"system/.snapshot-staging-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", Kind::folder, false},  // not in the root
    };
    for (const Row& row : rows) {
        const fs::path path = ws.root() / row.name;
        switch (row.kind) {
            case Kind::folder:
                write_text(path / "system" / "account.json", "partial");
                // A link inside is removed as a link; its target stays.
                fs::create_directory_symlink(outside, path / "link-out");
                break;
            case Kind::empty_folder:
            case Kind::foreign_folder:
                fs::create_directories(path);
                break;
            case Kind::link_to_folder:
                fs::create_directory_symlink(outside, path);
                break;
            case Kind::file:
                write_text(path, "a file");
                break;
        }
        if (row.kind == Kind::foreign_folder && can_chown) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }

    const auto removed = remove_stale_snapshot_staging_folders(ws.root());
    std::vector<fs::path> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = ws.root() / row.name;
        // Without root this user cannot give a folder away: that row then
        // holds an own folder, which the sweep rightly removes.
        const bool removed_here = row.removed || (row.kind == Kind::foreign_folder && !can_chown);
        if (removed_here) expected.push_back(path);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), !removed_here);
        if (!removed_here && row.kind == Kind::link_to_folder) EXPECT_TRUE(fs::is_symlink(path));
        if (!removed_here && row.kind == Kind::file) EXPECT_EQ(read_file(path), "a file");
    }
    auto sorted = removed;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(read_file(outside / "keep.json"), "outside");
    EXPECT_EQ(read_set(ws.root()), live);

    // A second pass finds nothing; a root that does not exist is no error.
    EXPECT_TRUE(remove_stale_snapshot_staging_folders(ws.root()).empty());
    EXPECT_TRUE(remove_stale_snapshot_staging_folders(ws.root() / "no-such-root").empty());
}

// A process that ends between preparing a set and publishing it (an account
// transition killed mid-way) leaves its staging folder with a full set; the
// start-up sweep takes it away and the live files stay as they were.
TEST(SnapshotStaging, AProcessKilledBeforePublishingLeavesAFolderTheSweepRemoves) {
    StateWorkspace ws;
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Old Name")));
    const auto live = read_set(ws.root());
    const auto next = seeded_state(ws, "New Name");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto prepared = prepare_snapshots(ws.root(), next);
        ::_exit(prepared ? 0 : 1);  // no destructor runs, as after a kill
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const auto left = staging_folders(ws.root());
    ASSERT_EQ(left.size(), 1u);
    for (const auto relative : SNAPSHOT_FILES) EXPECT_TRUE(fs::is_regular_file(left[0] / relative)) << relative;

    EXPECT_EQ(remove_stale_snapshot_staging_folders(ws.root()), left);
    EXPECT_TRUE(staging_folders(ws.root()).empty());
    EXPECT_EQ(read_set(ws.root()), live);
}

TEST(SnapshotStaging, PrepareKeepsLiveFilesThenPublishReplacesThem) {
    StateWorkspace ws;
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Old Name")));
    const auto old_set = read_set(ws.root());
    const auto new_state = seeded_state(ws, "New Name");
    {
        auto prepared = StateWorkspace::must(prepare_snapshots(ws.root(), new_state));
        EXPECT_EQ(prepared.root(), ws.root());
        EXPECT_EQ(prepared.staging().parent_path(), ws.root());
        const std::string name = prepared.staging().filename().string();
        ASSERT_EQ(name.size(), std::string(".snapshot-staging-").size() + 36);
        const std::string uuid = name.substr(18);
        EXPECT_EQ(uuid[8], '-');
        EXPECT_EQ(uuid[14], '4');
        EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);

        EXPECT_EQ(read_set(ws.root()), old_set);
        for (const auto& folder : workspace_folder_names()) EXPECT_TRUE(fs::is_directory(prepared.staging() / folder));
        for (const auto relative : SNAPSHOT_FILES) EXPECT_TRUE(fs::is_regular_file(prepared.staging() / relative));

        StateWorkspace::must(prepared.publish());
    }
    EXPECT_TRUE(staging_folders(ws.root()).empty());
    EXPECT_NE(read_set(ws.root()), old_set);
    EXPECT_NE(read_file(ws.root() / "registry/machines.json").find("New Name"), std::string::npos);
    EXPECT_EQ(read_file(ws.root() / "system/workspace.json"),
              StateWorkspace::must(app_state_pretty_json(new_state)) + "\n");
}

TEST(SnapshotStaging, DiscardWithoutPublishChangesNothingLive) {
    StateWorkspace ws;
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Old Name")));
    const auto old_set = read_set(ws.root());
    {
        auto prepared = StateWorkspace::must(prepare_snapshots(ws.root(), seeded_state(ws, "New Name")));
        EXPECT_EQ(staging_folders(ws.root()).size(), 1u);
    }
    EXPECT_TRUE(staging_folders(ws.root()).empty());
    EXPECT_EQ(read_set(ws.root()), old_set);
}

TEST(SnapshotStaging, FailuresLeaveNoStagingFolder) {
    StateWorkspace ws;
    const auto state = seeded_state(ws, "Name");

    const fs::path missing_root = ws.root() / "no-such-root";
    const auto no_root = prepare_snapshots(missing_root, state);
    ASSERT_FALSE(no_root.has_value());
    EXPECT_NE(no_root.error().find("(os error 2)"), std::string::npos) << no_root.error();
    EXPECT_FALSE(fs::exists(missing_root));

    // A failing rename part-way: the files before projects/ are published,
    // the rest go away with the staging folder.
    make_folders(ws.root());
    StateWorkspace::must(write_snapshot_files(ws.root(), seeded_state(ws, "Old Name")));
    const auto old_set = read_set(ws.root());
    {
        auto prepared = StateWorkspace::must(prepare_snapshots(ws.root(), seeded_state(ws, "New Name")));
        fs::remove_all(ws.root() / "projects");
        const auto published = prepared.publish();
        ASSERT_FALSE(published.has_value());
        EXPECT_NE(published.error().find("(os error 2)"), std::string::npos) << published.error();
    }
    EXPECT_TRUE(staging_folders(ws.root()).empty());
    EXPECT_NE(read_file(ws.root() / "registry/dashboards.json"), "<missing>");
    EXPECT_NE(read_file(ws.root() / "registry/machines.json"), old_set.at("registry/machines.json"));
    EXPECT_EQ(read_file(ws.root() / "system/workspace.json"), old_set.at("system/workspace.json"));
    EXPECT_EQ(read_file(ws.root() / "receipts/receipts.json"), old_set.at("receipts/receipts.json"));
}

TEST(SnapshotConcurrency, OverlappingWritersLeaveOneCompleteSet) {
    StateWorkspace ws;
    make_folders(ws.root());
    const auto first = seeded_state(ws, "First Writer");
    // A large document takes several write calls, so a torn file would show.
    const std::string big_name(256 * 1024, 'x');
    const auto second = seeded_state(ws, big_name);
    const std::string first_doc = StateWorkspace::must(app_state_pretty_json(first)) + "\n";
    const std::string second_doc = StateWorkspace::must(app_state_pretty_json(second)) + "\n";
    StateWorkspace::must(write_snapshot_files(ws.root(), first));

    constexpr int ROUNDS = 15;
    std::vector<std::string> errors[2];
    std::vector<std::string> torn;
    std::atomic<int> writers_left = 2;
    {
        std::jthread a([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                if (auto r = write_snapshot_files(ws.root(), first); !r) errors[0].push_back(r.error());
            }
            --writers_left;
        });
        std::jthread b([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                if (auto r = write_snapshot_files(ws.root(), second); !r) errors[1].push_back(r.error());
            }
            --writers_left;
        });
        // A reader alongside the writers only ever sees a whole document.
        std::jthread reader([&] {
            while (writers_left > 0) {
                auto text = test::read_text_file(ws.root() / "system/workspace.json");
                if (text && *text != first_doc && *text != second_doc) torn.push_back(text->substr(0, 64));
            }
        });
    }
    EXPECT_TRUE(errors[0].empty());
    EXPECT_TRUE(errors[1].empty());
    EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads";

    // Whole sets are serialised: every file comes from the same state.
    const auto set = read_set(ws.root());
    const bool is_first = set.at("system/workspace.json") == first_doc;
    EXPECT_TRUE(is_first || set.at("system/workspace.json") == second_doc);
    const std::string machines = set.at("registry/machines.json");
    EXPECT_NE(machines.find(is_first ? "First Writer" : big_name), std::string::npos);
}

}  // namespace snapshots_test
}  // namespace talix::workspace

namespace talix::workspace {
namespace snapshots_test {

// Holds the snapshot writer's thread until released: a set asked for a
// root that does not exist fails at its first file, and its error handler
// waits there. The handler owns what it waits on, since the writer may
// still be waking in it after the holder is gone.
class HeldWriter {
public:
    explicit HeldWriter(const fs::path& missing_root) {
        auto reached = std::make_shared<std::promise<void>>();
        auto reached_future = reached->get_future();
        write_snapshot_files_later(missing_root, AppState{},
                                   [reached, released = m_release.get_future().share()](const std::string&) {
                                       reached->set_value();
                                       released.wait();
                                   });
        reached_future.wait();
    }
    ~HeldWriter() { release(); }
    void release() {
        if (!m_released) m_release.set_value();
        m_released = true;
    }

private:
    std::promise<void> m_release;
    bool m_released = false;
};

// A set asked for later is written on the writer's thread, in full; one that
// another write or publish of the same root overtook before it ran is
// skipped, so the newer state stays on disk.
TEST(SnapshotWriteLater, WritesTheSetUnlessANewerWriteOvertookIt) {
    enum class Newer { none, written, published };
    struct Case {
        const char* name;
        Newer newer;
        const char* expected_machine;
    };
    for (const Case& c : {Case{"nothing newer", Newer::none, "Asked Later"},
                          Case{"written in place after the ask", Newer::written, "Written Since"},
                          Case{"published after the ask", Newer::published, "Written Since"}}) {
        SCOPED_TRACE(c.name);
        StateWorkspace ws;
        make_folders(ws.root());
        const auto later = seeded_state(ws, "Asked Later");
        const auto since = seeded_state(ws, "Written Since");
        std::vector<std::string> errors;
        {
            HeldWriter held(ws.root() / "missing");
            write_snapshot_files_later(ws.root(), later, [&](const std::string& e) { errors.push_back(e); });
            if (c.newer == Newer::written) StateWorkspace::must(write_snapshot_files(ws.root(), since));
            if (c.newer == Newer::published) StateWorkspace::must(StateWorkspace::must(
                prepare_snapshots(ws.root(), since)).publish());
            // Nothing is written while the writer is held.
            if (c.newer == Newer::none) EXPECT_FALSE(fs::exists(ws.root() / "system/workspace.json"));
        }
        wait_for_snapshot_writes();
        EXPECT_TRUE(errors.empty()) << errors.front();
        const auto set = read_set(ws.root());
        const auto& expected = c.newer == Newer::none ? later : since;
        EXPECT_EQ(set.at("system/workspace.json"), StateWorkspace::must(app_state_pretty_json(expected)) + "\n");
        EXPECT_NE(set.at("registry/machines.json").find(c.expected_machine), std::string::npos);
    }
}

// A set that cannot be written reports the system's error to its handler,
// and a later set of the same root is still written.
TEST(SnapshotWriteLater, AFailureReachesTheHandlerAndTheNextSetIsWritten) {
    StateWorkspace ws;
    const auto state = seeded_state(ws, "After Failure");
    std::vector<std::string> errors;
    write_snapshot_files_later(ws.root(), state, [&](const std::string& e) { errors.push_back(e); });
    wait_for_snapshot_writes();
    EXPECT_EQ(errors, std::vector<std::string>{"No such file or directory (os error 2)"});

    make_folders(ws.root());
    write_snapshot_files_later(ws.root(), state, [&](const std::string& e) { errors.push_back(e); });
    wait_for_snapshot_writes();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_NE(read_file(ws.root() / "registry/machines.json").find("After Failure"), std::string::npos);
}

}  // namespace snapshots_test
}  // namespace talix::workspace
