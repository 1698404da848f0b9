// The memory account lease and the authority-bound operations over real
// ledgers: refusals before the closure or the store, the captured-account
// fence, the record checks made before any lock, the lease's own capture
// and write, and many threads using one state while accounts change.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/commands/authority.h"
#include "memory/commands/lease.h"
#include "memory/commands/records.h"
#include "memory/ledger/reads.h"
#include "local_state.h"

namespace talix::memory::commands::test {
namespace lease_test {

types::MemoryRecordMutation fact(std::string title) {
    types::MemoryRecordMutation mutation;
    mutation.kind = types::MemoryKind::fact;
    mutation.title = std::move(title);
    mutation.markdown = "body";
    mutation.field_classification = types::MemoryFieldClassification::standard;
    return mutation;
}

types::MemoryRecord record_with(types::MemoryFieldClassification classification,
                                std::optional<std::string> source_id) {
    types::MemoryRecord record;
    record.memory_id = "memory.fact.held";
    record.kind = types::MemoryKind::fact;
    record.title = "Held";
    record.markdown = "held body";
    record.field_classification = classification;
    record.provenance = {.source_kind = "talix_node.journal",
                         .source_id = std::move(source_id),
                         .origin_agent_id = "ruvek",
                         .origin_device_id = std::string(DEVICE_ID),
                         .captured_at = "2026-01-01T00:00:00.000Z",
                         .evidence_refs = {}};
    record.revision = 1;
    record.hlc = {.wall_time = "2026-01-01T00:00:00.000Z", .counter = 1, .node_id = std::string(DEVICE_ID)};
    record.origin_device_id = std::string(DEVICE_ID);
    record.event_id = "event.memory.held";
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:00.000Z";
    return record;
}

using MemoryLeaseTest = LocalMemoryState;

TEST_F(MemoryLeaseTest, WithoutASessionTheClosureNeverRuns) {
    bool ran = false;
    auto leased = with_account_lease(*m_state, [&](MemoryAccountLease&) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(leased);
    EXPECT_EQ(leased.error(), NO_ACTIVE_ACCOUNT);
    EXPECT_FALSE(ran);
}

TEST_F(MemoryLeaseTest, ClosureErrorIsReturnedExactlyAndTheLocksAreReleased) {
    activate(3);
    auto failed = with_account_lease(
        *m_state, [](MemoryAccountLease&) -> Result<void> { return fail("velmarr store step failed"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "velmarr store step failed");
    auto next = with_account_lease(*m_state, [](MemoryAccountLease& lease) -> Result<std::string> {
        return lease.session().account_ref;
    });
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, "account.3");
}

// A closure that ends by an exception leaves both locks poisoned for good:
// what it wrote before stays, and from then on nothing reaches memory or
// changes its account.
TEST_F(MemoryLeaseTest, ThrowingClosurePoisonsBothLocksAndKeepsWhatItWrote) {
    activate(3);
    EXPECT_THROW(static_cast<void>(with_account_lease(*m_state, [](MemoryAccountLease& lease) -> Result<void> {
                     TRY(lease.write_record(fact("Written before the fault")));
                     throw std::runtime_error("velmarr store step crashed");
                 })),
                 std::runtime_error);
    EXPECT_TRUE(m_transition.is_poisoned());
    auto transition = m_transition.lock(TRANSITION_LOCK_POISONED);
    ASSERT_FALSE(transition);
    EXPECT_EQ(transition.error(), TRANSITION_LOCK_POISONED);
    bool ran = false;
    auto leased = with_account_lease(*m_state, [&](MemoryAccountLease&) -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(leased);
    EXPECT_EQ(leased.error(), TRANSITION_LOCK_POISONED);
    EXPECT_FALSE(ran);
    auto counted = node_counts_under_authority(*m_state, "account.3");
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), SESSION_LOCK_POISONED);
    auto cleared = m_state->clear_account();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), SESSION_LOCK_POISONED);

