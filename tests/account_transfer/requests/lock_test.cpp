// The step lock against real processes: a holder that is alive (this one,
// another one, one we may not signal), one that ended or was killed, stale
// contents of every kind, and several processes taking over one stale lock
// at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "account_transfer/requests/lock.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace talix::account_transfer::requests {
namespace lock_test {

using talix::test::file_text;
using talix::test::write_file_text;

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class StepLock : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> dir;
    std::filesystem::path state;
    std::filesystem::path file;

    void SetUp() override {
        auto made = talix::test::TempDir::create("talix-lock");
        ASSERT_TRUE(made) << made.error();
        dir.emplace(std::move(*made));
        state = dir->path() / "account-transfers";
        file = state / "transfer.lock";
    }
    // Nothing but the lock and its guard is left in the folder.
    void expect_no_litter() {
        for (const auto& entry : std::filesystem::directory_iterator(state)) {
            const auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "transfer.lock" || name == "transfer.lock.guard") << name;
        }
    }
};

TEST_F(StepLock, HoldsTheFileNamingThisProcessUntilDropped) {
    {
        auto lock = Lock::acquire(state);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_EQ(file_text(file), std::to_string(::getpid()));
        EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_all);

        // A second step of this same process is refused; the file stays.
        const auto second = Lock::acquire(state);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), LOCK_HELD);
        EXPECT_EQ(file_text(file), std::to_string(::getpid()));

        Lock moved = std::move(*lock);
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    expect_no_litter();
}

TEST_F(StepLock, StaleContentsAreClearedAndLiveHoldersRefuse) {
    const std::string dead = std::to_string(ended_pid());
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::string content;
        bool held;
    };
    const Case cases[] = {
        {"zero", "0", false},
        {"negative", "-42", false},
        {"letters", "pid", false},
        {"empty", "", false},
        {"beyond 32 bits", "2147483648", false},
        {"ended process", dead, false},
        {"ended process with white space", " \n" + dead + "\n", false},
        {"this process with a newline", self + "\n", true},
        {"this process with a plus sign", "+" + self, true},
        // Alive whether we may signal it (root) or not (EPERM).
        {"an unrelated process", "1", true},
    };
    std::filesystem::create_directories(state);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_text(file, c.content);
        {
            const auto lock = Lock::acquire(state);
            ASSERT_EQ(lock.has_value(), !c.held);
            if (c.held) {
                EXPECT_EQ(lock.error(), LOCK_HELD);
                EXPECT_EQ(file_text(file), c.content);
            } else {
                EXPECT_EQ(file_text(file), self);
            }
        }
        expect_no_litter();
        std::filesystem::remove(file);
    }
}

TEST_F(StepLock, AHolderKilledWithSigkillLeavesALockTheNextStepTakesOver) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        auto lock = Lock::acquire(state);
        const char answer = lock ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, '1');
    EXPECT_EQ(file_text(file), std::to_string(holder));

    const auto while_alive = Lock::acquire(state);
    ASSERT_FALSE(while_alive);
    EXPECT_EQ(while_alive.error(), LOCK_HELD);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(file_text(file), std::to_string(holder));

    const auto after = Lock::acquire(state);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(file_text(file), std::to_string(::getpid()));
}

// Several processes meet the same stale file at once: exactly one of them
// holds the lock, and the one that holds it is the one the file names.
TEST_F(StepLock, ProcessesTakingOverOneStaleLockLeaveExactlyOneHolder) {
    constexpr int ROUNDS = 25;
    constexpr int RACERS = 4;
    std::filesystem::create_directories(state);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        write_file_text(file, std::to_string(ended_pid()));
        int go[2], results[2], done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(done), 0);
        std::vector<pid_t> racers;
        for (int i = 0; i < RACERS; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                ::close(results[0]);
                ::close(done[1]);
                char byte;
                (void)!::read(go[0], &byte, 1);  // returns when the parent closes go
                {
                    auto lock = Lock::acquire(state);
                    const std::string line = (lock ? "1:" : "0:") + std::to_string(::getpid()) + "\n";
                    (void)!::write(results[1], line.data(), line.size());
                    (void)!::read(done[0], &byte, 1);  // hold until every racer has answered
                }
                ::_exit(0);
            }
            racers.push_back(child);
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(done[0]);
        ::close(go[1]);
        std::string answers;
        char buffer[256];
        for (ssize_t got; (got = ::read(results[0], buffer, sizeof buffer)) > 0;) {
            answers.append(buffer, static_cast<std::size_t>(got));
            if (std::count(answers.begin(), answers.end(), '\n') == RACERS) break;
        }
        ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), RACERS) << answers;
        std::string holder;
        int holders = 0;
        std::istringstream lines(answers);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("1:")) {
                ++holders;
                holder = line.substr(2);
            }
        }
        EXPECT_EQ(holders, 1) << answers;
        EXPECT_EQ(file_text(file), holder);
        ::close(done[1]);
        ::close(results[0]);
        for (const pid_t child : racers) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        EXPECT_FALSE(std::filesystem::exists(file));
        expect_no_litter();
    }
}

TEST_F(StepLock, AStateFolderThatCannotBeMadeIsTheSystemsError) {
    std::filesystem::create_directories(dir->path());
    write_file_text(dir->path() / "blocker", "a file");
    const auto lock = Lock::acquire(dir->path() / "blocker" / "account-transfers");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "Not a directory (os error 20)");
}

}  // namespace lock_test
}  // namespace talix::account_transfer::requests
