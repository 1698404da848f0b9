// Agent shares over a real database file: the owner's changes against the
// stored revision with their receipts, refusals that change nothing, the
// gate of agent access and the record test.
#include <gtest/gtest.h>

#include "fixture.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/shares.h"

namespace talix::memory::ledger {
namespace shares_test {

using testing_support::LedgerFileTest;
using testing_support::valid_record;
using types::MemoryPolicyMutationRequest;

const types::MemoryAuthenticatedPrincipal OWNER{"principal.owner", "device.desk", "runtime.desktop", "ruvek", false};
const types::MemoryAuthenticatedPrincipal AGENT{"agent.ruvek", "device.desk", "runtime.desktop", "ruvek", true};
constexpr std::string_view NOW = "2025-05-01T10:00:00Z";

class AgentSharesTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
    }

    storage::Connection& db() { return m_store->connection(); }
};

TEST_F(AgentSharesTest, ChangesFollowTheStoredRevisionAndLeaveReceipts) {
    const MemoryPolicyMutationRequest first{true, {"project:project.home", " all"}, 0};
    auto created = m_store->set_agent_share_for("ruvek", OWNER, first, NOW);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, (types::AgentMemoryShare{"ruvek", true, {"all", "project:project.home"}, 1, "principal.owner",
                                                 "device.desk", std::string(NOW)}));
    EXPECT_EQ(m_store->read_agent_share_for("ruvek").value(), created.value());
    EXPECT_EQ(text(db(), "SELECT scopes_json FROM memory_agent_shares"), R"(["all","project:project.home"])");
    EXPECT_EQ(text(db(), "SELECT action || '|' || status || '|' || target_id || '|' || input_hash || '|' ||"
                         " output_hash || '|' || proof_json FROM memory_receipts"),
              "memory.policy.update|accepted|ruvek|" + hash_json(dispatcher::to_plain(first)).value() + "|" +
                  hash_json(dispatcher::to_plain(*created)).value() +
                  R"(|{"policyRevision":1,"sharingEnabled":true,"updatedByDeviceId":"device.desk",)"
                  R"("updatedByPrincipalId":"principal.owner"})");

    // Disabling keeps the row with no scopes; the input hash covers the
    // scopes as sent.
    const MemoryPolicyMutationRequest off{false, {"garbage scope"}, 1};
    auto disabled = m_store->set_agent_share_for("ruvek", OWNER, off, "2025-05-01T10:00:01Z");
    ASSERT_TRUE(disabled) << disabled.error();
    EXPECT_FALSE(disabled->sharing_enabled);
    EXPECT_TRUE(disabled->scopes.empty());
    EXPECT_EQ(disabled->policy_revision, 2);
    EXPECT_EQ(text(db(), "SELECT input_hash FROM memory_receipts WHERE created_at = '2025-05-01T10:00:01Z'"),
              hash_json(dispatcher::to_plain(off)).value());
}

TEST_F(AgentSharesTest, RefusalsChangeNothing) {
    ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {true, {"all"}, 0}, NOW));
    const auto receipts = count(db(), "SELECT COUNT(*) FROM memory_receipts");
    struct Case {
        std::string name;
        std::optional<types::MemoryAuthenticatedPrincipal> principal;
        std::string agent;
        MemoryPolicyMutationRequest request;
        std::string updated_at;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"agent principal", AGENT, "ruvek", {true, {"all"}, 1}, std::string(NOW),
         "memory authorization denied: owner principal is required"},
        {"no principal", std::nullopt, "ruvek", {true, {"all"}, 1}, std::string(NOW),
         "memory authorization denied: principal is absent"},
        {"bad agent id", OWNER, "Ruvek", {true, {"all"}, 1}, std::string(NOW),
         "continuity share.agentId is not a valid v1 identifier"},
        {"bad time", OWNER, "ruvek", {true, {"all"}, 1}, "2025-05-01T10:00:00+00:00",
         "share.updatedAt must be a strict UTC RFC3339 timestamp"},
        {"negative", OWNER, "ruvek", {true, {"all"}, -1}, std::string(NOW),
         "memory policy expectedRevision cannot be negative"},
        {"no scopes", OWNER, "ruvek", {true, {}, 1}, std::string(NOW),
         "enabled memory sharing requires at least one scope"},
        {"asset kind", OWNER, "ruvek", {true, {"kind:asset"}, 1}, std::string(NOW),
         "invalid memory policy scope: kind:asset"},
        {"stale", OWNER, "ruvek", {true, {"all"}, 0}, std::string(NOW),
         "memory policy revision mismatch: expected 0, current 1"},
        {"first with 1", OWNER, "agent.new", {true, {"all"}, 1}, std::string(NOW),
         "memory policy revision mismatch: expected 1, current 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = m_store->set_agent_share_for(c.agent, c.principal, c.request, c.updated_at);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts"), receipts);
        EXPECT_EQ(count(db(), "SELECT policy_revision FROM memory_agent_shares WHERE agent_id = 'ruvek'"), 1);
        EXPECT_TRUE(db().is_autocommit());
    }
}

