// The push append end to end on a real database and keyring with the phone's
// real Ed25519 signatures: each event's outcome (replayed, accepted, baseline,
// conflicts, one gap), the receipt and its sealed row, idempotent retries and
// key reuse, the refusals that write nothing, and the baseline retry that the
// chain rule alone would refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/append.h"
#include "ondova/ledger/store/idempotency.h"
#include "support/file_text.h"

namespace talix::ondova::ledger::store_testing {
namespace append_test {

using AppendTest = LedgerStoreTest;

std::vector<std::string> ids(const std::vector<ContinuityEventEnvelope>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event_id);
    return out;
}

TEST_F(AppendTest, EachEventEndsAsTheStreamDecides) {
    // Empty stream: sequence 1 is accepted without a baseline.
    const auto first = append(push({event(1)}), "key.first").value();
    EXPECT_EQ(first.status, "accepted");
    EXPECT_FALSE(first.baseline_adopted);
    EXPECT_EQ(first.adopted_sequence, std::nullopt);

    // A new stream starting at 7 adopts a baseline; 8 then follows normally.
    const auto seven = append(push({event(7, "stream.late")}), "key.seven").value();
    EXPECT_EQ(seven.status, "accepted");
    EXPECT_TRUE(seven.baseline_adopted);
    EXPECT_EQ(seven.adopted_sequence, 7);
    const auto eight = append(push({event(8, "stream.late")}), "key.eight").value();
    EXPECT_FALSE(eight.baseline_adopted);
    EXPECT_EQ(eight.accepted_event_ids, std::vector<std::string>{"event.stream.late.8"});

    // Replaying a stored event appends nothing.
    const auto before = count("SELECT COUNT(*) FROM ondova_continuity_ledger");
    auto again = append(push({event(1)}, "request.again"), "key.again").value();
    EXPECT_EQ(again.status, "replayed");
    EXPECT_EQ(again.replayed_event_ids, std::vector<std::string>{"event.stream.phone.1"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), before);
}

TEST_F(AppendTest, SkippingAheadRecordsOneGapAndStops) {
    seed_stream(1, 5);
    const auto six = event(6);
    const auto eight = event(8);
    const auto nine = event(9);
    const auto receipt = append(push({six, eight, nine}), "key.gap").value();
    EXPECT_EQ(receipt.status, "gap-detected");
    EXPECT_EQ(receipt.accepted_event_ids, std::vector<std::string>{six.event_id});
    ASSERT_EQ(receipt.gaps.size(), 1U);
    EXPECT_EQ(receipt.gaps[0].missing_from, 7);
    EXPECT_EQ(receipt.gaps[0].missing_through, 7);
    EXPECT_EQ(receipt.gaps[0].observed_sequence, 8);
    EXPECT_EQ(receipt.gaps[0].expected_sequence, 7);
    EXPECT_TRUE(receipt.replayed_event_ids.empty());
    EXPECT_TRUE(receipt.conflicts.empty());
    EXPECT_EQ(highest_stream_sequence(db(), PHONE_STREAM).value(), 6);
    // Not terminal: no idempotency answer, but the receipt row is kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_idempotency WHERE idempotency_key = 'key.gap'"), 0);
    EXPECT_EQ(text("SELECT status FROM ondova_continuity_receipts WHERE receipt_id = '" + receipt.receipt_id + "'"),
              "gap-detected");
}

TEST_F(AppendTest, ConflictsNameTheirRuleWinnerAndDetail) {
    // Baseline at 4, highest 5.
    const auto four = event(4);
    ASSERT_TRUE(append(push({four, event(5)}), "key.seed"));
    auto stale = event(3, PHONE_STREAM, false);
    stale.event_id = "event.stale.three";
    reseal(stale);
    auto same_place = event(5, PHONE_STREAM, false);
    same_place.event_id = "event.same.place";
    same_place.integrity.previous_event_hash = four.integrity.content_hash;
    reseal(same_place);
    auto changed = event(4, PHONE_STREAM, false);
    changed.payload.data["text"] = "changed";
    changed.integrity.previous_event_hash = std::nullopt;
    reseal(changed);

    struct Case {
        const char* name;
        ContinuityEventEnvelope event;
        std::string kind;
        std::string rule;
        std::vector<std::string> candidates;
        std::string winner;
        std::string detail_member;
    } cases[] = {
        {"below the stream", stale, "sequence", "stream-sequence-out-of-order", {stale.event_id}, "", "expectedSequence"},
        {"a stored device place", same_place, "source-sequence", "source-device-stream-sequence-unique",
         {"event.stream.phone.5", same_place.event_id}, "event.stream.phone.5", "existingEventId"},
        {"a stored id with other content", changed, "event-id", "event-id-hash-mismatch", {changed.event_id},
         changed.event_id, "storedContentHash"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt = append(push({c.event}, "request.conflict"), "key.conflict." + std::to_string(++n));
        ASSERT_TRUE(receipt) << receipt.error();
        EXPECT_EQ(receipt->status, "conflict");
        ASSERT_EQ(receipt->conflicts.size(), 1U);
        const auto& conflict = receipt->conflicts[0];
        EXPECT_EQ(conflict.kind, c.kind);
        EXPECT_EQ(conflict.rule, c.rule);
        EXPECT_EQ(conflict.candidate_event_ids, c.candidates);
        EXPECT_EQ(conflict.winner_event_id, c.winner);
        EXPECT_TRUE(conflict.retained);
        EXPECT_EQ(conflict.detail["rejected"], true);
        EXPECT_EQ(conflict.detail["rejectedEnvelope"], to_value(c.event));
        EXPECT_TRUE(conflict.detail.contains(c.detail_member));
        EXPECT_TRUE(conflict.conflict_id.starts_with("conflict." + c.kind + "."));
        // "conflict" is not terminal: a retry is evaluated afresh.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_idempotency WHERE idempotency_key LIKE 'key.conflict.%'"), 0);
    }
    EXPECT_EQ(append(push({stale}, "request.conflict"), "key.conflict.1").value().conflicts[0].detail["expectedSequence"],
              6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 3);
}

TEST_F(AppendTest, IdenticalRetryReturnsTheFirstReceiptAndReuseIsRefused) {
    const auto one = event(1);
    const auto two = event(2);
    const auto first = append(push({one, two}), "key.retry", "2026-03-01T10:00:00Z").value();
    EXPECT_EQ(first.status, "accepted");
    EXPECT_EQ(first.accepted_event_ids, ids({one, two}));
    EXPECT_TRUE(first.receipt_id.starts_with("receipt.continuity."));
    EXPECT_EQ(first.receipt_id.size(), std::string("receipt.continuity.").size() + 24);
    const auto rows = snapshot();

    const auto retry = append(push({one, two}), "key.retry", "2026-03-01T11:00:00Z").value();
    EXPECT_EQ(retry, first);
    EXPECT_EQ(snapshot(), rows);
    EXPECT_TRUE(continuity_push_idempotency_receipt_matches(db(), m_keys, "device.phone", "key.retry", push({one, two}))
                    .value());

    auto reused = append(push({one}), "key.retry");
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "Continuity idempotency key was reused with a different request hash");
    EXPECT_FALSE(continuity_push_idempotency_receipt_matches(db(), m_keys, "device.phone", "key.retry", push({one}))
                     .value());
    EXPECT_FALSE(continuity_push_idempotency_receipt_matches(db(), m_keys, "device.phone", "key.none", push({one}))
                     .value());
    // A replayed push keeps its key as well.
    ASSERT_EQ(append(push({one}), "key.replay").value().status, "replayed");
    EXPECT_EQ(append(push({two}), "key.replay").error(),
              "Continuity idempotency key was reused with a different request hash");
    EXPECT_EQ(snapshot().size(), rows.size() + 2);  // the replayed push's receipt and idempotency rows
}

// A push's connection keeps a page cache of a fixed size (32 MiB), whatever
// it had before: raised from less, left alone from more; either way the push
// and its identical retry are stored once.
TEST_F(AppendTest, APushHoldsABoundedPageCacheOnItsConnection) {
    struct Case {
        const char* before;
        std::int64_t after;
    };
    const Case cases[] = {
        {"PRAGMA cache_size = -2000", -32768},    // SQLite's default, in KiB
        {"PRAGMA cache_size = 100", -32768},      // in pages
        {"PRAGMA cache_size = -65536", -65536},   // larger already
        {"PRAGMA cache_size = 20000", 20000},     // larger already, in pages
    };
    std::int64_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        ASSERT_TRUE(db().exec(c.before));
        const auto e = event(++sequence);
        const std::string key = "key.cache." + std::to_string(sequence);
        const auto first = append(push({e}), key, "2026-03-01T10:00:00Z").value();
        EXPECT_EQ(first.accepted_event_ids, ids({e}));
        const auto cache = db().query_one("PRAGMA cache_size", [](const storage::Statement& row) {
            return row.column_int64(0);
        });
        ASSERT_TRUE(cache && *cache);
        EXPECT_EQ(**cache, c.after);
        const auto rows = snapshot();
        EXPECT_EQ(append(push({e}), key, "2026-03-01T11:00:00Z").value(), first);
        EXPECT_EQ(snapshot(), rows);
    }
    const auto stored = db().query_one("SELECT COUNT(*) FROM ondova_continuity_ledger",
                                       [](const storage::Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, sequence);
}

TEST_F(AppendTest, RetryOfAGapPushRunsAgainUnderTheSameReceiptId) {
    seed_stream(1, 2);
    const auto gap_push = push({event(4)});
    const auto first = append(gap_push, "key.gap", "2026-03-01T10:00:00Z").value();
    ASSERT_EQ(first.status, "gap-detected");
    const auto second = append(gap_push, "key.gap", "2026-03-01T10:05:00Z").value();
    EXPECT_EQ(second.receipt_id, first.receipt_id);
    EXPECT_EQ(second.created_at, "2026-03-01T10:05:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE receipt_id = '" + first.receipt_id + "'"), 1);
    EXPECT_EQ(text("SELECT created_at FROM ondova_continuity_receipts WHERE receipt_id = '" + first.receipt_id + "'"),
              "2026-03-01T10:05:00Z");
}

