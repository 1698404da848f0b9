#include "scheduler/commands.h"

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "dispatcher/lanes.h"
#include "dispatcher/state_registry.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/messages/records.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "scheduler/continuity.h"
#include "scheduler/execution.h"
#include "scheduler/runs.h"
#include "scheduler/storage.h"
#include "scheduler/timing.h"
#include "scheduler/worker.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::scheduler::commands {

namespace {

using ::talix::storage::Connection;

constexpr std::string_view NEEDS_CONVERSATION = "Ruvek prompt schedules require an exact conversation.";
constexpr std::string_view UNKNOWN_CONVERSATION =
    "That Ruvek conversation was not found for this account. Choose one of your conversations for the schedule.";

bool known_blocked_capability(std::string_view capability) {
    for (const auto& blocked : execution::blocked_capabilities())
        if (capability == blocked) return true;
    return false;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }
std::optional<std::string> trimmed_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return trimmed(*text);
}

Result<ActiveAccountAuthority> active_command_authority(Connection& db) {
    const auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    TRY(accounts::validate_memory_account_session_during_transition(current->owner_account_ref));
    return *current;
}

std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek_state(const SchedulerState& state) {
    if (!state.registry()) return nullptr;
    return state.registry()->get<ruvek::integration::RuvekCommandState>();
}

Result<void> validate_ruvek_target(const SchedulerState& state, const ActiveAccountAuthority& authority,
                                   std::string_view capability, const std::optional<std::string>& conversation_id) {
    if (unicode::trim_whitespace(capability) != types::RUVEK_PROMPT) return {};
    if (!conversation_id || unicode::is_blank(*conversation_id)) return fail(std::string(NEEDS_CONVERSATION));
    const auto ruvek = ruvek_state(state);
    if (!ruvek) return fail(std::string(execution::RUNTIME_UNAVAILABLE));
    auto store = TRY(ruvek->open_store_for_authority(authority));
    if (auto found = store.conversation_summary(unicode::trim_whitespace(*conversation_id)); !found) {
        if (found.error() == ruvek::store::CONVERSATION_NOT_FOUND) return fail(std::string(UNKNOWN_CONVERSATION));
        return fail(found.error());
    }
    return {};
}

struct Signer {
    ondova::identity::OndovaInstallationIdentity identity;
    ondova::identity::OndovaSigningKey key;
};

Result<Signer> load_signer(Connection& db) {
    ondova::identity::OsOndovaSigningKeyStore store;
    auto identity = TRY(ondova::identity::ensure_ondova_installation_identity_with_store(db, store));
    auto key = TRY(ondova::identity::ondova_signing_key(identity, store));
    return Signer{std::move(identity), std::move(key)};
}

// Ends the change's transaction: rolled back on a failed body, committed
// otherwise.
Result<json::Ordered> finish_transaction(Connection& db, Result<json::Ordered> body) {
    if (!body) {
        (void)db.exec("ROLLBACK");
        return body;
    }
    TALIX_FAILPOINT("scheduler.change_written");
    if (!db.exec("COMMIT")) return fail("Unable to commit the schedule change.");
    return body;
}

template <class Body>
Result<json::Ordered> in_change_transaction(Connection& db, std::string_view begin_failure, Body&& body) {
    if (!db.exec("BEGIN IMMEDIATE")) return fail(std::string(begin_failure));
    return finish_transaction(db, body());
}

std::string_view event_for(bool enabled) { return enabled ? continuity::UPSERTED : continuity::DISABLED; }

struct ScheduleDefinition {
    std::optional<std::string> schedule_id;
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
};

