// Decoding the earlier android-sync payload: one table of bad inputs with
// their exact error texts across the payload and every entry record, the
// accepted forms (keyed, positional, lenient receipts), and the command
// argument path.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "ondova/sync/payload.h"

namespace talix::ondova {
namespace payload_test {

using identity::OndovaSyncImportPayload;

json::Value parse(std::string_view text) {
    auto parsed = json::parse_strict(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : json::Value();
}

Result<OndovaSyncImportPayload> decode(std::string_view text) {
    return identity::decode_ondova_sync_payload(parse(text));
}

std::string nulls(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += i ? ",null" : "null";
    return out + "]";
}

TEST(SyncPayloadDecodeTest, BadInputsFailWithTheExactErrorText) {
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        // The payload itself.
        {"null", "invalid type: null, expected struct OndovaSyncImportPayload"},
        {"true", "invalid type: boolean `true`, expected struct OndovaSyncImportPayload"},
        {"12", "invalid type: integer `12`, expected struct OndovaSyncImportPayload"},
        {"\"x\"", "invalid type: string \"x\", expected struct OndovaSyncImportPayload"},
        {R"({"messages":{}})", "invalid type: map, expected a sequence"},
        {R"({"projects":"p\"q\\r\n"})", R"(invalid type: string "p\"q\\r\n", expected a sequence)"},
        {R"({"domains":5})", "invalid type: integer `5`, expected a sequence"},
        {R"({"cursors":true})", "invalid type: boolean `true`, expected a sequence"},
        {R"({"device":"phone"})", "invalid type: string \"phone\", expected struct OndovaDeviceInput"},
        {R"({"talixNodeMemory":3})", "invalid type: integer `3`, expected struct OndovaTalixNodeMemoryInput"},
        {R"({"talixNodeMemory":[]})", "invalid length 0, expected struct OndovaTalixNodeMemoryInput with 5 elements"},
        {R"({"syncMode":1})", "invalid type: integer `1`, expected a string"},
        {R"({"status":[]})", "invalid type: sequence, expected a string"},
        {R"({"conversationCount":3.0})", "invalid type: floating point `3.0`, expected i64"},
        {R"({"conversationCount":1e3})", "invalid type: floating point `1000.0`, expected i64"},
        {R"({"conversationCount":0.25})", "invalid type: floating point `0.25`, expected i64"},
        {R"({"conversationCount":"3"})", "invalid type: string \"3\", expected i64"},
        {R"({"conversationCount":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"conversationCount":123456789012345678901234})",
         "invalid value: integer `123456789012345678901234`, expected i64"},
        {R"({"conversationCount":1e16})", "invalid type: floating point `10000000000000000.0`, expected i64"},
        {R"({"conversationCount":1e-7})", "invalid type: floating point `0.0000001`, expected i64"},
        {R"({"conversationCount":-0.0})", "invalid type: floating point `-0.0`, expected i64"},
        {R"({"conversationCount":-123456789012345678901234})",
         "invalid type: integer `-123456789012345678901234`, expected i64"},
        {R"({"syncMode":123456789012345678901234})", "invalid type: integer `123456789012345678901234`, expected a string"},
        {R"({"syncMode":2.5})", "invalid type: floating point `2.5`, expected a string"},
        {R"({"syncMode":1,"agents":{}})", "invalid type: map, expected a sequence"},
        {R"({"talixNodeMemory":1,"syncMode":2})", "invalid type: integer `2`, expected a string"},
        {"{\"projects\":\"a\\u0001b\\u007f\"}", "invalid type: string \"a\\u{1}b\\u{7f}\", expected a sequence"},
        // Positional payloads.
        {nulls(12), "invalid length 12, expected struct OndovaSyncImportPayload with 13 elements"},
        {nulls(7), "invalid length 8, expected struct OndovaSyncImportPayload with 13 elements"},
        {nulls(5), "invalid length 5, expected struct OndovaSyncImportPayload with 13 elements"},
        {nulls(14), "invalid length 14, expected fewer elements in array"},
        // Device entries.
        {R"({"device":{"id":42}})", "invalid type: integer `42`, expected a string"},
        {R"({"device":{"status":true}})", "invalid type: boolean `true`, expected a string"},
        {R"({"device":["a","b",null,null,"c"]})", "invalid length 5, expected struct OndovaDeviceInput with 6 elements"},
        {R"({"device":["a","b",null,null,"c",{},1]})", "invalid length 7, expected fewer elements in array"},
        // Agent entries.
        {R"({"agents":[{}]})", "missing field `name`"},
        {R"({"agents":[{"name":null}]})", "invalid type: null, expected a string"},
        {R"({"agents":[{"slug":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"agents":[{"contextMd":1,"slug":2}]})", "invalid type: integer `1`, expected a string"},
        {R"({"agents":[{"name":"a","receipts":{}}]})", "invalid type: map, expected a sequence"},
        {R"({"agents":[{"name":"a"},null]})", "invalid type: null, expected struct OndovaImportedAgentInput"},
        {R"({"agents":[["n"]]})", "invalid length 1, expected struct OndovaImportedAgentInput with 11 elements"},
        {R"({"agents":[[null,null,"n",null,null,null,null,null,null,null,null,null]]})",
         "invalid length 12, expected fewer elements in array"},
        // Domains.
        {R"({"domains":[{"id":"a","label":"b","direction":"c","status":"d"}]})", "missing field `description`"},
        {R"({"domains":[{"id":"a","direction":"c","description":"e"}]})", "missing field `label`"},
        {R"({"domains":[{"id":"a","label":"b","direction":"c","status":null,"description":"e"}]})",
         "invalid type: null, expected a string"},
        {R"({"domains":[["a","b","c","d"]]})", "invalid length 4, expected struct OndovaSyncDomain with 5 elements"},
        {R"({"domains":[["a","b","c","d","e","f"]]})", "invalid length 6, expected fewer elements in array"},
        {R"({"domains":[null]})", "invalid type: null, expected struct OndovaSyncDomain"},
        // Cursors.
        {R"({"cursors":[{"domain_id":"x","DomainId":"y"}]})", "missing field `domainId`"},
        {R"({"cursors":[{"domainId":"x","cursor":42}]})", "invalid type: integer `42`, expected a string"},
        {R"({"cursors":[{"domainId":"x","itemCount":"3"}]})", "invalid type: string \"3\", expected i64"},
        {R"({"cursors":[{"domainId":"x","itemCount":3.0}]})", "invalid type: floating point `3.0`, expected i64"},
        {R"({"cursors":[{"domainId":"x","itemCount":9223372036854775808}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"cursors":[{"domainId":"x","cursor":7,"itemCount":"x"}]})", "invalid type: integer `7`, expected a string"},
        {R"({"cursors":[["x",null,null]]})", "invalid length 3, expected struct OndovaSyncCursorInput with 4 elements"},
        {R"({"cursors":[["x",null,null,null,null]]})", "invalid length 5, expected fewer elements in array"},
        {R"({"cursors":[null]})", "invalid type: null, expected struct OndovaSyncCursorInput"},
        // Node memory and its entries.
        {R"({"talixNodeMemory":{"events":{}}})", "invalid type: map, expected a sequence"},
        {R"({"talixNodeMemory":{"nodes":[null]}})", "invalid type: null, expected struct OndovaTalixNodeNodeInput"},
        {R"({"talixNodeMemory":{"nodes":[{}]}})", "missing field `label`"},
        {R"({"talixNodeMemory":{"nodes":[{"label":null}]}})", "invalid type: null, expected a string"},
        {R"({"talixNodeMemory":{"nodes":[["id","label"]]}})",
         "invalid length 2, expected struct OndovaTalixNodeNodeInput with 4 elements"},
        {R"({"talixNodeMemory":{"nodes":[["id","label",null,null,null]]}})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"talixNodeMemory":{"events":[[null,null,null,null,null,null,null]]}})",
         "invalid length 7, expected fewer elements in array"},
        {R"({"talixNodeMemory":{"edges":[null]}})", "invalid type: null, expected struct OndovaTalixNodeEdgeInput"},
        {R"({"talixNodeMemory":{"edges":[{"source":"a","target":"b"}]}})", "missing field `sourceId`"},
        {R"({"talixNodeMemory":{"edges":[{"sourceId":"a"}]}})", "missing field `targetId`"},
        {R"({"talixNodeMemory":{"edges":[{"id":1}]}})", "invalid type: integer `1`, expected a string"},
        {R"({"talixNodeMemory":{"edges":[["e","a","b","r",null,null]]}})",
         "invalid length 6, expected fewer elements in array"},
        {R"({"talixNodeMemory":{"edges":[["e","a","b","r"]]}})",
         "invalid length 4, expected struct OndovaTalixNodeEdgeInput with 5 elements"},
        {R"({"talixNodeMemory":{"events":["x"]}})", "invalid type: string \"x\", expected struct OndovaTalixNodeEventInput"},
        {R"({"talixNodeMemory":{"events":[[null,null,null,null,null]]}})",
         "invalid length 5, expected struct OndovaTalixNodeEventInput with 6 elements"},
        {R"({"talixNodeMemory":{"events":[{"title":false}]}})", "invalid type: boolean `false`, expected a string"},
        {R"({"talixNodeMemory":[null,null,null,null,null,null]})", "invalid length 6, expected fewer elements in array"},
        {R"({"talixNodeMemory":{"nodes":[{"label":"a"},{"label":1},{"label":2}]}})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = decode(c.json);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(SyncPayloadDecodeTest, AbsentNullAndUnknownKeysGiveNone) {
    const char* empty_forms[] = {"{}", R"({"devices":1,"Device":{},"deviceName":"x","device":null})",
                                 "[null,null,null,null,null,null,null,null,null,null,null,null,null]",
                                 R"({"receipts":null,"agents":null,"conversationCount":null})"};
    for (const char* text : empty_forms) {
        SCOPED_TRACE(text);
        const auto decoded = decode(text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, OndovaSyncImportPayload{});
    }
}

TEST(SyncPayloadDecodeTest, ReceiptsTakeAnySingleValueAsAList) {
    struct Case {
        const char* json;
        std::optional<json::Value> expected;
    };
    const Case cases[] = {
        {R"({"receipts":{"a":1}})", json::Value::array({json::Value{{"a", 1}}})},
        {R"({"receipts":"r"})", json::Value::array({"r"})},
        {R"({"receipts":7})", json::Value::array({7})},
        {R"({"receipts":true})", json::Value::array({true})},
        {R"({"receipts":[null,3]})", json::Value::array({nullptr, 3})},
        {R"({"receipts":[]})", json::Value::array()},
        {R"({"receipts":null})", std::nullopt},
        {R"([null,null,null,null,null,null,null,"r",null,null,null,null,null])", json::Value::array({"r"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = decode(c.json);
        ASSERT_TRUE(decoded) << decoded.error();
        if (!c.expected) {
            EXPECT_FALSE(decoded->receipts.values);
            continue;
        }
        ASSERT_TRUE(decoded->receipts.values);
        EXPECT_EQ(json::Value(*decoded->receipts.values), *c.expected);
    }
}

TEST(SyncPayloadDecodeTest, KeyedAndPositionalEntriesDecodeAlike) {
    const auto keyed = decode(R"({
        "device":{"id":null,"label":"","platform":"android","metadata":false},
        "domains":[{"id":"a","label":"b","direction":"c","status":"d","description":"e","extra":[1]}],
        "cursors":[{"domainId":"x","cursor":"42","itemCount":-1,"metadata":"m"}],
        "agents":[{"name":"n","receipts":[null,1,{}]}],
        "talixNodeMemory":{"summaryMd":"s","events":[],"nodes":[{"label":"l","updatedAt":1}],
                           "edges":[{"sourceId":"a","targetId":"b"}]},
        "messages":[null,1,"m"],"bridgeBaseUrl":"  u  ","syncMode":"","conversationCount":-5})");
    ASSERT_TRUE(keyed) << keyed.error();
    const auto positional = decode(R"([
        [null,"","android",null,null,false],
        [["a","b","c","d","e"]],
        [["x","42",-1,"m"]],
        [[null,null,"n",null,null,null,null,null,null,[null,1,{}],null]],
        ["s",null,[],[[null,"l",null,null]],[[null,"a","b",null,null]]],
        [null,1,"m"],null,null,"  u  ","",null,null,-5])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*keyed, *positional);
    EXPECT_FALSE(keyed->device->id);
    EXPECT_EQ(keyed->device->label, "");
    EXPECT_EQ(keyed->device->metadata, json::Value(false));
    EXPECT_EQ(keyed->cursors->front().cursor, "42");
    EXPECT_EQ(keyed->cursors->front().item_count, -1);
    EXPECT_EQ(keyed->agents->front().receipts->size(), 3u);
    EXPECT_TRUE(keyed->talix_node_memory->events->empty());
    EXPECT_FALSE(keyed->talix_node_memory->detailed);
    EXPECT_EQ(keyed->bridge_base_url, "  u  ");
    EXPECT_EQ(keyed->sync_mode, "");
    EXPECT_EQ(keyed->conversation_count, -5);
}

TEST(SyncPayloadDecodeTest, TheCommandArgumentIsReadWithTheBridgesErrorTexts) {
    constexpr std::string_view COMMAND = "import_ondova_sync_payload";
    struct Case {
        dispatcher::Arguments arguments;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {parse(R"({"payload":{"syncMode":"x"}})"), std::nullopt},
        {parse(R"({"other":{}})"),
         "invalid args `payload` for command `import_ondova_sync_payload`: command import_ondova_sync_payload missing "
         "required key payload"},
        {parse("[1]"),
         "invalid args `payload` for command `import_ondova_sync_payload`: command import_ondova_sync_payload missing "
         "required key payload"},
        {parse(R"({"payload":null})"),
         "invalid args `payload` for command `import_ondova_sync_payload`: invalid type: null, expected struct "
         "OndovaSyncImportPayload"},
        {parse(R"({"payload":{"agents":[{}]}})"),
         "invalid args `payload` for command `import_ondova_sync_payload`: missing field `name`"},
        {dispatcher::RawBody{{1, 2}},
         "invalid args `payload` for command `import_ondova_sync_payload`: command import_ondova_sync_payload expected "
         "a value for key payload but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("accepted"));
        const auto read = OndovaSyncImportPayload::from_command(COMMAND, "payload", c.arguments);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->sync_mode, "x");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), *c.error);
    }
}

}  // namespace payload_test
}  // namespace talix::ondova
