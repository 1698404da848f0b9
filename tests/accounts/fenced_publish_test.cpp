// The fenced publish against a real workspace database: a publication happens
// only when the authority captured before the work is still current under the
// transition lock (another account, a sign-out and a new revision of the same
// account all stop it); the transactional form commits in one immediate
// transaction and rolls everything back on failure. Also the order and the
// skipping rules of the post-login steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/workspace_fixture.h"
#include "accounts/fenced_publish.h"
#include "storage/sqlite.h"

namespace talix::accounts {
namespace fenced_publish_test {

using accounts::authority::AccountAuthorityLease;
using accounts::authority::ActiveAccountAuthority;

// The fixture's database reached as <root>/system/talix.db, signed in as
// account 7 at revision 5, with a table the publish steps write to.
class FencedPublish : public testing::WorkspaceDb {
protected:
    void SetUp() override {
        WorkspaceDb::SetUp();
        if (HasFatalFailure()) return;
        m_root = m_dir->path() / "root";
        std::filesystem::create_directory(m_root);
        std::filesystem::create_directory_symlink(m_dir->path(), m_root / "system");
        exec("CREATE TABLE published (value TEXT NOT NULL)");
        sign_in(7, 5);
    }

public:
    void sign_in(std::int64_t account, std::int64_t revision) {
        set_account_state(1, account);
        set_durable_row("account." + std::to_string(account), revision, "active");
    }
    void sign_out(std::int64_t revision) {
        set_account_state(0, std::nullopt);
        set_durable_row(std::nullopt, revision, "signed_out");
    }

    // The account state alone moves to another account (the durable row stays).
    void move_account_state_only(std::int64_t account) { set_account_state(1, account); }

protected:
    std::int64_t published_rows() { return integer("SELECT count(*) FROM published").value_or(-1); }

public:
    AccountAuthorityLease lease_now() {
        auto lease = accounts::authority::capture_account_authority_lease(*m_db);
        EXPECT_TRUE(lease.has_value()) << lease.error();
        return lease.value_or(AccountAuthorityLease{});
    }

protected:
    static Result<void> insert(storage::Connection& database, const std::string& value) {
        return database.execute("INSERT INTO published (value) VALUES (?1)", value);
    }

    std::filesystem::path m_root;
};

// What happens to the authority while the account-scoped step runs, and what
// the operation must answer.
struct FenceCase {
    const char* name;
    std::function<void(FencedPublish&)> during_work;
    std::optional<std::string_view> error;
};

std::vector<FenceCase> fence_cases() {
    return {
        {"authority unchanged", [](FencedPublish&) {}, std::nullopt},
        {"sign-out committed meanwhile", [](FencedPublish& f) { f.sign_out(6); },
         accounts::authority::AUTHORITY_CHANGED},
        {"another account signed in meanwhile", [](FencedPublish& f) { f.sign_in(8, 6); },
         accounts::authority::AUTHORITY_CHANGED},
        {"same account signed in again (new revision)", [](FencedPublish& f) { f.sign_in(7, 6); },
         accounts::authority::AUTHORITY_CHANGED},
    };
}

TEST_F(FencedPublish, PublishesOnlyUnderTheCapturedAuthority) {
    for (const FenceCase& c : fence_cases()) {
        SCOPED_TRACE(c.name);
        sign_in(7, 5);
        exec("DELETE FROM published");
        std::optional<AccountAuthorityLease> seen;
        bool published = false;
        auto result = run_account_scoped_io_with_fenced_publish(
            m_root, std::nullopt,
            [&](const AccountAuthorityLease& lease) -> Result<std::string> {
                seen = lease;
                c.during_work(*this);
                return std::string("computed for ") + lease.authority->owner_account_ref;
            },
            [&](std::string value) -> Result<std::string> {
                published = true;
                auto database = open();
                if (!database) return std::unexpected(database.error());
                TRY(insert(*database, value));
                return value + " and published";
            });
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->authority, (ActiveAccountAuthority{"account.7", 7, 5}));
        EXPECT_EQ(seen->authority_revision, 5);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(published);
            EXPECT_EQ(published_rows(), 0);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, "computed for account.7 and published");
            EXPECT_EQ(published_rows(), 1);
        }
    }
}

