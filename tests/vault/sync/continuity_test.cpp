// The vault's continuity events on the real ledger, projection and keyring:
// the export's table (an empty vault, no change, the order by revision, an
// upsert and a tombstone of one revision, the third receipt failing), its
// hash chain and receipts, the stream among the advertised ones, and the
// ingest of a push's vault events (counted, replayed without a second
// application, refused for another account, stopped at a bad event with the
// earlier ones kept), with the ledger gate's append hook.
#include <gtest/gtest.h>

#include "accounts/account_authority.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/validation.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/vault_continuity.h"
#include "sync_fixture.h"
#include "vault/sync/events.h"

namespace talix::vault {
namespace continuity_test {

using namespace sync_fixture;

constexpr const char* SECRET = "sk-continuity-test-secret-0001";

struct LedgerRow {
    std::string event_id;
    std::int64_t sequence = 0;
    std::optional<std::string> previous;
    std::string content_hash;
    std::string entity_id;
};

class VaultContinuity : public SyncSuite {
protected:
    accounts::authority::ActiveAccountAuthority authority() {
        auto database = db();
        auto current = accounts::authority::current(database);
        EXPECT_TRUE(current && *current);
        return **current;
    }
    Result<std::int64_t> materialize(storage::Connection* on = nullptr) {
        auto database = db();
        return materialize_vault_continuity_events_for_authority(on ? *on : database, authority());
    }
    std::vector<LedgerRow> vault_events() {
        auto database = db();
        auto rows = database.query_all(
            "SELECT event_id, stream_sequence, previous_event_hash, content_hash, entity_id FROM ondova_continuity_ledger"
            " WHERE stream_id LIKE 'stream.vault.metadata.%' ORDER BY stream_sequence",
            [](const storage::Statement& r) {
                return LedgerRow{r.column_text(0), r.column_int64(1), r.column_optional_text(2), r.column_text(3),
                                 r.column_text(4)};
            });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<LedgerRow>();
    }
    std::string made(const std::string& label) {
        const auto answer = create(label, SECRET);
        EXPECT_TRUE(answer.ok) << answer.error();
        return entry_with_label(answer, label);
    }
    std::string installation_device() { return text("SELECT device_id FROM ondova_installation_identity").value_or(""); }
};

TEST_F(VaultContinuity, AnEmptyVaultWritesNothingAndCreatesNoIdentity) {
    const auto written = materialize();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_installation_identity"), 0);
}

TEST_F(VaultContinuity, ExportsEachRevisionOnceOnOneHashChain) {
    ASSERT_TRUE(unlock().ok);
    const std::string a = made("Alpha");
    const std::string b = made("Beta");
    exec("UPDATE vault_entries SET revision = 10 WHERE entry_id = '" + a + "'");
    exec("UPDATE vault_entries SET revision = 2 WHERE entry_id = '" + b + "'");
    // A deletion of another id at revision 2: upsert and tombstone of one
    // revision sort by entry id, the upsert first for the same id.
    exec("INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, source_device_id, revision, deleted_at)"
         " SELECT 'account.7', '" + b + "', 'openai', device_id, 2, '" + std::string(T0) +
         "' FROM vault_device_identity");
    const auto first = materialize();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 3);
    const std::string device = installation_device();
    ASSERT_FALSE(device.empty());
    const auto events = vault_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event_id, vault_continuity_event_id("account.7", device, b, 2, "upsert"));
    EXPECT_EQ(events[1].event_id, vault_continuity_event_id("account.7", device, b, 2, "tombstone"));
    EXPECT_EQ(events[2].event_id, vault_continuity_event_id("account.7", device, a, 10, "upsert"));
    EXPECT_EQ(events[0].sequence, 1);
    EXPECT_FALSE(events[0].previous);
    for (std::size_t i = 1; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(events[i].previous, events[i - 1].content_hash);
    }
    // One receipt per event, its id derived from its request id.
    for (const auto& event : events) {
        SCOPED_TRACE(event.event_id);
        const std::string request = vault_continuity_request_id("export", event.event_id);
        EXPECT_EQ(text("SELECT receipt_id || ':' || result || ':' || detail_code FROM vault_operation_receipts"
                       " WHERE request_id = '" + request + "'"),
                  "vault.receipt." + hex_sha256(request).substr(0, 32) +
                      ":queued:vault_redacted_metadata_queued_for_authenticated_pull");
    }
    // No change: nothing written, no receipt.
    const std::int64_t receipts = count("SELECT COUNT(*) FROM vault_operation_receipts");
    const auto again = materialize();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts"), receipts);
    // A change of members at the same revision writes nothing either; a new
    // revision links to the stored end of the stream.
    exec("UPDATE vault_entries SET friendly_label = 'Alpha renamed' WHERE entry_id = '" + a + "'");
    EXPECT_EQ(*materialize(), 0);
    exec("UPDATE vault_entries SET revision = 11 WHERE entry_id = '" + a + "'");
    EXPECT_EQ(*materialize(), 1);
    const auto after = vault_events();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].sequence, 4);
    EXPECT_EQ(after[3].previous, after[2].content_hash);
    // The stream is among the advertised ones.
    auto database = db();
    const auto ids = ondova::communications::ondova_continuity_stream_ids(database, device);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_NE(std::find(ids->begin(), ids->end(), "stream.vault.metadata.account.7." + device), ids->end());
}