// The shared frame of create and update, from the lock to the commit.
Result<json::Ordered> save_schedule(SchedulerState& state, const ScheduleDefinition& input) {
    TRY(validate_input(input.capability, input.conversation_id, input.prompt, input.title, input.rrule,
                       input.time_zone));
    auto db = TRY(workspace::open_database(state.root()));
    auto transition = TRY(accounts::authority::transition());
    const ActiveAccountAuthority authority = TRY(active_command_authority(db));
    TRY(validate_ruvek_target(state, authority, input.capability, input.conversation_id));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    if (!input.schedule_id) {
        TRY(storage::initialize_schema(db));
    } else {
        const auto existing = TRY(storage::load_schedule_optional(db, keys, *input.schedule_id, authority.account_id));
        if (!existing || existing->state == "tombstoned") return fail(std::string(storage::NOT_FOUND));
        if (existing->source != "desktop") return fail("Phone-created schedule metadata is read-only on this desktop.");
    }
    const Signer signer = TRY(load_signer(db));
    return in_change_transaction(db, "Unable to begin the schedule change.", [&]() -> Result<json::Ordered> {
        storage::DesktopScheduleFields fields{input.schedule_id,        state.installation_text(),
                                              trimmed(input.title),     trimmed(input.capability),
                                              trimmed_optional(input.conversation_id), trimmed_optional(input.prompt),
                                              trimmed(input.rrule),     trimmed(input.time_zone),
                                              input.enabled};
        const auto stored = TRY(storage::upsert_desktop_schedule(db, keys, authority.account_id, fields));
        TRY(continuity::export_schedule_mutation(db, keys, stored, event_for(input.enabled), false, signer.identity,
                                                 signer.key, authority));
        return types::to_json(stored.public_record());
    });
}

}  // namespace

Result<void> validate_input(std::string_view capability, const std::optional<std::string>& conversation_id,
                            const std::optional<std::string>& prompt, std::string_view title, std::string_view rrule,
                            std::string_view time_zone) {
    const std::size_t title_length = unicode::scalar_count(unicode::trim_whitespace(title));
    if (title_length < 1 || title_length > MAX_TITLE_SCALARS)
        return fail("Schedule title must contain between 1 and 200 characters.");
    TRY(timing::parse_rule(rrule));
    if (unicode::trim_whitespace(time_zone) != TIME_ZONE)
        return fail("This desktop runtime currently executes schedules in Etc/UTC only.");
    const std::string_view kind = unicode::trim_whitespace(capability);
    if (known_blocked_capability(kind)) return {};
    if (kind != types::RUVEK_PROMPT) return fail("Unknown schedule capability.");
    if (!conversation_id || unicode::is_blank(*conversation_id)) return fail(std::string(NEEDS_CONVERSATION));
    if (!prompt || unicode::is_blank(*prompt)) return fail("Ruvek prompt schedules require a prompt.");
    if (unicode::scalar_count(unicode::trim_whitespace(*prompt)) > MAX_PROMPT_SCALARS)
        return fail("Scheduled Ruvek prompt is too long.");
    return ondova::ledger::validate_continuity_id(unicode::trim_whitespace(*conversation_id), "conversationId");
}

Result<json::Ordered> create_schedule(SchedulerState& state, types::CreateScheduleInput input) {
    return save_schedule(state, ScheduleDefinition{std::nullopt, std::move(input.title), std::move(input.capability),
                                                   std::move(input.conversation_id), std::move(input.prompt),
                                                   std::move(input.rrule), std::move(input.time_zone), input.enabled});
}

Result<json::Ordered> update_schedule(SchedulerState& state, types::UpdateScheduleInput input) {
    return save_schedule(state,
                         ScheduleDefinition{trimmed(input.schedule_id), std::move(input.title),
                                            std::move(input.capability), std::move(input.conversation_id),
                                            std::move(input.prompt), std::move(input.rrule),
                                            std::move(input.time_zone), input.enabled});
}

Result<json::Ordered> delete_schedule(SchedulerState& state, std::string schedule_id) {
    auto db = TRY(workspace::open_database(state.root()));
    auto transition = TRY(accounts::authority::transition());
    const ActiveAccountAuthority authority = TRY(active_command_authority(db));
    const Signer signer = TRY(load_signer(db));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    return in_change_transaction(db, "Unable to begin the schedule deletion.", [&]() -> Result<json::Ordered> {
        const auto stored = TRY(storage::tombstone_schedule(db, keys, trimmed(schedule_id), authority.account_id));
        TRY(continuity::export_schedule_mutation(db, keys, stored, continuity::TOMBSTONED, true, signer.identity,
                                                 signer.key, authority));
        return types::to_json(stored.public_record());
    });
}

