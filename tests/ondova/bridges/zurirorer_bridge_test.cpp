// The work-event bridge on a real database, the real work-event ledger,
// continuity ledger store and projection, and a private gnome-keyring
// holding the installation key and the continuity data keys: what the
// account's work events become on this installation's stream, once each and
// on one chain; the runs that open no transaction; one bad stored event
// stopping every run with nothing left; the phone's events appended once,
// never published back, stopping at the first failure; the authority
// checked after the appends; and a child stopped inside the transaction.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "accounts/account_authority.h"
#include "bridge_ledger_fixture.h"
#include "common/ids.h"
#include "fixture.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/zurirorer_events.h"
#include "ondova/zurirorer_bridge.h"
#include "ondova/zurirorer_bridge/payload.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"
#include "zurirorer/ledger.h"
#include "zurirorer/schema.h"

namespace talix::ondova::zurirorer_bridge {
namespace zurirorer_bridge_test {

using json::Value;
using bridges_testing::Published;

namespace body = zurirorer::body;

constexpr const char* OWNER = "account.42";
const std::string PROOF_HASH = std::string(64, 'c');

std::string published_id(std::string_view work_event_id) {
    return "event.talix.zurirorer." + ledger::continuity_hash(work_event_id).substr(0, 24);
}

zurirorer::WorkEventBody terminal(std::string summary, Value proof) {
    return {body::TerminalReported{zurirorer::TerminalOutcome::succeeded, std::move(summary), std::move(proof)}};
}

// The data of a phone event, valid as it stands.
Value phone_data(const std::string& work_ref, Value b, std::int64_t sequence = 1,
                 const char* kind = "independent_verifier") {
    return Value{{"workRef", work_ref},
                 {"sourceEventId", "phone.event." + std::to_string(sequence)},
                 {"localSequence", sequence},
                 {"occurredAt", "2026-04-02T08:00:00+02:00"},
                 {"receivedAt", "2026-04-02T08:00:01Z"},
                 {"authorityKind", kind},
                 {"authorityRef", "authority.zurirorer.phone-verifier"},
                 {"redactionCount", 3},
                 {"body", std::move(b)}};
}

ledger::ContinuityEventEnvelope phone_event(const std::string& event_id, Value data) {
    const std::string ref = data["workRef"].get<std::string>();
    const std::int64_t sequence = data["localSequence"].get<std::int64_t>();
    return projection_testing::envelope(event_id, std::string(ZURIRORER_DOMAIN), std::string(WORK_EVENT_APPENDED), ref,
                                        std::move(data), sequence);
}

class ZurirorerBridge : public bridges_testing::SignedInLedgerTest {
protected:
    void SetUp() override {
        SignedInLedgerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(zurirorer::initialize_schema(db()));
    }

    std::string stream() { return "stream.zurirorer.account.42." + installation().device_id; }

    // Appends a work event as the work-event commands do; its event id.
    std::string append(const std::string& work_id, const std::string& key, zurirorer::WorkEventBody b,
                       zurirorer::EventAuthorityKind kind = zurirorer::EventAuthorityKind::runtime_observer) {
        zurirorer::AppendWorkEventRequest request{work_id, key, "2026-03-01T10:00:00Z", "observer.one", std::move(b)};
        auto outcome = zurirorer::append_work_event(db(), OWNER, request, kind, "observer.one");
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? outcome->event.event_id : std::string();
    }

    Result<std::int64_t> materialize() {
        const auto authority = TRY(accounts::authority::active(db()));
        return materialize_zurirorer_continuity_events_for_authority(db(), authority);
    }

    Result<void> ingest(const std::vector<ledger::ContinuityEventEnvelope>& events) {
        const auto authority = TRY(accounts::authority::active(db()));
        return ingest_zurirorer_continuity_events_for_authority(db(), events, authority);
    }

    std::vector<zurirorer::WorkEvent> local_events() {
        auto events = zurirorer::load_account_work_events(db(), OWNER);
        EXPECT_TRUE(events) << events.error();
        return events ? *events : std::vector<zurirorer::WorkEvent>();
    }

