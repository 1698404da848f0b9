// The legacy import on a real workspace database: the arithmetic of the
// state row, the derived ids and defaults of devices, cursors, agents and
// node memory, the whole-payload rollback, and the two faults it must not
// repeat (a phone's credential wiped by its own import, a revoked phone
// revived).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "expected_texts.h"
#include "fixture.h"
#include "ondova/sync/ledger/conversion.h"
#include "ondova/sync/ledger/import.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova {
namespace import_test {

using identity::OndovaSyncImportPayload;
using test_support::SyncWorkspaceTest;

class SyncImportTest : public SyncWorkspaceTest {
protected:
    void SetUp() override {
        SyncWorkspaceTest::SetUp();
        if (HasFatalFailure()) return;
        auto seeded = ledger::ensure_default_ondova_sync(db());
        ASSERT_TRUE(seeded) << seeded.error();
    }

    OndovaSyncImportPayload payload(std::string_view text) {
        auto parsed = json::parse_strict(text);
        EXPECT_TRUE(parsed) << parsed.error();
        auto decoded = identity::decode_ondova_sync_payload(parsed ? *parsed : json::Value::object());
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? std::move(*decoded) : OndovaSyncImportPayload{};
    }

    void import(std::string_view text) {
        auto done = ledger::import_ondova_payload(db(), payload(text));
        ASSERT_TRUE(done) << done.error();
    }

    std::int64_t total_rows() {
        return count(
            "SELECT (SELECT COUNT(*) FROM ondova_devices) + (SELECT COUNT(*) FROM ondova_sync_cursors) + "
            "(SELECT COUNT(*) FROM ondova_imported_agents) + (SELECT COUNT(*) FROM ondova_talix_node_events) + "
            "(SELECT COUNT(*) FROM ondova_talix_node_nodes) + (SELECT COUNT(*) FROM ondova_talix_node_edges)");
    }
};

TEST_F(SyncImportTest, AnEmptyPayloadChangesOnlyTheStateRow) {
    exec("UPDATE ondova_sync_state SET synced_conversation_count = 3, synced_receipt_count = 4, bridge_base_url = "
         "'http://kept', sync_mode = 'two_way'");
    import("{\"bridgeBaseUrl\":\"   \"}");
    auto state = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->sync_mode, "pull_only");
    EXPECT_EQ(state->pairing_status, "ready_to_pair");
    EXPECT_EQ(state->bridge_base_url, "http://kept");
    EXPECT_EQ(state->status, expected::IMPORT_STATUS);
    ASSERT_TRUE(state->last_sync_at);
    EXPECT_EQ(*state->last_sync_at, state->updated_at);
    EXPECT_EQ(state->synced_conversation_count, 3);
    EXPECT_EQ(state->synced_receipt_count, 4);
    EXPECT_EQ(total_rows(), 0);
}