TEST_F(AgentSharesTest, AgentAccessNeedsAnEnabledShare) {
    struct Case {
        std::string name;
        std::optional<types::MemoryAuthenticatedPrincipal> principal;
        std::string error;
    };
    const std::vector<Case> missing = {
        {"absent", std::nullopt, "memory access denied: authenticated agent is absent"},
        {"owner", OWNER, "memory access denied: authenticated agent is required"},
        {"no share", AGENT, "memory access denied: agent share is missing"},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.name);
        auto refused = m_store->authorized_share(c.principal);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    // A share quarantined by the migrations: off, revision 1.
    exec(db(), "INSERT INTO memory_agent_shares (agent_id, sharing_enabled, scopes_json, updated_at, policy_revision)"
               " VALUES ('ruvek', 0, '[]', 'x', 1)");
    auto disabled = m_store->authorized_share(AGENT);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), "memory access denied: agent share is disabled");
    ASSERT_TRUE(m_store->set_agent_share_for("ruvek", OWNER, {true, {"kind:task"}, 1}, NOW));
    auto share = m_store->authorized_share(AGENT);
    ASSERT_TRUE(share) << share.error();
    EXPECT_EQ(share->scopes, std::vector<std::string>{"kind:task"});

    exec(db(), "UPDATE memory_agent_shares SET scopes_json = '{\"all\":true}'");
    auto broken = m_store->read_agent_share_for("ruvek");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Conversion error from type Text at index: 0, ")) << broken.error();
}

TEST(ShareAllowsRecord, OnlyStandardRecordsInScope) {
    using types::MemoryFieldClassification;
    using types::MemoryKind;
    auto record = [](MemoryKind kind, MemoryFieldClassification classification, std::optional<std::string> project) {
        types::MemoryRecord r = testing_support::valid_record();
        r.kind = kind;
        r.field_classification = classification;
        r.project_id = std::move(project);
        return r;
    };
    const auto standard = MemoryFieldClassification::standard;
    struct Case {
        std::string name;
        std::vector<std::string> scopes;
        bool enabled;
        types::MemoryRecord record;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"all", {"all"}, true, record(MemoryKind::fact, standard, std::nullopt), true},
        {"all but off", {"all"}, false, record(MemoryKind::fact, standard, std::nullopt), false},
        {"restricted", {"all"}, true, record(MemoryKind::fact, MemoryFieldClassification::restricted, std::nullopt),
         false},
        {"sensitive", {"all"}, true, record(MemoryKind::fact, MemoryFieldClassification::sensitive, std::nullopt),
         false},
        {"task kind", {"kind:task"}, true, record(MemoryKind::task, standard, std::nullopt), true},
        {"task kind, fact", {"kind:task"}, true, record(MemoryKind::fact, standard, std::nullopt), false},
        {"memory id", {"memory:memory.fact.one"}, true, record(MemoryKind::asset, standard, std::nullopt), true},
        {"project", {"project:project.home"}, true, record(MemoryKind::asset, standard, "project.home"), true},
        {"project, none", {"project:project.home"}, true, record(MemoryKind::asset, standard, std::nullopt), false},
        {"other project", {"project:project.work"}, true, record(MemoryKind::asset, standard, "project.home"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const types::AgentMemoryShare share{"ruvek", c.enabled, c.scopes, 1, "principal.owner", "device.desk",
                                            std::string(NOW)};
        EXPECT_EQ(share_allows_record(share, c.record), c.allowed);
    }
}

}  // namespace shares_test
}  // namespace talix::memory::ledger
