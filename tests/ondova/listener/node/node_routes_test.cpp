// The node-agent routes through the real listener with real memory and
// real node keys: sensitive records only ever counted, a sensitive
// contribution held sealed, plain contributions and context queued for
// tier-2 extraction once, the card and health routes, key refusals and the
// per-key rate limit, the loopback rule, the missing memory state, a
// sign-out during a request, and the status route's usage snapshot taken
// outside the transition lock.
#include <atomic>
#include <condition_variable>

#include "memory/types/record.h"
#include "node_fixture.h"
#include "ondova/listener/node/brain_routes.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_routes.h"

namespace talix::ondova::listener::node {
namespace node_routes_test {

using testing::AgentReply;
using testing::MintedKey;
namespace types = memory::types;

constexpr const char* SENSITIVE_TEXT = "orchid-passport-7731";

types::MemoryRecord record(const std::string& id, const std::string& title, const std::string& markdown,
                           types::MemoryFieldClassification classification, const std::string& device) {
    types::MemoryRecord r;
    r.memory_id = id;
    r.kind = types::MemoryKind::fact;
    r.title = title;
    r.markdown = markdown;
    r.field_classification = classification;
    r.provenance = {.source_kind = "talix_node.journal",
                    .source_id = std::string("account.42"),
                    .origin_agent_id = "ruvek",
                    .origin_device_id = device,
                    .captured_at = "2026-01-01T00:00:00.000Z",
                    .evidence_refs = {}};
    r.revision = 1;
    r.hlc = {.wall_time = "2026-01-01T00:00:00.000Z", .counter = 1, .node_id = device};
    r.origin_device_id = device;
    r.event_id = "event." + id;
    r.created_at = "2026-01-01T00:00:00.000Z";
    r.updated_at = "2026-01-01T00:00:00.000Z";
    return r;
}

class NodeRoutes : public testing::NodeApiTest {
protected:
    // One record of every visibility, all matching "harbor".
    void seed() {
        const auto put = [&](const std::string& id, const std::string& title,
                             types::MemoryFieldClassification classification = types::MemoryFieldClassification::standard) {
            auto r = record(id, title, "harbor notes for " + title, classification, m_identity.device_id);
            auto written = classification == types::MemoryFieldClassification::sensitive
                               ? memory::commands::write_sensitive_record_under_authority(*m_memory, "account.42", r)
                               : memory::commands::import_continuity_record_under_authority(*m_memory, "account.42", r);
            ASSERT_TRUE(written) << id << ": " << written.error();
        };
        put("memory.standard", "Harbor standard");
        put("memory.second", "Harbor second");
        put("memory.sensitive", std::string("Harbor ") + SENSITIVE_TEXT, types::MemoryFieldClassification::sensitive);
        put("memory.restricted", "Harbor restricted");
        put("memory.tombstoned", "Harbor tombstoned");
        put("memory.suppressed", "Harbor suppressed");
        if (HasFatalFailure()) return;
        auto connection = ledger();
        ASSERT_TRUE(connection.exec(
            "UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = 'memory.restricted';"
            "UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'memory.tombstoned';"
            "UPDATE memory_records SET assertion_state = 'suppressed' WHERE memory_id = 'memory.suppressed';"));
    }

    // Revokes `key` through the vault, at its current revision.
    void revoke(const MintedKey& key) {
        const auto account = authority();
        auto listed = vault::list_node_agent_keys({account.owner_account_ref, account.authority_revision,
                                                   talix::crypto::Uuid::random_v4().hyphenated()});
        ASSERT_TRUE(listed) << listed.error();
        std::int64_t revision = 0;
        for (const auto& entry : listed->keys)
            if (entry.key_id == key.key_id) revision = entry.revision;
        auto revoked = vault::revoke_node_agent_key({account.owner_account_ref, account.authority_revision,
                                                     talix::crypto::Uuid::random_v4().hyphenated(), key.key_id,
                                                     revision});
        ASSERT_TRUE(revoked) << revoked.error();
    }

