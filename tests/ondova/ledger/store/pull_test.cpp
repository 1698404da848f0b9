// Pull pages on a real ledger: the refusals before any read, ordering across
// streams, the limit, the byte budget at exactly 3072 bytes, envelopes far
// larger than the budget (carried alone so the stream keeps moving), served
// cursors and the companion lists, pages of events of every size and text
// measured as sent, the rows a page opens (only those it tries, never the
// rest up to the limit), and a phone's drain of its own stream, one pull per
// page the budget holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "fixture.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/store/ack.h"
#include "ondova/ledger/store/deliveries.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/ledger/store/views.h"
#include "ondova/ledger/store/rows.h"

namespace talix::ondova::ledger::store_testing {
namespace pull_test {

ContinuityCursor start(std::string_view stream) {
    return ContinuityCursor{std::string(stream), 0, std::nullopt, std::nullopt, "cursor_start"};
}

ContinuityPullRequest request(std::vector<ContinuityCursor> cursors, std::int64_t limit = 100) {
    ContinuityPullRequest r;
    r.protocol_id = std::string(PROTOCOL_ID);
    r.version = 1;
    r.message_type = "pull";
    r.account_ref = "account.42";
    r.request_id = "request.pull";
    r.requesting_device_id = "device.phone";
    r.cursors = std::move(cursors);
    r.limit = limit;
    return r;
}

class PullTest : public LedgerStoreTest {
protected:
    Result<ContinuityPullPage> pull(const ContinuityPullRequest& r, const ContinuityAuthContext& auth = phone_auth()) {
        return pull_continuity_events_for_authority(db(), m_keys, r, auth, *m_verifier, "device.desktop", authority());
    }
    // Two events on `stream`, the second's text padded to `padding` bytes.
    void padded_stream(std::string_view stream, std::size_t padding) {
        const auto first = event(1, stream);
        auto second = event(2, stream);
        second.payload.data["text"] = std::string(padding, 'x');
        reseal(second);
        const auto pushed = append(push({first, second}), fmt::format("key.{}", stream));
        ASSERT_TRUE(pushed) << pushed.error();
    }
    // The phone's trust row, which keeps what its pages gave.
    void trust_phone() {
    ASSERT_TRUE(db().execute(
        "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id, metadata_json) VALUES ('account.42', 'trust.phone', 'device.phone', 'Phone', 'ondova', "
        "'phone', 'android', 'Ed25519', 'key.phone', 'v', 't', 'runtime.phone', 'ondova-android', '1', '[]', '[]', "
        "'trusted', 1, 't', 'device.desktop', '{\"accountRef\":\"account.42\"}')"));
    }
    static std::size_t longest(ContinuityPullPage page) {
        page.has_more = false;
        return continuity_pull_response_serialized_len(page).value();
    }
};

TEST_F(PullTest, RefusalsReadAndWriteNothing) {
    seed_stream(1, 2);
    std::vector<ContinuityCursor> wide;
    for (int n = 0; n < 20; ++n) {
        auto c = start(fmt::format("stream.wide.{:02}", n));
        c.opaque = std::string(160, 'o');
        wide.push_back(c);
    }
    auto other_device = phone_auth();
    other_device.trusted_device_id = "device.tablet";
    auto wrong_type = request({start(PHONE_STREAM)});
    wrong_type.message_type = "push";
    auto other_account = request({start(PHONE_STREAM)});
    other_account.account_ref = "account.43";
    auto bad_cursor = start(PHONE_STREAM);
    bad_cursor.opaque = "short";
    const std::string limits = "Continuity pull requires cursors and a limit from 1 through 1000";
    struct Case {
        const char* name;
        ContinuityPullRequest request;
        std::string error;
        ContinuityAuthContext auth = phone_auth();
    } cases[] = {
        {"limit 0", request({start(PHONE_STREAM)}, 0), limits},
        {"limit 1001", request({start(PHONE_STREAM)}, 1001), limits},
        {"no cursors", request({}), limits},
        {"another device", request({start(PHONE_STREAM)}), 
         "Continuity pull requestingDeviceId does not match the session-bound trusted device", other_device},
        {"another message", wrong_type, "Expected continuity pull message"},
        {"another account", other_account, "account_authority_denied: request belongs to another account"},
        {"a short opaque", request({bad_cursor}), "Continuity cursor is invalid"},
        {"cursors over the budget", request(wide),
         "continuity_response_budget_exceeded: pull cursor metadata exceeds the safe response budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = pull(c.request, c.auth);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors"), 0);
    }
    for (std::int64_t limit : {1, 1000}) {
        SCOPED_TRACE(limit);
        EXPECT_TRUE(pull(request({start(PHONE_STREAM)}, limit)));
    }
}

TEST_F(PullTest, StreamsComeInStreamOrderAndTheLimitCutsThem) {
    seed_stream(1, 2, "stream.b");
    seed_stream(1, 2, "stream.a");
    seed_stream(1, 1, "stream.c");
    const auto page = pull(request({start("stream.b"), start("stream.a"), start("stream.c")}, 2)).value();
    ASSERT_EQ(page.events.size(), 2U);
    EXPECT_EQ(page.events[0].event_id, "event.stream.a.1");
    EXPECT_EQ(page.events[1].event_id, "event.stream.a.2");
    EXPECT_TRUE(page.has_more);
    EXPECT_EQ(page.sync_state, "current");
    ASSERT_EQ(page.cursors.size(), 3U);
    EXPECT_EQ(page.cursors[0], start("stream.b"));
    EXPECT_EQ(page.cursors[1], next_continuity_cursor(start("stream.a"), page.events));
    EXPECT_EQ(page.cursors[1].last_sequence, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors"), 1);
    const auto served = load_continuity_served_cursor(db(), "device.phone", "stream.a").value().value();
    EXPECT_EQ(served.cursor, page.cursors[1]);
    EXPECT_EQ(served.event_ids, (std::vector<std::string>{"event.stream.a.1", "event.stream.a.2"}));
    EXPECT_EQ(served.served_through_sequence, 2);

    // Everything fits: hasMore false, every stream's cursor moved.
    auto after_one = start("stream.b");
    after_one.last_sequence = 1;
    const auto all = pull(request({start("stream.c"), after_one}, 10)).value();
    EXPECT_EQ(all.events.size(), 2U);
    EXPECT_FALSE(all.has_more);
    EXPECT_EQ(all.events.front().stream_id, "stream.b");
}

TEST_F(PullTest, APageOfExactlyTheBudgetIsServedWholeAndOneByteMoreIsCut) {
    padded_stream("stream.pa1", 100);
    const auto probe = pull(request({start("stream.pa1")})).value();
    ASSERT_EQ(probe.events.size(), 2U);
    const std::size_t room = PULL_RESPONSE_BUDGET - longest(probe);
    padded_stream("stream.pa2", 100 + room);
    padded_stream("stream.pa3", 101 + room);

    const auto exact = pull(request({start("stream.pa2")})).value();
    ASSERT_EQ(exact.events.size(), 2U);
    EXPECT_FALSE(exact.has_more);
    EXPECT_EQ(continuity_pull_response_serialized_len(exact).value(), PULL_RESPONSE_BUDGET);

    const auto over = pull(request({start("stream.pa3")})).value();
    ASSERT_EQ(over.events.size(), 1U);
    EXPECT_TRUE(over.has_more);
    EXPECT_LE(continuity_pull_response_serialized_len(over).value(), PULL_RESPONSE_BUDGET);
}

TEST_F(PullTest, AnEnvelopeLargerThanTheBudgetIsCarriedAlone) {
    // A 10 KiB envelope and the largest a push may carry arrive by push; a
    // desktop producer's envelope of 256 KiB goes through the row insert.
    for (std::size_t size : {std::size_t{10 * 1024}, MAX_PAYLOAD_BYTES - 200, MAX_ENVELOPE_BYTES - 2048}) {
        SCOPED_TRACE(size);
        const std::string stream = fmt::format("stream.big.{}", size);
        auto first = event(1, stream);
        first.payload.data["text"] = std::string(size, 'x');
        reseal(first);
        const auto second = event(2, stream);
        if (size <= MAX_PAYLOAD_BYTES) {
            const auto pushed = append(push({first, second}), "key." + stream);
            ASSERT_TRUE(pushed) << pushed.error();
        } else {
            EXPECT_GT(to_direct_text(first).value().size(), MAX_ENVELOPE_BYTES - 2048);
            ASSERT_TRUE(insert_continuity_event(db(), m_keys, first, "2026-03-01T10:00:00Z"));
            ASSERT_TRUE(insert_continuity_event(db(), m_keys, second, "2026-03-01T10:00:00Z"));
        }
        const auto page = pull(request({start(stream)})).value();
        ASSERT_EQ(page.events.size(), 1U);
        EXPECT_EQ(page.events[0], first);
        EXPECT_TRUE(page.has_more);
        EXPECT_EQ(page.cursors[0].last_sequence, 1);
        EXPECT_EQ(load_continuity_served_cursor(db(), "device.phone", stream).value().value().event_ids,
                  std::vector<std::string>{first.event_id});
        // The next page moves on.
        const auto next = pull(request({page.cursors[0]})).value();
        ASSERT_EQ(next.events.size(), 1U);
        EXPECT_EQ(next.events[0].stream_sequence, 2);
        EXPECT_FALSE(next.has_more);
    }
}

// The bytes the phone receives for a page: the reply form written compact,
// as the sync route writes it, counted as UTF-8 bytes (not characters, and
// after escaping).
std::size_t wire_bytes(const ContinuityPullPage& page) {
    json::Value value = to_value(page);
    value["protocolId"] = std::string(PROTOCOL_ID);
    value["version"] = PROTOCOL_VERSION;
    value["messageType"] = "pullResponse";
    return json::write_compact(value).value().size();
}

// Pages of events of every size on three streams, with gap requests and a
// conflict to fill the room events leave: small events, events just under
// and just over what a page has room for, text whose bytes outnumber its
// characters (two-, three- and four-byte UTF-8) or grow when escaped
// (control characters become six bytes, quotes and backslashes two), and
// events far over the budget. The phone follows the page cursors to the end:
// every page is within the budget unless it carries one event that alone
// does not fit, every event arrives once and in order, and a page is cut
// only where the next event would not have fitted.
TEST_F(PullTest, EveryPageFitsTheBudgetButALoneOversizedEvent) {
    const std::vector<std::string> streams = {"stream.mix.a", "stream.mix.b", "stream.mix.c"};
    std::vector<ContinuityCursor> cursors;
    for (const auto& stream : streams) cursors.push_back(start(stream));

    // The room one event has on any page of these cursors: the budget less
    // the page holding one chained event with an empty text, every cursor
    // moved on (a moved cursor is longer than a starting one).
    std::vector<ContinuityEventEnvelope> probes;
    for (const auto& stream : streams) {
        probes.push_back(event(1, stream));
        probes.back().payload.data["text"] = "";
        // Chained, as every event after a stream's first is.
        probes.back().integrity.previous_event_hash = std::string(64, '0');
        reseal(probes.back());
    }
    ContinuityPullPage one;
    one.account_ref = "account.42";
    one.request_id = "request.pull";
    one.responder_device_id = "device.desktop";
    one.sync_state = "gap-detected";
    one.events = {probes.front()};
    for (const auto& cursor : cursors) one.cursors.push_back(next_continuity_cursor(cursor, probes));
    const std::size_t room = PULL_RESPONSE_BUDGET - wire_bytes(one);
    ASSERT_GT(room, 600U);

    const auto repeat = [](std::string_view unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool alone_over_budget;  // its page must carry it alone, over the budget
    } cases[] = {
        {"small", "a small note", false},
        {"small again", "another", false},
        {"a third of the room", std::string(room / 3, 'x'), false},
        {"two-byte letters for half the room", repeat("\xd0\xb4", room / 4), false},
        {"just under the room", std::string(room - 40, 'u'), false},
        {"three-byte letters for the room", repeat("\xe6\x97\xa5", room / 3 - 12), false},
        {"four-byte letters past the room", repeat("\xf0\x9f\x93\x8e", room / 4 + 150), true},
        {"control characters six bytes each", repeat("\x01", room / 6 - 4), false},
        {"control characters past the room", repeat("\x1f", room / 6 + 100), true},
        {"quotes and backslashes", repeat("\"\\", room / 4 - 10), false},
        {"far over the budget", std::string(3 * PULL_RESPONSE_BUDGET, 'o'), true},
        {"small after the big one", "tail", false},
        {"two-byte text far over", repeat("\xc3\xa9", 2 * PULL_RESPONSE_BUDGET), true},
        {"small last", "end", false},
    };
    // The cases go round the three streams, so pages mix streams and each
    // stream holds small and large events.
    std::vector<ContinuityEventEnvelope> order;
    std::map<std::string, bool> alone;
    std::map<std::string, std::int64_t> sequences;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& stream = streams[i % streams.size()];
        auto e = event(++sequences[stream], stream);
        e.payload.data["text"] = cases[i].text;
        reseal(e);
        ASSERT_TRUE(insert_continuity_event(db(), m_keys, e, "2026-03-01T10:00:00Z")) << cases[i].name;
        alone[e.event_id] = cases[i].alone_over_budget;
        order.push_back(e);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return std::tie(x.stream_id, x.stream_sequence) < std::tie(y.stream_id, y.stream_sequence);
    });
    for (int n = 0; n < 6; ++n) {
        ASSERT_TRUE(db().execute(
            "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
            "observed_sequence, missing_from, missing_through, status, requested_at, metadata_json) VALUES "
            "('account.42', ?1, 'device.phone', 'stream.mix.gapped', ?2, ?2 + 2, ?2, ?2 + 1, 'requested', 't', '{}')",
            fmt::format("gap.{}", n), 3 + 10 * n));
    }
    ContinuityConflictReceipt conflict{"conflict.sequence.mix", "sequence", "card.mix", 1, {"event.mix"}, "",
                                       "r", true, json::Value::object()};
    ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, "2026-03-01T10:00:00Z"));

    std::vector<ContinuityEventEnvelope> received;
    std::size_t over_budget_pages = 0;
    auto at = cursors;
    for (int pull_number = 1;; ++pull_number) {
        ASSERT_LT(pull_number, 60) << "the pages never ended";
        SCOPED_TRACE(pull_number);
        auto pulled = pull(request(at));
        ASSERT_TRUE(pulled) << pulled.error();
        const ContinuityPullPage& page = *pulled;
        const std::size_t bytes = wire_bytes(page);
        EXPECT_EQ(bytes, continuity_pull_response_serialized_len(page).value());
        if (bytes > PULL_RESPONSE_BUDGET) {
            ++over_budget_pages;
            ASSERT_EQ(page.events.size(), 1U) << bytes << " bytes";
            EXPECT_TRUE(alone.at(page.events[0].event_id)) << page.events[0].event_id << ": " << bytes << " bytes";
            EXPECT_TRUE(page.gaps.empty() && page.conflicts.empty() && page.blob_manifests.empty());
            EXPECT_TRUE(page.has_more);
        }
        for (const auto& e : page.events) {
            if (alone.at(e.event_id)) {
                EXPECT_EQ(page.events.size(), 1U) << e.event_id;
            }
        }
        received.insert(received.end(), page.events.begin(), page.events.end());
        // Cut only where the next event would not fit: the page with the
        // next event appended measures over the budget.
        if (received.size() < order.size() && !page.events.empty()) {
            ContinuityPullPage bigger = page;
            bigger.gaps.clear();
            bigger.conflicts.clear();
            bigger.blob_manifests.clear();
            bigger.has_more = false;
            bigger.events.push_back(order[received.size()]);
            for (std::size_t i = 0; i < at.size(); ++i)
                bigger.cursors[i] = next_continuity_cursor(at[i], bigger.events);
            EXPECT_GT(wire_bytes(bigger), PULL_RESPONSE_BUDGET) << order[received.size()].event_id;
        }
        at = page.cursors;
        if (!page.has_more) break;
    }
    ASSERT_EQ(received, order);
    EXPECT_EQ(over_budget_pages, 4U);
}

