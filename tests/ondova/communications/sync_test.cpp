// The sync commands on a real workspace: the summary after an import with
// its counts, open gaps and advertised streams; the events; the legacy
// acknowledgement; sync-now in its three outcomes and a doorbell failure;
// the stream repair's refusals; an import with nobody signed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "ondova/communications/sync_commands.h"
#include "ondova/communications/workspace.h"
#include "ondova/link_summary/sync_summary.h"
#include "workspace/app_state.h"

namespace talix::ondova::communications {
namespace sync_test {

using testing::Answer;

class SyncCommands : public testing::LinkCommandsTest {
protected:
    // The installation's memory and projects streams of account 42, always
    // advertised.
    std::string memory_stream() const { return "stream.memory.account.42." + m_identity.device_id; }
    std::string projects_stream() const { return "stream.projects.account.42." + m_identity.device_id; }
    std::string vault_stream() const { return "stream.vault.metadata.account.42." + m_identity.device_id; }
    std::string work_stream() const { return "stream.zurirorer.account.42." + m_identity.device_id; }
    json::Value payload() {
        json::Value events = json::Value::array();
        for (int i = 0; i < 3; ++i)
            events.push_back({{"id", "event." + std::to_string(i)},
                              {"occurredAt", "2025-01-0" + std::to_string(i + 1) + "T00:00:00Z"},
                              {"eventType", "note"},
                              {"title", "Event " + std::to_string(i)}});
        return {{"device", {{"id", "phone-7"}, {"label", "Pixel"}, {"platform", "android"}, {"status", "paired"}}},
                {"agents", {{{"id", "agent.a"}, {"name", "A"}}, {{"id", "agent.b"}, {"name", "B"}}}},
                {"cursors", {{{"domainId", "messages"}, {"cursor", "c1"}, {"itemCount", 4}}}},
                {"talixNodeMemory",
                 {{"events", events}, {"nodes", {{{"id", "n1"}, {"label", "Node"}}}}, {"edges", json::Value::array()}}},
                {"status", "Imported for the test."}};
    }

    void ledger_row(const std::string& owner, const std::string& stream, int sequence) {
        const std::string id = "event." + owner + "." + stream + "." + std::to_string(sequence);
        exec("INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
             "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, "
             "entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, "
             "content_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) "
             "VALUES ('" + owner + "', '" + id + "', 'phone-7', 'runtime', 'ondova', '" + stream + "', " +
             std::to_string(sequence) + ", 't', 0, 'n', 't', 'entity', 'note', 'upsert', 1, 0, 'c', 'c', '{}', 'h', "
             "'Ed25519', 'k', 's', '{}', 't')");
    }

    void gap(const std::string& id, const std::string& status, int from) {
        exec("INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
             "observed_sequence, missing_from, missing_through, status, requested_at) VALUES ('account.42', '" + id +
             "', 'phone-7', 'stream.phone.one', 1, 3, " + std::to_string(from) + ", " + std::to_string(from + 1) +
             ", '" + status + "', '2025-01-0" + std::to_string(from) + "T00:00:00Z')");
    }

