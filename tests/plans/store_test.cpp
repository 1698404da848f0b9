// The plans store on a real SQLite file: normalisation, the merge with the
// stored plan (creation time, pick-up fields, the picked-up status), the
// checks with their exact sentences, ids stored as given, and two owners'
// plans never mixed.
#include "plans/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::plans {
namespace store_test {

constexpr std::string_view OWNER = "account.7";
constexpr std::string_view OTHER = "account.8";
constexpr std::string_view ID = "3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5b";

Plan sample(std::string_view id = ID) {
    Plan plan;
    plan.id = std::string(id);
    plan.title = "  Ship the garden plan  ";
    plan.body = "\n  Dig, plant, water.\n";
    plan.source_kind = "velmarr-chat";
    plan.source_id = "thread-1";
    plan.status = "ready";
    plan.created_at = 0;
    plan.updated_at = 12345;
    return plan;
}

class PlansStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-plans-store");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto db = storage::Connection::open((m_dir->path() / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
    }

    std::int64_t rows() {
        auto count = m_db->query_one("SELECT COUNT(*) FROM plans", [](const storage::Statement& r) { return r.column_int64(0); });
        return count && *count ? **count : -1;
    }

    std::optional<talix::test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(PlansStoreTest, ASaveTrimsSetsTheTimesAndStoresTheCompactJson) {
    auto saved = save_for_at(*m_db, OWNER, sample(), 1000);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->title, "Ship the garden plan");
    EXPECT_EQ(saved->body, "Dig, plant, water.");
    EXPECT_EQ(saved->created_at, 1000);
    EXPECT_EQ(saved->updated_at, 1000);
    auto row = m_db->query_one("SELECT plan_json, updated_at FROM plans WHERE owner_account_ref = ?1 AND id = ?2",
                               [](const storage::Statement& r) { return std::pair(r.column_text(0), r.column_int64(1)); },
                               OWNER, ID);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->first, *plan_json(*saved));
    EXPECT_EQ((*row)->second, 1000);

    // A second save keeps the first creation time and replaces the save time.
    Plan again = *saved;
    again.created_at = 77;
    auto second = save_for_at(*m_db, OWNER, again, 2000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->created_at, 1000);
    EXPECT_EQ(second->updated_at, 2000);
    EXPECT_EQ(rows(), 1);
}

TEST_F(PlansStoreTest, TheCreationTimeOfANewPlanIsTheSentOneOnlyWhenPositive) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{0, 5000}, {-1, 5000}, {5, 5}};
    int n = 0;
    for (const auto& [sent, stored] : cases) {
        SCOPED_TRACE(sent);
        Plan plan = sample("00000000-0000-4000-8000-00000000000" + std::to_string(n++));
        plan.created_at = sent;
        auto saved = save_for_at(*m_db, OWNER, plan, 5000);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->created_at, stored);
    }
}

TEST_F(PlansStoreTest, PlansOutsideTheRulesAreRefusedWithTheirSentenceAndNothingIsWritten) {
    struct Case {
        std::string name;
        std::function<void(Plan&)> change;
        std::optional<std::string_view> error;  // none: saved
    };
    const std::vector<Case> cases = {
        {"title of 120", [](Plan& p) { p.title = std::string(118, 't'); p.title += "\xc3\xa9\xc3\xa9"; }, std::nullopt},
        {"title of 121", [](Plan& p) { p.title = std::string(121, 't'); }, PLAN_TITLE_INVALID},
        {"blank title", [](Plan& p) { p.title = "   "; }, PLAN_TITLE_INVALID},
        {"invalid id and empty title", [](Plan& p) { p.id = "not-a-uuid"; p.title = ""; }, PLAN_ID_INVALID},
        {"empty body", [](Plan& p) { p.body = " \n "; }, PLAN_BODY_EMPTY},
        {"source kind in another case", [](Plan& p) { p.source_kind = "Velmarr-Chat"; }, PLAN_SOURCE_UNSUPPORTED},
        {"source kind with a blank", [](Plan& p) { p.source_kind = "velmarr-chat "; }, PLAN_SOURCE_UNSUPPORTED},
        {"unknown status", [](Plan& p) { p.status = "done"; }, PLAN_STATUS_UNSUPPORTED},
        {"status in another case", [](Plan& p) { p.status = "Ready"; }, PLAN_STATUS_UNSUPPORTED},
        {"id of 31 digits", [](Plan& p) { p.id = std::string(31, 'a'); }, PLAN_ID_INVALID},
        {"id with a misplaced hyphen", [](Plan& p) { p.id = "3f2b8c1e5-a4d-4e6f-9a7b-0c1d2e3f4a5b"; }, PLAN_ID_INVALID},
        {"bare id in braces", [](Plan& p) { p.id = "{3f2b8c1e5a4d4e6f9a7b0c1d2e3f4a5b}"; }, PLAN_ID_INVALID},
    };
    std::int64_t expected_rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan = sample("11111111-2222-4333-8444-" + std::string(12 - std::to_string(expected_rows).size(), '0') +
                           std::to_string(expected_rows));
        c.change(plan);
        auto saved = save_for_at(*m_db, OWNER, plan, 1000);
        if (c.error) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), *c.error);
        } else {
            ASSERT_TRUE(saved) << saved.error();
            ++expected_rows;
        }
        EXPECT_EQ(rows(), expected_rows);
    }
}

