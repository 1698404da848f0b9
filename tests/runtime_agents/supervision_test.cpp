// Supervision of turn processes with real children: /bin/sh leaders of their
// own group with a grandchild and a SIGTERM trap, stopped on request and all
// at once at exit; the orphan check against real processes with crafted
// command lines; the change signal with many waiters; the poisoned locks.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "dispatcher/app_handle.h"
#include "process/command.h"
#include "runtime_agents/runner.h"
#include "support/temp_dir.h"
#include "support/thread_limit.h"

namespace talix::runtime_agents::runner {
namespace supervision_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_script(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
}

// The state letter and group of a live process, or none when it is gone.
std::optional<std::pair<char, pid_t>> stat_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(paren + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    return std::pair<char, pid_t>(state, group);
}

// Whether any process other than a zombie is still in the group.
bool group_alive(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = stat_of(static_cast<pid_t>(std::stol(name)));
        if (stat && stat->second == group && stat->first != 'Z') return true;
    }
    return false;
}

// Waits (bounded, as a guard against a hang) until the condition holds.
template <class F>
bool eventually(F condition) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A `sleep 600` child of this process in `group`, with SIGTERM at its default
// action. What ends it shows which signal reached the group first, however
// late the child itself gets a processor: the kernel fixes a process's exit
// signal when the first fatal signal is sent.
pid_t group_sentinel(pid_t group) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &term);
    posix_spawnattr_setpgroup(&attr, group);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char sleep_program[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_program, seconds, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    return spawned == 0 ? pid : 0;
}

// Reaps the sentinel; the signal that ended it, or none.
std::optional<int> ending_signal(pid_t sentinel) {
    int status = 0;
    if (sentinel <= 0 || ::waitpid(sentinel, &status, 0) != sentinel || !WIFSIGNALED(status)) return std::nullopt;
    return WTERMSIG(status);
}

// The exit handler's application handle; the stop uses none of it.
class QuietApp : public dispatcher::AppHandle {
public:
    void emit(std::string_view, const json::Ordered&) override {}
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows"); }
};

class TurnSupervisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("turn-supervision");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    // A leader that survives SIGTERM (its trap logs it) with a `sleep 600`
    // grandchild in its group.
    process::Child stubborn_leader(const std::string& name) {
        const fs::path script = m_dir->path() / (name + ".sh");
        write_script(script, "trap 'echo term >> \"" + (m_dir->path() / (name + ".log")).string() +
                                 "\"' TERM\nsleep 600 &\necho $! > \"" + (m_dir->path() / (name + ".grandchild")).string() +
                                 "\"\nwhile :; do sleep 1; done\n");
        auto child = process::Command(script.string())
                         .set_stdin(process::Stdio::null())
                         .set_stderr(process::Stdio::null())
                         .spawn();
        EXPECT_TRUE(child) << child.error();
        const fs::path marker = m_dir->path() / (name + ".grandchild");
        EXPECT_TRUE(eventually([&] { return !read_text(marker).empty(); }));
        return std::move(*child);
    }

    std::optional<talix::test::TempDir> m_dir;
};

TEST_F(TurnSupervisionTest, StopTurnsReturnsAtOnceAndTheWholeGroupGoes) {
    RunningTurn turn = RunningTurn::for_child(stubborn_leader("one"));
    const pid_t group = turn.process_group;
    const pid_t grandchild = std::stoi(read_text(m_dir->path() / "one.grandchild"));
    const pid_t sentinel = group_sentinel(group);
    ASSERT_TRUE(register_turn("account.42", "turn.1", turn));

    // Unknown ids and another owner's key are ignored.
    stop_turns("account.7", {"turn.1"});
    stop_turns("account.42", {"turn.unknown"});
    EXPECT_EQ(stop_mark(turn), StopMark::none);

    stop_turns("account.42", {"turn.unknown", "turn.1"});
    // The stop runs on its own thread: the leader, which ignores SIGTERM,
    // is still alive when the call has returned.
    EXPECT_EQ(stop_mark(turn), StopMark::requested);
    EXPECT_EQ(::kill(group, 0), 0);
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
    EXPECT_FALSE(stat_of(grandchild) && stat_of(grandchild)->first != 'Z');
    // The stopper reaped the leader: its status is known.
    {
        auto locked = turn.child->lock("poisoned");
        ASSERT_TRUE(locked);
        auto status = (**locked).try_wait();
        ASSERT_TRUE(status && *status);
        EXPECT_EQ((*status)->signal(), std::optional<int>(SIGKILL));
    }
    // The group got SIGTERM before SIGKILL. (The leader's trap logs it too
    // when it gets a processor within the grace, which a loaded machine
    // does not promise.)
    EXPECT_EQ(ending_signal(sentinel), std::optional<int>(SIGTERM));
    const std::string trapped = read_text(m_dir->path() / "one.log");
    EXPECT_TRUE(trapped.empty() || trapped == "term\n") << trapped;
    ASSERT_TRUE(unregister_turn("account.42", "turn.1"));
}

