#include "scheduler/execution.h"

#include <variant>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "dispatcher/state_registry.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/messages/queue.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "scheduler/runs.h"
#include "scheduler/storage.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::scheduler::execution {

namespace {

using ruvek::integration::RuvekCommandState;
using ::talix::storage::Connection;

constexpr std::string_view NOT_EXECUTABLE = "The schedule run is no longer executable.";
constexpr std::string_view DISABLED_OR_DELETED = "The schedule was disabled or deleted before execution.";
constexpr std::string_view CAPABILITY_NOT_EXECUTABLE = "This schedule capability is not executable.";

std::mutex& pending_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<PendingEnding>& pending_list() {
    static std::vector<PendingEnding> list;
    return list;
}

struct PreparedTurn {
    ruvek::store::RuvekStore store;
    ruvek::types::RuvekTurnPreparation preparation;
};

Result<ruvek::types::RuvekTurnInput> ruvek_turn_input(const types::StoredSchedule& schedule,
                                                      const types::ScheduleRunRecord& run) {
    if (!schedule.conversation_id || unicode::is_blank(*schedule.conversation_id))
        return fail("Schedule conversation is unavailable.");
    if (!schedule.prompt || unicode::is_blank(*schedule.prompt)) return fail("Schedule prompt is unavailable.");
    ruvek::types::RuvekTurnInput input;
    input.content = *schedule.prompt;
    input.conversation_id = schedule.conversation_id;
    input.request_id = run.request_id;
    input.allow_memory_read = true;
    return input;
}

Result<PreparedTurn> prepare_run_under_authority(SchedulerState& state, RuvekCommandState& ruvek,
                                                 const types::ScheduleRunRecord& claimed,
                                                 const ActiveAccountAuthority& authority) {
    auto transition = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(state.root()));
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(accounts::validate_memory_account_session_during_transition(authority.owner_account_ref));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    const types::ScheduleRunRecord run = TRY(storage::load_run(db, claimed.run_id, authority.account_id));
    if (run.status != "running" || run.cancellation_requested) return fail(std::string(NOT_EXECUTABLE));
    const types::StoredSchedule schedule =
        TRY(storage::load_schedule(db, keys, run.schedule_id, authority.account_id));
    if (!schedule.enabled || schedule.state != "active") return fail(std::string(DISABLED_OR_DELETED));
    if (schedule.capability != types::RUVEK_PROMPT || !schedule.conversation_id || !schedule.prompt)
        return fail(std::string(CAPABILITY_NOT_EXECUTABLE));
    ruvek::store::RuvekStore store = TRY(ruvek.open_store_for_authority(authority));
    if (!store.conversation_summary(*schedule.conversation_id))
        return fail("The exact Ruvek conversation no longer exists.");
    const ruvek::types::RuvekTurnInput input = TRY(ruvek_turn_input(schedule, run));
    ruvek::types::RuvekTurnPreparation preparation = TRY(store.prepare_turn(input));
    const std::string ruvek_run_id = std::visit(
        [](const auto& prepared) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(prepared)>, ruvek::types::QueuedRun>)
                return prepared.run.run_id;
            else
                return prepared.outcome.run.run_id;
        },
        preparation);
    TRY(storage::attach_ruvek_run(db, run.run_id, authority.account_id, ruvek_run_id));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return PreparedTurn{std::move(store), std::move(preparation)};
}

