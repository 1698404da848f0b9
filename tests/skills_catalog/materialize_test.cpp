// Installation of approved skills into a tool's skill folder under a
// temporary HOME: the copy and its record, conflicts that keep the user's
// edits, links, edits made during the swap, the per-skill lock against other
// processes and threads, a process killed inside the swap, and removal.
#include "skills_catalog/materialize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/failpoint.h"
#include "install_fixture.h"
#include "skills_catalog/content.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/review.h"
#include "support/child_process.h"

namespace talix::skills_catalog {
namespace materialize_test {

using install_fixture::read_text;
using install_fixture::write_text;
using json::Value;
namespace fs = std::filesystem;
using install_fixture::OWNER;

// The step hook the installation calls in this test build.
std::function<void(std::string_view)> g_step;
void materialize_test_hook(std::string_view name) {
    if (g_step) g_step(name);
}

// Waits (bounded) until another thread or process waits on a flock of `file`.
bool lock_has_waiter(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (int i = 0; i < 3000; ++i) {
        const std::string locks = install_fixture::read_text("/proc/locks");
        std::size_t at = 0;
        while ((at = locks.find("-> FLOCK", at)) != std::string::npos) {
            const auto end = locks.find('\n', at);
            if (locks.substr(at, end - at).find(inode) != std::string::npos) return true;
            at = end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Materialize : public install_fixture::InstallDb {
protected:
    void SetUp() override {
        InstallDb::SetUp();
        materialize::set_materialize_failpoint_hook(&materialize_test_hook);
    }
    void TearDown() override { g_step = nullptr; }
    std::int64_t receipts(const std::string& kind) {
        return count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE kind='" + kind + "'");
    }
};

TEST_F(Materialize, DiscoveryKnowsFiveRuntimes) {
    struct Case {
        const char* runtime;
        std::optional<fs::path> root;
        const char* error;
    };
    const Case cases[] = {
        {"claude", m_home / ".claude/skills", nullptr}, {"codex", m_home / ".agents/skills", nullptr},
        {"grok", std::nullopt, nullptr},               {"cursor", std::nullopt, nullptr},
        {"dizido", std::nullopt, nullptr},             {"Claude", std::nullopt, "unsupported_runtime"},
        {"", std::nullopt, "unsupported_runtime"},     {"gemini", std::nullopt, "unsupported_runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime);
        auto target = materialize::RuntimeTarget::discover(c.runtime);
        if (c.error) {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error(), c.error);
            continue;
        }
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->machine, "machine-this-computer");
        EXPECT_EQ(target->root, c.root);
    }
}

TEST_F(Materialize, InstallsRecordsAndReinstallsAFreshCopy) {
    const auto digest = publish("deploy");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto report = install("deploy");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(*report, (Value{{"status", "installed"},
                                  {"digest", digest},
                                  {"path", (claude_root() / "deploy").string()}}));
    }
    EXPECT_EQ(read_text(claude_root() / "deploy/scripts/run.sh"), "echo run\n");
    EXPECT_EQ(text("SELECT installed_digest||'|'||state FROM skill_installations"), digest + "|installed");
    EXPECT_EQ(text("SELECT GROUP_CONCAT(detail) FROM skills_catalog_receipts WHERE kind='install'"), "claude,claude");
    EXPECT_TRUE(entries(".talix-stage-").empty());
    EXPECT_TRUE(entries(".talix-previous-").empty());
    EXPECT_TRUE(entries(".talix-install-").empty()) << "the lock file outlived the install";

    // Removal of the untouched copy deletes folder, row, and says who did it.
    auto removed = materialize::rollback(db(), OWNER, "deploy", claude(), "agent:local-cli");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, (Value{{"state", "removed"}}));
    EXPECT_FALSE(fs::exists(claude_root() / "deploy"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_installations"), 0);
    EXPECT_EQ(text("SELECT actor||'|'||digest||'|'||detail FROM skills_catalog_receipts WHERE kind='rollback'"),
              "agent:local-cli|" + digest + "|claude");
    auto again = materialize::rollback(db(), OWNER, "deploy", claude(), "owner");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Value{{"state", "not_installed"}}));
}

TEST_F(Materialize, AnEditedCopyIsAConflictWithItsThreeWayText) {
    const std::string long_text(10000, 'x');
    publish("notes", {{"SKILL.md", "# Notes\n"}, {"long.md", "base\n"}});
    ASSERT_TRUE(install("notes"));
    write_text(claude_root() / "notes/long.md", long_text);

    auto report = install("notes");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->at("status"), "conflict");
    EXPECT_EQ(report->at("unmanagedFiles"), false);
    EXPECT_EQ(report->at("observed").size(), 2u);
    EXPECT_EQ(report->at("expected").size(), 2u);
    ASSERT_EQ(report->at("threeWay").size(), 1u) << report->dump();
    const auto& entry = report->at("threeWay")[0];
    EXPECT_EQ(entry.at("path"), "long.md");
    EXPECT_EQ(entry.at("base"), "base\n");
    EXPECT_EQ(entry.at("current"), long_text.substr(0, 8192));
    EXPECT_EQ(entry.at("incoming"), "base\n");
    EXPECT_EQ(entry.at("previewTruncatedAtChars"), 8192);
    EXPECT_EQ(read_text(claude_root() / "notes/long.md"), long_text) << "the user's edit is kept";
    EXPECT_EQ(text("SELECT state FROM skill_installations"), "conflict");
    EXPECT_EQ(receipts("install.conflict"), 1);

