// Work events both ways through the signed sync routes, with the phone
// stand-in (tests/support/continuity_phone.py) written from the wire format
// alone: the phone's pushed work events of every body kind land in the
// work-event ledger once, a replayed push appends nothing, and the served
// pull publishes the desktop's own work events signed and chained as the
// phone checks them, naming work, authority and proof only by reference and
// hash, and never the events the phone sent.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/ids.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "zurirorer/ledger.h"
#include "zurirorer/schema.h"

namespace talix::ondova::listener {
namespace zurirorer_routes_test {

namespace body = zurirorer::body;

constexpr const char* RAW_WORK = "desk unit of work 7f3a";
constexpr const char* RAW_AUTHORITY = "desk-observer-raw-id";
constexpr const char* RAW_PROOF = "raw proof text of the desk";

std::string short_hash(std::string_view text) { return talix::sha256_hex(text).substr(0, 32); }

class ZurirorerRoutesTest : public testing::PhoneRoutesTest {
protected:
    void append_desk(const std::string& key, zurirorer::WorkEventBody b) {
        ASSERT_TRUE(zurirorer::initialize_schema(db()));
        zurirorer::AppendWorkEventRequest request{RAW_WORK, key, "2026-03-01T08:00:00Z", RAW_AUTHORITY, std::move(b)};
        const auto outcome = zurirorer::append_work_event(db(), "account.42", request,
                                                          zurirorer::EventAuthorityKind::runtime_observer, RAW_AUTHORITY);
        ASSERT_TRUE(outcome) << outcome.error();
    }

    std::vector<zurirorer::WorkEvent> work_events() {
        auto events = zurirorer::load_account_work_events(db(), "account.42");
        EXPECT_TRUE(events) << events.error();
        return events ? *events : std::vector<zurirorer::WorkEvent>();
    }
};

TEST_F(ZurirorerRoutesTest, WorkEventsTravelBothWaysByReferenceWithoutEchoOrRepeat) {
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    append_desk("desk.1", {body::LifecycleObserved{zurirorer::WorkLifecycleState::active, "running"}});
    append_desk("desk.2", {body::TerminalReported{zurirorer::TerminalOutcome::succeeded, "done",
                                                  json::Value{{"log", RAW_PROOF}}}});

    const auto pushed = phone({"push", "request.push.w", "push-w", "1", "8", "work"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    ASSERT_EQ(pushed["reply"]["acceptedEventIds"].size(), 8u) << pushed.dump();
    const std::string phone_ref = "work.zurirorer." + short_hash("phone unit of work");
    const std::string phone_authority =
        "authority.zurirorer." + short_hash("phone verifier:IndependentVerifier");
    auto imported = [&] {
        std::vector<zurirorer::WorkEvent> out;
        for (auto& e : work_events()) {
            if (e.work_id == phone_ref) out.push_back(std::move(e));
        }
        return out;
    };
    const auto from_phone = imported();
    ASSERT_EQ(from_phone.size(), 8u);
    const char* kinds[] = {"lifecycle_observed",     "observation_lost", "observation_restored", "interrupt_requested",
                           "interrupt_acknowledged", "evidence_claimed", "evidence_verdict",     "terminal_reported"};
    for (std::size_t i = 0; i < from_phone.size(); ++i) {
        SCOPED_TRACE(kinds[i]);
        EXPECT_EQ(from_phone[i].event.kind(), kinds[i]);
        EXPECT_TRUE(from_phone[i].idempotency_key.starts_with("continuity-import."));
        EXPECT_EQ(from_phone[i].authority_kind, zurirorer::EventAuthorityKind::independent_verifier);
        EXPECT_EQ(from_phone[i].authority_id, phone_authority);
    }
    const auto* verdict = std::get_if<body::EvidenceVerdict>(&from_phone[6].event.value);
    ASSERT_NE(verdict, nullptr);
    ASSERT_TRUE(verdict->proof.is_object());
    EXPECT_EQ(verdict->proof.size(), 2u);
    EXPECT_EQ(verdict->proof["sourceRedactionCount"], 2);
    EXPECT_TRUE(verdict->proof.contains("continuityProofHash"));

    // The phone retries the same push: the route replays it to the bridge
    // and the ledger finds each key again.
    const auto replayed = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(replayed["status"], 202) << replayed.dump();
    EXPECT_EQ(imported().size(), 8u);
    EXPECT_EQ(work_events().size(), 10u);

    const std::string stream = "stream.zurirorer.account.42." + m_identity.device_id;
    const auto pulled = phone({"pull-stream", stream, "10", m_identity.public_key.value});
    ASSERT_EQ(pulled["status"], 200) << pulled.dump();
    EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
    EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
    // Only the desktop's two: nothing the phone sent goes back.
    ASSERT_EQ(pulled["events"].size(), 2u) << pulled.dump();
    const std::string desk_ref = "work.zurirorer." + short_hash(RAW_WORK);
    for (const auto& event : pulled["events"]) {
        EXPECT_EQ(event["entityId"], desk_ref);
        EXPECT_EQ(event["payload"]["domain"], "zurirorer.work");
        EXPECT_EQ(event["payload"]["eventType"], "work.event.appended");
        EXPECT_EQ(event["payload"]["data"]["authorityRef"],
                  "authority.zurirorer." + short_hash(std::string(RAW_AUTHORITY) + ":RuntimeObserver"));
    }
    const auto& report = pulled["events"][1]["payload"]["data"];
    const std::string proof_hash = talix::sha256_hex(std::string(R"({"log":")") + RAW_PROOF + "\"}");
    EXPECT_EQ(report["body"]["proofHash"], proof_hash);
    EXPECT_EQ(report["terminalReceipt"]["proofHash"], proof_hash);
    EXPECT_EQ(report["terminalReceipt"]["workRef"], desk_ref);
    const std::string text = pulled.dump();
    for (const char* raw : {RAW_WORK, RAW_AUTHORITY, RAW_PROOF, "\"proof\"", "\"workId\""}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(text.find(raw), std::string::npos);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = '" + stream + "'"), 2);
    // The sync summary advertises this installation's work-event stream.
    const auto advertised = communications::ondova_continuity_stream_ids(db(), m_identity.device_id);
    ASSERT_TRUE(advertised) << advertised.error();
    EXPECT_NE(std::find(advertised->begin(), advertised->end(), stream), advertised->end());
}

}  // namespace zurirorer_routes_test
}  // namespace talix::ondova::listener