// The phone chained its baseline event to an event the desktop never had; a
// retry of that push must replay the baseline, not fail the chain rule.
TEST_F(AppendTest, RetryOverABaselineWithAPreviousHashIsReplayed) {
    event(6);  // the phone's own predecessor, never pushed
    const auto seven = event(7);
    ASSERT_TRUE(seven.integrity.previous_event_hash.has_value());
    const auto nine = event(9);
    const auto first = append(push({seven, nine}), "key.baseline").value();
    ASSERT_EQ(first.status, "gap-detected");
    EXPECT_EQ(first.accepted_event_ids, std::vector<std::string>{seven.event_id});
    EXPECT_EQ(first.adopted_sequence, 7);
    const auto retry = append(push({seven, nine}), "key.baseline");
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(retry->replayed_event_ids, std::vector<std::string>{seven.event_id});
    EXPECT_EQ(retry->status, "gap-detected");
    // The same baseline event with another previous hash is still refused.
    auto forged = seven;
    forged.integrity.previous_event_hash = std::string(64, 'c');
    reseal(forged);
    EXPECT_EQ(append(push({forged}), "key.forged").error(),
              "Continuity previousEventHash does not match the prior event in its stream");
}

TEST_F(AppendTest, RefusalsWriteNothing) {
    seed_stream(1, 2);
    const auto rows = snapshot();
    const auto three = event(3);
    auto other_account = push({three});
    other_account.account_ref = "account.43";
    std::vector<ContinuityEventEnvelope> many(1001, three);
    auto base_cursor = push({three});
    base_cursor.base_cursor = ContinuityCursor{"stream.other", 0, std::nullopt, std::nullopt, "cursor_0000"};
    auto blob = push({three});
    blob.blobs.manifests.push_back(json::Value::object());
    auto bad_link = event(4, PHONE_STREAM, false);
    bad_link.integrity.previous_event_hash = std::string(64, 'd');
    reseal(bad_link);
    auto wrong_device = phone_auth();
    wrong_device.trusted_device_id = "device.tablet";

    struct Case {
        const char* name;
        ContinuityPush push;
        std::string key;
        std::string error;
        ContinuityAuthContext auth = phone_auth();
    } cases[] = {
        {"another account", other_account, "key.a", "account_authority_denied: request belongs to another account"},
        {"a 257-byte key", push({three}), std::string(257, 'k'),
         "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"an empty key", push({three}), "", "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"a blank key", push({three}), " \t ", "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"no events", push({}), "key.b", "Continuity push must contain between 1 and 1000 events"},
        {"1001 events", push(many), "key.c", "Continuity push must contain between 1 and 1000 events"},
        {"a base cursor of another stream", base_cursor, "key.d",
         "Continuity push baseCursor streamId does not match push streamId"},
        {"a blob without accountRef", blob, "key.e", "Continuity blob envelope requires accountRef"},
        {"a broken chain after an accepted event", push({three, bad_link}), "key.f",
         "Continuity previousEventHash does not match the prior event in its stream"},
        {"another device's session", push({three}), "key.g",
         "Continuity push sourceDeviceId does not match the session-bound trusted device", wrong_device},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt =
            append_continuity_push_at(db(), m_keys, c.push, c.auth, *m_verifier, c.key, authority(), "2026-03-01T10:00:00Z");
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(), c.error);
        EXPECT_EQ(snapshot(), rows);
    }
    // 256 bytes is the longest key taken.
    EXPECT_TRUE(append(push({three}), std::string(256, 'k')));
}