bool names_account_change(std::string_view sentence) {
    return sentence.find("authority") != std::string_view::npos || sentence.find("account") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> blocked_capabilities() {
    return {"research", "document.create", "external.action", "dizido.dispatch"};
}

Result<std::pair<std::string, std::optional<std::string>>> queue_result_for_ondova(
    Connection& db, const types::ScheduleRunRecord& run, const ActiveAccountAuthority& authority,
    std::string_view reply) {
    using Delivery = std::pair<std::string, std::optional<std::string>>;
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    const auto schedule = TRY(storage::load_schedule_optional(db, keys, run.schedule_id, authority.account_id));
    if (!schedule) return fail(std::string(storage::NOT_FOUND));
    if (!schedule->conversation_id) return fail("Schedule conversation is unavailable.");
    auto stream = db.query_one(
        "SELECT ledger.stream_id FROM ondova_continuity_conversations AS conversation "
        "JOIN ondova_continuity_ledger AS ledger ON ledger.entity_id = conversation.source_entity_id "
        "WHERE conversation.owner_account_ref = ?1 AND ledger.owner_account_ref = ?1 "
        "AND conversation.conversation_id = ?2 AND conversation.tombstone = 0 "
        "ORDER BY ledger.occurred_at DESC LIMIT 1",
        [](const ::talix::storage::Statement& r) { return r.column_text(0); }, authority.owner_account_ref,
        *schedule->conversation_id);
    if (!stream) return fail("Unable to resolve the Ondova conversation stream.");
    if (!*stream) return Delivery{"not_applicable", std::nullopt};
    ondova::identity::OsOndovaSigningKeyStore signing_store;
    const auto identity = TRY(ondova::identity::ensure_ondova_installation_identity_with_store(db, signing_store));
    const auto key = TRY(ondova::identity::ondova_signing_key(identity, signing_store));
    const std::string h = talix::crypto::sha256_hex(run.run_id);
    const std::string h24 = h.substr(0, 24);
    const std::string h48 = h.substr(24, 24);
    ondova::messages::OndovaOutboundMessageInput input;
    input.conversation_id = *schedule->conversation_id;
    input.stream_id = **stream;
    input.text = std::string(reply);
    input.idempotency_key = "scheduler.result." + h24;
    input.format = "markdown";
    input.message_id = "message.talix.schedule." + h24;
    input.request_id = "request.talix.schedule." + h48;
    input.sender_agent_id = "ruvek";
    input.correlation_id = "correlation." + h24;
    input.causation_id = run.request_id;
    const auto item = TRY(ondova::messages::queue_ondova_messages_outbound_under_authority_with_status(
        db, keys, std::move(input), identity, key, authority, "queued", true));
    return Delivery{"queued", item.receipt_id};
}

void record_ending(SchedulerState& state, std::string_view run_id, std::int64_t account, std::string_view status,
          std::string_view error_code, std::string_view error_message) {
    const bool written = [&] {
        if (TALIX_FAILPOINT_FAILS("scheduler.fail_write")) return false;
        auto db = workspace::open_database(state.root());
        return db && storage::fail_run(*db, run_id, account, status, error_code, error_message).has_value();
    }();
    if (written) return;
    std::lock_guard lock(pending_mutex());
    pending_list().push_back(PendingEnding{std::string(run_id), account, std::string(status),
                                           std::string(error_code), std::string(error_message)});
}

void write_pending_endings(Connection& db, std::int64_t account) {
    std::lock_guard lock(pending_mutex());
    auto& list = pending_list();
    std::vector<PendingEnding> kept;
    for (auto& ending : list) {
        if (ending.account != account ||
            !storage::fail_run(db, ending.run_id, ending.account, ending.status, ending.error_code,
                               ending.error_message))
            kept.push_back(std::move(ending));
    }
    list = std::move(kept);
}

std::vector<PendingEnding> pending_endings() {
    std::lock_guard lock(pending_mutex());
    return pending_list();
}

Result<void> finalize_completed_run(SchedulerState& state, const types::ScheduleRunRecord& run,
                                    const ActiveAccountAuthority& authority, const std::optional<std::string>& reply) {
    auto transition = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(state.root()));
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(accounts::validate_memory_account_session_during_transition(authority.owner_account_ref));
    const auto current = TRY(storage::load_run_optional(db, run.run_id, authority.account_id));
    if (!current) return fail(std::string(storage::RUN_NOT_FOUND));
    if (current->cancellation_requested) {
        TRY(storage::fail_run(db, run.run_id, authority.account_id, "cancelled", "cancelled",
                              CANCELLED_BEFORE_DELIVERY));
        return {};
    }
    std::string sync_status = "not_applicable";
    std::optional<std::string> receipt_id;
    if (reply) std::tie(sync_status, receipt_id) = TRY(queue_result_for_ondova(db, run, authority, *reply));
    TALIX_FAILPOINT("scheduler.result_delivered");
    if (!db.exec("BEGIN IMMEDIATE")) return fail("Unable to begin schedule result delivery.");
    Result<void> body = [&]() -> Result<void> {
        const auto again = TRY(storage::load_run_optional(db, run.run_id, authority.account_id));
        if (!again) return fail(std::string(storage::RUN_NOT_FOUND));
        // A reply already queued to the phone is delivered: the run is
        // completed, so its record matches what the phone will show.
        if (again->cancellation_requested && !receipt_id) {
            TRY(storage::fail_run(db, run.run_id, authority.account_id, "cancelled", "cancelled",
                                  CANCELLED_BEFORE_DELIVERY));
            return {};
        }
        TRY(storage::complete_run(db, run.run_id, authority.account_id, sync_status, receipt_id));
        return {};
    }();
    if (!body) {
        (void)db.exec("ROLLBACK");
        return fail(std::move(body).error());
    }
    if (!db.exec("COMMIT")) return fail("Unable to commit schedule result delivery.");
    return {};
}

