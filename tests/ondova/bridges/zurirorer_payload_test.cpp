// The work-event payload without a database: what a stored work event
// becomes on the wire (references instead of ids, proof hashes instead of
// proofs, optional members left out), the body, receipt and event-level
// rules with their exact sentences in their order, and the body a phone
// event turns back into.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "common/ids.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/shape.h"
#include "ondova/ledger/zurirorer_events.h"
#include "ondova/zurirorer_bridge/payload.h"
#include "zurirorer/values.h"

namespace talix::ondova::zurirorer_bridge {
namespace zurirorer_payload_test {

namespace body = zurirorer::body;
using json::Value;

const std::string HASH_A(64, 'a');

std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

zurirorer::WorkEvent stored_event(zurirorer::WorkEventBody b) {
    zurirorer::WorkEvent e;
    e.owner_account_ref = "account.42";
    e.work_id = "Work One/ü";
    e.event_id = "zurirorer.event.1";
    e.idempotency_key = "key.1";
    e.local_sequence = 3;
    e.occurred_at = "2026-03-01T10:00:00Z";
    e.received_at = "2026-03-01T10:00:01+00:00";
    e.event = std::move(b);
    e.authority_kind = zurirorer::EventAuthorityKind::independent_verifier;
    e.authority_id = "verifier-secret-id";
    e.redaction_count = 2;
    return e;
}

// A valid payload of a terminal report with its receipt.
Value valid_data() {
    const std::string ref = work_ref_of("work.1");
    return Value{
        {"workRef", ref},
        {"sourceEventId", "zurirorer.event.1"},
        {"localSequence", 4},
        {"occurredAt", "2026-03-01T10:00:00Z"},
        {"receivedAt", "2026-03-01T10:00:01.5+02:00"},
        {"authorityKind", "runtime_observer"},
        {"authorityRef", authority_ref_of("observer", zurirorer::EventAuthorityKind::runtime_observer)},
        {"redactionCount", 0},
        {"body", {{"type", "terminal_reported"}, {"outcome", "succeeded"}, {"summary", "done"}, {"proofHash", HASH_A}}},
        {"terminalReceipt",
         {{"receiptId", "zurirorer.terminal-receipt.1"},
          {"eventId", "zurirorer.event.1"},
          {"workRef", ref},
          {"localSequence", 4},
          {"outcome", "succeeded"},
          {"summary", "done"},
          {"proofHash", HASH_A},
          {"redactionCount", 0}}},
    };
}

ledger::ContinuityEventEnvelope envelope_of(Value data) {
    ledger::ContinuityEventEnvelope e;
    const std::string ref = data.is_object() && data.contains("workRef") && data["workRef"].is_string()
                                ? data["workRef"].get<std::string>()
                                : work_ref_of("work.1");
    e.entity_id = ref;
    e.revision = 4;
    e.payload.domain = std::string(ZURIRORER_DOMAIN);
    e.payload.event_type = std::string(WORK_EVENT_APPENDED);
    e.payload.entity_id = ref;
    e.payload.data = std::move(data);
    return e;
}

TEST(ZurirorerPayload, NamesWorkAndAuthorityByReferenceAndEachProofByItsHash) {
    const Value proof = Value::parse(R"({"b":[1,2.5,"x"],"a":{"z":null,"y":true}})");
    const Value reordered = Value::parse(R"({"a":{"y":true,"z":null},"b":[1,2.5,"x"]})");
    auto e = stored_event(zurirorer::WorkEventBody{body::EvidenceVerdict{
        zurirorer::EvidenceVerdict::rejected, "zurirorer.event.0", "looked", proof}});
    const auto data = zurirorer_event_data(e);
    ASSERT_TRUE(data) << data.error();

    const std::string work_ref = "work.zurirorer." + talix::sha256_hex("Work One/ü").substr(0, 32);
    const std::string authority_ref =
        "authority.zurirorer." + talix::sha256_hex("verifier-secret-id:IndependentVerifier").substr(0, 32);
    EXPECT_EQ(work_ref.size(), 47u);
    EXPECT_EQ((*data)["workRef"], work_ref);
    EXPECT_EQ((*data)["authorityRef"], authority_ref);
    EXPECT_EQ((*data)["authorityKind"], "independent_verifier");
    EXPECT_EQ((*data)["sourceEventId"], "zurirorer.event.1");
    EXPECT_EQ((*data)["localSequence"], 3);
    EXPECT_EQ((*data)["occurredAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ((*data)["receivedAt"], "2026-03-01T10:00:01+00:00");
    EXPECT_EQ((*data)["redactionCount"], 2);
    // No receipt: no member at all, not null.
    EXPECT_FALSE(data->contains("terminalReceipt"));

    // The proof hash is the canonical text's: member order does not count.
    const auto hash = hash_value(proof);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, talix::sha256_hex(R"({"a":{"y":true,"z":null},"b":[1,2.5,"x"]})"));
    EXPECT_EQ(hash_value(reordered).value(), *hash);
    EXPECT_EQ((*data)["body"], (Value{{"type", "evidence_verdict"},
                                      {"verdict", "rejected"},
                                      {"claimEventId", "zurirorer.event.0"},
                                      {"summary", "looked"},
                                      {"proofHash", *hash}}));
    // Members are written in byte order of their names.
    const std::string text = json::write_compact(*data).value();
    EXPECT_LT(text.find("\"authorityKind\""), text.find("\"authorityRef\""));
    EXPECT_LT(text.find("\"redactionCount\""), text.find("\"sourceEventId\""));
    // Neither the raw ids nor the proof's members leave the desktop.
    for (const char* secret : {"Work One", "verifier-secret-id", "\"y\":true"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    auto built = envelope_of(*data);
    built.revision = 3;
    const auto fits = validate_zurirorer_continuity_event(built);
    EXPECT_TRUE(fits) << fits.error();

    // One authority id under the two kinds gives two references; one work id
    // always the same.
    EXPECT_NE(authority_ref_of("same", zurirorer::EventAuthorityKind::runtime_observer),
              authority_ref_of("same", zurirorer::EventAuthorityKind::independent_verifier));
    EXPECT_EQ(work_ref_of("Work One/ü"), work_ref);
}

TEST(ZurirorerPayload, BuildsEachBodyKindWithOnlyItsMembers) {
    const Value proof = Value{{"k", 1}};
    const std::string proof_hash = talix::sha256_hex(R"({"k":1})");
    struct Case {
        const char* name;
        zurirorer::WorkEventBody stored;
        Value expected;
    };
    const Case cases[] = {
        {"lifecycle with detail",
         {body::LifecycleObserved{zurirorer::WorkLifecycleState::blocked, "waiting on disk"}},
         {{"type", "lifecycle_observed"}, {"state", "blocked"}, {"detail", "waiting on disk"}}},
        {"lifecycle without detail",
         {body::LifecycleObserved{zurirorer::WorkLifecycleState::never_started, std::nullopt}},
         {{"type", "lifecycle_observed"}, {"state", "never_started"}}},
        {"observation lost", {body::ObservationLost{std::nullopt}}, {{"type", "observation_lost"}}},
        {"observation restored",
         {body::ObservationRestored{"back"}},
         {{"type", "observation_restored"}, {"detail", "back"}}},
        {"interrupt requested", {body::InterruptRequested{"stop"}}, {{"type", "interrupt_requested"}, {"reason", "stop"}}},
        {"interrupt acknowledged",
         {body::InterruptAcknowledged{true, std::nullopt}},
         {{"type", "interrupt_acknowledged"}, {"cancelled", true}}},
        {"evidence claimed",
         {body::EvidenceClaimed{"tests pass", proof}},
         {{"type", "evidence_claimed"}, {"summary", "tests pass"}, {"proofHash", proof_hash}}},
        {"terminal reported",
         {body::TerminalReported{zurirorer::TerminalOutcome::failed, "broke", proof}},
         {{"type", "terminal_reported"}, {"outcome", "failed"}, {"summary", "broke"}, {"proofHash", proof_hash}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = zurirorer_event_data(stored_event(c.stored));
        ASSERT_TRUE(data) << data.error();
        EXPECT_EQ((*data)["body"], c.expected);
        EXPECT_TRUE(validate_zurirorer_body((*data)["body"])) << (*data)["body"].dump();
    }
}

TEST(ZurirorerPayload, CarriesTheReceiptWithTheWorkReferenceAndWithoutItsProof) {
    auto e = stored_event(zurirorer::WorkEventBody{
        body::TerminalReported{zurirorer::TerminalOutcome::succeeded, "done", Value{{"log", "secret-proof-text"}}}});
    e.terminal_receipt = zurirorer::TerminalReceipt{
        "zurirorer.terminal-receipt.9", "zurirorer.event.1", "Work One/ü", 3, zurirorer::TerminalOutcome::succeeded,
        "done", Value{{"log", "secret-proof-text"}}, HASH_A, 1};
    const auto data = zurirorer_event_data(e);
    ASSERT_TRUE(data) << data.error();
    const Value& receipt = (*data)["terminalReceipt"];
    EXPECT_EQ(receipt, (Value{{"receiptId", "zurirorer.terminal-receipt.9"},
                              {"eventId", "zurirorer.event.1"},
                              {"workRef", work_ref_of("Work One/ü")},
                              {"localSequence", 3},
                              {"outcome", "succeeded"},
                              {"summary", "done"},
                              {"proofHash", HASH_A},
                              {"redactionCount", 1}}));
    EXPECT_EQ(json::write_compact(*data).value().find("secret-proof-text"), std::string::npos);
    EXPECT_TRUE(validate_terminal_receipt(receipt, work_ref_of("Work One/ü"), 3));
}

TEST(ZurirorerPayload, BodyRulesRunInOrderWithTheirSentences) {
    const std::string ok_detail = repeated("é", 8192);  // 16384 bytes
    struct Case {
        const char* name;
        Value body;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"detail of 8192 two-byte characters", {{"type", "observation_lost"}, {"detail", ok_detail}}, nullptr},
        {"detail of 8193 characters",
         {{"type", "observation_lost"}, {"detail", ok_detail + "é"}},
         "Zurirorer continuity detail is invalid"},
        {"null detail", {{"type", "observation_restored"}, {"detail", nullptr}}, "Zurirorer continuity detail is invalid"},
        {"reason on a lifecycle body before its bad state",
         {{"type", "lifecycle_observed"}, {"state", "sleeping"}, {"reason", "x"}},
         "Zurirorer continuity body contains an unknown field"},
        {"no type", {{"detail", "x"}}, "Zurirorer continuity body requires type"},
        {"type not a string", {{"type", 3}}, "Zurirorer continuity body type is invalid"},
        {"unknown type", {{"type", "work_deleted"}}, "Zurirorer continuity body type is invalid"},
        {"missing required", {{"type", "evidence_claimed"}, {"summary", "s"}}, "Zurirorer continuity body is missing a required field"},
        {"reason too long",
         {{"type", "interrupt_requested"}, {"reason", std::string(8193, 'r')}},
         "Zurirorer continuity reason is invalid"},
        {"upper-case proof hash",
         {{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(64, 'F')}},
         nullptr},
        {"proof hash of 63 digits",
         {{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(63, 'a')}},
         "Zurirorer continuity proofHash is invalid"},
        {"proof hash of 65 digits",
         {{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(65, 'a')}},
         "Zurirorer continuity proofHash is invalid"},
        {"proof hash not hexadecimal",
         {{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(63, 'a') + "g"}},
         "Zurirorer continuity proofHash is invalid"},
        {"over-long summary and a wrong verdict report the summary",
         {{"type", "evidence_verdict"},
          {"verdict", "maybe"},
          {"claimEventId", "zurirorer.event.1"},
          {"summary", std::string(8193, 's')},
          {"proofHash", HASH_A}},
         "Zurirorer continuity summary is invalid"},
        {"wrong verdict",
         {{"type", "evidence_verdict"},
          {"verdict", "maybe"},
          {"claimEventId", "zurirorer.event.1"},
          {"summary", "s"},
          {"proofHash", HASH_A}},
         "Zurirorer continuity verdict is invalid"},
        {"claimEventId with a capital",
         {{"type", "evidence_verdict"},
          {"verdict", "verified"},
          {"claimEventId", "zurirorer.Event.1"},
          {"summary", "s"},
          {"proofHash", HASH_A}},
         "Continuity claimEventId is not a contract identifier"},
        {"claimEventId not a string",
         {{"type", "evidence_verdict"}, {"verdict", "verified"}, {"claimEventId", 7}, {"summary", "s"}, {"proofHash", HASH_A}},
         "Zurirorer claimEventId is invalid"},
        {"wrong outcome",
         {{"type", "terminal_reported"}, {"outcome", "done"}, {"summary", "s"}, {"proofHash", HASH_A}},
         "Zurirorer continuity outcome is invalid"},
        {"wrong state", {{"type", "lifecycle_observed"}, {"state", "Active"}}, "Zurirorer continuity lifecycle state is invalid"},
        {"cancelled not a boolean",
         {{"type", "interrupt_acknowledged"}, {"cancelled", "yes"}},
         "Zurirorer continuity cancelled value is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = validate_zurirorer_body(c.body);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ZurirorerPayload, ReceiptRulesRunInOrderWithTheirSentences) {
    const Value base = valid_data()["terminalReceipt"];
    const std::string ref = base["workRef"].get<std::string>();
    struct Case {
        const char* name;
        Value receipt;
        const char* error;
    };
    auto with = [&](const char* member, Value value) {
        Value out = base;
        out[member] = std::move(value);
        return out;
    };
    Value seven = base;
    seven.erase("redactionCount");
    Value nine = base;
    nine["proof"] = Value{{"log", "x"}};
    const Case cases[] = {
        {"the valid receipt", base, nullptr},
        {"seven members", seven, "Zurirorer terminalReceipt shape is invalid"},
        {"nine members", nine, "Zurirorer terminalReceipt shape is invalid"},
        {"receiptId not a string", with("receiptId", 1), "Zurirorer terminalReceipt receiptId is invalid"},
        {"receiptId with a capital", with("receiptId", "Receipt.1"), "Continuity receiptId is not a contract identifier"},
        {"eventId too short", with("eventId", "ab"), "Continuity eventId is not a contract identifier"},
        {"another workRef", with("workRef", work_ref_of("work.2")), "Zurirorer terminalReceipt values are invalid"},
        {"another localSequence", with("localSequence", 5), "Zurirorer terminalReceipt values are invalid"},
        {"localSequence as text", with("localSequence", "4"), "Zurirorer terminalReceipt values are invalid"},
        {"short proof hash", with("proofHash", std::string(63, 'a')), "Zurirorer terminalReceipt values are invalid"},
        {"long summary", with("summary", std::string(8193, 's')), "Zurirorer terminalReceipt values are invalid"},
        {"wrong outcome", with("outcome", "verified"), "Zurirorer terminalReceipt values are invalid"},
        {"negative redaction count", with("redactionCount", -1), "Zurirorer terminalReceipt values are invalid"},
        {"a large redaction count", with("redactionCount", 5000000), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = validate_terminal_receipt(c.receipt, ref, 4);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ZurirorerPayload, EventRulesRunInOrderAndThePushGateGivesTheSameAnswer) {
    struct Case {
        const char* name;
        std::function<void(ledger::ContinuityEventEnvelope&)> change;
        const char* error;
    };
    auto set = [](const char* member, Value value) {
        return [member, value](ledger::ContinuityEventEnvelope& e) { e.payload.data[member] = value; };
    };
    auto drop = [](const char* member) {
        return [member](ledger::ContinuityEventEnvelope& e) { e.payload.data.erase(member); };
    };
    const Case cases[] = {
        {"the valid event", [](auto&) {}, nullptr},
        {"another event type", [](auto& e) { e.payload.event_type = "work.event.deleted"; },
         "Zurirorer continuity domain operation is invalid"},
        {"data not an object", [](auto& e) { e.payload.data = Value::array(); }, "Zurirorer continuity data must be an object"},
        {"an unknown data member", set("proof", Value{{"a", 1}}), "Zurirorer continuity data contains an unknown field"},
        {"no workRef", drop("workRef"), "Zurirorer continuity requires workRef"},
        {"workRef with a capital",
         [](auto& e) {
             e.payload.data["workRef"] = "Work.1";
             e.entity_id = e.payload.entity_id = "Work.1";
         },
         "Continuity workRef is not a contract identifier"},
        {"entityId other than workRef", [](auto& e) { e.entity_id = work_ref_of("work.2"); },
         "Zurirorer continuity identifiers do not match"},
        {"payload entityId other than workRef", [](auto& e) { e.payload.entity_id = work_ref_of("work.2"); },
         "Zurirorer continuity identifiers do not match"},
        {"empty sourceEventId", set("sourceEventId", ""), "Zurirorer continuity requires sourceEventId"},
        {"authorityRef not an identifier", set("authorityRef", "authority zurirorer"),
         "Continuity authorityRef is not a contract identifier"},
        {"no authorityKind", drop("authorityKind"), "Zurirorer continuity requires authorityKind"},
        {"unknown authorityKind", set("authorityKind", "phone_user"), "Zurirorer continuity authorityKind is invalid"},
        {"localSequence 0", set("localSequence", 0), "Zurirorer continuity localSequence is invalid"},
        {"localSequence as a float", set("localSequence", 4.0), "Zurirorer continuity localSequence is invalid"},
        {"revision other than localSequence", [](auto& e) { e.revision = 5; },
         "Zurirorer continuity revision does not match localSequence"},
        {"no receivedAt", drop("receivedAt"), "Zurirorer continuity requires receivedAt"},
        {"bare date-time without offset", set("occurredAt", "2026-03-01T10:00:00"), "Zurirorer continuity timestamp is invalid"},
        {"a date alone", set("receivedAt", "2026-03-01"), "Zurirorer continuity timestamp is invalid"},
        {"redactionCount 1000000", set("redactionCount", 1000000), nullptr},
        {"redactionCount 1000001", set("redactionCount", 1000001), "Zurirorer continuity redactionCount is invalid"},
        {"negative redactionCount", set("redactionCount", -1), "Zurirorer continuity redactionCount is invalid"},
        {"no redactionCount", drop("redactionCount"), "Zurirorer continuity redactionCount is invalid"},
        {"body not an object", set("body", "terminal"), "Zurirorer continuity body is invalid"},
        {"no body", drop("body"), "Zurirorer continuity body is invalid"},
        {"the body's own sentence", set("body", Value{{"type", "nothing"}}), "Zurirorer continuity body type is invalid"},
        {"receipt not an object", set("terminalReceipt", nullptr), "Zurirorer terminalReceipt is invalid"},
        {"receipt of another sequence",
         [](auto& e) { e.payload.data["terminalReceipt"]["localSequence"] = 3; },
         "Zurirorer terminalReceipt values are invalid"},
        {"no receipt", drop("terminalReceipt"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = envelope_of(valid_data());
        c.change(e);
        const auto checked = validate_zurirorer_continuity_event(e);
        const auto gate = ledger::validate_domain_projection_shape(e);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error();
            EXPECT_TRUE(gate) << gate.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
            // The gate asks the rule only for "work.event.appended".
            if (e.payload.event_type == WORK_EVENT_APPENDED) {
                ASSERT_FALSE(gate);
                EXPECT_EQ(gate.error(), c.error);
            }
        }
    }
}

TEST(ZurirorerPayload, APhoneBodyBecomesAWorkEventBodyWithTheImportedProof) {
    struct Case {
        const char* name;
        Value body;
        zurirorer::WorkEventBody expected;
    };
    const Value imported{{"continuityProofHash", std::string(64, 'B')}, {"sourceRedactionCount", 7}};
    const Case cases[] = {
        {"lifecycle",
         {{"type", "lifecycle_observed"}, {"state", "waiting"}, {"detail", "d"}},
         {body::LifecycleObserved{zurirorer::WorkLifecycleState::waiting, "d"}}},
        {"lost", {{"type", "observation_lost"}}, {body::ObservationLost{std::nullopt}}},
        {"restored", {{"type", "observation_restored"}, {"detail", "r"}}, {body::ObservationRestored{"r"}}},
        {"interrupt", {{"type", "interrupt_requested"}}, {body::InterruptRequested{std::nullopt}}},
        {"acknowledged",
         {{"type", "interrupt_acknowledged"}, {"cancelled", false}, {"detail", "no"}},
         {body::InterruptAcknowledged{false, "no"}}},
        {"claim",
         {{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(64, 'B')}},
         {body::EvidenceClaimed{"s", imported}}},
        {"verdict",
         {{"type", "evidence_verdict"},
          {"verdict", "verified"},
          {"claimEventId", "zurirorer.event.1"},
          {"summary", "ok"},
          {"proofHash", std::string(64, 'B')}},
         {body::EvidenceVerdict{zurirorer::EvidenceVerdict::verified, "zurirorer.event.1", "ok", imported}}},
        {"terminal",
         {{"type", "terminal_reported"}, {"outcome", "cancelled"}, {"summary", "x"}, {"proofHash", std::string(64, 'B')}},
         {body::TerminalReported{zurirorer::TerminalOutcome::cancelled, "x", imported}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(validate_zurirorer_body(c.body));
        const auto converted = imported_work_event_body(c.body, 7);
        ASSERT_TRUE(converted) << converted.error();
        EXPECT_EQ(*converted, c.expected);
    }
    // An unvalidated body is refused rather than guessed at.
    const auto refused = imported_work_event_body(Value{{"type", "lifecycle_observed"}, {"state", "asleep"}}, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Zurirorer continuity body is invalid");
}

}  // namespace zurirorer_payload_test
}  // namespace talix::ondova::zurirorer_bridge
