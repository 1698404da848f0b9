// The execution policy store on a real workspace database, its strict
// reader, and the governed launch with real Bubblewrap.
#include "velmarr/backends/execution_policy.h"
#include "velmarr/backends/governed_launch.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/capture.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace talix::velmarr::execution_policy {
namespace execution_policy_test {

namespace fs = std::filesystem;

constexpr std::string_view ACCOUNT = "account.42";
constexpr const char* INVALID_POLICY = "Invalid Velmarr permission policy.";
constexpr const char* NOT_ABSOLUTE = "Excluded sources must be absolute folder paths.";

class PolicyStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("velmarr-policy");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        fs::create_directories(root() / "system");
        auto connection = workspace::open_database(root());
        ASSERT_TRUE(connection.has_value()) << connection.error();
        m_db.emplace(std::move(*connection));
    }
    fs::path root() const { return m_dir->path() / "root"; }
    storage::Connection& db() { return *m_db; }
    std::string stored() {
        auto row = db().query_one("SELECT policy_json FROM velmarr_execution_policy WHERE account_ref=?1",
                                  [](const storage::Statement& s) { return s.column_text(0); }, ACCOUNT);
        return row && *row ? **row : std::string("<none>");
    }
    static VelmarrExecutionPolicy with_sources(std::size_t n) {
        VelmarrExecutionPolicy policy;
        for (std::size_t i = 0; i < n; ++i) policy.excluded_sources.push_back("/src/" + std::to_string(i));
        return policy;
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(PolicyStore, DefaultsUntilSavedAndWrittenInKeyOrder) {
    auto policy = load_with_conn(db(), ACCOUNT);
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ(*policy, VelmarrExecutionPolicy{});
    EXPECT_EQ(*dispatcher::write_text(*policy),
              R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[]})");

    VelmarrExecutionPolicy saved{false, "read-only", true, {"/srv/notes", "/srv/../x"}};
    ASSERT_TRUE(write_policy(db(), ACCOUNT, saved).has_value());
    EXPECT_EQ(stored(),
              R"({"dispatchEnabled":false,"access":"read-only","memoryTest":true,"excludedSources":["/srv/notes","/srv/../x"]})");
    EXPECT_EQ(*load_with_conn(db(), ACCOUNT), saved);
    EXPECT_EQ(*load_with_conn(db(), "account.7"), VelmarrExecutionPolicy{}) << "another account keeps its defaults";
}

TEST_F(PolicyStore, ValidationRefusesWithItsSentences) {
    struct Case {
        std::string name;
        VelmarrExecutionPolicy policy;
        std::optional<std::string> error;
    };
    auto access = [](std::string text) {
        VelmarrExecutionPolicy p;
        p.access = std::move(text);
        return p;
    };
    auto sources = [](std::vector<std::string> list) {
        VelmarrExecutionPolicy p;
        p.excluded_sources = std::move(list);
        return p;
    };
    const std::vector<Case> cases = {
        {"workspace", access("workspace"), std::nullopt},
        {"read-only", access("read-only"), std::nullopt},
        {"upper case", access("Full"), INVALID_POLICY},
        {"underscore", access("read_only"), INVALID_POLICY},
        {"64 sources", with_sources(64), std::nullopt},
        {"65 sources", with_sources(65), INVALID_POLICY},
        {"root", sources({"/"}), NOT_ABSOLUTE},
        {"relative", sources({"/ok", "notes"}), NOT_ABSOLUTE},
        {"empty", sources({""}), NOT_ABSOLUTE},
        {"parent components kept", sources({"/a/../b"}), std::nullopt},
        {"bad access before bad source", [] {
             VelmarrExecutionPolicy p;
             p.access = "all";
             p.excluded_sources = {"rel"};
             return p;
         }(), INVALID_POLICY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = stored();
        auto written = write_policy(db(), ACCOUNT, c.policy);
        if (c.error) {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error(), *c.error);
            EXPECT_EQ(stored(), before) << "a refused policy stores nothing";
        } else {
            EXPECT_TRUE(written.has_value()) << written.error();
        }
    }
}