    std::int64_t receipts(const std::string& detail) {
        return workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE detail_code = '" + detail + "'");
    }
    std::int64_t pending_tasks() {
        return ledger_count("SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE status = 'PENDING'");
    }
};

TEST_F(NodeRoutes, BrainRepliesCarryOnlyStandardRecordsAndCountSensitiveOnes) {
    seed();
    ASSERT_FALSE(HasFatalFailure());
    const MintedKey key = mint("agent.reader", {"brain:read", "brain:search"});

    struct ReadCase {
        const char* id;
        bool found;
        int withheld;
        const char* detail;
    };
    const ReadCase reads[] = {
        {"memory.standard", true, 0, "brain_read_standard_record_returned"},
        {"memory.sensitive", false, 1, "brain_read_withheld_sensitive"},
        {"memory.restricted", false, 0, "brain_read_not_found"},
        {"memory.tombstoned", false, 0, "brain_read_not_found"},
        {"memory.suppressed", false, 0, "brain_read_not_found"},
        {"memory.unknown", false, 0, "brain_read_not_found"},
    };
    std::string every_reply;
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.id);
        const AgentReply reply =
            agent("POST", "/v1/brain/read", key.secret, json::Value({{"memoryId", std::string("  ") + c.id}}).dump());
        every_reply += reply.body.dump();
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
        EXPECT_EQ(reply.body["agentId"], "agent.reader");
        EXPECT_EQ(reply.body["memoryId"], c.id) << "the trimmed id";
        EXPECT_EQ(reply.body["found"], c.found);
        EXPECT_EQ(reply.body["record"].is_null(), !c.found);
        EXPECT_EQ(reply.body["withheldSensitiveCount"], c.withheld);
        EXPECT_EQ(reply.body["heldOnDesktop"], c.withheld == 1);
        EXPECT_EQ(reply.body["sensitivePolicy"], std::string(SENSITIVE_POLICY));
        EXPECT_TRUE(reply.body["receiptId"].get<std::string>().starts_with("vault.agent.receipt."));
        EXPECT_GE(receipts(c.detail), 1);
    }
    const AgentReply standard = agent("POST", "/v1/brain/read", key.secret, R"(["memory.standard"])");
    EXPECT_EQ(standard.body["record"]["title"], "Harbor standard");
    EXPECT_EQ(standard.body["record"]["projectId"], nullptr);

    const AgentReply search = agent("POST", "/v1/brain/search", key.secret, R"({"query":"harbor"})");
    every_reply += search.body.dump();
    ASSERT_EQ(search.status, 200) << search.body.dump();
    ASSERT_EQ(search.body["matches"].size(), 2u);
    EXPECT_EQ(search.body["matchCount"], 2);
    EXPECT_EQ(search.body["totalStandardMatches"], 2);
    EXPECT_EQ(search.body["withheldSensitiveCount"], 1);
    EXPECT_EQ(receipts("brain_search_matches_2_withheld_1"), 1);
    const AgentReply nothing = agent("POST", "/v1/brain/search", key.secret, R"({"query":"zeppelin","limit":0})");
    EXPECT_EQ(nothing.body["matchCount"], 0);
    EXPECT_EQ(nothing.body["withheldSensitiveCount"], 1) << "counted whatever the query";
    const AgentReply blank = agent("POST", "/v1/brain/search", key.secret, R"({"query":" \t "})");
    EXPECT_EQ(blank.status, 422);
    EXPECT_EQ(blank.body["error"], "invalid_brain_request: brain search query must be 1-300 printable characters");

    const AgentReply status = agent("GET", "/v1/brain/status", key.secret);
    every_reply += status.body.dump();
    ASSERT_EQ(status.status, 200) << status.body.dump();
    EXPECT_EQ(status.body["readableRecordCount"], 2) << "restricted, tombstoned and suppressed are in neither count";
    EXPECT_EQ(status.body["withheldSensitiveCount"], 1);
    EXPECT_EQ(status.body["scopes"], json::Value({"brain:read", "brain:search"}));
    EXPECT_EQ(status.body["surface"], "read_only");
    // The usage collector's report, or null when it failed or missed its deadline.
    const json::Value& usage = status.body["usage"];
    EXPECT_TRUE(usage.is_null() || (usage.is_object() && usage["runtimes"].is_object())) << usage.dump();
    EXPECT_TRUE(status.body["counts"].contains("pendingCognitionCount"));
    EXPECT_EQ(receipts("brain_status_readable_2_withheld_1"), 1);

