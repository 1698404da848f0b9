// Canonical text, content hashes and stable identifiers: the worked
// vectors, byte order of keys, number spellings and escapes, the 22 members
// of a record's hash, and Python's json and hashlib as an independent oracle.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/canonical.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::memory::ledger {
namespace canonical_test {

constexpr std::string_view RECORD_TEXT =
    R"({"memoryId":"memory.fact.0001","kind":"fact","title":"Prefers tea","markdown":"Drinks tea\nwith milk",)"
    R"("data":{"key":"drink","nested":{"a":[true,null],"b":1}},"fieldClassification":"standard",)"
    R"("tags":["drinks","morning"],"links":[],"projectId":null,"threadId":null,)"
    R"("provenance":{"sourceKind":"talix_desktop_operator","sourceId":null,"originAgentId":"ruvek",)"
    R"("originDeviceId":"device.desk","capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[]},)"
    R"("confidence":0.5,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":1,)"
    R"("tombstone":false,"hlc":{"wallTime":"2024-05-01T10:00:00Z","counter":1,"nodeId":"device.desk"},)"
    R"("originDeviceId":"device.desk","eventId":"event.memory.0001","contentHash":"",)"
    R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";

types::MemoryRecord sample() {
    auto record = dispatcher::read_text<types::MemoryRecord>(RECORD_TEXT);
    EXPECT_TRUE(record) << record.error();
    return record.value_or(types::MemoryRecord{});
}

std::string text_of(const json::Value& value) {
    auto text = canonical_text(canonical_value(value));
    EXPECT_TRUE(text) << text.error();
    return text.value_or("<error>");
}

std::string hash_of(const json::Value& value) {
    auto hash = hash_json(value);
    EXPECT_TRUE(hash) << hash.error();
    return hash.value_or("<error>");
}

TEST(CanonicalJson, WorkedVectors) {
    const json::Value value = {{"b", {2, 1.0, true}}, {"a", {{"d", nullptr}, {"c", "x"}}}};
    EXPECT_EQ(text_of(value), R"({"a":{"c":"x","d":null},"b":[2,1.0,true]})");
    EXPECT_EQ(hash_of(value), "50a551f38694983592d6bb3817a4450f214cf9921d84f214b3b2511fda2cb058");
    EXPECT_EQ(text_of(json::Value::object()), "{}");
    EXPECT_EQ(hash_of(json::Value::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(stable_id("memory-receipt", {"a", "b"}), "memory-receipt.3987b269d61d50892f4f0c88");
}

TEST(CanonicalJson, KeysSortByBytesAtEveryDepthAndArraysKeepTheirOrder) {
    const json::Value value = json::Value::parse(
        R"({"\u00e9":1,"z":2,"ab":3,"a":4,"B":5,"list":[{"y":1,"x":[{"q":1,"p":2}]},3,1]})");
    EXPECT_EQ(text_of(value), "{\"B\":5,\"a\":4,\"ab\":3,\"list\":[{\"x\":[{\"p\":2,\"q\":1}],\"y\":1},3,1],"
                              "\"z\":2,\"\xc3\xa9\":1}");
}

TEST(CanonicalJson, NumbersAndStringsHaveOneSpelling) {
    struct Case {
        json::Value value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1, "1"},
        {1.0, "1.0"},
        {-7, "-7"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {0.0, "0.0"},
        {0.9, "0.9"},
        {100.0, "100.0"},
        {0.00001, "0.00001"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345e20, "1.2345e20"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-9, "-2.5e-9"},
        {std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xe2\x80\xa8"),
         "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xe2\x80\xa8\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(c.value), c.text);
    }
    EXPECT_NE(hash_of(1), hash_of(1.0));
    // A string that is not UTF-8 has no canonical text.
    EXPECT_FALSE(hash_json(json::Value(std::string("\xff"))));
}

TEST(CanonicalJson, StableIdsSeparateTheirParts) {
    EXPECT_NE(stable_id("memory-conflict", {"ab", "c"}), stable_id("memory-conflict", {"a", "bc"}));
    EXPECT_NE(stable_id("memory-conflict", {"", "a"}), stable_id("memory-conflict", {"a"}));
    EXPECT_EQ(stable_id("memory-conflict", {"a", "b", "c", "d"}).size(), 40u);
    EXPECT_EQ(stable_id("memory-receipt", {"a", "b", "c", "d", "e", "f"}).size(), 39u);
    // The zero byte stands before every part, the first included.
    const std::string input = std::string("memory-receipt") + '\0' + "a" + '\0' + "b";
    EXPECT_EQ(stable_id("memory-receipt", {"a", "b"}), "memory-receipt." + crypto::sha256_hex(input).substr(0, 24));
}

TEST(RecordHash, HashesTheTwentyTwoOtherMembers) {
    types::MemoryRecord record = sample();
    auto text = canonical_text(types::content_hash_value(record));
    ASSERT_TRUE(text) << text.error();
    auto parsed = json::Value::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [key, _] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"assertionState", "confidence", "correctionOf", "createdAt", "data",
                                              "eventId", "fieldClassification", "freshUntil", "hlc", "kind", "links",
                                              "markdown", "memoryId", "originDeviceId", "projectId", "provenance",
                                              "revision", "tags", "threadId", "title", "tombstone", "updatedAt"}));
    EXPECT_NE(text->find("\"projectId\":null"), std::string::npos);
    EXPECT_NE(text->find(R"("provenance":{"capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[],)"
                         R"("originAgentId":"ruvek","originDeviceId":"device.desk","sourceId":null,)"
                         R"("sourceKind":"talix_desktop_operator"})"),
              std::string::npos);
    record.confidence = 1;
    EXPECT_NE(canonical_text(types::content_hash_value(record))->find("\"confidence\":1.0,"), std::string::npos);
    record.confidence = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(canonical_text(types::content_hash_value(record))->find("\"confidence\":null,"), std::string::npos);
}