TEST_F(SyncImportTest, CountsTakeTheLargestValue) {
    struct Case {
        std::int64_t loaded_conversations;
        std::string payload;
        std::int64_t conversations;
        std::int64_t loaded_receipts;
        std::int64_t receipts;
    };
    const Case cases[] = {
        {3, R"({"conversationCount":5,"messages":[1,2,3,4,5,6,7,8]})", 8, 0, 0},
        {3, R"({"conversationCount":20,"messages":[1,2,3,4,5,6,7,8]})", 20, 0, 0},
        {30, R"({"conversationCount":-5,"messages":[1,2]})", 30, 0, 0},
        {0, R"({"conversationCount":-5,"messages":[1,2]})", 2, 0, 0},
        {0, R"({"conversationCount":4})", 4, 0, 0},
        {0, R"({"agents":[{"name":"a","receipts":[1,2,3]},{"name":"b","receipts":[1,2]}],"receipts":[1,2,3,4]})", 0,
         10, 10},
        {0, R"({"agents":[{"name":"a","receipts":[1,2,3]},{"name":"a","receipts":[1,2]}],"receipts":[1,2,3,4]})", 0,
         5, 9},
        {0, R"({"receipts":{"single":true}})", 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto reset = db().execute(
            "UPDATE ondova_sync_state SET synced_conversation_count = ?1, synced_receipt_count = ?2",
            c.loaded_conversations, c.loaded_receipts);
        ASSERT_TRUE(reset) << reset.error();
        import(c.payload);
        EXPECT_EQ(count("SELECT synced_conversation_count FROM ondova_sync_state"), c.conversations);
        EXPECT_EQ(count("SELECT synced_receipt_count FROM ondova_sync_state"), c.receipts);
    }
}

TEST_F(SyncImportTest, DevicesCursorsAndAgentsGetTheirDerivedIdsAndDefaults) {
    import(R"({"device":{},
        "cursors":[{"domainId":"Messages Inbox","itemCount":-5},{"domainId":"messages-inbox","itemCount":7,
                    "cursor":"c"}],
        "agents":[{"name":"  Research Bot "},{"name":"   ","contextMd":"ok\nBearer abc\r\nfine\n"},
                  {"name":"x","slug":"!!","id":"Given Id","profile":{"apiKey":"v","a":1},"receipts":[null]}],
        "domains":[{"id":"memory","label":"L","direction":"D","status":"S","description":"E"}]})");
    EXPECT_EQ(text("SELECT id || '|' || label || '|' || platform || '|' || status || '|' || metadata_json || '|' || "
                   "(paired_at = last_seen_at) FROM ondova_devices"),
              "device-ondova-android-device|Ondova Android device|android|sync_recent|{}|1");
    EXPECT_EQ(text("SELECT domain_id || '|' || item_count || '|' || cursor FROM ondova_sync_cursors"),
              "messages-inbox|7|c");
    EXPECT_EQ(text("SELECT label || direction FROM ondova_sync_domains WHERE id = 'memory'"), "LD");
    EXPECT_EQ(text("SELECT slug || '|' || name || '|' || runtime || '|' || role FROM ondova_imported_agents WHERE "
                   "id = 'ondova-agent-research-bot'"),
              "research-bot|Research Bot|Ondova|mobile_import");
    const std::string random_id = text("SELECT id FROM ondova_imported_agents WHERE name = ''");
    ASSERT_EQ(random_id.size(), std::string("ondova-agent-").size() + 32);
    EXPECT_EQ(text("SELECT slug FROM ondova_imported_agents WHERE name = ''"), random_id);
    EXPECT_EQ(text("SELECT context_md FROM ondova_imported_agents WHERE name = ''"), "ok\n[redacted]\nfine");
    EXPECT_EQ(text("SELECT slug || '|' || profile_json || '|' || receipts_json FROM ondova_imported_agents WHERE id = "
                   "'Given Id'"),
              "x|{\"a\":1,\"apiKey\":\"[redacted]\"}|[null]");

    // A device id that is only the prefix gets a new random id on each import.
    import(R"({"device":{"id":"device-"}})");
    import(R"({"device":{"label":"!!!"}})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_devices WHERE length(id) = 39 AND id LIKE 'device-%'"), 2);
    // A failure word gives sync_error.
    import(R"({"device":{"id":"p","status":"Upload FAILED"}})");
    EXPECT_EQ(text("SELECT status FROM ondova_devices WHERE id = 'p'"), "sync_error");
}

