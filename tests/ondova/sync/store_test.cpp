// The summary's statements on a real workspace database: node memory, the
// imported agents and export receipts, the loader with its adjustments, the
// writers' owner checks and the seeding.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_authority.h"
#include "expected_texts.h"
#include "fixture.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova {
namespace store_test {

using identity::OndovaSyncState;
using test_support::SyncWorkspaceTest;

constexpr std::string_view DENIED = accounts::authority::NO_ACTIVE_ACCOUNT;

class SyncStoreTest : public SyncWorkspaceTest {};

TEST_F(SyncStoreTest, SignedOutReadsGiveDefaultsAndWritersRefuse) {
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    exec("UPDATE ondova_sync_state SET pairing_status = 'paired', status = 'mine'");
    sign_out();
    auto state = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->status, expected::STATUS);
    EXPECT_EQ(state->pairing_status, expected::PAIRING_STATUS);
    EXPECT_EQ(state->domains.size(), 8u);
    EXPECT_TRUE(state->imported_agents.empty());
    auto agents = ledger::load_ondova_imported_agents(db());
    ASSERT_TRUE(agents);
    EXPECT_TRUE(agents->empty());

    identity::OndovaTalixNodeEvent event;
    identity::OndovaPairedDevice device;
    device.owner_account_ref = "account.42";
    const Result<void> writes[] = {
        ledger::upsert_ondova_sync_state(db(), *state),
        ledger::upsert_ondova_domain(db(), state->domains[0], true),
        ledger::upsert_ondova_device(db(), device),
        ledger::upsert_ondova_memory_event(db(), event),
        ledger::upsert_ondova_memory_summary(db(), state->talix_node_memory),
        ledger::insert_ondova_export_receipt(db(), identity::OndovaExportReceipt{}),
    };
    for (const auto& write : writes) {
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error(), DENIED);
    }
    EXPECT_TRUE(ledger::ensure_default_ondova_sync(db()));
}

TEST_F(SyncStoreTest, SeedingWritesTheDefaultsOnceAndNeverOverwrites) {
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state WHERE owner_account_ref = 'account.42'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_domains WHERE owner_account_ref = 'account.42'"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary WHERE owner_account_ref = 'account.42'"), 1);
    for (const auto& domain : expected::DOMAINS) {
        SCOPED_TRACE(domain.id);
        EXPECT_EQ(text("SELECT label || '|' || direction || '|' || status || '|' || description FROM "
                       "ondova_sync_domains WHERE id = '" + std::string(domain.id) + "'"),
                  std::string(domain.label) + "|" + std::string(domain.direction) + "|" +
                      std::string(domain.status) + "|" + std::string(domain.description));
    }
    EXPECT_EQ(text("SELECT status FROM ondova_sync_state"), expected::STATUS);

    exec("UPDATE ondova_sync_state SET pairing_status = 'paired';"
         "UPDATE ondova_sync_domains SET label = 'Mine', direction = 'two_way' WHERE id = 'memory';"
         "DELETE FROM ondova_sync_domains WHERE id = 'calendar_tasks';"
         "INSERT INTO ondova_sync_domains VALUES ('account.42', 'extra', 'X', 'd', 's', 'e');"
         "UPDATE ondova_talix_node_summary SET id = 'other';");
    const auto changes_before = count("SELECT total_changes()");
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    EXPECT_EQ(count("SELECT total_changes()") - changes_before, 1) << "only the missing domain is written";
    EXPECT_EQ(text("SELECT pairing_status FROM ondova_sync_state"), "paired");
    EXPECT_EQ(text("SELECT label || direction FROM ondova_sync_domains WHERE id = 'memory'"), "Mine" "two_way");
    EXPECT_EQ(text("SELECT status FROM ondova_sync_domains WHERE id = 'calendar_tasks'"), "planned");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_domains"), 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary"), 1);

    const auto changes_again = count("SELECT total_changes()");
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    EXPECT_EQ(count("SELECT total_changes()"), changes_again) << "a seeded account gets no write";
}