TEST_F(PullTest, CompanionListsAndSyncState) {
    seed_stream(1, 1);
    ContinuityConflictReceipt conflict{"conflict.sequence.x", "sequence", "card.one", 1, {"event.a"}, "", "r", true,
                                       json::Value::object()};
    ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, "2026-03-01T10:00:00Z"));
    const auto with_conflict = pull(request({start(PHONE_STREAM)})).value();
    EXPECT_EQ(with_conflict.sync_state, "offline-recovered");
    EXPECT_EQ(with_conflict.conflicts, std::vector<ContinuityConflictReceipt>{conflict});
    ASSERT_TRUE(db().execute(
        "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
        "observed_sequence, missing_from, missing_through, status, requested_at, metadata_json) VALUES ('account.42', "
        "'g', 'device.phone', 'stream.phone', 3, 5, 3, 4, 'requested', 't', '{}')"));
    const auto with_gap = pull(request({with_conflict.cursors[0]})).value();
    EXPECT_EQ(with_gap.sync_state, "gap-detected");
    ASSERT_EQ(with_gap.gaps.size(), 1U);
    EXPECT_EQ(with_gap.gaps[0].missing_through, 4);
    // No event after the cursor: the cursor keeps its place (its opaque
    // changes as the page offers the conflict again, no trust row keeping
    // what was given) and the served cursor of the first page stays.
    EXPECT_TRUE(with_gap.events.empty());
    EXPECT_EQ(with_gap.conflicts.size(), 1U);
    ContinuityCursor placed = with_gap.cursors[0];
    placed.opaque = with_conflict.cursors[0].opaque;
    EXPECT_EQ(placed, with_conflict.cursors[0]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors"), 1);
}

