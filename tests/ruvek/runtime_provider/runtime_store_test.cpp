#include "ruvek/runtime_provider/runtime_store.h"

#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace runtime_store_test {

constexpr std::string_view ACCOUNT = "account.1";
const std::string PRINCIPAL_A(64, 'a');
const std::string PRINCIPAL_B(64, 'b');

class RuntimeStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("rp-store");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        auto db = storage::Connection::open(m_dir->file("talix.db"));
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
    }
    CoreRuntimeProviderOption option(const std::string& principal, std::vector<std::string> models = {"m1"}) {
        CoreRuntimeProviderOption o;
        o.runtime_id = "codex";
        o.provider_id = "codex-runtime";
        o.label = "Codex";
        o.installed = o.authenticated = true;
        o.status = "available";
        o.message = "found";
        for (const auto& id : models) o.models.push_back(model_catalog::ProviderModel::discovered(id, id + " label", "runtime"));
        o.model_source = "runtime";
        o.checked_at = "2026-12-18T08:00:00.000Z";
        o.principal = principal;
        return o;
    }
    struct Row {
        std::string catalog, principal, revision;
        std::optional<std::string> binding;
    };
    Row row() {
        auto r = m_db->query_one(
            "SELECT catalog_json,principal,binding_revision,binding_json FROM core_runtime_providers WHERE account_ref=?1",
            [](const storage::Statement& s) {
                return Row{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3)};
            },
            ACCOUNT);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : Row{};
    }
    void bind(std::string_view binding_json) {
        ASSERT_TRUE(m_db->execute("UPDATE core_runtime_providers SET binding_json=?1 WHERE account_ref=?2", binding_json, ACCOUNT));
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(RuntimeStoreTest, TableTextsAreTheFourStatements) {
    ASSERT_TRUE(ensure_runtime_tables(*m_db));
    auto sql = m_db->query_all("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name",
                               [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(sql);
    ASSERT_EQ(sql->size(), 4u);
    EXPECT_EQ((*sql)[0],
              "CREATE TABLE core_runtime_model_proofs(account_ref TEXT NOT NULL,runtime_id TEXT NOT NULL,model_id TEXT "
              "NOT NULL,principal TEXT NOT NULL,checked_at TEXT NOT NULL,PRIMARY KEY(account_ref,runtime_id,model_id,"
              "principal))");
    EXPECT_EQ((*sql)[1],
              "CREATE TABLE core_runtime_providers(account_ref TEXT NOT NULL,runtime_id TEXT NOT NULL,catalog_json TEXT "
              "NOT NULL,principal TEXT NOT NULL,binding_revision TEXT NOT NULL,binding_json TEXT,PRIMARY KEY("
              "account_ref,runtime_id))");
    EXPECT_EQ((*sql)[2], "CREATE TABLE core_runtime_selection(account_ref TEXT PRIMARY KEY,runtime_id TEXT NOT NULL)");
    EXPECT_EQ((*sql)[3],
              "CREATE TABLE core_runtime_selection_intents(account_ref TEXT PRIMARY KEY,revision TEXT NOT NULL)");
}

TEST_F(RuntimeStoreTest, SavesKeepOrTurnTheBindingByPrincipal) {
    ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_A)));
    Row first = row();
    EXPECT_FALSE(first.binding);
    EXPECT_EQ(first.principal, PRINCIPAL_A);
    EXPECT_EQ(first.revision.size(), 36u);
    {
        SCOPED_TRACE("new principal over a NULL binding");
        ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_B)));
        Row r = row();
        EXPECT_FALSE(r.binding);
        EXPECT_NE(r.revision, first.revision);
        first = r;
    }
    const std::string verified =
        R"({"runtimeId":"codex","modelId":"m1","status":"verified","verified":true,"observedModel":"m1","checkedAt":"t"})";
    bind(verified);
    {
        SCOPED_TRACE("same principal");
        ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_B, {"m1", "m2"})));
        Row r = row();
        EXPECT_EQ(r.binding, verified);
        EXPECT_EQ(r.revision, first.revision);
        EXPECT_NE(r.catalog.find("m2"), std::string::npos);
    }
    {
        SCOPED_TRACE("new principal over a verified binding");
        ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_A)));
        Row r = row();
        ASSERT_TRUE(r.binding);
        auto b = read_binding(*r.binding);
        ASSERT_TRUE(b) << b.error();
        EXPECT_FALSE(b->verified);
        EXPECT_EQ(b->status, "unverified");
        EXPECT_EQ(b->observed_model, "m1");
        EXPECT_EQ(b->model_id, "m1");
        EXPECT_NE(r.revision, first.revision);
        EXPECT_EQ(r.principal, PRINCIPAL_A);
    }
}

