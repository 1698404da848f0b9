// A child killed at each write of a push, an acknowledgement and a reset
// leaves the ledger store exactly as it was; reopened, an identical retry
// runs to its end and a retried push answers with the first receipt.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/baseline_reset.h"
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
    // The phone's pull of stream.phone from its start, ten events at most.
    static ContinuityPullRequest phone_pull(std::string request_id) {
        ContinuityPullRequest request;
        request.protocol_id = std::string(PROTOCOL_ID);
        request.version = 1;
        request.message_type = "pull";
        request.account_ref = "account.42";
        request.request_id = std::move(request_id);
        request.requesting_device_id = "device.phone";
        request.cursors = {ContinuityCursor{"stream.phone", 0, std::nullopt, std::nullopt, "cursor_start"}};
        request.limit = 10;
        return request;
    }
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
    const ContinuityPullRequest request = phone_pull("request.pull");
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

    // Two events are one step: the whole reset is one transaction.
    const auto reset = crash_then_finish({"reset", "stream.phone", "2026-03-02T08:00:00Z"},
                                         {"continuity.stream_reset_opened", "continuity.stream_reset_archived",
                                          "continuity.reset_receipt_stored"});
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_cursors"), 0);
}

// A reset of 7 events in steps of 3, killed inside each step's transaction
// (nothing of that step stays) and then at each step's end (the step stays
// whole), then resumed as a start resumes it: at every stop each event is in
// the ledger or in the archive, exactly once, the ledger keeps the stream's
// highest sequences, the stored receipt counts what the archive holds, and
// the stream is held back from pulls until the receipt completes.
TEST_F(LedgerCrash, AStepwiseResetResumesWithNothingLostOrTwice) {
    seed_stream(1, 7);
    ContinuityPullRequest request = phone_pull("");
    int pulls = 0;
    const auto pulled = [&] {
        request.request_id = "request.pull." + std::to_string(++pulls);
        return pull_continuity_events_for_authority(db(), m_keys, request, phone_auth(), *m_verifier,
                                                    "device.desktop", authority())
            .value()
            .events.size();
    };
    const auto held_in_archive = [&] {
        return count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive WHERE stream_id = 'stream.phone' AND "
                     "archive_reason = 'baseline_reset'");
    };
    const auto check_whole = [&](std::int64_t archived) {
        EXPECT_EQ(held_in_archive(), archived);
        EXPECT_EQ(count("SELECT COUNT(DISTINCT event_id) FROM ondova_continuity_ledger_archive"), archived);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = 'stream.phone'"), 7 - archived);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger l JOIN ondova_continuity_ledger_archive a "
                        "USING (event_id)"),
                  0);
        // The ledger keeps the top of the stream, the archive its bottom.
        if (archived < 7) {
            EXPECT_EQ(count("SELECT MIN(stream_sequence) FROM ondova_continuity_ledger WHERE stream_id = "
                            "'stream.phone'"),
                      archived + 1);
        }
    };
    std::vector<std::string> args{"reset", "stream.phone", "2026-03-02T08:00:00Z", "3"};
    std::int64_t archived = 0;
    for (const std::int64_t after : {3, 6, 7}) {
        SCOPED_TRACE(after);
        for (const char* inside : {"continuity.stream_reset_archived", after == 7 ? "continuity.reset_receipt_stored"
                                                                                 : "continuity.stream_reset_batch"}) {
            SCOPED_TRACE(inside);
            const auto rows = snapshot();
            std::vector<std::string> argv{helper(), db_path().string()};
            argv.insert(argv.end(), args.begin(), args.end());
            ASSERT_TRUE(test::run_to_failpoint(argv, inside, failpoint::Action::exit));
            reopen();
            EXPECT_EQ(snapshot(), rows);
        }
        std::vector<std::string> argv{helper(), db_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(test::run_to_failpoint(argv, "continuity.stream_reset_step", failpoint::Action::exit));
        reopen();
        archived = after;
        check_whole(archived);
        const bool running = after < 7;
        EXPECT_EQ(continuity_stream_reset_running(db(), "account.42", "stream.phone").value(), running);
        EXPECT_EQ(text("SELECT status FROM ondova_continuity_receipts WHERE kind = 'baseline_reset'"),
                  running ? "running" : "completed");
        if (running) {
            // Held back: no pull sees the half-archived stream, no push
            // extends it.
            EXPECT_EQ(pulled(), 0U);
            const auto refused = append(push({event(8)}), "key.during");
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), RESET_RUNNING_REFUSED);
        }
        // Every later run is the start's resume.
        args = {"finish", "3"};
    }
    const auto finished = run({"finish", "3"});
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, "");
    crypto::TalixSensitiveFieldCipher cipher(m_keys);
    crypto::ContinuityFieldBinding binding;
    binding.entity_id = text("SELECT receipt_id FROM ondova_continuity_receipts WHERE kind = 'baseline_reset'").value();
    binding.entity_type = "receipt.baseline_reset";
    binding.field = "receipt";
    binding.revision = 1;
    binding.account_ref = "account.42";
    binding.source_device_id = "talix.desktop.maintenance";
    const auto stored = text("SELECT receipt_json FROM ondova_continuity_receipts WHERE kind = 'baseline_reset'");
    const auto receipt = dispatcher::read_text<OndovaContinuityBaselineResetReceipt>(
                             cipher.reveal_text(db(), binding, stored.value()).value())
                             .value();
    EXPECT_EQ(receipt.archived_count, 7);
    EXPECT_EQ(receipt.prior_max_sequence, 7);
    EXPECT_EQ(receipt.status, "completed");
    EXPECT_EQ(pulled(), 0U);
    // The stream starts again from a new baseline.
    ASSERT_TRUE(append(push({event(1, PHONE_STREAM, false)}), "key.after"));
    EXPECT_EQ(pulled(), 1U);
}

// A resume at start asks between its steps whether the process is exiting:
// told so, it stops after the step it is in, the reset still running and
// whole, and the next start finishes it.
TEST_F(LedgerCrash, AResumedResetStopsBetweenStepsWhenTheProcessExits) {
    seed_stream(1, 7);
    std::vector<std::string> argv{helper(), db_path().string(), "reset", "stream.phone", "2026-03-02T08:00:00Z", "3"};
    ASSERT_TRUE(test::run_to_failpoint(argv, "continuity.stream_reset_step", failpoint::Action::exit));
    reopen();
    const auto archived = [&] {
        return count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive WHERE stream_id = 'stream.phone'");
    };
    ASSERT_EQ(archived(), 3);
    set_continuity_reset_archive_batch_for_testing(3);
    struct Restore {
        ~Restore() { set_continuity_reset_archive_batch_for_testing(0); }
    } restore;

    int asked = 0;
    const auto stopped = finish_running_continuity_stream_resets(db(), m_keys, authority(), [&] { return ++asked > 1; });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(stopped->empty());
    EXPECT_EQ(asked, 2);
    // One step ran whole; the rest waits for the next start.
    EXPECT_EQ(archived(), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = 'stream.phone'"), 1);
    EXPECT_TRUE(continuity_stream_reset_running(db(), "account.42", "stream.phone").value());

    const auto finished = finish_running_continuity_stream_resets(db(), m_keys, authority());
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_EQ(finished->size(), 1U);
    EXPECT_EQ((*finished)[0].archived_count, 7);
    EXPECT_EQ((*finished)[0].status, "completed");
    EXPECT_FALSE(continuity_stream_reset_running(db(), "account.42", "stream.phone").value());
}

}  // namespace crash_test
}  // namespace talix::ondova::ledger::store_testing
