#include "ondova/message_dispatch/execution.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "ondova/agents_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/message_dispatch.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/message_dispatch/terminal.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/records.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/velmarr_bridge/terminal_results.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"
#include "velmarr/backends/commands/store_steps.h"
#include "velmarr/fences.h"
#include "velmarr/phone_turns.h"
#include "velmarr/runtime.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/commands/messages_sessions.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::message_dispatch {

namespace {

// A drain has been asked for and not started; a thread exists or is being
// started; one pass at a time.
std::atomic<bool> g_drain_requested{false};
std::atomic<bool> g_drain_scheduled{false};
std::mutex g_drain_running;

// Where the last pass found nothing waiting (drain_found_nothing_at).
struct EmptyDrain {
    std::mutex mutex;
    std::optional<std::string> file;
    storage::CommitMark mark;
};
EmptyDrain& empty_drain() {
    static auto* empty = new EmptyDrain();
    return *empty;
}
void note_empty_drain(std::optional<std::string> file, const storage::CommitMark& mark = {}) {
    EmptyDrain& empty = empty_drain();
    std::lock_guard lock(empty.mutex);
    empty.file = std::move(file);
    empty.mark = mark;
}

struct DrainRow {
    std::string request_id;
    std::string message_event_id;
    std::optional<std::string> session_id, runtime_id, model_id;
};

bool is_nonempty_list(const json::Value& data, const char* name) {
    if (!data.is_object()) return false;
    const auto found = data.find(name);
    return found != data.end() && found->is_array() && !found->empty();
}

std::optional<std::string> data_text(const json::Value& data, const char* name) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(name);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// One pass's fixed inputs.
struct Pass {
    DrainServices& services;
    const accounts::authority::ActiveAccountAuthority& authority;
    const identity::OndovaInstallationIdentity& installation;
    velmarr::commands::VelmarrStateAccess& access;
};

Result<void> change(const Pass& pass, DispatchTransition transition, const DrainRow& row) {
    DispatchUpdate update;
    update.transition = transition;
    update.request_id = row.request_id;
    TRY(update_dispatch_under_authority(pass.services.db, pass.authority, update));
    return {};
}

Result<std::optional<std::string>> bound_session(const Pass& pass, std::string_view conversation_id) {
    return pass.services.db.query_one_cached(
        "SELECT talix_session_id FROM velmarr_thread_bindings WHERE owner_account_ref = ?1 AND conversation_id = ?2 "
        "AND talix_session_id IS NOT NULL",
        [](const storage::Statement& row) { return row.column_text(0); }, pass.authority.owner_account_ref,
        conversation_id);
}

// The Velmarr path from step 6 on: the session, then the recovered result
// or the planned and submitted turn.
Result<void> run_on_velmarr(const Pass& pass, const DrainRow& row, const std::string& conversation_id,
                            const std::string& text) {
    storage::Connection& db = pass.services.db;
    velmarr::VelmarrRuntime& runtime = pass.services.runtime;
    std::string session_id;
    if (row.session_id) {
        session_id = *row.session_id;
    } else {
        TRY(accounts::authority::assert_unchanged(db, pass.authority));
        if (auto bound = TRY(bound_session(pass, conversation_id))) {
            session_id = std::move(*bound);
        } else {
            auto created = velmarr::commands::create_messages_session_for_active_account(pass.access);
            if (!created) return change(pass, DispatchTransition::block_no_session, row);
            session_id = std::move(*created);
        }
        TRY(accounts::authority::assert_unchanged(db, pass.authority));
        TRY(velmarr::bind_continuity_conversation_for_active_account(runtime, db, pass.authority, session_id,
                                                                     conversation_id));
        TRY(accounts::authority::assert_unchanged(db, pass.authority));
        DispatchUpdate assign;
        assign.transition = DispatchTransition::assign_to_desktop;
        assign.request_id = row.request_id;
        assign.device_id = pass.installation.device_id;
        assign.session_id = session_id;
        TRY(update_dispatch_under_authority(db, pass.authority, assign));
    }

    velmarr::VelmarrContinuitySeat seat;
    if (row.runtime_id && row.model_id) {
        const velmarr::ContinuityRunIdentity identity{pass.authority.owner_account_ref, session_id, row.request_id};
        auto recovered =
            TRY(velmarr::recover_continuity_terminal_for_request(runtime, identity, *row.runtime_id, *row.model_id));
        if (recovered) return pass.services.record_terminal(*recovered);
        seat = velmarr::VelmarrContinuitySeat{*row.runtime_id, *row.model_id};
    } else {
        if (!row.runtime_id) {
            auto applied = velmarr::commands::apply_messages_selection_for_active_account(pass.access, session_id);
            // A session still busy with an earlier message of the
            // conversation passes by itself, as a refused plan does; ending
            // the pass would hold up every later dispatch until that turn
            // ends.
            if (!applied && applied.error() == velmarr::commands::MESSAGES_SESSION_BUSY)
                return change(pass, DispatchTransition::note_plan_refused, row);
            TRY(std::move(applied));
        }
        auto planned = velmarr::plan_continuity_turn_for_active_account(runtime, session_id, text);
        if (!planned) return change(pass, DispatchTransition::note_plan_refused, row);
        seat = std::move(*planned);
    }

    TRY(accounts::authority::assert_unchanged(db, pass.authority));
    DispatchUpdate record;
    record.transition = DispatchTransition::record_seat;
    record.request_id = row.request_id;
    record.runtime_id = seat.runtime_id;
    record.model_id = seat.model_id;
    TRY(update_dispatch_under_authority(db, pass.authority, record));

    auto submitted = velmarr::submit_continuity_turn_for_active_account_with_seat(runtime, session_id, text, {},
                                                                                 "queue", row.request_id, seat);
    if (!submitted) return change(pass, DispatchTransition::note_submit_refused, row);
    return change(pass, DispatchTransition::accept_on_desktop, row);
}

Result<void> handle_dispatch(const Pass& pass, const DrainRow& row,
                             const std::vector<messages::OndovaMessagesOutboxItem>& outbox) {
    const messages::OndovaMessagesOutboxItem* item = nullptr;
    for (const auto& candidate : outbox)
        if (candidate.event.event_id == row.message_event_id) {
            item = &candidate;
            break;
        }
    if (item == nullptr) return {};
    const json::Value& data = item->event.payload.data;
    const auto conversation_id = data_text(data, "conversationId");
    if (!conversation_id) return fail(std::string(DISPATCH_CONVERSATION_MISSING));
    const auto text = data_text(data, "text");
    if (!text) return fail(std::string(DISPATCH_TEXT_MISSING));
    if (is_nonempty_list(data, "attachmentIds")) return change(pass, DispatchTransition::block_desktop_attachments, row);

    if (row.runtime_id) {
        // A provider run records its outcome before the pass goes on, so an
        // accepted provider dispatch seen here was cut off.
        if (*row.runtime_id == "provider") return change(pass, DispatchTransition::fail_interrupted_provider, row);
        return run_on_velmarr(pass, row, *conversation_id, *text);
    }
    auto& inner = pass.services.runtime.inner();
    if (!inner.memory) return fail(std::string(velmarr::commands::STATE_NOT_STARTED));
    // The Velmarr area's default model counts as a choice: a user who set it
    // (and whose coding tool is ready) was told to choose one all the same.
    const auto selection = TRY(velmarr::message_execution_selection(*inner.memory, pass.services.runtime.state()));
    if (!selection) return change(pass, DispatchTransition::block_no_selection, row);
    if (selection->runtime_id == "provider") {
        return execute_provider_dispatch(pass.services.db, pass.services.keys, pass.authority, pass.installation,
                                         pass.services.runtime, pass.services.ruvek, *item, *selection);
    }
    return run_on_velmarr(pass, row, *conversation_id, *text);
}

// The thread body: passes while requests keep coming, then the flag down
// (also when a pass throws) and one more request when one came meanwhile.
void run_execution_thread() {
    struct ClearScheduled {
        ~ClearScheduled() { g_drain_scheduled.store(false); }
    };
    {
        const ClearScheduled clear;
        try {
            set_current_thread_name(EXECUTION_THREAD_NAME);
            while (g_drain_requested.exchange(false)) {
                if (!drain_desktop_message_dispatch())
                    std::fprintf(stderr, "%s\n", std::string(EXECUTION_NEEDS_ATTENTION).c_str());
            }
        } catch (...) {
            std::fprintf(stderr, "%s\n", std::string(EXECUTION_NEEDS_ATTENTION).c_str());
        }
    }
    if (g_drain_requested.load()) static_cast<void>(process_desktop_message_dispatch());
}

}  // namespace