TEST_F(TurnSupervisionTest, TheFirstStopReasonWins) {
    RunningTurn turn = RunningTurn::for_child(stubborn_leader("mark"));
    EXPECT_EQ(mark_stop(turn, StopMark::timed_out), StopMark::timed_out);
    const RunningTurn copy = turn;
    EXPECT_EQ(mark_stop(copy, StopMark::requested), StopMark::timed_out);
    // A later stop request keeps the mark and still kills the group.
    request_stop(copy);
    EXPECT_TRUE(eventually([&] { return !group_alive(turn.process_group); }));
    EXPECT_EQ(stop_mark(turn), StopMark::timed_out);
}

TEST_F(TurnSupervisionTest, ExitStopsEveryGroupInParallelAndWaits) {
    QuietApp app;
    stop_all_for_exit(app);  // nothing registered: returns at once

    constexpr int COUNT = 5;
    const fs::path pids = m_dir->path() / "pids";
    const fs::path log = m_dir->path() / "exit.log";
    std::vector<RunningTurn> turns;
    std::string pid_list;
    for (int i = 0; i < COUNT; ++i) {
        // On SIGTERM each leader logs how many of the five leaders are alive.
        // The trap uses shell builtins only (no command substitution, no
        // `cat`): it has to finish within the fixed grace before SIGKILL,
        // and a fork and exec can take longer than that on a loaded machine.
        const fs::path script = m_dir->path() / ("exit" + std::to_string(i) + ".sh");
        write_script(script, "count() { n=0; while read p; do kill -0 $p 2>/dev/null && n=$((n+1)); done < \"" +
                                 pids.string() + "\"; echo $n >> \"" + log.string() +
                                 "\"; }\ntrap count TERM\nsleep 600 &\necho > \"" + script.string() +
                                 ".ready\"\nwhile :; do sleep 1; done\n");
        auto child = process::Command(script.string())
                         .set_stdin(process::Stdio::null())
                         .set_stderr(process::Stdio::null())
                         .spawn();
        ASSERT_TRUE(child) << child.error();
        pid_list += std::to_string(child->pid()) + "\n";
        turns.push_back(RunningTurn::for_child(std::move(*child)));
        ASSERT_TRUE(register_turn("account.42", "turn.exit." + std::to_string(i), turns.back()));
    }
    std::ofstream(pids) << pid_list;
    for (int i = 0; i < COUNT; ++i) {
        const fs::path ready = m_dir->path() / ("exit" + std::to_string(i) + ".sh.ready");
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));  // its trap is set
    }

    std::vector<pid_t> sentinels;
    for (const RunningTurn& turn : turns) sentinels.push_back(group_sentinel(turn.process_group));

    stop_all_for_exit(app);
    for (std::size_t i = 0; i < turns.size(); ++i) {
        // The leaders are reaped; the rest of each group was sent SIGKILL
        // and ends once it is next scheduled.
        EXPECT_TRUE(eventually([&] { return !group_alive(turns[i].process_group); }));
        EXPECT_EQ(stop_mark(turns[i]), StopMark::requested);
        EXPECT_EQ(ending_signal(sentinels[i]), std::optional<int>(SIGTERM)) << "group " << i << " got no SIGTERM first";
    }
    // Every leader that ran its trap saw all five still alive: the groups
    // were signalled together, not one kill after another (then each later
    // trap would count the groups already killed). Only a trap that got no
    // processor within the grace is missing from the log; that does not
    // make a sequential stop look parallel, so the log is only asked to
    // hold at least one line and no other count.
    const std::string counts = read_text(log);
    EXPECT_FALSE(counts.empty()) << "no leader ran its SIGTERM trap";
    std::istringstream lines(counts);
    int written = 0;
    for (std::string line; std::getline(lines, line); ++written) EXPECT_EQ(line, "5");
    EXPECT_LE(written, COUNT);
    // The entries stay registered; the runner removes its own.
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(unregister_turn("account.42", "turn.exit." + std::to_string(i)));
}

