// The node lane's tier-2 pass over the real memory state of account 7 (its
// ledger, its session in the private keyring): one pass leases the queued
// task and sends its prompt once; a second pass right after finds nothing
// to lease and sends nothing; a provider error puts the task back to wait
// for a retry. The provider is the loopback stand-in.
#include "native_lanes/tier2_drain.h"

#include <gtest/gtest.h>

#include "accounts/account_session.h"
#include "lane_fixture.h"
#include "memory/commands/state.h"
#include "memory/node/tier2.h"
#include "ruvek/tools/memory_provider.h"

namespace talix::native_lanes {
namespace tier2_drain_test {

class NodeTier2Pass : public test::LaneWorkspace {
protected:
    void SetUp() override {
        test::LaneWorkspace::SetUp();
        if (HasFatalFailure()) return;
        auto state = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        ASSERT_TRUE(state) << state.error();
        auto activated = (*state)->activate_account(7);
        ASSERT_TRUE(activated) << activated.error();
        m_memory = std::make_shared<ruvek::tools::ActiveAccountCanonicalMemoryService>(*state, test::OWNER);
        ASSERT_TRUE(m_provider.running());
        auto queued = m_memory->enqueue_tier2(memory::node::Tier2Message{
            "activity-1", "user", "", "agent.ruvek", "conversation-1", "I moved to Lisbon last spring.", std::nullopt,
            "message-1"});
        ASSERT_TRUE(queued) << queued.error();
    }

    std::string task_status() {
        auto ledger = storage::Connection::open(
            (m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db").string());
        if (!ledger) return ledger.error();
        auto status = ledger->query_one("SELECT status FROM memory_node_cognition_tasks",
                                        [](const storage::Statement& r) { return r.column_text(0); });
        return status && *status ? **status : "<none>";
    }

    Tier2Client pinned() { return Tier2Client{m_provider.client(), "m-1", "openai"}; }

    test::ChatStandIn m_provider;
    std::shared_ptr<ruvek::tools::ActiveAccountCanonicalMemoryService> m_memory;
};

TEST_F(NodeTier2Pass, TwoPassesLeaseOnceAndSendThePromptOnce) {
    m_provider.script({200, "m-1", R"({"candidates":[]})"});
    auto first = pinned();
    run_node_tier2_pass(*m_memory, first);
    EXPECT_EQ(m_provider.requests(), 1);
    EXPECT_NE(m_provider.last_body().find("Lisbon"), std::string::npos) << "the leased batch's prompt was not sent";
    EXPECT_EQ(task_status(), "REVIEWED");
    auto second = pinned();
    run_node_tier2_pass(*m_memory, second);
    EXPECT_EQ(m_provider.requests(), 1) << "a second pass called the provider";
}

TEST_F(NodeTier2Pass, AProviderErrorLeavesTheTaskWaitingForRetry) {
    m_provider.script({500, "m-1", "busy"});
    auto client = pinned();
    run_node_tier2_pass(*m_memory, client);
    EXPECT_GE(m_provider.requests(), 1);
    EXPECT_EQ(task_status(), "WAITING_RETRY");
}

// The run's end starts the pass with the lane only: the pass builds the
// client itself, reading the lane's credential from the keyring, and a
// credential it cannot read runs nothing and leaves the task waiting.
TEST_F(NodeTier2Pass, APassOfAReadyLaneReadsItsCredentialItselfAndRunsNothingWithoutIt) {
    struct Case {
        const char* name;
        bool stored;
        int requests;
        const char* status;
    };
    const Case cases[] = {
        {"no credential", false, 0, "PENDING"},
        {"credential in the keyring", true, 1, "REVIEWED"},
    };
    int sent_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ref = std::string("account:7:provider:openai:tier2-") + (c.stored ? "kept" : "missing");
        auto source = std::make_shared<ruvek::provider::OsKeyringCredentialSource>();
        if (c.stored) ASSERT_TRUE(source->store("TALIX_OS_PROVIDER_SECRET", ref, "sk-test"));
        m_provider.script({200, "m-1", R"({"candidates":[]})"});
        Tier2Lane lane;
        lane.provider_state = {true, "openai", "api_key", "verified", true, "m-1", ref};
        lane.endpoints.openai = m_provider.origin() + "/v1";
        lane.model = "m-1";
        // The stored case runs last: its pass takes the task.
        run_node_tier2_pass(*m_memory, std::move(lane), source);
        EXPECT_EQ(m_provider.requests() - sent_before, c.requests);
        EXPECT_EQ(task_status(), c.status);
        sent_before = m_provider.requests();
    }
}

TEST_F(NodeTier2Pass, ANodeLaneThatCannotRunGivesItsSentenceAndStartsNothing) {
    auto database = db();
    auto refused = pinned_tier2_client(database, test::OWNER,
                                       std::make_shared<ruvek::provider::OsKeyringCredentialSource>());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "TALIX Node has no connected execution provider. Sign in to one under Providers, add its key in Key vault, or "
              "set up TALIX Core on a coding-agent tool above.");
    spawn_account_node_tier2_drain(test::OWNER);
    EXPECT_EQ(m_provider.requests(), 0);
    EXPECT_EQ(task_status(), "PENDING");
}

}  // namespace tier2_drain_test
}  // namespace talix::native_lanes