    EXPECT_EQ(every_reply.find(SENSITIVE_TEXT), std::string::npos) << "a sensitive record crossed the wire";
    EXPECT_FALSE(memory_files_contain(SENSITIVE_TEXT)) << "the sensitive record is sealed at rest";
}

TEST_F(NodeRoutes, ASensitiveContributionIsHeldSealedAndPlainOnesQueueOnce) {
    const MintedKey key = mint("agent.writer", {"brain:propose", "brain:read"});
    const std::string claim = std::string("The owner's locker code is ") + SENSITIVE_TEXT;
    const AgentReply held = agent("POST", "/v1/brain/contribute", key.secret,
                                  json::Value({{"claim", claim}, {"provenance", "agent_inferred"}, {"sensitive", true}}).dump());
    ASSERT_EQ(held.status, 202) << held.body.dump();
    EXPECT_EQ(held.body["queued"], false);
    EXPECT_EQ(held.body["landed"], true);
    EXPECT_EQ(held.body["sensitive"], true);
    EXPECT_EQ(held.body["heldOnDesktop"], true);
    EXPECT_EQ(held.body["provenance"], "agent_inferred");
    const std::string memory_id = held.body["memoryId"].get<std::string>();
    EXPECT_TRUE(memory_id.starts_with("memory.contribution.agent.")) << memory_id;
    EXPECT_EQ(pending_tasks(), 0) << "a sensitive claim never goes to a model";
    EXPECT_EQ(receipts("brain_contribute_held_sensitive_agent_inferred"), 1);
    EXPECT_EQ(ledger_count("SELECT COUNT(*) FROM memory_records WHERE memory_id = '" + memory_id +
                           "' AND field_classification = 'sensitive'"),
              1);
    EXPECT_FALSE(memory_files_contain(SENSITIVE_TEXT)) << "the claim is in the clear in a memory file";

    const AgentReply read = agent("POST", "/v1/brain/read", key.secret, json::Value({{"memoryId", memory_id}}).dump());
    EXPECT_EQ(read.body["found"], false);
    EXPECT_EQ(read.body["heldOnDesktop"], true);
    EXPECT_EQ(read.body.dump().find(SENSITIVE_TEXT), std::string::npos);

    // The same plain contribution twice: two replies and receipts, one task.
    const std::string plain = R"({"claim":"The owner prefers tea","provenance":"owner_stated","quote":"I always drink tea"})";
    for (int i = 0; i < 2; ++i) {
        const AgentReply queued = agent("POST", "/v1/brain/contribute", key.secret, plain);
        ASSERT_EQ(queued.status, 202) << queued.body.dump();
        EXPECT_EQ(queued.body["queued"], true);
        EXPECT_EQ(queued.body["landed"], false);
        EXPECT_FALSE(queued.body.contains("memoryId"));
    }
    EXPECT_EQ(receipts("brain_contribute_queued_owner_stated"), 2);
    EXPECT_EQ(pending_tasks(), 1);
    EXPECT_EQ(ledger_count("SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE conversation_id = "
                           "'paired-brain-contribute:agent.writer'"),
              1);

    // A refused contribution is refused for its shape once the key passed;
    // without a key nothing of the body is looked at.
    const AgentReply refused =
        agent("POST", "/v1/brain/contribute", key.secret, R"({"claim":"x","provenance":"owner_stated"})");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["error"], "invalid_brain_request: owner_stated contribute requires a quote");
    const AgentReply keyless =
        agent("POST", "/v1/brain/contribute", std::nullopt, R"({"claim":"x","provenance":"owner_stated"})");
    EXPECT_EQ(keyless.status, 401);
    EXPECT_EQ(keyless.body["error"], "unauthorized_node_key: missing bearer key");
}