    // Removal refuses the edited copy as well and changes nothing.
    auto removal = materialize::rollback(db(), OWNER, "notes", claude(), "owner");
    ASSERT_TRUE(removal) << removal.error();
    EXPECT_EQ(removal->at("state"), "conflict");
    EXPECT_EQ(removal->at("observed").size(), 2u);
    EXPECT_TRUE(fs::exists(claude_root() / "notes/long.md"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_installations"), 1);
}

TEST_F(Materialize, UnmanagedContentAndForeignFoldersAreNeverOverwritten) {
    publish("tidy");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool unmanaged;
    };
    const Case cases[] = {
        {"added file", [](const fs::path& p) { write_text(p / "scripts/mine.txt", "mine"); }, true},
        {"added link", [](const fs::path& p) { fs::create_symlink("SKILL.md", p / "alias"); }, true},
        {"file became folder",
         [](const fs::path& p) {
             fs::remove(p / "scripts/run.sh");
             fs::create_directories(p / "scripts/run.sh");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(claude_root() / "tidy");
        ASSERT_TRUE(install("tidy"));
        c.change(claude_root() / "tidy");
        const auto before = materialize::directory_digest(claude_root() / "tidy");
        auto report = install("tidy");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->at("status"), "conflict");
        EXPECT_EQ(report->at("unmanagedFiles"), c.unmanaged);
        EXPECT_EQ(materialize::directory_digest(claude_root() / "tidy"), before);
    }
    const auto last = install("tidy");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->at("observed").at(1), (Value{{"path", "scripts/run.sh"}, {"reason", "non_regular_file"}}));

    // An empty folder the user added is no conflict.
    fs::remove_all(claude_root() / "tidy");
    ASSERT_TRUE(install("tidy"));
    fs::create_directories(claude_root() / "tidy/empty");
    EXPECT_EQ(install("tidy")->at("status"), "installed");

    // A folder the catalog never installed, without a row: no row is written.
    publish("foreign");
    fs::create_directories(claude_root() / "foreign");
    auto empty = install("foreign");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->at("status"), "conflict");
    EXPECT_EQ(empty->at("unmanagedFiles"), false);
    EXPECT_TRUE(empty->at("observed").empty());
    write_text(claude_root() / "foreign/README", "mine");
    EXPECT_EQ(install("foreign")->at("unmanagedFiles"), true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_installations WHERE skill_id='foreign'"), 0);
}

TEST_F(Materialize, LinksAreRefusedAtTheRootTheTargetAndARecordedParent) {
    publish("linked");
    // A recorded file's parent folder replaced by a link.
    ASSERT_TRUE(install("linked"));
    fs::create_directories(m_home / "elsewhere");
    fs::remove_all(claude_root() / "linked/scripts");
    fs::create_directory_symlink(m_home / "elsewhere", claude_root() / "linked/scripts");
    auto file_link = install("linked");
    ASSERT_FALSE(file_link);
    EXPECT_EQ(file_link.error(), "install_symlink_file");

    // The target folder itself a link.
    fs::remove_all(claude_root() / "linked");
    fs::create_directory_symlink(m_home / "elsewhere", claude_root() / "linked");
    auto target_link = install("linked");
    ASSERT_FALSE(target_link);
    EXPECT_EQ(target_link.error(), "install_symlink_target");

    // The home folder reached through a link: installation and removal alike.
    fs::create_directory_symlink(m_home, m_dir->path() / "home-link");
    m_env.set("HOME", (m_dir->path() / "home-link").string());
    auto root_link = install("linked");
    ASSERT_FALSE(root_link);
    EXPECT_EQ(root_link.error(), "install_symlink_root");
    auto removal = materialize::rollback(db(), OWNER, "linked", claude(), "owner");
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error(), "install_symlink_root");
    EXPECT_EQ(fs::read_symlink(claude_root() / "linked"), m_home / "elsewhere");
}

TEST_F(Materialize, EditsDuringTheInstallAreKept) {
    publish("racy");
    ASSERT_TRUE(install("racy"));

    // Edited after staging, before the swap: nothing swapped, stage removed.
    g_step = [&](std::string_view name) {
        if (name == "skills_catalog.install_staged") write_text(claude_root() / "racy/SKILL.md", "# mine\n");
    };
    auto before_swap = install("racy");
    ASSERT_TRUE(before_swap) << before_swap.error();
    EXPECT_EQ(*before_swap, (Value{{"status", "conflict"}, {"reason", "local files changed during install"}}));
    EXPECT_EQ(read_text(claude_root() / "racy/SKILL.md"), "# mine\n");
    EXPECT_TRUE(entries(".talix-stage-").empty());

    // Edited in the old copy while it is moved aside: the old copy is kept
    // and named; the new copy is in place.
    write_text(claude_root() / "racy/SKILL.md", "# Skill\n");
    g_step = [&](std::string_view name) {
        if (name != "skills_catalog.install_moved_aside") return;
        for (const auto& e : fs::directory_iterator(claude_root())) {
            if (e.path().filename().string().starts_with(".talix-previous-")) write_text(e.path() / "SKILL.md", "# late edit\n");
        }
    };
    auto during_swap = install("racy");
    ASSERT_TRUE(during_swap) << during_swap.error();
    ASSERT_EQ(during_swap->at("status"), "conflict") << during_swap->dump();
    const fs::path preserved = during_swap->at("preservedPath").get<std::string>();
    EXPECT_TRUE(preserved.filename().string().starts_with(".talix-previous-"));
    EXPECT_EQ(read_text(preserved / "SKILL.md"), "# late edit\n");
    EXPECT_EQ(read_text(claude_root() / "racy/SKILL.md"), "# Skill\n");
}

TEST_F(Materialize, TheLockIsHeldAgainstTheFlockProgramAndOtherThreads) {
    publish("locked");
    fs::create_directories(claude_root());
    const fs::path lock_file = claude_root() / ".talix-install-locked.lock";
    auto in = test::Pipe::create();
    auto out = test::Pipe::create();
    ASSERT_TRUE(in && out);
    test::SpawnOptions options;
    options.argv = {"flock", lock_file.string(), "sh", "-c", "echo held; exec cat >/dev/null"};
    options.stdin_fd = in->read;
    options.stdout_fd = out->write;
    auto holder = test::ChildProcess::spawn(options);
    ASSERT_TRUE(holder) << holder.error();
    in->close_read();
    out->close_write();
    ASSERT_TRUE(test::wait_readable(out->read, std::chrono::seconds(30), "the flock program"));

    auto other = open_connection();
    ASSERT_TRUE(other);
    auto pending = std::async(std::launch::async, [&] {
        return materialize::materialize(*other, OWNER, "locked", claude());
    });
    ASSERT_TRUE(lock_has_waiter(lock_file));
    EXPECT_FALSE(fs::exists(claude_root() / "locked")) << "installed while another process held the lock";
    in->close_write();
    auto report = pending.get();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->at("status"), "installed");

