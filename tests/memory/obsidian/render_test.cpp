// Obsidian markdown of memory records: the whole document byte for byte,
// the asset block and footer rules, and the refusals.
#include <gtest/gtest.h>

#include <functional>

#include "dispatcher/record_codec.h"
#include "memory/obsidian/render.h"

namespace talix::memory::obsidian {
namespace render_test {

types::MemoryRecord record() {
    auto read = dispatcher::read_text<types::MemoryRecord>(
        R"({"memoryId":"memory.fact.one","kind":"fact","title":"Say \"hi\"","markdown":"\n\n  Body  line \n  ",)"
        R"("data":{"z":1,"a":"x"},"fieldClassification":"standard","tags":[],"links":[],)"
        R"("projectId":null,"threadId":null,"provenance":{"sourceKind":"chat",)"
        R"("sourceId":null,"originAgentId":"ruvek","originDeviceId":"device.desk",)"
        R"("capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":["ev.1"]},"confidence":1.0,"freshUntil":null,)"
        R"("assertionState":"active","correctionOf":null,"revision":2,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":3,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"event.memory.one","contentHash":"abc",)"
        R"("createdAt":"2025-05-01T09:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(read) << read.error();
    return read.value_or(types::MemoryRecord{});
}

TEST(RenderObsidianMarkdown, WholeDocument) {
    auto text = render_obsidian_markdown(record());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "---\n"
              "talix_memory_id: \"memory.fact.one\"\n"
              "kind: \"fact\"\n"
              "field_classification: \"standard\"\n"
              "title: \"Say \\\"hi\\\"\"\n"
              "revision: 2\n"
              "tombstone: false\n"
              "assertion_state: \"active\"\n"
              "correction_of: null\n"
              "project_id: null\n"
              "thread_id: null\n"
              "fresh_until: null\n"
              "confidence: 1\n"
              "event_id: \"event.memory.one\"\n"
              "origin_device_id: \"device.desk\"\n"
              "hlc_wall_time: \"2025-05-01T10:00:00Z\"\n"
              "hlc_counter: 3\n"
              "hlc_node_id: \"device.desk\"\n"
              "created_at: \"2025-05-01T09:00:00Z\"\n"
              "updated_at: \"2025-05-01T10:00:00Z\"\n"
              "data_json: \"{\\\"a\\\":\\\"x\\\",\\\"z\\\":1}\"\n"
              "provenance_json: \"{\\\"sourceKind\\\":\\\"chat\\\",\\\"sourceId\\\":null,\\\"originAgentId\\\":"
              "\\\"ruvek\\\",\\\"originDeviceId\\\":\\\"device.desk\\\",\\\"capturedAt\\\":"
              "\\\"2025-05-01T10:00:00Z\\\",\\\"evidenceRefs\\\":[\\\"ev.1\\\"]}\"\n"
              "tags: []\n"
              "links: []\n"
              "---\n"
              "\n"
              "# Say \"hi\"\n"
              "\n"
              "Body  line\n");
    EXPECT_EQ(render_obsidian_markdown(record()).value(), *text);
}

TEST(RenderObsidianMarkdown, BlocksListsAndRefusals) {
    struct Case {
        std::string name;
        std::function<void(types::MemoryRecord&)> change;
        std::string tail;  // the document's end
    };
    const std::vector<Case> cases = {
        {"empty body", [](auto& r) { r.markdown = ""; }, "# Say \"hi\"\n\n\n"},
        {"tags only",
         [](auto& r) { r.tags = {"tea", "morning"}; },
         "Body  line\n\n<!-- talix-memory-links:start -->\nTags: #tea #morning\n<!-- talix-memory-links:end -->\n"},
        {"links and tags",
         [](auto& r) {
             r.tags = {"tea"};
             r.links = {"memory.two"};
         },
         "<!-- talix-memory-links:start -->\n## Linked memories\n- [[memory.two]]\nTags: #tea\n"
         "<!-- talix-memory-links:end -->\n"},
        {"asset",
         [](auto& r) {
             r.kind = types::MemoryKind::asset;
             r.data = json::Value::parse(R"({"fileName":"a.png","mediaType":"image/png","byteLength":12,)"
                                         R"("width":640,"height":480,"sha256":"ff"})");
         },
         "Body  line\n\n<!-- talix-memory-asset:start -->\n## Asset\n![[a.png]]\n- file: a.png\n"
         "- media type: image/png\n- sha256: ff\n- bytes: 12\n- dimensions: 640x480\n- evidence: ev.1\n"
         "<!-- talix-memory-asset:end -->\n"},
        {"asset without sizes",
         [](auto& r) {
             r.kind = types::MemoryKind::asset;
             r.data = json::Value::parse(R"({"byteLength":12.0,"width":640})");
         },
         "## Asset\n- evidence: ev.1\n<!-- talix-memory-asset:end -->\n"},
        {"asset data not an object",
         [](auto& r) {
             r.kind = types::MemoryKind::asset;
             r.data = json::Value::parse("[1]");
         },
         "<!-- talix-memory-asset:start -->\n## Asset\n- evidence: ev.1\n<!-- talix-memory-asset:end -->\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        types::MemoryRecord r = record();
        c.change(r);
        auto text = render_obsidian_markdown(r);
        ASSERT_TRUE(text) << text.error();
        EXPECT_TRUE(text->ends_with(c.tail)) << *text;
    }
    types::MemoryRecord quarter = record();
    quarter.confidence = 0.25;
    quarter.tags = {"a\"b"};
    const std::string text = render_obsidian_markdown(quarter).value();
    EXPECT_NE(text.find("\nconfidence: 0.25\n"), std::string::npos);
    EXPECT_NE(text.find("\ntags:\n  - \"a\\\"b\"\n"), std::string::npos);

    for (const auto& [classification, error] :
         std::vector<std::pair<types::MemoryFieldClassification, std::string>>{
             {types::MemoryFieldClassification::restricted,
              "restricted memory must be reviewed and explicitly reclassified before use"},
             {types::MemoryFieldClassification::sensitive,
              "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"}}) {
        types::MemoryRecord r = record();
        r.field_classification = classification;
        auto refused = render_obsidian_markdown(r);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
}

}  // namespace render_test
}  // namespace talix::memory::obsidian