Result<void> drain_message_dispatch_with(DrainServices& services) {
    storage::Connection& db = services.db;
    note_empty_drain(std::nullopt);
    const std::string file = db.main_file_name();
    const storage::CommitMark mark = storage::commit_mark(file);
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) {
        note_empty_drain(file, mark);
        return {};
    }
    // The identity's row names this desktop. Its key is checked, and the
    // outbox's sealed rows opened, only when a dispatch waits: the passes
    // that find none (every background sync) read no secret.
    identity::OsOndovaSigningKeyStore signing_keys;
    auto installation = TRY(identity::load_ondova_installation_identity(db));
    if (!installation) installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, signing_keys));
    // The bound is a number in the text: SQLite plans a statement whose
    // LIMIT is a parameter again at every binding.
    static const std::string waiting = fmt::format(
        "SELECT request_id, message_event_id, session_id, runtime_id, model_id FROM ondova_message_dispatch "
        "WHERE owner_account_ref = ?1 AND target_agent_id IN ('velmarr', 'agent.velmarr') "
        "AND state IN ('pending', 'assigned', 'accepted') AND (owner_device_id IS NULL OR owner_device_id = ?2) "
        "ORDER BY created_at ASC, rowid ASC LIMIT {}",
        DISPATCHES_PER_PASS);
    const auto rows = TRY(db.query_all_cached(
        waiting,
        [](const storage::Statement& row) {
            return DrainRow{row.column_text(0), row.column_text(1), row.column_optional_text(2),
                            row.column_optional_text(3), row.column_optional_text(4)};
        },
        authority->owner_account_ref, installation->device_id));
    if (rows.empty()) {
        note_empty_drain(file, mark);
        return {};
    }
    TRY(identity::validate_identity_key(*installation, signing_keys));
    const auto outbox = TRY(messages::load_ondova_messages_outbox_under_authority(db, services.keys, *authority,
                                                                                  std::nullopt));

    auto& inner = services.runtime.inner();
    std::shared_ptr<velmarr::StateStore> store(services.runtime.shared_from_this(), &services.runtime.state());
    const auto access = velmarr::commands::VelmarrStateAccess::over(
        {inner.memory, std::move(store), services.runtime.paths()},
        [runtime = &services.runtime](std::string_view session_id) {
            const auto sessions = runtime->active_run_sessions();
            return sessions && std::find(sessions->begin(), sessions->end(), session_id) != sessions->end();
        });
    const Pass pass{services, *authority, *installation, *access};
    for (const DrainRow& row : rows) TRY(handle_dispatch(pass, row, outbox));
    return {};
}