    std::vector<Published> published() { return published_on(stream()); }
};

TEST_F(ZurirorerBridge, PublishesTheAccountsWorkEventsOnceOnOneChainAndNeverAnImportedOne) {
    const std::string first = append("work.alpha", "k1", {body::LifecycleObserved{zurirorer::WorkLifecycleState::active,
                                                                                   std::nullopt}});
    append("work.alpha", "continuity-import.0123", {body::ObservationLost{"from the phone"}});
    const std::string second = append("work.beta", "k2", {body::EvidenceClaimed{"claim", Value{{"log", "proof-body"}}}},
                                      zurirorer::EventAuthorityKind::independent_verifier);
    const std::string third = append("work.alpha", "k3", terminal("done", Value{{"artifact", "proof-file"}}));

    auto signing_reads = identity::OsOndovaSigningKeyStore::read_count();
    const auto run = materialize();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 3);
    EXPECT_EQ(identity::OsOndovaSigningKeyStore::read_count() - signing_reads, 1u);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    const std::string alpha = work_ref_of("work.alpha");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {published_id(first), alpha}, {published_id(second), work_ref_of("work.beta")}, {published_id(third), alpha}};
    const std::vector<std::int64_t> sequences = {1, 3, 4};  // the import holds local sequence 2
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].event_id, expected[i].first);
        EXPECT_EQ(events[i].entity_id, expected[i].second);
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(events[i].revision, sequences[i]);
        EXPECT_EQ(events[i].counter, sequences[i]);
        EXPECT_EQ(events[i].operation, "work.event.appended");
        EXPECT_EQ(events[i].previous, i == 0 ? std::nullopt : std::optional<std::string>(events[i - 1].content_hash));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE domain = 'zurirorer.work'"), 2);
    // Whatever the store keeps in the clear or sealed, no raw id or proof.
    for (const char* raw : {"work.alpha", "work.beta", "observer.one", "proof-body", "proof-file"}) {
        SCOPED_TRACE(raw);
        const std::string pattern = std::string("'%") + raw + "%'";
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE payload_json LIKE " + pattern +
                        " OR entity_id LIKE " + pattern + " OR correlation_id LIKE " + pattern),
                  0);
    }

    // Nothing new: the transaction runs, appends nothing and reads no key.
    signing_reads = identity::OsOndovaSigningKeyStore::read_count();
    const auto again = materialize();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(identity::OsOndovaSigningKeyStore::read_count(), signing_reads);
    EXPECT_EQ(ledger_rows(), 3);

    // A new event continues the chain.
    const std::string fourth = append("work.beta", "k4", {body::InterruptRequested{"user"}});
    const auto third_run = materialize();
    ASSERT_TRUE(third_run) << third_run.error();
    EXPECT_EQ(*third_run, 1);
    const auto after = published();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].event_id, published_id(fourth));
    EXPECT_EQ(after[3].previous, after[2].content_hash);
}

TEST_F(ZurirorerBridge, AnAccountWithoutWorkEventsGivesZeroWithoutMakingAnIdentity) {
    const auto run = materialize();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_installation_identity"), 0);

    // Another account's events are not this account's to publish.
    zurirorer::AppendWorkEventRequest request{"work.other", "k", std::nullopt, "a", {body::ObservationLost{}}};
    ASSERT_TRUE(zurirorer::append_work_event(db(), "account.7", request,
                                             zurirorer::EventAuthorityKind::runtime_observer, "a"));
    const auto still = materialize();
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(*still, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_installation_identity"), 0);
}

TEST_F(ZurirorerBridge, OneStoredEventBreakingThePayloadRulesStopsEveryRunWithNothingLeft) {
    append("work.alpha", "k1", {body::ObservationLost{}});
    const std::string bad = append("work.alpha", "k2", {body::ObservationRestored{}});
    append("work.alpha", "k3", {body::ObservationLost{}});
    ASSERT_TRUE(db().execute("UPDATE zurirorer_work_events SET redaction_count = 1000001 WHERE event_id = ?1", bad));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto run = materialize();
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), "Zurirorer continuity redactionCount is invalid");
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(entity_rows(), 0);
    }
}