TEST_F(NodeRoutes, ContextIsCapturedQueuedAndStartsTheDrainOnce) {
    std::atomic<int> drains{0};
    set_node_tier2_drain_starter([&](std::string_view owner) {
        EXPECT_EQ(owner, "account.42");
        ++drains;
    });
    const MintedKey key = mint("agent.context", {"node:write"});
    const std::string body =
        R"({"conversationRef":"conv-1","projectId":"proj-1","messages":["I moved to Lisbon last spring and I work as a )"
        R"(marine biologist there.",{"text":"noted","role":" Assistant ","messageRef":"m-2"}],"text":"thanks"})";
    const AgentReply first = agent("POST", "/v1/node/context", key.secret, body);
    ASSERT_EQ(first.status, 202) << first.body.dump();
    EXPECT_EQ(first.body["acceptedCount"], 3);
    EXPECT_EQ(first.body["queuedCount"], 3);
    EXPECT_EQ(first.body["rejectedCount"], 0);
    EXPECT_TRUE(first.body["immediateCandidateCount"].is_number_unsigned());
    EXPECT_LE(first.body["immediateCandidateCount"].get<int>(), 3);
    EXPECT_EQ(drains.load(), 1);
    EXPECT_EQ(pending_tasks(), 3);
    EXPECT_EQ(ledger_count("SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE source_message_id = 'm-2'"), 1);
    EXPECT_EQ(ledger_count("SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE project_id = 'proj-1'"), 3);
    EXPECT_EQ(receipts("node_context_validated_and_queued"), 1);

    // A resent request derives the same ids: nothing is queued twice.
    const AgentReply again = agent("POST", "/v1/node/context", key.secret, body);
    ASSERT_EQ(again.status, 202) << again.body.dump();
    EXPECT_EQ(pending_tasks(), 3);
    EXPECT_EQ(drains.load(), 2);

    // A bad body is refused once the key passed; with a wrong key the key
    // is what is refused.
    const AgentReply big = raw("POST", "/v1/node/context", "Bearer " + key.secret, std::string(65537, ' '));
    EXPECT_EQ(big.status, 422);
    EXPECT_EQ(big.body["error"], "invalid_node_context: request body exceeds 64 KiB");
    EXPECT_EQ(raw("POST", "/v1/node/context", "Bearer wrong", std::string(65537, ' ')).status, 401);
    set_node_tier2_drain_starter({});
}

TEST_F(NodeRoutes, KeyRefusalsAndThePerKeyRateLimit) {
    const MintedKey key = mint("agent.limited", {"brain:search", "node:health"});
    const MintedKey other = mint("agent.other", {"node:health"});
    const std::string search = R"({"query":"harbor"})";
    struct Case {
        const char* what;
        std::optional<std::string> authorization;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"no header", std::nullopt, 401, "unauthorized_node_key: missing bearer key"},
        {"no space", "Bearer" + key.secret, 401, "unauthorized_node_key: missing bearer key"},
        {"tab", "Bearer\t" + key.secret, 401, "unauthorized_node_key: missing bearer key"},
        {"Basic", "Basic " + key.secret, 401, "unauthorized_node_key: invalid bearer key"},
        {"257 bytes", "Bearer " + std::string(257, 'k'), 401, "unauthorized_node_key: invalid bearer key"},
        {"unknown 256-byte key", "Bearer " + std::string(256, 'k'), 401, "unauthorized_node_key"},
        {"scope not granted", "Bearer " + other.secret, 403, "forbidden_node_scope"},
        {"capital scheme", "BEARER " + key.secret, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AgentReply reply = raw("POST", "/v1/brain/search", c.authorization, search);
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(reply.body["error"], c.error);
        }
    }
    EXPECT_FALSE(node_agent_rate_limiter().windows().contains(other.key_id))
        << "a key refused for its scope does not consume its window";
    {
        // A scope outside the twelve is refused even for a valid key.
        auto connection = db();
        auto unknown = authorize_node_request(connection, "account.42", {{"authorization", "Bearer " + key.secret}},
                                              "node:admin");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error(), "forbidden_node_scope");
    }

    // The window on a hand-stepped clock: 60 in all, the 61st refused, the
    // first after the window served and counted as 1.
    std::atomic<std::uint64_t> now{2'000'000};
    node_agent_rate_limiter().set_clock([&] { return now.load(); });
    node_agent_rate_limiter().clear();
    for (int i = 0; i < 60; ++i) ASSERT_EQ(raw("GET", "/v1/node/health", "Bearer " + key.secret).status, 200) << i;
    const AgentReply limited = raw("GET", "/v1/node/health", "Bearer " + key.secret);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body["error"], "rate_limit_node_key: per-key request limit exceeded");
    EXPECT_EQ(raw("GET", "/v1/node/health", "Bearer " + other.secret).status, 200) << "windows are per key";
    now += 60;
    EXPECT_EQ(raw("GET", "/v1/node/health", "Bearer " + key.secret).status, 200);
    EXPECT_EQ(node_agent_rate_limiter().windows().at(key.key_id).count, 1u);
    node_agent_rate_limiter().set_clock({});

    // A revoked key is unknown, not a scope error.
    ASSERT_NO_FATAL_FAILURE(revoke(key));
    const AgentReply gone = raw("POST", "/v1/brain/search", "Bearer " + key.secret, search);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body["error"], "unauthorized_node_key");
}

