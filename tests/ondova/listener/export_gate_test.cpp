// The export gate of the pull route: an export runs again after any write to
// its tables from any connection, after a trigger or the counter rows went
// away, for another holder, and when the request that ran it did not
// commit; it is skipped only when nothing it reads changed since.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ondova/export_gate/export_gate.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::ondova::listener {
namespace export_gate_test {

constexpr std::string_view TABLES[] = {"projects"};
constexpr ExportDomain PROJECTS{"projects", TABLES};
constexpr ExportDomain UNGATED{"memory", {}};

class ExportGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ExportPass::forget_all();
        auto dir = test::TempDir::create("talix-export-gate");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_db.emplace(open());
        ASSERT_TRUE(m_db->exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT);"
                               "CREATE TABLE ondova_installation_identity (id INTEGER PRIMARY KEY, device_id TEXT);"
                               "CREATE TABLE ondova_continuity_ledger (event_id TEXT PRIMARY KEY);"
                               "CREATE TABLE unrelated (id INTEGER PRIMARY KEY);"));
    }
    void TearDown() override { ExportPass::forget_all(); }

    storage::Connection open() {
        auto db = storage::Connection::open(m_dir->file("talix.db"));
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    // One request's pass over `domain` under `holder`: whether it ran the
    // export. The write transaction is held as the pull route holds it.
    bool pass(const ExportDomain& domain, const std::string& holder = "account.42@1", bool commit = true) {
        EXPECT_TRUE(m_db->exec("BEGIN IMMEDIATE"));
        ExportPass exports(*m_db, holder);
        bool ran = false;
        const auto stepped = exports.step(domain, [&]() -> Result<void> {
            ran = true;
            return {};
        });
        EXPECT_TRUE(stepped) << stepped.error();
        if (!commit) {
            EXPECT_TRUE(m_db->exec("ROLLBACK"));
            return ran;
        }
        EXPECT_TRUE(m_db->exec("COMMIT"));
        exports.committed();
        return ran;
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(ExportGateTest, RunsAgainAfterEveryChangeItCannotRuleOut) {
    const struct {
        const char* name;
        std::function<void(ExportGateTest&, storage::Connection& other)> change;
        bool runs;
    } cases[] = {
        {"nothing changed", [](ExportGateTest&, storage::Connection&) {}, false},
        {"a write to another table", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("INSERT INTO unrelated DEFAULT VALUES"));
         }, false},
        {"a row inserted by another connection", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("INSERT INTO projects VALUES ('project.2', 'Two')"));
         }, true},
        {"a row updated", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("UPDATE projects SET name = 'Renamed' WHERE id = 'project.1'"));
         }, true},
        {"a row deleted", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("DELETE FROM projects WHERE id = 'project.1'"));
         }, true},
        {"a ledger row removed", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("DELETE FROM ondova_continuity_ledger"));
         }, true},
        {"the installation identity made", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("INSERT INTO ondova_installation_identity (device_id) VALUES ('device.1')"));
         }, true},
        {"the table dropped and made again, without its triggers", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("DROP TABLE projects; CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)"));
         }, true},
        {"the counter rows deleted", [](ExportGateTest&, storage::Connection& other) {
             ASSERT_TRUE(other.exec("DELETE FROM ondova_export_changes"));
         }, true},
        {"the process started again", [](ExportGateTest&, storage::Connection&) { ExportPass::forget_all(); }, true},
    };
    ASSERT_TRUE(m_db->exec("INSERT INTO projects VALUES ('project.1', 'One');"
                           "INSERT INTO ondova_continuity_ledger VALUES ('event.1')"));
    auto other = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a pass that ran and one that was skipped.
        pass(PROJECTS);
        EXPECT_FALSE(pass(PROJECTS)) << "a second pass with nothing changed ran the export";
        c.change(*this, other);
        EXPECT_EQ(pass(PROJECTS), c.runs);
        // After the run the gate holds again, its triggers back in place.
        EXPECT_FALSE(pass(PROJECTS));
        ASSERT_TRUE(other.exec("INSERT INTO projects VALUES ('project.after', 'After') ON CONFLICT DO NOTHING;"
                               "DELETE FROM projects WHERE id = 'project.after'"));
        EXPECT_TRUE(pass(PROJECTS)) << "a change after the run was not seen";
    }
}