    // A lock held by this thread keeps another thread of the process out.
    auto held = materialize::install_lock(claude_root(), "locked");
    ASSERT_TRUE(held) << held.error();
    auto second = std::async(std::launch::async, [&] { return materialize::install_lock(claude_root(), "locked"); });
    ASSERT_TRUE(lock_has_waiter(lock_file));
    held->release();
    EXPECT_TRUE(second.get());

    // Two threads installing one skill run one after the other.
    std::vector<std::future<Result<Value>>> both;
    for (int i = 0; i < 2; ++i) {
        both.push_back(std::async(std::launch::async, [&] {
            auto db = open_connection();
            if (!db) return Result<Value>(fail(db.error()));
            return materialize::materialize(*db, OWNER, "locked", claude());
        }));
    }
    for (auto& f : both) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->at("status"), "installed");
    }
    EXPECT_TRUE(entries(".talix-previous-").empty());
    EXPECT_TRUE(entries(".talix-stage-").empty());
    EXPECT_EQ(receipts("install"), 3);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Regression: installed skills were 0755 folders with 0644 files, so another
// local user read a skill holding its owner's credentials. What the install
// creates is owner-only; a folder the user already had keeps its mode.
TEST_F(Materialize, InstalledSkillsAreOwnerOnlyAndFoldersThereBeforeKeepTheirModes) {
    ASSERT_EQ(::geteuid(), 0u) << "reading as another user needs root";
    publish("private", {{"SKILL.md", "# Private\nkey: sk-proj-AbCdEfGh12345678IjKl\n"}, {"scripts/run.sh", "echo\n"}});
    // Another user can walk down to the home, as on a usual system.
    ASSERT_EQ(::chmod(m_dir->path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_home.c_str(), 0755), 0);
    const fs::path agents = m_home / ".agents";
    fs::create_directory(agents);
    ASSERT_EQ(::chmod(agents.c_str(), 0751), 0);

    auto codex = materialize::RuntimeTarget::discover("codex");
    ASSERT_TRUE(codex) << codex.error();
    for (const auto& target : {claude(), *codex}) {
        SCOPED_TRACE(target.runtime);
        auto report = materialize::materialize(db(), OWNER, "private", target);
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->at("status"), "installed");
        const fs::path root = *target.root;
        struct Case {
            fs::path path;
            mode_t mode;
        };
        const Case cases[] = {
            {root.parent_path(), target.runtime == "codex" ? mode_t{0751} : mode_t{0700}},
            {root, 0700},
            {root / "private", 0700},
            {root / "private/scripts", 0700},
            {root / "private/SKILL.md", 0600},
            {root / "private/scripts/run.sh", 0600},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path.string());
            EXPECT_EQ(mode_of(c.path), c.mode);
        }
        auto other = test::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                                        (root / "private/SKILL.md").string()});
        ASSERT_TRUE(other) << other.error();
        EXPECT_NE(other->exit_code, 0);
        EXPECT_EQ(other->output.find("sk-proj-"), std::string::npos) << other->output;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".talix-install-")) << entry.path();
        }
    }
}

