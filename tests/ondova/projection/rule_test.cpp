// The projection rule: the decision table of (current, incoming) pairs, the
// entity row and its receipts on a real database inside BEGIN IMMEDIATE, the
// origin checks, the domain dispatch and the rollback of a failed event.
#include <gtest/gtest.h>

#include <atomic>

#include "accounts/account_authority.h"
#include "fixture.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/decode.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/projection/projection.h"

namespace talix::ondova::communications {
namespace rule_test {

using projection_testing::envelope;
using projection_testing::ProjectionTest;

TEST(ProjectionDecision, EveryCaseAndTieBreakLevel) {
    const ContinuityProjectedEntity base{"event.b", 5, false, "2026-03-01T10:00:00Z", 3, "device.b"};
    const struct {
        const char* name;
        ContinuityProjectedEntity existing;
        ContinuityProjectedEntity incoming;
        bool incoming_wins;
        std::string_view rule;
        bool contested;
    } cases[] = {
        {"incoming tombstone, equal revision", base, {"event.c", 5, true, "0", 0, "a"}, true, "tombstone-dominates", true},
        {"incoming tombstone, higher revision", base, {"event.c", 6, true, "0", 0, "a"}, true, "tombstone-dominates", true},
        {"incoming tombstone, lower revision", base, {"event.c", 4, true, "9", 9, "z"}, false, "higher-revision", true},
        {"both tombstones, equal revision",
         {"event.b", 5, true, "9", 9, "z"}, {"event.a", 5, true, "0", 0, "a"}, true, "tombstone-dominates", true},
        {"both tombstones, incoming lower",
         {"event.b", 5, true, "0", 0, "a"}, {"event.c", 4, true, "9", 9, "z"}, false, "tombstone-dominates", true},
        {"current tombstone, plain equal",
         {"event.b", 5, true, "0", 0, "a"}, {"event.c", 5, false, "9", 9, "z"}, false, "tombstone-dominates", true},
        {"current tombstone, plain higher revives",
         {"event.b", 5, true, "0", 0, "a"}, {"event.c", 6, false, "0", 0, "a"}, true, "higher-revision", true},
        {"plain higher revision", base, {"event.a", 6, false, "0", 0, "a"}, true, "higher-revision", false},
        {"plain lower revision", base, {"event.z", 4, false, "9", 9, "z"}, false, "higher-revision", true},
        {"signed revisions", base, {"event.z", -1, false, "9", 9, "z"}, false, "higher-revision", true},
        {"later wall time", base, {"event.a", 5, false, "2026-03-01T10:00:01Z", 0, "a"}, true, "hlc-origin-event-tiebreak", true},
        {"earlier wall time", base, {"event.z", 5, false, "2026-03-01T09:59:59Z", 9, "z"}, false, "hlc-origin-event-tiebreak", true},
        {"prefix wall time is smaller", base, {"event.z", 5, false, "2026-03-01T10:00:00", 9, "z"}, false, "hlc-origin-event-tiebreak", true},
        {"wall time in bytes, not signed chars", base, {"event.a", 5, false, "\xc3", 0, "a"}, true, "hlc-origin-event-tiebreak", true},
        {"higher counter", base, {"event.a", 5, false, base.hlc_wall_time, 4, "a"}, true, "hlc-origin-event-tiebreak", true},
        {"negative counter", base, {"event.z", 5, false, base.hlc_wall_time, -4, "z"}, false, "hlc-origin-event-tiebreak", true},
        {"greater device", base, {"event.a", 5, false, base.hlc_wall_time, 3, "device.c"}, true, "hlc-origin-event-tiebreak", true},
        {"smaller device", base, {"event.z", 5, false, base.hlc_wall_time, 3, "device.a"}, false, "hlc-origin-event-tiebreak", true},
        {"greater event id", base, {"event.c", 5, false, base.hlc_wall_time, 3, "device.b"}, true, "hlc-origin-event-tiebreak", true},
        {"smaller event id", base, {"event.a", 5, false, base.hlc_wall_time, 3, "device.b"}, false, "hlc-origin-event-tiebreak", true},
        {"exact replay keeps the row", base, base, false, "hlc-origin-event-tiebreak", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decide_continuity_projection(c.existing, c.incoming);
        EXPECT_EQ(d.incoming_wins, c.incoming_wins);
        EXPECT_EQ(d.rule, c.rule);
        EXPECT_EQ(d.contested, c.contested);
    }
}

class ProjectionRule : public ProjectionTest {
protected:
    std::optional<std::string> holder(std::string_view entity) {
        return text("SELECT event_id FROM ondova_continuity_entities WHERE entity_id = '" + std::string(entity) + "'");
    }
};

TEST_F(ProjectionRule, EntityRowFollowsTheWinnerWithReceiptsWhereContested) {
    const json::Value data = {{"note", "x"}};
    struct Step {
        const char* name;
        ledger::ContinuityEventEnvelope event;
        bool receipt;
        const char* rule;
        const char* winner;
        const char* holder_after;
        bool incoming_wins = false;
    };
    auto ev = [&](const char* id, std::int64_t revision, bool tombstone, const json::Value* with = nullptr) {
        return envelope(id, "other.domain", "thing.upserted", "entity.one", with ? *with : data, revision, tombstone);
    };
    const json::Value other = {{"note", "y"}};
    // The replays of the holder are the event a stream reset sends again:
    // one event seen twice is no conflict (a receipt there named the event
    // against itself and made every later pull report a recovery).
    const Step steps[] = {
        {"first event", ev("event.r3", 3, false), false, "", "", "event.r3"},
        {"plain higher revision", ev("event.r4", 4, false), false, "", "", "event.r4"},
        {"plain lower revision", ev("event.r2", 2, false), true, "higher-revision", "event.r4", "event.r4"},
        {"replay of the holder", ev("event.r4", 4, false), false, "", "", "event.r4"},
        {"the holder's id and stamps with other content", ev("event.r4", 4, false, &other), true,
         "hlc-origin-event-tiebreak", "event.r4", "event.r4"},
        {"tombstone at the same revision", ev("event.t4", 4, true), true, "tombstone-dominates", "event.t4", "event.t4", true},
        {"replay of the holding tombstone", ev("event.t4", 4, true), false, "", "", "event.t4"},
        {"plain at the tombstone's revision", ev("event.s4", 4, false), true, "tombstone-dominates", "event.t4", "event.t4"},
        {"older tombstone", ev("event.t3", 3, true), true, "tombstone-dominates", "event.t4", "event.t4"},
        {"plain higher revives", ev("event.r5", 5, false), true, "higher-revision", "event.r5", "event.r5", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto result = project(step.event);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->has_value(), step.receipt);
        if (*result) {
            const auto& r = **result;
            EXPECT_EQ(r.rule, step.rule);
            EXPECT_EQ(r.winner_event_id, step.winner);
            EXPECT_EQ(r.kind, "projection");
            EXPECT_EQ(r.entity_id, "entity.one");
            EXPECT_TRUE(r.retained);
            EXPECT_TRUE(std::ranges::is_sorted(r.candidate_event_ids));
            EXPECT_EQ(r.detail["incomingWins"], step.incoming_wins);
            EXPECT_EQ(r.detail["incomingEventId"], step.event.event_id);
            EXPECT_TRUE(r.conflict_id.starts_with("conflict.projection."));
            EXPECT_EQ(r.conflict_id.size(), std::string("conflict.projection.").size() + 24);
        }
        EXPECT_EQ(holder("entity.one"), step.holder_after);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 1);
    }
    EXPECT_EQ(count("SELECT tombstone FROM ondova_continuity_entities"), 0);
    EXPECT_EQ(count("SELECT revision FROM ondova_continuity_entities"), 5);
    EXPECT_EQ(text("SELECT updated_at FROM ondova_continuity_entities"), "2026-03-01T09:15:02Z");
}

// An entity row whose payload this build cannot open is not known to hold
// the event sent again: the rule decides as before, and nothing fails.
TEST_F(ProjectionRule, AReplayOverARowThatDoesNotOpenGoesToTheRule) {
    const auto first = envelope("event.r1", "other.domain", "thing.upserted", "entity.sealed", {{"note", "x"}}, 1);
    ASSERT_TRUE(project(first));
    ASSERT_TRUE(db().execute("UPDATE ondova_continuity_entities SET payload_json = 'unreadable'"));
    const auto again = project(first);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->rule, "hlc-origin-event-tiebreak");
    EXPECT_EQ((*again)->winner_event_id, "event.r1");
    EXPECT_EQ(text("SELECT payload_json FROM ondova_continuity_entities"), "unreadable") << "the row stays";
}

TEST_F(ProjectionRule, ConflictIdIsStableForTheSamePairInTheSameRoles) {
    ASSERT_TRUE(project(envelope("event.b", "other", "t", "entity.two", json::Value::object(), 2)));
    const auto first = project(envelope("event.a", "other", "t", "entity.two", json::Value::object(), 1));
    const auto second = project(envelope("event.a", "other", "t", "entity.two", json::Value::object(), 1));
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->conflict_id, (*second)->conflict_id);
    EXPECT_EQ((*first)->candidate_event_ids, (std::vector<std::string>{"event.a", "event.b"}));
    EXPECT_EQ((*first)->revision, 2);
}