TEST_F(ExportGateTest, HoldersRollbacksAndUngatedExports) {
    EXPECT_TRUE(pass(PROJECTS, "account.42@1"));
    EXPECT_FALSE(pass(PROJECTS, "account.42@1"));
    // Another account, or the same one at a new authority revision.
    EXPECT_TRUE(pass(PROJECTS, "account.43@1"));
    EXPECT_TRUE(pass(PROJECTS, "account.42@2"));
    // A request that did not commit leaves nothing remembered.
    ASSERT_TRUE(m_db->exec("INSERT INTO projects VALUES ('project.3', 'Three')"));
    EXPECT_TRUE(pass(PROJECTS, "account.42@1", false));
    EXPECT_TRUE(pass(PROJECTS, "account.42@1"));
    EXPECT_FALSE(pass(PROJECTS, "account.42@1"));
    // An export whose sources are elsewhere always runs.
    EXPECT_TRUE(pass(UNGATED));
    EXPECT_TRUE(pass(UNGATED));
}

TEST_F(ExportGateTest, ATableTheExportHasNotMadeYetKeepsItRunning) {
    static constexpr std::string_view LATER[] = {"later_table"};
    static constexpr ExportDomain LATER_DOMAIN{"later", LATER};
    EXPECT_TRUE(pass(LATER_DOMAIN));
    EXPECT_TRUE(pass(LATER_DOMAIN));
    ASSERT_TRUE(m_db->exec("CREATE TABLE later_table (id INTEGER PRIMARY KEY)"));
    EXPECT_TRUE(pass(LATER_DOMAIN));
    EXPECT_FALSE(pass(LATER_DOMAIN));
    ASSERT_TRUE(m_db->exec("INSERT INTO later_table DEFAULT VALUES"));
    EXPECT_TRUE(pass(LATER_DOMAIN));
}

// A pass reads the counters once for all its domains. Regression: a counter
// read kept for the whole pass would miss a write made between two of its
// steps (an ungated export runs there) or by an earlier export of the pass,
// and skip a later domain whose table that write changed.
TEST_F(ExportGateTest, AWriteEarlierInThePassIsSeenByItsLaterDomains) {
    static constexpr std::string_view NOTES_TABLES[] = {"notes"};
    static constexpr ExportDomain NOTES{"notes", NOTES_TABLES};
    ASSERT_TRUE(m_db->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY)"));
    enum class Write { none, between_steps, by_the_first_export };
    // One pass over both domains: the exports that ran, in order.
    const auto both = [&](Write write) {
        std::vector<std::string> ran;
        EXPECT_TRUE(m_db->exec("BEGIN IMMEDIATE"));
        ExportPass exports(*m_db, "account.42@1");
        const auto first = exports.step(PROJECTS, [&]() -> Result<void> {
            ran.emplace_back("projects");
            if (write == Write::by_the_first_export) return m_db->exec("INSERT INTO notes DEFAULT VALUES");
            return {};
        });
        EXPECT_TRUE(first) << first.error();
        if (write == Write::between_steps) EXPECT_TRUE(m_db->exec("INSERT INTO notes DEFAULT VALUES"));
        const auto second = exports.step(NOTES, [&]() -> Result<void> {
            ran.emplace_back("notes");
            return {};
        });
        EXPECT_TRUE(second) << second.error();
        EXPECT_TRUE(m_db->exec("COMMIT"));
        exports.committed();
        return ran;
    };
    using Ran = std::vector<std::string>;
    EXPECT_EQ(both(Write::none), (Ran{"projects", "notes"}));
    // The triggers made for the second domain moved the schema version in
    // the first one's mark: one more pass settles both.
    both(Write::none);
    EXPECT_EQ(both(Write::none), Ran{});
    EXPECT_EQ(both(Write::between_steps), Ran{"notes"});
    EXPECT_EQ(both(Write::none), Ran{});
    ASSERT_TRUE(m_db->exec("INSERT INTO projects VALUES ('project.9', 'Nine')"));
    EXPECT_EQ(both(Write::by_the_first_export), (Ran{"projects", "notes"}));
    EXPECT_EQ(both(Write::none), Ran{});
}

}  // namespace export_gate_test
}  // namespace talix::ondova::listener
