// The discovered-model cache on real SQLite files: the replace is whole or
// not at all (also when the process dies inside it), keeps the provider's
// order, and the listing and cache age read it back per account, provider
// and method.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ruvek/model_catalog/cache_table.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/runtime_provider/runtime_models.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"

namespace talix::ruvek::model_catalog {
namespace model_cache_test {

const std::string ACCOUNT = "account.7";

ProviderModel found(std::string id, std::string mode, std::optional<std::string> at = std::nullopt,
                    std::optional<std::string> origin = std::nullopt) {
    auto m = ProviderModel::discovered(id, "Label of " + id, std::move(mode));
    m.discovered_at = std::move(at);
    m.origin = std::move(origin);
    return m;
}

std::vector<std::string> ids(const std::vector<ProviderModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.model_id);
    return out;
}

class ModelCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-model-cache");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_path = (m_dir->path() / "workspace.db").string();
        auto db = open();
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        auto made = testing::create_provider_models_table(*m_db);
        ASSERT_TRUE(made) << made.error();
    }

    Result<storage::Connection> open() {
        auto db = TRY(storage::Connection::open(m_path));
        TRY(db.apply_recipe());
        return db;
    }

    // (model_id, label, discovered_at, origin, rank) of one cache entry, in
    // rank order.
    std::vector<std::string> rows(const std::string& account, const std::string& provider, const std::string& mode) {
        auto db = open();
        EXPECT_TRUE(db) << db.error();
        if (!db) return {};
        auto found = db->query_all(
            "SELECT model_id || '|' || label || '|' || discovered_at || '|' || COALESCE(origin, '<null>') || '|' "
            "|| rank FROM ruvek_provider_models WHERE owner_account_ref = ?1 AND provider = ?2 AND auth_mode = ?3 "
            "ORDER BY rank",
            [](const storage::Statement& row) { return row.column_text(0); }, account, provider, mode);
        EXPECT_TRUE(found) << found.error();
        return found.value_or(std::vector<std::string>{});
    }

    std::optional<test::TempDir> m_dir;
    std::string m_path;
    std::optional<storage::Connection> m_db;
};

TEST_F(ModelCacheTest, ReplacesOneEntryWholeInTheGivenOrder) {
    // Another method and another account share the table and stay untouched.
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "oauth",
                                                 {found("codex-a", "oauth", "2026-01-01T00:00:00Z")}));
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, "account.8", "openai", "api_key",
                                                 {found("other", "api_key", "2026-01-01T00:00:00Z")}));
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key",
                                                 {found("old-1", "api_key", "2026-01-01T00:00:00Z")}));

    // The provider's order, not the alphabet; a repeated id is stored once
    // at its first place.
    auto replaced = cache_discovered_provider_models(
        *m_db, ACCOUNT, "openai", "api_key",
        {found("zeta", "api_key", "2026-03-01T10:00:00Z", "openai-api"),
         found("alpha", "api_key", "2026-03-01T10:00:00Z", "openai-api"),
         found("zeta", "api_key", "2026-03-02T10:00:00Z", "other"), found("mid", "api_key", "2026-03-01T09:00:00Z")});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(rows(ACCOUNT, "openai", "api_key"),
              (std::vector<std::string>{"zeta|Label of zeta|2026-03-01T10:00:00Z|openai-api|0",
                                        "alpha|Label of alpha|2026-03-01T10:00:00Z|openai-api|1",
                                        "mid|Label of mid|2026-03-01T09:00:00Z|<null>|2"}));
    EXPECT_EQ(rows(ACCOUNT, "openai", "oauth"),
              (std::vector<std::string>{"codex-a|Label of codex-a|2026-01-01T00:00:00Z|<null>|0"}));
    EXPECT_EQ(rows("account.8", "openai", "api_key"),
              (std::vector<std::string>{"other|Label of other|2026-01-01T00:00:00Z|<null>|0"}));

    // An empty list empties the entry.
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "oauth", {}));
    EXPECT_TRUE(rows(ACCOUNT, "openai", "oauth").empty());
}

TEST_F(ModelCacheTest, AModelWithoutADiscoveryTimeIsStampedNow) {
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "grok", "api_key", {found("grok-5", "api_key")}));
    const auto at = provider_models_cached_at(*m_db, ACCOUNT, "grok", "api_key");
    ASSERT_TRUE(at) << at.error();
    ASSERT_TRUE(at->has_value());
    // "YYYY-MM-DDThh:mm:ssZ"
    ASSERT_EQ((*at)->size(), 20u) << **at;
    EXPECT_EQ((*at)->back(), 'Z');
    EXPECT_GE(**at, "2026-01-01T00:00:00Z");
}

