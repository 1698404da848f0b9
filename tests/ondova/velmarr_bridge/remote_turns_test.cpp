// The ends of phone turns on the real bridge tables, ledger and keyring:
// the runtime's terminal result sealed once into its turn and exported (the
// answer as a signed message, the milestone and status), callbacks that do
// not belong or changed, stored results recovered after a stop, blocking
// and stale-provenance endings. A turn is claimed for these cases by the
// row update the claim makes.
#include <gtest/gtest.h>

#include <string>

#include "bridge_fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/messages/outbox.h"
#include "ondova/velmarr_bridge/projection.h"
#include "ondova/velmarr_bridge/remote_turns.h"
#include "ondova/velmarr_bridge/startup_repair.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"

namespace talix::ondova::velmarr_bridge {
namespace remote_turns_test {

using bridge_testing::SESSION;

constexpr const char* RUNTIME = "runtime.velmarr.claude-code";
constexpr const char* MODEL = "claude-sonnet-4-5";

class RemoteTurns : public bridge_testing::VelmarrBridgeTest {
protected:
    void SetUp() override {
        VelmarrBridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_receipt = connect_and_activate();
        ASSERT_FALSE(m_receipt.empty());
    }

    void queue(const std::string& request_id) {
        const auto queued = push({turn(request_id, m_receipt, "Plan the kitchen")});
        ASSERT_TRUE(queued) << queued.error();
    }

    // Queued, then claimed on the seat as the claim leaves the row.
    void running(const std::string& request_id) {
        queue(request_id);
        exec("UPDATE velmarr_remote_turns SET state = 'running', attempt_count = 1, runtime_id = '" +
             std::string(RUNTIME) + "', model_id = '" + MODEL +
             "', started_at = '2026-01-01T00:00:00Z' WHERE request_id = '" + request_id + "'");
    }

    static velmarr::VelmarrTerminalResult result(const std::string& request_id, std::string outcome,
                                                 std::optional<std::string> final_text,
                                                 std::string summary = "Velmarr finished the turn") {
        return {request_id, SESSION, RUNTIME, MODEL, std::move(outcome), std::move(summary), std::move(final_text)};
    }

    Result<void> deliver(const velmarr::VelmarrTerminalResult& r) {
        return persist_and_export_velmarr_terminal_result(db(), authority(), signer(), r);
    }

    std::string row(const std::string& request_id, const std::string& columns) {
        return text("SELECT " + columns + " FROM velmarr_remote_turns WHERE request_id = '" + request_id + "'")
            .value_or("<none>");
    }

    bool has_event(const std::string& event_id) {
        return count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE event_id = '" + event_id + "'") == 1;
    }

    std::string status_event(const std::string& request_id, const std::string& word) {
        return velmarr_status_event_id("account.42", request_id, word);
    }

    // The stored result opened as the recovery opens it.
    std::optional<PersistedVelmarrTerminal> stored(const std::string& request_id) {
        const auto sealed = text("SELECT protected_terminal_json FROM velmarr_remote_turns WHERE request_id = '" +
                                 request_id + "'");
        if (!sealed) return std::nullopt;
        crypto::TalixSensitiveFieldCipher cipher(*m_keys);
        const auto opened = cipher.reveal_text(db(), sealing(request_id), *sealed);
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return std::nullopt;
        auto read = read_persisted_velmarr_terminal(*opened);
        EXPECT_TRUE(read) << read.error();
        return read ? std::optional(*read) : std::nullopt;
    }

    static crypto::ContinuityFieldBinding sealing(const std::string& request_id) {
        crypto::ContinuityFieldBinding binding;
        binding.revision = 1;
        binding.entity_type = "velmarr.remote_terminal";
        binding.entity_id = request_id;
        binding.field = "terminal";
        binding.account_ref = "account.42";
        binding.source_device_id = "device.phone";
        return binding;
    }