TEST_F(ZurirorerBridge, AStaleAuthorityPublishesNothingAndAnEmptyPushStillChecksIt) {
    append("work.alpha", "k1", {body::ObservationLost{}});
    const auto captured = accounts::authority::active(db());
    ASSERT_TRUE(captured) << captured.error();
    ASSERT_NO_FATAL_FAILURE(sign_in(7));
    const auto run = materialize_zurirorer_continuity_events_for_authority(db(), *captured);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), accounts::authority::AUTHORITY_CHANGED);
    const auto empty = ingest_zurirorer_continuity_events_for_authority(db(), {}, *captured);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(ledger_rows(), 0);
    // Under the current authority the empty list is fine.
    const auto current = accounts::authority::active(db());
    ASSERT_TRUE(current);
    EXPECT_TRUE(ingest_zurirorer_continuity_events_for_authority(db(), {}, *current));
}

TEST_F(ZurirorerBridge, AppendsEachPhoneBodyKindOnceAndNeverPublishesItBack) {
    const std::string ref = work_ref_of("phone work");
    const std::vector<Value> bodies = {
        {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "started on phone"}},
        {{"type", "observation_lost"}},
        {{"type", "observation_restored"}, {"detail", "back"}},
        {{"type", "interrupt_requested"}, {"reason", "user asked"}},
        {{"type", "interrupt_acknowledged"}, {"cancelled", false}},
        {{"type", "evidence_claimed"}, {"summary", "claim"}, {"proofHash", PROOF_HASH}},
        {{"type", "evidence_verdict"},
         {"verdict", "verified"},
         {"claimEventId", "zurirorer.event.claim"},
         {"summary", "checked"},
         {"proofHash", PROOF_HASH}},
        {{"type", "terminal_reported"}, {"outcome", "succeeded"}, {"summary", "finished"}, {"proofHash", PROOF_HASH}},
    };
    std::vector<ledger::ContinuityEventEnvelope> push;
    // A memory event among them belongs to another bridge.
    push.push_back(projection_testing::envelope("event.phone.memory", "memory", "memory.upserted", "memory.1",
                                                Value{{"x", 1}}));
    for (std::size_t i = 0; i < bodies.size(); ++i)
        push.push_back(phone_event("event.phone.work." + std::to_string(i),
                                   phone_data(ref, bodies[i], static_cast<std::int64_t>(i) + 1)));
    const auto ingested = ingest(push);
    ASSERT_TRUE(ingested) << ingested.error();

    const auto events = local_events();
    ASSERT_EQ(events.size(), bodies.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[i];
        EXPECT_EQ(e.work_id, ref);
        EXPECT_EQ(e.event.kind(), bodies[i]["type"].get<std::string>());
        EXPECT_EQ(e.idempotency_key,
                  "continuity-import." + talix::sha256_hex(push[i + 1].event_id).substr(0, 32));
        EXPECT_EQ(e.occurred_at, "2026-04-02T08:00:00+02:00");
        EXPECT_EQ(e.authority_kind, zurirorer::EventAuthorityKind::independent_verifier);
        EXPECT_EQ(e.authority_id, "authority.zurirorer.phone-verifier");
    }
    // The verdict carries the imported proof, never a proof document. The
    // ledger's credential screen takes any run of 32 or more hexadecimal
    // digits for an opaque secret, so the phone's proof hash is stored
    // redacted and counted as one redaction.
    const auto* verdict = std::get_if<body::EvidenceVerdict>(&events[6].event.value);
    ASSERT_NE(verdict, nullptr);
    EXPECT_EQ(verdict->proof, (Value{{"continuityProofHash", "[REDACTED]"}, {"sourceRedactionCount", 3}}));
    EXPECT_EQ(events[6].redaction_count, 1u);
    EXPECT_EQ(events[0].redaction_count, 0u);
    EXPECT_EQ(verdict->claim_event_id, "zurirorer.event.claim");
    // The local terminal receipt is the desktop's own.
    ASSERT_TRUE(events[7].terminal_receipt.has_value());
    EXPECT_EQ(events[7].terminal_receipt->work_id, ref);

    // The route hands a replayed push over again: nothing is appended twice.
    const auto replayed = ingest(push);
    ASSERT_TRUE(replayed) << replayed.error();
    EXPECT_EQ(local_events().size(), bodies.size());

    // No echo: nothing of it goes back on this installation's stream.
    const auto run = materialize();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id LIKE 'stream.zurirorer.%'"), 0);
}