// Regression: the conflicts of a page were the account's four newest on
// every page and hasMore held while more existed, so a phone that followed
// it never finished. Each is given once now, one over the budget alone.
TEST_F(PullTest, ConflictsAreGivenOnceAndTheDrainEndsWithOneOverTheBudget) {
    seed_stream(1, 1);
    trust_phone();
    for (int n = 1; n <= 6; ++n) {
        json::Value detail = json::Value::object();
        detail["note"] = std::string(n == 3 ? 4000 : 10, 'x');
        const ContinuityConflictReceipt conflict{fmt::format("conflict.sequence.{}", n), "sequence", "card.one", 1,
                                                 {"event.a"}, "", "r", true, detail};
        // Two of them in one second.
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, fmt::format("2026-03-01T10:00:0{}Z", n / 2)));
    }
    std::map<std::string, int> given;
    auto cursor = start(PHONE_STREAM);
    int pages = 0;
    for (bool more = true; more && pages < 20; ++pages) {
        const auto page = pull(request({cursor})).value();
        for (const auto& c : page.conflicts) ++given[c.conflict_id];
        if (page.conflicts.size() == 1 && page.conflicts[0].conflict_id == "conflict.sequence.3")
            EXPECT_GT(longest(page), PULL_RESPONSE_BUDGET);
        else
            EXPECT_LE(longest(page), PULL_RESPONSE_BUDGET);
        cursor = page.cursors[0];
        more = page.has_more;
    }
    EXPECT_LT(pages, 20) << "the drain ends";
    EXPECT_EQ(given.size(), 6U);
    for (const auto& [id, times] : given) EXPECT_EQ(times, 1) << id;
    // The trust's own metadata is kept beside the marks.
    EXPECT_EQ(text("SELECT json_extract(metadata_json, '$.accountRef') FROM ondova_trusted_devices"), "account.42");
    const auto after = pull(request({cursor})).value();
    EXPECT_TRUE(after.conflicts.empty());
    EXPECT_FALSE(after.has_more);
    EXPECT_EQ(after.sync_state, "current");
}

