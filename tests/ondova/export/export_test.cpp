// The agent context export on a temporary workspace with a real database:
// the exact bytes of every file, agent folder names that never collide, the
// redaction of secrets the phone sent, the scoped export's removal of
// "agents" without following links, the growing export log and receipts, the
// member selection, the status and a file count that never follows a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <iterator>

#include "accounts/account_authority.h"
#include "fixture.h"
#include "ondova/export/export.h"
#include "ondova/export/selection.h"
#include "workspace/app_state.h"
#include "support/file_text.h"

namespace talix::ondova::communications {
namespace export_test {

namespace fs = std::filesystem;
using projection_testing::ProjectionTest;

constexpr std::string_view POLICY =
    "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and "
    "hidden/system/developer prompt fields.";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

json::Value agent(std::string id, std::string slug, std::string name) {
    return {{"id", id}, {"slug", slug}, {"name", name}, {"runtime", "codex"}, {"role", "helper"},
            {"profile", {{"tone", "calm"}}}, {"contextMd", "Knows the garden."}, {"personalityMd", "Kind."},
            {"runtimeState", {{"b", 1}, {"a", true}}}, {"receipts", json::Value::array()},
            {"sourceDeviceId", nullptr}, {"updatedAt", "2026-03-01T10:00:00Z"}};
}

json::Ordered sync_state(json::Value agents) {
    json::Value memory = {{"summaryMd", ""}, {"detailed", {{"z", 1}, {"a", 2}}}, {"updatedAt", "2026-03-02T00:00:00Z"},
                          {"events", json::Value::array({{{"id", "ev.1"}, {"occurredAt", "t1"}, {"eventType", "note"},
                                                          {"title", "Met"}, {"bodyMd", "b"}, {"metadata", {{"k", "v"}}}}})},
                          {"nodes", json::Value::array({{{"id", "n.1"}, {"label", "Home"}, {"kind", "place"},
                                                         {"metadata", json::Value::object()}, {"updatedAt", "t2"}}})},
                          {"edges", json::Value::array()}};
    json::Ordered state = json::Ordered::object();
    state["enabled"] = true;
    state["bridgeBaseUrl"] = "http://hidden.example";
    state["contractId"] = "corvantis.continuity.pairing.v1";
    state["companionRoute"] = "/android/sync-contract";
    state["syncMode"] = "paired";
    state["pairingStatus"] = "paired";
    state["lastSyncAt"] = nullptr;
    state["syncedConversationCount"] = 3;
    state["syncedReceiptCount"] = 4;
    state["domains"] = json::Ordered::array({json::Ordered{{"id", "messages"}, {"label", "Messages"},
                                                           {"direction", "two_way"}, {"status", "ready"},
                                                           {"description", "d"}}});
    state["pairedDevices"] = json::Ordered::array({json::Ordered{{"ownerAccountRef", "account.42"}, {"id", "device.phone"},
                                                                 {"label", "Pixel"}, {"platform", "android"},
                                                                 {"deviceFingerprintHash", nullptr}, {"status", "trusted"},
                                                                 {"pairedAt", "t0"}, {"lastSeenAt", nullptr},
                                                                 {"metadata", json::Ordered::object()}}});
    state["cursors"] = json::Ordered::array();
    state["importedAgents"] = json::Ordered(agents);
    state["talixNodeMemory"] = json::Ordered(memory);
    state["exportReceipts"] = json::Ordered::array();
    state["status"] = "ready";
    state["updatedAt"] = "2026-03-03T00:00:00Z";
    return state;
}

class AgentExport : public ProjectionTest {
protected:
    void SetUp() override {
        ProjectionTest::SetUp();
        auto root = test::TempDir::create("talix-export");
        ASSERT_TRUE(root) << root.error();
        m_root.emplace(std::move(*root));
    }
    fs::path workspace() const { return m_root->path(); }
    fs::path out() const { return export_root_of(workspace()); }
    workspace::AppState state_with(json::Value agents) {
        workspace::AppState state;
        state.ondova_sync = sync_state(std::move(agents));
        return state;
    }
    std::optional<test::TempDir> m_root;
};

TEST_F(AgentExport, WritesEveryFileInItsExactForm) {
    json::Value first = agent("agent.1", "Ada", "Ada");
    first["receipts"] = json::Value::array({{{"z", 1}, {"a", "x"}}, {{"ok", true}}});
    json::Value second = agent("agent.2", " ", "Bo Bo");
    second["contextMd"] = " \n\t";
    second["personalityMd"] = "";
    const auto receipt = export_ondova_context(db(), workspace(), state_with(json::Value::array({first, second})));
    ASSERT_TRUE(receipt) << receipt.error();

    EXPECT_EQ(read(out() / "state.json"),
              "{\n  \"agentCount\": 2,\n  \"companionRoute\": \"/android/sync-contract\",\n"
              "  \"contractId\": \"corvantis.continuity.pairing.v1\",\n  \"enabled\": true,\n  \"lastSyncAt\": null,\n"
              "  \"memoryEdgeCount\": 0,\n  \"memoryEventCount\": 1,\n  \"memoryNodeCount\": 1,\n"
              "  \"networkServiceEnabled\": true,\n  \"pairedDevices\": [\n    {\n"
              "      \"deviceFingerprintHash\": null,\n      \"id\": \"device.phone\",\n      \"label\": \"Pixel\",\n"
              "      \"lastSeenAt\": null,\n      \"metadata\": {},\n      \"ownerAccountRef\": \"account.42\",\n"
              "      \"pairedAt\": \"t0\",\n      \"platform\": \"android\",\n      \"status\": \"trusted\"\n    }\n  ],\n"
              "  \"pairingStatus\": \"paired\",\n  \"redactionPolicy\": \"" + std::string(POLICY) + "\",\n"
              "  \"status\": \"ready\",\n  \"syncMode\": \"paired\",\n  \"syncedConversationCount\": 3,\n"
              "  \"syncedReceiptCount\": 4,\n  \"updatedAt\": \"2026-03-03T00:00:00Z\"\n}\n");
    EXPECT_EQ(read(out() / "domains.json"),
              "[\n  {\n    \"id\": \"messages\",\n    \"label\": \"Messages\",\n    \"direction\": \"two_way\",\n"
              "    \"status\": \"ready\",\n    \"description\": \"d\"\n  }\n]\n");
    EXPECT_EQ(read(out() / "agents/ada/profile.json"),
              "{\n  \"id\": \"agent.1\",\n  \"name\": \"Ada\",\n  \"profile\": {\n    \"tone\": \"calm\"\n  },\n"
              "  \"role\": \"helper\",\n  \"runtime\": \"codex\",\n  \"slug\": \"Ada\",\n  \"sourceDeviceId\": null,\n"
              "  \"updatedAt\": \"2026-03-01T10:00:00Z\"\n}\n");
    EXPECT_EQ(read(out() / "agents/ada/context.md"),
              "# Ada\n\nRuntime: codex\nRole: helper\nUpdated: 2026-03-01T10:00:00Z\n\nKnows the garden.\n");
    EXPECT_EQ(read(out() / "agents/ada/personality.md"),
              "# Ada Personality\n\nRedaction policy: " + std::string(POLICY) + "\n\nKind.\n");
    EXPECT_EQ(read(out() / "agents/ada/runtime.json"),
              "{\n  \"redactionPolicy\": \"" + std::string(POLICY) + "\",\n  \"role\": \"helper\",\n"
              "  \"runtime\": \"codex\",\n  \"state\": {\n    \"a\": true,\n    \"b\": 1\n  },\n"
              "  \"updatedAt\": \"2026-03-01T10:00:00Z\"\n}\n");
    EXPECT_EQ(read(out() / "agents/ada/receipts.jsonl"), "{\"a\":\"x\",\"z\":1}\n{\"ok\":true}\n");
    EXPECT_EQ(read(out() / "agents/bo-bo/receipts.jsonl"), "");
    EXPECT_EQ(read(out() / "agents/bo-bo/context.md"),
              "# Bo Bo\n\nRuntime: codex\nRole: helper\nUpdated: 2026-03-01T10:00:00Z\n\n"
              "No imported context summary is available yet.\n");
    EXPECT_EQ(read(out() / "agents/bo-bo/personality.md"),
              "# Bo Bo Personality\n\nRedaction policy: " + std::string(POLICY) +
                  "\n\nNo exported personality summary is available yet. Hidden prompts and setup material are not "
                  "exported.\n");
    EXPECT_EQ(read(out() / "memory/talix-node/summary.md"),
              "# TALIX Node Memory\n\nNo imported memory summary is available yet.\n\nUpdated: 2026-03-02T00:00:00Z\n");
    EXPECT_EQ(read(out() / "memory/talix-node/detailed.json"), "{\n  \"a\": 2,\n  \"z\": 1\n}\n");
    EXPECT_EQ(read(out() / "memory/talix-node/events.jsonl"),
              "{\"id\":\"ev.1\",\"occurredAt\":\"t1\",\"eventType\":\"note\",\"title\":\"Met\",\"bodyMd\":\"b\","
              "\"metadata\":{\"k\":\"v\"}}\n");
    EXPECT_EQ(read(out() / "memory/talix-node/nodes.jsonl"),
              "{\"id\":\"n.1\",\"label\":\"Home\",\"kind\":\"place\",\"metadata\":{},\"updatedAt\":\"t2\"}\n");
    EXPECT_EQ(read(out() / "memory/talix-node/edges.jsonl"), "");

    EXPECT_EQ(receipt->file_count, 18);
    EXPECT_EQ(receipt->agent_count, 2);
    EXPECT_EQ(receipt->memory_event_count, 1);
    EXPECT_TRUE(receipt->id.starts_with("ondova-export-"));
    EXPECT_EQ(receipt->id.size(), std::string("ondova-export-").size() + 32);
    EXPECT_EQ(receipt->export_root, out().string());
    const json::Value files = receipt->manifest["files"];
    ASSERT_EQ(files.size(), 17U);
    EXPECT_EQ(files[0], "state.json");
    EXPECT_EQ(files[2], "agents/ada/profile.json");
    EXPECT_EQ(files[16], "memory/talix-node/edges.jsonl");
    EXPECT_EQ(receipt->manifest["receiptPath"], "export-receipts.jsonl");

    json::Ordered line;
    to_json(line, *receipt);
    EXPECT_EQ(read(out() / "export-receipts.jsonl"), json::write_compact(line).value() + "\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_export_receipts WHERE owner_account_ref = 'account.42' AND "
                    "file_count = 18 AND agent_count = 2 AND memory_event_count = 1"),
              1);
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Export Ondova Sync Folders' AND "
                   "result = 'exported 18 files'"),
              "path=" + out().string() + "\nagent_count=2\nmemory_event_count=1\nredaction_policy=" +
                  std::string(POLICY) + "\nnetwork_service_enabled=true");
}

