// The work-event values: the body reader's accepted and refused forms with
// their exact texts (from a parsed value and from text alike), the compact
// writers with their member orders and nulls, the receipt reader and the
// authority kind's parser.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "zurirorer/values.h"

namespace values_test {

using namespace talix;
using namespace talix::zurirorer;

std::string written(const WorkEventBody& body) {
    auto text = write_body(body);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

TEST(WorkEventBodyReader, AcceptedBodiesAreWrittenBackInTheirCompactForm) {
    struct Case {
        const char* input;
        const char* written;
        const char* kind;
    };
    const Case cases[] = {
        {R"({"type":"observation_lost"})", R"({"type":"observation_lost","detail":null})", "observation_lost"},
        {R"({"detail":"x","type":"observation_restored"})", R"({"type":"observation_restored","detail":"x"})",
         "observation_restored"},
        {R"({"type":"evidence_claimed","summary":"s"})", R"({"type":"evidence_claimed","summary":"s","proof":null})",
         "evidence_claimed"},
        {R"({"type":"interrupt_requested","reason":null})", R"({"type":"interrupt_requested","reason":null})",
         "interrupt_requested"},
        {R"({"type":"interrupt_requested","reason":""})", R"({"type":"interrupt_requested","reason":""})",
         "interrupt_requested"},
        // An unknown member is dropped and never written again.
        {R"({"type":"lifecycle_observed","state":"active","note":1})",
         R"({"type":"lifecycle_observed","state":"active","detail":null})", "lifecycle_observed"},
        // "type" after the fields.
        {R"({"state":"blocked","detail":"d","type":"lifecycle_observed"})",
         R"({"type":"lifecycle_observed","state":"blocked","detail":"d"})", "lifecycle_observed"},
        {R"({"type":"interrupt_acknowledged","cancelled":true})",
         R"({"type":"interrupt_acknowledged","cancelled":true,"detail":null})", "interrupt_acknowledged"},
        // Proof members come out in byte order at every depth; arrays keep theirs.
        {R"({"type":"terminal_reported","outcome":"failed","summary":"s","proof":{"b":1,"a":{"d":[3,1],"c":2.5}}})",
         R"({"type":"terminal_reported","outcome":"failed","summary":"s","proof":{"a":{"c":2.5,"d":[3,1]},"b":1}})",
         "terminal_reported"},
        {R"({"type":"evidence_verdict","verdict":"rejected","claim_event_id":" c ","summary":"s","proof":null})",
         R"({"type":"evidence_verdict","verdict":"rejected","claim_event_id":" c ","summary":"s","proof":null})",
         "evidence_verdict"},
        {R"({"type":"evidence_claimed","summary":"é\n\"q\"","proof":"\u00e9"})",
         R"({"type":"evidence_claimed","summary":"é\n\"q\"","proof":"é"})", "evidence_claimed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto from_text = read_body_text(c.input);
        ASSERT_TRUE(from_text) << from_text.error();
        EXPECT_EQ(from_text->kind(), c.kind);
        EXPECT_EQ(written(*from_text), c.written);
        auto parsed = json::parse_strict(c.input);
        ASSERT_TRUE(parsed);
        auto from_value = read_body(*parsed);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, *from_text);
        // What is written reads back as the same body.
        auto again = read_body_text(written(*from_text));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *from_text);
    }
}

