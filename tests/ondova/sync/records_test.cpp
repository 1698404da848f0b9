// The summary's records as they are written, its defaults against the
// product's texts, and the pairing-status and live-device rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "expected_texts.h"
#include "ondova/sync/defaults.h"
#include "ondova/sync/records.h"

namespace talix::ondova {
namespace records_test {

using identity::OndovaSyncState;

TEST(SyncDefaultsTest, DefaultSummaryAndDomainsCarryTheProductTexts) {
    const OndovaSyncState state = identity::default_ondova_sync_state();
    EXPECT_TRUE(state.enabled);
    EXPECT_FALSE(state.bridge_base_url);
    EXPECT_FALSE(state.last_sync_at);
    EXPECT_EQ(state.contract_id, expected::CONTRACT_ID);
    EXPECT_EQ(state.companion_route, expected::COMPANION_ROUTE);
    EXPECT_EQ(state.sync_mode, expected::SYNC_MODE);
    EXPECT_EQ(state.pairing_status, expected::PAIRING_STATUS);
    EXPECT_EQ(state.status, expected::STATUS);
    EXPECT_EQ(state.synced_conversation_count, 0);
    EXPECT_EQ(state.synced_receipt_count, 0);
    EXPECT_EQ(state.updated_at.size(), 20u);
    EXPECT_EQ(state.talix_node_memory.summary_md, "");
    EXPECT_EQ(state.talix_node_memory.detailed, json::Value::object());
    ASSERT_EQ(state.domains.size(), expected::DOMAINS.size());
    for (std::size_t i = 0; i < expected::DOMAINS.size(); ++i) {
        SCOPED_TRACE(expected::DOMAINS[i].id);
        const auto& d = state.domains[i];
        const auto& e = expected::DOMAINS[i];
        EXPECT_EQ(d.id, e.id);
        EXPECT_EQ(d.label, e.label);
        EXPECT_EQ(d.direction, e.direction);
        EXPECT_EQ(d.status, e.status);
        EXPECT_EQ(d.description, e.description);
    }
    EXPECT_EQ(identity::STATUS_PAIRED, expected::STATUS_PAIRED);
    EXPECT_EQ(identity::STATUS_PAIRING, expected::STATUS_PAIRING);
    EXPECT_EQ(identity::STATUS_SYNC_ERROR, expected::STATUS_SYNC_ERROR);
    EXPECT_EQ(identity::STATUS_SYNC_RECENT, expected::STATUS_SYNC_RECENT);
    EXPECT_EQ(identity::STATUS_READY, expected::STATUS_READY);
}

TEST(SyncRecordsTest, EveryKeyIsWrittenInDeclaredOrderWithAbsentValuesAsNull) {
    OndovaSyncState state = identity::default_ondova_sync_state();
    state.domains.clear();
    state.updated_at = "2026-01-01T00:00:00Z";
    state.talix_node_memory.updated_at = "2026-01-01T00:00:00Z";
    auto text = dispatcher::write_text(state);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "{\"enabled\":true,\"bridgeBaseUrl\":null,\"contractId\":\"corvantis.continuity.pairing.v1\","
              "\"companionRoute\":\"/android/sync-contract\",\"syncMode\":\"not_paired\",\"pairingStatus\":"
              "\"ready_to_pair\",\"lastSyncAt\":null,\"syncedConversationCount\":0,\"syncedReceiptCount\":0,"
              "\"domains\":[],\"pairedDevices\":[],\"cursors\":[],\"importedAgents\":[],\"talixNodeMemory\":"
              "{\"summaryMd\":\"\",\"detailed\":{},\"events\":[],\"nodes\":[],\"edges\":[],\"updatedAt\":"
              "\"2026-01-01T00:00:00Z\"},\"exportReceipts\":[],\"lastPeerErrorCode\":null,\"lastPeerErrorMessage\":"
              "null,\"lastPeerErrorAt\":null,\"lastPeerErrorDeviceId\":null,\"status\":\"" +
                  std::string(expected::STATUS) + "\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}");
}

TEST(SyncRecordsTest, NestedRecordsKeepNullsAndFreeValuesAndAgreeThroughAGenericValue) {
    OndovaSyncState state = identity::default_ondova_sync_state();
    identity::OndovaPairedDevice device;
    device.owner_account_ref = "account.42";
    device.id = "device-a";
    device.metadata = json::Value::array({1, "two"});
    state.paired_devices.push_back(device);
    identity::OndovaSyncCursor cursor;
    cursor.owner_account_ref = "account.42";
    cursor.domain_id = "messages";
    cursor.metadata = nullptr;
    state.cursors.push_back(cursor);
    identity::OndovaImportedAgent agent;
    agent.id = "a";
    agent.profile = "text";
    agent.receipts = {nullptr, 3};
    state.imported_agents.push_back(agent);
    identity::OndovaExportReceipt receipt;
    receipt.manifest = json::Value::array();
    state.export_receipts.push_back(receipt);
    state.talix_node_memory.detailed = 5;

    const json::Ordered ordered = dispatcher::to_ordered(state);
    const json::Value plain = dispatcher::to_plain(state);
    EXPECT_EQ(json::Value(ordered), plain);
    const auto& d = ordered["pairedDevices"][0];
    EXPECT_TRUE(d["deviceFingerprintHash"].is_null());
    EXPECT_TRUE(d["pairedAt"].is_null());
    EXPECT_TRUE(d["lastSeenAt"].is_null());
    EXPECT_EQ(d["metadata"], json::Ordered::array({1, "two"}));
    EXPECT_EQ(d.size(), 9u);
    EXPECT_TRUE(ordered["cursors"][0]["cursor"].is_null());
    EXPECT_TRUE(ordered["cursors"][0]["metadata"].is_null());
    EXPECT_EQ(ordered["importedAgents"][0]["profile"], "text");
    EXPECT_TRUE(ordered["importedAgents"][0]["sourceDeviceId"].is_null());
    EXPECT_EQ(ordered["importedAgents"][0]["receipts"], json::Ordered::array({nullptr, 3}));
    EXPECT_EQ(ordered["exportReceipts"][0]["manifest"], json::Ordered::array());
    EXPECT_EQ(ordered["talixNodeMemory"]["detailed"], 5);
    EXPECT_EQ(ordered.size(), 21u);
    // A generic value lists the keys in byte order.
    EXPECT_EQ(plain.begin().key(), "bridgeBaseUrl");
}

TEST(SyncDefaultsTest, PairingStatusNormalisationFollowsItsTable) {
    struct Case {
        std::optional<std::string> status;
        bool live;
        bool synced;
        const char* expected;
    };
    const Case cases[] = {
        {"  SYNC_ERROR  ", false, false, "sync_error"},
        {"error", true, true, "sync_error"},
        {"upload Failed", true, true, "sync_error"},
        {"network_error_x", false, false, "sync_error"},
        {"PAIRING", false, false, "pairing"},
        {"pairing", false, true, "pairing"},
        {"paired", false, false, "ready_to_pair"},
        {"sync_recent", false, true, "ready_to_pair"},
        {std::nullopt, true, false, "paired"},
        {"", true, false, "paired"},
        {" Sync_Recent ", true, false, "sync_recent"},
        {"anything", true, true, "sync_recent"},
        {"pairing", true, false, "paired"},
        {std::nullopt, false, false, "ready_to_pair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or("<absent>") + (c.live ? " live" : "") + (c.synced ? " synced" : ""));
        EXPECT_EQ(ledger::normalize_ondova_pairing_status(c.status, c.live, c.synced), c.expected);
    }
}

TEST(SyncDefaultsTest, OnlyARevokedStatusInAnyCaseIsNotLive) {
    const std::pair<const char*, bool> cases[] = {
        {"revoked", false}, {"REVOKED", false}, {"  Revoked\t", false}, {"", true},
        {"paired", true},   {"revoked-soon", true}, {"un revoked", true},
    };
    for (const auto& [status, live] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ledger::ondova_device_is_live(status), live);
    }
}

}  // namespace records_test
}  // namespace talix::ondova