TEST_F(PolicyStore, StrictReaderOfTheJsonForm) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"object", R"({"memoryTest":false,"access":"full","excludedSources":[],"dispatchEnabled":true})", true},
        {"array of four", R"([true,"workspace",false,["/a"]])", true},
        {"array of three", R"([true,"workspace",false])", false},
        {"array of five", R"([true,"workspace",false,[],1])", false},
        {"fifth key", R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[],"x":1})", false},
        {"missing memoryTest", R"({"dispatchEnabled":true,"access":"full","excludedSources":[]})", false},
        {"duplicate key",
         R"({"dispatchEnabled":true,"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[]})",
         false},
        {"wrong type", R"({"dispatchEnabled":1,"access":"full","memoryTest":false,"excludedSources":[]})", false},
        {"source not text", R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[1]})", false},
        {"trailing junk", R"({"dispatchEnabled":true,"access":"full","memoryTest":false,"excludedSources":[]} x)", false},
    };
    ASSERT_TRUE(schema(db()).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatcher::read_text<VelmarrExecutionPolicy>(c.text).has_value(), c.ok);
        ASSERT_TRUE(db().execute("INSERT INTO velmarr_execution_policy VALUES(?1,?2) ON CONFLICT(account_ref) DO "
                                 "UPDATE SET policy_json=excluded.policy_json",
                                 ACCOUNT, c.text)
                        .has_value());
        auto loaded = load_with_conn(db(), ACCOUNT);
        if (c.ok) {
            EXPECT_TRUE(loaded.has_value()) << loaded.error();
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), "Invalid Velmarr permission settings.");
            EXPECT_EQ(has_room_to_exclude_source(db(), ACCOUNT, "/x").error(), "Invalid Velmarr permission settings.");
        }
    }
}

TEST_F(PolicyStore, RoomCheckAndExclusionAfterImport) {
    ASSERT_TRUE(write_policy(db(), ACCOUNT, with_sources(63)).has_value());
    EXPECT_EQ(has_room_to_exclude_source(db(), ACCOUNT, "/new"), true);
    ASSERT_TRUE(exclude_source_after_import(db(), ACCOUNT, "/new").has_value());
    EXPECT_EQ(has_room_to_exclude_source(db(), ACCOUNT, "/new"), true) << "listed, even when full";
    EXPECT_EQ(has_room_to_exclude_source(db(), ACCOUNT, "/other"), false);
    const std::string full = stored();
    EXPECT_TRUE(exclude_source_after_import(db(), ACCOUNT, "/src/3").has_value());
    EXPECT_EQ(stored(), full);
    auto over = exclude_source_after_import(db(), ACCOUNT, "/other");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "exclusion limit reached");
    EXPECT_EQ(stored(), full);

    ASSERT_TRUE(write_policy(db(), ACCOUNT, VelmarrExecutionPolicy{}).has_value());
    for (const char* bad : {"relative/dir", "/"}) {
        SCOPED_TRACE(bad);
        auto refused = exclude_source_after_import(db(), ACCOUNT, bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), NOT_ABSOLUTE);
        EXPECT_TRUE(load_with_conn(db(), ACCOUNT)->excluded_sources.empty());
    }
}