TEST(WorkEventBodyReader, RefusedBodiesNameTheirFault) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"("observation_lost")", "invalid type: string, expected internally tagged enum WorkEventBody"},
        {"5", "invalid type: integer `5`, expected internally tagged enum WorkEventBody"},
        {"null", "invalid type: null, expected internally tagged enum WorkEventBody"},
        {"[]", "invalid type: sequence, expected internally tagged enum WorkEventBody"},
        {R"({"detail":"x"})", "missing field `type`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier"},
        {R"({"type":"paused"})",
         "unknown variant `paused`, expected one of `lifecycle_observed`, `observation_lost`, "
         "`observation_restored`, `interrupt_requested`, `interrupt_acknowledged`, `evidence_claimed`, "
         "`evidence_verdict`, `terminal_reported`"},
        {R"({"type":"Lifecycle_Observed","state":"active"})",
         "unknown variant `Lifecycle_Observed`, expected one of `lifecycle_observed`, `observation_lost`, "
         "`observation_restored`, `interrupt_requested`, `interrupt_acknowledged`, `evidence_claimed`, "
         "`evidence_verdict`, `terminal_reported`"},
        {R"({"type":"interrupt_acknowledged"})", "missing field `cancelled`"},
        {R"({"type":"evidence_verdict"})", "missing field `verdict`"},
        {R"({"type":"evidence_verdict","verdict":"verified","summary":"s","claimEventId":"c"})",
         "missing field `claim_event_id`"},
        {R"({"type":"evidence_claimed"})", "missing field `summary`"},
        {R"({"type":"lifecycle_observed"})", "missing field `state`"},
        {R"({"type":"terminal_reported","summary":"s"})", "missing field `outcome`"},
        {R"({"type":"lifecycle_observed","state":"paused"})",
         "unknown variant `paused`, expected one of `never_started`, `active`, `waiting`, `blocked`, `succeeded`, "
         "`failed`, `cancelled`"},
        {R"({"type":"terminal_reported","outcome":"done","summary":"s"})",
         "unknown variant `done`, expected one of `succeeded`, `failed`, `cancelled`"},
        {R"({"type":"terminal_reported","outcome":"Succeeded","summary":"s"})",
         "unknown variant `Succeeded`, expected one of `succeeded`, `failed`, `cancelled`"},
        {R"({"type":"terminal_reported","outcome":"never_started","summary":"s"})",
         "unknown variant `never_started`, expected one of `succeeded`, `failed`, `cancelled`"},
        {R"({"type":"evidence_verdict","verdict":"accepted","claim_event_id":"c","summary":"s"})",
         "unknown variant `accepted`, expected `verified` or `rejected`"},
        {R"({"type":"interrupt_acknowledged","cancelled":"yes"})", "invalid type: string, expected a boolean"},
        {R"({"type":"evidence_claimed","summary":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"observation_lost","detail":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"type":"lifecycle_observed","state":1})", "invalid type: integer `1`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = json::parse_strict(c.input);
        ASSERT_TRUE(parsed);
        auto from_value = read_body(*parsed);
        ASSERT_FALSE(from_value);
        EXPECT_EQ(from_value.error(), c.error);
        auto from_text = read_body_text(c.input);
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_text.error(), c.error);
    }
}

