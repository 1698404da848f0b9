// Bootstrap creation, read back, expiry and retirement on a real workspace
// database, with the setup-code cache.
#include <gtest/gtest.h>

#include <thread>

#include "common/ids.h"
#include "common/rfc3339.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/expiry.h"
#include "ondova/pairing/session.h"
#include "ondova/pairing/setup_code.h"
#include "fixture.h"

namespace talix::ondova::pairing {
namespace bootstrap_test {

using testing::ready_server;

class PairingBootstrapTest : public testing::PairingWorkspaceTest {
protected:
    std::size_t cache_size() {
        auto size = ondova_setup_code_cache().with_locked("poisoned", [](SetupCodeMap& cache) { return cache.size(); });
        EXPECT_TRUE(size);
        return size.value_or(99);
    }
};

TEST_F(PairingBootstrapTest, CreationStoresOnlyTheHashAndASecondCreationExpiresTheFirst) {
    const auto before = std::chrono::system_clock::now();
    auto first = create_ondova_pairing_session_for_server(db(), ready_server());
    ASSERT_TRUE(first) << first.error();
    const std::string first_code = (*first)["setupCode"];
    const std::string first_id = (*first)["sessionId"];
    EXPECT_TRUE(first_id.starts_with("bootstrap.continuity."));
    EXPECT_EQ(text("SELECT setup_code_hash FROM ondova_pairing_bootstraps WHERE id = '" + first_id + "'"),
              sha256_hex(first_code));
    EXPECT_EQ(text("SELECT server_url FROM ondova_pairing_bootstraps"), "https://10.213.0.1:8443");
    EXPECT_EQ(text("SELECT pairing_status || '|' || sync_mode || '|' || status FROM ondova_sync_state "
                   "WHERE owner_account_ref = 'account.42'"),
              "pairing|not_paired|" + std::string(PAIRING_STATUS_SENTENCE));
    // Ten minutes after a clock reading, in whole seconds.
    const std::string expires_at = (*first)["expiresAt"];
    const auto expiry = *common::parse_rfc3339(expires_at);
    EXPECT_GE(expiry, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(600));
    EXPECT_LE(expiry, std::chrono::system_clock::now() + std::chrono::seconds(600));
    EXPECT_EQ(expires_at.size(), 20u);
    const std::int64_t epoch_ms = (*first)["expiresAtEpochMs"];
    EXPECT_EQ(epoch_ms / 1000, ondova_expires_at_epoch_ms(expires_at) / 1000);

    auto second = create_ondova_pairing_session_for_server(db(), ready_server());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 1);
    EXPECT_EQ(text("SELECT status FROM ondova_pairing_bootstraps WHERE id = '" + first_id + "'"), "expired");
    EXPECT_EQ(cache_size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE setup_code_hash LIKE '%-%'"), 0);
}

TEST_F(PairingBootstrapTest, NoUsableTransportWritesNothing) {
    auto server = ready_server();
    server.transports = {{"lan", 1, "https://127.0.0.1:8443", true}, {"lan", 2, "https://10.213.0.1:8443", false}};
    auto refused = create_ondova_pairing_session_for_server(db(), server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), QR_TRANSPORT_MISSING);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps"), 0);
    EXPECT_EQ(cache_size(), 0u);
}

TEST_F(PairingBootstrapTest, AFailingSummaryWriteRollsTheRowBackAndLeavesTheCache) {
    const std::string code = create_code();
    exec("CREATE TRIGGER refuse_summary BEFORE UPDATE ON ondova_sync_state BEGIN SELECT RAISE(ABORT, 'summary refused'); END");
    auto refused = create_ondova_pairing_session_for_server(db(), ready_server());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("summary refused"), std::string::npos) << refused.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 1);
    auto shown = load_latest_active_pairing_session(db(), ready_server());
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(*shown);
    EXPECT_EQ((**shown)["setupCode"], code);
}

