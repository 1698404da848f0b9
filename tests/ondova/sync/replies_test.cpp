// The phone-link reply records and the stored route set's strict reading.
#include <gtest/gtest.h>

#include <string>

#include "expected_texts.h"
#include "ondova/sync/defaults.h"
#include "ondova/sync/replies.h"

namespace talix::ondova {
namespace replies_test {

using identity::OndovaSyncRoutes;

const OndovaSyncRoutes DEFAULT_ROUTES{"/android/sync-contract", "/v1/continuity/pairing/consume",
                                      "/android/sync/upsert",   "/android/sync/state",
                                      "/android/sync/events",   "/android/sync/upsert"};

TEST(SyncRepliesTest, StoredRoutesReadStrictlyAndFallBackSilently) {
    auto written = identity::write_ondova_sync_routes(DEFAULT_ROUTES);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written,
              R"({"contract":"/android/sync-contract","pair":"/v1/continuity/pairing/consume","syncImport":)"
              R"("/android/sync/upsert","syncState":"/android/sync/state","events":"/android/sync/events",)"
              R"("upsert":"/android/sync/upsert"})");
    const OndovaSyncRoutes custom{"/c", "/p", "/i", "/s", "/e", "/u"};
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {*written, true},
        {R"( {"future":[1,{"x":2}],"contract":"/c","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e",
             "upsert":"/u","future":0} )", true},
        {R"(["/c","/p","/i","/s","/e","/u"])", true},
        {R"(["/c","/p","/i","/s","/e"])", false},
        {R"(["/c","/p","/i","/s","/e","/u","/x"])", false},
        {R"({"contract":"/c","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e"})", false},
        {R"({"contract":"/c","pair":"/p","syncImport":"/i","syncState":"/s","events":5,"upsert":"/u"})", false},
        {R"({"contract":"/c","pair":"/p","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e","upsert":"/u"})",
         false},
        {R"({"Contract":"/c","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e","upsert":"/u"})", false},
        {R"("routes")", false},
        {R"(["/c","/p","/i","/s","/e","/u"] x)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = identity::read_ondova_sync_routes(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
        const auto routes = identity::ondova_sync_routes_or(c.text, DEFAULT_ROUTES);
        if (c.text == *written) {
            EXPECT_EQ(routes, DEFAULT_ROUTES);
        } else {
            EXPECT_EQ(routes, c.reads ? custom : DEFAULT_ROUTES);
        }
    }
}

TEST(SyncRepliesTest, RepliesWriteEveryMemberInOrder) {
    auto state = identity::default_ondova_sync_state();
    state.updated_at = "u";
    state.talix_node_memory.events.resize(2);
    state.talix_node_memory.nodes.resize(3);
    state.imported_agents.resize(4);

    auto summary = identity::ondova_sync_summary_of(state);
    json::Ordered out;
    identity::to_json(out, summary);
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "agentCount", "memoryEventCount", "memoryNodeCount",
                                              "memoryEdgeCount", "latestExport", "openGaps", "advertisedStreamIds"}));
    EXPECT_EQ(out["agentCount"], 4);
    EXPECT_EQ(out["memoryEventCount"], 2);
    EXPECT_EQ(out["memoryNodeCount"], 3);
    EXPECT_EQ(out["memoryEdgeCount"], 0);
    EXPECT_TRUE(out["latestExport"].is_null());
    EXPECT_EQ(out["openGaps"], json::Ordered::array());

    identity::OndovaExportReceipt newest;
    newest.id = "newest";
    state.export_receipts = {newest, identity::OndovaExportReceipt{}};
    EXPECT_EQ(identity::ondova_sync_summary_of(state).latest_export->id, "newest");

    auto readiness = identity::ondova_sync_readiness_of(state, "/w", "/w/Ondova Sync", json::Ordered{{"port", 1}},
                                                        std::nullopt);
    identity::to_json(out, readiness);
    ASSERT_EQ(out["commandSurface"].size(), 13u);
    EXPECT_EQ(out["commandSurface"][6], "import_ondova_sync_payload");
    EXPECT_EQ(out["commandSurface"][12], "read_ondova_export_status");
    EXPECT_TRUE(out["activePairingSession"].is_null());
    EXPECT_EQ(out["networkServiceEnabled"], true);
    EXPECT_EQ(out["status"], std::string(expected::STATUS) + std::string(expected::READINESS_SUFFIX));
    EXPECT_EQ(out["redactionPolicy"], expected::REDACTION_POLICY);
    EXPECT_EQ(out.size(), 11u);

    auto device_state = identity::ondova_device_state_of(state, std::nullopt, json::Ordered::object());
    auto text = identity::reply_text(device_state);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"pairingStatus":"ready_to_pair","pairedDevices":[],"activePairingSession":null,)"
                     R"("pairingServer":{},"updatedAt":"u"})");

    identity::OndovaExportStatus status;
    status.export_root = "/w/Ondova Sync";
    status.updated_at = "u";
    text = identity::reply_text(status);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"exportRoot":"/w/Ondova Sync","exists":false,"fileCount":0,"latestReceipt":null,)"
                     R"("redactionPolicy":")" + std::string(expected::REDACTION_POLICY) + R"(","updatedAt":"u"})");

    identity::OndovaSyncImportResult result;
    result.summary = summary;
    identity::to_json(out, result);
    EXPECT_EQ(out.begin().key(), "state");
    EXPECT_EQ(out["redactionPolicy"], expected::REDACTION_POLICY);

    identity::to_json(out, identity::ondova_sync_events_of(state));
    EXPECT_EQ(out["events"].size(), 2u);
    EXPECT_EQ(out["updatedAt"], "u");
}

}  // namespace replies_test
}  // namespace talix::ondova