// A process killed inside the swap leaves one copy whole: the old one under
// its previous-folder name, or the new one in place.
TEST_F(Materialize, AKillInsideTheSwapLeavesACopyWhole) {
    publish("whole", {{"SKILL.md", "# v1\n"}});
    ASSERT_TRUE(install("whole"));
    const auto old_digest = *materialize::directory_digest(claude_root() / "whole");
    ASSERT_TRUE(submit_skill(db(), OWNER, catalog_fixture::skill("whole", {{"SKILL.md", "# v2\n"}}, "1.1.0"),
                             "agent-1", true));
    const auto kill_at = [&](const char* step) {
        const pid_t child = fork();
        if (child == 0) {
            setenv(failpoint::ENVIRONMENT_VARIABLE, failpoint::setting_text(step, failpoint::Action::exit).c_str(), 1);
            auto db = open_connection();
            if (db) (void)materialize::materialize(*db, OWNER, "whole", claude());
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == failpoint::EXIT_CODE) << status;
    };

    kill_at("skills_catalog.install_moved_aside");
    EXPECT_FALSE(fs::exists(claude_root() / "whole"));
    const auto previous = entries(".talix-previous-");
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_EQ(materialize::directory_digest(claude_root() / previous[0]), old_digest);
    // The next installation finds no target and installs afresh.
    auto fresh = install("whole");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->at("status"), "installed");

    fs::remove_all(claude_root() / previous[0]);
    const auto v2_digest = *materialize::directory_digest(claude_root() / "whole");
    ASSERT_TRUE(submit_skill(db(), OWNER, catalog_fixture::skill("whole", {{"SKILL.md", "# v3\n"}}, "1.2.0"),
                             "agent-1", true));
    kill_at("skills_catalog.install_swapped");
    EXPECT_EQ(read_text(claude_root() / "whole/SKILL.md"), "# v3\n");
    const auto kept = entries(".talix-previous-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(materialize::directory_digest(claude_root() / kept[0]), v2_digest);
}

