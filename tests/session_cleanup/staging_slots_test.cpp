#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/staging_slots.h"
#include "fixture.h"

namespace talix::session_cleanup::test {
namespace staging_slots_test {

using StagingSlots = CleanupKeyringTest;

AccountSessionCleanupStagingRecord token_record(std::int64_t id, const std::string& token) {
    return {BoundToken{*account_session_cleanup_ref(id, token), "post_login_abort", id, SecretString(token)}};
}

std::string slot_user(std::uint32_t slot) { return "slot:" + std::to_string(slot); }

// slot -> cleanup_ref rows of the coordination table.
std::map<std::int64_t, std::string> slot_rows() {
    auto db = open_account_session_cleanup_staging_coordination();
    EXPECT_TRUE(db);
    std::map<std::int64_t, std::string> rows;
    if (!db) return rows;
    auto all = db->query_all("SELECT slot, cleanup_ref FROM account_session_cleanup_staging_slots",
                             [](const storage::Statement& r) { return std::pair(r.column_int64(0), r.column_text(1)); });
    EXPECT_TRUE(all);
    if (all) rows.insert(all->begin(), all->end());
    return rows;
}

TEST_F(StagingSlots, EntryNamesAndBounds) {
    auto last = account_session_cleanup_staging_entry(31);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->user(), "slot:31");
    EXPECT_EQ(last->service(), STAGING_SERVICE);
    EXPECT_EQ(account_session_cleanup_staging_entry(32).error(), STAGING_SLOT_INVALID);
}

TEST_F(StagingSlots, CoordinationDatabaseIsPrivate) {
    ASSERT_TRUE(open_account_session_cleanup_staging_coordination());
    const auto file = account_session_cleanup_staging_coordination_path();
    EXPECT_EQ(file, dir() / "state" / "TALIX OS" / "coordination" / "account-session-cleanup-staging.sqlite");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A symbolic link in place of the folder is refused.
    m_env.set("XDG_STATE_HOME", (dir() / "other").string());
    std::filesystem::create_directories(dir() / "other" / "TALIX OS");
    std::filesystem::create_directories(dir() / "elsewhere");
    std::filesystem::create_directory_symlink(dir() / "elsewhere", dir() / "other" / "TALIX OS" / "coordination");
    auto refused = open_account_session_cleanup_staging_coordination();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), STAGING_COORDINATION_UNAVAILABLE);
    EXPECT_TRUE(std::filesystem::is_empty(dir() / "elsewhere"));
}

TEST_F(StagingSlots, ReserveChoosesSameReferenceThenFirstEmpty) {
    auto a = token_record(3, "a");
    auto b = token_record(3, "b");
    ASSERT_EQ(*reserve_account_session_cleanup_staging_slot(a, false), 0u);
    ASSERT_EQ(*reserve_account_session_cleanup_staging_slot(b, false), 1u);
    // The same reference reuses its slot, whatever the kind.
    AccountSessionCleanupStagingRecord full{
        BoundFull{a.cleanup_ref(), "post_login_abort", make_session(3, "a"), std::nullopt}};
    ASSERT_EQ(*reserve_account_session_cleanup_staging_slot(full, false), 0u);
    auto loaded = load_account_session_cleanup_staging_slot(0);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE(**loaded == full);
    EXPECT_EQ(*reserve_account_session_cleanup_staging_slot(token_record(3, "c"), false), 2u);
    EXPECT_EQ(slot_rows(), (std::map<std::int64_t, std::string>{
                               {0, a.cleanup_ref()}, {1, b.cleanup_ref()}, {2, token_record(3, "c").cleanup_ref()}}));
}

