// An independent phone (tests/ondova/ledger/phone_standin.py: its own keys
// from python3-cryptography, its own canonical writer) pushes into the real
// ledger: its Ed25519 push is appended whole, pulled back byte-equal with the
// chain the phone computed and acknowledged with the exact page ids; its
// ES256 push of the same content replays.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/sha256.h"
#include "fixture.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/ack.h"
#include "ondova/ledger/store/append.h"
#include "ondova/ledger/store/pull.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"

namespace talix::ondova::ledger::store_testing {
namespace phone_standin_test {

json::Value run_phone() {
    process::Command command("python3");
    command.arg(talix::test::in_source_tree(TALIX_PHONE_STANDIN));
    process::CaptureLimits limits;
    limits.stdout_cap = 16 * 1024 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = process::run_captured(command, limits);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    if (!ran) return nullptr;
    EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
    return json::parse_strict(ran->stdout_bytes).value_or(nullptr);
}

using PhoneStandInLedger = LedgerStoreTest;

TEST_F(PhoneStandInLedger, PushPullAndAcknowledgeWithAnIndependentPhone) {
    const auto phone = run_phone();
    ASSERT_TRUE(phone.is_object());
    const auto& ed = phone["pushes"][0];
    const auto& es = phone["pushes"][1];
    ASSERT_EQ(ed["algorithm"], "Ed25519");
    const auto pushed = decode_push_bytes(ed["bytes"].get<std::string>()).value();
    testing::TrustedKeyVerifier ed_verifier(
        "Ed25519", "key.phone", ::talix::crypto::hex_decode(phone["ed25519PublicKey"].get<std::string>()).value());
    auto receipt = append_continuity_push_at(db(), m_keys, pushed, phone_auth(), ed_verifier, "key.phone.push",
                                             authority(), "2026-03-01T10:00:00Z");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "accepted");
    ASSERT_EQ(receipt->accepted_event_ids.size(), 3U);

    // Pulled back page by page: the same envelopes, chained as the phone chained them.
    std::vector<ContinuityEventEnvelope> pulled;
    ContinuityCursor cursor{"stream.phone", 0, std::nullopt, std::nullopt, "cursor_start"};
    for (int page_no = 0; page_no < 5 && pulled.size() < 3; ++page_no) {
        ContinuityPullRequest request;
        request.protocol_id = std::string(PROTOCOL_ID);
        request.version = 1;
        request.message_type = "pull";
        request.account_ref = "account.42";
        request.request_id = "request.pull";
        request.requesting_device_id = "device.phone";
        request.cursors = {cursor};
        request.limit = 10;
        const auto page = pull_continuity_events_for_authority(db(), m_keys, request, phone_auth(), ed_verifier,
                                                               "device.desktop", authority());
        ASSERT_TRUE(page) << page.error();
        ASSERT_FALSE(page->events.empty());
        ContinuityAck ack;
        ack.protocol_id = std::string(PROTOCOL_ID);
        ack.version = 1;
        ack.message_type = "ack";
        ack.account_ref = "account.42";
        ack.ack_id = "ack.phone." + std::to_string(page_no);
        ack.device_id = "device.phone";
        ack.stream_id = "stream.phone";
        ack.cursor = page->cursors[0];
        ack.accepted_through_sequence = ack.cursor.last_sequence;
        for (const auto& e : page->events) ack.event_ids.push_back(e.event_id);
        const auto acked =
            acknowledge_continuity_stream_for_authority(db(), m_keys, ack, phone_auth(), ed_verifier, authority());
        ASSERT_TRUE(acked) << acked.error();
        pulled.insert(pulled.end(), page->events.begin(), page->events.end());
        cursor = page->cursors[0];
    }
    ASSERT_EQ(pulled.size(), 3U);
    for (std::size_t i = 0; i < pulled.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pulled[i], pushed.events[i]);
        EXPECT_EQ(continuity_content_hash(pulled[i]).value(), ed["events"][i]["contentHash"].get<std::string>());
        if (i > 0) {
            EXPECT_EQ(pulled[i].integrity.previous_event_hash, ed["events"][i - 1]["contentHash"].get<std::string>());
        }
    }
    EXPECT_EQ(count("SELECT last_sequence FROM ondova_continuity_cursors"), 3);

    // The same events signed with the phone's ES256 key are the same content.
    testing::TrustedKeyVerifier es_verifier(
        "ES256", "key.phone", ::talix::crypto::hex_decode(phone["es256PublicKey"].get<std::string>()).value());
    const auto replay = append_continuity_push_at(db(), m_keys, decode_push_bytes(es["bytes"].get<std::string>()).value(),
                                                  phone_auth(), es_verifier, "key.phone.es256", authority(),
                                                  "2026-03-01T10:01:00Z");
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->status, "replayed");
    EXPECT_EQ(replay->replayed_event_ids, receipt->accepted_event_ids);
}

}  // namespace phone_standin_test
}  // namespace talix::ondova::ledger::store_testing
