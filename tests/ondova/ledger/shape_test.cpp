// The domain payload rules (the contract pack's domains and event types
// first), the credential-shaped key screen and the inbound Velmarr screen.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "envelope_fixture.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/shape.h"

namespace talix::ondova::ledger {
namespace shape_test {

using Change = std::function<void(ContinuityEventEnvelope&)>;

struct Case {
    const char* name;
    Change change;
    const char* error;  // empty: passes
};

void run(const ContinuityEventEnvelope& base, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = base;
        c.change(e);
        const auto checked = validate_domain_projection_shape(e);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

ContinuityEventEnvelope memory_envelope() {
    auto e = testing::sample_envelope();
    e.entity_id = "memory.one";
    e.occurred_at = "2026-03-01T09:30:00+00:00";
    e.payload.domain = "memory";
    e.payload.event_type = "memory.upserted";
    e.payload.entity_id = "memory.one";
    e.payload.data = json::parse_strict(R"({
        "memoryId": "memory.one", "kind": "context", "canonicalKind": "fact", "title": "Title", "markdown": "",
        "data": null, "tags": [], "links": [], "projectId": null, "threadId": null,
        "provenance": {"sourceKind": "chat", "sourceId": "account.42", "originAgentId": "ruvek",
                       "originDeviceId": "device.phone", "capturedAt": "2026-03-01T09:00:00Z", "evidenceRefs": []},
        "confidence": 0.5, "freshUntil": null, "assertionState": "active", "correctionOf": null,
        "createdAt": "2026-03-01T09:00:00Z", "updatedAt": "2026-03-01T10:00:00Z"})")
                         .value();
    return e;
}

json::Value& data(ContinuityEventEnvelope& e) { return e.payload.data; }
json::Value& provenance(ContinuityEventEnvelope& e) { return e.payload.data["provenance"]; }

TEST(ContinuityShape, MemoryRulesInOrder) {
    run(memory_envelope(),
        {
            {"valid", [](auto&) {}, ""},
            {"data not an object", [](auto& e) { data(e) = json::Value::array(); },
             "Continuity memory payload data must be an object"},
            {"unknown member", [](auto& e) { data(e)["token"] = "x"; }, "Continuity memory payload contains an unknown field"},
            {"memoryId blank", [](auto& e) { data(e)["memoryId"] = "  "; }, "Continuity memory requires payload.data.memoryId"},
            {"memoryId not an identifier", [](auto& e) { data(e)["memoryId"] = "Memory"; },
             "Continuity payload.data.memoryId is not a contract identifier"},
            {"memoryId differs", [](auto& e) { data(e)["memoryId"] = "memory.two"; },
             "Continuity memory identifiers do not match"},
            {"payload entity differs", [](auto& e) { e.payload.entity_id = "memory.two"; },
             "Continuity memory identifiers do not match"},
            {"tombstone with upsert type", [](auto& e) { e.tombstone = true; },
             "Continuity memory tombstone operation does not match payload"},
            {"tombstone with tombstone type",
             [](auto& e) {
                 e.tombstone = true;
                 e.payload.event_type = "memory.tombstoned";
             },
             ""},
            {"canonicalKind unknown", [](auto& e) { data(e)["canonicalKind"] = "idea"; },
             "Continuity memory canonicalKind is not supported"},
            {"journal needs note", [](auto& e) { data(e)["canonicalKind"] = "journal"; data(e)["kind"] = "journal"; },
             "Continuity memory kind does not match canonicalKind"},
            {"journal as note", [](auto& e) { data(e)["canonicalKind"] = "journal"; data(e)["kind"] = "note"; }, ""},
            {"title only spaces", [](auto& e) { data(e)["title"] = "   "; }, "Continuity memory requires payload.data.title"},
            {"title of 160", [](auto& e) { data(e)["title"] = std::string(160, 't'); }, ""},
            {"title of 161", [](auto& e) { data(e)["title"] = std::string(161, 't'); },
             "Continuity memory title exceeds the v1 limit"},
            {"markdown absent", [](auto& e) { data(e).erase("markdown"); }, "Continuity memory requires payload.data.markdown"},
            {"markdown of 20000", [](auto& e) { data(e)["markdown"] = std::string(20000, 'm'); }, ""},
            {"markdown of 20001", [](auto& e) { data(e)["markdown"] = std::string(20001, 'm'); },
             "Continuity memory markdown exceeds the v1 limit"},
            {"data absent", [](auto& e) { data(e).erase("data"); }, "Continuity memory requires payload.data.data"},
            {"tags not a list", [](auto& e) { data(e)["tags"] = "a"; }, "Continuity memory requires payload.data.tags"},
            {"tags repeated", [](auto& e) { data(e)["tags"] = {"a", "a"}; }, "Continuity memory tags must be unique"},
            {"tag of 61", [](auto& e) { data(e)["tags"] = {std::string(61, 'a')}; },
             "Continuity memory tags contains an invalid value"},
            {"tag empty", [](auto& e) { data(e)["tags"] = {""}; }, "Continuity memory tags contains an invalid value"},
            {"tag not an identifier passes", [](auto& e) { data(e)["tags"] = {"Big Tag"}; }, ""},
            {"link not an identifier", [](auto& e) { data(e)["links"] = {"ab"}; },
             "Continuity payload.data.links is not a contract identifier"},
            {"projectId a number", [](auto& e) { data(e)["projectId"] = 5; }, "Continuity memory projectId must be an identifier"},
            {"threadId not an identifier", [](auto& e) { data(e)["threadId"] = "T"; },
             "Continuity payload.data.threadId is not a contract identifier"},
            {"projectId absent", [](auto& e) { data(e).erase("projectId"); }, ""},
            {"provenance absent", [](auto& e) { data(e).erase("provenance"); },
             "Continuity memory requires payload.data.provenance"},
            {"provenance of seven", [](auto& e) { provenance(e)["extra"] = 1; }, "Continuity memory provenance shape is invalid"},
            {"provenance renamed member",
             [](auto& e) {
                 provenance(e).erase("sourceKind");
                 provenance(e)["SourceKind"] = "chat";
             },
             "Continuity memory provenance shape is invalid"},
            {"sourceKind blank", [](auto& e) { provenance(e)["sourceKind"] = " "; },
             "Continuity memory provenance requires sourceKind"},
            {"sourceKind upper case", [](auto& e) { provenance(e)["sourceKind"] = "Chat"; },
             "Continuity memory provenance sourceKind is invalid"},
            {"sourceKind of 101", [](auto& e) { provenance(e)["sourceKind"] = std::string(101, 'c'); },
             "Continuity memory provenance sourceKind is invalid"},
            {"sourceId leading zero", [](auto& e) { provenance(e)["sourceId"] = "account.042"; },
             "Continuity memory provenance sourceId must be an account id"},
            {"sourceId with a letter", [](auto& e) { provenance(e)["sourceId"] = "account.4a"; },
             "Continuity memory provenance sourceId must be an account id"},
            {"sourceId of one digit", [](auto& e) { provenance(e)["sourceId"] = "account.1"; }, ""},
            {"origin agent not ruvek", [](auto& e) { provenance(e)["originAgentId"] = "velmarr"; },
             "Continuity memory provenance does not match Ruvek and the event origin"},
            {"origin device differs", [](auto& e) { provenance(e)["originDeviceId"] = "device.other"; },
             "Continuity memory provenance does not match Ruvek and the event origin"},
            {"evidence not a list", [](auto& e) { provenance(e)["evidenceRefs"] = "x"; },
             "Continuity memory provenance requires evidenceRefs"},
            {"evidence a number", [](auto& e) { provenance(e)["evidenceRefs"] = {1}; },
             "Continuity memory evidenceRefs must be identifiers"},
            {"evidence not an identifier", [](auto& e) { provenance(e)["evidenceRefs"] = {"E1"}; },
             "Continuity payload.data.provenance.evidenceRef is not a contract identifier"},
            {"evidence repeated", [](auto& e) { provenance(e)["evidenceRefs"] = {"ev.one", "ev.one"}; },
             "Continuity memory evidenceRefs must be unique"},
            {"confidence integer 1", [](auto& e) { data(e)["confidence"] = 1; }, ""},
            {"confidence 0.0", [](auto& e) { data(e)["confidence"] = 0.0; }, ""},
            {"confidence above 1", [](auto& e) { data(e)["confidence"] = 1.0000001; },
             "Continuity memory confidence must be between 0 and 1"},
            {"confidence below 0", [](auto& e) { data(e)["confidence"] = -0.0001; },
             "Continuity memory confidence must be between 0 and 1"},
            {"confidence a string", [](auto& e) { data(e)["confidence"] = "1"; },
             "Continuity memory confidence must be between 0 and 1"},
            {"confidence absent", [](auto& e) { data(e).erase("confidence"); },
             "Continuity memory confidence must be between 0 and 1"},
            {"assertionState unknown", [](auto& e) { data(e)["assertionState"] = "retracted"; },
             "Continuity memory assertionState is invalid"},
            {"corrected without correctionOf", [](auto& e) { data(e)["assertionState"] = "corrected"; },
             "Corrected continuity memory requires correctionOf"},
            {"corrected with correctionOf",
             [](auto& e) {
                 data(e)["assertionState"] = "corrected";
                 data(e)["correctionOf"] = "memory.zero";
             },
             ""},
            {"capturedAt not a time", [](auto& e) { provenance(e)["capturedAt"] = "yesterday"; },
             "Continuity memory provenance capturedAt is invalid"},
            {"createdAt not a time", [](auto& e) { data(e)["createdAt"] = "2026-02-30T00:00:00Z"; },
             "Continuity memory createdAt is invalid"},
            {"updatedAt not a time", [](auto& e) { data(e)["updatedAt"] = "2026-03-01T10:00:00"; },
             "Continuity memory updatedAt is invalid"},
            {"occurredAt not a time", [](auto& e) { e.occurred_at = "now"; }, "Continuity memory occurredAt is invalid"},
            {"updated equals created", [](auto& e) { data(e)["updatedAt"] = "2026-03-01T09:30:00Z"; }, ""},
            {"created after updated", [](auto& e) { data(e)["createdAt"] = "2026-03-01T10:00:01Z"; },
             "Continuity memory timestamps are out of order"},
            {"occurred after updated", [](auto& e) { e.occurred_at = "2026-03-01T10:00:00.001Z"; },
             "Continuity memory timestamps are out of order"},
            {"far-future instants still compare",
             [](auto& e) {
                 data(e)["createdAt"] = "9999-12-31T23:59:59.5Z";
                 data(e)["updatedAt"] = "9999-12-31T23:59:59.25Z";
             },
             "Continuity memory timestamps are out of order"},
            {"offsets compare as instants", [](auto& e) { e.occurred_at = "2026-03-01T11:00:00+02:00"; }, ""},
            {"freshUntil a number", [](auto& e) { data(e)["freshUntil"] = 1; }, "Continuity memory freshUntil is invalid"},
            {"freshUntil a time", [](auto& e) { data(e)["freshUntil"] = "2027-01-01T00:00:00-05:00"; }, ""},
        });
}

TEST(ContinuityShape, DomainRules) {
    auto base = testing::sample_envelope();
    base.stream_id = "stream.talix.artifacts.account.42";
    base.payload.data = json::parse_strict(R"({"ownerAccountRef":"account.42","fileId":"card.one",
        "attachmentId":"card.one","documentId":"card.one","cardId":"c","cardKind":" ","projectId":"card.one",
        "receiptId":"r","scheduleId":"card.one","title":"t","rrule":"FREQ=DAILY","timeZone":"UTC","enabled":true})")
                            .value();
    // Without a type given, a type the contract pack lists for the domain.
    const auto domain = [](const char* d, const char* type = nullptr) {
        static const std::map<std::string, std::string> LISTED = {
            {"files", "file.upserted"},       {"edocs", "edoc.upserted"},         {"documents", "document.upserted"},
            {"attachments", "attachment.linked"}, {"cards", "card.upserted"},     {"projects", "project.upserted"},
            {"receipts", "receipt.upserted"}, {"vault.metadata", "vault.metadata.upserted"}};
        return [=](ContinuityEventEnvelope& e) {
            e.payload.domain = d;
            const auto listed = LISTED.find(d);
            e.payload.event_type = type ? type : listed != LISTED.end() ? listed->second : "x.upserted";
        };
    };
    run(base,
        {
            {"unknown domain", domain("weather"), "Continuity event domain is not supported by contract pack 1.4"},
            {"vault metadata passes here", domain("vault.metadata"), ""},
            {"files", domain("files"), ""},
            {"edocs", domain("edocs"), ""},
            {"documents", domain("documents"), ""},
            {"odocs is no domain of the pack",
             [&](auto& e) {
                 domain("odocs")(e);
                 e.payload.data.erase("ownerAccountRef");
             },
             "Continuity event domain is not supported by contract pack 1.4"},
            // Regression: a type no domain knows was stored and shown as a
            // message or a project.
            {"message of an unknown type", domain("conversations.messages", "message.reshaped.v2"),
             "Continuity conversations.messages event type is not supported by contract pack 1.4"},
            {"project of an unknown type", domain("projects", "project.reshaped.v2"),
             "Continuity projects event type is not supported by contract pack 1.4"},
            {"edoc deleted as a document", domain("edocs", "document.tombstoned"), ""},
            {"files stream of another account",
             [&](auto& e) {
                 domain("files")(e);
                 e.stream_id = "stream.talix.artifacts.account.43";
                 e.payload.data["fileId"] = "other";
             },
             "Continuity artifact stream must match payload.data.ownerAccountRef"},
            {"files owner not an account",
             [&](auto& e) {
                 domain("files")(e);
                 e.payload.data["ownerAccountRef"] = "account.0";
             },
             "artifact owner account ref is invalid"},
            {"files owner absent",
             [&](auto& e) {
                 domain("attachments", "attachment.upserted")(e);
                 e.payload.data.erase("ownerAccountRef");
             },
             "Continuity attachment.upserted requires payload.data.ownerAccountRef"},
            {"files id differs",
             [&](auto& e) {
                 domain("files")(e);
                 e.payload.data["fileId"] = "other";
             },
             "Continuity fileId must match the canonical event entityId"},
            {"attachment id differs",
             [&](auto& e) {
                 domain("attachments")(e);
                 e.payload.data["attachmentId"] = "other";
             },
             "Continuity attachmentId must match the canonical event entityId"},
            {"cards kind of spaces passes", domain("cards"), ""},
            {"cards without cardKind",
             [&](auto& e) {
                 domain("cards", "card.upserted")(e);
                 e.payload.data.erase("cardKind");
             },
             "Continuity card.upserted requires payload.data.cardKind"},
            {"project id differs",
             [&](auto& e) {
                 domain("projects")(e);
                 e.payload.data["projectId"] = "x";
             },
             "Continuity projectId must match the canonical event entityId"},
            {"receipts without id",
             [&](auto& e) {
                 domain("receipts", "receipt.upserted")(e);
                 e.payload.data["receiptId"] = "";
             },
             "Continuity receipt.upserted requires payload.data.receiptId"},
            {"schedule upserted", domain("schedules", "schedule.upserted"), ""},
            {"other schedule type",
             [&](auto& e) {
                 domain("schedules", "schedule.fired")(e);
                 e.payload.data = json::Value::object();
             },
             "Continuity schedules event type is not supported by contract pack 1.4"},
            {"schedule disabled as tombstone",
             [&](auto& e) {
                 domain("schedules", "schedule.disabled")(e);
                 e.tombstone = true;
             },
             "Continuity schedule tombstone operation does not match payload"},
            {"schedule tombstoned without tombstone", domain("schedules", "schedule.tombstoned"),
             "Continuity schedule tombstone operation does not match payload"},
            {"schedule enabled string",
             [&](auto& e) {
                 domain("schedules", "schedule.upserted")(e);
                 e.payload.data["enabled"] = "true";
             },
             "Continuity schedule event requires payload.data.enabled"},
            {"schedule without rrule",
             [&](auto& e) {
                 domain("schedules", "schedule.upserted")(e);
                 e.payload.data.erase("rrule");
             },
             "Continuity schedule.upserted requires payload.data.rrule"},
            {"schedule id differs",
             [&](auto& e) {
                 domain("schedules", "schedule.upserted")(e);
                 e.payload.data["scheduleId"] = "x";
             },
             "Continuity scheduleId must match the canonical event entityId"},
            // The gate hands Velmarr events to the Velmarr member checker.
            {"velmarr member rules", domain("velmarr", "velmarr.turn.requested"),
             "Continuity Velmarr requires payload.data.agentId"},
            {"work events go to the work-event rule", domain("zurirorer.work", "work.event.appended"),
             "Zurirorer continuity data contains an unknown field"},
            {"other work type", domain("zurirorer.work", "work.event.viewed"),
             "Zurirorer continuity domain operation is invalid"},
            {"agent events go to the agents rule", domain("contacts.agents", "agent.upserted"),
             "continuity agent payload contains an unknown field"},
            {"other agents type passes", domain("contacts.agents", "contact.upserted"), ""},
        });
}

TEST(ContinuityShape, TransferConversation) {
    auto base = testing::sample_envelope();
    base.entity_id = "transfer.self";
    base.payload.entity_id = "transfer.self";
    base.payload.domain = "conversations.messages";
    base.payload.event_type = "conversation.upserted";
    base.payload.data = json::parse_strict(R"({"conversationId":"transfer.self","title":"Transfer",
        "participants":[{"participantId":"account.42"}]})")
                            .value();
    const auto message = [](ContinuityEventEnvelope& e) {
        e.entity_id = "message.one";
        e.payload.entity_id = "message.one";
        e.payload.event_type = "message.created";
        e.payload.data = json::parse_strict(R"({"conversationId":"transfer.self","messageId":"message.one","role":"user"})").value();
    };
    run(base,
        {
            {"owner only", [](auto&) {}, ""},
            {"other title", [](auto& e) { e.payload.data["title"] = "Notes"; }, "Transfer conversation title must be Transfer"},
            {"participants absent", [](auto& e) { e.payload.data.erase("participants"); },
             "Transfer conversation requires the owner participant"},
            {"participant with null agentId", [](auto& e) { e.payload.data["participants"][0]["agentId"] = nullptr; },
             "Transfer conversation participants must contain only the owner account"},
            {"another account", [](auto& e) { e.payload.data["participants"][0]["participantId"] = "account.43"; },
             "Transfer conversation participants must contain only the owner account"},
            {"two participants",
             [](auto& e) { e.payload.data["participants"].push_back(e.payload.data["participants"][0]); },
             "Transfer conversation participants must contain only the owner account"},
            {"conversation id differs", [](auto& e) { e.entity_id = "conversation.two"; },
             "Continuity conversationId must match the canonical event entityId"},
            {"other conversation is not checked",
             [](auto& e) {
                 e.entity_id = "conversation.two";
                 e.payload.data = json::parse_strict(R"({"conversationId":"conversation.two"})").value();
             },
             ""},
            {"owner message", message, ""},
            {"message with null senderAgentId",
             [&](auto& e) {
                 message(e);
                 e.payload.data["senderAgentId"] = nullptr;
             },
             "Transfer messages must be owner-authored and cannot name an agent"},
            {"assistant message",
             [&](auto& e) {
                 message(e);
                 e.payload.data["role"] = "assistant";
             },
             "Transfer messages must be owner-authored and cannot name an agent"},
            {"message id differs",
             [&](auto& e) {
                 message(e);
                 e.payload.data["messageId"] = "message.two";
             },
             "Continuity messageId must match the canonical event entityId"},
        });
}

