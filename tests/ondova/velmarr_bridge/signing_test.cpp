// The desktop's signed Velmarr events: one writer, idempotent by
// deterministic id, chained into the phone's stream and verifiable under the
// installation key; status revisions and summary cuts; the milestone
// vocabulary, count and spacing; and the activation receipts with the two
// coordinator steps, their stale rules and their doorbell.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bridge_fixture.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/velmarr_bridge/projection.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "ondova/velmarr_bridge/signed_events.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {
namespace signing_test {

using bridge_testing::CONVERSATION;
using bridge_testing::VelmarrBridgeTest;
namespace vt = velmarr_testing;

std::mutex g_rung_mutex;
std::vector<std::string> g_rung;
void record_ring(std::string event_id) {
    std::lock_guard lock(g_rung_mutex);
    g_rung.push_back(std::move(event_id));
}

class VelmarrSigning : public VelmarrBridgeTest {
protected:
    void SetUp() override {
        VelmarrBridgeTest::SetUp();
        g_rung.clear();
    }
    // A queued turn without signed progress (the coordinator not installed).
    std::string queue_turn(const std::string& request_id) {
        const std::string receipt = connect_and_activate();
        const auto queued = push({turn(request_id, receipt)}, false);
        EXPECT_TRUE(queued) << queued.error();
        return velmarr_lifecycle_id("account.42", request_id);
    }
    Result<std::string> status(const std::string& status_word, std::string summary = "Summary",
                               std::optional<std::string> model = std::nullopt) {
        return emit_velmarr_turn_status(db(), authority(), signer(), "request.one", CONVERSATION,
                                        velmarr_lifecycle_id("account.42", "request.one"), model, status_word, summary);
    }
    Result<std::optional<std::string>> milestone(const std::string& word, std::optional<std::string> at) {
        return emit_velmarr_turn_milestone(db(), authority(), signer(), at, "request.one", CONVERSATION,
                                           velmarr_lifecycle_id("account.42", "request.one"), word, std::nullopt,
                                           std::nullopt);
    }
    // The stored envelope of an event, opened as the pull would serve it.
    ledger::ContinuityEventEnvelope stored(const std::string& event_id) {
        const auto row = db().query_one(
            "SELECT envelope_json, revision, source_device_id FROM ondova_continuity_ledger WHERE event_id = ?1",
            [](const storage::Statement& r) { return std::tuple(r.column_text(0), r.column_int64(1), r.column_text(2)); },
            event_id);
        EXPECT_TRUE(row && *row);
        crypto::TalixSensitiveFieldCipher cipher(*m_keys);
        crypto::ContinuityFieldBinding binding;
        binding.revision = std::get<1>(**row);
        binding.entity_type = "velmarr";
        binding.entity_id = event_id;
        binding.field = "envelope";
        binding.account_ref = "account.42";
        binding.source_device_id = std::get<2>(**row);
        const auto text = cipher.reveal_text(db(), binding, std::get<0>(**row));
        EXPECT_TRUE(text) << text.error();
        return ledger::decode_envelope_text(*text).value();
    }
};

TEST_F(VelmarrSigning, StatusesAreSignedChainedAndWrittenOnce) {
    queue_turn("request.one");
    const std::int64_t before = count("SELECT COUNT(*) FROM ondova_continuity_ledger");
    const auto first = status("queued", std::string(1500, 's'));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, deterministic_velmarr_id("receipt.velmarr.turn", "account.42", "request.one", "queued"));
    const auto again = status("queued", std::string(1500, 's'));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), before + 1);
    // Other content under the taken id is refused and writes nothing.
    for (const auto& [summary, model] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"Other summary", std::nullopt}, {std::string(1500, 's'), "model.x"}}) {
        SCOPED_TRACE(summary.substr(0, 10));
        EXPECT_EQ(status("queued", summary, model).error(), EVENT_IDENTITY_CONFLICT);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), before + 1);

    const std::string event_id = velmarr_status_event_id("account.42", "request.one", "queued");
    auto envelope = stored(event_id);
    EXPECT_EQ(envelope.payload.data["summary"].get<std::string>().size(), 1000u);
    EXPECT_FALSE(envelope.payload.data.contains("modelId"));
    EXPECT_EQ(envelope.payload.data["proofRefs"], json::Value::array());
    EXPECT_EQ(envelope.occurred_at, envelope.hlc.wall_time);
    EXPECT_EQ(envelope.origin.product, "talix");
    EXPECT_EQ(envelope.origin.runtime_id, installation().runtime_id);
    // The content hash and the Ed25519 signature hold under the installation key.
    EXPECT_EQ(envelope.integrity.content_hash, ledger::continuity_content_hash(envelope).value());
    auto unsigned_value = json::parse_strict(ledger::canonical_signed_envelope(envelope).value()).value();
    EXPECT_TRUE(identity::verify_ondova_signature(installation().public_key, unsigned_value, envelope.signature.value));
    unsigned_value["revision"] = 9;
    EXPECT_FALSE(identity::verify_ondova_signature(installation().public_key, unsigned_value, envelope.signature.value));

    // Revisions by status; a three-byte summary is cut at a character.
    std::string euros;
    for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";
    for (const auto& [word, revision] : std::vector<std::pair<std::string, int>>{
             {"running", 2}, {"completed", 3}, {"failed", 3}, {"cancelled", 3}, {"blocked", 3},
             {"interrupted_by_restart", 3}}) {
        SCOPED_TRACE(word);
        ASSERT_TRUE(status(word, euros));
        const auto e = stored(velmarr_status_event_id("account.42", "request.one", word));
        EXPECT_EQ(e.revision, revision);
        EXPECT_EQ(e.payload.data["summary"].get<std::string>().size(), 999u);
    }
    // Each continues the chain of the phone's request stream.
    const auto chain = phone_chain();
    for (std::size_t i = 1; i < chain.size(); ++i) {
        EXPECT_EQ(chain[i].sequence, chain[i - 1].sequence + 1);
        EXPECT_EQ(chain[i].previous, chain[i - 1].content_hash);
    }

    // A status for a turn whose request event is missing.
    exec("UPDATE velmarr_remote_turns SET request_event_id = 'event.missing'");
    EXPECT_EQ(status("queued", "Summary").error(), "Velmarr lifecycle request stream is unavailable");
}

