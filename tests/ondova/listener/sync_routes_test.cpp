// The signed sync routes end to end: an independent phone
// (tests/support/continuity_phone.py) pairs over HTTP on loopback through
// the connection handler, pushes, repeats a push under its Idempotency-Key,
// pulls pages until hasMore is false and acknowledges each, while the test
// watches the ledger and the phone link's peer error. A second installation
// refuses the phone's requests and holds none of its events, a push
// stopped between the ledger and the domain steps heals on the phone's retry,
// projects, agents and memories travel both ways without echo or repeat (a
// pull with nothing new to publish reads no key from the keyring), and
// the background sync
// rings the phone through the account-service
// stand-in only while the phone has something it has not acknowledged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "accounts/service/corvantis_client.h"
#include "accounts/service/session_refresh.h"
#include "base/failpoint.h"
#include "base/poisonable_mutex.h"
#include "common/ids.h"
#include "memory/commands/continuity.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/store/idempotency.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "ondova/memory_bridge.h"
#include "ondova/outbound/production.h"
#include "ondova/outbound/trigger.h"
#include "ondova/profile_preferences/store.h"
#include "ondova/agents_bridge.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "workspace/database.h"

namespace talix::ondova::listener {
namespace sync_routes_test {

class SyncRoutesTest : public testing::PhoneRoutesTest {
protected:
    void pair() {
        const auto paired = phone({"pair", create_code(), "account.42", "one"});
        ASSERT_EQ(paired["status"], 200) << paired.dump();
    }

    std::string peer_error() {
        return text("SELECT coalesce(last_peer_error_code, '') || '|' || coalesce(last_peer_error_message, '') "
                    "FROM ondova_sync_state");
    }

    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }

    // The memory state, activated for account 42 and installed as start-up
    // installs it, its sessions checked by `validator`; null on a failure.
    std::shared_ptr<memory::commands::MemoryCommandState> install_memory(
        std::function<Result<void>(std::string_view)> validator) {
        auto made = memory::commands::MemoryCommandState::production({
            .memory_root = m_dir->path() / "system" / "memory",
            .database_path = m_dir->path() / "system" / "talix.db",
            .device_id = m_identity.device_id,
            .runtime_id = m_identity.runtime_id,
            .session_validator = std::move(validator),
            .transition_lock = &m_memory_transition,
            .field_cipher_source = {},
        });
        EXPECT_TRUE(made) << made.error();
        if (!made) return nullptr;
        EXPECT_TRUE((*made)->activate_account(42));
        EXPECT_TRUE(memory_bridge::install_memory_continuity_state(*made));
        return *made;
    }

    PoisonableMutex m_memory_transition;

    // The crash helper's command line for a push of events 1..3 the phone
    // signed with `request_id` and `key`, kept in a file.
    std::vector<std::string> push_helper(const std::string& request_id, const std::string& key) {
        const auto prepared = phone({"prepare-push", request_id, key, "1", "3"});
        const auto request_file = m_dir->path() / "push-request.json";
        std::ofstream out(request_file);
        out << prepared.dump();
        return {talix::test::in_build_tree(TALIX_SYNC_CRASH_HELPER), request_file.string()};
    }

    // The helper run to its end: the route's reply.
    json::Value pushed_by(const std::vector<std::string>& argv) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        auto run = talix::test::run_command(argv, std::chrono::seconds(60), env);
        EXPECT_TRUE(run) << run.error();
        if (!run) return json::Value();
        EXPECT_EQ(run->exit_code, 0) << run->output;
        auto reply = json::parse_strict(run->output);
        EXPECT_TRUE(reply) << run->output;
        return reply ? std::move(*reply) : json::Value();
    }
};

// The keyring reads (signing-key and continuity data-key entries) this
// process has made so far; the served routes run in it.
std::uint64_t keyring_reads() {
    return crypto::OsContinuityKeyStore::read_count() + identity::OsOndovaSigningKeyStore::read_count();
}

std::string code_of(const json::Value& answer) {
    return answer["reply"].is_object() ? answer["reply"].value("code", std::string()) : std::string();
}