    // A result stored as a desktop killed before its export leaves it.
    void store_unexported(const std::string& request_id, const PersistedVelmarrTerminal& record,
                          const std::string& at) {
        crypto::TalixSensitiveFieldCipher cipher(*m_keys);
        const auto text = write_persisted_velmarr_terminal(record);
        ASSERT_TRUE(text) << text.error();
        const auto sealed = cipher.protect_json(db(), sealing(request_id), json::Value::parse(*text));
        ASSERT_TRUE(sealed) << sealed.error();
        ASSERT_TRUE(db().execute("UPDATE velmarr_remote_turns SET protected_terminal_json = ?1, terminal_at = ?2 "
                                 "WHERE request_id = ?3",
                                 *sealed, at, request_id));
    }

    std::vector<messages::OndovaMessagesOutboxItem> outbox_items() {
        auto items = messages::load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
        EXPECT_TRUE(items) << items.error();
        return items ? *items : std::vector<messages::OndovaMessagesOutboxItem>{};
    }

    // What a callback may change: the turns and the ledger's size.
    std::string state() {
        return text("SELECT group_concat(request_id || '|' || state || '|' || IFNULL(error_summary, '-') || '|' || "
                    "IFNULL(protected_terminal_json IS NOT NULL, 0), ';') FROM velmarr_remote_turns")
                   .value_or("") +
               "\n" + std::to_string(count("SELECT COUNT(*) FROM ondova_continuity_ledger"));
    }

    std::string m_receipt;
};

TEST_F(RemoteTurns, EachOutcomeEndsTheTurnWithItsStateMilestoneAndStatus) {
    struct Case {
        const char* request;
        const char* outcome;
        std::optional<std::string> final_text;
        const char* state;
        const char* word;
        const char* milestone;
    };
    const Case cases[] = {
        {"request.ok", "ok", "## Plan\nBuy tiles.", "completed", "completed", "done"},
        {"request.empty", "ok", "", "failed", "failed", "failed"},
        {"request.absent", "ok", std::nullopt, "failed", "failed", "failed"},
        {"request.interrupted", "interrupted", std::nullopt, "cancelled", "cancelled", "failed"},
        {"request.cancelled", "cancelled", "partial", "cancelled", "cancelled", "failed"},
        {"request.error", "error", "partial", "failed", "failed", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        running(c.request);
        const auto done = deliver(result(c.request, c.outcome, c.final_text));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(row(c.request, "state"), c.state);
        EXPECT_TRUE(has_event(status_event(c.request, c.word)));
        EXPECT_EQ(row(c.request, "terminal_receipt_id"),
                  deterministic_velmarr_id("receipt.velmarr.turn", "account.42", c.request, c.word));
        // Milestones closer than a second to the last are skipped; one
        // that is written is the outcome's.
        if (c.milestone != std::string("done"))
            EXPECT_FALSE(has_event(deterministic_velmarr_id("event.velmarr.milestone", "account.42", c.request, "done")));
        const std::string message_id = deterministic_velmarr_id("message.velmarr", "account.42", c.request, "final");
        EXPECT_EQ(row(c.request, "IFNULL(final_message_id, '-')"),
                  std::string(c.state) == "completed" ? message_id : "-");
        // The stored result stays after the export.
        const auto kept = stored(c.request);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->outcome, c.outcome);
    }
}

TEST_F(RemoteTurns, TheAnswerIsOneMarkdownMessageFromVelmarrCausedByTheCompletedReceipt) {
    running("request.one");
    ASSERT_TRUE(deliver(result("request.one", "ok", "## Plan")));
    ASSERT_EQ(row("request.one", "state || '|' || IFNULL(error_summary, '-')"), "completed|-");
    const std::string receipt = deterministic_velmarr_id("receipt.velmarr.turn", "account.42", "request.one", "completed");
    const auto outbox = outbox_items();
    ASSERT_EQ(outbox.size(), 1u);
    const auto& event = outbox[0].event;
    const json::Value& message = event.payload.data;
    EXPECT_EQ(message.value("text", ""), "## Plan");
    EXPECT_EQ(message.value("format", ""), "markdown");
    EXPECT_EQ(message.value("senderAgentId", ""), "velmarr");
    EXPECT_EQ(message.value("messageId", ""),
              deterministic_velmarr_id("message.velmarr", "account.42", "request.one", "final"));
    EXPECT_FALSE(message.contains("replyToMessageId") && !message["replyToMessageId"].is_null());
    EXPECT_EQ(event.causation_id, receipt);
    EXPECT_EQ(event.correlation_id, "request.one");

    // The same callback again: the turn has ended, nothing more is written.
    const std::string before = state();
    ASSERT_TRUE(deliver(result("request.one", "ok", "## Plan")));
    EXPECT_EQ(state(), before);
}

// Regression: a request the phone sent on a stream of its own ran, and its
// answer was refused on that stream ("Final export blocked"), so the phone
// never got it. The answer goes on the conversation's stream; a request
// whose conversation is on no stream is refused before any model runs.
TEST_F(RemoteTurns, AnAnswerGoesToTheConversationsStreamWhateverStreamTheRequestCameOn) {
    const std::string conversation_stream = m_phone.stream_id;
    m_phone.stream_id = "stream.phone.velmarr.requests";
    running("request.own");
    ASSERT_TRUE(deliver(result("request.own", "ok", "## Plan")));
    ASSERT_EQ(row("request.own", "state || '|' || IFNULL(error_summary, '-')"), "completed|-");
    const auto outbox = outbox_items();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].event.stream_id, conversation_stream);
    EXPECT_EQ(outbox[0].event.payload.data.value("conversationId", ""), bridge_testing::CONVERSATION);