TEST_F(SyncStoreTest, LoaderAdjustsTheReturnedRecordOnly) {
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    struct Case {
        const char* contract;
        const char* route;
        const char* stored_status;
        const char* pairing;
        const char* enabled;
        std::string expected_contract;
        std::string expected_route;
        std::string expected_status;
        const char* expected_pairing;
        bool expected_enabled;
    };
    const Case cases[] = {
        {"ondova.companion.android_sync.v1", "/sync/state", "placeholder link", "paired", "1",
         std::string(expected::CONTRACT_ID), std::string(expected::COMPANION_ROUTE), std::string(expected::STATUS_READY),
         "ready_to_pair", true},
        {"   ", "", "staged", "PAIRING", "2", std::string(expected::CONTRACT_ID),
         std::string(expected::COMPANION_ROUTE), std::string(expected::STATUS_PAIRING), "pairing", false},
        {"ondova.desktop.continuation.v1", "/Sync/State", "Not configured yet", "failed", "0",
         std::string(expected::CONTRACT_ID), "/Sync/State", "Not configured yet", "sync_error", false},
        {"ondova.companion.android_sync.v1 ", " /sync/state", "was not configured", "error", "-1",
         "ondova.companion.android_sync.v1 ", " /sync/state", std::string(expected::STATUS_SYNC_ERROR), "sync_error",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contract);
        auto update = db().execute(
            "UPDATE ondova_sync_state SET contract_id = ?1, companion_route = ?2, status = ?3, pairing_status = ?4, "
            "enabled = CAST(?5 AS INTEGER)",
            c.contract, c.route, c.stored_status, c.pairing, c.enabled);
        ASSERT_TRUE(update) << update.error();
        auto state = ledger::load_ondova_sync_state(db());
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->contract_id, c.expected_contract);
        EXPECT_EQ(state->companion_route, c.expected_route);
        EXPECT_EQ(state->status, c.expected_status);
        EXPECT_EQ(state->pairing_status, c.expected_pairing);
        EXPECT_EQ(state->enabled, c.expected_enabled);
        EXPECT_EQ(text("SELECT contract_id FROM ondova_sync_state"), c.contract) << "the row is not rewritten";
    }
}

TEST_F(SyncStoreTest, DevicesCursorsAndDomainsRoundTripWithOwnerChecks) {
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    identity::OndovaPairedDevice device;
    device.owner_account_ref = "account.42";
    device.id = "phone-1";
    device.label = "Phone";
    device.platform = "android";
    device.status = " REVOKED ";
    device.last_seen_at = "2026-01-02T00:00:00Z";
    device.metadata = json::Value::array({"kept"});
    ASSERT_TRUE(ledger::upsert_ondova_device(db(), device));
    auto second = device;
    second.id = "phone-2";
    second.label = "A phone";
    second.status = "";
    second.last_seen_at.reset();
    ASSERT_TRUE(ledger::upsert_ondova_device(db(), second));

    const std::pair<const char*, std::string_view> refused[] = {
        {"account.042", accounts::ref::ACCOUNT_REF_NOT_CANONICAL},
        {"account.7", accounts::authority::OTHER_ACCOUNT},
        {"account.9999999999999999999", accounts::ref::ACCOUNT_REF_OUT_OF_RANGE},
    };
    for (const auto& [owner, error] : refused) {
        SCOPED_TRACE(owner);
        auto other = device;
        other.owner_account_ref = owner;
        auto written = ledger::upsert_ondova_device(db(), other);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), error);
        identity::OndovaSyncCursor cursor;
        cursor.owner_account_ref = owner;
        auto cursor_written = ledger::upsert_ondova_cursor(db(), cursor);
        ASSERT_FALSE(cursor_written);
        EXPECT_EQ(cursor_written.error(), error);
    }
    identity::OndovaSyncCursor cursor{"account.42", "messages", std::nullopt, 9, "m", "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(ledger::upsert_ondova_cursor(db(), cursor));

    identity::OndovaSyncDomain changed{"memory", "Changed", "x", "y", "z"};
    ASSERT_TRUE(ledger::upsert_ondova_domain(db(), changed, false));
    EXPECT_EQ(text("SELECT label FROM ondova_sync_domains WHERE id = 'memory'"), "Memory");
    ASSERT_TRUE(ledger::upsert_ondova_domain(db(), changed, true));
    EXPECT_EQ(text("SELECT label FROM ondova_sync_domains WHERE id = 'memory'"), "Changed");

    auto state = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->paired_devices.size(), 2u);
    EXPECT_EQ(state->paired_devices[0], device);
    EXPECT_EQ(state->paired_devices[1].id, "phone-2") << "a device never seen comes last";
    EXPECT_EQ(state->pairing_status, "paired") << "the empty status is live, the revoked one not";
    ASSERT_EQ(state->cursors.size(), 1u);
    EXPECT_EQ(state->cursors[0], cursor);
    EXPECT_EQ(state->domains.front().label, "Agents");

    exec("DELETE FROM ondova_sync_domains");
    state = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->domains.size(), 8u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_domains"), 0) << "defaults are shown, not written";
}