TEST(RecordHash, EveryMemberButTheHashItselfChangesTheHash) {
    const types::MemoryRecord base = sample();
    const std::string base_hash = record_hash(base).value();
    using Change = std::pair<std::string, std::function<void(types::MemoryRecord&)>>;
    const std::vector<Change> changes = {
        {"revision", [](auto& r) { r.revision = 2; }},
        {"tombstone", [](auto& r) { r.tombstone = true; }},
        {"updatedAt", [](auto& r) { r.updated_at = "2024-05-01T10:00:01Z"; }},
        {"hlc.counter", [](auto& r) { r.hlc.counter = 2; }},
        {"hlc.nodeId", [](auto& r) { r.hlc.node_id = "device.other"; }},
        {"eventId", [](auto& r) { r.event_id = "event.memory.0002"; }},
        {"projectId", [](auto& r) { r.project_id = "project.home"; }},
        {"provenance.evidenceRefs", [](auto& r) { r.provenance.evidence_refs = {"evidence.1"}; }},
        {"fieldClassification", [](auto& r) { r.field_classification = types::MemoryFieldClassification::sensitive; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        types::MemoryRecord changed = base;
        change(changed);
        EXPECT_NE(record_hash(changed).value(), base_hash);
    }
    types::MemoryRecord rehashed = base;
    rehashed.content_hash = base_hash;
    EXPECT_EQ(record_hash(rehashed).value(), base_hash);
}

TEST(CanonicalJson, PythonJsonAndHashlibAgree) {
    std::vector<json::Value> values = {
        json::Value::parse(R"({"b":[2,1.0,true],"a":{"d":null,"c":"x"}})"),
        json::Value::parse(R"({"\u00e9t\u00e9":"\u2028","Z":[{"y":"\u0000\u001f\"\\/"}],"z":-12,"":0.25})"),
        json::Value::parse(R"([[],{},"",0,-0.5,123456789012345678])"),
        types::content_hash_value(sample()),
    };
    std::ostringstream lines;
    for (const auto& value : values) lines << value.dump(-1, ' ', false) << "\n";
    auto oracle = talix::test::run_command({"python3", talix::test::in_source_tree(TALIX_MEMORY_LEDGER_ORACLE)},
                                           std::chrono::seconds(60), std::nullopt, lines.str());
    ASSERT_TRUE(oracle) << oracle.error();
    ASSERT_EQ(oracle->exit_code, 0) << oracle->output;
    std::istringstream expected(oracle->output);
    for (const auto& value : values) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        SCOPED_TRACE(line);
        EXPECT_EQ(hash_of(value), line);
    }
    EXPECT_EQ(record_hash(sample()).value(), hash_of(types::content_hash_value(sample())));
}

}  // namespace canonical_test
}  // namespace talix::memory::ledger
