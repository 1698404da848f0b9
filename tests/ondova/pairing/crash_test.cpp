// A consume stopped inside its transaction right after the trust was
// written: after the restart nothing of it remains, and the read back
// expires the code the restarted process no longer holds.
#include <gtest/gtest.h>

#include <fstream>

#include "ondova/pairing/expiry.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "fixture.h"

namespace talix::ondova::pairing {
namespace crash_test {

using testing::Phone;
using testing::ready_server;

class PairingCrashTest : public testing::PairingWorkspaceTest {};

TEST_F(PairingCrashTest, ConsumeKilledAfterTheTrustWriteLeavesNothing) {
    const std::string code = create_code();
    const Phone phone = Phone::make();
    const auto body_file = m_dir->path() / "consume.json";
    std::ofstream(body_file) << *json::write_compact(phone.consume_body(code));

    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_PAIRING_CRASH_HELPER), m_dir->path().string(), body_file.string()},
        "pairing.trust_written", failpoint::Action::exit, s_keyring->child_environment());
    ASSERT_TRUE(stopped) << stopped.error();
    std::filesystem::remove(body_file);

    auto reopened = open();
    m_db.emplace(std::move(reopened));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_device_sessions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status = 'pending' AND consume_id IS NULL"), 1);

    // This process plays the restarted one: its cache starts empty.
    ASSERT_TRUE(clear_pairing_setup_code_cache());
    auto shown = load_latest_active_pairing_session(db(), ready_server());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_FALSE(*shown);
    EXPECT_EQ(text("SELECT status FROM ondova_pairing_bootstraps"), "expired");
}

}  // namespace crash_test
}  // namespace talix::ondova::pairing