TEST_F(ModelCacheTest, CacheAgeIsTheLatestDiscoveryOfTheEntry) {
    auto none = provider_models_cached_at(*m_db, ACCOUNT, "openai", "api_key");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key",
                                                 {found("a", "api_key", "2026-02-01T00:00:00Z"),
                                                  found("b", "api_key", "2026-02-03T00:00:00Z"),
                                                  found("c", "api_key", "2026-02-02T00:00:00Z")}));
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "oauth",
                                                 {found("d", "oauth", "2027-01-01T00:00:00Z")}));
    const struct {
        std::string account;
        std::string provider;
        std::string mode;
        std::optional<std::string> expected;
    } cases[] = {
        {ACCOUNT, "openai", "api_key", "2026-02-03T00:00:00Z"},
        {ACCOUNT, "openai", "oauth", "2027-01-01T00:00:00Z"},
        {"account.8", "openai", "api_key", std::nullopt},
        {ACCOUNT, "gemini", "api_key", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account + "/" + c.provider + "/" + c.mode);
        const auto at = provider_models_cached_at(*m_db, c.account, c.provider, c.mode);
        ASSERT_TRUE(at) << at.error();
        EXPECT_EQ(*at, c.expected);
    }
}

TEST_F(ModelCacheTest, FailuresCarryTheirPrefixAndLeaveTheOldListWhole) {
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key",
                                                 {found("old-1", "api_key", "2026-01-01T00:00:00Z"),
                                                  found("old-2", "api_key", "2026-01-01T00:00:00Z")}));
    const auto before = rows(ACCOUNT, "openai", "api_key");
    ASSERT_EQ(before.size(), 2u);

    // A row the database refuses, after the removal and a first row ran
    // inside the transaction, fails the whole replace.
    ASSERT_TRUE(m_db->exec("CREATE TRIGGER refuse_poison BEFORE INSERT ON ruvek_provider_models "
                           "WHEN NEW.model_id = 'poison' BEGIN SELECT RAISE(ABORT, 'poison refused'); END"));
    auto refused = cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key",
                                                    {found("new", "api_key"), found("poison", "api_key")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unable to persist a discovered Ruvek model: poison refused");
    EXPECT_TRUE(m_db->is_autocommit()) << "the transaction was left open";
    EXPECT_EQ(rows(ACCOUNT, "openai", "api_key"), before);
    // An auth mode the table does not keep is refused the same way.
    auto other_mode = cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "runtime", {found("x", "runtime")});
    ASSERT_FALSE(other_mode);
    EXPECT_TRUE(other_mode.error().starts_with("Unable to persist a discovered Ruvek model: ")) << other_mode.error();

    // Another connection holds the write lock: the transaction cannot start.
    auto other = open();
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->set_busy_timeout(0));
    ASSERT_TRUE(m_db->set_busy_timeout(0));
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    auto locked = cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key", {found("new", "api_key")});
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with("Unable to refresh Ruvek model cache: ")) << locked.error();
    ASSERT_TRUE(other->exec("ROLLBACK"));
    EXPECT_EQ(rows(ACCOUNT, "openai", "api_key"), before);

    // Without the table every operation says which one failed.
    ASSERT_TRUE(m_db->exec("DROP TABLE ruvek_provider_models"));
    auto replaced = cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key", {});
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().starts_with("Unable to refresh Ruvek model cache: ")) << replaced.error();
    auto age = provider_models_cached_at(*m_db, ACCOUNT, "openai", "api_key");
    ASSERT_FALSE(age);
    EXPECT_TRUE(age.error().starts_with("Unable to read the Ruvek model cache age: ")) << age.error();
    types::RuvekProviderState state;
    state.provider = "openai";
    state.method = "api_key";
    auto listed = list_models_for_provider(*m_db, ACCOUNT, state);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("Unable to read the Ruvek model cache: ")) << listed.error();
}

