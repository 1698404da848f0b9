// The ledger's row operations on a real database and keyring: highest
// sequences over devices and baselines, the chain rule at insert, the origin
// account, the sealed columns and their bindings, the conflict upsert, the
// pushed events the ledger holds as pushed, and the sign-in refusal of every
// operation.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/rows.h"

namespace talix::ondova::ledger::store_testing {
namespace rows_test {

using RowsTest = LedgerStoreTest;

Result<void> insert(LedgerStoreTest& t, storage::Connection& db, crypto::ContinuityKeyStore& keys,
                    const ContinuityEventEnvelope& e) {
    static_cast<void>(t);
    return insert_continuity_event(db, keys, e, "2026-03-01T10:00:00Z");
}

TEST_F(RowsTest, HighestSequenceCountsEveryDeviceAndBaseline) {
    EXPECT_EQ(highest_stream_sequence(db(), "stream.phone").value(), 0);
    auto four = event(4);
    auto five = event(5);
    ASSERT_TRUE(insert(*this, db(), m_keys, four));
    ASSERT_TRUE(insert(*this, db(), m_keys, five));
    EXPECT_EQ(highest_stream_sequence(db(), "stream.phone").value(), 5);
    // Another device continues the same stream.
    auto six = event(6);
    six.origin.device_id = "device.tablet";
    reseal(six);
    ASSERT_TRUE(insert(*this, db(), m_keys, six));
    EXPECT_EQ(highest_stream_sequence(db(), "stream.phone").value(), 6);
    EXPECT_EQ(lowest_stream_sequence(db(), "stream.phone").value(), 4);
    EXPECT_EQ(event_content_hash_by_id(db(), five.event_id).value(), five.integrity.content_hash);
    EXPECT_EQ(event_content_hash_by_id(db(), "event.unknown").value(), std::nullopt);
    EXPECT_EQ(event_id_by_source_sequence(db(), "device.tablet", "stream.phone", 6).value(), six.event_id);
    EXPECT_EQ(event_id_by_source_sequence(db(), "device.phone", "stream.phone", 6).value(), std::nullopt);
}

TEST_F(RowsTest, InsertRefusesBrokenChainsForeignAccountsAndTakenPlaces) {
    ASSERT_TRUE(insert(*this, db(), m_keys, event(1)));
    ASSERT_TRUE(insert(*this, db(), m_keys, event(2)));
    auto one_with_previous = event(1, "stream.other");
    one_with_previous.integrity.previous_event_hash = std::string(64, 'a');
    reseal(one_with_previous);
    auto wrong_link = event(3);
    wrong_link.integrity.previous_event_hash = std::string(64, 'b');
    reseal(wrong_link);
    auto foreign = event(3);
    foreign.origin.account_ref = "account.43";
    reseal(foreign);
    auto taken_id = event(3);
    taken_id.event_id = "event.stream.phone.1";
    reseal(taken_id);
    struct Case {
        const char* name;
        ContinuityEventEnvelope envelope;
        std::string error;
    } cases[] = {
        {"sequence 1 carrying a previous hash", one_with_previous,
         "Continuity previousEventHash does not match the prior event in its stream"},
        {"a link to the wrong predecessor", wrong_link,
         "Continuity previousEventHash does not match the prior event in its stream"},
        {"another account's event", foreign, "account_authority_denied: request belongs to another account"},
        {"a taken event id", taken_id, "UNIQUE constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loads_before = m_keys.loads.load();
        auto inserted = insert(*this, db(), m_keys, c.envelope);
        ASSERT_FALSE(inserted);
        EXPECT_NE(inserted.error().find(c.error), std::string::npos) << inserted.error();
        if (c.error.starts_with("account_authority")) {
            EXPECT_EQ(m_keys.loads.load(), loads_before);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 2);
}

TEST_F(RowsTest, SealedColumnsOpenOnlyUnderTheirBinding) {
    auto e = event(1);
    ASSERT_TRUE(insert(*this, db(), m_keys, e));
    const auto payload = text("SELECT payload_json FROM ondova_continuity_ledger").value();
    const auto envelope = text("SELECT envelope_json FROM ondova_continuity_ledger").value();
    for (const auto* column : {&payload, &envelope}) {
        EXPECT_TRUE(column->starts_with("talix-field:v3:"));
        EXPECT_EQ(column->find("card.stream"), std::string::npos);
    }
    crypto::TalixSensitiveFieldCipher cipher(m_keys);
    crypto::ContinuityFieldBinding binding;
    binding.entity_id = e.event_id;
    binding.entity_type = "cards";
    binding.field = "envelope";
    binding.revision = 1;
    binding.account_ref = "account.42";
    binding.source_device_id = "device.phone";
    const auto opened = cipher.reveal_text(db(), binding, envelope);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(decode_envelope_text(*opened).value(), e);
    binding.field = "payload";
    EXPECT_EQ(cipher.reveal_text(db(), binding, payload).value(), to_direct_text(e.payload).value());
    binding.field = "envelope";
    binding.entity_id = "event.other";
    EXPECT_FALSE(cipher.reveal_text(db(), binding, envelope));
}

TEST_F(RowsTest, ConflictUpsertKeepsTheFirstCandidates) {
    ContinuityConflictReceipt first{"conflict.sequence.abc", "sequence", "card.one", 2, {"event.a"}, "", "rule.one",
                                    true, json::Value::object()};
    auto second = first;
    second.candidate_event_ids = {"event.b", "event.c"};
    second.winner_event_id = "event.b";
    second.rule = "rule.two";
    second.retained = false;
    ASSERT_TRUE(store_continuity_conflict(db(), m_keys, first, "2026-03-01T10:00:00Z"));
    ASSERT_TRUE(store_continuity_conflict(db(), m_keys, second, "2026-03-01T10:00:01Z"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 1);
    EXPECT_EQ(text("SELECT candidate_event_ids_json FROM ondova_continuity_conflicts").value(), R"(["event.a"])");
    EXPECT_EQ(text("SELECT winner_event_id || '|' || rule || '|' || retained || '|' || created_at FROM "
                   "ondova_continuity_conflicts")
                  .value(),
              "event.b|rule.two|1|2026-03-01T10:00:01Z");
    EXPECT_TRUE(text("SELECT detail_json FROM ondova_continuity_conflicts").value().starts_with("talix-field:v3:"));
}

TEST_F(RowsTest, EveryOperationRefusesWhenSignedOut) {
    ASSERT_TRUE(db().execute("UPDATE account_state SET signed_in = 0, account_id = NULL"));
    {
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(db()));
    }
    const std::string signed_out(accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_EQ(insert(*this, db(), m_keys, event(1)).error(), signed_out);
    EXPECT_EQ(highest_stream_sequence(db(), "stream.phone").error(), signed_out);
    EXPECT_EQ(event_content_hash_by_id(db(), "event.x").error(), signed_out);
    EXPECT_EQ(store_continuity_conflict(db(), m_keys, ContinuityConflictReceipt{}, "t").error(), signed_out);
}

// Regression: the domain steps took every pushed envelope whose id the
// receipt listed, so one that only shared an accepted id (its content
// recorded as a conflict) was applied as well.
TEST_F(RowsTest, HeldEventsAreTheLedgersOwnByStreamSequenceAndHash) {
    const auto one = event(1);
    auto clash = one;
    clash.payload.data["text"] = "Refused";
    testing::seal(clash, testing::test_seed());
    const auto two = event(2);
    auto elsewhere = event(3);
    const auto receipt = append(push({one, clash, two})).value();
    ASSERT_EQ(receipt.conflicts.size(), 1U);
    ASSERT_EQ(receipt.accepted_event_ids, (std::vector<std::string>{one.event_id, two.event_id}));

    const auto ids = [](const std::vector<ContinuityEventEnvelope>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.event_id + "|" + e.integrity.content_hash.substr(0, 8));
        return out;
    };
    const auto tag = [&](const ContinuityEventEnvelope& e) { return ids({e}).front(); };
    struct Case {
        const char* name;
        std::vector<ContinuityEventEnvelope> pushed;
        std::vector<std::string> held;
    };
    // An accepted id at another place of its stream.
    elsewhere.event_id = two.event_id;
    const std::vector<Case> cases = {
        {"the clash is left out", {one, clash, two}, {tag(one), tag(two)}},
        {"the clash first", {clash, one, two}, {tag(one), tag(two)}},
        {"a repeat is one event", {one, one, two}, {tag(one), tag(two)}},
        {"an id held at another sequence", {one, elsewhere}, {tag(one)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = select_ledger_held_events(db(), "account.42", c.pushed, receipt);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(ids(*held), c.held);
    }
    EXPECT_FALSE(continuity_push_held_whole({one, clash, two}, receipt));
    EXPECT_FALSE(continuity_push_held_whole({one, one, two}, receipt)) << "a repeated id is looked up";
    EXPECT_TRUE(continuity_push_held_whole({one, two}, receipt));
    // Listed neither accepted nor replayed: nothing.
    ContinuityAppendReceipt none = receipt;
    none.accepted_event_ids.clear();
    EXPECT_TRUE(select_ledger_held_events(db(), "account.42", {one, two}, none).value().empty());
}

}  // namespace rows_test
}  // namespace talix::ondova::ledger::store_testing