// With no thread to spare at exit, each group is stopped on the exit thread.
TEST_F(TurnSupervisionTest, ExitWithoutThreadsStopsTheGroupsItself) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address-space limit cannot be set under the sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto exit_without_threads = [this] {
        std::vector<RunningTurn> turns;
        for (int i = 0; i < 2; ++i) {
            turns.push_back(RunningTurn::for_child(stubborn_leader("nothread" + std::to_string(i))));
            if (!register_turn("account.42", "turn.nothread." + std::to_string(i), turns.back())) _exit(4);
        }
        if (!talix::test::forbid_new_threads()) _exit(3);
        QuietApp app;
        stop_all_for_exit(app);
        // The leaders are reaped by the stop; the sleeps they started were
        // sent SIGKILL with their group and end once each is next scheduled,
        // which a loaded machine may delay past the stop's return.
        for (const RunningTurn& turn : turns)
            if (!eventually([&] { return !group_alive(turn.process_group); })) _exit(1);
        _exit(0);
    };
    EXPECT_EXIT(exit_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TurnSupervisionTest, PoisonedLocksDegradeAsDocumented) {
    RunningTurn turn = RunningTurn::for_child(stubborn_leader("poison"));
    ASSERT_TRUE(register_turn("account.42", "turn.poison", turn));

    // A poisoned registry: stop requests do nothing.
    registry().lock("x")->poison();
    stop_turns("account.42", {"turn.poison"});
    EXPECT_EQ(stop_mark(turn), StopMark::none);
    EXPECT_FALSE(register_turn("account.42", "turn.other", turn));
    {
        auto repair = registry().lock_ignoring_poison();
        registry().clear_poison();
    }

    // A poisoned child lock: kill_group sends nothing.
    turn.child->lock("x")->poison();
    kill_group(turn.child, turn.process_group);
    EXPECT_TRUE(group_alive(turn.process_group));
    EXPECT_EQ(read_text(m_dir->path() / "poison.log"), "");
    {
        auto repair = turn.child->lock_ignoring_poison();
        turn.child->clear_poison();
    }

    // A poisoned stop mark: the mark stays, the group is still killed.
    turn.stop_mark->lock("x")->poison();
    stop_turns("account.42", {"turn.poison"});
    EXPECT_TRUE(eventually([&] { return !group_alive(turn.process_group); }));
    turn.stop_mark->clear_poison();
    EXPECT_EQ(stop_mark(turn), StopMark::none);
    ASSERT_TRUE(unregister_turn("account.42", "turn.poison"));
}

class OrphanCheckTest : public TurnSupervisionTest {
protected:
    // A script named `name` that waits with a `sleep 600` child.
    fs::path tool(const std::string& name, const std::string& body = "sleep 600 &\nwait\n") {
        const fs::path script = m_dir->path() / name;
        write_script(script, body);
        return script;
    }
};