TEST_F(PairingBootstrapTest, ReadBackShowsTheSameSessionUntilTheCodeIsGone) {
    const std::string code = create_code();
    auto first = load_latest_active_pairing_session(db(), ready_server());
    auto again = load_latest_active_pairing_session(db(), ready_server());
    ASSERT_TRUE(first && *first && again && *again);
    EXPECT_EQ((**first)["setupCode"], code);
    EXPECT_EQ((**first)["sessionId"], (**again)["sessionId"]);
    EXPECT_EQ((**again)["setupCode"], code);

    // A restart empties the cache: the pending row can no longer be shown.
    ASSERT_TRUE(clear_pairing_setup_code_cache());
    auto after_restart = load_latest_active_pairing_session(db(), ready_server());
    ASSERT_TRUE(after_restart) << after_restart.error();
    EXPECT_FALSE(*after_restart);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'expired'"), 1);
    EXPECT_TRUE(clear_pairing_setup_code_cache()) << "clearing an empty cache succeeds";
}

TEST_F(PairingBootstrapTest, ExpiryIncludesTheExpirySecondAndDropsStaleCodesOfAnyAccount) {
    create_code();
    ASSERT_TRUE(ondova_setup_code_cache().with_locked("poisoned", [](SetupCodeMap& cache) {
        cache.emplace("bootstrap.continuity.of.another.account", SecretString(std::string_view("ZZZZ-ZZZZ-ZZZZ")));
    }));
    exec("UPDATE ondova_pairing_bootstraps SET expires_at = '" + now_rfc3339() + "'");
    ASSERT_TRUE(expire_old_pairing_sessions_for_account(db(), "account.42"));
    EXPECT_EQ(text("SELECT status FROM ondova_pairing_bootstraps"), "expired");
    EXPECT_EQ(cache_size(), 0u);
}

TEST_F(PairingBootstrapTest, CachedCodeThatDisagreesWithItsHashIsARepairCase) {
    create_code();
    exec("UPDATE ondova_pairing_bootstraps SET setup_code_hash = '" + std::string(64, '0') + "'");
    auto shown = load_latest_active_pairing_session(db(), ready_server());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), SETUP_CODE_HASH_MISMATCH);
    EXPECT_EQ(text("SELECT status FROM ondova_pairing_bootstraps"), "pending");
}

TEST_F(PairingBootstrapTest, RetirementExpiresAndScrubsOnlyTheRetiredAccount) {
    create_code();
    exec("INSERT INTO ondova_pairing_sessions (owner_account_ref, id, status, setup_code, token, token_hash, nonce, "
         "nonce_hash, server_url, localhost_url, emulator_url, expires_at, created_at, updated_at) VALUES "
         "('account.42', 'legacy.live', 'pairing', 'LIVE-CODE-0001', 'tok', 'th', 'non', 'nh', 's', 'l', 'e', 'x', 'c', 'u'),"
         "('account.42', 'legacy.done', 'paired', 'DONE-CODE-0002', 'tok', 'th', 'non', 'nh', 's', 'l', 'e', 'x', 'c', 'u')");
    auto other = authority();
    other.owner_account_ref = "account.43";
    auto refused = retire_pairing_authority(db(), other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), accounts::authority::OTHER_ACCOUNT);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 1);
    EXPECT_EQ(cache_size(), 1u);

    ASSERT_TRUE(retire_pairing_authority(db(), authority()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 0);
    EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || setup_code || token || nonce, ',') "
                   "FROM (SELECT * FROM ondova_pairing_sessions ORDER BY id)"),
              "legacy.done:paired:,legacy.live:expired:");
    EXPECT_EQ(cache_size(), 0u);
}

// A second connection writes between the retirement's read and its write:
// the retirement still succeeds because it takes the write lock first.
TEST_F(PairingBootstrapTest, RetirementWaitsForAnotherWriterInsteadOfFailingBusy) {
    create_code();
    auto other = open();
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(other.exec("UPDATE ondova_sync_state SET status = 'elsewhere'"));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(other.exec("COMMIT"));
    });
    auto retired = retire_pairing_authority(db(), authority());
    writer.join();
    EXPECT_TRUE(retired) << retired.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 0);
}

TEST_F(PairingBootstrapTest, PoisonedCacheIsReportedAfterTheCommit) {
    ASSERT_FALSE(ondova_setup_code_cache().is_poisoned());
    {
        auto locked = ondova_setup_code_cache().lock("poisoned");
        ASSERT_TRUE(locked);
        locked->poison();
    }
    auto created = create_ondova_pairing_session_for_server(db(), ready_server());
    ondova_setup_code_cache().clear_poison();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), SETUP_CODE_CACHE_UNAVAILABLE);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending'"), 1);
}

}  // namespace bootstrap_test
}  // namespace talix::ondova::pairing
