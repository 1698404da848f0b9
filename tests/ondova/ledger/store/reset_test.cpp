// The user's stream baseline reset on a real database and keyring: the typed
// confirmation, an empty and a full stream, the rows it archives, abandons,
// clears and forgets, the receipt (returned, sealed, unique per second) and
// the command's argument in both forms.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/store/baseline_reset.h"

namespace talix::ondova::ledger::store_testing {
namespace reset_test {

class ResetTest : public LedgerStoreTest {
protected:
    Result<OndovaContinuityBaselineResetReceipt> reset(std::string stream, std::string confirm,
                                                       std::string_view at = "2026-03-02T08:00:00Z") {
        return reset_ondova_continuity_stream_baseline_at(db(), m_keys, {std::move(stream), std::move(confirm)},
                                                          authority(), at);
    }
    void add_gap(std::string_view stream, std::string_view device, std::int64_t from) {
        ASSERT_TRUE(db().execute(
            "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
            "observed_sequence, missing_from, missing_through, status, requested_at, metadata_json) VALUES "
            "('account.42', ?1, ?2, ?3, ?4, ?4 + 1, ?4, ?4, 'requested', '2026-03-01T00:00:00Z', '{}')",
            fmt::format("gap.{}.{}.{}", stream, device, from), std::string(device), std::string(stream), from));
    }
};

TEST_F(ResetTest, OnlyTheExactWordAndAContractStreamAreTaken) {
    seed_stream(1, 2);
    const auto rows = snapshot();
    struct Case {
        const char* stream;
        const char* confirm;
        std::string error;
    } cases[] = {
        {"stream.phone", "reset", std::string(RESET_CONFIRMATION_REFUSED)},
        {"stream.phone", " RESET", std::string(RESET_CONFIRMATION_REFUSED)},
        {"stream.phone", "RESET ", std::string(RESET_CONFIRMATION_REFUSED)},
        {"stream.phone", "", std::string(RESET_CONFIRMATION_REFUSED)},
        {"Stream.Phone", "RESET", "Continuity streamId is not a contract identifier"},
        {"st", "RESET", "Continuity streamId is not a contract identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + "/" + c.confirm);
        auto receipt = reset(c.stream, c.confirm);
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(), c.error);
        EXPECT_EQ(snapshot(), rows);
    }
}

TEST_F(ResetTest, AnEmptyStreamStillGetsAReceipt) {
    add_gap("stream.empty", "device.phone", 3);
    const auto receipt = reset("stream.empty", "RESET").value();
    EXPECT_EQ(receipt.prior_max_sequence, 0);
    EXPECT_EQ(receipt.archived_count, 0);
    EXPECT_EQ(receipt.abandoned_gap_count, 1);
    EXPECT_EQ(receipt.status, "completed");
    EXPECT_EQ(receipt.reset_at, "2026-03-02T08:00:00Z");
    EXPECT_TRUE(receipt.receipt_id.starts_with("receipt.continuity.reset."));
    EXPECT_EQ(receipt.receipt_id.size(), std::string("receipt.continuity.reset.").size() + 24);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'baseline_reset' AND device_id = "
                    "'talix.desktop.maintenance' AND status = 'completed' AND created_at = '2026-03-02T08:00:00Z'"),
              1);
    const auto stored = text("SELECT receipt_json FROM ondova_continuity_receipts WHERE kind = 'baseline_reset'").value();
    crypto::TalixSensitiveFieldCipher cipher(m_keys);
    crypto::ContinuityFieldBinding binding;
    binding.entity_id = receipt.receipt_id;
    binding.entity_type = "receipt.baseline_reset";
    binding.field = "receipt";
    binding.revision = 1;
    binding.account_ref = "account.42";
    binding.source_device_id = "talix.desktop.maintenance";
    EXPECT_EQ(cipher.reveal_text(db(), binding, stored).value(), dispatcher::write_text(receipt).value());
    EXPECT_EQ(dispatcher::to_ordered(receipt).dump().substr(0, 40), R"({"accountRef":"account.42","receiptId":")");
}

TEST_F(ResetTest, AFullStreamIsArchivedAndEverythingOfItForgotten) {
    seed_stream(1, 3);
    seed_stream(1, 1, "stream.other");
    add_gap("stream.phone", "device.phone", 9);
    add_gap("stream.phone", "device.tablet", 12);
    add_gap("stream.other", "device.phone", 4);
    for (const char* table : {"ondova_continuity_cursors", "ondova_continuity_served_cursors"}) {
        for (const char* stream : {"stream.phone", "stream.other"}) {
            ASSERT_TRUE(db().execute(
                fmt::format("INSERT INTO {} (owner_account_ref, device_id, stream_id, {}) VALUES ('account.42', "
                            "'device.phone', ?1, {})",
                            table,
                            std::string_view(table) == "ondova_continuity_cursors"
                                ? "last_sequence, updated_at"
                                : "cursor_json, event_ids_json, served_through_sequence, served_at",
                            std::string_view(table) == "ondova_continuity_cursors" ? "1, 'x'" : "'{}', '[]', 1, 'x'"),
                std::string(stream)));
        }
    }
    // A receipt naming another stream whose accepted event belongs to this
    // one is forgotten; the other stream's own receipt stays.
    ASSERT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_idempotency"), 2);

    const auto receipt = reset("stream.phone", "RESET").value();
    EXPECT_EQ(receipt.prior_max_sequence, 3);
    EXPECT_EQ(receipt.archived_count, 3);
    EXPECT_EQ(receipt.abandoned_gap_count, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = 'stream.phone'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = 'stream.other'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive WHERE archive_reason = 'baseline_reset' "
                    "AND archived_at = '2026-03-02T08:00:00Z' AND envelope_json LIKE 'talix-field:v3:%'"),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_gaps WHERE status = 'abandoned'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_cursors"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_served_cursors"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_idempotency"), 1);
    EXPECT_EQ(text("SELECT idempotency_key FROM ondova_continuity_idempotency"), "key.seed.stream.other.1");
    // The stream starts again from any baseline.
    EXPECT_TRUE(append(push({event(9, PHONE_STREAM, false)}), "key.after").value().baseline_adopted);
}