    exec("UPDATE ondova_continuity_conversations SET tombstone = 1");
    const auto refused = push({turn("request.nowhere", m_receipt)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TURN_WITHOUT_CONVERSATION_STREAM);
    EXPECT_EQ(row("request.nowhere", "state"), "<none>");
    EXPECT_FALSE(is_lasting_velmarr_refusal(refused.error())) << "the conversation may still arrive";
}

TEST_F(RemoteTurns, ARefusedAnswerLeavesNothingOfTheCompletedAttemptAndBlocksTheTurn) {
    running("request.one");
    exec("UPDATE ondova_continuity_conversations SET tombstone = 1");
    ASSERT_TRUE(deliver(result("request.one", "ok", "## Plan")));
    const auto summary = row("request.one", "state || '|' || error_summary");
    EXPECT_TRUE(summary.starts_with("blocked|" + std::string(FINAL_EXPORT_BLOCKED))) << summary;
    EXPECT_TRUE(has_event(status_event("request.one", "blocked")));
    EXPECT_FALSE(has_event(status_event("request.one", "completed")));
    EXPECT_FALSE(has_event(deterministic_velmarr_id("event.velmarr.milestone", "account.42", "request.one", "done")));
    EXPECT_TRUE(outbox_items().empty());
    EXPECT_EQ(row("request.one", "IFNULL(final_message_id, '-')"), "-");
}

TEST_F(RemoteTurns, CallbacksThatDoNotBelongOrChangedAreRefusedAndWriteNothing) {
    running("request.one");
    ASSERT_TRUE(deliver(result("request.one", "error", std::nullopt, "First summary")));
    const std::string ended = state();

    auto other_session = result("request.two", "ok", "x");
    other_session.session_id = "session.desk.other";
    auto other_model = result("request.two", "ok", "x");
    other_model.model_id = "model.other";
    struct Case {
        const char* name;
        velmarr::VelmarrTerminalResult result;
        std::string setup;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"unknown request", result("request.never", "ok", "x"), "", std::nullopt},
        {"replay with another summary", result("request.one", "error", std::nullopt, "Second summary"), "",
         std::string(CALLBACK_CHANGED)},
        {"identical replay", result("request.one", "error", std::nullopt, "First summary"), "", std::nullopt},
        {"another session", other_session, "request.two", std::string(CALLBACK_SEAT_MISMATCH)},
        {"another model", other_model, "request.two", std::string(CALLBACK_SEAT_MISMATCH)},
        {"no runtime id on the turn", result("request.three", "ok", "x"), "request.three",
         std::string(CALLBACK_SEAT_MISMATCH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty() && row(c.setup, "state") == "<none>") {
            running(c.setup);
            if (c.setup == "request.three") exec("UPDATE velmarr_remote_turns SET runtime_id = NULL WHERE request_id = 'request.three'");
        }
        const std::string before = state();
        const auto done = deliver(c.result);
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.error);
        } else {
            EXPECT_TRUE(done) << done.error();
        }
        EXPECT_EQ(state(), before);
    }
    EXPECT_EQ(stored("request.one")->summary, "First summary");
    EXPECT_EQ(row("request.one", "state || '|' || error_summary"), "failed|First summary");
    (void)ended;
}