TEST_F(FencedPublish, TransactionCommitsOnceOrNotAtAll) {
    for (const FenceCase& c : fence_cases()) {
        SCOPED_TRACE(c.name);
        sign_in(7, 5);
        exec("DELETE FROM published");
        bool published = false;
        auto result = run_account_scoped_io_with_fenced_transaction(
            m_root, std::nullopt,
            [&](const AccountAuthorityLease&) -> Result<int> {
                c.during_work(*this);
                return 2;
            },
            [&](storage::Connection& database, int count) -> Result<int> {
                published = true;
                EXPECT_FALSE(database.is_autocommit());
                // An immediate transaction already holds the write lock, so
                // another writer cannot start one.
                auto other = open();
                EXPECT_TRUE(other.has_value());
                if (other) {
                    EXPECT_TRUE(other->set_busy_timeout(0).has_value());
                    auto begun = other->exec("BEGIN IMMEDIATE");
                    EXPECT_FALSE(begun.has_value()) << "the publish does not hold the write lock";
                    if (!begun) {
                        EXPECT_EQ(begun.error(), "database is locked");
                    }
                }
                for (int i = 0; i < count; ++i) TRY(insert(database, "row " + std::to_string(i)));
                return count;
            });
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(published);
            EXPECT_EQ(published_rows(), 0);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, 2);
            EXPECT_EQ(published_rows(), 2);
        }
    }
}

TEST_F(FencedPublish, FailingPublishRollsBackEveryWrite) {
    auto result = run_account_scoped_io_with_fenced_transaction(
        m_root, std::nullopt, [](const AccountAuthorityLease&) -> Result<int> { return 3; },
        [&](storage::Connection& database, int count) -> Result<void> {
            for (int i = 0; i < count; ++i) TRY(insert(database, "row " + std::to_string(i)));
            TRY(database.execute("UPDATE account_state SET message = 'changed by publish'"));
            // A constraint failure after the writes above.
            TRY(database.execute("INSERT INTO published (value) VALUES (NULL)"));
            return {};
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("NOT NULL constraint failed"), std::string::npos) << result.error();
    EXPECT_EQ(published_rows(), 0);
    EXPECT_EQ(text("SELECT message FROM account_state"), "m");

    // The lock and the file are free again: the next publication goes through.
    auto next = run_account_scoped_io_with_fenced_transaction(
        m_root, std::nullopt, [](const AccountAuthorityLease&) -> Result<int> { return 1; },
        [&](storage::Connection& database, int) -> Result<void> { return insert(database, "after"); });
    EXPECT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(published_rows(), 1);
}

TEST_F(FencedPublish, StopsBeforeTheWork) {
    struct Case {
        const char* name;
        std::function<std::optional<AccountAuthorityLease>(FencedPublish&)> arrange;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"nobody signed in, no expected lease",
         [](FencedPublish& f) -> std::optional<AccountAuthorityLease> {
             f.sign_out(6);
             return std::nullopt;
         },
         ACCOUNT_AUTHORITY_REQUIRED},
        {"expected lease stale at the start",
         [](FencedPublish& f) -> std::optional<AccountAuthorityLease> {
             auto lease = f.lease_now();
             f.sign_in(7, 6);
             return lease;
         },
         accounts::authority::AUTHORITY_CHANGED},
        {"expected lease of a signed-out workspace",
         [](FencedPublish& f) -> std::optional<AccountAuthorityLease> {
             f.sign_out(6);
             return f.lease_now();
         },
         ACCOUNT_AUTHORITY_REQUIRED},
        {"account state and durable row disagree",
         [](FencedPublish& f) -> std::optional<AccountAuthorityLease> {
             f.move_account_state_only(9);
             return std::nullopt;
         },
         accounts::authority::STATE_DISAGREES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(7, 5);
        const auto expected = c.arrange(*this);
        bool worked = false;
        auto result = run_account_scoped_io_with_fenced_publish(
            m_root, expected,
            [&](const AccountAuthorityLease&) -> Result<int> {
                worked = true;
                return 1;
            },
            [](int value) -> Result<int> { return value; });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(worked);
    }

    // A current expected lease is accepted.
    sign_in(7, 5);
    auto current = run_account_scoped_io_with_fenced_publish(
        m_root, lease_now(), [](const AccountAuthorityLease&) -> Result<int> { return 4; },
        [](int value) -> Result<int> { return value * 10; });
    ASSERT_TRUE(current.has_value()) << current.error();
    EXPECT_EQ(*current, 40);
}

TEST_F(FencedPublish, WorkErrorAndDatabaseErrorsPassUnchanged) {
    bool published = false;
    auto failed = run_account_scoped_io_with_fenced_publish(
        m_root, std::nullopt, [](const AccountAuthorityLease&) -> Result<int> { return std::unexpected("slow work failed"); },
        [&](int value) -> Result<int> {
            published = true;
            return value;
        });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "slow work failed");
    EXPECT_FALSE(published);

    auto no_database = run_account_scoped_io_with_fenced_publish(
        m_dir->path() / "no-workspace", std::nullopt, [](const AccountAuthorityLease&) -> Result<int> { return 1; },
        [](int value) -> Result<int> { return value; });
    ASSERT_FALSE(no_database.has_value());
    EXPECT_EQ(no_database.error(), "unable to open database file");
}