TEST_F(VelmarrSigning, MilestonesAreBoundedAndSpaced) {
    queue_turn("request.one");
    const std::string t0 = "2026-05-01T10:00:00Z";
    const auto accepted = milestone("accepted", t0);
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_TRUE(*accepted);
    // Within the same second: skipped; the same milestone again: the same id.
    EXPECT_EQ(milestone("work_started", "2026-05-01T10:00:00.700Z").value(), std::nullopt);
    EXPECT_EQ(milestone("accepted", "2026-05-01T10:00:00Z").value(), accepted.value());
    EXPECT_EQ(milestone("cancelled", t0).error(), "Velmarr progress milestone is not in the bounded vocabulary");
    ASSERT_TRUE(milestone("work_started", "2026-05-01T10:00:01Z").value());
    ASSERT_TRUE(milestone("done", "2026-05-01T10:00:05Z").value());
    ASSERT_TRUE(milestone("failed", "2026-05-01T10:00:09Z").value());
    // Four exist: a fifth would be skipped, but none is left in the vocabulary;
    // an existing one still answers with its id.
    EXPECT_EQ(milestone("done", "2026-05-01T10:00:30Z").value(),
              deterministic_velmarr_id("event.velmarr.milestone", "account.42", "request.one", "done"));
    const auto rows = db().query_all(
        "SELECT stream_sequence, revision, occurred_at FROM ondova_continuity_ledger "
        "WHERE operation = 'velmarr.turn.milestone' ORDER BY stream_sequence",
        [](const storage::Statement& r) { return std::tuple(r.column_int64(0), r.column_int64(1), r.column_text(2)); });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ(*rows, (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
                         {1, 1, "2026-05-01T10:00:00Z"},
                         {2, 2, "2026-05-01T10:00:01Z"},
                         {3, 3, "2026-05-01T10:00:05Z"},
                         {4, 3, "2026-05-01T10:00:09Z"}}));
}

