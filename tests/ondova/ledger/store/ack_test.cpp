// Acknowledgements of served pages on a real ledger: the exact page is
// accepted once (cursor, sealed receipt, served cursor gone) and replayed
// without writing; reused ids, reordered ids, holes, open gaps, missing pulls
// and stale pages after a reset are refused without writing; a stream adopted
// at a baseline above 1 can be acknowledged.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/store/ack.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/outbox_hooks.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/ledger/store/rows.h"

namespace talix::ondova::ledger::store_testing {
namespace ack_test {

ContinuityCursor start(std::string_view stream, std::int64_t after = 0) {
    return ContinuityCursor{std::string(stream), after, std::nullopt, std::nullopt, "cursor_start"};
}

class AckTest : public LedgerStoreTest {
protected:
    ContinuityPullPage pull(const ContinuityCursor& cursor, std::int64_t limit = 100) {
        ContinuityPullRequest r;
        r.protocol_id = std::string(PROTOCOL_ID);
        r.version = 1;
        r.message_type = "pull";
        r.account_ref = "account.42";
        r.request_id = "request.pull";
        r.requesting_device_id = "device.phone";
        r.cursors = {cursor};
        r.limit = limit;
        auto page = pull_continuity_events_for_authority(db(), m_keys, r, phone_auth(), *m_verifier, "device.desktop",
                                                         authority());
        EXPECT_TRUE(page.has_value()) << page.error();
        return page.value_or(ContinuityPullPage{});
    }
    static ContinuityAck ack_of(const ContinuityPullPage& page, std::string ack_id = "ack.one") {
        ContinuityAck ack;
        ack.protocol_id = std::string(PROTOCOL_ID);
        ack.version = 1;
        ack.message_type = "ack";
        ack.account_ref = "account.42";
        ack.ack_id = std::move(ack_id);
        ack.device_id = "device.phone";
        ack.cursor = page.cursors.at(0);
        ack.stream_id = ack.cursor.stream_id;
        ack.accepted_through_sequence = ack.cursor.last_sequence;
        for (const auto& e : page.events) ack.event_ids.push_back(e.event_id);
        return ack;
    }
    Result<void> acknowledge(const ContinuityAck& ack) {
        return acknowledge_continuity_stream_for_authority(db(), m_keys, ack, phone_auth(), *m_verifier, authority());
    }
};

TEST_F(AckTest, TheExactPageIsAcceptedOnceAndReplayedWithoutWriting) {
    seed_stream(1, 3);
    const auto page = pull(start(PHONE_STREAM));
    ASSERT_EQ(page.events.size(), 2U);  // two envelopes fill a page
    const auto ack = ack_of(page);
    ASSERT_TRUE(acknowledge(ack));
    EXPECT_EQ(text("SELECT last_sequence || '|' || last_event_id || '|' || opaque || '|' || last_hlc_node_id FROM "
                   "ondova_continuity_cursors"),
              "2|event.stream.phone.2|" + ack.cursor.opaque + "|node.phone");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors"), 0);
    const auto stored = text("SELECT receipt_json FROM ondova_continuity_receipts WHERE kind = 'ack' AND receipt_id = "
                             "'ack.one' AND request_id = 'ack.one' AND status = 'accepted'")
                            .value();
    crypto::TalixSensitiveFieldCipher cipher(m_keys);
    crypto::ContinuityFieldBinding binding;
    binding.entity_id = "ack.one";
    binding.entity_type = "receipt.ack";
    binding.field = "receipt";
    binding.revision = 1;
    binding.account_ref = "account.42";
    binding.source_device_id = "device.phone";
    EXPECT_EQ(cipher.reveal_text(db(), binding, stored).value(), to_direct_text(ack).value());

    const auto rows = snapshot();
    ASSERT_TRUE(acknowledge(ack));
    EXPECT_EQ(snapshot(), rows);

    auto other_opaque = ack;
    other_opaque.cursor.opaque = "cursor_other";
    EXPECT_EQ(acknowledge(other_opaque).error(), "ack_id_reused: acknowledgement id was reused with different content");
    EXPECT_EQ(snapshot(), rows);
}

TEST_F(AckTest, RefusalsLeaveTheStoreUnchanged) {
    seed_stream(1, 3);
    auto page = pull(start(PHONE_STREAM));
    const auto ack = ack_of(page, "ack.refused");
    ASSERT_TRUE(db().execute(
        "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES ('account.42', 'ack.taken', 'ack.taken', 'device.phone', 'push', "
        "'accepted', 'x', 't')"));
    auto reordered = ack;
    std::swap(reordered.event_ids.front(), reordered.event_ids.back());
    auto taken = ack;
    taken.ack_id = "ack.taken";
    auto negative = ack;
    negative.accepted_through_sequence = -1;
    negative.ack_id = "ack.taken";  // refused before the replay lookup
    auto other_stream = ack;
    other_stream.cursor.stream_id = "stream.other";
    auto empty = ack;
    empty.event_ids.clear();
    auto behind = ack;
    behind.event_ids = {"event.stream.phone.1"};
    auto longer_cursor = ack;
    longer_cursor.accepted_through_sequence = 3;
    longer_cursor.cursor.last_sequence = 3;
    auto outside = ack;
    outside.event_ids.push_back("event.unknown");
    struct Case {
        const char* name;
        ContinuityAck ack;
        std::string error;
    } cases[] = {
        {"reordered ids", reordered,
         "Continuity acknowledgement eventIds must exactly match the last served event page for this device"},
        {"an id of another receipt", taken, "ack_id_reused: acknowledgement id is already bound to another receipt"},
        {"sequence -1", negative, "Continuity ack cursor must match acceptedThroughSequence"},
        {"a cursor of another stream", other_stream, "Continuity ack cursor streamId does not match ack streamId"},
        {"no ids", empty, "Continuity ack requires at least one exact eventId from the served pull page"},
        {"part of the page", behind,
         "Continuity acknowledgement eventIds must exactly match the last served event page for this device"},
        {"a longer cursor", longer_cursor, "Continuity acknowledgement sequence does not match the last served cursor "
                                           "for this device"},
        {"an unknown event", outside, "Continuity acknowledgement references an event outside its accepted stream cursor"},
    };
    const auto rows = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = acknowledge(c.ack);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(snapshot(), rows);
    }
}

TEST_F(AckTest, HolesGapsAndMissingPullsAreRefused) {
    // A hole: 1, 2, 3 and 5 stored.
    seed_stream(1, 3, "stream.hole");
    ASSERT_TRUE(insert_continuity_event(db(), m_keys, event(5, "stream.hole", false), "2026-03-01T10:00:00Z"));
    const auto past_hole = pull(start("stream.hole", 3));
    ASSERT_EQ(past_hole.events.size(), 1U);
    EXPECT_EQ(acknowledge(ack_of(past_hole, "ack.hole")), fail("Continuity acknowledgement cannot advance across a missing stream sequence"));

    // An open gap from 7 blocks through 7, not through 6.
    seed_stream(1, 7, "stream.gap");
    ASSERT_TRUE(db().execute(
        "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
        "observed_sequence, missing_from, missing_through, status, requested_at, metadata_json) VALUES ('account.42', "
        "'g', 'device.phone', 'stream.gap', 7, 9, 7, 8, 'requested', 't', '{}')"));
    const auto six = pull(start("stream.gap", 4));
    ASSERT_EQ(six.cursors[0].last_sequence, 6);
    ASSERT_TRUE(acknowledge(ack_of(six, "ack.six")));
    EXPECT_EQ(acknowledge(ack_of(pull(six.cursors[0]), "ack.seven")),
              fail("Continuity acknowledgement has unresolved gap repair metadata"));

    // No pull of the stream by this device.
    seed_stream(1, 1, "stream.unpulled");
    ContinuityAck unpulled = ack_of(pull(start("stream.unpulled")), "ack.unpulled");
    ASSERT_TRUE(clear_continuity_served_cursor(db(), "device.phone", "stream.unpulled"));
    EXPECT_EQ(acknowledge(unpulled),
              fail("Continuity acknowledgement requires a prior authenticated pull for the same device and stream"));
}

// A stream adopted at sequence 7 holds nothing below it; counting its holes
// from 1 would refuse every acknowledgement of it for ever.
TEST_F(AckTest, AStreamAdoptedAtABaselineCanBeAcknowledged) {
    seed_stream(7, 9, "stream.late");
    const auto page = pull(start("stream.late"));
    ASSERT_EQ(page.events.size(), 2U);
    const auto acked = acknowledge(ack_of(page, "ack.late"));
    ASSERT_TRUE(acked) << acked.error();
    EXPECT_EQ(count("SELECT last_sequence FROM ondova_continuity_cursors WHERE stream_id = 'stream.late'"), 8);
    const auto rest = pull(page.cursors[0]);
    ASSERT_EQ(rest.events.size(), 1U);
    EXPECT_TRUE(acknowledge(ack_of(rest, "ack.late.rest")));
}

TEST_F(AckTest, APageServedBeforeAResetIsStale) {
    seed_stream(1, 2);
    const auto page = pull(start(PHONE_STREAM));
    ASSERT_TRUE(reset_ondova_continuity_stream_baseline_at(db(), m_keys, {"stream.phone", "RESET"}, authority(),
                                                           "2026-03-02T08:00:00Z"));
    seed_stream(1, 2, PHONE_STREAM, "key.after");
    EXPECT_EQ(acknowledge(ack_of(page, "ack.stale")),
              fail("Continuity acknowledgement requires a prior authenticated pull for the same device and stream"));
}

TEST(ArtifactStreamOwner, NamesTheOwnerOfArtifactStreamsOnly) {
    EXPECT_EQ(artifacts::artifact_stream_owner("stream.talix.artifacts.account.42").value(), "account.42");
    EXPECT_EQ(artifacts::artifact_stream_owner("stream.phone").value(), std::nullopt);
    EXPECT_FALSE(artifacts::artifact_stream_owner("stream.talix.artifacts.account.042"));
    EXPECT_FALSE(artifacts::artifact_stream_owner("stream.talix.artifacts.nobody"));
}

}  // namespace ack_test
}  // namespace talix::ondova::ledger::store_testing