TEST_F(SyncStoreTest, SavingTheStateRowKeepsTheCallbackUrlAndNulls) {
    ASSERT_TRUE(ledger::ensure_default_ondova_sync(db()));
    exec("UPDATE ondova_sync_state SET peer_callback_url = 'http://127.0.0.1:9/cb', bridge_base_url = 'b'");
    auto state = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(state);
    state->bridge_base_url.reset();
    state->last_peer_error_code = "code";
    state->synced_conversation_count = 7;
    ASSERT_TRUE(ledger::upsert_ondova_sync_state(db(), *state));
    EXPECT_EQ(text("SELECT peer_callback_url FROM ondova_sync_state"), "http://127.0.0.1:9/cb");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state WHERE bridge_base_url IS NULL"), 1);
    auto again = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->bridge_base_url);
    EXPECT_EQ(again->last_peer_error_code, "code");
    EXPECT_EQ(again->synced_conversation_count, 7);
}

TEST_F(SyncStoreTest, NodeMemoryReadsAreOrderedCappedAndLenient) {
    // No summary row: the default summary with the stored lists.
    exec("INSERT INTO ondova_talix_node_nodes VALUES ('account.42', 'n1', 'b', 'k', 'not json', 't');"
         "INSERT INTO ondova_talix_node_nodes VALUES ('account.42', 'n2', 'B', 'k', '[1]', 't');"
         "INSERT INTO ondova_talix_node_nodes VALUES ('account.7', 'n3', 'a', 'k', '{}', 't');"
         "INSERT INTO ondova_talix_node_edges VALUES ('account.42', 'e2', 'a', 'b', 'r', '\"s\"', 't');"
         "INSERT INTO ondova_talix_node_edges VALUES ('account.42', 'e1', 'a', 'b', 'r', '{}', 't');"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
         "INSERT INTO ondova_talix_node_events SELECT 'account.42', printf('ev%04d', i), "
         "printf('2026-01-01T00:%02d:%02dZ', i / 60 % 60, i % 60), 't', 'x', '', '{}' FROM n;"
         "INSERT INTO ondova_talix_node_events VALUES ('account.42', 'tie-b', '2027-01-01T00:00:00+01:00', 't', "
         "'x', '', '{}');"
         "INSERT INTO ondova_talix_node_events VALUES ('account.42', 'tie-a', '2027-01-01T00:00:00+01:00', 't', "
         "'x', '', '{}');"
         "INSERT INTO ondova_talix_node_events VALUES ('account.42', 'zulu', '2027-01-01T00:00:00Z', 't', 'x', '', "
         "'{}');");
    auto memory = ledger::load_ondova_talix_node_memory(db());
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_EQ(memory->summary_md, "");
    EXPECT_EQ(memory->detailed, json::Value::object());
    ASSERT_EQ(memory->events.size(), 1000u);
    // Times are ordered as text: "Z" sorts after "+".
    EXPECT_EQ(memory->events[0].id, "zulu");
    EXPECT_EQ(memory->events[1].id, "tie-a");
    EXPECT_EQ(memory->events[2].id, "tie-b");
    ASSERT_EQ(memory->nodes.size(), 2u);
    EXPECT_EQ(memory->nodes[0].label, "B");
    EXPECT_EQ(memory->nodes[0].metadata, json::Value::array({1}));
    EXPECT_EQ(memory->nodes[1].metadata, json::Value::object());
    ASSERT_EQ(memory->edges.size(), 2u);
    EXPECT_EQ(memory->edges[0].id, "e1");
    EXPECT_EQ(memory->edges[1].metadata, "s");

    // Writers replace by id and keep accounts apart; the summary stays one row.
    identity::OndovaTalixNodeEvent event{"ev0000", "2030-01-01T00:00:00Z", "new", "T", "B", 5};
    ASSERT_TRUE(ledger::upsert_ondova_memory_event(db(), event));
    EXPECT_EQ(text("SELECT event_type || title || body_md || metadata_json FROM ondova_talix_node_events WHERE id = "
                   "'ev0000'"),
              "newTB5");
    identity::OndovaTalixNodeMemory summary;
    summary.summary_md = "first";
    summary.updated_at = "u";
    summary.events.push_back(event);
    ASSERT_TRUE(ledger::upsert_ondova_memory_summary(db(), summary));
    summary.summary_md = "second";
    summary.detailed = json::Value{{"b", 1}, {"a", 2}};
    ASSERT_TRUE(ledger::upsert_ondova_memory_summary(db(), summary));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary"), 1);
    EXPECT_EQ(text("SELECT detailed_json FROM ondova_talix_node_summary"), R"({"a":2,"b":1})");
}

