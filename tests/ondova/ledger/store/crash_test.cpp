// A child killed at each write of a push, an acknowledgement and a reset
// leaves the ledger store exactly as it was; reopened, an identical retry
// runs to its end and a retried push answers with the first receipt.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/pull.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ondova::ledger::store_testing {
namespace crash_test {

class LedgerCrash : public LedgerStoreTest {
protected:
    std::string helper() const { return test::in_build_tree(TALIX_LEDGER_CRASH_HELPER); }
    std::string write(std::string_view name, const std::string& content) {
        const std::string path = m_dir->file(std::string(name));
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void reopen() {
        m_db.reset();
        auto reopened = storage::Connection::open(db_path());
        ASSERT_TRUE(reopened) << reopened.error();
        m_db.emplace(std::move(*reopened));
        ASSERT_TRUE(m_db->apply_recipe());
    }
    Result<std::string> run(const std::vector<std::string>& args) {
        process::Command command(helper());
        command.arg(db_path().string());
        for (const auto& a : args) command.arg(a);
        process::CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto ran = TRY(process::run_captured(command, limits));
        if (!ran.status.success()) return fail(ran.stderr_bytes);
        return ran.stdout_bytes;
    }
    // Stops the helper at every failpoint in turn; each time the store is
    // unchanged. Then the helper runs to its end.
    Result<std::string> crash_then_finish(const std::vector<std::string>& args,
                                          const std::vector<std::string>& failpoints) {
        for (const auto& point : failpoints) {
            SCOPED_TRACE(point);
            const auto rows = snapshot();
            std::vector<std::string> argv{helper(), db_path().string()};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto stopped = test::run_to_failpoint(argv, point, failpoint::Action::exit);
            EXPECT_TRUE(stopped) << stopped.error();
            reopen();
            EXPECT_EQ(snapshot(), rows);
        }
        return run(args);
    }
};

TEST_F(LedgerCrash, APushIsAllOrNothingAtEveryWrite) {
    seed_stream(1, 2);
    const auto three = event(3);
    auto same_place = event(2, PHONE_STREAM, false);
    same_place.event_id = "event.same.place";
    same_place.integrity.previous_event_hash = m_hashes[{"stream.phone", 1}];
    reseal(same_place);
    const auto blob = json::parse_strict(R"({"accountRef":"account.42","blobId":"blob.crash","sha256":")" +
                                         std::string(64, 'b') + R"(","byteLength":3})")
                          .value();
    auto accepted = push({three, same_place});
    accepted.blobs.manifests.push_back(blob);
    const auto file = write("push.json", to_direct_text(accepted).value());
    const auto first = crash_then_finish({"push", file, "key.crash", "2026-03-01T10:00:00Z"},
                                         {"continuity.event_inserted", "continuity.conflict_stored",
                                          "continuity.blob_manifest_stored", "continuity.push_receipt_stored",
                                          "continuity.idempotency_stored", "continuity.push_before_commit"});
    ASSERT_TRUE(first) << first.error();
    const auto receipt = decode_append_receipt_text(*first).value();
    EXPECT_EQ(receipt.status, "accepted-with-conflicts");
    EXPECT_EQ(highest_stream_sequence(db(), PHONE_STREAM).value(), 3);
    // The identical retry, a day later, answers the first receipt.
    EXPECT_EQ(run({"push", file, "key.crash", "2026-03-02T10:00:00Z"}).value(), *first);
}

TEST_F(LedgerCrash, AGapAndARecoveryAreAllOrNothing) {
    seed_stream(1, 2);
    const auto gap_file = write("gap.json", to_direct_text(push({event(5)})).value());
    ASSERT_TRUE(crash_then_finish({"push", gap_file, "key.gap", "2026-03-01T00:00:00Z"}, {"continuity.gap_written"}));
    const auto recovered = crash_then_finish(
        {"push", gap_file, "key.gap.again", "2026-03-01T06:00:00Z"},
        {"continuity.gap_written", "continuity.stream_reset", "continuity.recovery_receipt_stored",
         "continuity.event_inserted", "continuity.push_before_commit"});
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(decode_append_receipt_text(*recovered).value().baseline_adopted);
    EXPECT_EQ(run({"push", gap_file, "key.gap.again", "2026-03-01T07:00:00Z"}).value(), *recovered);
}

TEST_F(LedgerCrash, AnAcknowledgementAndAResetAreAllOrNothing) {
    seed_stream(1, 2);
    ContinuityPullRequest request;
    request.protocol_id = std::string(PROTOCOL_ID);
    request.version = 1;
    request.message_type = "pull";
    request.account_ref = "account.42";
    request.request_id = "request.pull";
    request.requesting_device_id = "device.phone";
    request.cursors = {ContinuityCursor{"stream.phone", 0, std::nullopt, std::nullopt, "cursor_start"}};
    request.limit = 10;
    const auto page =
        pull_continuity_events_for_authority(db(), m_keys, request, phone_auth(), *m_verifier, "device.desktop", authority())
            .value();
    ContinuityAck ack;
    ack.protocol_id = std::string(PROTOCOL_ID);
    ack.version = 1;
    ack.message_type = "ack";
    ack.account_ref = "account.42";
    ack.ack_id = "ack.crash";
    ack.device_id = "device.phone";
    ack.stream_id = "stream.phone";
    ack.cursor = page.cursors[0];
    ack.accepted_through_sequence = ack.cursor.last_sequence;
    for (const auto& e : page.events) ack.event_ids.push_back(e.event_id);
    const auto ack_file = write("ack.json", to_direct_text(ack).value());
    const auto acked = crash_then_finish(
        {"ack", ack_file},
        {"continuity.ack_cursor_written", "continuity.ack_receipt_stored", "continuity.ack_before_commit"});
    ASSERT_TRUE(acked) << acked.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_cursors"), 1);
    EXPECT_EQ(run({"ack", ack_file}).value(), "acknowledged");

    const auto reset = crash_then_finish({"reset", "stream.phone", "2026-03-02T08:00:00Z"},
                                         {"continuity.stream_reset", "continuity.reset_receipt_stored"});
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_cursors"), 0);
}

}  // namespace crash_test
}  // namespace talix::ondova::ledger::store_testing