TEST(ContinuityScreens, CredentialShapedKeys) {
    const struct {
        const char* json;
        bool refused;
    } cases[] = {
        {R"({"apiKey":"x"})", true},
        {R"({"nested":[{"access_token":1}]})", true},
        {R"({"Nonce":1})", true},
        {R"({"nonceValue":1})", false},
        {R"({"userPIN":1})", true},
        {R"({"pinned":true})", false},
        {R"({"TOTP":1})", true},
        {R"({"otpauthUri":1})", false},
        {R"({"one-time-code":1})", true},
        {R"({"setup_code":1})", true},
        {R"({"Private-Key":1})", true},
        {R"({"vault_value":1})", true},
        {R"({"title":"token","items":["password"]})", false},
        {R"({"x":{"domain":"vault.metadata","label":"a"}})", true},
        {R"("apiKey")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto checked = routes::reject_credential_shaped_wire_keys(json::parse_strict(c.json).value());
        EXPECT_EQ(!checked.has_value(), c.refused);
    }
    EXPECT_EQ(routes::reject_credential_shaped_wire_keys(json::parse_strict(R"({"bearer":1})").value()).error(),
              "invalid_wire_payload: credential-shaped keys are forbidden");
}

TEST(ContinuityScreens, InboundVelmarr) {
    auto base = testing::sample_envelope();
    base.payload.domain = "velmarr";
    base.payload.event_type = "velmarr.turn.requested";
    const char* authoring = "Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status";
    const struct {
        const char* name;
        Change change;
        const char* error;
    } cases[] = {
        {"phone turn request", [](auto&) {}, ""},
        {"other domain", [](auto& e) { e.payload.domain = "cards"; e.origin.product = "talix"; }, ""},
        {"desktop product", [](auto& e) { e.origin.product = "talix"; }, authoring},
        {"receipt type", [](auto& e) { e.payload.event_type = "velmarr.turn.status"; }, authoring},
        {"thread upsert naming a session",
         [](auto& e) {
             e.payload.event_type = "velmarr.thread.upserted";
             e.payload.data["talixSession"] = nullptr;
         },
         "Continuity Ondova thread upsert cannot select an TALIX session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = base;
        c.change(e);
        const auto checked = velmarr_bridge::validate_inbound_velmarr_event(e);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace shape_test
}  // namespace talix::ondova::ledger