TEST_F(AppendTest, ReceiptIsSealedAndEveryKeyIsReadOncePerPush) {
    ASSERT_TRUE(append(push({event(1)}), "key.warm"));  // creates the data key
    std::vector<ContinuityEventEnvelope> events;
    for (int s = 2; s <= 21; ++s) events.push_back(event(s));
    const int before = m_keys.loads.load();
    const auto receipt = append(push(events), "key.twenty").value();
    EXPECT_EQ(receipt.accepted_event_ids.size(), 20U);
    EXPECT_EQ(m_keys.loads.load() - before, 1);

    const auto stored = text("SELECT receipt_json FROM ondova_continuity_receipts WHERE receipt_id = '" +
                             receipt.receipt_id + "'")
                            .value();
    ASSERT_TRUE(stored.starts_with("talix-field:v3:"));
    crypto::TalixSensitiveFieldCipher cipher(m_keys);
    crypto::ContinuityFieldBinding binding;
    binding.entity_id = receipt.receipt_id;
    binding.entity_type = "receipt.push";
    binding.field = "receipt";
    binding.revision = 1;
    binding.account_ref = "account.42";
    binding.source_device_id = "device.phone";
    const auto opened = cipher.reveal_text(db(), binding, stored);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, to_direct_text(receipt).value());
    EXPECT_TRUE(opened->starts_with(R"({"accountRef":"account.42","receiptId":)"));
    EXPECT_NE(opened->find(R"("adoptedSequence":null,"createdAt":"2026-03-01T10:00:00Z"})"), std::string::npos);
}

// The phone's words reach no column, no page of the database file and no
// frame of its write-ahead log in the clear.
TEST_F(AppendTest, NoPlaintextPayloadOrEnvelopeReachesTheFiles) {
    const std::string marker = "plaintext-marker-7f3a9c";
    auto one = event(1);
    one.payload.data["text"] = marker;
    reseal(one);
    auto conflicting = event(1, PHONE_STREAM, false);
    conflicting.payload.data["text"] = marker + "-conflict";
    reseal(conflicting);
    ASSERT_TRUE(append(push({one}), "key.one"));
    ASSERT_TRUE(append(push({conflicting}), "key.two"));  // an event-id conflict keeps the envelope
    ASSERT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 1);
    for (const auto& suffix : {"", "-wal"}) {
        SCOPED_TRACE(suffix);
        std::ifstream in(db_path().string() + suffix, std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        EXPECT_EQ(bytes.find(marker), std::string::npos);
    }
}

}  // namespace append_test
}  // namespace talix::ondova::ledger::store_testing