TEST_F(SyncRoutesTest, PhonePushesPullsAcknowledgesAndRepeats) {
    pair();
    ASSERT_FALSE(HasFatalFailure());

    const auto pushed = phone({"push", "request.push.a", "push-a", "1", "6"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    const auto& receipt = pushed["reply"];
    EXPECT_EQ(receipt["messageType"], "pushReceipt");
    EXPECT_EQ(receipt["protocolId"], "corvantis.continuity.sync.v1");
    EXPECT_EQ(receipt["acceptedEventIds"].size(), 6u);
    EXPECT_EQ(ledger_rows(), 6);
    EXPECT_EQ(peer_error(), "|");

    // The same push again under its key, signed anew: the first receipt.
    const auto repeated = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(repeated["status"], 202) << repeated.dump();
    EXPECT_EQ(repeated["reply"]["receiptId"], receipt["receiptId"]);
    EXPECT_EQ(repeated["reply"]["acceptedEventIds"], receipt["acceptedEventIds"]);
    EXPECT_EQ(ledger_rows(), 6);

    // Pages of at most two events until hasMore is false, each acknowledged.
    const auto pulled = phone({"pull-all", "2"});
    const auto& pages = pulled["pages"];
    ASSERT_GE(pages.size(), 3u) << pulled.dump();
    std::vector<std::string> served;
    for (const auto& page : pages) {
        ASSERT_EQ(page["pull"]["status"], 200) << page.dump();
        EXPECT_EQ(page["pull"]["reply"]["messageType"], "pullResponse");
        for (const auto& e : page["pull"]["reply"]["events"]) served.push_back(e["eventId"]);
        if (page.contains("ack")) {
            ASSERT_EQ(page["ack"]["status"], 200) << page.dump();
            EXPECT_EQ(page["ack"]["reply"]["messageType"], "ackReceipt");
            EXPECT_EQ(page["ack"]["reply"]["status"], "accepted");
            EXPECT_TRUE(page["ack"]["reply"]["receiptId"].get<std::string>().starts_with("ack.one."));
        }
    }
    EXPECT_EQ(pages.back()["pull"]["reply"]["hasMore"], false);
    std::vector<std::string> accepted = receipt["acceptedEventIds"];
    std::sort(served.begin(), served.end());
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(served, accepted);
    EXPECT_EQ(count("SELECT last_sequence FROM ondova_continuity_cursors"), 6);

    // An acknowledgement may be repeated; a pull may not.
    const auto ack_again = phone({"repeat-ack"});
    EXPECT_EQ(ack_again["status"], 200) << ack_again.dump();
    const auto pull_again = phone({"repeat-pull"});
    EXPECT_EQ(pull_again["status"], 409) << pull_again.dump();
    EXPECT_EQ(code_of(pull_again), "request_replay");
    EXPECT_TRUE(peer_error().starts_with("request_replay|signed requestId")) << peer_error();

    // A push that skips a sequence: accepted with a gap, recorded for the
    // interface; a clean dispatch pull clears it.
    const auto skipped = phone({"push", "request.push.b", "push-b", "8", "1"});
    ASSERT_EQ(skipped["status"], 202) << skipped.dump();
    EXPECT_FALSE(skipped["reply"]["gaps"].empty());
    EXPECT_TRUE(peer_error().starts_with("continuity_gap_detected|")) << peer_error();

    // A new stream adopted at sequence 5 leaves the recorded error as it was;
    // an event below its next sequence is a conflict that is recorded.
    const auto adopted = phone({"push", "request.side.a", "side-a", "5", "1", "side"});
    ASSERT_EQ(adopted["status"], 202) << adopted.dump();
    EXPECT_EQ(adopted["reply"]["baselineAdopted"], true);
    EXPECT_TRUE(peer_error().starts_with("continuity_gap_detected|")) << peer_error();
    const auto behind = phone({"push", "request.side.b", "side-b", "2", "1", "side"});
    ASSERT_EQ(behind["status"], 202) << behind.dump();
    EXPECT_EQ(peer_error(),
              "stream_sequence_out_of_order|rejected event sequence 2 because the next required sequence was 6");

    const auto dispatch = phone({"dispatch", "request.dispatch.one"});
    ASSERT_EQ(dispatch["status"], 200) << dispatch.dump();
    EXPECT_EQ(dispatch["reply"]["requestingDeviceId"], "device.phone.one");
    EXPECT_EQ(peer_error(), "|");
}

// Regression: a push whose request id the vault's rule refuses (8 to 128
// characters) was answered with the vault's refusal after its events were
// committed, so the later domains never imported them and every retry met
// the same refusal. It is refused before the append; the same events under
// a good id go in whole.
TEST_F(SyncRoutesTest, APushWhoseRequestIdTheVaultRefusesStoresNothing) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    // Seven characters: signed requests take it, the vault's rule does not.
    const auto refused = phone({"push", "req.b07", "push-bad", "1", "3"});
    ASSERT_EQ(refused["status"], 400) << refused.dump();
    EXPECT_EQ(code_of(refused), "vault_continuity_import") << refused.dump();
    EXPECT_EQ(ledger_rows(), 0);
    // Its retry under the same key is refused the same way, still storing
    // nothing.
    const auto retried = phone({"push", "", "", "0", "0"});
    EXPECT_EQ(code_of(retried), "vault_continuity_import") << retried.dump();
    EXPECT_EQ(ledger_rows(), 0);
    const auto accepted = phone({"push", "request.push.good", "push-good", "1", "3"});
    ASSERT_EQ(accepted["status"], 202) << accepted.dump();
    EXPECT_EQ(accepted["reply"]["acceptedEventIds"].size(), 3u);
    EXPECT_EQ(ledger_rows(), 3);
}

TEST_F(SyncRoutesTest, PhoneExchangesVoicePreferencesUnderTheInstallationSignature) {
    pair();
    ASSERT_FALSE(HasFatalFailure());

    const auto exchanged = phone({"preferences", "request.prefs.a", m_identity.public_key.value});
    ASSERT_EQ(exchanged["status"], 200) << exchanged.dump();
    const auto& reply = exchanged["reply"];
    EXPECT_EQ(exchanged["verified"], true) << reply.dump();
    EXPECT_EQ(reply["capability"], "agent.voicePreferences.v1");
    EXPECT_EQ(reply["requestingDeviceId"], "device.phone.one");
    EXPECT_EQ(reply["responderDeviceId"], m_identity.device_id);
    EXPECT_EQ(reply["acceptedRecordIds"], json::Value::array({"profile.request.prefs.a"}));
    ASSERT_EQ(reply["records"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["records"][0]["agentId"], "velmarr");
    EXPECT_EQ(text("SELECT record_id FROM ondova_profile_preference_winners WHERE agent_id = 'velmarr'"),
              "profile.request.prefs.a");

    // The same request id again is a replay; nothing more is written.
    const auto again = phone({"preferences", "request.prefs.a", m_identity.public_key.value});
    EXPECT_EQ(again["status"], 409) << again.dump();
    EXPECT_EQ(code_of(again), "request_replay");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_events"), 1);
}

// Regression: the exchange opened a deferred savepoint, read, and then had
// to become a writer; when a push took the write lock in between, SQLite
// refused it at once and the phone was answered 400 "database is locked".
// Here another connection keeps taking the write lock for short
// transactions, as pushes do, while the phone exchanges.
TEST_F(SyncRoutesTest, VoicePreferenceExchangesWaitForTheWriteLockBesidePushes) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(db().exec("CREATE TABLE busy_writes (n INTEGER)"));
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        auto connection = workspace::open_database(m_dir->path());
        ASSERT_TRUE(connection) << connection.error();
        while (!stop) {
            auto transaction = storage::Transaction::begin(*connection);
            if (!transaction) continue;
            (void)connection->execute("INSERT INTO busy_writes (n) VALUES (?1)", writes.load());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (transaction->commit()) ++writes;
            // Room between pushes, or nobody else would ever get the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    std::vector<std::string> answers;
    constexpr int EXCHANGES = 24;
    for (int n = 1; n <= EXCHANGES; ++n) {
        const auto exchanged =
            phone({"preferences", "request.prefs.busy." + std::to_string(n), m_identity.public_key.value});
        if (exchanged["status"] != 200) answers.push_back(exchanged.dump());
    }
    stop = true;
    writer.join();
    EXPECT_EQ(answers, std::vector<std::string>{});
    EXPECT_GT(writes.load(), EXCHANGES);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_events"), EXCHANGES);
}

TEST_F(SyncRoutesTest, ArtifactEventsAndBodiesThatAreNotJson) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto own = phone({"push", "request.files.own", "files-own", "1", "1", "artifact-own"});
    ASSERT_EQ(own["status"], 202) << own.dump();
    EXPECT_EQ(own["reply"]["acceptedEventIds"].size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = 'stream.talix.artifacts.account.42'"),
              1);

    const auto other = phone({"push", "request.files.other", "files-other", "1", "1", "artifact-other"});
    EXPECT_EQ(other["status"], 400) << other.dump();
    EXPECT_EQ(code_of(other), "artifact_continuity_stream_forbidden");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 1);
    EXPECT_TRUE(peer_error().starts_with("artifact_continuity_stream_forbidden|")) << peer_error();

    // The same signed push posted as a form or as text never reaches the route.
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded"}) {
        SCOPED_TRACE(type);
        const auto refused = phone({"raw-push", type});
        EXPECT_EQ(refused["status"], 400) << refused.dump();
        EXPECT_EQ(code_of(refused), "unsupported_content_type");
    }
    EXPECT_TRUE(peer_error().starts_with("artifact_continuity_stream_forbidden|")) << "nothing was recorded";
}