TEST_F(AgentExport, CollidingSlugsGetDistinctFoldersAndEachNameIsRecorded) {
    const struct {
        const char* name;
        json::Value agents;
        std::vector<std::string> folders;
    } cases[] = {
        {"suffixed name taken by a later base",
         json::Value::array({agent("x1", "a", "A"), agent("b", "a", "A2"), agent("x3", "a-b", "A3")}),
         {"a", "a-b", "a-b-x3"}},
        {"suffix itself taken",
         json::Value::array({agent("b", "a-b", "1"), agent("x", "a", "2"), agent("b", "a", "3"), agent("b", "a", "4")}),
         {"a-b", "a", "a-b-2", "a-b-3"}},
        {"blank slug uses the name, no slug characters give agent",
         json::Value::array({agent("i1", "  ", "Zoë Q"), agent("i2", "!!!", "Named"), agent("i3", "", "")}),
         {"zo-q", "agent", "agent-i3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agent_folder_names(c.agents), c.folders);
    }
    const auto receipt = export_ondova_context(db(), workspace(), state_with(cases[0].agents));
    ASSERT_TRUE(receipt) << receipt.error();
    for (const std::string folder : {"a", "a-b", "a-b-x3"})
        EXPECT_EQ(count_files_under(out() / "agents" / folder), 5) << folder;
    std::set<std::string> unique;
    for (const auto& f : receipt->manifest["files"]) unique.insert(f.get<std::string>());
    EXPECT_EQ(unique.size(), receipt->manifest["files"].size());
    EXPECT_NE(read(out() / "agents/a-b/profile.json").find("\"id\": \"b\""), std::string::npos);
}

TEST_F(AgentExport, SecretsThePhoneSentAreRedactedInEveryFile) {
    const std::string key = "sk-proj-PLANTEDKEY0123456789abcdefghij";
    json::Value planted = agent("agent.k", "keyed", key);
    planted["contextMd"] = "Line one\n" + key + "\nLine three";
    planted["personalityMd"] = "Bearer " + key;
    planted["profile"] = {{"apiKey", "PLANTEDKEY0123456789"}, {"note", key}};
    planted["runtimeState"] = {{"token", key}};
    planted["receipts"] = json::Value::array({{{"secret", key}}});
    auto state = state_with(json::Value::array({planted}));
    state.ondova_sync["talixNodeMemory"]["events"][0]["title"] = key;
    state.ondova_sync["talixNodeMemory"]["summaryMd"] = key;
    state.ondova_sync["pairedDevices"][0]["label"] = key;
    const auto receipt = export_ondova_context(db(), workspace(), state);
    ASSERT_TRUE(receipt) << receipt.error();
    for (const auto& entry : fs::recursive_directory_iterator(out())) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(read(entry.path()).find("PLANTEDKEY"), std::string::npos);
    }
    EXPECT_NE(read(out() / "agents/keyed/context.md").find("Line one\n[redacted]\nLine three"), std::string::npos);
}

TEST_F(AgentExport, ScopedExportRemovesAgentsAsLinksAndKeepsOnlySelectedAgents) {
    auto outside = test::TempDir::create("talix-export-outside");
    ASSERT_TRUE(outside);
    const fs::path kept = outside->path() / "keep.txt";
    std::ofstream(kept) << "keep";
    fs::create_directories(out());
    fs::create_directory_symlink(outside->path(), out() / "agents");

    const auto agents = json::Value::array({agent("agent.1", "one", "One"), agent("agent.2", "two", "Two")});
    OndovaMemberExportSelection selection{{"agent.2", "agent.none"}, "t", true};
    auto receipt = export_ondova_context_scoped(db(), workspace(), state_with(agents), selection);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_FALSE(fs::is_symlink(out() / "agents"));
    EXPECT_EQ(read(kept), "keep");
    EXPECT_TRUE(fs::exists(out() / "agents/two/profile.json"));
    EXPECT_FALSE(fs::exists(out() / "agents/one"));
    EXPECT_EQ(receipt->agent_count, 1);

    fs::create_directory_symlink(outside->path(), out() / "agents" / "link");
    receipt = export_ondova_context_scoped(db(), workspace(), state_with(agents), {{}, "t", true});
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(read(kept), "keep");
    EXPECT_TRUE(fs::is_empty(out() / "agents"));
    EXPECT_EQ(receipt->agent_count, 0);
    EXPECT_EQ(receipt->file_count, 8);
}

TEST_F(AgentExport, EveryExportAddsOneLogLineAndOneReceiptAndTheStatusNamesTheLatest) {
    const auto before = ondova_export_status(db(), workspace());
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(before->exists);
    EXPECT_EQ(before->file_count, 0);
    EXPECT_FALSE(before->latest_receipt);

    const auto state = state_with(json::Value::array());
    const auto first = export_ondova_context(db(), workspace(), state);
    const auto second = export_ondova_context(db(), workspace(), state);
    ASSERT_TRUE(first && second);
    const std::string log = read(out() / "export-receipts.jsonl");
    EXPECT_EQ(std::ranges::count(log, '\n'), 2);
    EXPECT_TRUE(log.starts_with("{\"id\":\"" + first->id + "\""));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_export_receipts"), 2);

    std::ofstream(out() / "extra.txt") << "x";
    const auto status = ondova_export_status(db(), workspace());
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->exists);
    ASSERT_TRUE(status->latest_receipt);
    EXPECT_EQ(status->latest_receipt->id, second->id);
    EXPECT_EQ(status->latest_receipt->manifest, second->manifest);
    EXPECT_EQ(status->file_count, 8);
    json::Ordered written;
    to_json(written, *status);
    EXPECT_EQ(written.begin().key(), "exportRoot");
}

