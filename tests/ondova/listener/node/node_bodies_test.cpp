// The node routes' request checks that run before any key or database work:
// the bearer header, the loopback test of the bound address, the strict
// body readers with their limits and exact texts, the card's q, and the
// per-key rate window driven by a hand-stepped clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_routes.h"

namespace talix::ondova::listener::node {
namespace node_bodies_test {

// `count` copies of a two-byte letter: characters and bytes differ.
std::string letters(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "\xC3\xA9";
    return out;
}

std::string quoted(const std::string& text) { return json::Value(text).dump(); }

// The error text of a failed read, or "ok".
template <class R>
std::string outcome(const R& result) {
    return result ? std::string("ok") : result.error();
}

TEST(NodeBearer, HeaderVariants) {
    const std::string key256(256, 'k');
    struct Case {
        const char* what;
        std::optional<std::string> header;
        std::string expected;  // the token, or the error
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::string(MISSING_BEARER)},
        {"no space", "Bearer", std::string(MISSING_BEARER)},
        {"tab instead of the space", "Bearer\ttalix_node_x", std::string(MISSING_BEARER)},
        {"capitals", "BEARER talix_node_x", "talix_node_x"},
        {"mixed case, padded key", "bEaReR   talix_node_x  ", "talix_node_x"},
        {"Basic scheme", "Basic dXNlcjpwYXNz", std::string(INVALID_BEARER)},
        {"Token scheme", "Token talix_node_x", std::string(INVALID_BEARER)},
        {"empty key", "Bearer    ", std::string(INVALID_BEARER)},
        {"256-byte key", "Bearer " + key256, key256},
        {"257-byte key", "Bearer " + key256 + "k", std::string(INVALID_BEARER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderMap headers;
        if (c.header) headers["authorization"] = *c.header;
        auto token = node_bearer(headers);
        EXPECT_EQ(token ? *token : token.error(), c.expected);
    }
}

TEST(BrainLoopback, OnlyLoopbackBindingsServe) {
    struct Case {
        const char* host;
        bool serves;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true},      {"::1", true},          {"10.213.0.1", false},
        {"0.0.0.0", false},  {"::ffff:127.0.0.1", false}, {"::", false},       {"localhost", false},
        {"", false},         {"128.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto checked = check_brain_loopback(c.host);
        EXPECT_EQ(outcome(checked), c.serves ? "ok" : std::string(TRANSPORT_REPAIR));
    }
}

TEST(BrainBodies, ReadAndSearchBodiesAreStrict) {
    const std::string read_shape = R"(invalid_brain_request: body must be {"memoryId": string})";
    const std::string search_shape = R"(invalid_brain_request: body must be {"query": string, "limit": number})";
    const std::string bad_id = "invalid_brain_request: brain read requires a memory id of 1-200 printable characters";
    const std::string bad_query = "invalid_brain_request: brain search query must be 1-300 printable characters";
    const std::string too_big = "invalid_brain_request: request body exceeds 8 KiB";
    // A body of exactly `size` bytes whose id is padded with blanks.
    const auto padded_read = [](std::size_t size) {
        const std::string head = R"({"memoryId":"memory.a)";
        return head + std::string(size - head.size() - 2, ' ') + "\"}";
    };
    struct Case {
        const char* what;
        std::string body;
        std::string expected;  // the id, or the error
    };
    const Case reads[] = {
        {"object", R"({"memoryId":"  memory.a  "})", "memory.a"},
        {"array of one", R"(["memory.a"])", "memory.a"},
        {"8192 bytes", padded_read(8192), "memory.a"},
        {"8193 bytes", padded_read(8193), too_big},
        {"empty body", "", read_shape},
        {"not JSON", "{memoryId:", "invalid_json: request body is not valid JSON"},
        {"repeated member", R"({"memoryId":"memory.a","memoryId":"memory.b"})", read_shape},
        {"unknown member", R"({"memoryId":"memory.a","extra":1})", read_shape},
        {"number id", R"({"memoryId":5})", read_shape},
        {"array of two", R"(["memory.a","memory.b"])", read_shape},
        {"string body", R"("memory.a")", read_shape},
        {"200 characters", R"({"memoryId":)" + quoted(letters(200)) + "}", letters(200)},
        {"201 characters", R"({"memoryId":)" + quoted(letters(201)) + "}", bad_id},
        {"blank", R"({"memoryId":"   "})", bad_id},
        {"tab inside", R"({"memoryId":"memory\ta"})", bad_id},
        {"U+0085 inside", R"({"memoryId":"memory\u0085a"})", bad_id},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.what);
        auto id = read_brain_read_body(c.body);
        EXPECT_EQ(id ? *id : id.error(), c.expected);
    }