TEST_F(ModelCacheTest, AProcessKilledInsideTheReplaceLeavesTheOldList) {
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key",
                                                 {found("old-1", "api_key", "2026-01-01T00:00:00Z", "openai-api"),
                                                  found("old-2", "api_key", "2026-01-01T00:00:00Z", "openai-api")}));
    const auto before = rows(ACCOUNT, "openai", "api_key");
    ASSERT_EQ(before.size(), 2u);
    m_db.reset();

    for (const char* point : {"model_catalog.cache_cleared", "model_catalog.cache_row_written"}) {
        SCOPED_TRACE(point);
        auto stopped = test::run_to_failpoint({talix::test::in_build_tree(TALIX_MODEL_CACHE_CRASH_HELPER), m_path, "3"},
                                              point, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(rows(ACCOUNT, "openai", "api_key"), before);
    }

    // Unarmed, the same helper replaces the list.
    auto ran = test::run_command({talix::test::in_build_tree(TALIX_MODEL_CACHE_CRASH_HELPER), m_path, "3"},
                                 std::chrono::seconds(120));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0);
    auto after = rows(ACCOUNT, "openai", "api_key");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(after[0].starts_with("new-0|")) << after[0];
}

TEST_F(ModelCacheTest, ListingMergesBuiltInAndCachedModelsOfTheStateOnly) {
    ASSERT_TRUE(cache_discovered_provider_models(
        *m_db, ACCOUNT, "openai", "oauth",
        {found("gpt-5.7-codex", "oauth", "2026-04-01T00:00:00Z", "chatgpt-backend"),
         found("gpt-5.6-luna", "oauth", "2026-04-01T00:00:00Z", "chatgpt-backend"),
         found("gpt-5.5-codex", "oauth", "2026-04-01T00:00:00Z", "chatgpt-backend")}));
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, ACCOUNT, "openai", "api_key",
                                                 {found("o9", "api_key", "2026-04-01T00:00:00Z")}));
    ASSERT_TRUE(cache_discovered_provider_models(*m_db, "account.8", "openai", "oauth",
                                                 {found("theirs", "oauth", "2026-04-01T00:00:00Z")}));

    types::RuvekProviderState state;
    state.configured = true;
    state.provider = "openai";
    state.method = "oauth";
    state.status = "oauth_connected";
    state.assistant_available = true;
    auto listed = list_models_for_provider(*m_db, ACCOUNT, state);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"gpt-5.6-luna", "gpt-5.4-mini", "gpt-5-mini", "gpt-5.7-codex",
                                                      "gpt-5.5-codex"}));
    // The built-in entry keeps its place and form; cached ones say where they
    // came from.
    EXPECT_EQ(listed->front().source, "static");
    EXPECT_TRUE(listed->front().is_default);
    const auto& cached = (*listed)[3];
    EXPECT_EQ(cached.source, "cache");
    EXPECT_EQ(cached.label, "Label of gpt-5.7-codex");
    EXPECT_EQ(cached.supported_auth_modes, std::vector<std::string>{"oauth"});
    EXPECT_TRUE(cached.selectable);
    EXPECT_FALSE(cached.is_default);
    EXPECT_FALSE(cached.execution_ready);
    EXPECT_EQ(cached.discovered_at, "2026-04-01T00:00:00Z");
    EXPECT_EQ(cached.origin, "chatgpt-backend");

    // A cached model passes the selection check for its own method only.
    EXPECT_TRUE(validate_model_selection(state, *listed, "gpt-5.7-codex", false));
    state.method = "api_key";
    EXPECT_FALSE(validate_model_selection(state, *listed, "gpt-5.7-codex", false));

    // No cache: the built-in list alone.
    state.provider = "anthropic";
    listed = list_models_for_provider(*m_db, ACCOUNT, state);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids(*listed), ids(models_for_auth_mode("anthropic", "api_key")));
}

TEST_F(ModelCacheTest, RuntimeProvidersListTheRuntimesModelsNotTheCache) {
    // A cache row under a runtime's name must not leak into its list.
    ASSERT_TRUE(m_db->exec(
        "INSERT INTO ruvek_provider_models VALUES ('account.7', 'codex-runtime', 'oauth', 'stray', 'Stray', "
        "'2026-01-01T00:00:00Z', NULL, 0)"));
    for (const char* provider : {"claude-code-runtime", "codex-runtime"}) {
        SCOPED_TRACE(provider);
        types::RuvekProviderState state;
        state.provider = provider;
        state.method = "oauth";
        auto listed = list_models_for_provider(*m_db, ACCOUNT, state);
        ASSERT_TRUE(listed) << listed.error();
        auto stored = runtime_provider::runtime_models(*m_db, ACCOUNT, provider);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(ids(*listed), ids(*stored));
        EXPECT_TRUE(listed->empty());
    }
}

}  // namespace model_cache_test
}  // namespace talix::ruvek::model_catalog