TEST_F(SyncRoutesTest, SecondInstallationRefusesThePhoneAndHoldsNoneOfItsEvents) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(phone({"push", "request.push.a", "push-a", "1", "2"})["status"], 202);

    const auto second_root = m_dir->path() / "second";
    auto input = talix::test::Pipe::create();
    auto output = talix::test::Pipe::create();
    ASSERT_TRUE(input && output);
    talix::test::SpawnOptions options;
    options.argv = {talix::test::in_build_tree(TALIX_SECOND_INSTALLATION), second_root.string(), "signed-in"};
    options.stdin_fd = input->read;
    options.stdout_fd = output->write;
    options.stderr_fd = talix::test::SpawnOptions::INHERIT;
    auto second = talix::test::ChildProcess::spawn(options);
    ASSERT_TRUE(second) << second.error();
    input->close_read();
    output->close_write();
    std::string line;
    while (!line.ends_with('\n')) {
        auto ready = talix::test::wait_readable(output->read, std::chrono::seconds(60), "the second installation");
        ASSERT_TRUE(ready) << ready.error();
        char chunk[128];
        const ssize_t n = ::read(output->read, chunk, sizeof chunk);
        ASSERT_GT(n, 0) << "the second installation ended before its listener was up";
        line.append(chunk, static_cast<std::size_t>(n));
    }
    const auto second_port = static_cast<std::uint16_t>(std::stoi(line.substr(0, line.find(' '))));

    // The phone's next push and pull, signed for its session here, sent there.
    const auto pushed = phone({"push", "request.push.b", "push-b", "3", "1"}, second_port);
    EXPECT_EQ(pushed["status"], 401) << pushed.dump();
    EXPECT_EQ(pushed["reply"]["error"], "unauthorized_session: device-bound session was not found");
    const auto pulled = phone({"pull-all", "5"}, second_port);
    EXPECT_EQ(pulled["pages"][0]["pull"]["status"], 401) << pulled.dump();

    auto second_db = workspace::open_database(second_root);
    ASSERT_TRUE(second_db) << second_db.error();
    auto rows = second_db->query_one("SELECT COUNT(*) FROM ondova_continuity_ledger",
                                     [](const storage::Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->value_or(-1), 0);
    EXPECT_EQ(ledger_rows(), 2) << "the first installation kept its own";
}