// Regression: a page's conflicts counted as given as soon as it was built,
// so a phone whose reply was lost never saw them. They count once the phone
// pulls from the page's cursors (a page that moves no cursor marks its
// opaque, so that pull tells it from a retry) or acknowledges the page.
TEST_F(PullTest, WhatAPageOffersIsGivenOnceThePhoneShowsItArrived) {
    trust_phone();
    const auto conflict_at = [&](const std::string& id, const std::string& at) {
        const ContinuityConflictReceipt conflict{id, "sequence", "card.one", 1, {"event.a"}, "", "r", true,
                                                 json::Value::object()};
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, at));
    };
    const auto ids = [](const ContinuityPullPage& page) {
        std::vector<std::string> out;
        for (const auto& c : page.conflicts) out.push_back(c.conflict_id);
        return out;
    };
    using Ids = std::vector<std::string>;

    // A page without events: the retry from the same cursor is given the
    // conflict again, under the same marked cursor.
    conflict_at("conflict.sequence.one", "2026-03-01T10:00:01Z");
    const auto sent = pull(request({start(PHONE_STREAM)})).value();
    EXPECT_EQ(ids(sent), Ids{"conflict.sequence.one"});
    EXPECT_TRUE(sent.events.empty());
    EXPECT_NE(sent.cursors[0].opaque, "cursor_start");
    EXPECT_EQ(sent.cursors[0].opaque.size(), std::string("cursor_start").size());
    EXPECT_EQ(sent.cursors[0].last_sequence, 0);
    EXPECT_FALSE(sent.has_more);
    const auto retried = pull(request({start(PHONE_STREAM)})).value();
    EXPECT_EQ(ids(retried), Ids{"conflict.sequence.one"});
    EXPECT_EQ(retried.cursors, sent.cursors);
    // From the page's cursor: given; nothing new, the cursor as it came.
    const auto shown = pull(request({retried.cursors[0]})).value();
    EXPECT_EQ(ids(shown), Ids{});
    EXPECT_EQ(shown.cursors, retried.cursors);
    EXPECT_EQ(ids(pull(request({start(PHONE_STREAM)})).value()), Ids{}) << "a later pull from anywhere";

    // A page with an event: its acknowledgement shows it arrived, so even a
    // phone that starts over is not given its conflict again.
    seed_stream(1, 1);
    conflict_at("conflict.sequence.two", "2026-03-01T10:00:02Z");
    const auto page = pull(request({shown.cursors[0]})).value();
    ASSERT_EQ(page.events.size(), 1U);
    ASSERT_EQ(ids(page), Ids{"conflict.sequence.two"});
    EXPECT_EQ(ids(pull(request({shown.cursors[0]})).value()), Ids{"conflict.sequence.two"}) << "not shown yet";
    const auto again = pull(request({shown.cursors[0]})).value();
    ContinuityAck ack;
    ack.protocol_id = std::string(PROTOCOL_ID);
    ack.version = 1;
    ack.message_type = "ack";
    ack.account_ref = "account.42";
    ack.ack_id = "ack.one";
    ack.device_id = "device.phone";
    ack.cursor = again.cursors.at(0);
    ack.stream_id = ack.cursor.stream_id;
    ack.accepted_through_sequence = ack.cursor.last_sequence;
    ack.event_ids = {again.events.at(0).event_id};
    const auto acknowledged =
        acknowledge_continuity_stream_for_authority(db(), m_keys, ack, phone_auth(), *m_verifier, authority());
    ASSERT_TRUE(acknowledged) << acknowledged.error();
    EXPECT_EQ(ids(pull(request({start(PHONE_STREAM)})).value()), Ids{});
}

