// A child stopped inside the local save's savepoint or inside the exchange's
// leaves nothing of its write; the same write run to its end leaves all of it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "ondova/profile_preferences/store.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"

namespace talix::ondova::profile_preferences {
namespace crash_test {

class PreferenceCrashTest : public testing::PreferenceWorkspaceTest {
protected:
    std::int64_t rows() {
        return count("SELECT (SELECT COUNT(*) FROM ondova_profile_preference_events) + "
                     "(SELECT COUNT(*) FROM ondova_profile_preference_winners) + "
                     "(SELECT COUNT(*) FROM ondova_profile_preference_peer_receipts)");
    }
};

TEST_F(PreferenceCrashTest, AWriteStoppedInsideItsSavepointLeavesNothing) {
    ASSERT_TRUE(merge_record(db(), "account.42", testing::record("profile.acked", "agent.acked", 1), "request.setup"));
    json::Value body = json::Value::object();
    body["protocolId"] = "talix.profile-preferences.v1";
    body["accountRef"] = "account.42";
    body["requestId"] = "request.crash";
    body["records"] = json::Value::array();
    for (int i = 0; i < 5; ++i) {
        body["records"].push_back(records_value({testing::record("profile.crash." + std::to_string(i),
                                                                 "agent." + std::to_string(i), 1)})[0]);
    }
    body["acknowledgedRecordIds"] = {"profile.acked"};
    const auto body_file = m_dir->path() / "exchange.json";
    std::ofstream(body_file) << *json::write_compact(body);

    const std::string helper = talix::test::in_build_tree(TALIX_PREFERENCES_CRASH_HELPER);
    const std::string root = m_dir->path().string();
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* failpoint;
        std::int64_t added;  // rows the finished write adds
    };
    const std::vector<Case> cases = {
        {"local save", {helper, root, "edit", "agent.crash"}, "profile_preferences.edit_merged", 2},
        {"exchange", {helper, root, "exchange", body_file.string(), "device.ondova.phone.one"},
         "profile_preferences.exchange_merged", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = rows();
        auto stopped = talix::test::run_to_failpoint(c.argv, c.failpoint, failpoint::Action::exit,
                                                     s_keyring->child_environment());
        ASSERT_TRUE(stopped) << stopped.error();
        m_db.emplace(open());
        EXPECT_EQ(rows(), before);

        auto finished = talix::test::run_checked(c.argv);
        ASSERT_TRUE(finished) << finished.error();
        m_db.emplace(open());
        EXPECT_EQ(rows(), before + c.added);
    }
}

}  // namespace crash_test
}  // namespace talix::ondova::profile_preferences