TEST_F(OrphanCheckTest, RecognisesOnlyThisProgramsTurnCommandLines) {
    const std::string prompt = "You are Bot, running via TALIX OS on h.";
    struct Case {
        std::string label;
        std::vector<std::string> arguments;
        bool recognised;
    };
    const Case cases[] = {
        {"claude", {"/usr/bin/claude", "-p", "--output-format", "stream-json", "--append-system-prompt", prompt}, true},
        {"claude through node", {"node", "/x/claude-code/cli.js", "stream-json", "--append-system-prompt", prompt},
         false},
        {"claude script third", {"/bin/sh", "-e", "/t/claude-x", "stream-json", "--append-system-prompt", prompt},
         true},
        {"claude fourth", {"a", "b", "c", "/t/claude", "stream-json", "--append-system-prompt", prompt}, false},
        {"claude no marker", {"claude", "stream-json", "--append-system-prompt", "You are Bot."}, false},
        {"claude marker elsewhere", {"claude", "stream-json", prompt, "--append-system-prompt", "x"}, false},
        {"claude no stream-json", {"claude", "--append-system-prompt", prompt}, false},
        {"claude flag last", {"claude", "stream-json", "--append-system-prompt"}, false},
        {"codex", {"/usr/bin/codex", "exec", "--json", "-c", "developer_instructions=" + prompt, "-"}, true},
        {"codex sixth", {"node", "a", "b", "c", "d", "/x/codex.js", "--json", "-c", "developer_instructions=" + prompt},
         true},
        {"codex seventh", {"n", "a", "b", "c", "d", "e", "codex", "--json", "-c", "developer_instructions=" + prompt},
         false},
        {"codex marker before prefix", {"codex", "--json", "-c", prompt + " developer_instructions="}, false},
        {"codex other key", {"codex", "--json", "-c", "model_instructions=" + prompt}, false},
        {"codex no json", {"codex", "-c", "developer_instructions=" + prompt}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(recognised_turn_command(c.arguments), c.recognised);
    }
}

TEST_F(OrphanCheckTest, StopsALeftoverTurnGroupAndNothingElse) {
    const std::string prompt = "You are Bot, running via TALIX OS on h.";
    for (const std::string id : {"0", "1", "-5", "2147483648", "1099511627776"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(stop_orphaned_group(std::stoll(id)));
    }

    struct Case {
        std::string label;
        std::string script;
        std::vector<std::string> arguments;
    };
    const Case leftovers[] = {
        {"claude", "claude-x", {"-p", "--output-format", "stream-json", "--append-system-prompt", prompt}},
        {"codex", "codex-x", {"exec", "--json", "-c", "developer_instructions=" + prompt, "-"}},
    };
    for (const Case& c : leftovers) {
        SCOPED_TRACE(c.label);
        auto child = process::Command(tool(c.script).string()).args(c.arguments).spawn();
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(eventually([&] { return read_text("/proc/" + std::to_string(child->pid()) + "/cmdline")
                                                .find("via TALIX OS on") != std::string::npos; }));
        EXPECT_TRUE(stop_orphaned_group(child->pid()));
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal(), std::optional<int>(SIGTERM));
        EXPECT_TRUE(eventually([&] { return !group_alive(child->group()); }));
    }

    // A zombie with the turn's command line: nothing to stop.
    {
        auto zombie = process::Command(tool("claude-z", "exit 0\n").string())
                          .args({"stream-json", "--append-system-prompt", prompt})
                          .spawn();
        ASSERT_TRUE(zombie) << zombie.error();
        ASSERT_TRUE(zombie->wait_until_exited(std::nullopt));
        ASSERT_TRUE(eventually([&] { return stat_of(zombie->pid()) && stat_of(zombie->pid())->first == 'Z'; }));
        EXPECT_FALSE(stop_orphaned_group(zombie->pid()));
        EXPECT_TRUE(zombie->wait());
    }

    // A turn command line that does not lead its group, and a group leader
    // whose pid was reused by another command: both are left running.
    const fs::path inner_pid = m_dir->path() / "inner.pid";
    auto shell = process::Command("/bin/sh")
                     .args({"-c", "'" + tool("claude-y").string() +
                                      "' stream-json --append-system-prompt '" + prompt + "' & echo $! > '" +
                                      inner_pid.string() + "'; wait"})
                     .spawn();
    ASSERT_TRUE(shell) << shell.error();
    ASSERT_TRUE(eventually([&] { return !read_text(inner_pid).empty(); }));
    const pid_t inner = std::stoi(read_text(inner_pid));
    ASSERT_TRUE(eventually([&] {
        return read_text("/proc/" + std::to_string(inner) + "/cmdline").find("via TALIX OS on") != std::string::npos;
    }));
    EXPECT_FALSE(stop_orphaned_group(inner));
    EXPECT_FALSE(stop_orphaned_group(shell->pid()));
    auto other = process::Command("/bin/sleep").arg("600").spawn();
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(stop_orphaned_group(other->pid()));
    EXPECT_EQ(::kill(inner, 0), 0);
    EXPECT_EQ(::kill(other->pid(), 0), 0);
    EXPECT_TRUE(shell->kill_group());
    EXPECT_TRUE(other->kill_group());
}

TEST(TurnChangeSignal, OneNotifyWakesEveryWaiterAndTimeOutsStillEnd) {
    constexpr int WAITERS = 64;
    constexpr auto LONG_WAIT = 120s;
    std::atomic<int> ready{0};
    std::atomic<int> woken_by_change{0};
    const std::uint64_t seen = generation();
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; ++i)
        waiters.emplace_back([&] {
            ++ready;
            const auto start = std::chrono::steady_clock::now();
            wait_for_change(seen, LONG_WAIT);
            // Returned because the counter moved, not because the wait ran out.
            if (generation() != seen && std::chrono::steady_clock::now() - start < LONG_WAIT / 2) ++woken_by_change;
        });
    while (ready.load() < WAITERS) std::this_thread::sleep_for(1ms);
    notify_events();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(woken_by_change.load(), WAITERS);
    EXPECT_EQ(generation(), seen + 1);

    // A counter that already differs: at once. Nothing changes: the time-out.
    wait_for_change(seen, LONG_WAIT);
    const auto start = std::chrono::steady_clock::now();
    wait_for_change(generation(), 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(TurnChangeSignal, APoisonedCounterAnswersAtOnce) {
    const std::uint64_t before = generation();
    generation_lock().lock("x")->poison();
    EXPECT_EQ(generation(), 0u);
    notify_events();
    wait_for_change(0, 120s);  // returns at once instead of hanging
    {
        auto repair = generation_lock().lock_ignoring_poison();
        generation_lock().clear_poison();
    }
    EXPECT_EQ(generation(), before);
}

}  // namespace supervision_test
}  // namespace talix::runtime_agents::runner
