#include "fixture.h"

#include <fmt/format.h>

#include "artifacts/migrations.h"
#include "crypto/ed25519.h"
#include "envelope_fixture.h"
#include "ondova/ledger/store/append.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "workspace/core_schema.h"

namespace talix::ondova::ledger::store_testing {

ContinuityAuthContext phone_auth() { return {"device.phone", "session.phone", "key.phone", "proof"}; }

talix::crypto::Bytes phone_public_key() {
    const auto key = talix::crypto::ed25519_public_key(talix::crypto::as_bytes(testing::test_seed())).value();
    return talix::crypto::Bytes(key.begin(), key.end());
}

void LedgerStoreTest::SetUp() {
    require_keyring();
    auto dir = test::TempDir::create("talix-ledger-store");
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
    auto artifacts = talix::artifacts::migrations::apply(*m_db);
    ASSERT_TRUE(artifacts) << artifacts.error();
    sign_in(42);
    m_verifier.emplace("Ed25519", "key.phone", phone_public_key());
}

void LedgerStoreTest::sign_in(std::int64_t account_id) {
    ASSERT_TRUE(m_db->execute(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', ?1, 'cred', 'm', 1, '2026-01-01T00:00:00Z')",
        account_id));
    auto guard = accounts::authority::transition();
    ASSERT_TRUE(guard);
    auto synced = accounts::authority::synchronize_with_account_state(*m_db);
    ASSERT_TRUE(synced) << synced.error();
}

accounts::authority::ActiveAccountAuthority LedgerStoreTest::authority() {
    auto active = accounts::authority::active(*m_db);
    EXPECT_TRUE(active.has_value()) << active.error();
    return active.value_or(accounts::authority::ActiveAccountAuthority{});
}

ContinuityEventEnvelope LedgerStoreTest::event(std::int64_t sequence, std::string_view stream, bool chained) {
    auto e = testing::sample_envelope(sequence);
    e.stream_id = std::string(stream);
    e.event_id = fmt::format("event.{}.{}", stream, sequence);
    e.entity_id = fmt::format("card.{}.{}", stream, sequence);
    e.payload.entity_id = e.entity_id;
    e.payload.data["cardId"] = e.entity_id;
    const auto prior = m_hashes.find({std::string(stream), sequence - 1});
    if (chained && prior != m_hashes.end()) e.integrity.previous_event_hash = prior->second;
    reseal(e);
    return e;
}

void LedgerStoreTest::reseal(ContinuityEventEnvelope& envelope) {
    testing::seal(envelope, testing::test_seed());
    m_hashes[{envelope.stream_id, envelope.stream_sequence}] = envelope.integrity.content_hash;
}

ContinuityPush LedgerStoreTest::push(std::vector<ContinuityEventEnvelope> events, std::string_view request_id) {
    ContinuityPush push;
    push.protocol_id = std::string(PROTOCOL_ID);
    push.version = 1;
    push.message_type = "push";
    push.account_ref = "account.42";
    push.request_id = std::string(request_id);
    push.source_device_id = "device.phone";
    push.stream_id = events.empty() ? std::string(PHONE_STREAM) : events.front().stream_id;
    push.events = std::move(events);
    return push;
}

Result<ContinuityAppendReceipt> LedgerStoreTest::append(const ContinuityPush& p, std::string_view key,
                                                        std::string_view now) {
    return append_continuity_push_at(*m_db, m_keys, p, phone_auth(), *m_verifier, key, authority(), now);
}

void LedgerStoreTest::seed_stream(std::int64_t from, std::int64_t through, std::string_view stream,
                                  std::string_view key) {
    std::vector<ContinuityEventEnvelope> events;
    for (std::int64_t s = from; s <= through; ++s) events.push_back(event(s, stream));
    auto receipt = append(push(std::move(events), "request.seed"), fmt::format("{}.{}.{}", key, stream, from));
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(receipt->accepted_event_ids.size(), static_cast<std::size_t>(through - from + 1));
}

std::int64_t LedgerStoreTest::count(std::string_view sql) {
    auto n = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(n.has_value()) << n.error();
    return n && *n ? **n : -1;
}

std::optional<std::string> LedgerStoreTest::text(std::string_view sql) {
    auto value = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_optional_text(0); });
    EXPECT_TRUE(value.has_value()) << value.error();
    if (!value || !value->has_value()) return std::nullopt;
    return **value;
}

std::vector<std::string> LedgerStoreTest::snapshot() {
    std::vector<std::string> rows;
    for (const char* table :
         {"ondova_continuity_ledger", "ondova_continuity_ledger_archive", "ondova_continuity_gaps",
          "ondova_continuity_conflicts", "ondova_continuity_receipts", "ondova_continuity_idempotency",
          "ondova_continuity_cursors", "ondova_continuity_served_cursors", "ondova_continuity_blob_manifests",
          "ondova_continuity_entities", "ondova_sync_state"}) {
        auto stmt = m_db->prepare(fmt::format("SELECT * FROM {} ORDER BY rowid", table));
        EXPECT_TRUE(stmt.has_value()) << stmt.error();
        if (!stmt) continue;
        auto all = stmt->query_all([&](const storage::Statement& row) {
            std::string line = table;
            for (int c = 0; !row.column_name(c).empty(); ++c) line += "|" + row.column_text(c);
            return line;
        });
        EXPECT_TRUE(all.has_value());
        if (all) rows.insert(rows.end(), all->begin(), all->end());
    }
    return rows;
}

}  // namespace talix::ondova::ledger::store_testing