// Regression: "/v1/journal" and "/v1/brain/contribute" (and the other
// node routes with a body) read the body before the key, so a request with
// no key, a made-up key or a revoked one was answered 422 with the body's
// expected shape. Every node route now answers such a request 401 and reads
// nothing of it: a body that would be refused as malformed is never looked
// at, and nothing is written.
TEST_F(NodeRoutes, EveryNodeRouteChecksTheKeyBeforeItReadsTheBody) {
    const MintedKey revoked_key = mint("agent.revoked", {"brain:read", "brain:search", "brain:propose", "node:write"});
    ASSERT_NO_FATAL_FAILURE(revoke(revoked_key));
    const auto written = [&] {
        return workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts") +
               workspace_count("SELECT COUNT(*) FROM receipts");
    };
    const std::int64_t before = written();
    const struct {
        const char* what;
        std::optional<std::string> authorization;
    } keys[] = {
        {"no key", std::nullopt},
        {"a random key", "Bearer talix_node_" + talix::crypto::Uuid::random_v4().hyphenated()},
        {"a revoked key", "Bearer " + revoked_key.secret},
    };
    const char* paths[] = {"/v1/journal",     "/v1/brain/contribute", "/v1/brain/search",  "/v1/brain/read",
                           "/v1/node/context", "/v1/projects",         "/v1/sessions/list", "/v1/knowledge/import",
                           "/v1/skills/propose"};
    // Neither JSON nor any route's shape: read first, it would be refused 422.
    const std::string body = "[not json";
    for (const auto& key : keys) {
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(key.what) + " " + path);
            const AgentReply reply = raw("POST", path, key.authorization, body);
            EXPECT_EQ(reply.status, 401) << reply.body.dump();
            EXPECT_TRUE(reply.body.value("error", "").starts_with("unauthorized_node_key") ||
                        reply.body.value("code", "") == "catalog_auth_required")
                << reply.body.dump();
            EXPECT_EQ(reply.body.dump().find("request body"), std::string::npos) << "nothing of the body's shape";
        }
    }
    EXPECT_EQ(written(), before) << "nothing was written";
}