TEST_F(SyncRoutesTest, PushStoppedAfterTheLedgerHealsOnTheRetry) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto argv = push_helper("request.push.crash", "push-crash");

    // Killed (SIGABRT) once the ledger committed, before any domain step.
    auto killed = talix::test::run_to_failpoint(argv, "continuity.sync_push_appended", failpoint::Action::abort);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(ledger_rows(), 3) << "the ledger committed before the kill";
    crypto::OsContinuityKeyStore keys;
    auto stored = ledger::load_terminal_continuity_idempotency(db(), keys, "device.phone.one", "push-crash");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(stored->has_value()) << "the killed push kept its receipt";
    auto first_receipt = json::parse_strict((*stored)->receipt_json);
    ASSERT_TRUE(first_receipt && first_receipt->is_object()) << (*stored)->receipt_json;

    // The phone retries the same request: the receipt the append stored,
    // with the domain steps run again for its events.
    const json::Value reply = pushed_by(argv);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(reply["status"], 202);
    EXPECT_EQ(reply["value"]["status"], "accepted");
    EXPECT_EQ(reply["value"]["acceptedEventIds"].size(), 3u);
    // The receipt is the one the killed push stored, wrapped.
    for (const auto& [name, value] : first_receipt->items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reply["value"][name], value);
    }
    const json::Value second_reply = pushed_by(argv);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(second_reply["value"], reply["value"]);
    EXPECT_EQ(ledger_rows(), 3);
    EXPECT_EQ(peer_error(), "|");
}

// Killed (SIGABRT, nothing of the process runs after) with the push's events
// written inside its commit, not committed yet: the ledger holds nothing of
// it and opens whole; the phone's retry stores the push, and the same push
// again is answered from its receipt, stored once.
TEST_F(SyncRoutesTest, PushKilledBeforeItsCommitLeavesNothingAndItsRetryIsStoredOnce) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto argv = push_helper("request.push.killed", "push-killed");

    auto killed = talix::test::run_to_failpoint(argv, "continuity.sync_push_before_commit", failpoint::Action::abort);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'push'"), 0);
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");

    const json::Value reply = pushed_by(argv);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(reply["status"], 202);
    EXPECT_EQ(reply["value"]["status"], "accepted");
    EXPECT_EQ(reply["value"]["acceptedEventIds"].size(), 3u);
    EXPECT_EQ(ledger_rows(), 3);

    const json::Value second_reply = pushed_by(argv);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(second_reply["value"], reply["value"]);
    EXPECT_EQ(ledger_rows(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'push'"), 1);
}

// The append writes the push's events straight into the request's commit:
// killed (SIGABRT) inside it, with the events and the receipt written and
// nothing committed, the ledger holds nothing of the push and opens whole;
// the retry stores it, and the same push again is answered from its
// receipt, stored once.
class SyncRoutesKilledInsideTheAppend : public SyncRoutesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SyncRoutesKilledInsideTheAppend, LeavesNothingAndTheRetryIsStoredOnce) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto argv = push_helper("request.push.inside", "push-inside");

    auto killed = talix::test::run_to_failpoint(argv, GetParam(), failpoint::Action::abort);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'push'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_id = 'request.push.inside'"), 0)
        << "the replay row shares the request's commit";
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");

    const json::Value reply = pushed_by(argv);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(reply["status"], 202);
    EXPECT_EQ(reply["value"]["acceptedEventIds"].size(), 3u);
    const json::Value again = pushed_by(argv);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(again["value"], reply["value"]);
    EXPECT_EQ(ledger_rows(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'push'"), 1);
}

INSTANTIATE_TEST_SUITE_P(AppendSteps, SyncRoutesKilledInsideTheAppend,
                         ::testing::Values("continuity.push_receipt_stored", "continuity.push_before_commit"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(std::string("continuity.").size());
                         });

// A push whose second event names no event of its stream as the one before
// it: the append has stored the first when it meets the second, and rolls
// the request's commit back whole. The phone gets the ledger's sentence,
// nothing of the push is kept, and the request's replay row is recorded
// still; the stream goes on from where it stood.
TEST_F(SyncRoutesTest, APushRefusedMidwayKeepsNothingOfItButItsReplayRow) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(phone({"push", "request.push.first", "push-first", "1", "3"})["status"], 202);
    ASSERT_EQ(ledger_rows(), 3);

    const auto refused = phone({"push-unchained", "request.push.unchained", "push-unchained", "4"});
    EXPECT_EQ(refused["status"], 422) << refused.dump();
    EXPECT_EQ(code_of(refused), "invalid_sync_push");
    EXPECT_NE(refused.dump().find("Continuity previousEventHash does not match the prior event in its stream"),
              std::string::npos)
        << refused.dump();
    EXPECT_EQ(ledger_rows(), 3) << "the fourth event was written and rolled back with the push";
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'push'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_session_requests WHERE request_id = 'request.push.unchained'"), 1);
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");

    const auto next = phone({"push", "request.push.next", "push-next", "4", "2"});
    ASSERT_EQ(next["status"], 202) << next.dump();
    EXPECT_EQ(next["reply"]["acceptedEventIds"].size(), 2u);
    EXPECT_EQ(ledger_rows(), 5);
}

