// The v1 memory continuity event: built from records, validated rule by rule
// in order with its exact sentences, written in both JSON forms and read
// back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dispatcher/record_codec.h"
#include "memory/hooks/continuity_event.h"

namespace talix::memory::hooks {
namespace continuity_event_test {

types::MemoryRecord record() {
    auto read = dispatcher::read_text<types::MemoryRecord>(
        R"({"memoryId":"memory.fact.one","kind":"journal","title":"Prefers tea","markdown":"Drinks tea",)"
        R"("data":{"key":"drink"},"fieldClassification":"standard","tags":["drinks"],"links":["memory.two"],)"
        R"("projectId":"project.home","threadId":null,"provenance":{"sourceKind":"talix_desktop_operator",)"
        R"("sourceId":"account.42","originAgentId":"agent.writer","originDeviceId":"device.desk",)"
        R"("capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":["ev.1"]},"confidence":0.5,"freshUntil":null,)"
        R"("assertionState":"active","correctionOf":null,"revision":2,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":3,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"event.memory.one","contentHash":"abc",)"
        R"("createdAt":"2025-05-01T09:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(read) << read.error();
    return read.value_or(types::MemoryRecord{});
}

MemoryContinuityEvent event() {
    auto built = MemoryContinuityEvent::from_record(record(), OPERATION_UPSERTED);
    EXPECT_TRUE(built) << built.error();
    return built.value_or(MemoryContinuityEvent{});
}

TEST(MemoryContinuityEvent, FromRecordFillsEveryMember) {
    const MemoryContinuityEvent e = event();
    EXPECT_EQ(e.protocol_id, "corvantis.continuity.sync.v1");
    EXPECT_EQ(e.version, 1u);
    EXPECT_EQ(e.source_device_id, "device.desk");
    EXPECT_EQ(e.entity_id, "memory.fact.one");
    EXPECT_EQ(e.revision, 2);
    EXPECT_EQ(e.occurred_at, "2025-05-01T10:00:00Z");
    EXPECT_EQ(e.content_hash, "abc");
    EXPECT_EQ(e.payload.event_type, "memory.upserted");
    EXPECT_EQ(e.payload.data.kind, "note");
    EXPECT_EQ(e.payload.data.canonical_kind, "journal");
    EXPECT_EQ(e.payload.data.data, json::Value::parse(R"({"key":"drink","sourceAgent":"agent.writer"})"));
    EXPECT_EQ(e.payload.data.provenance.origin_agent_id, "ruvek");
    EXPECT_EQ(e.payload.data.assertion_state, "active");

    auto text = to_text(e);
    ASSERT_TRUE(text) << text.error();
    // Declared order, absent optionals left out.
    EXPECT_TRUE(text->starts_with(R"({"protocolId":"corvantis.continuity.sync.v1","version":1,"eventId")")) << *text;
    EXPECT_EQ(text->find("threadId"), std::string::npos);
    EXPECT_EQ(text->find("freshUntil"), std::string::npos);
    EXPECT_NE(text->find(R"("projectId":"project.home")"), std::string::npos);
    EXPECT_FALSE(to_value(e)["payload"]["data"].contains("correctionOf"));
    auto back = read_event(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(MemoryContinuityEvent, FromRecordMapsKindsDataAndOperations) {
    struct KindCase {
        types::MemoryKind kind;
        std::string v1;
    };
    using K = types::MemoryKind;
    for (const KindCase& c : std::vector<KindCase>{{K::fact, "context"}, {K::preference, "preference"},
                                                   {K::entity, "context"}, {K::relationship, "context"},
                                                   {K::project, "project"}, {K::thread, "context"},
                                                   {K::journal, "note"}, {K::task, "task"},
                                                   {K::decision, "context"}, {K::blocker, "context"},
                                                   {K::asset, "context"}}) {
        types::MemoryRecord r = record();
        r.kind = c.kind;
        auto e = MemoryContinuityEvent::from_record(r, OPERATION_UPSERTED);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->payload.data.kind, c.v1);
        EXPECT_EQ(e->payload.data.canonical_kind, types::to_text(c.kind));
    }
    struct DataCase {
        std::string data;
        bool agent;
        std::string expected;
    };
    for (const DataCase& c : std::vector<DataCase>{{R"({"sourceAgent":"kept"})", true, R"({"sourceAgent":"kept"})"},
                                                   {R"([1,2])", true, R"([1,2])"},
                                                   {R"("text")", true, R"("text")"},
                                                   {"null", true, "null"},
                                                   {R"({"a":1})", false, R"({"a":1})"}}) {
        SCOPED_TRACE(c.data);
        types::MemoryRecord r = record();
        r.data = json::Value::parse(c.data);
        if (!c.agent) r.provenance.origin_agent_id.reset();
        auto e = MemoryContinuityEvent::from_record(r, OPERATION_UPSERTED);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->payload.data.data.dump(), c.expected);
        EXPECT_EQ(e->payload.data.provenance.origin_agent_id, "ruvek");
    }
    types::MemoryRecord tombstoned = record();
    tombstoned.tombstone = true;
    for (const auto& [r, operation] : std::vector<std::pair<types::MemoryRecord, std::string>>{
             {record(), "memory.tombstoned"}, {tombstoned, "memory.upserted"}, {record(), "memory.deleted"}}) {
        auto refused = MemoryContinuityEvent::from_record(r, operation);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "memory continuity event operation and tombstone state are inconsistent");
    }
    auto dead = MemoryContinuityEvent::from_record(tombstoned, OPERATION_TOMBSTONED);
    ASSERT_TRUE(dead) << dead.error();
    EXPECT_TRUE(dead->tombstone);
    // A clock node other than the device can never give an event.
    types::MemoryRecord other_node = record();
    other_node.hlc.node_id = "device.other";
    auto refused = MemoryContinuityEvent::from_record(other_node, OPERATION_UPSERTED);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "continuity HLC nodeId must equal sourceDeviceId");
}