TEST_F(NodeRoutes, CardAndHealth) {
    const MintedKey health_only = mint("agent.health", {"node:health"});
    const MintedKey card_key = mint("agent.card", {"node:read"});
    // q is checked before the key: no key at all still gets the q error.
    EXPECT_EQ(raw("GET", "/v1/node/card", std::nullopt).body["error"], "invalid_node_query: q is required");
    EXPECT_EQ(raw("GET", "/v1/node/card?q=%20%20", std::nullopt).body["error"],
              "invalid_node_query: q must be a message up to 1200 characters");
    EXPECT_EQ(raw("GET", "/v1/node/card?q=hello", "Bearer " + health_only.secret).status, 403);

    const AgentReply health = agent("GET", "/v1/node/health", health_only.secret);
    ASSERT_EQ(health.status, 200) << health.body.dump();
    EXPECT_EQ(health.body["keyValid"], true);
    EXPECT_EQ(health.body["agentId"], "agent.health");
    for (const char* member : {"nodeCount", "edgeCount", "eventCount", "embeddingCount", "pendingCognitionCount",
                               "suppressedFactCount"})
        EXPECT_TRUE(health.body["counts"][member].is_number_unsigned()) << member;
    EXPECT_EQ(receipts("node_health_counts_read"), 1);

    const AgentReply card = agent("GET", "/v1/node/card?q=where%20do%20I%20live%3F", card_key.secret);
    ASSERT_EQ(card.status, 200) << card.body.dump();
    EXPECT_TRUE(card.body["card"].is_string());
    EXPECT_LE(card.body["card"].get<std::string>().size(), 1600u * 4);
    EXPECT_LE(card.body["factCount"].get<int>(), 8);
    EXPECT_EQ(receipts("node_card_bounded_and_redacted"), 1);
}

TEST_F(NodeRoutes, AnAccountChangeDuringARequestEndsItWithTheAuthoritySentence) {
    const MintedKey key = mint("agent.late", {"brain:search"});
    // The change happens while the search is inside memory, on the
    // request's own thread, which holds the transition lock.
    struct Case {
        const char* what;
        std::function<Result<void>(storage::Connection&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"a reconnect of the same account", [](storage::Connection& c) -> Result<void> {
             TRY(accounts::authority::advance_revision(c));
             return {};
         }, std::string(accounts::authority::AUTHORITY_CHANGED)},
        {"a sign-out", [](storage::Connection& c) -> Result<void> {
             TRY(c.exec("UPDATE account_state SET status = 'signed_out', signed_in = 0, account_id = NULL"));
             TRY(accounts::authority::synchronize_with_account_state(c));
             return {};
         }, "memory authorization denied: active account id is absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t before = workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts");
        during_next_memory_check([this, &c] {
            auto connection = db();
            auto changed = c.change(connection);
            EXPECT_TRUE(changed) << changed.error();
        });
        const AgentReply reply = raw("POST", "/v1/brain/search", "Bearer " + key.secret, R"({"query":"harbor"})");
        EXPECT_NE(reply.status, 200);
        ASSERT_TRUE(reply.body.is_object()) << reply.status;
        EXPECT_EQ(reply.body["error"], c.error);
        EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts"), before) << "no receipt";
    }
}

// Regression: the usage collector is a child process and once ran while
// the status route held the transition lock, so any "brain:read" key could
// stall sign-in and sign-out. It now runs after the lock is released, and
// past its deadline the reply goes out with "usage" null.
TEST_F(NodeRoutes, StatusTakesTheUsageSnapshotOutsideTheTransitionLock) {
    const MintedKey key = mint("agent.status", {"brain:read"});
    std::atomic<bool> lock_was_free{false};
    set_brain_usage_source([&]() -> Result<json::Value> {
        auto taken = accounts::authority::transition_lock().try_lock("poisoned");
        lock_was_free = taken.has_value() && taken->has_value();
        return json::Value({{"runtimes", json::Value::array()}});
    });
    const AgentReply reported = agent("GET", "/v1/brain/status", key.secret);
    ASSERT_EQ(reported.status, 200) << reported.body.dump();
    EXPECT_EQ(reported.body["usage"], json::Value({{"runtimes", json::Value::array()}}));
    EXPECT_TRUE(lock_was_free.load()) << "the collector ran under the transition lock";

    // A collector that never answers: the reply still comes, with null.
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto released = std::make_shared<bool>(false);
    set_brain_usage_source([gate, released]() -> Result<json::Value> {
        std::unique_lock lock(gate->first);
        gate->second.wait(lock, [&] { return *released; });
        return json::Value::object();
    });
    const AgentReply stuck = agent("GET", "/v1/brain/status", key.secret);
    EXPECT_EQ(stuck.status, 200);
    EXPECT_TRUE(stuck.body["usage"].is_null());
    {
        std::lock_guard lock(gate->first);
        *released = true;
    }
    gate->second.notify_all();
    set_brain_usage_source({});
}

