#include "fixture.h"

#include "accounts/account_authority.h"
#include "artifacts/migrations.h"
#include "envelope_fixture.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ondova/projection/projection.h"
#include "workspace/core_schema.h"

namespace talix::ondova::projection_testing {

ledger::ContinuityEventEnvelope envelope(std::string event_id, std::string domain, std::string event_type,
                                         std::string entity_id, json::Value data, std::int64_t revision,
                                         bool tombstone) {
    auto e = ledger::testing::sample_envelope(1);
    e.event_id = std::move(event_id);
    e.entity_id = entity_id;
    e.revision = revision;
    e.tombstone = tombstone;
    e.occurred_at = "2026-03-01T09:15:02Z";
    e.hlc.wall_time = "2026-03-01T09:15:02.000Z";
    e.origin.account_ref = "account.42";
    e.origin.device_id = "device.phone";
    e.payload.domain = std::move(domain);
    e.payload.event_type = std::move(event_type);
    e.payload.entity_id = std::move(entity_id);
    e.payload.data = std::move(data);
    ledger::testing::seal(e, ledger::testing::test_seed());
    return e;
}

void ProjectionTest::SetUp() {
    require_keyring();
    auto dir = test::TempDir::create("talix-projection");
    ASSERT_TRUE(dir) << dir.error();
    m_dir.emplace(std::move(*dir));
    auto db = storage::Connection::open(db_path());
    ASSERT_TRUE(db) << db.error();
    m_db.emplace(std::move(*db));
    ASSERT_TRUE(m_db->apply_recipe());
    ASSERT_TRUE(workspace::create_core_tables(*m_db));
    ASSERT_TRUE(ondova::migrations::create_ledger(*m_db));
    auto migrated = ondova::migrations::apply_all(*m_db, ondova::migrations::MIGRATIONS);
    ASSERT_TRUE(migrated) << migrated.error();
    auto artifacts = artifacts::migrations::apply(*m_db);
    ASSERT_TRUE(artifacts) << artifacts.error();
    sign_in(42);
}

void ProjectionTest::reopen() {
    m_db.reset();
    auto reopened = storage::Connection::open(db_path());
    ASSERT_TRUE(reopened) << reopened.error();
    m_db.emplace(std::move(*reopened));
    ASSERT_TRUE(m_db->apply_recipe());
}

void ProjectionTest::sign_in(std::int64_t account_id) {
    ASSERT_TRUE(m_db->execute(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', ?1, 'cred', 'm', 1, '2026-01-01T00:00:00Z')",
        account_id));
    auto guard = accounts::authority::transition();
    ASSERT_TRUE(guard);
    auto synced = accounts::authority::synchronize_with_account_state(*m_db);
    ASSERT_TRUE(synced) << synced.error();
}

Result<std::optional<ledger::ContinuityConflictReceipt>> ProjectionTest::project(
    const ledger::ContinuityEventEnvelope& e) {
    TRY(m_db->exec("BEGIN IMMEDIATE"));
    auto result = communications::apply_continuity_projection(*m_db, e);
    TRY(m_db->exec(result ? "COMMIT" : "ROLLBACK"));
    return result;
}

std::int64_t ProjectionTest::count(std::string_view sql) {
    auto n = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(n.has_value()) << n.error();
    return n && *n ? **n : -1;
}

std::optional<std::string> ProjectionTest::text(std::string_view sql) {
    auto value = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_optional_text(0); });
    EXPECT_TRUE(value.has_value()) << value.error();
    if (!value || !value->has_value()) return std::nullopt;
    return **value;
}

void ProjectionTest::add_blob(std::string_view blob_id, std::string_view owner, std::string_view status) {
    auto added = m_db->execute(
        "INSERT INTO artifact_blob_manifests (blob_id, sha256, byte_length, chunk_size, chunk_count, manifest_json, "
        "status, created_at, updated_at, owner_account_ref) VALUES (?1, 'aa', 1, 1, 1, '{}', ?2, 'x', 'x', ?3)",
        blob_id, status, owner);
    ASSERT_TRUE(added) << added.error();
}

}  // namespace talix::ondova::projection_testing