    identity::OndovaSyncSummary summary_now() {
        auto ws = open_link_workspace();
        EXPECT_TRUE(ws) << ws.error();
        auto state = workspace::load_state(ws->db, ws->root);
        EXPECT_TRUE(state) << state.error();
        auto summary = ondova_sync_summary(*state);
        EXPECT_TRUE(summary) << summary.error();
        return *summary;
    }
};

TEST_F(SyncCommands, SummaryAfterAnImportCountsAndListsTheOpenGapsAndAdvertisedStreams) {
    sign_in(42);
    const Answer imported = call("import_ondova_sync_payload", {{"payload", payload()}});
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_EQ(imported.value["redactionPolicy"], std::string(identity::EXPORT_REDACTION_POLICY));
    EXPECT_EQ(imported.value["state"]["ondovaSync"], imported.value["summary"]["state"]);
    // The import's own summary is enriched: the installation identity exists.
    EXPECT_EQ(imported.value["summary"]["advertisedStreamIds"],
              json::Value::array({"stream.continuity.primary.001", memory_stream(), projects_stream(),
                                  "stream.talix.artifacts.account.42", vault_stream(), work_stream()}));

    gap("gap.1", "requested", 1);
    gap("gap.2", "abandoned", 2);
    gap("gap.3", "repaired", 3);

    const Answer summary = call("read_ondova_sync_state_summary");
    ASSERT_TRUE(summary.ok) << summary.value;
    const json::Value& s = summary.value;
    EXPECT_EQ(s["agentCount"], 2);
    EXPECT_EQ(s["memoryEventCount"], 3);
    EXPECT_EQ(s["memoryNodeCount"], 1);
    EXPECT_EQ(s["memoryEdgeCount"], 0);
    EXPECT_TRUE(s["latestExport"].is_null());
    ASSERT_EQ(s["openGaps"].size(), 2u) << s["openGaps"];
    EXPECT_EQ(s["openGaps"][0]["status"], "requested");
    EXPECT_EQ(s["openGaps"][1]["status"], "abandoned");
    EXPECT_EQ(s["openGaps"][0]["missingFrom"], 1);
    EXPECT_EQ(s["advertisedStreamIds"],
              json::Value::array({"stream.continuity.primary.001", memory_stream(), projects_stream(),
                                  "stream.talix.artifacts.account.42", vault_stream(), work_stream()}));
    EXPECT_EQ(s["state"]["pairedDevices"][0]["id"], "phone-7");

    // Regression: "Conversations 0" stood above a list of the phone's
    // conversations; the count is what the area lists.
    EXPECT_EQ(s["state"]["syncedConversationCount"], 0);

    const Answer events = call("read_ondova_sync_events");
    ASSERT_TRUE(events.ok) << events.value;
    EXPECT_EQ(events.value["cursors"], s["state"]["cursors"]);
    ASSERT_EQ(events.value["events"].size(), 3u);
    EXPECT_EQ(events.value["events"][0]["id"], "event.2");  // newest first
    EXPECT_EQ(events.value["updatedAt"], s["state"]["updatedAt"]);

    // The ledger's streams of the account are advertised, each once, but not
    // the bare legacy artifact stream nor another account's artifact stream.
    // (Rows written plainly here, so the listing is read on a connection of
    // its own rather than through a command's workspace check.)
    ledger_row("account.42", "stream.phone.one", 1);
    ledger_row("account.42", "stream.phone.one", 2);
    ledger_row("account.42", "stream.talix.artifacts", 1);
    ledger_row("account.42", "stream.talix.artifacts.account.42", 1);
    ledger_row("account.42", "stream.talix.artifacts.account.7", 1);
    ledger_row("account.7", "stream.other.account", 1);
    {
        auto connection = db();
        auto ids = ondova_continuity_stream_ids(connection, m_identity.device_id);
        ASSERT_TRUE(ids) << ids.error();
        EXPECT_EQ(*ids, (std::vector<std::string>{"stream.continuity.primary.001", memory_stream(), "stream.phone.one",
                                                  projects_stream(), "stream.talix.artifacts.account.42",
                                                  vault_stream(), work_stream()}));
    }

    // Without an installation identity the streams are not advertised.
    exec("DELETE FROM ondova_installation_identity");
    identity::OndovaSyncSummary plain = identity::ondova_sync_summary_of(identity::OndovaSyncState{});
    auto connection = db();
    ASSERT_TRUE(enrich_ondova_sync_summary(connection, plain));
    EXPECT_TRUE(plain.advertised_stream_ids.empty());
    EXPECT_EQ(plain.open_gaps.size(), 2u);

    // Live conversations of the account are counted, a deleted one is not.
    const std::pair<const char*, int> rows[] = {{"conversation.one", 0}, {"conversation.two", 0},
                                                 {"conversation.gone", 1}};
    for (const auto& [id, tombstone] : rows) {
        exec(std::string("INSERT INTO ondova_continuity_conversations (owner_account_ref, conversation_id, entity_id, "
                         "metadata_json, revision, tombstone, updated_at) VALUES ('account.42', '") +
             id + "', '" + id + "', '{}', 1, " + std::to_string(tombstone) + ", 't')");
    }
    ASSERT_TRUE(enrich_ondova_sync_summary(connection, plain));
    EXPECT_EQ(plain.state.synced_conversation_count, 2);
}

TEST_F(SyncCommands, TheLegacyAcknowledgementHasFifteenMembersInByteOrderAtEveryDepth) {
    sign_in(42);
    identity::OndovaSyncSummary summary = summary_now();
    summary.state.updated_at = "2025-01-02T03:04:05Z";
    summary.state.pairing_status = "paired";
    summary.state.cursors.push_back({"account.42", "messages", "c1", 4, json::Value::object(), "t"});

    identity::OndovaExportReceipt receipt;
    receipt.id = "export.receipt.1";
    receipt.redaction_policy = "kept as stored ";
    identity::OndovaExportReceipt blank = receipt;
    blank.redaction_policy = "   ";
    const struct {
        const char* name;
        std::optional<identity::OndovaExportReceipt> latest;
        std::string receipt_id;
        std::string redaction;
    } cases[] = {
        {"no export", std::nullopt, "talix-ondova-sync-phone-7-2025-01-02t03-04-05z", "no_raw_secrets"},
        {"an export", receipt, "export.receipt.1", "kept as stored "},
        {"an export with a blank policy", blank, "export.receipt.1", "no_raw_secrets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        summary.latest_export = c.latest;
        const json::Value ack = ondova_http_sync_ack("phone-7", summary, SYNC_STATE_READY_MESSAGE);
        const std::string text = json::write_compact(ack).value();
        EXPECT_TRUE(text.starts_with(R"({"accepted":true,"cursors":[{"cursor":"c1","domainId":"messages",)")) << text;
        std::vector<std::string> members;
        for (const auto& [name, value] : ack.items()) members.push_back(name);
        EXPECT_EQ(members, (std::vector<std::string>{"accepted", "cursors", "details", "deviceId", "latestExport",
                                                     "message", "ok", "receiptId", "redactionPolicy", "state",
                                                     "status", "success", "summary", "syncReceiptId", "updatedAt"}));
        EXPECT_EQ(ack["receiptId"], c.receipt_id);
        EXPECT_EQ(ack["syncReceiptId"], c.receipt_id);
        EXPECT_EQ(ack["redactionPolicy"], c.redaction);
        EXPECT_EQ(ack["details"], ack["message"]);
        EXPECT_EQ(ack["status"], "paired");
        EXPECT_EQ(ack["updatedAt"], "2025-01-02T03:04:05Z");
        EXPECT_EQ(ack["latestExport"].is_null(), !c.latest);
        EXPECT_TRUE(ack["ok"] == true && ack["success"] == true);
        EXPECT_EQ(ack["summary"]["state"], ack["state"]);
        EXPECT_NE(text.find(R"("summary":{"advertisedStreamIds":[],"agentCount":)"), std::string::npos) << text;
    }
}

TEST_F(SyncCommands, SyncNowRingsOnlyAPairedPhoneAfterItsConnectionIsClosed) {
    sign_in(42);
    int rings = 0;
    const auto not_paired = trigger_ondova_sync_now_with([&]() -> Result<bool> { ++rings; return true; });
    ASSERT_TRUE(not_paired) << not_paired.error();
    EXPECT_EQ(rings, 0);
    EXPECT_FALSE(not_paired->paired || not_paired->attempted || not_paired->peer_acknowledged);
    EXPECT_EQ(not_paired->message, SYNC_NOT_PAIRED);
    EXPECT_EQ(not_paired->summary.advertised_stream_ids.size(), 6u);  // primary, memory, projects, artifacts, vault, work

    const Answer imported = call("import_ondova_sync_payload", {{"payload", payload()}});
    ASSERT_TRUE(imported.ok) << imported.value;
    const struct {
        const char* name;
        Result<bool> rang;
        std::string message;  // or the error
    } cases[] = {
        {"acknowledged", true, std::string(SYNC_ACKNOWLEDGED)},
        {"no callback advertised", false, std::string(SYNC_NOT_ACKNOWLEDGED)},
        {"doorbell failure", fail("peer_doorbell_failed: the phone did not answer"),
         "peer_doorbell_failed: the phone did not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rings = 0;
        const auto result = trigger_ondova_sync_now_with([&]() -> Result<bool> {
            ++rings;
            // The sync-state write the doorbell makes shows in the summary
            // read afterwards.
            exec("UPDATE ondova_sync_state SET last_sync_at = '2030-01-01T00:00:00Z'");
            return c.rang;
        });
        EXPECT_EQ(rings, 1);
        if (!c.rang) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.message);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->paired);
        EXPECT_EQ(result->attempted, *c.rang);
        EXPECT_EQ(result->peer_acknowledged, *c.rang);
        EXPECT_EQ(result->message, c.message);
        EXPECT_EQ(result->summary.state.last_sync_at, std::optional<std::string>("2030-01-01T00:00:00Z"));
        json::Ordered out;
        to_json(out, *result);
        std::vector<std::string> members;
        for (const auto& [name, value] : out.items()) members.push_back(name);
        EXPECT_EQ(members, (std::vector<std::string>{"paired", "attempted", "peerAcknowledged", "message",
                                                     "completedAt", "summary"}));
    }

    // Through the command, with no doorbell installed, the phone is paired
    // but no notice is delivered.
    const Answer command = call("trigger_ondova_sync_now");
    ASSERT_TRUE(command.ok) << command.value;
    EXPECT_EQ(command.value["paired"], true);
    EXPECT_EQ(command.value["message"], std::string(SYNC_NOT_ACKNOWLEDGED));

    // A removed phone stays listed as revoked but is not rung.
    exec("UPDATE ondova_devices SET status = 'revoked'");
    rings = 0;
    const auto removed = trigger_ondova_sync_now_with([&]() -> Result<bool> { ++rings; return true; });
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(rings, 0);
    EXPECT_FALSE(removed->paired);
    EXPECT_EQ(removed->message, SYNC_NOT_PAIRED);
    EXPECT_EQ(removed->summary.state.paired_devices.size(), 1u);
}

TEST_F(SyncCommands, StreamRepairRefusesAnInexactConfirmationOrABadStreamAndChangesNothing) {
    sign_in(42);
    gap("gap.1", "requested", 1);
    const struct {
        const char* name;
        std::string stream;
        std::string confirm;
        std::string error;  // empty: the reset runs
    } cases[] = {
        {"lower case", "stream.phone.one", "reset", "Type RESET exactly to repair this Ondova sync stream."},
        {"trailing blank", "stream.phone.one", "RESET ", "Type RESET exactly to repair this Ondova sync stream."},
        {"blank", "stream.phone.one", "", "Type RESET exactly to repair this Ondova sync stream."},
        {"two characters", "st", "RESET", "Continuity streamId is not a contract identifier"},
        {"129 characters", "s" + std::string(128, 'a'), "RESET", "Continuity streamId is not a contract identifier"},
        {"digit first", "1stream", "RESET", "Continuity streamId is not a contract identifier"},
        {"upper case first", "Stream.phone", "RESET", "Continuity streamId is not a contract identifier"},
        {"blanks around are not trimmed", " stream.phone.one", "RESET",
         "Continuity streamId is not a contract identifier"},
        {"exact", "stream.phone.one", "RESET", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call("reset_ondova_continuity_stream_baseline",
                                   {{"input", {{"streamId", c.stream}, {"confirm", c.confirm}}}});
        if (!c.error.empty()) {
            ASSERT_FALSE(answer.ok) << answer.value;
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'requested'"), 1);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["streamId"], "stream.phone.one");
        EXPECT_EQ(answer.value["abandonedGapCount"], 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'abandoned'"), 1);
    }
}

TEST_F(SyncCommands, ImportWithNobodySignedInIsRefusedAndStoresNothing) {
    const Answer answer = call("import_ondova_sync_payload", {{"payload", payload()}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_imported_agents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_devices"), 0);
}

}  // namespace sync_test
}  // namespace talix::ondova::communications