    auto db = open_ledger(3);
    auto kept = db.query_one("SELECT COUNT(*) FROM memory_records WHERE title = 'Written before the fault'",
                             [](const storage::Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->value_or(0), 1);
}

TEST_F(MemoryLeaseTest, LeaseWritesAndCapturesOnTheBoundAccount) {
    activate(3);
    auto done = with_account_lease(*m_state, [](MemoryAccountLease& lease) -> Result<std::string> {
        EXPECT_TRUE(lease.artifact_workspace_root());
        auto written = TRY(lease.write_record(fact("Leased fact")));
        auto captured = TRY(lease.capture_node("  ", "conversation.one", std::nullopt, std::nullopt,
                                               std::string(RUVEK_USER_MESSAGE_SOURCE), "My name is Ada Lovelace.",
                                               {}));
        EXPECT_EQ(captured.status, node::NodeCaptureStatus::Captured) << captured.reason;
        return written.record.memory_id;
    });
    ASSERT_TRUE(done) << done.error();
    auto db = open_ledger(3);
    auto stored = ledger::read_raw(db, *done);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->provenance.source_id, "account.3");
    // The capture was stored for the agent "ruvek" although the agent id
    // given was only spaces.
    auto agent = db.query_one(
        "SELECT json_extract(data_json, '$.sourceAgent') FROM memory_records WHERE memory_id LIKE 'profile_fact:%'",
        [](const storage::Statement& row) { return row.column_optional_text(0); });
    ASSERT_TRUE(agent && *agent) << "no profile fact was captured";
    EXPECT_EQ(**agent, std::optional<std::string>("ruvek"));
}

TEST(MemoryAgentId, NormalizedAgentIdTrimsAndDefaultsToRuvek) {
    struct Case {
        std::string given;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"", "ruvek"}, {"   \t ", "ruvek"}, {"  agent.codex \n", "agent.codex"},
                                           {"velmarr", "velmarr"}}) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(normalized_agent_id(c.given), c.expected);
    }
}

TEST_F(MemoryLeaseTest, AuthorityMembersRefuseAnotherBoundAccountEvenWhenItsSessionIsValid) {
    activate(8);
    ASSERT_TRUE(write_memory_record(*m_state, fact("Account eight")));
    activate(9);
    const std::string before = footprint(8);
    const std::string captured = "account.8";
    using Member = std::function<Result<void>()>;
    const std::vector<std::pair<std::string, Member>> members = {
        {"retrieve",
         [&]() -> Result<void> {
             TRY(retrieve_under_authority(*m_state, captured, {.query = "eight", .scope = types::MemoryScope::agent}));
             return {};
         }},
        {"brain read", [&]() -> Result<void> { TRY(brain_read_under_authority(*m_state, captured, "memory.x")); return {}; }},
        {"brain search", [&]() -> Result<void> { TRY(brain_search_under_authority(*m_state, captured, "eight", 5)); return {}; }},
        {"brain status", [&]() -> Result<void> { TRY(brain_status_under_authority(*m_state, captured)); return {}; }},
        {"node counts", [&]() -> Result<void> { TRY(node_counts_under_authority(*m_state, captured)); return {}; }},
        {"context card",
         [&]() -> Result<void> { TRY(build_context_card_under_authority(*m_state, captured, {})); return {}; }},
        {"capture",
         [&]() -> Result<void> {
             TRY(capture_node_under_authority(*m_state, captured, "ruvek", "c.1", std::nullopt, std::nullopt,
                                              std::string(RUVEK_USER_MESSAGE_SOURCE), "My name is Ada.", {}));
             return {};
         }},
        {"external capture",
         [&]() -> Result<void> {
             TRY(capture_external_node_under_authority(*m_state, captured, "claude-code", "c.1", std::nullopt,
                                                       std::nullopt, "I prefer concise answers."));
             return {};
         }},
        {"tier-2 enqueue", [&]() -> Result<void> { TRY(enqueue_tier2_under_authority(*m_state, captured, {})); return {}; }},
        {"tier-2 lease", [&]() -> Result<void> { TRY(lease_tier2_under_authority(*m_state, captured)); return {}; }},
        {"tier-2 finish", [&]() -> Result<void> { TRY(finish_tier2_under_authority(*m_state, captured, {})); return {}; }},
        {"tier-2 apply", [&]() -> Result<void> { TRY(apply_tier2_under_authority(*m_state, captured, {}, {})); return {}; }},
        {"continuity events",
         [&]() -> Result<void> { TRY(read_continuity_events_under_authority(*m_state, captured)); return {}; }},
        {"continuity sign",
         [&]() -> Result<void> {
             TRY(sign_continuity_event_under_authority(*m_state, captured, "event.memory.x", {}, "key.desk", {}));
             return {};
         }},
        {"continuity import",
         [&]() -> Result<void> {
             TRY(import_continuity_record_under_authority(
                 *m_state, captured, record_with(types::MemoryFieldClassification::standard, captured)));
             return {};
         }},
        {"sensitive write",
         [&]() -> Result<void> {
             TRY(write_sensitive_record_under_authority(
                 *m_state, captured, record_with(types::MemoryFieldClassification::sensitive, captured)));
             return {};
         }},
        {"legacy claim",
         [&]() -> Result<void> {
             // The claim is a no-op without a workspace database; give it one.
             return m_state->claim_legacy_for_active_account_under_authority(captured);
         }},
    };
    ASSERT_TRUE(ledger::MemoryStore::open((m_root / "system" / "talix.db").string()));
    const std::string bound_before = footprint(9);
    for (const auto& [name, member] : members) {
        SCOPED_TRACE(name);
        auto answered = member();
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), CAPTURED_ACCOUNT_MISMATCH);
    }
    EXPECT_EQ(footprint(8), before);
    EXPECT_EQ(footprint(9), bound_before);
}