// An offer kept by the earlier version (one per phone: the page's cursors
// and the marks it would make) is still read: a pull from its cursor takes
// it as received, one from the cursor before as lost, and a pull of another
// stream leaves it open, offers none of its items and writes nothing.
TEST_F(PullTest, AnOfferKeptByTheEarlierVersionIsStillRead) {
    trust_phone();
    const ContinuityConflictReceipt conflict{"conflict.sequence.kept", "sequence", "card.one", 1, {"event.a"}, "", "r",
                                             true, json::Value::object()};
    ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, "2026-03-01T10:00:01Z"));
    ContinuityCursor offered = start(PHONE_STREAM);
    offered.opaque = "cursor_offered";
    const std::string offered_json = to_direct_text(offered).value();
    const std::string old_metadata =
        R"({"accountRef":"account.42","pullDeliveries":{"blobManifests":{"at":"","ids":[]},"conflicts":{"at":"",)"
        R"("ids":[]}},"pullOffer":{"blobManifests":{"at":"","ids":[]},"conflicts":{"at":"2026-03-01T10:00:01Z",)"
        R"("ids":["conflict.sequence.kept"]},"cursors":[)" +
        offered_json + R"(],"served":[]}})";
    struct Case {
        const char* name;
        ContinuityCursor from;
        bool given_again;
        bool settled;  // the old offer is gone
    };
    const Case cases[] = {
        {"from the page's cursor: it arrived", offered, false, true},
        {"from the cursor before: the reply was lost", start(PHONE_STREAM), true, true},
        {"another stream: still open", start("stream.other"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().execute("UPDATE ondova_trusted_devices SET metadata_json = ?1", old_metadata));
        const std::int64_t changes = db().total_changes();
        const auto page = pull(request({c.from})).value();
        EXPECT_EQ(page.conflicts.size(), c.given_again ? 1U : 0U);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices WHERE json_type(metadata_json, '$.pullOffer') "
                        "IS NULL"),
                  c.settled ? 1 : 0);
        if (!c.settled) {
            EXPECT_EQ(db().total_changes(), changes) << "a pull that settles and offers nothing writes nothing";
            EXPECT_EQ(text("SELECT metadata_json FROM ondova_trusted_devices"), old_metadata);
            continue;
        }
        EXPECT_EQ(text("SELECT json_extract(metadata_json, '$.accountRef') FROM ondova_trusted_devices"), "account.42");
        // Received once: no pull from anywhere is given it again; a page
        // that offered it again is settled by the pull from its cursor.
        const auto next = pull(request({c.given_again ? page.cursors[0] : start(PHONE_STREAM)})).value();
        EXPECT_TRUE(next.conflicts.empty());
        const std::int64_t settled = db().total_changes();
        const auto quiet = pull(request({start(PHONE_STREAM)})).value();
        EXPECT_TRUE(quiet.conflicts.empty());
        EXPECT_EQ(db().total_changes(), settled) << "a pull with nothing new writes nothing";
    }
}

// The open offers the previous version kept as a list (each with the items
// of both lists) are still read: each stays open and is settled by its own
// streams (given again only when its reply was lost, the page that arrived
// not at all), and the list is gone from the trust row once a pull writes
// the marks.
TEST_F(PullTest, OffersKeptAsAListByThePreviousVersionAreStillRead) {
    trust_phone();
    for (const auto& [id, at] : {std::pair{"conflict.sequence.kept.a", "2026-03-01T10:00:01Z"},
                                 std::pair{"conflict.sequence.kept.b", "2026-03-01T10:00:02Z"}}) {
        const ContinuityConflictReceipt conflict{id, "sequence", "card.one", 1, {"event.a"}, "", "r", true,
                                                 json::Value::object()};
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, at));
    }
    ContinuityCursor on_a = start("stream.a");
    on_a.opaque = "cursor_offered_a";
    ContinuityCursor on_b = start("stream.b");
    on_b.opaque = "cursor_offered_b";
    const auto offer_json = [](const ContinuityCursor& cursor, const char* at, const char* id) {
        return R"({"blobManifests":[],"conflicts":[[")" + std::string(at) + R"(",")" + id + R"("]],"cursors":[)" +
               to_direct_text(cursor).value() + R"(],"served":[]})";
    };
    ASSERT_TRUE(db().execute(
        "UPDATE ondova_trusted_devices SET metadata_json = ?1",
        R"({"accountRef":"account.42","pullDeliveries":{"blobManifests":{"at":"","ids":[]},"conflicts":{"at":")"
        R"(2026-03-01T10:00:02Z","ids":["conflict.sequence.kept.b"]}},"pullOffers":[)" +
            offer_json(on_a, "2026-03-01T10:00:01Z", "conflict.sequence.kept.a") + "," +
            offer_json(on_b, "2026-03-01T10:00:02Z", "conflict.sequence.kept.b") + "]}"));
    std::map<std::string, int> given;
    const auto take = [&](const ContinuityPullPage& page) {
        for (const auto& c : page.conflicts) ++given[c.conflict_id];
        return page;
    };
    // Stream b's page arrived: not given again; a's reply was lost (a is
    // pulled from its start): its item comes again, and that page arrives.
    take(pull(request({on_b})).value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_trusted_devices WHERE json_type(metadata_json, '$.pullOffers') IS "
                    "NULL AND json_extract(metadata_json, '$.accountRef') = 'account.42'"),
              1);
    const auto a_again = take(pull(request({start("stream.a")})).value());
    take(pull(request({a_again.cursors[0]})).value());
    const std::int64_t changes = db().total_changes();
    for (const char* stream : {"stream.a", "stream.b", "stream.c"}) take(pull(request({start(stream)})).value());
    EXPECT_EQ(db().total_changes(), changes) << "caught up, pulls write nothing";
    EXPECT_EQ(given, (std::map<std::string, int>{{"conflict.sequence.kept.a", 1}}));
    EXPECT_EQ(text("SELECT json_type(metadata_json, '$.pullDeliveries.conflicts.open') IS NULL AND "
                   "json_type(metadata_json, '$.pullDeliveries.conflicts.owed') IS NULL FROM ondova_trusted_devices"),
              "1");
}

