// The Velmarr member checker and inbound screen over tables of envelopes:
// a valid envelope of each of the seven types, then one fault per row with
// the exact sentence it must give (the order of the checks decides which);
// and the derived ids and payload hash against fixed vectors.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/velmarr_events.h"
#include "velmarr_fixture.h"

namespace talix::ondova::velmarr_bridge {
namespace velmarr_events_test {

using ledger::ContinuityEventEnvelope;
using Mutate = std::function<void(ContinuityEventEnvelope&)>;
namespace vt = velmarr_testing;

struct Case {
    std::string name;
    std::function<ContinuityEventEnvelope()> base;
    Mutate mutate;
    std::string error;  // empty: passes
};

ContinuityEventEnvelope upsert() { return vt::thread_upsert({}, "conversation.one"); }
ContinuityEventEnvelope tomb() { return vt::thread_tombstone({}, "conversation.one"); }
ContinuityEventEnvelope activation() { return vt::activation_request({}, "activation.one", "conversation.one", 3, "trust.one"); }
ContinuityEventEnvelope turn() {
    return vt::turn_request({}, "request.one", "conversation.one", "activation.one", "receipt.one");
}
ContinuityEventEnvelope receipt() { return vt::activation_receipt("accepted"); }
ContinuityEventEnvelope status() { return vt::turn_status("queued"); }
ContinuityEventEnvelope milestone() { return vt::turn_milestone("accepted", 1); }

Mutate set(std::string name, json::Value value) {
    return [name = std::move(name), value = std::move(value)](auto& e) { e.payload.data[name] = value; };
}
Mutate erase(std::string name) {
    return [name = std::move(name)](auto& e) { e.payload.data.erase(name); };
}
Mutate mark(std::string stream, std::string name, json::Value value) {
    return [=](auto& e) { e.payload.data["watermarks"][stream][name] = value; };
}
json::Value ids(std::size_t count) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back("ref.n" + std::to_string(i));
    return list;
}
Mutate nothing() {
    return [](auto&) {};
}

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = c.base();
        c.mutate(e);
        const auto checked = validate_velmarr_continuity_event(e);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

const std::string REQUIRES = "Continuity Velmarr requires payload.data.";
const std::string UNKNOWN = "Continuity Velmarr payload contains an unknown field";

TEST(VelmarrEventShape, EveryTypeAndFrame) {
    run({
        {"thread upsert", upsert, nothing(), ""},
        {"thread tombstone", tomb, nothing(), ""},
        {"activation request", activation, nothing(), ""},
        {"activation receipt accepted without reason", receipt, nothing(), ""},
        {"turn request", turn, nothing(), ""},
        {"turn status", status, nothing(), ""},
        {"turn milestone", milestone, nothing(), ""},
        {"other domain passes", turn, [](auto& e) { e.payload.domain = "cards"; e.payload.data = 1; }, ""},
        {"data not an object", turn, [](auto& e) { e.payload.data = json::Value::array(); },
         "Continuity Velmarr payload data must be an object"},
        {"agentId missing", turn, erase("agentId"), REQUIRES + "agentId"},
        {"agentId other", turn, set("agentId", "ruvek"), "Continuity Velmarr agentId must be velmarr"},
        {"unknown type", turn, [](auto& e) { e.payload.event_type = "velmarr.turn.cancelled"; },
         "Continuity Velmarr event type is not supported by contract pack 1.4"},
        // The unknown member is reported before any other fault.
        {"unknown field first", turn,
         [](auto& e) {
             e.payload.data["extra"] = 1;
             e.payload.data["requestId"] = "Bad";
         },
         UNKNOWN},
        {"entity mismatch", turn, [](auto& e) { e.payload.entity_id = "request.two"; },
         "Continuity Velmarr envelope and payload entity IDs must match"},
    });
}

TEST(VelmarrEventShape, ThreadRules) {
    run({
        {"title empty counts as missing", upsert, set("title", ""), REQUIRES + "title"},
        {"title 120 bytes", upsert, set("title", std::string(120, 'x')), ""},
        {"title 121 bytes", upsert, set("title", std::string(121, 'x')),
         "Continuity Velmarr payload.data.title exceeds its limit"},
        // 60 two-byte characters are 120 bytes; one more is 122.
        {"title 61 two-byte characters", upsert,
         [](auto& e) {
             std::string t;
             for (int i = 0; i < 61; ++i) t += "\xC3\xA9";
             e.payload.data["title"] = t;
         },
         "Continuity Velmarr payload.data.title exceeds its limit"},
        {"origin outside list", upsert, set("origin", "web"), "Continuity Velmarr payload.data.origin is invalid"},
        {"origin talix_os from the phone", upsert, set("origin", "talix_os"),
         "Continuity Velmarr thread origin does not match the signed event owner"},
        {"archived not boolean", upsert, set("archived", 0), "Continuity Velmarr requires boolean payload.data.archived"},
        {"upsert archived true", upsert, set("archived", true),
         "Continuity Velmarr thread tombstone operation does not match payload"},
        {"tombstone archived false", tomb, set("archived", false),
         "Continuity Velmarr thread tombstone operation does not match payload"},
        {"tombstone envelope flag false", tomb, [](auto& e) { e.tombstone = false; },
         "Continuity Velmarr thread tombstone operation does not match payload"},
        {"tombstone with title", tomb, set("title", "x"), UNKNOWN},
        {"conversation not an id", upsert, set("conversationId", "ab"),
         "Continuity payload.data.conversationId is not a contract identifier"},
        {"desktop session valid", upsert,
         [](auto& e) {
             e.origin.product = "talix";
             e.payload.data["origin"] = "talix_os";
             e.payload.data["talixSession"] = {{"sessionId", "session.one"}, {"boundAt", "2026-03-01T10:00:00+02:00"}};
         },
         ""},
        {"desktop session null", upsert,
         [](auto& e) {
             e.origin.product = "talix";
             e.payload.data["origin"] = "talix_os";
             e.payload.data["talixSession"] = nullptr;
         },
         "Continuity Velmarr talixSession must be an object"},
        {"session extra member", upsert, set("talixSession", {{"sessionId", "session.one"}, {"boundAt", "x"}, {"x", 1}}),
         UNKNOWN},
        {"session bad boundAt", upsert, set("talixSession", {{"sessionId", "session.one"}, {"boundAt", "yesterday"}}),
         "Continuity Velmarr talixSession.boundAt must be RFC 3339"},
        {"session id label", upsert, set("talixSession", {{"sessionId", "S"}, {"boundAt", "2026-03-01T10:00:00Z"}}),
         "Continuity payload.data.sessionId is not a contract identifier"},
    });
}

TEST(VelmarrEventShape, ActivationRules) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    run({
        {"generation 0", activation, set("accountGeneration", 0),
         "Continuity Velmarr payload.data.accountGeneration is outside its limit"},
        {"generation 2^53", activation, set("accountGeneration", 9007199254740992LL),
         "Continuity Velmarr payload.data.accountGeneration is outside its limit"},
        {"generation 2^53-1", activation, set("accountGeneration", 9007199254740991LL), ""},
        {"generation 1.0", activation, set("accountGeneration", 1.0),
         "Continuity Velmarr requires integer payload.data.accountGeneration"},
        {"generation as text", activation, set("accountGeneration", "3"),
         "Continuity Velmarr requires integer payload.data.accountGeneration"},
        {"redactions 1000001", activation, set("redactionCount", 1000001),
         "Continuity Velmarr payload.data.redactionCount is outside its limit"},
        {"wrong product", activation, [](auto& e) { e.origin.product = "talix"; },
         "Continuity Velmarr activation event has the wrong product owner"},
        {"content hash upper case", activation, set("contentHash", std::string(64, 'A')),
         "Continuity Velmarr activation contentHash must be SHA-256"},
        {"source outside list", activation, set("source", "talix_os"),
         "Continuity Velmarr payload.data.source is invalid"},
        {"watermarks missing", activation, erase("watermarks"), "Continuity Velmarr watermarks must be an object"},
        {"watermark stream missing", activation, [](auto& e) { e.payload.data["watermarks"].erase("zurirorer"); },
         "Continuity Velmarr watermarks.zurirorer must be an object"},
        {"watermark extra", activation, mark("native", "x", 1), UNKNOWN},
        {"negative lastSequence", activation, mark("native", "lastSequence", -1),
         "Continuity Velmarr payload.data.lastSequence is outside its limit"},
        {"lastSequence max", activation, mark("native", "lastSequence", MAX), ""},
        {"lastSequence beyond signed", activation, mark("native", "lastSequence", 9223372036854775808ULL),
         "Continuity Velmarr requires integer payload.data.lastSequence"},
        {"lastEventId null", activation, mark("native", "lastEventId", nullptr), ""},
        {"lastEventId missing", activation, [](auto& e) { e.payload.data["watermarks"]["native"].erase("lastEventId"); },
         "Continuity Velmarr watermarks.native.lastEventId must be an ID or null"},
        {"lastEventId not an id", activation, mark("zurirorer", "lastEventId", "Abc"),
         "Continuity payload.data.watermarks.lastEventId is not a contract identifier"},
        {"32 refs", activation, set("selectedReceiptRefs", ids(32)), ""},
        {"33 refs", activation, set("selectedReceiptRefs", ids(33)),
         "Continuity Velmarr payload.data.selectedReceiptRefs exceeds its limit"},
        {"empty refs", activation, set("selectedReceiptRefs", json::Value::array()), ""},
        {"refs not array", activation, set("selectedReceiptRefs", "receipt.one"),
         "Continuity Velmarr requires array payload.data.selectedReceiptRefs"},
        {"ref not a string", activation, set("selectedReceiptRefs", json::Value::array({1})),
         "Continuity Velmarr payload.data.selectedReceiptRefs must contain IDs"},
        {"ref ab", activation, set("selectedReceiptRefs", json::Value::array({"ab"})),
         "Continuity payload.data.selectedReceiptRefs is not a contract identifier"},
        {"ref duplicate", activation, set("selectedReceiptRefs", json::Value::array({"x-1", "x-1"})),
         "Continuity Velmarr payload.data.selectedReceiptRefs contains a duplicate"},
        {"tombstone", activation, [](auto& e) { e.tombstone = true; },
         "Continuity Velmarr activation events cannot be tombstones"},
        {"receipt rejected without reason", receipt, set("status", "rejected"), REQUIRES + "reason"},
        {"receipt rejected with reason", receipt,
         [](auto& e) {
             e.payload.data["status"] = "rejected";
             e.payload.data["reason"] = std::string(400, 'r');
         },
         ""},
        {"receipt reason 401 bytes", receipt, set("reason", std::string(401, 'r')),
         "Continuity Velmarr payload.data.reason exceeds its limit"},
        {"receipt noop", receipt, set("status", "noop"), ""},
        {"receipt status other", receipt, set("status", "queued"), "Continuity Velmarr payload.data.status is invalid"},
        {"receipt entity is its receipt id", receipt, [](auto& e) { e.entity_id = "activation.one"; },
         "Continuity Velmarr envelope and payload entity IDs must match"},
    });
}