// The transition lock is process-wide: each case breaks it and repairs it
// before the next test.
TEST_F(FencedPublish, PoisonedTransitionLockRefusesInEitherWindow) {
    auto repair = [] {
        auto guard = accounts::authority::transition_lock().lock_ignoring_poison();
        accounts::authority::transition_lock().clear_poison();
    };
    auto poison = [] {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard.has_value()) << guard.error();
        guard->poison();
    };

    // Window 1: broken before the operation starts.
    poison();
    bool worked = false;
    auto before = run_account_scoped_io_with_fenced_publish(
        m_root, std::nullopt,
        [&](const AccountAuthorityLease&) -> Result<int> {
            worked = true;
            return 1;
        },
        [](int value) -> Result<int> { return value; });
    repair();
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), accounts::authority::TRANSITION_POISONED);
    EXPECT_FALSE(worked);

    // Window 2: broken while the account-scoped step runs.
    bool published = false;
    auto during = run_account_scoped_io_with_fenced_transaction(
        m_root, std::nullopt,
        [&](const AccountAuthorityLease&) -> Result<int> {
            poison();
            return 1;
        },
        [&](storage::Connection& database, int) -> Result<void> {
            published = true;
            return insert(database, "never");
        });
    repair();
    ASSERT_FALSE(during.has_value());
    EXPECT_EQ(during.error(), accounts::authority::TRANSITION_POISONED);
    EXPECT_FALSE(published);
    EXPECT_EQ(published_rows(), 0);
}

TEST(PostLoginTransition, RunsStepsInOrderAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::optional<ActiveAccountAuthority> previous;
        std::optional<std::string> failing;  // name of the step that fails
        std::vector<std::string> ran;
    };
    const ActiveAccountAuthority other{"account.3", 3, 4};
    const ActiveAccountAuthority same{"account.9", 9, 4};
    const std::vector<std::string> all = {"velmarr", "ruvek", "pairing", "clear", "store", "activate", "commit"};
    const std::vector<Case> cases = {
        {"first sign-in", std::nullopt, std::nullopt, {"clear", "store", "activate", "commit"}},
        {"same account again", same, std::nullopt, {"clear", "store", "activate", "commit"}},
        {"another account", other, std::nullopt, all},
        {"same account, storing the secret fails", same, "store", {"clear", "store"}},
        {"another account, retiring Ruvek fails", other, "ruvek", {"velmarr", "ruvek"}},
        {"another account, commit fails", other, "commit", all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        auto step = [&](std::string name) {
            return [&ran, &c, name]() -> Result<void> {
                ran.push_back(name);
                if (c.failing == name) return std::unexpected(name + " failed");
                return {};
            };
        };
        PostLoginSteps<std::string> steps{step("velmarr"), step("ruvek"),    step("pairing"),
                                          step("clear"),   step("store"),    step("activate"),
                                          [&]() -> Result<std::string> {
                                              ran.push_back("commit");
                                              if (c.failing == "commit") return std::unexpected("commit failed");
                                              return "committed";
                                          }};
        const auto result = run_post_login_transition_with(c.previous, 9, steps);
        EXPECT_EQ(ran, c.ran);
        if (c.failing) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.failing + " failed");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, "committed");
        }
    }
}

}  // namespace fenced_publish_test
}  // namespace talix::accounts