TEST_F(SyncStoreTest, AgentsAndReceiptsAreListedByTheirRules) {
    exec("INSERT INTO ondova_imported_agents VALUES ('account.42', 'a1', 's', 'alpha', 'r', 'role', 'not json', '', "
         "'', '[1]', '{\"x\":1}', NULL, 't');"
         "INSERT INTO ondova_imported_agents VALUES ('account.42', 'a2', 's', 'Beta', 'r', 'role', '[2]', '', '', "
         "'{}', '', 'dev', 't');"
         "INSERT INTO ondova_imported_agents VALUES ('account.7', 'a3', 's', 'Aaa', 'r', 'role', '{}', '', '', '{}', "
         "'[]', NULL, 't');");
    auto agents = ledger::load_ondova_imported_agents(db());
    ASSERT_TRUE(agents) << agents.error();
    ASSERT_EQ(agents->size(), 2u);
    EXPECT_EQ((*agents)[0].name, "Beta");
    EXPECT_EQ((*agents)[0].profile, json::Value::array({2}));
    EXPECT_TRUE((*agents)[0].receipts.empty());
    EXPECT_EQ((*agents)[0].source_device_id, "dev");
    EXPECT_EQ((*agents)[1].profile, json::Value::object());
    EXPECT_EQ((*agents)[1].runtime_state, json::Value::array({1}));
    EXPECT_TRUE((*agents)[1].receipts.empty());
    EXPECT_FALSE((*agents)[1].source_device_id);

    EXPECT_EQ(ledger::narrow_to_export_selection(*agents, {"a1", "zz", "a1"}).size(), 1u);
    EXPECT_TRUE(ledger::narrow_to_export_selection(*agents, {}).empty());
    EXPECT_EQ(ledger::imported_agent_ids(*agents), (std::set<std::string>{"a1", "a2"}));

    for (int i = 0; i < 25; ++i) {
        identity::OndovaExportReceipt receipt;
        receipt.id = "ondova-export-" + std::to_string(i);
        receipt.created_at = "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
        receipt.manifest = json::Value{{"receiptPath", "export-receipts.jsonl"}, {"agentCount", i}};
        ASSERT_TRUE(ledger::insert_ondova_export_receipt(db(), receipt));
    }
    auto receipts = ledger::load_ondova_export_receipts(db());
    ASSERT_TRUE(receipts) << receipts.error();
    ASSERT_EQ(receipts->size(), 20u);
    EXPECT_EQ(receipts->front().id, "ondova-export-24");
    EXPECT_EQ(receipts->back().id, "ondova-export-5");
    EXPECT_EQ(text("SELECT manifest_json FROM ondova_export_receipts WHERE id = 'ondova-export-3'"),
              R"({"agentCount":3,"receiptPath":"export-receipts.jsonl"})");
    identity::OndovaExportReceipt duplicate;
    duplicate.id = "ondova-export-3";
    EXPECT_FALSE(ledger::insert_ondova_export_receipt(db(), duplicate));
}

}  // namespace store_test
}  // namespace talix::ondova

namespace talix::ondova {
namespace store_test {

TEST_F(SyncStoreTest, WorkspaceInitialisationSeedsTheSignedInAccountAndShowsItsSummary) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state"), 0) << "nobody was signed in at the first start";
    auto state = workspace::initialize_workspace_at(m_dir->path());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_state WHERE owner_account_ref = 'account.42'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_sync_domains WHERE owner_account_ref = 'account.42'"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary WHERE owner_account_ref = 'account.42'"), 1);
    const json::Ordered& sync = state->ondova_sync;
    EXPECT_EQ(sync.size(), 21u);
    EXPECT_EQ(sync["domains"].size(), 8u);
    EXPECT_EQ(sync["status"], expected::STATUS);
    EXPECT_EQ(sync["talixNodeMemory"].size(), 6u);
}

}  // namespace store_test
}  // namespace talix::ondova