Result<json::Ordered> set_schedule_state(SchedulerState& state, types::ScheduleStateInput input) {
    auto db = TRY(workspace::open_database(state.root()));
    auto transition = TRY(accounts::authority::transition());
    const ActiveAccountAuthority authority = TRY(active_command_authority(db));
    const Signer signer = TRY(load_signer(db));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    return in_change_transaction(db, "Unable to begin the schedule state change.", [&]() -> Result<json::Ordered> {
        const auto stored = TRY(
            storage::set_schedule_enabled(db, keys, trimmed(input.schedule_id), authority.account_id, input.enabled));
        TRY(continuity::export_schedule_mutation(db, keys, stored, event_for(input.enabled), false, signer.identity,
                                                 signer.key, authority));
        return types::to_json(stored.public_record());
    });
}

Result<json::Ordered> run_schedule_now(SchedulerState& state, types::RunScheduleNowInput input) {
    auto db = TRY(workspace::open_database(state.root()));
    auto transition = TRY(accounts::authority::transition());
    const ActiveAccountAuthority authority = TRY(active_command_authority(db));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    const auto run = TRY(storage::queue_manual_run(db, keys, trimmed(input.schedule_id), authority.account_id,
                                                   trimmed(input.idempotency_key), types::now()));
    return types::to_json(run);
}

Result<json::Ordered> retry_schedule_run(SchedulerState& state, types::ScheduleRunInput input) {
    auto db = TRY(workspace::open_database(state.root()));
    auto transition = TRY(accounts::authority::transition());
    const ActiveAccountAuthority authority = TRY(active_command_authority(db));
    ondova::crypto::OsContinuityKeyStore os_keys;
    ondova::crypto::OperationKeyCache keys(os_keys);
    const auto run = TRY(storage::queue_retry(db, keys, trimmed(input.run_id), authority.account_id));
    return types::to_json(run);
}

Result<json::Ordered> cancel_schedule_run(SchedulerState& state, types::ScheduleRunInput input) {
    auto db = TRY(workspace::open_database(state.root()));
    auto transition = TRY(accounts::authority::transition());
    const ActiveAccountAuthority authority = TRY(active_command_authority(db));
    const std::string run_id = trimmed(input.run_id);
    const auto requested = TRY(storage::request_cancellation(db, run_id, authority.account_id));
    if (requested.ruvek_run_id) {
        if (const auto ruvek = ruvek_state(state)) {
            if (auto store = ruvek->open_store_for_authority(authority)) (void)store->cancel_run(*requested.ruvek_run_id);
        }
    }
    const auto run = TRY(storage::load_run_optional(db, run_id, authority.account_id));
    if (!run) return fail(std::string(storage::RUN_NOT_FOUND));
    return types::to_json(*run);
}

Result<json::Ordered> read_scheduler_snapshot(SchedulerState& state) {
    const auto snapshot = TRY(worker::snapshot(state));
    return types::to_json(snapshot);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::state;
    const auto lane = on_lane(dispatcher::lanes::SCHEDULER);
    dispatcher::CommandTable table;
    table.push_back(command<&create_schedule>("create_schedule", lane, state<SchedulerState>("state"),
                                              arg<types::CreateScheduleInput>("input")));
    table.push_back(command<&update_schedule>("update_schedule", lane, state<SchedulerState>("state"),
                                              arg<types::UpdateScheduleInput>("input")));
    table.push_back(command<&delete_schedule>("delete_schedule", lane, state<SchedulerState>("state"),
                                              arg<std::string>("scheduleId")));
    table.push_back(command<&set_schedule_state>("set_schedule_state", lane, state<SchedulerState>("state"),
                                                 arg<types::ScheduleStateInput>("input")));
    table.push_back(command<&run_schedule_now>("run_schedule_now", lane, state<SchedulerState>("state"),
                                               arg<types::RunScheduleNowInput>("input")));
    table.push_back(command<&retry_schedule_run>("retry_schedule_run", lane, state<SchedulerState>("state"),
                                                 arg<types::ScheduleRunInput>("input")));
    table.push_back(command<&cancel_schedule_run>("cancel_schedule_run", on_blocking_pool,
                                                  state<SchedulerState>("state"), arg<types::ScheduleRunInput>("input")));
    table.push_back(command<&read_scheduler_snapshot>("read_scheduler_snapshot", on_blocking_pool,
                                                      state<SchedulerState>("state")));
    return table;
}

}  // namespace talix::scheduler::commands