TEST_F(ProjectionRule, ForeignOrMalformedOriginIsRefusedAndNothingIsWritten) {
    const struct {
        const char* name;
        const char* account;
        const char* error;
    } cases[] = {
        {"another account", "account.43", "account_authority_denied: request belongs to another account"},
        {"leading zero", "account.042", "account authority reference is not canonical"},
        {"not a reference", "acct.42", "account authority reference is not canonical"},
        {"out of range", "account.9223372036854775808", "account authority reference is outside the supported range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = envelope("event.one", "conversations.messages", "message.created", "msg.one", {{"text", "hi"}});
        e.origin.account_ref = c.account;
        const auto result = project(e);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 0);
    }
    ASSERT_TRUE(db().execute("UPDATE account_state SET signed_in = 0, account_id = NULL"));
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(db()));
    }
    const auto signed_out = project(envelope("event.one", "x", "t", "e.one", json::Value::object()));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

std::atomic<int> g_schedule_calls{0};
Result<void> count_schedule(storage::Connection&, const ledger::ContinuityEventEnvelope& e) {
    ++g_schedule_calls;
    if (e.payload.data.is_object() && e.payload.data.contains("fail")) return fail("Schedule continuity event is missing scheduleId.");
    return {};
}

TEST_F(ProjectionRule, UnknownDomainsStopAtTheEntityRowAndSchedulesReachTheirRegisteredProjection) {
    ASSERT_TRUE(project(envelope("event.one", "Cards", "card.upserted", "card.one", {{"cardKind", "tool"}})));
    ASSERT_TRUE(project(envelope("event.two", "schedules", "schedule.upserted", "schedule.one", json::Value::object())));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_tool_cards"), 0);

    register_schedule_projection(&count_schedule);
    ASSERT_TRUE(project(envelope("event.three", "schedules", "schedule.upserted", "schedule.two", json::Value::object())));
    EXPECT_EQ(g_schedule_calls.load(), 1);
    const auto failed = project(envelope("event.four", "schedules", "schedule.upserted", "schedule.three", {{"fail", true}}));
    register_schedule_projection(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Schedule continuity event is missing scheduleId.");
    EXPECT_FALSE(holder("schedule.three").has_value());
}

TEST_F(ProjectionRule, DomainErrorRollsTheEntityRowBackWithTheCallersTransaction) {
    const auto refused = project(envelope("event.one", "attachments", "attachment.upserted", "attachment.one",
                                          {{"blobId", "blob.missing"}, {"title", "t"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Continuity attachment cannot be projected until its blob is fully verified");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_attachments"), 0);
}

TEST_F(ProjectionRule, EntityPayloadIsSealedUnderItsBindingAndOpensOnlyThere) {
    const auto e = envelope("event.one", "conversations.messages", "message.created", "msg.one",
                            {{"text", "sealed words"}, {"conversationId", "conv.one"}}, 7);
    ASSERT_TRUE(project(e));
    const auto stored = text("SELECT payload_json FROM ondova_continuity_entities");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with(crypto::FIELD_V3_PREFIX));
    crypto::ContinuityFieldBinding binding;
    binding.account_ref = "account.42";
    binding.entity_id = "msg.one";
    binding.entity_type = "conversations.messages";
    binding.field = "payload";
    binding.revision = 7;
    binding.source_device_id = "device.phone";
    crypto::OsContinuityKeyStore store;
    const auto opened = crypto::reveal_continuity_bytes_with_store(db(), store, binding, *stored);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(opened->begin(), opened->end()),
              R"({"domain":"conversations.messages","eventType":"message.created","entityId":"msg.one",)"
              R"("data":{"conversationId":"conv.one","text":"sealed words"}})");
}

}  // namespace rule_test
}  // namespace talix::ondova::communications