TEST_F(ZurirorerBridge, IngestionStopsAtTheFirstFailureKeepingTheEventsBeforeIt) {
    const std::string ref = work_ref_of("phone work");
    const Value lost{{"type", "observation_lost"}};
    auto with = [&](std::function<void(ledger::ContinuityEventEnvelope&)> change) {
        auto e = phone_event("event.phone.bad", phone_data(ref, lost, 2));
        change(e);
        return e;
    };
    struct Case {
        const char* name;
        ledger::ContinuityEventEnvelope bad;
        std::string error;
    };
    const Case cases[] = {
        {"another account's origin", with([](auto& e) { e.origin.account_ref = "account.7"; }),
         std::string(accounts::authority::OTHER_ACCOUNT)},
        {"a malformed origin account", with([](auto& e) { e.origin.account_ref = "account.07"; }),
         std::string(accounts::ref::ACCOUNT_REF_NOT_CANONICAL)},
        {"a revision other than localSequence", with([](auto& e) { e.revision = 9; }),
         "Zurirorer continuity revision does not match localSequence"},
        {"an entityId other than workRef", with([](auto& e) { e.entity_id = work_ref_of("other"); }),
         "Zurirorer continuity identifiers do not match"},
        {"a bare date-time", with([](auto& e) { e.payload.data["occurredAt"] = "2026-04-02T08:00:00"; }),
         "Zurirorer continuity timestamp is invalid"},
        {"redactionCount 1000001", with([](auto& e) { e.payload.data["redactionCount"] = 1000001; }),
         "Zurirorer continuity redactionCount is invalid"},
        {"an unknown data member", with([](auto& e) { e.payload.data["workId"] = "raw"; }),
         "Zurirorer continuity data contains an unknown field"},
        {"a wrong event type", with([](auto& e) { e.payload.event_type = "work.event.removed"; }),
         "Zurirorer continuity domain operation is invalid"},
        {"a null detail", with([](auto& e) { e.payload.data["body"]["detail"] = nullptr; }),
         "Zurirorer continuity detail is invalid"},
        // The wire counts characters, the local ledger bytes: 8192 two-byte
        // characters pass the wire rule and are refused by the append.
        {"a detail over the ledger's byte limit",
         with([](auto& e) {
             std::string detail;
             for (int i = 0; i < 8192; ++i) detail += "é";
             e.payload.data["body"]["detail"] = detail;
         }),
         std::string(zurirorer::TEXT_TOO_LONG)},
        {"the same event id with another body",
         [&] {
             auto e = phone_event("event.phone.good", phone_data(ref, Value{{"type", "observation_restored"}}, 1));
             return e;
         }(),
         std::string(zurirorer::IDEMPOTENCY_CONFLICT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto good = phone_event("event.phone.good", phone_data(ref, lost, 1));
        const auto after = phone_event("event.phone.after." + std::string(c.name), phone_data(ref, lost, 3));
        const auto run = ingest({good, c.bad, after});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), c.error);
        // The good event was appended once (the first case) and replayed since;
        // the event after the failure never.
        EXPECT_EQ(local_events().size(), 1u);
    }
}

class ZurirorerBridgeCrash : public ZurirorerBridge {};

TEST_F(ZurirorerBridgeCrash, StoppedInsideTheTransactionLeavesNothingAndTheRerunPublishesEachOnce) {
    append("work.alpha", "k1", {body::ObservationLost{}});
    append("work.beta", "k2", {body::ObservationRestored{}});
    append("work.alpha", "k3", terminal("done", Value{{"p", 1}}));
    const std::string helper = test::in_build_tree(TALIX_BRIDGES_CRASH_HELPER);
    for (const char* failpoint : {"continuity_bridge.inserted", "continuity_bridge.projected"}) {
        SCOPED_TRACE(failpoint);
        const auto stopped =
            test::run_to_failpoint({helper, db_path().string(), "zurirorer"}, failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(entity_rows(), 0);
    }
    const auto ran = test::run_to_end({helper, db_path().string(), "zurirorer"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "3\n");
    const auto rerun = materialize();
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(*rerun, 0);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].sequence, 3);
    EXPECT_EQ(events[2].previous, events[1].content_hash);
    EXPECT_EQ(entity_rows(), 2);
}

}  // namespace zurirorer_bridge_test
}  // namespace talix::ondova::zurirorer_bridge