TEST_F(PolicyStore, ConcurrentExclusionsAndSaveLoseNothing) {
    // Each thread has its own connection, as the import route and the
    // commands do. Without one transaction around the read and the write,
    // exclusions overwrite each other.
    ASSERT_TRUE(write_policy(db(), ACCOUNT, VelmarrExecutionPolicy{}).has_value());
    constexpr int THREADS = 4;
    constexpr int EACH = 12;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto connection = workspace::open_database(root());
            if (!connection) {
                errors[t] = connection.error();
                return;
            }
            for (int i = 0; i < EACH; ++i) {
                auto done = exclude_source_after_import(*connection, ACCOUNT, fmt::format("/t{}/s{}", t, i));
                if (!done) errors[t] = done.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");
    auto policy = load_with_conn(db(), ACCOUNT);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->excluded_sources.size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST_F(PolicyStore, GovernedLaunchFollowsThePolicy) {
    struct Case {
        std::string name;
        VelmarrExecutionPolicy policy;
        std::string runtime;
        std::optional<LaunchMode> mode;
        std::optional<std::string> error;
    };
    auto policy = [](bool dispatch, std::string access, bool memory) {
        return VelmarrExecutionPolicy{dispatch, std::move(access), memory, {}};
    };
    const std::string choose = "Choose Codex or Claude Code for these permissions.";
    const std::vector<Case> cases = {
        {"paused before anything", policy(false, "read-only", true), "grok-cli", std::nullopt,
         "Velmarr local dispatch is paused. Enable it in Velmarr Permissions."},
        {"codex read-only", policy(true, "read-only", false), "codex", LaunchMode::ReadOnly, std::nullopt},
        {"claude workspace", policy(true, "workspace", true), "claude-code", LaunchMode::Workspace, std::nullopt},
        {"claude full", policy(true, "full", false), "claude-code", LaunchMode::Full, std::nullopt},
        {"dizido full", policy(true, "full", false), "dizido", std::nullopt, std::nullopt},
        {"dizido memory test", policy(true, "full", true), "dizido", std::nullopt, choose},
        {"grok workspace", policy(true, "workspace", false), "grok-cli", std::nullopt, choose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_policy(db(), ACCOUNT, c.policy).has_value());
        auto launch = governed_launch(root(), ACCOUNT, c.runtime);
        if (c.error) {
            ASSERT_FALSE(launch.has_value());
            EXPECT_EQ(launch.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(launch.has_value()) << launch.error();
        EXPECT_EQ(launch->launch_mode, c.mode);
        EXPECT_EQ(launch->policy, c.policy);
    }
}

class Sandbox : public PolicyStore {
protected:
    GovernedLaunch memory_test(std::vector<std::string> sources) {
        return GovernedLaunch{VelmarrExecutionPolicy{true, "full", true, std::move(sources)}, LaunchMode::Full};
    }
    fs::path make_dir(const std::string& name) {
        const fs::path dir = m_dir->path() / name;
        fs::create_directories(dir);
        std::ofstream(dir / "note.md") << "secret memory";
        return dir;
    }
};

TEST_F(Sandbox, ExactArgumentsAndCarriedFolderAndEnvironment) {
    const fs::path work = make_dir("work");
    process::Command tool("/usr/bin/printf");
    tool.args({"%s", "x"}).current_dir(work.string()).env("TALIX_SESSION_ID", "s1").env_remove("HOME");

    auto same = GovernedLaunch{VelmarrExecutionPolicy{}, LaunchMode::Full}.isolate(tool, work);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->program(), "/usr/bin/printf") << "no memory test, no wrapper";

    auto wrapped = memory_test({}).isolate(tool, work);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error();
    EXPECT_EQ(wrapped->program(), "/usr/bin/bwrap");
    EXPECT_EQ(wrapped->arguments(),
              (std::vector<std::string>{"--die-with-parent", "--unshare-pid", "--bind", "/", "/", "--dev-bind", "/dev",
                                        "/dev", "--proc", "/proc", "--", "/usr/bin/printf", "%s", "x"}));
    EXPECT_EQ(wrapped->working_dir(), work.string());
    EXPECT_EQ(wrapped->env_edits(), tool.env_edits());
}

TEST_F(Sandbox, ExcludedSourceIsEmptyInsideAndTheWorkspaceIsRefused) {
    const fs::path work = make_dir("work");
    const fs::path notes = make_dir("notes");
    const fs::path link = m_dir->path() / "notes-link";
    fs::create_directory_symlink(notes, link);

    auto launch = memory_test({(m_dir->path() / "gone").string(), link.string()});
    process::Command list("/bin/sh");
    list.args({"-c", "ls -A \"$1\"; printf 'session=%s home=%s\\n' \"$TALIX_SESSION_ID\" \"${HOME-unset}\"", "sh",
               notes.string()});
    list.current_dir(work.string()).env("TALIX_SESSION_ID", "s1").env_remove("HOME");
    auto wrapped = launch.isolate(list, work);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error();
    const auto& args = wrapped->arguments();
    ASSERT_GE(args.size(), 12u);
    EXPECT_EQ(args[10], "--tmpfs");
    EXPECT_EQ(args[11], fs::canonical(notes).string()) << "the missing source is skipped; the link resolved";

    process::CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto ran = process::run_captured(wrapped->set_stdin(process::Stdio::null()), limits);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
    EXPECT_EQ(ran->stdout_bytes, "session=s1 home=unset\n") << "the folder is empty inside";
    EXPECT_TRUE(fs::exists(notes / "note.md")) << "and untouched outside";

    struct Refused {
        std::string name;
        fs::path source;
        fs::path workspace;
    };
    const fs::path work_link = m_dir->path() / "work-link";
    fs::create_directory_symlink(work, work_link);
    for (const Refused& r : std::vector<Refused>{{"the workspace", work, work},
                                                 {"its parent", m_dir->path(), work},
                                                 {"via a link to the workspace", work_link, work},
                                                 {"parent of a linked workspace", m_dir->path(), work_link}}) {
        SCOPED_TRACE(r.name);
        auto refused = memory_test({r.source.string()}).isolate(list, r.workspace);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "The TALIX workspace cannot be excluded.");
    }
    const fs::path inside = make_dir("work/private");
    EXPECT_TRUE(memory_test({inside.string()}).isolate(list, work).has_value()) << "a folder inside may be hidden";
}

}  // namespace execution_policy_test
}  // namespace talix::velmarr::execution_policy