TEST_F(Materialize, RuntimesWithoutAFolderAndIncompatibleVersions) {
    fs::create_directories(m_home / "bin/cursor");
    write_text(m_home / "bin/grok", "#!/bin/sh\n");
    m_env.set("PATH", (m_home / "bin").string() + ":/nonexistent");
    struct Case {
        const char* runtime;
        bool detected;
    };
    for (const Case c : {Case{"grok", true}, Case{"cursor", false}, Case{"dizido", false}}) {
        SCOPED_TRACE(c.runtime);
        // Not even a stored skill: the answer needs none.
        auto report = materialize::materialize(db(), OWNER, "absent", *materialize::RuntimeTarget::discover(c.runtime));
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(*report, (Value{{"status", "mcp_only"},
                                  {"runtime", c.runtime},
                                  {"runtimeDetected", c.detected},
                                  {"reason", "native skill root and parser are unverified"}}));
    }
    m_env.unset("PATH");
    EXPECT_EQ(materialize::materialize(db(), OWNER, "absent", *materialize::RuntimeTarget::discover("grok"))
                  ->at("runtimeDetected"),
              false);

    auto only_codex = catalog_fixture::skill("codexy");
    only_codex.manifest.target_runtimes = {"codex"};
    ASSERT_TRUE(submit_skill(db(), OWNER, only_codex, "agent-1", true));
    EXPECT_EQ(*install("codexy"), (Value{{"status", "incompatible"}, {"runtime", "claude"}}));
    EXPECT_FALSE(fs::exists(claude_root() / ".talix-install-codexy.lock"));

    for (const char* id : {"a/b", ".x"}) {
        SCOPED_TRACE(id);
        fs::remove_all(claude_root());
        auto refused = install(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid_skill_id");
        EXPECT_FALSE(fs::exists(claude_root()));
    }
}

TEST_F(Materialize, SensitiveSkillsAreWithheldEverywhere) {
    publish("secret");
    ASSERT_TRUE(set_sensitive(db(), OWNER, "secret", true, "owner"));
    for (const char* runtime : {"claude", "codex", "grok", "cursor", "dizido"}) {
        SCOPED_TRACE(runtime);
        auto report = materialize::materialize(db(), OWNER, "secret", *materialize::RuntimeTarget::discover(runtime));
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->at("status"), "withheld_sensitive");
        EXPECT_EQ(report->at("reason"), "marked sensitive; never installed for agents");
    }
    EXPECT_EQ(receipts("materialize.withheld"), 5);
    EXPECT_FALSE(fs::exists(claude_root() / "secret"));
}

// A mark that lands while an installation runs must not leave the marked
// skill installed, whichever of the two gets the lock first.
TEST_F(Materialize, AMarkRacingAnInstallNeverLeavesTheSkillInstalled) {
    publish("racing");
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(set_sensitive(db(), OWNER, "racing", false, "owner"));
        auto installer_db = open_connection();
        auto marker_db = open_connection();
        ASSERT_TRUE(installer_db && marker_db);
        std::promise<void> go;
        auto start = go.get_future().share();
        auto installing = std::async(std::launch::async, [&] {
            start.wait();
            return materialize::materialize(*installer_db, OWNER, "racing", claude());
        });
        auto marking = std::async(std::launch::async, [&] {
            start.wait();
            return set_sensitive(*marker_db, OWNER, "racing", true, "owner");
        });
        go.set_value();
        auto installed = installing.get();
        auto marked = marking.get();
        ASSERT_TRUE(marked) << marked.error();
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_FALSE(fs::exists(claude_root() / "racing")) << installed->dump() << marked->dump();
        EXPECT_EQ(count("SELECT COUNT(*) FROM skill_installations"), 0);
    }
}

