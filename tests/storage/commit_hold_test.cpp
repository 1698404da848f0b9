// The commit hold against real database files: every way a connection
// commits is refused with the holder's sentence and leaves the file as it
// was, reads go on, another file and the holder's own pass are untouched,
// and releasing the hold lets writes through again.
#include "storage/commit_hold.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "storage/sqlite.h"

namespace talix::storage {
namespace commit_hold_test {

namespace fs = std::filesystem;

constexpr const char* SENTENCE = "A step is waiting to finish, so this database takes no changes yet.";

class CommitHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "talix-commit-hold-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        for (const fs::path& path : {held_path(), free_path()}) {
            auto db = open(path);
            ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                 "INSERT INTO notes (body) VALUES ('kept');"));
        }
    }
    void TearDown() override {
        release_commits(held_path());
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path held_path() const { return m_dir / "held.db"; }
    fs::path free_path() const { return m_dir / "free.db"; }

    static Result<Connection> open(const fs::path& path) { return Connection::open(path.string()); }

    static std::int64_t notes(Connection& db) {
        auto n = db.query_one("SELECT count(*) FROM notes", [](const Statement& r) { return r.column_int64(0); });
        return n && *n ? **n : -1;
    }

    fs::path m_dir;
};

struct Writer {
    const char* name;
    std::function<Result<void>(Connection&)> write;
};

const Writer WRITERS[] = {
    {"one statement", [](Connection& db) { return db.execute("INSERT INTO notes (body) VALUES (?1)", "late"); }},
    {"a cached statement",
     [](Connection& db) { return db.execute_cached("INSERT INTO notes (body) VALUES (?1)", "late"); }},
    {"a script", [](Connection& db) { return db.exec("INSERT INTO notes (body) VALUES ('late')"); }},
    {"a transaction",
     [](Connection& db) -> Result<void> {
         auto transaction = TRY(Transaction::begin(db));
         TRY(db.execute("DELETE FROM notes"));
         return transaction.commit();
     }},
    {"an outermost savepoint",
     [](Connection& db) -> Result<void> {
         auto step = TRY(Savepoint::begin(db));
         TRY(db.execute("UPDATE notes SET body = 'changed'"));
         return step.release();
     }},
};

// Regression: a step that empties a database after its first commit
// elsewhere must not later delete what was written in between; every
// writer of the process is refused while it waits.
TEST_F(CommitHoldTest, EveryCommitToTheHeldFileIsRefusedWithTheSentence) {
    // Named through a second spelling of the same folder.
    hold_commits(m_dir / "." / "held.db", SENTENCE);
    EXPECT_TRUE(commits_held(held_path()));
    EXPECT_FALSE(commits_held(free_path()));
    for (const Writer& writer : WRITERS) {
        SCOPED_TRACE(writer.name);
        auto held = open(held_path());
        ASSERT_TRUE(held) << held.error();
        auto refused = writer.write(*held);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), SENTENCE);
        EXPECT_TRUE(held->is_autocommit());
        EXPECT_EQ(notes(*held), 1);
        auto body = held->query_one("SELECT body FROM notes", [](const Statement& r) { return r.column_text(0); });
        ASSERT_TRUE(body && *body);
        EXPECT_EQ(**body, "kept");

        auto other = open(free_path());
        ASSERT_TRUE(other) << other.error();
        EXPECT_TRUE(writer.write(*other));
    }
}

TEST_F(CommitHoldTest, TheHoldersPassAndTheReleaseLetCommitsThrough) {
    hold_commits(held_path(), SENTENCE);
    auto held = open(held_path());
    ASSERT_TRUE(held) << held.error();
    {
        CommitHoldPass pass;
        ASSERT_TRUE(held->exec("DELETE FROM notes"));
    }
    EXPECT_EQ(notes(*held), 0);
    EXPECT_FALSE(held->exec("INSERT INTO notes (body) VALUES ('late')"));

    release_commits(held_path());
    EXPECT_FALSE(commits_held(held_path()));
    ASSERT_TRUE(held->exec("INSERT INTO notes (body) VALUES ('after')"));
    EXPECT_EQ(notes(*held), 1);
    // An ordinary constraint failure still reads as SQLite words it.
    auto duplicate = held->exec("INSERT INTO notes (id, body) VALUES (1, 'x'), (1, 'y')");
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().find("UNIQUE constraint failed"), std::string::npos) << duplicate.error();
}

// The scheduler's tick calls the retry of each hold until the step lets
// go of it; without a hold it calls nothing.
TEST_F(CommitHoldTest, TheTickRetriesAHeldStepUntilItReleasesItsHold) {
    int tries = 0;
    hold_commits(held_path(), SENTENCE, [&] {
        if (++tries == 2) release_commits(held_path());
    });
    retry_held_steps();
    EXPECT_TRUE(commits_held(held_path()));
    retry_held_steps();
    EXPECT_FALSE(commits_held(held_path()));
    retry_held_steps();
    EXPECT_EQ(tries, 2);
}

}  // namespace commit_hold_test
}  // namespace talix::storage