TEST_F(RuntimeStoreTest, ModelsComeBackAsCacheEntries) {
    auto none = runtime_models(*m_db, ACCOUNT, "codex-runtime");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    auto saved = option(PRINCIPAL_A, {"c", "a", "b"});
    for (auto& m : saved.models) m.execution_ready = true;
    ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, saved));
    auto models = runtime_models(*m_db, ACCOUNT, "codex-runtime");
    ASSERT_TRUE(models) << models.error();
    ASSERT_EQ(models->size(), 3u);
    const char* order[] = {"c", "a", "b"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*models)[i].model_id, order[i]);
        EXPECT_FALSE((*models)[i].execution_ready);
        EXPECT_EQ((*models)[i].source, "cache");
        EXPECT_EQ((*models)[i].supported_auth_modes, std::vector<std::string>{"runtime"});
    }
    ASSERT_TRUE(m_db->execute("UPDATE core_runtime_providers SET catalog_json=json_remove(catalog_json,'$.checkedAt')"));
    auto malformed = runtime_models(*m_db, ACCOUNT, "codex-runtime");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "Stored runtime catalog is malformed");
}

TEST_F(RuntimeStoreTest, ProofsCountOnlyUnderTheCurrentPrincipal) {
    ASSERT_TRUE(ensure_runtime_tables(*m_db));
    auto before = mark_runtime_verified(*m_db, ACCOUNT, "codex-runtime", "m1");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), NO_ROW);
    ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_A)));
    ASSERT_TRUE(mark_runtime_verified(*m_db, ACCOUNT, "codex-runtime", "m1"));
    ASSERT_TRUE(mark_runtime_verified(*m_db, ACCOUNT, "codex-runtime", "m1"));
    auto count = m_db->query_one("SELECT COUNT(*) FROM core_runtime_model_proofs", [](const storage::Statement& s) {
        return s.column_int64(0);
    });
    EXPECT_EQ(count.value().value_or(-1), 1);
    EXPECT_TRUE(runtime_model_verified(*m_db, ACCOUNT, "codex-runtime", "m1").value());
    EXPECT_FALSE(runtime_model_verified(*m_db, ACCOUNT, "codex-runtime", "m2").value());
    ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_B)));
    EXPECT_FALSE(runtime_model_verified(*m_db, ACCOUNT, "codex-runtime", "m1").value());
    ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_A)));
    EXPECT_TRUE(runtime_model_verified(*m_db, ACCOUNT, "codex-runtime", "m1").value());
    EXPECT_EQ(m_db->query_one("SELECT COUNT(*) FROM core_runtime_model_proofs", [](const storage::Statement& s) {
                  return s.column_int64(0);
              }).value().value_or(-1),
              1);
    for (const char* provider : {"codex", "openai", ""}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(runtime_models(*m_db, ACCOUNT, provider).error(), "Unknown runtime provider");
        EXPECT_EQ(mark_runtime_verified(*m_db, ACCOUNT, provider, "m1").error(), "Unknown runtime provider");
        EXPECT_EQ(runtime_model_verified(*m_db, ACCOUNT, provider, "m1").error(), "Unknown runtime provider");
    }
}

TEST_F(RuntimeStoreTest, SelectedReadsTheChosenBinding) {
    EXPECT_FALSE(selected(*m_db, ACCOUNT).value());
    ASSERT_TRUE(save_catalog(*m_db, ACCOUNT, option(PRINCIPAL_A)));
    ASSERT_TRUE(m_db->execute("INSERT INTO core_runtime_selection(account_ref,runtime_id) VALUES(?1,'codex')", ACCOUNT));
    EXPECT_FALSE(selected(*m_db, ACCOUNT).value());
    bind(R"({"runtimeId":"codex","modelId":"m1","status":"verified","verified":true,"checkedAt":"t"})");
    auto chosen = selected(*m_db, ACCOUNT);
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ((*chosen)->model_id, "m1");
    bind("{broken");
    EXPECT_EQ(selected(*m_db, ACCOUNT).error(), "Stored runtime binding is malformed");
}

TEST(RuntimeTimestampTest, HasMillisecondsAndZ) {
    const std::string t = timestamp();
    ASSERT_EQ(t.size(), 24u);
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t.back(), 'Z');
}

}  // namespace runtime_store_test
}  // namespace talix::ruvek::runtime_provider