TEST_F(VelmarrSigning, ReceiptsAcceptOnceAndRejectStaleOnes) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION)}));
    bind_session(CONVERSATION, bridge_testing::SESSION);
    const std::int64_t generation = authority().authority_revision;
    auto request = vt::activation_request(m_phone, "activation.b", CONVERSATION, generation, "trust.one");
    ASSERT_TRUE(push({request}));

    const auto accepted = materialize_one_pending_velmarr_activation_with_notify(db(), signer(), record_ring);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(*accepted);
    const std::string event_id =
        deterministic_velmarr_id("event.velmarr.activation", "account.42", "activation.b", "receipted");
    EXPECT_EQ(g_rung, std::vector<std::string>{event_id});
    EXPECT_EQ(text("SELECT status || '|' || receipt_event_id || '|' || (receipted_at = updated_at) FROM "
                   "velmarr_activations"),
              "accepted|" + event_id + "|1");
    // The receipt carries the phone's request and lands in its stream.
    const auto receipt = stored(event_id);
    EXPECT_EQ(receipt.stream_id, m_phone.stream_id);
    auto expected = request.payload.data;
    expected["receiptId"] = deterministic_velmarr_id("receipt.velmarr.activation", "account.42", "activation.b", "accepted");
    expected["status"] = "accepted";
    EXPECT_EQ(receipt.payload.data, expected);

    // Twice as accepted: the same id, one event. Then rejected: refused.
    const std::int64_t events = count("SELECT COUNT(*) FROM ondova_continuity_ledger");
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    const auto second =
        materialize_velmarr_activation_receipt_with_status(db(), authority(), "activation.b", signer(), "accepted", {});
    const auto rejected = materialize_velmarr_activation_receipt_with_status(db(), authority(), "activation.b",
                                                                             signer(), "rejected", "late");
    const auto bad = materialize_velmarr_activation_receipt_with_status(db(), authority(), "activation.b", signer(),
                                                                        "noop", {});
    ASSERT_TRUE(db().exec("COMMIT"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(**second, expected["receiptId"]);
    EXPECT_EQ(rejected.error(), "Velmarr activation already has terminal receipt " + event_id);
    EXPECT_EQ(bad.error(), "Velmarr activation materialization status is invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), events);

    // Stale ones: equal times, the smaller id first; its reason is cut.
    for (const char* id : {"activation.d", "activation.c"}) {
        ASSERT_TRUE(push({vt::activation_request(m_phone, id, CONVERSATION, generation, "trust.one")}));
    }
    exec("UPDATE velmarr_activations SET requested_at = '2026-01-01T00:00:00Z' WHERE status = 'requested'");
    exec("UPDATE ondova_device_sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')");
    g_rung.clear();
    ASSERT_TRUE(terminalize_one_stale_velmarr_activation_with_notify(db(), signer(), record_ring).value());
    EXPECT_EQ(text("SELECT group_concat(activation_id || ':' || status, ',') FROM (SELECT * FROM velmarr_activations "
                   "ORDER BY activation_id)"),
              "activation.b:accepted,activation.c:rejected,activation.d:requested");
    const auto rejection = stored(deterministic_velmarr_id("event.velmarr.activation", "account.42", "activation.c",
                                                           "receipted"));
    EXPECT_EQ(rejection.payload.data["reason"], std::string(STALE_ACTIVATION_REASON));
    EXPECT_EQ(g_rung.size(), 1u);
    // A pending step finds nothing current now.
    EXPECT_FALSE(materialize_one_pending_velmarr_activation_with_notify(db(), signer(), record_ring).value());

    // A legacy row (no sealed identity) is rejected without an event or a ring.
    exec("UPDATE velmarr_activations SET protected_identity_json = NULL WHERE activation_id = 'activation.d'");
    const std::int64_t ledger_before = count("SELECT COUNT(*) FROM ondova_continuity_ledger");
    g_rung.clear();
    ASSERT_TRUE(terminalize_one_stale_velmarr_activation_with_notify(db(), signer(), record_ring).value());
    EXPECT_EQ(text("SELECT status || '|' || IFNULL(receipt_id, '-') FROM velmarr_activations "
                   "WHERE activation_id = 'activation.d'"),
              "rejected|-");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), ledger_before);
    EXPECT_TRUE(g_rung.empty());
    EXPECT_FALSE(terminalize_one_stale_velmarr_activation_with_notify(db(), signer(), record_ring).value());
}

TEST_F(VelmarrSigning, ReceiptReasonsAreCutAtCharacters) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION)}));
    bind_session(CONVERSATION, bridge_testing::SESSION);
    const std::int64_t generation = authority().authority_revision;
    std::string euros;
    for (int i = 0; i < 200; ++i) euros += "\xE2\x82\xAC";
    const std::vector<std::pair<std::string, std::size_t>> reasons = {{std::string(500, 'r'), 400}, {euros, 399}};
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string id = "activation.r" + std::to_string(i);
        ASSERT_TRUE(push({vt::activation_request(m_phone, id, CONVERSATION, generation, "trust.one")}));
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        const auto done =
            materialize_velmarr_activation_receipt_with_status(db(), authority(), id, signer(), "rejected", reasons[i].first);
        ASSERT_TRUE(db().exec(done ? "COMMIT" : "ROLLBACK"));
        ASSERT_TRUE(done) << done.error();
        const auto e = stored(deterministic_velmarr_id("event.velmarr.activation", "account.42", id, "receipted"));
        EXPECT_EQ(e.payload.data["reason"].get<std::string>().size(), reasons[i].second);
    }
}

}  // namespace signing_test
}  // namespace talix::ondova::velmarr_bridge
