// Closing the window and starting again, through the real program as a
// user starts it: every close ends the process within the exit deadline and
// every next start shows a window; a close while a local network scan names
// its hosts (the resolver never answers) takes the window off the screen and
// a start made during that exit waits for it and then opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/private_name_files.h"
#include "e2e/window_test.h"
#include "e2e/x11_focus.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/veth_network.h"

namespace talix::e2e {
namespace clean_exit_test {

using namespace std::chrono_literals;

const std::string PRODUCT_TITLE = "TALIX OS";
// The program's exit deadline (10 s) with room for a loaded machine.
constexpr auto EXIT_WAIT = 40s;
constexpr auto START_WAIT = 120s;
constexpr std::string_view EXIT_CUT_SHORT = "did not finish exiting in time";

std::string binary() { return talix::test::in_build_tree(TALIX_OS_BINARY); }

// The program started directly (no --automation, no driver), its output in
// a log of the harness's tree.
Result<talix::test::ChildProcess> launch(const DriverHarness& harness) {
    const std::string log_path = (harness.root() / "program.log").string();
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return fail("could not open " + log_path);
    talix::test::SpawnOptions spawn;
    spawn.argv = {binary()};
    spawn.env = harness.environment();
    spawn.stdout_fd = log;
    spawn.stderr_fd = log;
    auto child = talix::test::ChildProcess::spawn(spawn);
    ::close(log);
    return child;
}

std::string program_log(const DriverHarness& harness) {
    auto text = talix::test::read_text_file(harness.root() / "program.log");
    return text ? text->substr(text->size() > 4000 ? text->size() - 4000 : 0) : "(no log)";
}

// Whether `pid` still runs (an ended child its parent has not reaped yet
// does not).
bool alive(pid_t pid) {
    auto stat = talix::test::read_text_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return false;
    const auto end = stat->rfind(')');
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] != 'Z';
}

// Until `pid` owns the application's name and its window is on the screen.
Result<void> wait_until_shown(const DriverHarness& harness, FocusProbe& probe, pid_t pid,
                              std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto owner = TRY(harness.bus_name_owner(std::string(APPLICATION_ID)));
        if (owner == pid && TRY(probe.shows_top_level(PRODUCT_TITLE))) return {};
        std::this_thread::sleep_for(100ms);
    }
    return fail(fmt::format("process {} showed no window within {} s", pid, wait.count()));
}

// The regression: now and then a closed window left the process running
// without a window, and the next start handed over to it and showed nothing.
TEST(CleanExitTest, EveryCloseEndsTheProgramAndTheNextStartShowsAWindow) {
    auto harness = DriverHarness::start({.keyring = true, .workspace_root = true});
    ASSERT_TRUE(harness) << harness.error();
    auto probe = FocusProbe::open((*harness)->display_name());
    ASSERT_TRUE(probe) << probe.error();
    int rounds = 25;
    if (const char* asked = std::getenv("TALIX_CLEAN_EXIT_ROUNDS")) rounds = std::max(1, std::atoi(asked));
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {} of {}", round, rounds));
        auto program = launch(**harness);
        ASSERT_TRUE(program) << program.error();
        auto shown = wait_until_shown(**harness, **probe, program->pid(), START_WAIT);
        ASSERT_TRUE(shown) << shown.error() << "\nlog: " << program_log(**harness);
        auto closed = (*probe)->request_close(PRODUCT_TITLE);
        ASSERT_TRUE(closed) << closed.error();
        ASSERT_TRUE(*closed);
        auto status = program->wait_exit(EXIT_WAIT);
        ASSERT_TRUE(status) << status.error() << "\nlog: " << program_log(**harness);
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << talix::test::describe_wait_status(*status) << "\nlog: " << program_log(**harness);
    }
    // For a person running many rounds: how many exits the deadline ended
    // (each one an exit that would have hung).
    const std::string log = talix::test::read_text_file((*harness)->root() / "program.log").value_or("");
    std::size_t cut = 0;
    for (auto at = log.find(EXIT_CUT_SHORT); at != std::string::npos; at = log.find(EXIT_CUT_SHORT, at + 1)) ++cut;
    std::printf("[ %d rounds; exits ended by the deadline: %zu ]\n", rounds, cut);
}