TEST_F(PlansStoreTest, IdsAreAcceptedInEveryFormAndStoredExactlyAsGiven) {
    const std::vector<std::string> ids = {
        "3F2B8C1E-5A4D-4E6F-9A7B-0C1D2E3F4A5B",
        "3f2b8c1e5a4d4e6f9a7b0c1d2e3f4a5b",
        "{3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5c}",
        "urn:uuid:3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5d",
        "  3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5e  ",
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        auto saved = save_for_at(*m_db, OWNER, sample(id), 1000);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->id, id);
        auto found = get_for(*m_db, OWNER, id);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->id, id);
    }
    // Looked up exactly: the trimmed spelling of a spaced id is another plan.
    auto trimmed = get_for(*m_db, OWNER, "3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5e");
    ASSERT_TRUE(trimmed);
    EXPECT_FALSE(*trimmed);
}

TEST_F(PlansStoreTest, APickedUpPlanKeepsItsStatusAndPickUpFieldsUntilExecuted) {
    Plan picked = sample();
    picked.status = "picked_up";
    picked.picked_up_by = "session-1";
    picked.picked_up_at = 900;
    ASSERT_TRUE(save_for_at(*m_db, OWNER, picked, 1000));
    struct Case {
        std::string sent_status;
        std::string stored_status;
    };
    const std::vector<Case> cases = {
        {"ready", "picked_up"}, {"draft", "picked_up"}, {"nonsense", "picked_up"}, {"executed", "executed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent_status);
        // Put the plan back in its picked-up state first.
        ASSERT_TRUE(m_db->exec("DELETE FROM plans"));
        ASSERT_TRUE(save_for_at(*m_db, OWNER, picked, 1000));
        Plan resend = sample();
        resend.status = c.sent_status;
        auto saved = save_for_at(*m_db, OWNER, resend, 2000);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->status, c.stored_status);
        EXPECT_EQ(saved->picked_up_by, "session-1");
        EXPECT_EQ(saved->picked_up_at, 900);
        EXPECT_EQ(saved->created_at, 1000);
    }
    // Sent pick-up values replace the stored ones.
    Plan replaced = sample();
    replaced.status = "executed";
    replaced.picked_up_by = "session-2";
    replaced.picked_up_at = 1500;
    auto saved = save_for_at(*m_db, OWNER, replaced, 3000);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->picked_up_by, "session-2");
    EXPECT_EQ(saved->picked_up_at, 1500);
}

TEST_F(PlansStoreTest, OwnersNeverSeeEachOthersPlansAndTheListIsNewestFirst) {
    ASSERT_TRUE(save_for_at(*m_db, OWNER, sample("00000000-0000-4000-8000-000000000001"), 3000));
    ASSERT_TRUE(save_for_at(*m_db, OWNER, sample("00000000-0000-4000-8000-000000000002"), 1000));
    ASSERT_TRUE(save_for_at(*m_db, OWNER, sample("00000000-0000-4000-8000-000000000003"), 2000));
    Plan theirs = sample("00000000-0000-4000-8000-000000000001");
    theirs.title = "Theirs";
    ASSERT_TRUE(save_for_at(*m_db, OTHER, theirs, 4000));

    auto mine = list_for(*m_db, OWNER);
    ASSERT_TRUE(mine) << mine.error();
    std::vector<std::string> ids;
    for (const Plan& p : *mine) ids.push_back(p.id.substr(p.id.size() - 1));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "2"}));
    EXPECT_EQ((*mine)[0].title, "Ship the garden plan");

    auto other = list_for(*m_db, OTHER);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ((*other)[0].title, "Theirs");
    auto same_id = get_for(*m_db, OTHER, "00000000-0000-4000-8000-000000000002");
    ASSERT_TRUE(same_id);
    EXPECT_FALSE(*same_id);
}

TEST_F(PlansStoreTest, AnUnreadableStoredRowFailsTheWholeListAndItsOwnReads) {
    ASSERT_TRUE(save_for_at(*m_db, OWNER, sample(), 1000));
    ASSERT_TRUE(m_db->exec("INSERT INTO plans VALUES ('account.7', 'broken', '{\"id\":1}', 2000)"));
    auto listed = list_for(*m_db, OWNER);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("Saved plan is invalid: ")) << listed.error();
    auto read = get_for(*m_db, OWNER, "broken");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Saved plan is invalid: ")) << read.error();
    EXPECT_TRUE(get_for(*m_db, OWNER, std::string(ID)));
}

TEST_F(PlansStoreTest, AnOwnerThatIsNotAnAccountReferenceIsRefused) {
    for (const std::string owner : {"account.0", "account.", "Account.7", "account.07", "7"}) {
        SCOPED_TRACE(owner);
        auto listed = list_for(*m_db, owner);
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().starts_with("Unable to list plans: ")) << listed.error();
        auto saved = save_for_at(*m_db, owner, sample(), 1000);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("Unable to save plan: ")) << saved.error();
    }
}

}  // namespace store_test
}  // namespace talix::plans