namespace talix::ondova::communications {
namespace rule_test {

// The independent phone's signed pushes, decoded as the push route decodes
// them, project inside one immediate transaction per push.
TEST_F(ProjectionRule, PushesOfThePhoneStandInProjectSealed) {
    process::Command command("python3");
    command.arg(test::in_source_tree(TALIX_PHONE_STANDIN));
    process::CaptureLimits limits;
    limits.stdout_cap = 16 * 1024 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = process::run_captured(command, limits);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    const auto phone = json::parse_strict(ran->stdout_bytes);
    ASSERT_TRUE(phone) << phone.error();
    std::size_t events = 0;
    for (const auto& sent : (*phone)["pushes"]) {
        const auto push = ledger::decode_push_bytes(sent["bytes"].get<std::string>());
        ASSERT_TRUE(push) << push.error();
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        for (const auto& e : push->events) {
            const auto result = apply_continuity_projection(db(), e);
            ASSERT_TRUE(result) << result.error();
            ++events;
        }
        ASSERT_TRUE(db().exec("COMMIT"));
    }
    // Both pushes name the same three cards; the second push's events tie on
    // revision and lose or win by clock, device and event id, with receipts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE domain = 'cards' AND "
                    "payload_json LIKE 'talix-field:v3:%'"),
              3);
    EXPECT_EQ(events, 6U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE instr(payload_json, 'inside data') > 0"), 0);
}

}  // namespace rule_test
}  // namespace talix::ondova::communications