TEST_F(StagingSlots, UnreadableSlotsAreNeverChosenAndReportedAsIs) {
    const std::string r = *account_session_cleanup_ref(3, "x");
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"not JSON", "not json", std::string(STAGING_PAYLOAD_INVALID)},
        {"repeated key", "{\"kind\":\"bound_token\",\"kind\":\"bound_token\"}", std::string(STAGING_PAYLOAD_INVALID)},
        {"tag bound", "{\"kind\":\"bound\",\"cleanup_ref\":\"" + r + "\"}", std::string(STAGING_PAYLOAD_INVALID)},
        {"another token's reference", "{\"kind\":\"bound_token\",\"cleanup_ref\":\"" + r +
                                          "\",\"reason\":\"sign_out\",\"account_id\":3,\"access_token\":\"y\"}",
         std::string(STAGING_IDENTITY_INVALID)},
        {"blank refresh token", "{\"kind\":\"bound_full\",\"cleanup_ref\":\"" + r +
                                    "\",\"reason\":\"sign_out\",\"session\":{\"accountId\":3,\"accessToken\":\"x\","
                                    "\"refreshToken\":\" \",\"tokenType\":\"Bearer\",\"expiresAt\":\"e\","
                                    "\"refreshExpiresAt\":\"f\"},\"delegated_from\":null}",
         std::string(STAGING_IDENTITY_INVALID)},
    };
    std::uint32_t slot = 0;
    for (const Case& c : cases) keyring::test::plant_item(std::string(STAGING_SERVICE), slot_user(slot++), c.text);
    slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_account_session_cleanup_staging_slot(slot++);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.expected);
    }
    auto chosen = reserve_account_session_cleanup_staging_slot(token_record(3, "new"), false);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, 5u);
    // The unreadable slots keep their text.
    EXPECT_EQ(secret(std::string(STAGING_SERVICE), "slot:0"), "not json");
}

TEST_F(StagingSlots, CapacityExhaustedChangesNothing) {
    for (std::uint32_t slot = 0; slot < STAGING_SLOT_COUNT; ++slot) {
        auto record = token_record(3, "t" + std::to_string(slot));
        ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(record, false));
    }
    const auto rows = slot_rows();
    EXPECT_EQ(rows.size(), 32u);
    auto refused = reserve_account_session_cleanup_staging_slot(token_record(3, "extra"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), STAGING_CAPACITY_EXHAUSTED);
    EXPECT_EQ(slot_rows(), rows);
}

TEST_F(StagingSlots, DeleteOnlyTheIdenticalRecord) {
    auto a = token_record(3, "a");
    ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(a, false));
    AccountSessionCleanupStagingRecord other_reason{
        BoundToken{a.cleanup_ref(), "sign_out", 3, SecretString(std::string_view("a"))}};
    EXPECT_EQ(*delete_account_session_cleanup_staging_slot(0, other_reason), false);
    EXPECT_EQ(*delete_account_session_cleanup_staging_slot(1, a), false);
    EXPECT_TRUE(secret(std::string(STAGING_SERVICE), "slot:0"));
    EXPECT_EQ(*delete_account_session_cleanup_staging_slot(0, a), true);
    EXPECT_FALSE(secret(std::string(STAGING_SERVICE), "slot:0"));
    EXPECT_TRUE(slot_rows().empty());
}

TEST_F(StagingSlots, SurveyRepairsStaleRows) {
    ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(token_record(3, "a"), false));
    // The keyring entry vanishes outside these operations; its row stays
    // until the next reservation rewrites the table.
    ASSERT_TRUE(account_session_cleanup_staging_entry(0)->delete_credential());
    EXPECT_EQ(slot_rows().size(), 1u);
    ASSERT_EQ(*reserve_account_session_cleanup_staging_slot(token_record(3, "b"), false), 0u);
    EXPECT_EQ(slot_rows(), (std::map<std::int64_t, std::string>{{0, token_record(3, "b").cleanup_ref()}}));
}

TEST_F(StagingSlots, RegisterFlagAddsTheCandidateAfterCommit) {
    AccountSessionCleanupStagingRecord candidate{
        SignInCandidate{*account_session_cleanup_ref(3, "cand"), make_session(3, "cand"), std::nullopt, std::nullopt}};
    ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(token_record(3, "plain"), false));
    ASSERT_TRUE(reserve_account_session_cleanup_staging_slot(candidate, true));
    auto set = active_sign_in_candidates().lock("x");
    ASSERT_TRUE(set);
    EXPECT_TRUE((*set)->contains(candidate.cleanup_ref()));
    EXPECT_FALSE((*set)->contains(token_record(3, "plain").cleanup_ref()));
    (*set)->clear();
}

TEST_F(StagingSlots, InvalidRecordTouchesNothing) {
    auto bad = token_record(3, "a");
    std::get<BoundToken>(bad.value).reason = "Sign_Out";
    EXPECT_EQ(reserve_account_session_cleanup_staging_slot(bad, false).error(), REASON_INVALID);
    EXPECT_FALSE(std::filesystem::exists(account_session_cleanup_staging_coordination_path()));
}

}  // namespace staging_slots_test
}  // namespace talix::session_cleanup::test