TEST(VelmarrEventShape, TurnRules) {
    run({
        {"identifier a1:b", turn, set("messageId", "a1:b"), ""},
        {"identifier 128 bytes", turn, set("messageId", "m" + std::string(127, 'x')), ""},
        {"identifier 129 bytes", turn, set("messageId", "m" + std::string(128, 'x')),
         "Continuity payload.data.messageId is not a contract identifier"},
        {"identifier Abc", turn, set("messageId", "Abc"), "Continuity payload.data.messageId is not a contract identifier"},
        {"identifier 1ab", turn, set("messageId", "1ab"), "Continuity payload.data.messageId is not a contract identifier"},
        {"identifier with space", turn, set("messageId", "a b c"),
         "Continuity payload.data.messageId is not a contract identifier"},
        {"content 20000 bytes", turn, set("content", std::string(20000, 'c')), ""},
        {"content 20001 bytes", turn, set("content", std::string(20001, 'c')),
         "Continuity Velmarr payload.data.content exceeds its limit"},
        {"attachments missing", turn, erase("attachmentRefs"), "Continuity Velmarr requires array payload.data.attachmentRefs"},
        {"owned by talix", turn, [](auto& e) { e.origin.product = "talix"; },
         "Continuity Velmarr turn request must be owned by Ondova"},
        {"correlation differs", turn, [](auto& e) { e.correlation_id = "request.two"; },
         "Continuity Velmarr turn correlationId must equal requestId"},
        {"tombstone", turn, [](auto& e) { e.tombstone = true; }, "Continuity Velmarr turn requests cannot be tombstones"},
        {"status receipt equals lifecycle", status, set("receiptId", "lifecycle.velmarr.one"),
         "Continuity Velmarr receipt, request, and lifecycle IDs must be distinct"},
        {"status request equals lifecycle", status,
         [](auto& e) {
             e.payload.data["requestId"] = "lifecycle.velmarr.one";
             e.correlation_id = "lifecycle.velmarr.one";
         },
         "Continuity Velmarr lifecycle identity or correlation is invalid"},
        {"status runtime not origin", status, set("runtimeId", "runtime.other"),
         "Continuity Velmarr lifecycle runtimeId must match event origin"},
        {"status without optional members", status,
         [](auto& e) {
             for (const char* name : {"runtimeId", "summary", "proofRefs"}) e.payload.data.erase(name);
         },
         ""},
        {"status summary 1001 bytes", status, set("summary", std::string(1001, 's')),
         "Continuity Velmarr payload.data.summary exceeds its limit"},
        {"status other value", status, set("status", "voided_by_revocation"),
         "Continuity Velmarr payload.data.status is invalid"},
        {"status owned by ondova", status, [](auto& e) { e.origin.product = "ondova"; },
         "Continuity Velmarr turn status must be owned by TALIX"},
        {"milestone sequence 5", milestone, set("sequence", 5),
         "Continuity Velmarr payload.data.sequence is outside its limit"},
        {"milestone label 81 bytes", milestone, set("label", std::string(81, 'l')),
         "Continuity Velmarr payload.data.label exceeds its limit"},
        {"milestone other", milestone, set("milestone", "cancelled"),
         "Continuity Velmarr payload.data.milestone is invalid"},
        {"milestone correlation", milestone, [](auto& e) { e.correlation_id = "request.two"; },
         "Continuity Velmarr milestone correlationId must equal requestId"},
        {"milestone tombstone", milestone, [](auto& e) { e.tombstone = true; },
         "Continuity Velmarr turn milestones cannot be tombstones"},
    });
}