TEST_F(MemoryLeaseTest, AuthorityCaptureCardAndTier2WorkOnTheCapturedAccount) {
    activate(8);
    const std::string captured = "account.8";
    // An outside agent's relayed preference is kept for that agent alone.
    auto relayed = capture_external_node_under_authority(*m_state, captured, "claude-code", "external-context:claude-code",
                                                         std::nullopt, std::nullopt, "I prefer concise answers.");
    ASSERT_TRUE(relayed) << relayed.error();
    EXPECT_EQ(relayed->status, node::NodeCaptureStatus::Captured);
    EXPECT_EQ(relayed->memory_id, "profile_fact:communication_style");
    auto stored = m_state->with_authority_session(captured, [](MemoryCommandSession& session) {
        return ledger::read_raw(session.store.connection(), "profile_fact:communication_style");
    });
    ASSERT_TRUE(stored && *stored) << (stored ? "no record" : stored.error());
    EXPECT_EQ((*stored)->data.at("sourceKind"), std::string(EXTERNAL_AGENT_SOURCE));
    EXPECT_EQ((*stored)->data.at("scope"), "agent_scoped");
    EXPECT_EQ((*stored)->provenance.origin_device_id, std::string(DEVICE_ID));

    // Ruvek's card leaves it out; the relaying agent's card carries it.
    struct Case {
        std::string agent;
        bool selected;
    };
    for (const Case& c : {Case{"ruvek", false}, Case{"claude-code", true}}) {
        SCOPED_TRACE(c.agent);
        node::ContextCardRequest request;
        request.agent_id = c.agent;
        request.conversation_id = "card:" + c.agent;
        request.query = "How should answers be written?";
        request.provider_source = "local_talix_node";
        request.occurred_at = "2026-01-01T00:00:00.000Z";
        auto card = build_context_card_under_authority(*m_state, captured, request);
        ASSERT_TRUE(card) << card.error();
        EXPECT_EQ(card->selected.size(), c.selected ? 1u : 0u);
        EXPECT_EQ(card->card.find("concise") != std::string::npos, c.selected) << card->card;
    }

    // The tier-2 queue as a drain would use it: queue, lease, finish with
    // the model's reply, apply.
    node::Tier2Message message{.activity_id = "m.1",
                               .role = "user",
                               .project_id = "",
                               .agent_id = "ruvek",
                               .conversation_id = "c.1",
                               .content = "I drink green tea every morning before work.",
                               .occurred_at = "2026-01-01T00:00:00.000Z",
                               .source_message_id = "m.1"};
    auto task = enqueue_tier2_under_authority(*m_state, captured, message);
    ASSERT_TRUE(task) << task.error();
    auto again = enqueue_tier2_under_authority(*m_state, captured, message);
    ASSERT_TRUE(again) << again.error();
    auto batch = lease_tier2_under_authority(*m_state, captured);
    ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error());
    ASSERT_EQ((*batch)->task_ids.size(), 1u);
    Tier2BatchOutcome outcome{.batch = **batch,
                              .response = std::string(R"({"candidates":[{"key":"tea","value":"Likes green tea."}]})"),
                              .provider_id = "local",
                              .model_id = "model-1",
                              .error = std::nullopt,
                              .retry = false};
    auto candidates = finish_tier2_under_authority(*m_state, captured, outcome);
    ASSERT_TRUE(candidates) << candidates.error();
    ASSERT_EQ(candidates->size(), 1u);
    auto applied = apply_tier2_under_authority(*m_state, captured, **batch, *candidates);
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_EQ(applied->size(), 1u);
    EXPECT_EQ((*applied)[0].status, node::NodeCaptureStatus::Captured) << (*applied)[0].reason;
    // Nothing is left to lease.
    auto empty = lease_tier2_under_authority(*m_state, captured);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->has_value());
}