TEST_F(SyncImportTest, NodeMemoryConversionsDeriveIdsByPositionAndRedactGenericTitles) {
    import(R"({"talixNodeMemory":{"summaryMd":"s","detailed":{"token":"x"},
                 "events":[{"title":"  password: hunter2 "}],
                 "nodes":[{"label":"  Big Idea "},{"label":"!!"},{"label":"Big Idea","kind":"k"}],
                 "edges":[{"sourceId":" A ","targetId":"B"},{"sourceId":"A","targetId":"B","relation":" "}]},
               "messages":[{"subject":"password: x","body":"","summary":"from summary"},7,{"id":42,"title":"  "},
                           {"messageId":"..."},{"messageId":"!!"}],
               "projects":[{"name":"P"},{"id":"Proj 1","title":"T"},{}],
               "receipts":[{"receiptId":"R 1","action":"done","createdAt":"c"}]})");
    EXPECT_EQ(text("SELECT summary_md || detailed_json FROM ondova_talix_node_summary"), "s{\"token\":\"[redacted]\"}");
    EXPECT_EQ(text("SELECT title FROM ondova_talix_node_events WHERE event_type = 'memory_event'"),
              "password: hunter2");
    EXPECT_EQ(text("SELECT group_concat(id || '=' || label || '/' || kind, ';') FROM (SELECT * FROM "
                   "ondova_talix_node_nodes WHERE kind != 'project' ORDER BY id)"),
              "node-=!!/memory;node-big-idea=Big Idea/k");
    EXPECT_EQ(text("SELECT group_concat(id || '=' || source_id, ';') FROM ondova_talix_node_edges"),
              "edge-a-related-b=A");
    EXPECT_EQ(text("SELECT title || '|' || body_md || '|' || event_type FROM ondova_talix_node_events WHERE id = "
                   "'ondova-message-0'"),
              "[redacted]|from summary|message_sync");
    EXPECT_EQ(text("SELECT title || '|' || json_extract(metadata_json, '$.record') FROM ondova_talix_node_events "
                   "WHERE id = 'ondova-message-1'"),
              "Ondova message|7");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_events WHERE id = 'ondova-message-2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_events WHERE id = 'ondova-message-'"), 1)
        << "ids that slug to nothing share one row";
    EXPECT_EQ(text("SELECT group_concat(id || '=' || label, ';') FROM (SELECT * FROM ondova_talix_node_nodes WHERE "
                   "kind = 'project' ORDER BY id)"),
              "ondova-project-ondova-project-3=Ondova project 3;ondova-project-p=P;ondova-project-proj-1=T");
    EXPECT_EQ(text("SELECT title || '|' || occurred_at || '|' || event_type FROM ondova_talix_node_events WHERE id = "
                   "'ondova-receipt-r-1'"),
              "done|c|receipt_sync");
}

TEST_F(SyncImportTest, TheFirstFailingWriteLeavesNothingOfThePayload) {
    // The third cursor's write fails inside the transaction.
    exec("CREATE TRIGGER refuse_third BEFORE INSERT ON ondova_sync_cursors WHEN NEW.domain_id = 'third' "
         "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END;");
    const auto before = text("SELECT updated_at || status FROM ondova_sync_state");
    auto done = ledger::import_ondova_payload(
        db(), payload(R"({"device":{"id":"d"},"agents":[{"name":"a"}],"cursors":[{"domainId":"first"},
                         {"domainId":"second"},{"domainId":"third"},{"domainId":"fourth"}],"status":"new"})"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "cursor refused");
    EXPECT_EQ(total_rows(), 0);
    EXPECT_EQ(text("SELECT updated_at || status FROM ondova_sync_state"), before);
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(SyncImportTest, AnotherWriterHoldingTheLockMakesTheImportRefuseCleanly) {
    auto other = open();
    auto held = other.exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(db().set_busy_timeout(10));
    auto done = ledger::import_ondova_payload(db(), payload(R"({"device":{"id":"d"}})"));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(ledger::IMPORT_BEGIN_FAILED)) << done.error();
    ASSERT_TRUE(other.exec("ROLLBACK"));
    EXPECT_EQ(total_rows(), 0);
}