TEST(MemoryContinuityEvent, ValidationRulesInOrder) {
    using E = MemoryContinuityEvent;
    struct Case {
        std::string name;
        std::function<void(E&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"version 2", [](E& e) { e.version = 2; }, "memory continuity candidate is not protocol v1"},
        {"protocol", [](E& e) { e.protocol_id = "x"; }, "memory continuity candidate is not protocol v1"},
        {"event id", [](E& e) { e.event_id = "Ev"; }, "continuity eventId is not a valid v1 identifier"},
        {"id 3 bytes", [](E& e) { e.event_id = "abc"; }, ""},
        {"id 128 bytes", [](E& e) { e.event_id = std::string(128, 'a'); }, ""},
        {"id 129 bytes", [](E& e) { e.event_id = std::string(129, 'a'); },
         "continuity eventId is not a valid v1 identifier"},
        {"id mixed", [](E& e) { e.event_id = "a0-.:_z"; }, ""},
        {"id slash", [](E& e) { e.event_id = "a/b"; }, "continuity eventId is not a valid v1 identifier"},
        {"project", [](E& e) { e.payload.data.project_id = "P"; },
         "continuity payload.data.projectId is not a valid v1 identifier"},
        {"source id absent", [](E& e) { e.payload.data.provenance.source_id.reset(); },
         "memory continuity provenance sourceId must be an account id"},
        {"account. alone", [](E& e) { e.payload.data.provenance.source_id = "account."; },
         "memory continuity provenance sourceId must be an account id"},
        {"account.0", [](E& e) { e.payload.data.provenance.source_id = "account.0"; },
         "memory continuity provenance sourceId must be an account id"},
        {"account.07", [](E& e) { e.payload.data.provenance.source_id = "account.07"; },
         "memory continuity provenance sourceId must be an account id"},
        {"account.7a", [](E& e) { e.payload.data.provenance.source_id = "account.7a"; },
         "memory continuity provenance sourceId must be an account id"},
        {"account.1024", [](E& e) { e.payload.data.provenance.source_id = "account.1024"; }, ""},
        {"Account.7", [](E& e) { e.payload.data.provenance.source_id = "Account.7"; },
         "continuity payload.data.provenance.sourceId is not a valid v1 identifier"},
        {"no agent", [](E& e) { e.payload.data.provenance.origin_agent_id.reset(); },
         "memory continuity provenance must bind an origin agent"},
        {"other device", [](E& e) { e.payload.data.provenance.origin_device_id = "device.other"; },
         "memory continuity provenance must bind the source device"},
        {"links repeat", [](E& e) { e.payload.data.links = {"memory.two", "memory.two"}; },
         "memory continuity payload.data.link values must be unique"},
        {"evidence repeat", [](E& e) { e.payload.data.provenance.evidence_refs = {"ev.1", "ev.1"}; },
         "memory continuity payload.data.provenance.evidenceRef values must be unique"},
        {"wall time", [](E& e) { e.hlc.wall_time = "2025-05-01T10:00:00+00:00"; },
         "continuity hlc.wallTime must be a strict UTC RFC3339 timestamp"},
        {"occurred differs", [](E& e) { e.occurred_at = "2025-05-01T10:00:00.0Z"; },
         "continuity HLC wallTime must equal occurredAt"},
        {"entity differs", [](E& e) { e.payload.entity_id = "memory.other"; },
         "continuity entity identifiers must match"},
        {"revision 0", [](E& e) { e.revision = 0; },
         "continuity revision must be positive and HLC counter must be non-negative"},
        {"operation", [](E& e) { e.tombstone = true; }, "memory continuity operation does not match its payload"},
        {"domain", [](E& e) { e.payload.domain = "notes"; }, "memory continuity operation does not match its payload"},
        {"kind", [](E& e) { e.payload.data.kind = "fact"; }, "memory continuity kind is not supported by v1"},
        {"profile", [](E& e) { e.payload.data.kind = "profile"; }, ""},
        {"canonical kind", [](E& e) { e.payload.data.canonical_kind = "note"; },
         "memory continuity canonical kind is not supported by v1"},
        {"title empty", [](E& e) { e.payload.data.title = ""; }, "memory continuity title is outside the v1 limits"},
        {"title 161", [](E& e) { e.payload.data.title = std::string(161, 't'); },
         "memory continuity title is outside the v1 limits"},
        {"markdown", [](E& e) { e.payload.data.markdown = std::string(20001, 'm'); },
         "memory continuity markdown is outside the v1 limits"},
        {"negative zero", [](E& e) { e.payload.data.confidence = -0.0; }, ""},
        {"nan", [](E& e) { e.payload.data.confidence = std::nan(""); },
         "memory continuity confidence is outside the v1 limits"},
        {"created", [](E& e) { e.payload.data.created_at = "x"; },
         "continuity createdAt must be a strict UTC RFC3339 timestamp"},
        {"occurred late", [](E& e) {
             e.hlc.wall_time = "2025-05-01T10:00:01Z";
             e.occurred_at = "2025-05-01T10:00:01Z";
         },
         "memory continuity timestamps are out of order"},
        {"fresh early", [](E& e) { e.payload.data.fresh_until = "2000-01-01T00:00:00Z"; }, ""},
        {"fresh bad", [](E& e) { e.payload.data.fresh_until = "2000"; },
         "continuity freshUntil must be a strict UTC RFC3339 timestamp"},
        {"corrected", [](E& e) { e.payload.data.assertion_state = "corrected"; },
         "corrected continuity memory requires correctionOf"},
        {"tag 60", [](E& e) { e.payload.data.tags = {std::string(60, 'g')}; }, ""},
        {"tag 61", [](E& e) { e.payload.data.tags = {std::string(61, 'g')}; },
         "memory continuity tags violate the v1 contract"},
        {"one empty tag", [](E& e) { e.payload.data.tags = {""}; }, ""},
        {"two empty tags", [](E& e) { e.payload.data.tags = {"", ""}; },
         "memory continuity tags violate the v1 contract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E e = event();
        c.change(e);
        auto checked = E::validate_for_signing(e);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(MemoryContinuityEvent, ReadingIsLenientInOrderAndStrictInShape) {
    json::Value value = to_value(event());
    value["extra"] = 1;
    value["payload"]["data"]["extra"] = true;
    value["payload"]["data"].erase("data");
    value["payload"]["data"].erase("links");
    value["payload"]["data"]["threadId"] = nullptr;
    auto read = read_event(value.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->payload.data.data.is_null());
    EXPECT_TRUE(read->payload.data.links.empty());
    EXPECT_EQ(read->payload.data.thread_id, std::nullopt);

    json::Value v2 = to_value(event());
    v2["version"] = 2;
    auto version_2 = read_event(v2.dump());
    ASSERT_TRUE(version_2) << version_2.error();
    EXPECT_EQ(MemoryContinuityEvent::validate_for_signing(*version_2).error(),
              "memory continuity candidate is not protocol v1");
    for (const auto& change : std::vector<std::function<void(json::Value&)>>{
             [](json::Value& v) { v["version"] = 256; },
             [](json::Value& v) { v["payload"]["data"].erase("tags"); },
             [](json::Value& v) { v["revision"] = "2"; },
         }) {
        json::Value bad = to_value(event());
        change(bad);
        EXPECT_FALSE(read_event(bad.dump()));
    }
    EXPECT_FALSE(read_event(to_value(event()).dump() + "x"));
    EXPECT_TRUE(read_event(to_value(event()).dump() + " \n"));
}

}  // namespace continuity_event_test
}  // namespace talix::memory::hooks