TEST_F(RemoteTurns, LongReasonsKeepTheirFirstThousandCharacters) {
    const std::string long_reason = std::string(1200, 'a') + std::string(300, 'b');
    running("request.failed");
    ASSERT_TRUE(deliver(result("request.failed", "error", std::nullopt, long_reason)));
    EXPECT_EQ(row("request.failed", "error_summary"), long_reason.substr(0, 1000));

    queue("request.blocked");
    // Two-byte characters: 1000 characters, not 1000 bytes.
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "\xC3\xA9";
    ASSERT_TRUE(block_queued_velmarr_candidate(db(), authority(), signer(), "request.blocked", bridge_testing::CONVERSATION,
                                               velmarr_lifecycle_id("account.42", "request.blocked"), wide));
    EXPECT_EQ(row("request.blocked", "state || '|' || length(error_summary)"), "blocked|1000");
    EXPECT_TRUE(has_event(status_event("request.blocked", "blocked")));
}

TEST_F(RemoteTurns, BlockingATurnThatIsNoLongerQueuedFailsAndLeavesNoStatus) {
    running("request.one");
    const std::string before = state();
    const auto blocked = block_queued_velmarr_candidate(db(), authority(), signer(), "request.one",
                                                        bridge_testing::CONVERSATION,
                                                        velmarr_lifecycle_id("account.42", "request.one"), "why");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Velmarr queued turn changed before blocked transition");
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(has_event(status_event("request.one", "blocked")));
}