TEST_F(SyncImportTest, AnAccountChangeDuringTheImportRollsItBack) {
    auto authority = accounts::authority::active(db());
    ASSERT_TRUE(authority) << authority.error();
    // A sign-out lands between the capture and the import.
    sign_out();
    auto done = ledger::import_ondova_payload_for_authority(db(), payload(R"({"device":{"id":"d"}})"), *authority);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), accounts::authority::NO_ACTIVE_ACCOUNT);

    sign_in(42);
    auto stale = *authority;
    auto refreshed = accounts::authority::active(db());
    ASSERT_TRUE(refreshed);
    ASSERT_NE(refreshed->authority_revision, stale.authority_revision);
    // Same account, older revision: the import runs and is refused at the end.
    stale.authority_revision = refreshed->authority_revision - 1;
    done = ledger::import_ondova_payload_for_authority(db(), payload(R"({"device":{"id":"d"}})"), stale);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(total_rows(), 0);

    auto other = *refreshed;
    other.owner_account_ref = "account.7";
    done = ledger::import_ondova_payload_for_authority(db(), payload("{}"), other);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), accounts::authority::OTHER_ACCOUNT);
    other.owner_account_ref = "account.07";
    done = ledger::import_ondova_payload_for_authority(db(), payload("{}"), other);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), accounts::ref::ACCOUNT_REF_NOT_CANONICAL);
}

// Regression: the phone's own import replaced its device metadata with the
// redacted payload metadata, dropping the stored token hash, so its next
// request was refused.
TEST_F(SyncImportTest, RepeatedImportsOfOnePhoneKeepItsCredentialChecks) {
    const std::string token_hash = sha256_hex("phone-bearer-token");
    identity::OndovaPairedDevice phone;
    phone.owner_account_ref = "account.42";
    phone.id = "phone-1";
    phone.label = "Pixel";
    phone.platform = "android";
    phone.status = "paired";
    phone.metadata = json::Value{{"tokenHash", token_hash}, {"nonceHash", "n"}, {"scopes", {"sync"}}};
    ASSERT_TRUE(ledger::upsert_ondova_device(db(), phone));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        import(R"({"device":{"id":"phone-1","label":"Pixel","status":"paired",
                             "metadata":{"source":"authorized_http_sync","tokenHash":"forged"}},"messages":[{}]})");
        auto stored = ledger::load_stored_ondova_device(db(), "account.42", "phone-1");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->metadata.value("tokenHash", ""), sha256_hex("phone-bearer-token"));
        EXPECT_EQ((*stored)->metadata.value("nonceHash", ""), "n");
        EXPECT_EQ((*stored)->metadata.value("source", ""), "authorized_http_sync");
        EXPECT_EQ((*stored)->status, "sync_recent");
    }
}

// Regression: an import normalised a stored revoked phone's status to
// sync_recent, which made it live again.
TEST_F(SyncImportTest, ARevokedPhoneStaysRevoked) {
    identity::OndovaPairedDevice phone;
    phone.owner_account_ref = "account.42";
    phone.id = "phone-1";
    phone.status = " Revoked";
    ASSERT_TRUE(ledger::upsert_ondova_device(db(), phone));
    import(R"({"device":{"id":"phone-1","status":"paired"}})");
    EXPECT_EQ(text("SELECT status FROM ondova_devices WHERE id = 'phone-1'"), " Revoked");
    auto state = ledger::load_ondova_sync_state(db());
    ASSERT_TRUE(state);
    EXPECT_FALSE(ledger::ondova_device_is_live(state->paired_devices.at(0).status));
    // Nor does it make the link look paired.
    EXPECT_EQ(text("SELECT pairing_status FROM ondova_sync_state"), "ready_to_pair");
    EXPECT_EQ(state->pairing_status, "ready_to_pair");
    import(R"({"device":{"id":"phone-2"}})");
    EXPECT_EQ(text("SELECT pairing_status FROM ondova_sync_state"), "sync_recent") << "a new phone is live";
}

}  // namespace import_test
}  // namespace talix::ondova