Result<void> drain_desktop_message_dispatch() {
    std::unique_lock running(g_drain_running, std::try_to_lock);
    if (!running.owns_lock()) return {};
    note_empty_drain(std::nullopt);
    const auto runtime = velmarr_bridge::installed_velmarr_remote_runtime();
    if (!runtime) return {};
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    const auto ruvek = agents_bridge::installed_ruvek_continuity_state();
    DrainServices services{db, keys, *runtime, ruvek.get(),
                           [](const velmarr::VelmarrTerminalResult& result) {
                               return velmarr_bridge::observe_velmarr_terminal_result(result);
                           }};
    return drain_message_dispatch_with(services);
}

bool drain_found_nothing_at(const std::string& file, const storage::CommitMark& mark) {
    EmptyDrain& empty = empty_drain();
    std::lock_guard lock(empty.mutex);
    return empty.file == file && empty.mark == mark;
}

Result<void> process_desktop_message_dispatch() {
    g_drain_requested.store(true);
    bool expected = false;
    if (!g_drain_scheduled.compare_exchange_strong(expected, true)) return {};
    try {
        std::thread(run_execution_thread).detach();
    } catch (const std::system_error&) {
        g_drain_scheduled.store(false);
        return fail(std::string(EXECUTION_START_FAILED));
    }
    return {};
}

}  // namespace talix::ondova::message_dispatch