TEST(WorkEventBodyReader, TextsRefuseARepeatedMemberByName) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"type":"observation_lost","type":"observation_lost"})", "duplicate field `type`"},
        {R"({"type":"observation_lost","detail":"a","detail":"b"})", "duplicate field `detail`"},
        {R"({"detail":1,"type":"observation_lost","detail":"b"})", "duplicate field `detail`"},
        {R"({"type":"evidence_claimed","summary":"s","proof":1,"proof":2})", "duplicate field `proof`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = read_body_text(c.input);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    // An unknown member may repeat; it is skipped either way.
    EXPECT_TRUE(read_body_text(R"({"type":"observation_lost","note":1,"note":2})"));
    // Malformed text and trailing bytes are refused.
    for (const char* text : {R"({"type":"observation_lost"} x)", R"({"type":"observation_lost")", "", "{,}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_body_text(text));
    }
}

// Regression: an integer beyond 64 bits in a proof was kept as its digits
// when the body came from a parsed value, but read back from storage as a
// double, so a stored proof no longer matched the bytes its receipt hashed.
TEST(WorkEventBodyReader, BigIntegersInProofsReadAsTheirNearestDoubleOnBothPaths) {
    const char* text = R"({"type":"evidence_claimed","summary":"s","proof":{"n":[18446744073709551616,-9223372036854775809]}})";
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed);
    auto from_value = read_body(*parsed);
    ASSERT_TRUE(from_value) << from_value.error();
    auto from_text = read_body_text(text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(written(*from_value), written(*from_text));
    EXPECT_EQ(written(*from_value),
              R"({"type":"evidence_claimed","summary":"s","proof":{"n":[1.8446744073709552e+19,-9.223372036854776e+18]}})");
    EXPECT_EQ(*read_body_text(written(*from_value)), *from_value);
}

TEST(WorkEventBodyReader, NestingStopsAtTheReadersDepthLimit) {
    const auto nested = [](int levels) {
        return std::string(R"({"type":"evidence_claimed","summary":"s","proof":)") + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    // The body itself is one level; its proof may open 126 more.
    EXPECT_TRUE(read_body_text(nested(126)));
    auto refused = read_body_text(nested(127));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("recursion limit exceeded"), std::string::npos) << refused.error();
}

TEST(WorkEventValues, EventsAndSnapshotsWriteEveryKeyInOrderWithNulls) {
    WorkEvent event;
    event.owner_account_ref = "account.7";
    event.work_id = "w";
    event.event_id = "e";
    event.idempotency_key = "k";
    event.local_sequence = 3;
    event.occurred_at = "2026-01-01T00:00:00Z";
    event.received_at = "2026-01-01T00:00:01+00:00";
    event.event = WorkEventBody{body::ObservationLost{}};
    event.authority_kind = EventAuthorityKind::independent_verifier;
    event.authority_id = "v";
    event.redaction_count = 2;
    EXPECT_EQ(*write_event(event),
              R"({"ownerAccountRef":"account.7","workId":"w","eventId":"e","idempotencyKey":"k","localSequence":3,)"
              R"("occurredAt":"2026-01-01T00:00:00Z","receivedAt":"2026-01-01T00:00:01+00:00",)"
              R"("event":{"type":"observation_lost","detail":null},"authorityKind":"independent_verifier",)"
              R"("authorityId":"v","redactionCount":2,"terminalReceipt":null})");

    WorkSnapshot snapshot;
    snapshot.owner_account_ref = "account.7";
    snapshot.work_id = "w";
    EXPECT_EQ(*write_snapshot(snapshot),
              R"({"ownerAccountRef":"account.7","workId":"w","lifecycle":"never_started","evidence":"unverified",)"
              R"("observation":"observed","interruptRequested":false,"interruptAcknowledged":false,)"
              R"("lastLocalSequence":0,"lastEventId":null,"terminalReceipt":null})");

    TerminalReceipt receipt{"r", "e", "w", 3, TerminalOutcome::cancelled, "s", json::Value{{"z", 1}, {"a", nullptr}},
                            "h", 1};
    const std::string receipt_text = *write_receipt(receipt);
    EXPECT_EQ(receipt_text,
              R"({"receiptId":"r","eventId":"e","workId":"w","localSequence":3,"outcome":"cancelled","summary":"s",)"
              R"("proof":{"a":null,"z":1},"proofHash":"h","redactionCount":1})");
    auto read = read_receipt_text(receipt_text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, receipt);
    EXPECT_EQ(write_json(WorkLifecycleState::never_started), "\"never_started\"");
    EXPECT_EQ(write_json(TerminalOutcome::succeeded), "\"succeeded\"");
}

TEST(WorkEventValues, ReceiptsNeedAllNineKeysOnceAndSkipUnknownOnes) {
    const std::string full =
        R"({"receiptId":"r","eventId":"e","workId":"w","localSequence":3,"outcome":"failed","summary":"s",)"
        R"("proof":null,"proofHash":"h","redactionCount":0)";
    EXPECT_TRUE(read_receipt_text(full + R"(,"extra":true})"));
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"receiptId":"r","eventId":"e","workId":"w","localSequence":3,"outcome":"failed","summary":"s",)"
         R"("proofHash":"h","redactionCount":0})",
         "missing field `proof`"},
        {full + R"(,"summary":"again"})", "duplicate field `summary`"},
        {R"({"receiptId":"r","eventId":"e","workId":"w","localSequence":-1,"outcome":"failed","summary":"s",)"
         R"("proof":null,"proofHash":"h","redactionCount":-1})",
         "invalid type: integer `-1`, expected u64"},
        {R"({"receiptId":"r","eventId":"e","workId":"w","localSequence":3,"outcome":"active","summary":"s",)"
         R"("proof":null,"proofHash":"h","redactionCount":0})",
         "unknown variant `active`, expected one of `succeeded`, `failed`, `cancelled`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_receipt_text(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(WorkEventValues, AuthorityKindsParseOnlyTheirExactWireNames) {
    EXPECT_EQ(*EventAuthorityKind::parse("runtime_observer"), EventAuthorityKind::runtime_observer);
    EXPECT_EQ(*EventAuthorityKind::parse("independent_verifier"), EventAuthorityKind::independent_verifier);
    for (const char* text : {"Runtime_Observer", " runtime_observer", "", "RuntimeObserver"}) {
        SCOPED_TRACE(text);
        auto parsed = EventAuthorityKind::parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "zurirorer event has an unknown authority kind");
    }
    EXPECT_EQ(state_name(EventAuthorityKind::independent_verifier), "IndependentVerifier");
    EXPECT_EQ(state_name(WorkLifecycleState::never_started), "NeverStarted");
    EXPECT_EQ(state_name(EvidenceState::rejected), "Rejected");
    EXPECT_EQ(state_name(ObservationState::lost), "Lost");
}

}  // namespace values_test