// Regression: a push that met the user's reset of its stream under way was
// answered 422 invalid_sync_push with no Retry-After, which the phone reads
// as a malformed push and stops sending. It is told to come back later
// (503 with Retry-After, the listener's form for a wait), and its push after
// the reset is stored once.
TEST_F(SyncRoutesTest, APushDuringAStreamResetIsToldToComeBackAndIsStoredOnceAfter) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(phone({"push", "request.push.before", "push-before", "1", "3"})["status"], 202);
    const std::string stream = text("SELECT DISTINCT stream_id FROM ondova_continuity_ledger");
    ASSERT_FALSE(stream.empty());

    // The user's reset, one row a step, stopped after its first step: it
    // stays under way as a stop between two steps leaves it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const std::string helper = talix::test::in_build_tree(TALIX_LEDGER_CRASH_HELPER);
    const std::string database = (m_dir->path() / "system" / "talix.db").string();
    ASSERT_TRUE(talix::test::run_to_failpoint({helper, database, "reset", stream, now_rfc3339(), "1"},
                                              "continuity.stream_reset_step", failpoint::Action::exit));
    ASSERT_EQ(text("SELECT status FROM ondova_continuity_receipts WHERE kind = 'baseline_reset'"), "running");
    ASSERT_EQ(ledger_rows(), 2) << "one row archived, two left";

    for (const char* request : {"request.push.during.1", "request.push.during.2"}) {
        SCOPED_TRACE(request);
        const auto refused = phone({"push", request, "push-during", "4", "2"});
        EXPECT_EQ(refused["status"], 503) << refused.dump();
        EXPECT_EQ(code_of(refused), "continuity_stream_reset_running");
        EXPECT_EQ(refused["reply"]["retryAfterSeconds"], 5) << refused.dump();
        EXPECT_EQ(refused.value("retryAfter", std::string()), "5") << refused.dump();
        EXPECT_EQ(ledger_rows(), 2) << "nothing of the push is stored";
    }

    // The reset ends (as the next start finishes it); the phone's next push,
    // the stream's new first events, is stored once, and its repeat is
    // answered from that receipt.
    const auto finished = talix::test::run_command({helper, database, "finish", "1"}, std::chrono::seconds(60), env);
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_EQ(finished->exit_code, 0) << finished->output;
    ASSERT_EQ(text("SELECT status FROM ondova_continuity_receipts WHERE kind = 'baseline_reset'"), "completed");
    ASSERT_EQ(ledger_rows(), 0);
    const auto after = phone({"push", "request.push.after", "push-during", "1", "2"});
    ASSERT_EQ(after["status"], 202) << after.dump();
    EXPECT_EQ(after["reply"]["acceptedEventIds"].size(), 2u) << after.dump();
    const auto repeated = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(repeated["status"], 202) << repeated.dump();
    EXPECT_EQ(repeated["reply"]["receiptId"], after["reply"]["receiptId"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = '" + stream + "'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive"), 3);
}

// The Background trigger, as the start-up thread runs it every 30 seconds,
// with the production doorbell ringing the account-service stand-in: nothing
// rings before a phone is paired or while nothing is pending; a voice
// preference saved on the desktop rings until the paired phone's exchange
// has acknowledged it, and then the rings stop.
TEST_F(SyncRoutesTest, BackgroundSyncRingsUntilThePhoneAcknowledgesAndThenStops) {
    auto standin = talix::test::AccountServiceStandin::start("ada@example.com", "correct horse battery", 42);
    ASSERT_TRUE(standin) << standin.error();
    const auto issued = (*standin)->issue_session(42);
    ASSERT_TRUE(accounts::session::store_account_session(accounts::session::AccountSessionSecret{
        42, SecretString(issued.access_token), SecretString(issued.refresh_token), "Bearer", "2030-01-01T00:00:00Z",
        "2030-02-01T00:00:00Z"}));
    accounts::service::ServiceSettings service;
    service.base_url = (*standin)->base_url();
    service.ca_file = (*standin)->ca_file();
    auto doorbell = outbound::make_production_doorbell(
        m_identity.device_id, outbound::DoorbellClientSettings{service.base_url, service.ca_file}, service);
    ASSERT_TRUE(doorbell) << doorbell.error();
    outbound::PeerSyncSteps steps = outbound::production_peer_sync_steps();
    steps.doorbell = [bell = *doorbell] { return bell; };
    const auto background = [&] {
        auto rang = outbound::run_peer_sync(outbound::PeerSyncTrigger::Background, std::nullopt, steps);
        EXPECT_TRUE(rang) << rang.error();
        return rang && *rang;
    };
    const auto rings = [&] { return (*standin)->doorbell_requests().size(); };

    EXPECT_FALSE(background()) << "no phone is paired";
    pair();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(background()) << "the phone has nothing to take";
    EXPECT_EQ(rings(), 0u);

    const profile_preferences::AgentVoicePreferences voice{"Nova", "", "", "Managed", "System", std::nullopt, {}};
    auto saved = profile_preferences::save_local_preferences(db(), "account.42", m_identity.device_id, "velmarr",
                                                             voice, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(background());
    ASSERT_EQ(rings(), 1u);
    EXPECT_NE((*standin)->doorbell_requests()[0].body.find("\"reason\":\"state_changed\""), std::string::npos);

    // The phone's exchange brings the record over; until its next exchange
    // acknowledges it, the phone is still owed it.
    const auto learned = phone({"preferences-sync", "request.prefs.learn"});
    ASSERT_EQ(learned["status"], 200) << learned.dump();
    ASSERT_EQ(learned["reply"]["records"].size(), 1u) << learned.dump();
    EXPECT_EQ(learned["reply"]["records"][0]["recordId"], saved->record_id);
    EXPECT_TRUE(background());
    EXPECT_EQ(rings(), 2u);

    const auto acknowledged = phone({"preferences-sync", "request.prefs.ack"});
    ASSERT_EQ(acknowledged["status"], 200) << acknowledged.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_profile_preference_peer_receipts"), 1);
    EXPECT_FALSE(background());
    EXPECT_FALSE(background());
    EXPECT_EQ(rings(), 2u) << "nothing is pending, so nothing rings";
}

// Projects both ways through the routes: the phone's pushed projects land in
// the registry, a replayed push applies nothing twice, and the served pull
// publishes this installation's project once, signed and chained as the
// phone checks it, without the phone's own projects.
TEST_F(SyncRoutesTest, ProjectsTravelBothWaysWithoutEchoOrRepeat) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(db().execute(
        "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, origin_device_id, "
        "source_device_id, tombstone, updated_at) VALUES ('project.desk', '  Desk  ', 'code', 'Ship it', "
        "'active', 'account.42', 3, ?1, ?1, 0, '2026-03-01T09:00:00Z')",
        m_identity.device_id));

    const auto pushed = phone({"push", "request.push.p", "push-p", "1", "2", "project"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    EXPECT_EQ(pushed["reply"]["acceptedEventIds"].size(), 2u);
    const std::string phone_rows =
        "SELECT COUNT(*) FROM projects WHERE id LIKE 'project.phone.%' AND revision = 1 AND "
        "source_device_id = 'device.phone.one' AND owner_account_ref = 'account.42'";
    EXPECT_EQ(count(phone_rows), 2);
    const std::int64_t ledger_after_push = ledger_rows();

    const auto replayed = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(replayed["status"], 202) << replayed.dump();
    EXPECT_EQ(replayed["reply"]["receiptId"], pushed["reply"]["receiptId"]);
    EXPECT_EQ(count(phone_rows), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 3);
    EXPECT_EQ(ledger_rows(), ledger_after_push);

    const std::string stream = "stream.projects.account.42." + m_identity.device_id;
    for (const char* pass : {"first pull", "second pull"}) {
        SCOPED_TRACE(pass);
        const std::uint64_t reads_before = keyring_reads();
        const auto pulled = phone({"pull-stream", stream, "2", m_identity.public_key.value});
        // Regression: every served pull read the signing key three times
        // (and the data key afresh) for projects all published already.
        if (std::string_view(pass) == "second pull")
            EXPECT_EQ(keyring_reads(), reads_before) << "a pull with nothing new read the keyring";
        ASSERT_EQ(pulled["status"], 200) << pulled.dump();
        EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
        EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
        ASSERT_EQ(pulled["events"].size(), 1u) << pulled.dump();
        const auto& event = pulled["events"][0];
        EXPECT_EQ(event["entityId"], "project.desk");
        EXPECT_EQ(event["origin"]["deviceId"], m_identity.device_id);
        EXPECT_EQ(event["payload"]["eventType"], "project.upserted");
        EXPECT_EQ(event["payload"]["data"],
                  (json::Value{{"itemId", "project.desk"}, {"projectId", "project.desk"}, {"title", "Desk"},
                               {"status", "active"}, {"ownerAgentId", "ruvek"}, {"summary", "Ship it"}}));
        EXPECT_EQ(event["revision"], 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = '" + stream + "'"), 1);
    }
    // A project changed and one added between two pulls, on a connection
    // of their own as the window writes them, are on the very next pull.
    ASSERT_TRUE(db().execute("UPDATE projects SET name = 'Desk two', revision = 4, updated_at = "
                             "'2026-03-01T10:00:00Z' WHERE id = 'project.desk'"));
    ASSERT_TRUE(db().execute(
        "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, origin_device_id, "
        "source_device_id, tombstone, updated_at) VALUES ('project.shelf', 'Shelf', 'code', 'Sort it', "
        "'active', 'account.42', 1, ?1, ?1, 0, '2026-03-01T10:30:00Z')",
        m_identity.device_id));
    {
        const auto pulled = phone({"pull-stream", stream, "10", m_identity.public_key.value});
        ASSERT_EQ(pulled["status"], 200) << pulled.dump();
        EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
        EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
        ASSERT_EQ(pulled["events"].size(), 3u) << pulled.dump();
        std::multiset<std::string> published;
        for (const auto& event : pulled["events"])
            published.insert(event["entityId"].get<std::string>() + "@" + std::to_string(event["revision"].get<int>()));
        EXPECT_EQ(published, (std::multiset<std::string>{"project.desk@3", "project.desk@4", "project.shelf@1"}));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_id LIKE 'project.phone.%' AND "
                    "source_device_id <> 'device.phone.one'"),
              0);
}

// Agents both ways through the routes with the production Ruvek state
// installed as start-up installs it: the served pull publishes the persona
// first and the desktop's profile, signed and chained as the phone checks
// it; the phone's rename of the persona reaches the Ruvek store and comes
// back once as a customisation; the phone's own agent is imported and never
// published back; a replayed push applies nothing twice; and a deletion of
// the persona is refused under the agents import code.
TEST_F(SyncRoutesTest, AgentsTravelBothWaysAndThePersonaRenameComesBackOnce) {
    auto ruvek = ruvek::integration::RuvekCommandState::production(m_dir->path(), nullptr);
    ASSERT_TRUE(ruvek) << ruvek.error();
    ASSERT_TRUE(agents_bridge::install_ruvek_continuity_state(*ruvek));
    auto persona = [&] {
        auto read = (*ruvek)->with_active_store(
            [](ruvek::store::RuvekStore& store, const accounts::authority::ActiveAccountAuthority&) {
                return store.identity();
            });
        EXPECT_TRUE(read) << read.error();
        return read ? *read : ruvek::types::RuvekIdentity{};
    };
    EXPECT_EQ(persona().display_name, "Ruvek");
    ASSERT_TRUE(db().exec("DELETE FROM agents"));
    ASSERT_TRUE(db().exec(
        "INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) "
        "VALUES ('scout', ' Scout ', 'Claude Code', 'native', 'low', 'active', '2026-03-01T09:00:00Z')"));
    pair();
    ASSERT_FALSE(HasFatalFailure());

    const std::string stream = "stream.agents.account.42." + m_identity.device_id;
    auto pull = [&](std::size_t expected) {
        const auto pulled = phone({"pull-stream", stream, "2", m_identity.public_key.value});
        EXPECT_EQ(pulled["status"], 200) << pulled.dump();
        EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
        EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
        EXPECT_EQ(pulled["events"].size(), expected) << pulled.dump();
        return pulled["events"];
    };
    const auto first = pull(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["entityId"], "agent.ruvek");
    EXPECT_EQ(first[0]["payload"]["eventType"], "agent.upserted");
    EXPECT_EQ(first[0]["payload"]["data"]["displayName"], "Ruvek");
    EXPECT_EQ(first[0]["payload"]["data"]["runtimeId"], "runtime.talix-native");
    EXPECT_EQ(first[1]["payload"]["data"],
              (json::Value{{"agentId", "scout"}, {"displayName", "Scout"}, {"runtimeId", "runtime.claude-code"},
                           {"relationship", "assistant"}}));
    EXPECT_EQ(first[1]["origin"]["deviceId"], m_identity.device_id);

    const auto renamed = phone({"push", "request.push.persona", "push-persona", "1", "1", "persona:Juniper:2"});
    ASSERT_EQ(renamed["status"], 202) << renamed.dump();
    EXPECT_EQ(persona().display_name, "Juniper");
    const auto helper = phone({"push", "request.push.helper", "push-helper", "2", "1", "agent:helper:Helper"});
    ASSERT_EQ(helper["status"], 202) << helper.dump();
    const std::string helper_row =
        "SELECT COUNT(*) FROM ondova_imported_agents WHERE owner_account_ref = 'account.42' AND id = 'helper' AND "
        "name = 'Helper' AND role = 'external' AND source_device_id = 'device.phone.one' AND "
        "profile_json = '{\"capabilities\":[\"chat\"],\"displayName\":\"Helper\",\"relationship\":\"external\"}'";
    EXPECT_EQ(count(helper_row), 1);
    const auto replayed = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(replayed["status"], 202) << replayed.dump();
    EXPECT_EQ(replayed["reply"]["receiptId"], helper["reply"]["receiptId"]);
    EXPECT_EQ(count(helper_row), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_imported_agents"), 1);

    // The rename is newer than the phone's event: published once, past the
    // phone's revision; the phone's own agent is not published back.
    for (const char* pass : {"first pull after the rename", "second pull"}) {
        SCOPED_TRACE(pass);
        // The persona's own fields are opened through the Ruvek store's
        // cipher on every pass; the bridge itself reads no signing key when
        // nothing is new.
        const std::uint64_t reads_before = identity::OsOndovaSigningKeyStore::read_count();
        const auto after = pull(3);
        if (std::string_view(pass) == "second pull")
            EXPECT_EQ(identity::OsOndovaSigningKeyStore::read_count(), reads_before)
                << "a pull with nothing new read the signing key";
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[2]["entityId"], "agent.ruvek");
        EXPECT_EQ(after[2]["payload"]["eventType"], "agent.customized");
        EXPECT_EQ(after[2]["payload"]["data"]["displayName"], "Juniper");
        EXPECT_EQ(after[2]["revision"], 3);
    }

    const auto deleted = phone({"push", "request.push.delete", "push-delete", "3", "1", "persona-deleted:4"});
    EXPECT_NE(deleted["status"], 202) << deleted.dump();
    EXPECT_EQ(code_of(deleted), "agent_continuity_import") << deleted.dump();
    EXPECT_NE(deleted.dump().find("canonical Ruvek identity cannot be tombstoned"), std::string::npos)
        << deleted.dump();
    EXPECT_EQ(persona().display_name, "Juniper");
}

// Memories both ways through the routes with the memory state installed as
// start-up installs it: the phone's pushed memories are imported once, a
// replayed push imports nothing again, and the served pull publishes this
// installation's memories once, signed by the memory state and chained as
// the phone checks them, without the phone's own.
TEST_F(SyncRoutesTest, MemoriesTravelBothWaysWithoutEchoOrRepeat) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto state = install_memory([](std::string_view) -> Result<void> { return {}; });
    ASSERT_TRUE(state);
    std::vector<std::string> desk_ids;
    for (const char* title : {"Prefers tea", "Walks at noon"}) {
        memory::types::MemoryRecordMutation mutation;
        mutation.title = title;
        mutation.markdown = "Written on the desktop";
        mutation.field_classification = memory::types::MemoryFieldClassification::standard;
        mutation.confidence = 1.0;
        mutation.tags = {"desk"};
        auto written = memory::commands::write_memory_record(*state, mutation);
        ASSERT_TRUE(written) << written.error();
        desk_ids.push_back(written->record.memory_id);
    }
    auto phone_records = [&] {
        auto records = memory::commands::read_memory_records(*state, true);
        EXPECT_TRUE(records) << records.error();
        std::vector<memory::types::MemoryRecord> out;
        for (auto& record : records ? *records : std::vector<memory::types::MemoryRecord>())
            if (record.memory_id.starts_with("memory.phone.")) out.push_back(std::move(record));
        return out;
    };
    auto memory_events = [&] {
        auto events = memory::commands::read_memory_continuity_events(*state);
        EXPECT_TRUE(events) << events.error();
        return events ? events->size() : 0u;
    };

    // Regression: a memory whose clock names another node was appended and
    // then refused by the memory gate on every replay, holding back its
    // stream. It is refused before the append with the gate's sentence, and
    // the corrected memory goes in at the same place.
    const auto wrong_node = phone({"push", "request.push.n", "push-n", "1", "1", "memory-badnode"});
    ASSERT_EQ(wrong_node["status"], 400) << wrong_node.dump();
    EXPECT_EQ(code_of(wrong_node), "memory_continuity_import");
    EXPECT_TRUE(wrong_node["reply"]["error"].get<std::string>().starts_with(
        "memory_continuity_import: HLC nodeId must match record originDeviceId (event event.device.phone.one."))
        << wrong_node.dump();
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_TRUE(phone_records().empty());

    const auto pushed = phone({"push", "request.push.m", "push-m", "1", "2", "memory"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();
    EXPECT_EQ(pushed["reply"]["acceptedEventIds"].size(), 2u);
    auto imported = phone_records();
    ASSERT_EQ(imported.size(), 2u);
    for (const auto& record : imported) {
        SCOPED_TRACE(record.memory_id);
        EXPECT_EQ(record.revision, 1);
        EXPECT_EQ(record.origin_device_id, "device.phone.one");
        EXPECT_EQ(record.provenance.origin_agent_id, "ruvek");
        EXPECT_EQ(record.tags, (std::vector<std::string>{"phone", "ruvek"}));
        EXPECT_EQ(record.confidence, 0.75);
    }
    const std::size_t events_after_push = memory_events();
    EXPECT_EQ(events_after_push, 4u);

    const auto replayed = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(replayed["status"], 202) << replayed.dump();
    EXPECT_EQ(replayed["reply"]["receiptId"], pushed["reply"]["receiptId"]);
    EXPECT_EQ(phone_records(), imported);
    EXPECT_EQ(memory_events(), events_after_push) << "a replayed push applies nothing twice";

    const std::string stream = "stream.memory.account.42." + m_identity.device_id;
    for (const char* pass : {"first pull", "second pull"}) {
        SCOPED_TRACE(pass);
        const std::uint64_t reads_before = keyring_reads();
        const auto pulled = phone({"pull-stream", stream, "1", m_identity.public_key.value});
        if (std::string_view(pass) == "second pull")
            EXPECT_EQ(keyring_reads(), reads_before) << "a pull with nothing new read the keyring";
        ASSERT_EQ(pulled["status"], 200) << pulled.dump();
        EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
        EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
        ASSERT_EQ(pulled["events"].size(), 2u) << pulled.dump();
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& event = pulled["events"][i];
            EXPECT_EQ(event["entityId"], desk_ids[i]);
            EXPECT_EQ(event["streamSequence"], i + 1);
            EXPECT_EQ(event["origin"]["deviceId"], m_identity.device_id);
            EXPECT_EQ(event["payload"]["domain"], "memory");
            EXPECT_EQ(event["payload"]["eventType"], "memory.upserted");
            EXPECT_EQ(event["payload"]["data"]["memoryId"], desk_ids[i]);
            EXPECT_EQ(event["signature"]["keyId"], m_identity.public_key.key_id);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id = '" + stream + "'"), 2);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_id LIKE 'memory.phone.%' AND "
                    "source_device_id <> 'device.phone.one'"),
              0);
}

// Regression: a memory push that met an expired account session while its
// renewal was under way got 400 memory_continuity_import, which the phone
// reads as a malformed push. While the renewal runs (it cannot send its
// request before the route lets the account lock go) the phone is told to
// come back (503 with Retry-After); its retry after the renewal imports the
// memories once.
TEST_F(SyncRoutesTest, AMemoryPushDuringASessionRenewalIsToldToComeBack) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    auto standin = talix::test::AccountServiceStandin::start("ada@example.com", "correct horse battery", 42);
    ASSERT_TRUE(standin) << standin.error();
    m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_URL_VARIABLE), (*standin)->base_url());
    m_env.set(std::string(accounts::service::ACCOUNT_SERVICE_CA_VARIABLE), (*standin)->ca_file().string());
    const auto issued = (*standin)->issue_session(42);
    ASSERT_TRUE(accounts::session::store_account_session(accounts::session::AccountSessionSecret{
        42, SecretString(issued.access_token), SecretString(issued.refresh_token), "Bearer", "2026-01-01T00:00:00Z",
        "2030-02-01T00:00:00Z"}));
    accounts::install_session_refresher(
        [](std::string_view ref) { (void)accounts::service::refresh_expired_account_session(ref); });
    struct Uninstall {
        ~Uninstall() {
            accounts::service::stop_session_refresh();
            accounts::install_session_refresher({});
        }
    } uninstall;
    const auto state = install_memory(accounts::validate_memory_account_session_during_transition);
    ASSERT_TRUE(state);

    const auto during = phone({"push", "request.push.renewing", "push-renewing", "1", "2", "memory"});
    EXPECT_EQ(during["status"], 503) << during.dump();
    EXPECT_EQ(code_of(during), "account_session_renewing");
    EXPECT_EQ(during.value("retryAfter", std::string()), "5") << during.dump();

    // The renewal lands once the route has let the lock go.
    for (int i = 0; i < 6000 && accounts::service::account_session_renewal_in_flight(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(accounts::service::account_session_renewal_in_flight());
    EXPECT_EQ((*standin)->requests(talix::test::AccountServiceStandin::Route::refresh), 1u);

    const auto retried = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(retried["status"], 202) << retried.dump();
    EXPECT_EQ(retried["reply"]["acceptedEventIds"].size(), 2u);
    auto records = memory::commands::read_memory_records(*state, true);
    ASSERT_TRUE(records) << records.error();
    std::size_t from_phone = 0;
    for (const auto& record : *records) from_phone += record.memory_id.starts_with("memory.phone.");
    EXPECT_EQ(from_phone, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_id LIKE 'memory.phone.%'"), 2);
}

}  // namespace sync_routes_test
}  // namespace talix::ondova::listener