// The same for a withdrawal: its removal may read the rows before the
// racing install records its copy.
TEST_F(Materialize, AWithdrawalRacingAnInstallNeverLeavesACopy) {
    const auto digest = publish("withdrawn");
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        const auto revision = count("SELECT revision FROM skill_packages WHERE skill_id='withdrawn'");
        if (round > 0) ASSERT_TRUE(activate(db(), OWNER, "withdrawn", digest, revision));
        const auto current = count("SELECT revision FROM skill_packages WHERE skill_id='withdrawn'");
        auto installer_db = open_connection();
        auto revoker_db = open_connection();
        ASSERT_TRUE(installer_db && revoker_db);
        std::promise<void> go;
        auto start = go.get_future().share();
        auto installing = std::async(std::launch::async, [&] {
            start.wait();
            return materialize::materialize(*installer_db, OWNER, "withdrawn", claude());
        });
        auto revoking = std::async(std::launch::async, [&] {
            start.wait();
            return withdraw(*revoker_db, OWNER, "withdrawn", current, "owner");
        });
        go.set_value();
        auto installed = installing.get();
        auto revoked = revoking.get();
        ASSERT_TRUE(revoked) << revoked.error();
        EXPECT_FALSE(fs::exists(claude_root() / "withdrawn")) << (installed ? installed->dump() : installed.error());
        EXPECT_EQ(count("SELECT COUNT(*) FROM skill_installations"), 0);
    }
}

TEST_F(Materialize, ConnectedRuntimesFollowActivePublisherKeys) {
    publish("shared");
    auto none = materialize_connected(db(), OWNER, "shared");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, Value::array());

    add_key("vault.agent.key.old", "revoked");
    ASSERT_TRUE(db().execute("INSERT INTO skill_local_publishers VALUES (?1,'vault.agent.key.old','codex',"
                             "'machine-this-computer','2026-01-01T00:00:00Z')",
                             OWNER));
    EXPECT_EQ(*materialize_connected(db(), OWNER, "shared"), Value::array());

    for (const auto& [key, runtime] : {std::pair{"vault.agent.key.a", "claude"}, std::pair{"vault.agent.key.b", "grok"},
                                       std::pair{"vault.agent.key.c", "gemini"}}) {
        add_key(key);
        ASSERT_TRUE(db().execute("INSERT INTO skill_local_publishers VALUES (?1,?2,?3,'machine-this-computer',"
                                 "'2026-01-01T00:00:00Z')",
                                 OWNER, key, runtime));
    }
    auto report = materialize_connected(db(), OWNER, "shared");
    ASSERT_TRUE(report) << report.error();
    std::map<std::string, Value> by_runtime;
    for (const auto& element : *report) by_runtime[element.at("runtime")] = element.at("outcome");
    ASSERT_EQ(by_runtime.size(), 3u) << report->dump();
    EXPECT_EQ(by_runtime["claude"].at("status"), "installed");
    EXPECT_EQ(by_runtime["grok"].at("status"), "mcp_only");
    EXPECT_EQ(by_runtime["gemini"], (Value{{"error", "unsupported_runtime"}, {"status", "error"}}));
}

TEST_F(Materialize, FolderDigestsDescribeTheWholeTree) {
    const fs::path a = m_home / "a";
    const fs::path b = m_home / "b";
    // The same tree written in opposite orders.
    write_text(a / "x.md", "x");
    write_text(a / "sub/y.md", "y");
    write_text(b / "sub/y.md", "y");
    write_text(b / "x.md", "x");
    const auto digest_a = materialize::directory_digest(a);
    ASSERT_TRUE(digest_a) << digest_a.error();
    EXPECT_EQ(digest_a, materialize::directory_digest(b));
    EXPECT_EQ(materialize::directory_digest(m_home / "missing"), sha("[]"));
    EXPECT_EQ(*digest_a, sha(R"([["sub","dir"],["sub/y.md",")" + sha("y") + R"("],["x.md",")" + sha("x") + "\"]]"));

    fs::create_directories(b / "empty");
    EXPECT_NE(materialize::directory_digest(b), digest_a);
    fs::remove(b / "empty");
    write_text(m_home / "outside.md", "x");
    fs::remove(b / "x.md");
    fs::create_symlink(m_home / "outside.md", b / "x.md");
    EXPECT_NE(materialize::directory_digest(b), digest_a);
}

}  // namespace materialize_test
}  // namespace talix::skills_catalog