TEST_F(MemoryLeaseTest, RecordClassificationIsCheckedBeforeAnyAccountCheck) {
    // No session bound: the classification sentences come first.
    struct Case {
        std::string name;
        std::function<Result<types::MemoryWriteOutcome>()> call;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"sensitive write of a standard record",
         [&] {
             return write_sensitive_record_under_authority(
                 *m_state, "account.1", record_with(types::MemoryFieldClassification::standard, "account.1"));
         },
         std::string(SENSITIVE_CLASSIFICATION_REQUIRED)},
        {"continuity import of a restricted record",
         [&] {
             return import_continuity_record_under_authority(
                 *m_state, "account.1", record_with(types::MemoryFieldClassification::restricted, "account.1"));
         },
         std::string(CONTINUITY_STANDARD_ONLY)},
        {"continuity import of a sensitive record",
         [&] {
             return import_continuity_record_under_authority(
                 *m_state, "account.1", record_with(types::MemoryFieldClassification::sensitive, "account.1"));
         },
         std::string(CONTINUITY_STANDARD_ONLY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = c.call();
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), c.error);
    }
}

TEST_F(MemoryLeaseTest, SensitiveWriteNeedsTheBoundOwnerInItsProvenanceAndIsStoredSealed) {
    activate(1);
    const std::string before = footprint(1);
    for (const auto& source : {std::optional<std::string>(), std::optional<std::string>("account.2")}) {
        SCOPED_TRACE(source.value_or("<absent>"));
        auto refused = write_sensitive_record_under_authority(
            *m_state, "account.1", record_with(types::MemoryFieldClassification::sensitive, source));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), SENSITIVE_OWNER_MISMATCH);
    }
    EXPECT_EQ(footprint(1), before);

    auto written = write_sensitive_record_under_authority(
        *m_state, "account.1", record_with(types::MemoryFieldClassification::sensitive, "account.1"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->applied);
    auto db = open_ledger(1);
    auto stored = ledger::read_raw(db, "memory.fact.held");
    ASSERT_TRUE(stored && *stored);
    EXPECT_NE((*stored)->markdown, "held body");
}