    struct SearchCase {
        const char* what;
        std::string body;
        std::string expected;  // "query|limit", or the error
    };
    const SearchCase searches[] = {
        {"no limit", R"({"query":" alpha "})", "alpha|8"},
        {"null limit", R"({"query":"alpha","limit":null})", "alpha|8"},
        {"limit 0", R"({"query":"alpha","limit":0})", "alpha|0"},
        {"limit 100 (clamped by memory)", R"({"query":"alpha","limit":100})", "alpha|100"},
        {"array of one", R"(["alpha"])", "alpha|8"},
        {"array of two", R"(["alpha",3])", "alpha|3"},
        {"array of three", R"(["alpha",3,4])", search_shape},
        {"negative limit", R"({"query":"alpha","limit":-1})", search_shape},
        {"fractional limit", R"({"query":"alpha","limit":2.5})", search_shape},
        {"text limit", R"({"query":"alpha","limit":"3"})", search_shape},
        {"missing query", R"({"limit":3})", search_shape},
        {"repeated query", R"({"query":"a","query":"b"})", search_shape},
        {"301 characters", R"({"query":)" + quoted(std::string(301, 'q')) + "}", bad_query},
        {"line break", R"({"query":"alpha\nbeta"})", bad_query},
    };
    for (const SearchCase& c : searches) {
        SCOPED_TRACE(c.what);
        auto body = read_brain_search_body(c.body);
        EXPECT_EQ(body ? body->query + "|" + std::to_string(body->limit) : body.error(), c.expected);
    }
}

TEST(BrainBodies, ContributionsAreCheckedAndTheirTextsFixed) {
    const std::string shape =
        R"(invalid_brain_request: body must be {"claim": string, "provenance": string, "quote": string})";
    const std::string bad_claim = "invalid_brain_request: brain contribute claim has invalid length or characters";
    const std::string bad_quote = "invalid_brain_request: brain contribute quote has invalid length or characters";
    const std::string bad_provenance =
        "invalid_brain_request: brain contribute provenance must be owner_stated or agent_inferred";
    const std::string needs_quote = "invalid_brain_request: owner_stated contribute requires a quote";
    const auto body = [](const std::string& claim, const std::string& provenance, const std::string& rest = "") {
        return R"({"claim":)" + quoted(claim) + R"(,"provenance":)" + quoted(provenance) + rest + "}";
    };
    struct Case {
        const char* what;
        std::string body;
        std::string expected;  // "claim|quote|inferred|sensitive", or the error
    };
    const Case cases[] = {
        {"agent inferred, no quote", body("The sky", "agent_inferred"), "The sky||1|0"},
        {"owner stated with quote", body(" The sky ", " owner_stated ", R"(,"quote":" it is blue ")"),
         "The sky|it is blue|0|0"},
        {"null quote is no quote", body("The sky", "agent_inferred", R"(,"quote":null)"), "The sky||1|0"},
        {"sensitive", body("The sky", "agent_inferred", R"(,"sensitive":true)"), "The sky||1|1"},
        {"array of two", R"(["The sky","agent_inferred"])", "The sky||1|0"},
        {"array of four", R"(["The sky","owner_stated","quoted!!",true])", "The sky|quoted!!|0|1"},
        {"array of one", R"(["The sky"])", shape},
        {"array of five", R"(["The sky","agent_inferred",null,false,1])", shape},
        {"null sensitive", body("The sky", "agent_inferred", R"(,"sensitive":null)"), shape},
        {"text sensitive", body("The sky", "agent_inferred", R"(,"sensitive":"yes")"), shape},
        {"unknown member", body("The sky", "agent_inferred", R"(,"tags":[])"), shape},
        {"empty body", "", shape},
        {"claim of 4000", body(std::string(4000, 'c'), "agent_inferred"), std::string(4000, 'c') + "||1|0"},
        {"claim of 4001", body(std::string(4001, 'c'), "agent_inferred"), bad_claim},
        {"claim with a line break", body("The\nsky", "agent_inferred"), bad_claim},
        {"quote of 7", body("The sky", "owner_stated", R"(,"quote":"seven!!")"), bad_quote},
        {"quote of 8", body("The sky", "owner_stated", R"(,"quote":"eight!!!")"), "The sky|eight!!!|0|0"},
        {"owner stated without quote", body("The sky", "owner_stated"), needs_quote},
        {"owner stated, blank quote", body("The sky", "owner_stated", R"(,"quote":"   ")"), needs_quote},
        {"provenance in capitals", body("The sky", "Owner_Stated", R"(,"quote":"long enough")"), bad_provenance},
        {"65537 bytes", body(std::string(65537, 'c'), "agent_inferred"),
         "invalid_brain_request: request body exceeds 64 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_brain_contribute_body(c.body);
        EXPECT_EQ(read ? read->claim + "|" + read->quote + "|" + (read->agent_inferred ? "1" : "0") + "|" +
                             (read->sensitive ? "1" : "0")
                       : read.error(),
                  c.expected);
    }
    // Exactly 64 KiB passes the size check and fails only on the claim.
    const std::string head = R"({"provenance":"agent_inferred","claim":")";
    const std::string exact = head + std::string(65536 - head.size() - 2, 'c') + "\"}";
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_EQ(outcome(read_brain_contribute_body(exact)), bad_claim);
}

TEST(NodeReference, BoundsTrimmingAndControlCharacters) {
    struct Case {
        const char* what;
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"160 characters", letters(160), letters(160)},
        {"161 characters", letters(161), "invalid_node_context: conversationRef is invalid"},
        {"padded", "  conv-1 \t", "conv-1"},
        {"blank", " \t ", "invalid_node_context: conversationRef is invalid"},
        {"U+0085 inside", "conv\xC2\x85" "1", "invalid_node_context: conversationRef is invalid"},
        {"DEL inside", "conv\x7f" "1", "invalid_node_context: conversationRef is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = validate_node_reference("conversationRef", c.value, 160);
        EXPECT_EQ(checked ? *checked : checked.error(), c.expected);
    }
}

TEST(NodeContextBody, MessagesRolesReferencesAndLimits) {
    const std::string contract = "invalid_node_context: body does not match the Node context contract";
    const std::string count = "invalid_node_context: provide 1 to 32 messages";
    const std::string each = "invalid_node_context: each message must be 1 to 1200 characters";
    const std::string total = "invalid_node_context: message content exceeds 16000 characters";
    // A body with `n` messages of `chars` characters each, and maybe a text.
    const auto messages = [](std::size_t n, std::size_t chars, bool text = false) {
        json::Value body = {{"conversationRef", "c1"}, {"messages", json::Value::array()}};
        for (std::size_t i = 0; i < n; ++i) body["messages"].push_back(std::string(chars, 'm'));
        if (text) body["text"] = "last";
        return body.dump();
    };
    struct Case {
        const char* what;
        std::string body;
        std::string expected;  // the message count, or the error
    };
    const Case cases[] = {
        {"one text", R"({"conversationRef":"c1","text":"hello"})", "1"},
        {"array form", R"(["c1",["a",{"text":"b"}],"c","p1"])", "3"},
        {"no messages", R"({"conversationRef":"c1","messages":[]})", count},
        {"32 messages", messages(32, 5), "32"},
        {"32 messages and a text", messages(32, 5, true), count},
        {"message of 1200", messages(1, 1200), "1"},
        {"message of 1201", messages(1, 1201), each},
        {"three spaces", R"({"conversationRef":"c1","text":"   "})", each},
        {"total 16001", [] {
             json::Value body = {{"conversationRef", "c1"}, {"messages", json::Value::array()}};
             for (int i = 0; i < 13; ++i) body["messages"].push_back(std::string(1200, 'm'));
             body["messages"].push_back(std::string(401, 'm'));
             return body.dump();
         }(), total},
        {"total 16000 exactly", [] {
             json::Value body = {{"conversationRef", "c1"}, {"messages", json::Value::array()}};
             for (int i = 0; i < 13; ++i) body["messages"].push_back(std::string(1200, 'm'));
             body["messages"].push_back(std::string(400, 'm'));
             return body.dump();
         }(), "14"},
        {"role padded and capitalised", R"({"conversationRef":"c1","messages":[{"text":"a","role":" Assistant "}]})",
         "1"},
        {"role system", R"({"conversationRef":"c1","messages":[{"text":"a","role":"system"}]})",
         "invalid_node_context: message role is invalid"},
        {"extra member", R"({"conversationRef":"c1","messages":[{"text":"a","timestamp":1}]})", contract},
        {"number message", R"({"conversationRef":"c1","messages":[5]})", contract},
        {"missing conversationRef", R"({"text":"a"})", contract},
        {"unknown member", R"({"conversationRef":"c1","text":"a","agent":"x"})", contract},
        {"repeated member", R"({"conversationRef":"c1","text":"a","text":"b"})", contract},
        {"contribute prefix", R"({"conversationRef":" paired-brain-contribute:abc ","text":"a"})",
         "invalid_node_context: conversationRef is invalid"},
        {"U+0085 in a ref", R"({"conversationRef":"c\u00851","text":"a"})",
         "invalid_node_context: conversationRef is invalid"},
        {"projectId of 121", R"({"conversationRef":"c1","text":"a","projectId":")" + std::string(121, 'p') + "\"}",
         "invalid_node_context: projectId is invalid"},
        {"blank messageRef", R"({"conversationRef":"c1","messages":[{"text":"a","messageRef":"  "}]})",
         "invalid_node_context: messageRef is invalid"},
        {"64 KiB + 1", std::string(65537, ' '), "invalid_node_context: request body exceeds 64 KiB"},
        {"not JSON", "{", "invalid_json: request body is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_node_context_body(c.body);
        EXPECT_EQ(read ? std::to_string(read->messages.size()) : read.error(), c.expected);
    }
    auto read = read_node_context_body(
        R"({"conversationRef":" c1 ","projectId":" p1 ","messages":[" keep  as sent ",{"text":"b","messageRef":" m-2 "}],"text":"t"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->conversation_ref, "c1");
    EXPECT_EQ(read->project_id, "p1");
    ASSERT_EQ(read->messages.size(), 3u);
    EXPECT_EQ(read->messages[0].text, " keep  as sent ");
    EXPECT_FALSE(read->messages[0].message_ref);
    EXPECT_EQ(read->messages[1].message_ref, "m-2");
    EXPECT_EQ(read->messages[2].text, "t");
}

TEST(NodeContextIds, DerivedReferencesAreStable) {
    const std::string first = derived_node_message_ref("c1", 0, "hello");
    EXPECT_EQ(first, derived_node_message_ref("c1", 0, "hello"));
    EXPECT_TRUE(first.starts_with("external-message-"));
    EXPECT_EQ(first.size(), 17u + 24u);
    EXPECT_NE(first, derived_node_message_ref("c1", 1, "hello")) << "the position is part of it";
    const std::string id = node_tier2_message_id("vault.agent.key.x", "c1", first);
    EXPECT_TRUE(id.starts_with("external-activity-"));
    EXPECT_EQ(id.size(), 18u + 24u);
    EXPECT_NE(id, node_tier2_message_id("vault.agent.key.y", "c1", first)) << "each key has its own ids";
}

TEST(NodeCardQuery, CheckedBeforeAnythingElse) {
    struct Case {
        const char* what;
        std::optional<std::string> q;
        std::string expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, "invalid_node_query: q is required"},
        {"blank", "   ", "invalid_node_query: q must be a message up to 1200 characters"},
        {"1200 two-byte characters", letters(1200), letters(1200)},
        {"1201 characters", letters(1201), "invalid_node_query: q must be a message up to 1200 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueryMap query;
        if (c.q) query["q"] = *c.q;
        auto read = read_node_card_query(query);
        EXPECT_EQ(read ? *read : read.error(), c.expected);
    }
}

TEST(NodeRateLimiter, FixedWindowsPerKey) {
    std::uint64_t now = 1'000'000;
    NodeAgentRateLimiter limiter([&now] { return now; });
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.admit("key.a")) << "request " << i + 1;
    EXPECT_EQ(outcome(limiter.admit("key.a")), std::string(RATE_LIMITED)) << "the 61st in the window";
    EXPECT_EQ(limiter.windows().at("key.a").count, 60u) << "a refused request is not counted";
    EXPECT_TRUE(limiter.admit("key.b")) << "another key has its own window";

    now += 59;
    EXPECT_FALSE(limiter.admit("key.a"));
    now += 1;  // 60 seconds after the window began
    EXPECT_TRUE(limiter.admit("key.a"));
    EXPECT_EQ(limiter.windows().at("key.a").window_start, now);
    EXPECT_EQ(limiter.windows().at("key.a").count, 1u);
    EXPECT_FALSE(limiter.windows().contains("key.b")) << "lapsed windows of any key are pruned";

    // A clock that steps back keeps the window open and counting.
    now -= 3600;
    EXPECT_TRUE(limiter.admit("key.a"));
    EXPECT_EQ(limiter.windows().at("key.a").count, 2u);

    // A poisoned limiter refuses with its own text.
    {
        auto guard = limiter.mutex().lock("poisoned");
        ASSERT_TRUE(guard);
        guard->poison();
    }
    EXPECT_EQ(outcome(limiter.admit("key.a")), std::string(LIMITER_UNAVAILABLE));
}

}  // namespace node_bodies_test
}  // namespace talix::ondova::listener::node