class NodeRoutesWithoutMemory : public testing::NodeApiTest {
protected:
    void SetUp() override { set_up(false); }
};

TEST_F(NodeRoutesWithoutMemory, MemoryRoutesNeedTheInstalledStateAfterTheKeyCheck) {
    const MintedKey key = mint("agent.early", {"brain:read", "node:health", "node:write", "node:read"});
    const std::string repair = "node_repair_required: canonical memory state is unavailable";
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"POST", "/v1/brain/read", R"({"memoryId":"memory.a"})"},
        {"GET", "/v1/brain/status", ""},
        {"GET", "/v1/node/health", ""},
        {"GET", "/v1/node/card?q=hello", ""},
        {"POST", "/v1/node/context", R"({"conversationRef":"c1","text":"hello"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const AgentReply reply = raw(c.method, c.path, "Bearer " + key.secret, c.body);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body["error"], repair);
        EXPECT_EQ(raw(c.method, c.path, "Bearer talix_node_wrong", c.body).status, 401) << "the key comes first";
    }
    EXPECT_EQ(node_agent_rate_limiter().windows().at(key.key_id).count, 5u) << "each was counted";
}

class NodeRoutesOnLan : public testing::NodeApiTest {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        add_private_lan();
        m_env.set("TALIX_CONTINUITY_BIND_HOST", listener::testing::LAN_IP);
        set_up_rest();
    }
    void set_up_rest() {
        // The listener fixture's set-up has run; the rest of the node set-up.
        sign_in(42);
        auto server = ensure_ondova_pairing_server();
        ASSERT_TRUE(server) << server.error();
        m_port = server->port;
        m_host = server->bind_host;
    }
};

TEST_F(NodeRoutesOnLan, EveryLoopbackOnlyRouteRefusesEveryRequestOffLoopback) {
    ASSERT_EQ(m_host, listener::testing::LAN_IP);
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"POST", "/v1/brain/read", R"({"memoryId":"memory.a"})"},
        {"POST", "/v1/brain/search", "not even JSON"},
        {"GET", "/v1/brain/status", ""},
        {"POST", "/v1/brain/contribute", R"({"claim":"c","provenance":"agent_inferred"})"},
        {"POST", "/v1/sessions/list", "{}"},
        {"POST", "/v1/journal", R"({"project":"p","entry":"e"})"},
        {"GET", "/v1/projects", ""},
        {"POST", "/v1/knowledge/import", R"({"path":"/x","mode":"add"})"},
        {"POST", "/v1/projects", R"({"name":"p"})"},
        {"POST", "/v1/sessions/search", std::string(9000, 'x')},
        {"POST", "/v1/sessions/read", R"({"id":"x"})"},
        {"GET", "/v1/sessions/sources", ""},
        {"POST", "/v1/sessions/sources", R"({"runtime":"claude","action":"attach"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const AgentReply reply = raw(c.method, c.path, std::nullopt, c.body);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body["error"], std::string(TRANSPORT_REPAIR));
    }
    // The catalog's refusal is cut to its code by the catalog vocabulary.
    for (const char* path : {"/v1/skills", "/v1/rules/list"}) {
        SCOPED_TRACE(path);
        const AgentReply reply = raw(path[4] == 's' ? "GET" : "POST", path, std::nullopt, "{}");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body["error"], "transport_repair_required");
    }
    EXPECT_EQ(raw("GET", "/v1/node/health", std::nullopt).status, 401) << "the node routes make no loopback check";
}

}  // namespace node_routes_test
}  // namespace talix::ondova::listener::node
