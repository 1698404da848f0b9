// A child killed inside the ingest (after the turn row and its signed
// status) and inside a receipt (after its event): reopened, nothing of the
// step remains, and a retry writes each event once. Then two connections at
// once: the receipt step against an ingest of the same conversation, and one
// status signed from two threads.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "bridge_fixture.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/velmarr_bridge/projection.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"

namespace talix::ondova::velmarr_bridge {
namespace crash_and_race_test {

using bridge_testing::CONVERSATION;
using bridge_testing::VelmarrBridgeTest;
namespace vt = velmarr_testing;

class VelmarrCrashAndRace : public VelmarrBridgeTest {
protected:
    storage::Connection second_connection() {
        auto other = storage::Connection::open(db_path().string());
        EXPECT_TRUE(other) << other.error();
        EXPECT_TRUE(other->apply_recipe());
        return std::move(*other);
    }
    std::int64_t desktop_events() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE origin_product = 'talix'"); }
    // The phone's stream is one unbroken chain.
    void expect_chain() {
        const auto chain = phone_chain();
        for (std::size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(chain[i].sequence, static_cast<std::int64_t>(i) + 1);
            if (i > 0) EXPECT_EQ(chain[i].previous, chain[i - 1].content_hash);
        }
    }
    // The helper run to its end; its standard output.
    std::string run_helper(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {m_helper};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto ran = test::run_to_end(argv);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : std::string();
    }
    const std::string m_helper = test::in_build_tree(TALIX_VELMARR_CRASH_HELPER);
};

TEST_F(VelmarrCrashAndRace, KilledInsideTheIngestLeavesNothingAndTheRetryWritesOnce) {
    const std::string receipt = connect_and_activate();
    std::vector<ledger::ContinuityEventEnvelope> events = {turn("request.one", receipt)};
    append(events);
    const std::string file = m_dir->file("turn.json");
    std::ofstream(file) << ledger::to_direct_text(events[0]).value();
    const std::int64_t before = desktop_events();

    const auto stopped = test::run_to_failpoint({m_helper, db_path().string(), "ingest", file},
                                                "velmarr_bridge.turn_status_signed", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    reopen();
    EXPECT_EQ(count("SELECT COUNT(*) FROM velmarr_remote_turns"), 0);
    EXPECT_EQ(desktop_events(), before);

    EXPECT_EQ(run_helper({db_path().string(), "ingest", file}), "1\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM velmarr_remote_turns"), 1);
    // One status and one milestone, each once.
    EXPECT_EQ(desktop_events(), before + 2);
    expect_chain();
}

TEST_F(VelmarrCrashAndRace, KilledInsideAReceiptLeavesNothingAndTheRetryWritesOnce) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION)}));
    bind_session(CONVERSATION, bridge_testing::SESSION);
    ASSERT_TRUE(push({vt::activation_request(m_phone, "activation.one", CONVERSATION, authority().authority_revision,
                                             "trust.one")}));
    installation();  // made here, so the child finds it
    const auto stopped = test::run_to_failpoint({m_helper, db_path().string(), "receipt"},
                                                "velmarr_bridge.receipt_event_inserted", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();
    reopen();
    EXPECT_EQ(text("SELECT status || '|' || IFNULL(receipt_id, '-') FROM velmarr_activations"), "requested|-");
    EXPECT_EQ(desktop_events(), 0);

    EXPECT_EQ(run_helper({db_path().string(), "receipt"}), "1\n");
    EXPECT_EQ(text("SELECT status FROM velmarr_activations"), "accepted");
    EXPECT_EQ(desktop_events(), 1);
    expect_chain();
}

TEST_F(VelmarrCrashAndRace, ReceiptStepAndIngestOfOneConversationBothLand) {
    const std::string receipt = connect_and_activate();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string activation = "activation.r" + std::to_string(round);
        const std::string request = "request.r" + std::to_string(round);
        ASSERT_TRUE(push({vt::activation_request(m_phone, activation, CONVERSATION, authority().authority_revision,
                                                 "trust.one")}));
        std::vector<ledger::ContinuityEventEnvelope> events = {turn(request, receipt)};
        append(events);
        auto other = second_connection();
        const VelmarrSigner signing = signer();
        Result<bool> accepted = false;
        Result<std::size_t> queued = 0u;
        std::thread receipt_thread([&] {
            accepted = materialize_one_pending_velmarr_activation_with_notify(other, signing, [](std::string) {});
        });
        std::thread ingest_thread([&] {
            VelmarrIngestContext context(*m_keys, true);
            queued = ingest_velmarr_events(db(), context, events, authority(), auth());
        });
        receipt_thread.join();
        ingest_thread.join();
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_TRUE(*accepted);
        ASSERT_TRUE(queued) << queued.error();
        EXPECT_EQ(*queued, 1u);
        EXPECT_EQ(text("SELECT status FROM velmarr_activations WHERE activation_id = '" + activation + "'"), "accepted");
    }
    expect_chain();
}

TEST_F(VelmarrCrashAndRace, OneStatusFromTwoThreadsIsOneRow) {
    const std::string receipt = connect_and_activate();
    ASSERT_TRUE(push({turn("request.one", receipt)}, false));
    const std::string lifecycle = velmarr_lifecycle_id("account.42", "request.one");
    const auto owner = authority();
    const VelmarrSigner signing = signer();
    auto other = second_connection();
    std::vector<Result<std::string>> results(2, fail("not run"));
    auto emit = [&](storage::Connection& connection, std::size_t slot) {
        auto transaction = storage::Transaction::begin(connection);
        if (!transaction) {
            results[slot] = fail(transaction.error());
            return;
        }
        results[slot] = emit_velmarr_turn_status(connection, owner, signing, "request.one", CONVERSATION, lifecycle,
                                                 std::nullopt, "running", "Running");
        if (results[slot]) {
            if (auto done = transaction->commit(); !done) results[slot] = fail(done.error());
        }
    };
    std::thread first([&] { emit(db(), 0); });
    std::thread second([&] { emit(other, 1); });
    first.join();
    second.join();
    for (const auto& result : results) ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(results[0].value(), results[1].value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE operation = 'velmarr.turn.status'"), 1);
    expect_chain();
}

}  // namespace crash_and_race_test
}  // namespace talix::ondova::velmarr_bridge