TEST_F(VaultContinuity, AFailingThirdReceiptLeavesNothing) {
    ASSERT_TRUE(unlock().ok);
    for (const char* label : {"One", "Two", "Three", "Four"}) made(label);
    auto database = db();
    // The connection's own trigger refuses the third receipt of the export.
    ASSERT_TRUE(database.exec(
        "CREATE TEMP TRIGGER refuse_third_receipt BEFORE INSERT ON vault_operation_receipts"
        " WHEN NEW.action = 'export-sync-metadata' AND"
        " (SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'export-sync-metadata') = 2"
        " BEGIN SELECT RAISE(ABORT, 'third receipt refused'); END"));
    const auto refused = materialize(&database);
    EXPECT_EQ(error_of(refused), "Unable to store Vault receipt: third receipt refused");
    EXPECT_TRUE(vault_events().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'export-sync-metadata'"), 0);
    ASSERT_TRUE(database.exec("DROP TRIGGER refuse_third_receipt"));
    EXPECT_EQ(*materialize(), 4) << "the next call completes the export";
}

TEST_F(VaultContinuity, AChangedAuthorityStopsTheExportBeforeItReads) {
    ASSERT_TRUE(unlock().ok);
    made("Fenced");
    const auto before = authority();
    exec("UPDATE ondova_account_authority SET authority_revision = authority_revision + 1 WHERE id = 'default'");
    auto database = db();
    EXPECT_EQ(error_of(materialize_vault_continuity_events_for_authority(database, before)),
              "account_authority_changed: retry under the current account");
    EXPECT_TRUE(vault_events().empty());
}

// An account change that lands while the export writes (here through the
// connection's own trigger, inside the transaction) is found by the check
// after the commit: the error is reported and the committed events stay.
TEST_F(VaultContinuity, AnAuthorityChangeFoundAfterTheCommitIsReportedWithTheEventsKept) {
    ASSERT_TRUE(unlock().ok);
    made("First");
    made("Second");
    auto database = db();
    const auto before = authority();
    ASSERT_TRUE(database.exec(
        "CREATE TEMP TRIGGER change_authority_during_export AFTER INSERT ON vault_operation_receipts"
        " WHEN NEW.action = 'export-sync-metadata' BEGIN UPDATE ondova_account_authority"
        " SET authority_revision = authority_revision + 1 WHERE id = 'default'; END"));
    EXPECT_EQ(error_of(materialize_vault_continuity_events_for_authority(database, before)),
              "account_authority_changed: retry under the current account");
    EXPECT_EQ(vault_events().size(), 2u) << "the events were committed before the check";
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'export-sync-metadata'"), 2);
}

TEST_F(VaultContinuity, AnInstallationDeviceIdThatIsNotAContractIdWritesNothing) {
    ASSERT_TRUE(unlock().ok);
    made("Upper");
    ASSERT_TRUE(materialize());
    exec("DELETE FROM ondova_continuity_ledger");
    exec("DELETE FROM vault_operation_receipts WHERE action = 'export-sync-metadata'");
    exec("UPDATE ondova_installation_identity SET device_id = 'Desktop.Upper.0001'");
    const auto refused = materialize();
    EXPECT_EQ(error_of(refused), "Continuity vaultStreamId is not a contract identifier");
    EXPECT_TRUE(vault_events().empty());
}

ondova::ledger::ContinuityEventEnvelope phone_event(const std::string& event_id, const VaultSyncMetadataEntry& entry,
                                                    const std::string& account = "account.7") {
    ondova::ledger::ContinuityEventEnvelope e;
    e.event_id = event_id;
    e.occurred_at = T0;
    e.entity_id = entry.entry_id;
    e.revision = entry.revision;
    e.origin = {account, "ondova", PHONE, "runtime.phone"};
    e.payload = {"vault.metadata", "vault.metadata.upserted", entry.entry_id, vault_upsert_data(entry, PHONE)};
    return e;
}

TEST_F(VaultContinuity, IngestAppliesEachVaultEventOnceUnderItsOwnRequestId) {
    trust_phone();
    const ondova::ledger::ContinuityAuthContext session{PHONE, PHONE_SESSION, "binding.phone", ""};
    auto other_domain = phone_event("event.phone.note", remote_entry("vault.entry.note"));
    other_domain.payload.domain = "projects";
    auto tombstone = phone_event("event.phone.gone", remote_entry("vault.entry.gone", 2));
    tombstone.tombstone = true;
    tombstone.payload.event_type = "vault.metadata.tombstoned";
    tombstone.payload.data = vault_tombstone_data({"vault.entry.gone", "openai", 2, T0}, "account.7", PHONE);
    const std::vector<ondova::ledger::ContinuityEventEnvelope> events = {
        phone_event("event.phone.one", remote_entry("vault.entry.one")), other_domain,
        phone_event("event.phone.two", remote_entry("vault.entry.two", 4)), tombstone};
    auto database = db();
    const auto applied =
        ingest_authenticated_vault_continuity_events_for_authority(database, events, authority(), session, "request.push.0001");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_remote_metadata_projection"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_tombstones WHERE entry_id = 'vault.entry.gone'"), 1);
    const std::int64_t receipts = count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'apply-sync-metadata'");
    EXPECT_EQ(receipts, 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE request_id = '" +
                    vault_continuity_request_id("import", "event.phone.one") + "'"),
              1);
    // A replayed push counts its events again and applies nothing twice.
    const auto replay =
        ingest_authenticated_vault_continuity_events_for_authority(database, events, authority(), session, "request.push.0002");
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(*replay, 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'apply-sync-metadata'"), receipts);
    // An empty list: 0 after both authority checks.
    EXPECT_EQ(*ingest_authenticated_vault_continuity_events_for_authority(database, {}, authority(), session,
                                                                          "request.push.0003"),
              0);
    EXPECT_EQ(error_of(ingest_authenticated_vault_continuity_events_for_authority(database, {}, authority(), session,
                                                                                  "bad")),
              "vault_request_id_invalid");
}