namespace {

// Whether the schedule run was asked to stop while it ran: a Ruvek run that
// ended early because of that is the cancellation, not a failure.
bool run_cancellation_requested(SchedulerState& state, std::string_view run_id, std::int64_t account) {
    auto db = workspace::open_database(state.root());
    if (!db) return false;
    auto run = storage::load_run_optional(*db, run_id, account);
    return run && *run && (*run)->cancellation_requested;
}

}  // namespace

void execute_claimed_run(SchedulerState& state, const dispatcher::StateRegistry& states,
                         const types::ScheduleRunRecord& run, const ActiveAccountAuthority& authority,
                         const ActiveRunReport& report) {
    const std::int64_t account = authority.account_id;
    const auto ruvek = states.get<RuvekCommandState>();
    if (!ruvek) {
        record_ending(state, run.run_id, account, "failed", "ruvek_runtime_unavailable", RUNTIME_UNAVAILABLE);
        return;
    }
    auto prepared = prepare_run_under_authority(state, *ruvek, run, authority);
    if (!prepared) {
        record_ending(state, run.run_id, account, "failed", "authority_or_schedule_changed", prepared.error());
        return;
    }
    ruvek::types::RuvekRunOutcome outcome;
    if (auto* queued = std::get_if<ruvek::types::QueuedRun>(&prepared->preparation)) {
        if (report) report(ActiveRuvekRun{authority, queued->run.run_id});
        auto executed = ruvek::commands::execute_prepared_run_inner(*ruvek, prepared->store, queued->run);
        if (report) report(std::nullopt);
        if (!executed) {
            if (run_cancellation_requested(state, run.run_id, account))
                record_ending(state, run.run_id, account, "cancelled", "cancelled", CANCELLED_BEFORE_DELIVERY);
            else
                record_ending(state, run.run_id, account, "failed", "ruvek_execution_failed", executed.error());
            return;
        }
        outcome = std::move(*executed);
    } else {
        outcome = std::get<ruvek::types::ExistingOutcome>(prepared->preparation).outcome;
    }
    if (!ruvek->assert_authority_current(authority) || !authority_is_current(state.root(), authority)) {
        record_ending(state, run.run_id, account, "quarantined", "account_changed", ACCOUNT_CHANGED_DURING_RUN);
        return;
    }
    if (outcome.run.status != "completed") {
        if (run_cancellation_requested(state, run.run_id, account)) {
            record_ending(state, run.run_id, account, "cancelled", "cancelled", CANCELLED_BEFORE_DELIVERY);
            return;
        }
        record_ending(state, run.run_id, account, "failed", outcome.run.error_code.value_or("ruvek_run_incomplete"),
             outcome.run.error_message.value_or("The Ruvek run did not complete."));
        return;
    }
    std::optional<std::string> reply;
    if (outcome.assistant_message) reply = outcome.assistant_message->content;
    auto finalized = finalize_completed_run(state, run, authority, reply);
    if (!finalized) {
        const std::string sentence = finalized.error();
        if (names_account_change(sentence))
            record_ending(state, run.run_id, account, "quarantined", "account_changed", sentence);
        else
            record_ending(state, run.run_id, account, "failed", "scheduler_finalize_failed", sentence);
    }
}

}  // namespace talix::scheduler::execution