// Regression: one offer per phone, replaced by every page that offered
// something, so a phone pulling its streams one per request was given the
// same conflict on every pull. A pull of other streams leaves an open
// offer alone and is given what follows it; the open one is settled by its
// own streams (given again when its reply was lost), and conflicts received
// out of order stay given.
TEST_F(PullTest, OffersOfPagesOfOtherStreamsStayOpenSideBySide) {
    trust_phone();
    const auto conflict_at = [&](const std::string& id, const std::string& at) {
        const ContinuityConflictReceipt conflict{id, "sequence", "card.one", 1, {"event.a"}, "", "r", true,
                                                 json::Value::object()};
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, at));
    };
    const auto ids = [](const ContinuityPullPage& page) {
        std::vector<std::string> out;
        for (const auto& c : page.conflicts) out.push_back(c.conflict_id);
        return out;
    };
    using Ids = std::vector<std::string>;
    conflict_at("conflict.sequence.one", "2026-03-01T10:00:01Z");
    const auto on_a = pull(request({start("stream.a")})).value();
    EXPECT_EQ(ids(on_a), Ids{"conflict.sequence.one"});
    // Out on stream a's page: stream b's pull is quiet.
    std::int64_t changes = db().total_changes();
    const auto on_b = pull(request({start("stream.b")})).value();
    EXPECT_EQ(ids(on_b), Ids{});
    EXPECT_EQ(on_b.cursors[0], start("stream.b")) << "a page that offers nothing leaves its cursor";
    EXPECT_EQ(db().total_changes(), changes);
    // A second conflict goes out on stream b's page beside the first.
    conflict_at("conflict.sequence.two", "2026-03-01T10:00:02Z");
    const auto two_on_b = pull(request({start("stream.b")})).value();
    EXPECT_EQ(ids(two_on_b), Ids{"conflict.sequence.two"});
    // Stream b's page arrived, stream a's did not: only the first comes
    // again, and then nothing.
    EXPECT_EQ(ids(pull(request({two_on_b.cursors[0]})).value()), Ids{});
    const auto again_a = pull(request({start("stream.a")})).value();
    EXPECT_EQ(ids(again_a), Ids{"conflict.sequence.one"});
    EXPECT_EQ(again_a.cursors, on_a.cursors) << "the same page, the same cursor";
    EXPECT_EQ(ids(pull(request({again_a.cursors[0], two_on_b.cursors[0]})).value()), Ids{});
    changes = db().total_changes();
    for (const char* stream : {"stream.a", "stream.b", "stream.c"})
        EXPECT_EQ(ids(pull(request({start(stream)})).value()), Ids{}) << stream;
    EXPECT_EQ(db().total_changes(), changes) << "caught up, pulls write nothing";
    // Both received, out of order; the marks fold over them.
    EXPECT_EQ(text("SELECT json_extract(metadata_json, '$.pullDeliveries.conflicts.at') FROM ondova_trusted_devices"),
              "2026-03-01T10:00:02Z");
    EXPECT_EQ(text("SELECT json_type(metadata_json, '$.pullDeliveries.conflicts.beyond') IS NULL FROM "
                   "ondova_trusted_devices"),
              "1");
}

// Past the pages in flight that are kept, a page carries nothing of the
// list and says there is more (a bound never counts an item given), each
// settled page makes room again, and an offer whose stream is not pulled
// again for STALE_OFFER_PAGES pages is taken as lost, so a phone that left
// streams behind is not shut out of the list. Every item comes, at most
// twice: again only for a lost page or a left stream.
TEST_F(PullTest, PagesInFlightPastWhatIsKeptWaitForRoomAndNothingIsLost) {
    trust_phone();
    const std::size_t held = PULL_CONFLICT_LIMIT * (MAX_OPEN_OFFERS + 3);
    for (std::size_t n = 0; n < held; ++n) {
        const ContinuityConflictReceipt conflict{fmt::format("conflict.sequence.f{:04}", n), "sequence", "card.one", 1,
                                                 {"event.a"}, "", "r", true, json::Value::object()};
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict,
                                              fmt::format("2026-03-01T{:02}:{:02}:00Z", n / 60, n % 60)));
    }
    std::map<std::string, int> given;
    std::map<std::string, ContinuityCursor> cursors;
    const auto stream = [](std::size_t n) { return fmt::format("stream.flight.{:03}", n); };
    // One page of `name` from its last cursor (or, `lost`, from its start:
    // the last page's reply never came).
    const auto pull_one = [&](const std::string& name, bool lost = false) {
        const auto at = cursors.find(name);
        const ContinuityCursor from = lost || at == cursors.end() ? start(name) : at->second;
        auto page = pull(request({from}));
        EXPECT_TRUE(page) << page.error();
        if (!page) return ContinuityPullPage();
        for (const auto& c : page->conflicts) ++given[c.conflict_id];
        cursors[name] = page->cursors.at(0);
        return *page;
    };
    const auto open = [&] {
        return count("SELECT json_array_length(metadata_json, '$.pullDeliveries.conflicts.open') FROM "
                     "ondova_trusted_devices");
    };
    for (std::size_t n = 0; n < MAX_OPEN_OFFERS; ++n)
        EXPECT_EQ(pull_one(stream(n)).conflicts.size(), PULL_CONFLICT_LIMIT) << n;
    EXPECT_EQ(open(), static_cast<std::int64_t>(MAX_OPEN_OFFERS));
    const std::string late = stream(MAX_OPEN_OFFERS);
    const auto full = pull_one(late);
    EXPECT_TRUE(full.conflicts.empty());
    EXPECT_TRUE(full.has_more) << "items are left, none counted given";
    EXPECT_EQ(open(), static_cast<std::int64_t>(MAX_OPEN_OFFERS));
    // The first stream's page arrived: room for one page.
    EXPECT_EQ(pull_one(stream(0)).conflicts.size(), PULL_CONFLICT_LIMIT);
    EXPECT_TRUE(pull_one(late).conflicts.empty());
    // The second's reply was lost: its items come again on its own pull.
    std::vector<std::string> lost;
    const auto again = pull_one(stream(1), true);
    for (const auto& c : again.conflicts) lost.push_back(c.conflict_id);
    EXPECT_EQ(lost.size(), PULL_CONFLICT_LIMIT);
    for (const auto& id : lost) EXPECT_EQ(given[id], 2) << id;
    // The third stream is never pulled again: after STALE_OFFER_PAGES
    // pages that wanted room, its offer is taken as lost and the late
    // stream is given its items.
    std::set<std::string> left;
    for (const auto& [id, times] : given)
        if (times == 1 && id >= fmt::format("conflict.sequence.f{:04}", 2 * PULL_CONFLICT_LIMIT) &&
            id < fmt::format("conflict.sequence.f{:04}", 3 * PULL_CONFLICT_LIMIT))
            left.insert(id);
    ASSERT_EQ(left.size(), PULL_CONFLICT_LIMIT);
    std::int64_t waited = 0;
    ContinuityPullPage room;
    for (; waited <= STALE_OFFER_PAGES; ++waited) {
        room = pull_one(late);
        if (!room.conflicts.empty()) break;
        ASSERT_TRUE(room.has_more);
    }
    EXPECT_GE(waited, STALE_OFFER_PAGES - static_cast<std::int64_t>(MAX_OPEN_OFFERS) - 4);
    EXPECT_LE(waited, STALE_OFFER_PAGES);
    std::set<std::string> came;
    for (const auto& c : room.conflicts) came.insert(c.conflict_id);
    EXPECT_EQ(came, left);
    // Every stream in rounds, the third left out, to the end of the list.
    bool more = true;
    for (int round = 0; round < 8 && more; ++round) {
        more = false;
        for (std::size_t n = 0; n <= MAX_OPEN_OFFERS; ++n)
            if (n != 2) more = pull_one(stream(n)).has_more || more;
    }
    EXPECT_FALSE(more);
    EXPECT_EQ(given.size(), held);
    for (const auto& [id, times] : given) {
        const bool twice = std::find(lost.begin(), lost.end(), id) != lost.end() || left.count(id) == 1;
        EXPECT_EQ(times, twice ? 2 : 1) << id;
    }
}