TEST(VelmarrEventShape, InboundScreen) {
    const std::string authoring = "Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status";
    struct Row {
        std::string name;
        ContinuityEventEnvelope envelope;
        std::string error;
    };
    auto with_session = upsert();
    with_session.payload.data["talixSession"] = nullptr;
    auto desktop_upsert = upsert();
    desktop_upsert.origin.product = "talix";
    const std::vector<Row> rows = {
        {"phone upsert", upsert(), ""},
        {"phone tombstone", tomb(), ""},
        {"phone activation", activation(), ""},
        {"phone turn", turn(), ""},
        {"phone upsert with null session", with_session, "Continuity Ondova thread upsert cannot select an TALIX session"},
        {"desktop upsert", desktop_upsert, authoring},
        {"receipt", receipt(), authoring},
        {"status", status(), authoring},
        {"milestone", milestone(), authoring},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = validate_inbound_velmarr_event(row.envelope);
        if (row.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), row.error);
        }
    }
}

TEST(VelmarrDerivations, FixedVectorsAndCuts) {
    EXPECT_EQ(deterministic_velmarr_id("event.velmarr.turn", "a", "b", "c"), "event.velmarr.turn.165f640d7483fc5dc81b93f9");
    // The NUL separators keep part boundaries apart.
    EXPECT_NE(deterministic_velmarr_id("p", "ab", "", "c"), deterministic_velmarr_id("p", "a", "b", "c"));

    auto e = turn();
    e.payload.data = json::parse_strict(R"({"b":1,"a":"x"})").value();
    // SHA-256 of the canonical text {"a":"x","b":1}.
    const auto hash = velmarr_payload_hash(e);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, ledger::continuity_hash(R"({"a":"x","b":1})"));

    const auto data = activation().payload.data;
    EXPECT_EQ(activation_watermark(data, "native").value(), 4);
    auto broken = data;
    broken["watermarks"]["zurirorer"]["lastSequence"] = 1.0;
    EXPECT_EQ(activation_watermark(broken, "zurirorer").error(), "Continuity Velmarr activation is missing zurirorer watermark");

    std::string three;
    for (int i = 0; i < 200; ++i) three += "\xE2\x82\xAC";
    EXPECT_EQ(cut_utf8_bytes(three, 400).size(), 399u);
    EXPECT_EQ(cut_utf8_bytes(std::string(500, 'a'), 400).size(), 400u);
    EXPECT_EQ(cut_utf8_bytes("short", 400), "short");
}

}  // namespace velmarr_events_test
}  // namespace talix::ondova::velmarr_bridge