TEST_F(AgentExport, SignedOutExportWritesTheFolderAndLogButStoresNoReceipt) {
    ASSERT_TRUE(db().execute("UPDATE account_state SET signed_in = 0, account_id = NULL"));
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(db()));
    }
    const auto failed = export_ondova_context(db(), workspace(), state_with(json::Value::array()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    EXPECT_EQ(std::ranges::count(read(out() / "export-receipts.jsonl"), '\n'), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_export_receipts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 0);
}

TEST_F(AgentExport, FileCountNeverFollowsALink) {
    const fs::path tree = workspace() / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "one.txt") << "1";
    std::ofstream(tree / "a" / "b" / "two.txt") << "2";
    fs::create_directory_symlink(tree, tree / "a" / "loop");
    fs::create_symlink(tree / "one.txt", tree / "a" / "file-link");
    fs::create_symlink(tree / "missing", tree / "dangling");
    EXPECT_EQ(count_files_under(tree), 2);
    EXPECT_EQ(count_files_under(tree / "a" / "loop"), 0);
    EXPECT_EQ(count_files_under(workspace() / "absent"), 0);
    EXPECT_EQ(count_files_under(tree / "one.txt"), 0);
}

TEST_F(AgentExport, MemberSelectionIsStoredSortedAndReadStrictly) {
    auto absent = load_ondova_member_export_selection(db());
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(*absent);

    const auto stored = persist_ondova_member_export_selection(db(), {"b", "a", "Z"});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->included_member_ids, (std::vector<std::string>{"Z", "a", "b"}));
    EXPECT_EQ(text("SELECT included_agent_ids_json FROM ondova_agent_export_scope"), R"(["Z","a","b"])");
    const auto loaded = load_ondova_member_export_selection(db());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, *stored);
    json::Ordered written;
    to_json(written, **loaded);
    EXPECT_EQ(json::write_compact(written).value(),
              R"({"scoped":true,"includedMemberIds":["Z","a","b"],"updatedAt":")" + *stored->updated_at + "\"}");
    ASSERT_TRUE(persist_ondova_member_export_selection(db(), {}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_agent_export_scope"), 1);

    for (const char* bad : {"{}", "[1]", "not json", "[\"a\",null]"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(db().execute("UPDATE ondova_agent_export_scope SET included_agent_ids_json = ?1", bad));
        const auto refused = load_ondova_member_export_selection(db());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Stored Ondova member export selection is invalid: ")) << refused.error();
    }

    ASSERT_TRUE(db().execute("UPDATE account_state SET signed_in = 0, account_id = NULL"));
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(db()));
    }
    const auto signed_out = load_ondova_member_export_selection(db());
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_FALSE(*signed_out);
    const auto refused = persist_ondova_member_export_selection(db(), {"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

}  // namespace export_test
}  // namespace talix::ondova::communications