TEST_F(ResetTest, ReceiptNamingAnotherStreamIsForgottenWhenItsEventsBelongHere) {
    seed_stream(1, 1);
    seed_stream(1, 1, "stream.other");
    // Rewrite the other stream's stored receipt so it names stream.phone's event.
    const auto other_key = std::string("key.seed.stream.other.1");
    auto receipt_of = [&](std::string_view key) {
        crypto::TalixSensitiveFieldCipher cipher(m_keys);
        crypto::ContinuityFieldBinding binding;
        binding.entity_id = "device.phone:" + std::string(key);
        binding.entity_type = "idempotency.receipt";
        binding.field = "receipt";
        binding.revision = 1;
        binding.account_ref = "account.42";
        binding.source_device_id = "device.phone";
        return binding;
    };
    ContinuityAppendReceipt forged;
    forged.account_ref = "account.42";
    forged.receipt_id = "receipt.continuity.x";
    forged.request_id = "request.x";
    forged.trusted_device_id = "device.phone";
    forged.stream_id = "stream.unrelated";
    forged.status = "accepted";
    forged.accepted_event_ids = {"event.stream.phone.1"};
    forged.created_at = "2026-03-01T10:00:00Z";
    const auto sealed = crypto::protect_continuity_text_with_store(db(), m_keys, receipt_of(other_key),
                                                                   dispatcher::write_text(forged).value());
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(db().execute("UPDATE ondova_continuity_idempotency SET receipt_json = ?1 WHERE idempotency_key = ?2",
                             *sealed, other_key));
    ASSERT_TRUE(reset("stream.phone", "RESET"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_idempotency"), 0);
}

TEST_F(ResetTest, TwoResetsInOneSecondLeaveTheSecondRolledBack) {
    seed_stream(1, 2);
    ASSERT_TRUE(reset("stream.phone", "RESET"));
    add_gap("stream.phone", "device.phone", 5);
    const auto rows = snapshot();
    auto second = reset("stream.phone", "RESET");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("Unable to store continuity baseline reset receipt: ")) << second.error();
    EXPECT_EQ(snapshot(), rows);
}

// A stream of several batches is reset in steps: the archive and the
// receipt end as one transaction's would, and meanwhile the progress tells
// the page how many of the stream's events are archived, batch by batch;
// once through, no reset is shown as running.
TEST_F(ResetTest, AStreamOfSeveralBatchesIsResetInStepsThatShowTheirProgress) {
    seed_stream(1, 7);
    set_continuity_reset_archive_batch_for_testing(2);
    std::atomic<bool> finished = false;
    Result<OndovaContinuityBaselineResetReceipt> receipt = fail("not run");
    std::thread resetting([&] {
        receipt = reset("stream.phone", "RESET");
        finished = true;
    });
    std::vector<ContinuityStreamResetProgress> seen;
    while (!finished) {
        auto now = continuity_stream_reset_progress();
        if (now.running && (seen.empty() || seen.back() != now)) seen.push_back(std::move(now));
    }
    resetting.join();
    set_continuity_reset_archive_batch_for_testing(0);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "completed");
    EXPECT_EQ(receipt->archived_count, 7);
    EXPECT_EQ(receipt->prior_max_sequence, 7);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive WHERE archived_at = '2026-03-02T08:00:00Z' "
                    "AND archive_reason = 'baseline_reset'"),
              7);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'baseline_reset' AND status = "
                    "'completed'"),
              1);
    ASSERT_FALSE(seen.empty());
    for (const auto& step : seen) {
        SCOPED_TRACE(step.archived_count);
        EXPECT_EQ(step.stream_id, "stream.phone");
        EXPECT_EQ(step.total_count, 7);
        EXPECT_EQ(step.archived_count % 2, 0);
        EXPECT_LT(step.archived_count, 7);
    }
    EXPECT_FALSE(continuity_stream_reset_progress().running);
    EXPECT_FALSE(continuity_stream_reset_running(db(), "account.42", "stream.phone").value());
}

TEST_F(ResetTest, TheArgumentReadsAsObjectOrArray) {
    struct Case {
        const char* json;
        bool read;
    } cases[] = {
        {R"({"streamId":"stream.phone","confirm":"RESET","extra":1})", true},
        {R"(["stream.phone","RESET"])", true},
        {R"({"streamId":"stream.phone"})", false},
        {R"(["stream.phone"])", false},
        {R"(["stream.phone","RESET","more"])", false},
        {R"({"streamId":"stream.phone","confirm":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = dispatcher::read_value<ResetOndovaContinuityStreamBaselineInput>(json::parse_strict(c.json).value());
        EXPECT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(*read, (ResetOndovaContinuityStreamBaselineInput{"stream.phone", "RESET"}));
        }
    }
}

}  // namespace reset_test
}  // namespace talix::ondova::ledger::store_testing