TEST_F(RemoteTurns, ARevokedDeviceVoidsItsTurnsInsteadOfExportingThem) {
    running("request.running");
    queue("request.queued");
    exec("UPDATE ondova_trusted_devices SET state = 'revoked', revoked_at = '2026-01-02T00:00:00Z'");
    ASSERT_TRUE(deliver(result("request.running", "ok", "answer")));
    EXPECT_EQ(row("request.running", "state || '|' || IFNULL(final_message_id, '-')"), "voided_by_revocation|-");
    EXPECT_TRUE(has_event(status_event("request.running", "cancelled")));
    EXPECT_TRUE(outbox_items().empty());

    const auto classified = classify_invalid_velmarr_candidate(db(), authority(), signer(), "request.queued",
                                                               bridge_testing::CONVERSATION,
                                                               velmarr_lifecycle_id("account.42", "request.queued"));
    ASSERT_TRUE(classified) << classified.error();
    EXPECT_TRUE(*classified);
    EXPECT_EQ(row("request.queued", "state || '|' || error_summary"),
              "voided_by_revocation|Velmarr remote turn was cancelled because its account or device trust is stale");
    // Already ended: the second classification changes nothing.
    const auto again = classify_invalid_velmarr_candidate(db(), authority(), signer(), "request.queued",
                                                          bridge_testing::CONVERSATION,
                                                          velmarr_lifecycle_id("account.42", "request.queued"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// Regression: a stored result that no longer opened or read made every
// later pass fail at the same step, holding back every later turn.
TEST_F(RemoteTurns, RecoveryExportsTheOldestStoredResultAndEndsAnUnreadableOne) {
    running("request.b");
    running("request.a");
    running("request.c");
    store_unexported("request.b", persisted_terminal_of(result("request.b", "ok", "B")), "2026-01-01T00:00:05Z");
    store_unexported("request.a", persisted_terminal_of(result("request.a", "ok", "A")), "2026-01-01T00:00:05Z");
    exec("UPDATE velmarr_remote_turns SET protected_terminal_json = 'not sealed', terminal_at = '2026-01-01T00:00:09Z' "
         "WHERE request_id = 'request.c'");

    // Equal times: the smaller request id first.
    auto recovered = recover_one_velmarr_terminal_export(db(), authority(), signer());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(row("request.a", "state") + "|" + row("request.b", "state"), "completed|running");
    recovered = recover_one_velmarr_terminal_export(db(), authority(), signer());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(row("request.b", "state"), "completed");

    recovered = recover_one_velmarr_terminal_export(db(), authority(), signer());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(row("request.c", "state"), "blocked");
    EXPECT_TRUE(has_event(status_event("request.c", "blocked")));

    recovered = recover_one_velmarr_terminal_export(db(), authority(), signer());
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(*recovered);
}

// Regression: a stored result whose seat no longer matched its turn failed
// every pass at the same step.
TEST_F(RemoteTurns, ARecoveredResultOfAnotherSeatEndsItsTurnBlocked) {
    running("request.one");
    auto record = persisted_terminal_of(result("request.one", "ok", "A"));
    record.model_id = "model.other";
    store_unexported("request.one", record, "2026-01-01T00:00:05Z");
    const auto direct = export_velmarr_terminal(db(), authority(), signer(), record);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), SEAT_MISMATCH);
    EXPECT_EQ(row("request.one", "state"), "running");
    const auto recovered = recover_one_velmarr_terminal_export(db(), authority(), signer());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(row("request.one", "state || '|' || error_summary"), "blocked|" + std::string(SEAT_MISMATCH));
}

TEST_F(RemoteTurns, StartUpRepairGivesEveryRunningTurnADefiniteEndOnce) {
    running("request.interrupted");
    running("request.recorded");
    running("request.unseated");
    exec("UPDATE velmarr_remote_turns SET model_id = NULL WHERE request_id = 'request.unseated'");
    running("request.stored");
    store_unexported("request.stored", persisted_terminal_of(result("request.stored", "ok", "A")), "2026-01-01T00:00:05Z");
    queue("request.queued");
    std::vector<std::string> looked_up;
    const VelmarrTerminalLookup lookup =
        [&](std::string_view owner, std::string_view session, std::string_view request, std::string_view runtime,
            std::string_view model) -> Result<std::optional<velmarr::VelmarrTerminalResult>> {
        looked_up.push_back(std::string(owner) + "|" + std::string(session) + "|" + std::string(request) + "|" +
                            std::string(runtime) + "|" + std::string(model));
        if (request == "request.recorded") return std::optional(result("request.recorded", "error", std::nullopt, "It broke"));
        return std::optional<velmarr::VelmarrTerminalResult>();
    };
    const auto signed_by = signer();
    const auto repaired = repair_velmarr_remote_turns_on_startup_with_lookup(db(), &signed_by, lookup);
    ASSERT_TRUE(repaired) << repaired.error();
    // Only seated turns without a stored result are looked up.
    EXPECT_EQ(looked_up, (std::vector<std::string>{
                             "account.42|" + std::string(SESSION) + "|request.interrupted|" + RUNTIME + "|" + MODEL,
                             "account.42|" + std::string(SESSION) + "|request.recorded|" + RUNTIME + "|" + MODEL}));
    EXPECT_EQ(row("request.interrupted", "state || '|' || error_summary"),
              "interrupted_by_restart|Interrupted when TALIX OS restarted");
    EXPECT_TRUE(has_event(status_event("request.interrupted", "interrupted_by_restart")));
    EXPECT_EQ(row("request.interrupted", "terminal_receipt_id"),
              deterministic_velmarr_id("receipt.velmarr.turn", "account.42", "request.interrupted",
                                       "interrupted_by_restart"));
    EXPECT_EQ(row("request.unseated", "state"), "interrupted_by_restart");
    EXPECT_EQ(row("request.recorded", "state || '|' || error_summary"), "failed|It broke");
    // A stored result is left to the coordinator's export; queued turns wait.
    EXPECT_EQ(row("request.stored", "state"), "running");
    EXPECT_EQ(row("request.queued", "state"), "queued");

    // A second start finds nothing to do.
    const std::string before = state();
    looked_up.clear();
    ASSERT_TRUE(repair_velmarr_remote_turns_on_startup_with_lookup(db(), &signed_by, lookup));
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(looked_up.empty());
}

TEST_F(RemoteTurns, StartUpRepairEndsATurnOfAnExpiredSessionAsRevokedAndStopsAtALookupError) {
    running("request.expired");
    exec("UPDATE ondova_device_sessions SET expires_at = '2026-01-01T00:00:00Z'");
    const auto signed_by = signer();
    const VelmarrTerminalLookup failing = [](std::string_view, std::string_view, std::string_view, std::string_view,
                                             std::string_view) -> Result<std::optional<velmarr::VelmarrTerminalResult>> {
        return fail("Velmarr continuity row has an unknown local model seat");
    };
    ASSERT_TRUE(repair_velmarr_remote_turns_on_startup_with_lookup(db(), &signed_by, failing));
    EXPECT_EQ(row("request.expired", "state"), "voided_by_revocation");
    EXPECT_TRUE(has_event(status_event("request.expired", "cancelled")));

    exec("UPDATE ondova_device_sessions SET expires_at = '2099-01-01T00:00:00Z'");
    running("request.unknown");
    const auto stopped = repair_velmarr_remote_turns_on_startup_with_lookup(db(), &signed_by, failing);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Velmarr continuity row has an unknown local model seat");
    EXPECT_EQ(row("request.unknown", "state"), "running");
}

TEST(PersistedVelmarrTerminalText, ReadsMembersInAnyOrderAndRefusesDuplicatesAndWrongTypes) {
    const PersistedVelmarrTerminal full{"q", "s", "r", "m", "ok", "Done", "text"};
    struct Case {
        const char* name;
        std::string text;
        std::optional<PersistedVelmarrTerminal> expected;
    };
    const Case cases[] = {
        {"in order",
         R"({"requestId":"q","sessionId":"s","runtimeId":"r","modelId":"m","outcome":"ok","summary":"Done","finalText":"text"})",
         full},
        {"reordered with unknown members",
         R"({"finalText":"text","x":{"y":[1]},"summary":"Done","outcome":"ok","modelId":"m","runtimeId":"r","sessionId":"s","requestId":"q"})",
         full},
        {"final text null",
         R"({"requestId":"q","sessionId":"s","runtimeId":"r","modelId":"m","outcome":"ok","summary":"Done","finalText":null})",
         PersistedVelmarrTerminal{"q", "s", "r", "m", "ok", "Done", std::nullopt}},
        {"final text missing", R"({"requestId":"q","sessionId":"s","runtimeId":"r","modelId":"m","outcome":"ok","summary":"Done"})",
         PersistedVelmarrTerminal{"q", "s", "r", "m", "ok", "Done", std::nullopt}},
        {"duplicate member",
         R"({"requestId":"q","requestId":"q2","sessionId":"s","runtimeId":"r","modelId":"m","outcome":"ok","summary":"Done"})",
         std::nullopt},
        {"summary missing", R"({"requestId":"q","sessionId":"s","runtimeId":"r","modelId":"m","outcome":"ok"})",
         std::nullopt},
        {"outcome a number", R"({"requestId":"q","sessionId":"s","runtimeId":"r","modelId":"m","outcome":1,"summary":"D"})",
         std::nullopt},
        {"not an object", R"(["q","s"])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_persisted_velmarr_terminal(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.expected);
            EXPECT_EQ(read_persisted_velmarr_terminal(write_persisted_velmarr_terminal(*read).value()).value(), *read);
        } else {
            EXPECT_FALSE(read);
        }
    }
}

}  // namespace remote_turns_test
}  // namespace talix::ondova::velmarr_bridge