// Regression: a page used to open (decrypt and parse) every row up to limit +
// 1 and then keep the first that fitted the budget. The rows after the last
// one a page tries are made unreadable here, so opening any of them would
// fail the pull; the opens are counted too.
TEST_F(PullTest, APageOpensOnlyTheRowsItTries) {
    struct Case {
        const char* name;
        std::string stream;
        int events;
        std::size_t padding;  // the payload text's length
        std::int64_t limit;
        std::int64_t unreadable_after;  // rows of higher sequence are garbage
        bool cut;                       // the budget ends the page
        bool has_more;
    } cases[] = {
        {"the budget cuts a long stream", "stream.open.budget", 30, 1400, 100, 4, true, true},
        {"the limit ends the page, the next row only counted", "stream.open.limit", 6, 1, 2, 2, false, true},
        {"the stream runs out", "stream.open.end", 2, 1, 10, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 1; n <= c.events; ++n) {
            auto e = event(n, c.stream);
            e.payload.data["text"] = std::string(c.padding, 'p');
            reseal(e);
            ASSERT_TRUE(insert_continuity_event(db(), m_keys, e, "2026-03-01T10:00:00Z"));
        }
        ASSERT_TRUE(db().execute("UPDATE ondova_continuity_ledger SET envelope_json = 'unreadable' WHERE stream_id = ?1 "
                                 "AND stream_sequence > ?2",
                                 c.stream, c.unreadable_after));
        ContinuityPullWork work;
        const auto page = pull_continuity_events_for_authority(db(), m_keys, request({start(c.stream)}, c.limit),
                                                               phone_auth(), *m_verifier, "device.desktop",
                                                               authority(), &work);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->has_more, c.has_more);
        EXPECT_EQ(work.envelopes_opened, page->events.size() + (c.cut ? 1 : 0));
        if (c.cut) {
            EXPECT_LT(work.envelopes_opened, static_cast<std::size_t>(c.unreadable_after) + 1);
        } else {
            EXPECT_EQ(page->events.size(), static_cast<std::size_t>(std::min<std::int64_t>(c.limit, c.events)));
        }
        // The garbage is real: a page that reaches it fails.
        if (c.events > c.unreadable_after) {
            auto at = start(c.stream);
            at.last_sequence = c.unreadable_after;
            const auto reached = pull(request({at}, c.limit));
            EXPECT_FALSE(reached);
        }
    }
}