TEST_F(VaultContinuity, IngestStopsAtTheFirstBadEventKeepingTheOnesBefore) {
    trust_phone();
    const ondova::ledger::ContinuityAuthContext session{PHONE, PHONE_SESSION, "binding.phone", ""};
    std::vector<ondova::ledger::ContinuityEventEnvelope> events;
    for (int i = 1; i <= 5; ++i)
        events.push_back(phone_event("event.phone.n" + std::to_string(i), remote_entry("vault.entry.n" + std::to_string(i))));
    events[2].origin.account_ref = "account.8";
    auto database = db();
    const auto stopped =
        ingest_authenticated_vault_continuity_events_for_authority(database, events, authority(), session, "request.push.0001");
    EXPECT_EQ(error_of(stopped), "vault_sync_event_authority_invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_remote_metadata_projection"), 2);
}

TEST_F(VaultContinuity, AnAuthorityChangeFoundAfterTheIngestIsReportedWithTheApplicationsKept) {
    trust_phone();
    const ondova::ledger::ContinuityAuthContext session{PHONE, PHONE_SESSION, "binding.phone", ""};
    const std::vector<ondova::ledger::ContinuityEventEnvelope> events = {
        phone_event("event.phone.k1", remote_entry("vault.entry.k1")),
        phone_event("event.phone.k2", remote_entry("vault.entry.k2"))};
    auto database = db();
    const auto before = authority();
    ASSERT_TRUE(database.exec(
        "CREATE TEMP TRIGGER change_authority_during_ingest AFTER INSERT ON vault_operation_receipts"
        " WHEN NEW.request_id = '" + vault_continuity_request_id("import", "event.phone.k2") +
        "' BEGIN UPDATE ondova_account_authority SET authority_revision = authority_revision + 1"
        " WHERE id = 'default'; END"));
    EXPECT_EQ(error_of(ingest_authenticated_vault_continuity_events_for_authority(database, events, before, session,
                                                                                  "request.push.0001")),
              "account_authority_changed: retry under the current account");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_remote_metadata_projection"), 2) << "both applications were committed";
}

TEST_F(VaultContinuity, TheLedgerGateScreensVaultEventsForTheSession) {
    const auto upsert = phone_event("event.phone.gate", remote_entry("vault.entry.gate"));
    EXPECT_EQ(error_of(validate_vault_continuity_event_for_append(upsert, "account.7", PHONE)), "");
    EXPECT_EQ(error_of(validate_vault_continuity_event_for_append(upsert, "account.8", PHONE)),
              "vault_sync_event_authority_invalid");
    EXPECT_EQ(error_of(validate_vault_continuity_event_for_append(upsert, "account.7", "ondova.phone.0002")),
              "vault_sync_event_authority_invalid");
    auto other = upsert;
    other.payload.domain = "projects";
    EXPECT_EQ(error_of(validate_vault_continuity_event_for_append(other, "account.7", PHONE)),
              "vault_sync_event_domain_invalid");
    // The generic screen hands a nested vault payload to the vault screen.
    json::Value nested = {{"wrapped", {{"domain", "vault.metadata"}, {"eventType", "vault.metadata.upserted"},
                                       {"entityId", "vault.entry.gate"}, {"data", json::Value::array()}}}};
    EXPECT_EQ(error_of(ondova::routes::reject_credential_shaped_wire_keys(nested)), "vault_sync_event_data_invalid");
}

}  // namespace continuity_test
}  // namespace talix::vault