TEST_F(MemoryLeaseTest, AuthorityRetrievalAnswersForTheAgentOfTheCapturedAccount) {
    activate(4);
    ASSERT_TRUE(set_memory_agent_share(*m_state, {.sharing_enabled = true, .scopes = {"all"}, .expected_revision = 0}));
    ASSERT_TRUE(write_memory_record(*m_state, fact("Prefers green tea")));
    auto bundle = retrieve_under_authority(*m_state, "account.4",
                                           {.query = "green tea", .scope = types::MemoryScope::agent, .limit = 4});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->agent_id, "ruvek");
    ASSERT_EQ(bundle->records.size(), 1u);
    EXPECT_EQ(bundle->records[0].title, "Prefers green tea");
}

// Commands, leases, authority-bound calls, activation and clearing from
// many threads at once: every call ends with a value or one of the account
// sentences, and nothing deadlocks.
TEST_F(MemoryLeaseTest, ManyThreadsShareOneStateWhileAccountsChange) {
    activate(1);
    constexpr int ROUNDS = 25;
    std::atomic<int> unexpected{0};
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    const auto expect_known = [&](const Result<void>& answered) {
        if (answered) return;
        const std::string& e = answered.error();
        if (e == NO_ACTIVE_ACCOUNT || e == CAPTURED_ACCOUNT_MISMATCH) return;
        ++unexpected;
        std::lock_guard lock(errors_mutex);
        errors.push_back(e);
    };
    const auto drop = [](auto&& answered) -> Result<void> {
        if (!answered) return fail(answered.error());
        return {};
    };
    std::latch start(5);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            // A sign-in: inside the transition, clear then activate.
            auto guard = m_transition.lock(TRANSITION_LOCK_POISONED);
            ASSERT_TRUE(guard);
            expect_known(m_state->clear_account());
            expect_known(m_state->activate_account(1 + i % 2));
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) expect_known(drop(write_memory_record(*m_state, fact("Thread fact"))));
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            expect_known(drop(with_account_lease(*m_state, [](MemoryAccountLease& lease) -> Result<void> {
                TRY(lease.write_record(fact("Lease fact")));
                return {};
            })));
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            expect_known(drop(node_counts_under_authority(*m_state, "account.1")));
            expect_known(drop(capture_node_under_authority(*m_state, "account.2", "ruvek", "c.thread", std::nullopt,
                                                           std::nullopt, std::string(RUVEK_USER_MESSAGE_SOURCE),
                                                           "I prefer oolong tea.", {})));
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            expect_known(drop(read_memory_records(*m_state, true)));
            expect_known(drop(m_state->active_account_ref()));
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0) << (errors.empty() ? "" : errors.front());
    EXPECT_FALSE(m_transition.is_poisoned());
}

// A sign-out that arrives while a lease runs waits for the lease, then
// clears; the lease finishes with its own result.
TEST_F(MemoryLeaseTest, SignOutWhileALeaseRunsWaitsForItAndThenClears) {
    activate(2);
    std::promise<void> lease_started;
    std::promise<void> sign_out_started;
    auto lease = std::async(std::launch::async, [&] {
        return with_account_lease(*m_state, [&](MemoryAccountLease& lease) -> Result<std::string> {
            lease_started.set_value();
            sign_out_started.get_future().wait();
            TRY(lease.write_record(fact("Written while signing out")));
            return lease.session().account_ref;
        });
    });
    lease_started.get_future().wait();
    auto sign_out = std::async(std::launch::async, [&] {
        sign_out_started.set_value();
        auto guard = m_transition.lock(TRANSITION_LOCK_POISONED);
        if (!guard) return Result<void>(fail(guard.error()));
        return m_state->clear_account();
    });
    auto leased = lease.get();
    ASSERT_TRUE(leased) << leased.error();
    EXPECT_EQ(*leased, "account.2");
    auto cleared = sign_out.get();
    ASSERT_TRUE(cleared) << cleared.error();
    auto after = m_state->active_account_ref();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), NO_ACTIVE_ACCOUNT);
}

}  // namespace lease_test
}  // namespace talix::memory::commands::test
