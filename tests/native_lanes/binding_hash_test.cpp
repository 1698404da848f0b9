// The lane binding hash against vectors computed outside this program (with
// Python's hashlib over the bytes the hash is fed), and the changes that
// retire a stored verdict: a save, a vault entry, the Core model for a lane
// that follows Core, the provider-state revision.
#include "native_lanes/execution.h"

#include <gtest/gtest.h>

#include "lane_fixture.h"
#include "native_lanes/snapshot.h"

namespace talix::native_lanes {
namespace binding_hash_test {

class BindingHash : public test::LaneWorkspace {
protected:
    std::string hash(NativeLane lane) {
        auto database = db();
        auto got = execution_binding_hash(database, test::OWNER, lane);
        EXPECT_TRUE(got) << got.error();
        return got ? *got : std::string();
    }
};

// hashlib.sha256(b"account.7" + b'[{"lane":"zurirorer","providerId":"inherit","modelId":"","routeKind":
// "follow_core","updatedAt":""},{"configured":false,"provider":"","method":"","status":"unconfigured",
// "assistantAvailable":false,"model":""},true,""]' + b"gpt-5.1" + struct.pack("<q", 0))
TEST_F(BindingHash, AnUnsavedLaneFollowingCoreWithoutVaultEntriesOrProviderRowMatchesItsVector) {
    set_core_model("gpt-5.1");
    EXPECT_EQ(hash(NativeLane::zurirorer), "b7fec3ec7ea5c8d482bf546bed9475940ff1ce0e7036808bed01ab4a8a499c8d");
    EXPECT_EQ(hash(NativeLane::zurirorer), hash(NativeLane::zurirorer)) << "an unsaved lane hashed its read time";
}

// hashlib.sha256(b"account.7" + b'[{"lane":"node","providerId":"openai","modelId":"gpt-5.1-codex","routeKind":
// "api_key","updatedAt":"2026-01-02T03:04:05.678Z"},{"configured":true,"provider":"OpenAI","method":"api_key",
// "status":"disabled","assistantAvailable":false,"model":"gpt-5.1-codex"},false,"gpt-5.1-codex"]' + b"vault:e1"
// + b'["e1",3,"2026-01-01T00:00:00.000Z"]' + b'["e2",1,"2026-01-01T00:00:01.000Z"]' + struct.pack("<q", 5))
TEST_F(BindingHash, APinnedLaneWithTwoVaultEntriesAndARevisionMatchesItsVector) {
    set_core_model("gpt-5.1");
    add_vault_entry("e2", "grok", "Grok", "oauth", "active", "unverified", 1, "2026-01-01T00:00:01.000Z");
    add_vault_entry("e1", "openai", "OpenAI", "api_key", "disabled", "verified", 3, "2026-01-01T00:00:00.000Z");
    set_provider_revision(5);
    exec("INSERT INTO native_lane_settings (owner_account_ref, lane, provider_id, model_id, updated_at, route_kind) "
         "VALUES ('account.7', 'node', 'openai', 'gpt-5.1-codex', '2026-01-02T03:04:05.678Z', 'api_key')");
    EXPECT_EQ(hash(NativeLane::node), "74aa31fa339b49039dd7489fb25350aeaeb18f694c85a4e442f7b236de62b761");
}

TEST_F(BindingHash, EachBoundChangeRetiresTheVerdictOfTheLanesItBinds) {
    set_core_model("gpt-5.1");
    exec("INSERT INTO native_lane_settings (owner_account_ref, lane, provider_id, model_id, updated_at, route_kind) "
         "VALUES ('account.7', 'node', 'grok', 'grok-4', 't', 'oauth')");
    struct Change {
        const char* name;
        std::function<void()> apply;
        bool node_changes;
        bool zurirorer_changes;
    };
    const Change changes[] = {
        {"a vault entry of any provider", [&] { add_vault_entry("x", "openrouter", "OpenRouter", "api_key", "active", "error"); }, true, true},
        {"a vault entry's revision", [&] { exec("UPDATE vault_entries SET revision = revision + 1"); }, true, true},
        {"the provider-state revision", [&] { set_provider_revision(9); }, true, true},
        {"the Core model", [&] { set_core_model("gpt-5.2"); }, false, true},
        {"the node lane's save", [&] { exec("UPDATE native_lane_settings SET updated_at = 't2' WHERE lane = 'node'"); }, true, false},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const auto node = hash(NativeLane::node);
        const auto zurirorer = hash(NativeLane::zurirorer);
        change.apply();
        EXPECT_EQ(hash(NativeLane::node) != node, change.node_changes);
        EXPECT_EQ(hash(NativeLane::zurirorer) != zurirorer, change.zurirorer_changes);
    }
}

TEST_F(BindingHash, AStoredVerdictShowsOnlyUnderTheCurrentHashAndADamagedOneFailsTheSnapshot) {
    auto database = db();
    const auto authority = accounts::authority::active(database).value();
    const std::string current = hash(NativeLane::zurirorer);
    const NativeLaneExecutionCheck verdict{true, "2026-01-01T00:00:00.000Z", "openai", "gpt-5", "A live response."};
    ASSERT_TRUE(store_authorized_execution_check(database, authority, NativeLane::zurirorer, current, verdict));
    auto shown = lane_snapshot(database, test::OWNER, NativeLane::zurirorer);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->execution_check);
    EXPECT_EQ(*shown->execution_check, verdict);

    const auto refused = store_authorized_execution_check(database, authority, NativeLane::zurirorer,
                                                          std::string(64, '0'), verdict);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LANE_CHANGED);

    set_core_model("gpt-5.2");
    auto retired = lane_snapshot(database, test::OWNER, NativeLane::zurirorer);
    ASSERT_TRUE(retired) << retired.error();
    EXPECT_FALSE(retired->execution_check);
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_execution_checks"), 1) << "the row itself stays";

    exec("UPDATE native_lane_execution_checks SET binding_hash = '" + hash(NativeLane::zurirorer) +
         "', result_json = '{\"succeeded\":true}'");
    auto damaged = lane_snapshot(database, test::OWNER, NativeLane::zurirorer);
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().find("missing field `checkedAt`"), std::string::npos) << damaged.error();
}

}  // namespace binding_hash_test
}  // namespace talix::native_lanes