// A scan whose naming waits on a resolver that never answers: the test's
// own /etc/hosts and /etc/resolv.conf (a mount namespace of the test
// thread's), a UDP port 53 on loopback that reads nothing, and the veth
// network of two hosts that answer.
class ExitDuringNamingTest : public WindowTest {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-exit-naming");
        ASSERT_TRUE(dir) << dir.error();
        m_files.emplace(std::move(*dir));
        const auto names = use_private_name_files(m_files->path(), "127.0.0.1 localhost\n",
                                                  "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
        ASSERT_TRUE(names) << names.error();

        HarnessOptions options;
        options.keyring = true;
        options.workspace_root = true;
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_network = TRY(talix::test::VethNetwork::build_here({"10.77.0.20", "10.77.0.30"}));
            TRY(m_network->listen("10.77.0.20", 22));
            TRY(m_network->listen("10.77.0.30", 80));
            if (!talix::test::VethNetwork::is_sealed()) return fail("the scan could leave its namespace");
            m_silent_resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (m_silent_resolver < 0 ||
                ::bind(m_silent_resolver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return fail("could not bind the silent resolver");
            return std::vector<std::pair<std::string, std::string>>{};
        };
        auto started = start_harness(std::move(options));
        ASSERT_TRUE(started) << started.error();
        const auto ssh = m_harness->root() / "home" / ".ssh";
        std::filesystem::create_directories(ssh);
        // Names without an answer: each lookup waits on the resolver.
        std::ofstream(ssh / "config") << "Host nas\nHost backup\nHost printer\n";
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }
    void TearDown() override {
        if (m_second && m_second->running()) {
            ::kill(m_second->pid(), SIGTERM);
            (void)m_second->wait_exit(EXIT_WAIT);
        }
        WindowTest::TearDown();
        m_network.reset();
        if (m_silent_resolver >= 0) ::close(m_silent_resolver);
    }

    std::optional<talix::test::TempDir> m_files;
    std::unique_ptr<talix::test::VethNetwork> m_network;
    int m_silent_resolver = -1;
    std::optional<talix::test::ChildProcess> m_second;
};

// The regression: the window stayed on screen, unchanged, while the exit
// waited about 11 s for the lookups, and a start in that time exited rc 1
// ("Failed to register … NoReply") without a window.
TEST_F(ExitDuringNamingTest, TheWindowGoesAtOnceAndAStartDuringTheExitOpensOnceItEnds) {
    ASSERT_TRUE(click("#nav-machines"));
    ASSERT_TRUE(click(".network-scan button:not([disabled])"));
    // Every host probed: what is left is the naming.
    auto naming = wait_until("the host scan's end", [&]() -> Result<bool> {
        const auto shown = TRY(texts(".scan-progress-text"));
        const auto results = TRY(texts(".scan-result"));
        return shown.size() == 1 && shown[0].starts_with("Scanned 253 of 253") && results.empty();
    });
    ASSERT_TRUE(naming) << failure(naming.error());
    const auto first = m_harness->programs_under_driver(binary());
    ASSERT_EQ(first.size(), 1u);

    auto probe = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(probe) << probe.error();
    auto closed = (*probe)->request_close(PRODUCT_TITLE);
    ASSERT_TRUE(closed) << closed.error();
    ASSERT_TRUE(*closed);
    // A start while the first is on its way out.
    auto second = launch(*m_harness);
    ASSERT_TRUE(second) << second.error();
    m_second.emplace(std::move(*second));

    auto hidden = wait_until("the first window off the screen", [&]() -> Result<bool> {
        if (TRY((*probe)->shows_top_level(PRODUCT_TITLE))) {
            // The second's window may already be up once the first has gone.
            return !alive(first.front());
        }
        return true;
    });
    ASSERT_TRUE(hidden) << hidden.error();
    auto gone = wait_until("the first process's end", [&]() -> Result<bool> { return !alive(first.front()); },
                           std::chrono::duration_cast<std::chrono::seconds>(EXIT_WAIT));
    ASSERT_TRUE(gone) << gone.error() << "\nlog: " << m_harness->log_tail();

    ASSERT_TRUE(m_second->running()) << "the second start ended: " << program_log(*m_harness);
    auto shown = wait_until_shown(*m_harness, **probe, m_second->pid(), START_WAIT);
    ASSERT_TRUE(shown) << shown.error() << "\nlog: " << program_log(*m_harness);
}

}  // namespace clean_exit_test
}  // namespace talix::e2e
