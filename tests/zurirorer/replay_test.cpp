// The reduction of a unit of work's events into its snapshot: the rules of
// each kind, terminal states that stay, verdicts that apply only from an
// independent verifier to an earlier claim, and the two refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zurirorer/replay.h"

namespace replay_test {

using namespace talix;
using namespace talix::zurirorer;

constexpr const char* OWNER = "account.7";
constexpr const char* WORK = "w-1";

WorkEvent ev(std::int64_t sequence, std::string id, WorkEventBody body,
             EventAuthorityKind authority = EventAuthorityKind::runtime_observer) {
    WorkEvent e;
    e.owner_account_ref = OWNER;
    e.work_id = WORK;
    e.event_id = std::move(id);
    e.local_sequence = sequence;
    e.event = std::move(body);
    e.authority_kind = authority;
    if (const auto* t = std::get_if<body::TerminalReported>(&e.event.value)) {
        e.terminal_receipt = TerminalReceipt{"receipt-" + e.event_id, e.event_id, WORK, sequence, t->outcome,
                                             t->summary, nullptr, "h", 0};
    }
    return e;
}

WorkEventBody lifecycle(WorkLifecycleState state) { return {body::LifecycleObserved{state, std::nullopt}}; }
WorkEventBody terminal(TerminalOutcome outcome) { return {body::TerminalReported{outcome, "s", nullptr}}; }
WorkEventBody claim() { return {body::EvidenceClaimed{"s", nullptr}}; }
WorkEventBody verdict(EvidenceVerdict v, std::string claim_id) {
    return {body::EvidenceVerdict{v, std::move(claim_id), "s", nullptr}};
}
WorkEventBody acknowledged(bool cancelled) { return {body::InterruptAcknowledged{cancelled, std::nullopt}}; }
WorkEventBody requested() { return {body::InterruptRequested{}}; }
WorkEventBody lost() { return {body::ObservationLost{}}; }
WorkEventBody restored() { return {body::ObservationRestored{}}; }

constexpr auto VERIFIER = EventAuthorityKind::independent_verifier;

TEST(WorkEventReduction, NoEventsGiveTheInitialSnapshot) {
    auto snapshot = reduce_work_events(OWNER, WORK, {});
    ASSERT_TRUE(snapshot) << snapshot.error();
    WorkSnapshot expected;
    expected.owner_account_ref = OWNER;
    expected.work_id = WORK;
    EXPECT_EQ(*snapshot, expected);
}

TEST(WorkEventReduction, EachKindFoldsByItsRule) {
    using L = WorkLifecycleState;
    using E = EvidenceState;
    struct Case {
        const char* name;
        std::vector<WorkEvent> events;
        L lifecycle;
        E evidence;
        ObservationState observation = ObservationState::observed;
        bool requested = false;
        bool acknowledged = false;
        const char* receipt_of = nullptr;  // the event whose receipt the snapshot holds
    };
    const Case cases[] = {
        {"one active event", {ev(7, "a", lifecycle(L::active))}, L::active, E::unverified},
        {"failed stays failed", {ev(1, "t", terminal(TerminalOutcome::failed)), ev(2, "b", lifecycle(L::active))},
         L::failed, E::claimed, ObservationState::observed, false, false, "t"},
        {"the first terminal report decides",
         {ev(1, "t1", terminal(TerminalOutcome::succeeded)), ev(2, "t2", terminal(TerminalOutcome::failed))},
         L::succeeded, E::claimed, ObservationState::observed, false, false, "t1"},
        {"cancelled acknowledgement while waiting",
         {ev(1, "a", lifecycle(L::waiting)), ev(2, "b", acknowledged(true))}, L::cancelled, E::unverified,
         ObservationState::observed, false, true, nullptr},
        {"cancelled acknowledgement after success",
         {ev(1, "t", terminal(TerminalOutcome::succeeded)), ev(2, "r", requested()), ev(3, "b", acknowledged(true))},
         L::succeeded, E::claimed, ObservationState::observed, false, true, "t"},
        {"a request after an acknowledgement", {ev(1, "a", acknowledged(false)), ev(2, "b", requested())},
         L::never_started, E::unverified, ObservationState::observed, true, false, nullptr},
        {"an observed terminal state has no receipt and stays",
         {ev(1, "a", lifecycle(L::active)), ev(2, "b", lifecycle(L::succeeded)),
          ev(3, "t", terminal(TerminalOutcome::failed))},
         L::succeeded, E::claimed},
        {"an observer's verdict leaves a claim claimed",
         {ev(1, "A", claim()), ev(2, "v", verdict(EvidenceVerdict::verified, "A"))}, L::never_started, E::claimed},
        {"a verifier's verdicts apply and may swap",
         {ev(1, "A", claim()), ev(2, "v", verdict(EvidenceVerdict::verified, "A"), VERIFIER),
          ev(3, "w", verdict(EvidenceVerdict::rejected, "A"), VERIFIER)},
         L::never_started, E::rejected},
        {"a verdict for a claim never made",
         {ev(1, "v", verdict(EvidenceVerdict::verified, "nothing"), VERIFIER)}, L::never_started, E::claimed},
        {"a verdict for an unknown claim leaves a verdict in place",
         {ev(1, "A", claim()), ev(2, "v", verdict(EvidenceVerdict::verified, "A"), VERIFIER),
          ev(3, "w", verdict(EvidenceVerdict::rejected, "B"), VERIFIER)},
         L::never_started, E::verified},
        {"terminal reports are claims",
         {ev(1, "t", terminal(TerminalOutcome::succeeded)), ev(2, "v", verdict(EvidenceVerdict::verified, "t"), VERIFIER)},
         L::succeeded, E::verified, ObservationState::observed, false, false, "t"},
        {"a verdict before its claim does not apply",
         {ev(2, "v", verdict(EvidenceVerdict::verified, "A"), VERIFIER), ev(3, "A", claim())}, L::never_started,
         E::claimed},
        {"a verdict's own id is no claim",
         {ev(1, "v", verdict(EvidenceVerdict::verified, "x"), VERIFIER),
          ev(2, "w", verdict(EvidenceVerdict::rejected, "v"), VERIFIER)},
         L::never_started, E::claimed},
        {"lost then restored", {ev(1, "a", lost()), ev(2, "b", restored())}, L::never_started, E::unverified},
        {"lost after a terminal report",
         {ev(1, "t", terminal(TerminalOutcome::cancelled)), ev(2, "b", lost())}, L::cancelled, E::claimed,
         ObservationState::lost, false, false, "t"},
        {"gaps are fine", {ev(1, "a", lifecycle(L::active)), ev(5, "b", lifecycle(L::blocked)),
                           ev(9, "c", lifecycle(L::waiting))},
         L::waiting, E::unverified},
        {"folded in sequence order, not input order",
         {ev(3, "c", lifecycle(L::blocked)), ev(1, "a", lifecycle(L::active)), ev(2, "b", lifecycle(L::waiting))},
         L::blocked, E::unverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = reduce_work_events(OWNER, WORK, c.events);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->lifecycle, c.lifecycle);
        EXPECT_EQ(snapshot->evidence, c.evidence);
        EXPECT_EQ(snapshot->observation, c.observation);
        EXPECT_EQ(snapshot->interrupt_requested, c.requested);
        EXPECT_EQ(snapshot->interrupt_acknowledged, c.acknowledged);
        const WorkEvent* last = &c.events.front();
        for (const auto& e : c.events)
            if (e.local_sequence > last->local_sequence) last = &e;
        EXPECT_EQ(snapshot->last_local_sequence, last->local_sequence);
        EXPECT_EQ(snapshot->last_event_id, last->event_id);
        if (c.receipt_of) {
            ASSERT_TRUE(snapshot->terminal_receipt);
            EXPECT_EQ(snapshot->terminal_receipt->event_id, c.receipt_of);
        } else {
            EXPECT_FALSE(snapshot->terminal_receipt);
        }
    }
}

TEST(WorkEventReduction, RefusesRepeatedOrNonPositiveSequencesAndForeignEvents) {
    struct Case {
        const char* name;
        std::vector<WorkEvent> events;
        std::string_view error;
    };
    WorkEvent other_work = ev(2, "b", lost());
    other_work.work_id = "w-2";
    WorkEvent other_account = ev(2, "b", lost());
    other_account.owner_account_ref = "account.8";
    const Case cases[] = {
        {"3 and 3", {ev(3, "a", lost()), ev(3, "b", lost())}, SEQUENCE_NOT_INCREASING},
        {"a single 0", {ev(0, "a", lost())}, SEQUENCE_NOT_INCREASING},
        {"a negative one", {ev(-4, "a", lost())}, SEQUENCE_NOT_INCREASING},
        {"another work", {ev(1, "a", lost()), other_work}, REPLAY_CROSSED_BOUNDARY},
        {"another account", {ev(1, "a", lost()), other_account}, REPLAY_CROSSED_BOUNDARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = reduce_work_events(OWNER, WORK, c.events);
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error(), c.error);
    }
}

}  // namespace replay_test