// A phone that restores its own stream pulls from each page's cursor and
// acknowledges each page, as the phone app does. Guards against a page that
// stops short of what the budget holds (the drain of a long stream then
// pays a round trip an event): every page but the last carries exactly as
// many events as fit the budget and the limit, so N events take
// ceil(N / per page) pulls, and each event arrives once, in order.
TEST_F(PullTest, ADrainTakesOnePullPerPageTheBudgetHolds) {
    // A memory the phone's assistant captured, shaped as the phone sends it.
    const auto memory = [](ContinuityEventEnvelope& e, std::int64_t sequence) {
        const std::string when = "2026-03-01T10:15:12Z";
        e.entity_id = fmt::format("memory.phone.{}", sequence);
        e.hlc = {when, 0, "device.phone"};
        e.payload.domain = "memory";
        e.payload.event_type = "memory.upserted";
        e.payload.entity_id = e.entity_id;
        e.payload.data = json::Value::object();
        e.payload.data["memoryId"] = e.entity_id;
        e.payload.data["canonicalKind"] = "fact";
        e.payload.data["kind"] = "context";
        e.payload.data["title"] = fmt::format("Phone memory {}", sequence);
        e.payload.data["markdown"] = "Captured on the phone";
        e.payload.data["data"] = json::Value::object();
        e.payload.data["data"]["sequence"] = sequence;
        e.payload.data["tags"] = json::Value::array({"phone", "ruvek"});
        e.payload.data["links"] = json::Value::array();
        e.payload.data["provenance"] = json::Value::object();
        e.payload.data["provenance"]["sourceKind"] = "phone_capture";
        e.payload.data["provenance"]["sourceId"] = "account.42";
        e.payload.data["provenance"]["originAgentId"] = "ruvek";
        e.payload.data["provenance"]["originDeviceId"] = "device.phone";
        e.payload.data["provenance"]["capturedAt"] = when;
        e.payload.data["provenance"]["evidenceRefs"] = json::Value::array();
        e.payload.data["confidence"] = 0.75;
        e.payload.data["assertionState"] = "active";
        e.payload.data["createdAt"] = when;
        e.payload.data["updatedAt"] = when;
    };
    struct Case {
        const char* name;
        std::string stream;
        bool memories;        // memory events as the phone makes them, else cards
        std::size_t padding;  // a card's text length
        std::int64_t limit;
        std::int64_t events;
        std::size_t at_least;  // the page size the case is about
    } cases[] = {
        {"the phone's memories, one to a page", "stream.own.memories", true, 0, 1000, 5, 1},
        {"small cards, two to a page", "stream.own.small", false, 1, 1000, 7, 2},
        {"small cards, the limit first", "stream.own.limited", false, 1, 1, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ContinuityEventEnvelope> sent;
        for (std::int64_t n = 1; n <= c.events; ++n) {
            auto e = event(n, c.stream);
            if (c.memories) {
                memory(e, n);
            } else {
                e.payload.data["text"] = std::string(c.padding, 't');
            }
            reseal(e);
            sent.push_back(e);
        }
        ASSERT_TRUE(append(push(sent, "request.own"), "key." + c.stream));

        // What a page holds: the most leading events whose page, every
        // cursor moved and in its longest form, is within the budget.
        std::size_t per_page = 0;
        for (std::size_t k = 1; k <= sent.size() && k <= static_cast<std::size_t>(c.limit); ++k) {
            ContinuityPullPage page;
            page.account_ref = "account.42";
            page.request_id = "request.pull";
            page.responder_device_id = "device.desktop";
            page.sync_state = "current";
            page.events.assign(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(k));
            page.cursors = {next_continuity_cursor(start(c.stream), page.events)};
            if (longest(page) > PULL_RESPONSE_BUDGET) break;
            per_page = k;
        }
        ASSERT_GE(per_page, c.at_least);
        // An envelope alone is some 900 bytes on a page: two of the
        // smallest memories the phone sends already pass the budget.
        if (c.memories) {
            EXPECT_EQ(per_page, 1U) << "two of the phone's memories fit a page";
        }

        std::vector<ContinuityEventEnvelope> received;
        std::size_t pulls = 0;
        ContinuityCursor at = start(c.stream);
        for (;;) {
            ASSERT_LT(pulls, sent.size() + 1) << "the pages never ended";
            auto r = request({at}, c.limit);
            r.request_id = fmt::format("request.own.{}", ++pulls);
            auto page = pull(r);
            ASSERT_TRUE(page) << page.error();
            EXPECT_LE(continuity_pull_response_serialized_len(*page).value(), PULL_RESPONSE_BUDGET);
            const std::size_t left = sent.size() - received.size();
            EXPECT_EQ(page->events.size(), std::min(per_page, left)) << "pull " << pulls;
            received.insert(received.end(), page->events.begin(), page->events.end());
            EXPECT_EQ(page->has_more, received.size() < sent.size()) << "pull " << pulls;
            if (!page->events.empty()) {
                ContinuityAck ack;
                ack.protocol_id = std::string(PROTOCOL_ID);
                ack.version = 1;
                ack.message_type = "ack";
                ack.account_ref = "account.42";
                ack.ack_id = fmt::format("ack.own.{}.{}", c.stream, pulls);
                ack.device_id = "device.phone";
                ack.cursor = page->cursors[0];
                ack.stream_id = c.stream;
                ack.accepted_through_sequence = ack.cursor.last_sequence;
                for (const auto& e : page->events) ack.event_ids.push_back(e.event_id);
                const auto acked = acknowledge_continuity_stream_for_authority(db(), m_keys, ack, phone_auth(),
                                                                               *m_verifier, authority());
                ASSERT_TRUE(acked) << acked.error();
            }
            at = page->cursors[0];
            if (!page->has_more) break;
        }
        EXPECT_EQ(pulls, (sent.size() + per_page - 1) / per_page);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(at.last_sequence, c.events);
    }
}

// Regression: a page opened (decrypted and parsed) the details of all four
// conflicts it might list before trying any, so a page that events filled
// opened four details to send none. The details after the one a page tries
// are unreadable here: opening any of them would fail the pull.
TEST_F(PullTest, APageOpensOnlyTheConflictDetailsItTries) {
    for (int n = 1; n <= 4; ++n) {
        const ContinuityConflictReceipt conflict{fmt::format("conflict.sequence.{}", n), "sequence", "card.one", 1,
                                                 {"event.a"}, "", "r", true, json::Value::object()};
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, conflict, "2026-03-01T10:00:00Z"));
    }
    ASSERT_TRUE(db().execute(
        "UPDATE ondova_continuity_conflicts SET detail_json = 'unreadable' WHERE conflict_id > 'conflict.sequence.1'"));
    const std::string stream = "stream.conflicts.full";
    for (int n = 1; n <= 3; ++n) {
        auto e = event(n, stream);
        e.payload.data["text"] = std::string(2600, 'p');
        reseal(e);
        ASSERT_TRUE(insert_continuity_event(db(), m_keys, e, "2026-03-01T10:00:00Z"));
    }
    const auto full = pull(request({start(stream)}));
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->events.empty());
    EXPECT_TRUE(full->conflicts.empty()) << "the events left no room";
    EXPECT_TRUE(full->has_more);
    EXPECT_EQ(full->sync_state, "offline-recovered");
    // The garbage is real: a page with room for the conflicts reaches it.
    const auto roomy = pull(request({start("stream.conflicts.empty")}));
    ASSERT_FALSE(roomy);
    EXPECT_EQ(roomy.error(),
              "continuity_crypto.verification_failed: protected storage verification failed; protected data remains "
              "locked and no secret values are included");
}

}  // namespace pull_test
}  // namespace talix::ondova::ledger::store_testing
