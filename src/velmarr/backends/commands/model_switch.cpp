#include "velmarr/backends/commands/model_switch.h"

#include "velmarr/backends/commands/store_steps.h"
#include "velmarr/state/frame.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {
namespace {

// What the first look found.
struct CurrentModel {
    std::string owner;
    std::string model_id;
    bool switch_session = false;
};

}  // namespace

Result<void> set_velmarr_model(memory::commands::MemoryCommandState& memory, StateStore& state,
                               const ModelChangeServices& services, const std::optional<std::string>& session_id,
                               std::string_view model_id) {
    // A computer under pressure refuses before anything is read.
    if (const ResourceAdmission admitted = services.admission();
        admitted.verdict == ResourceAdmission::Verdict::Defer) {
        return fail("resource_pressure:" + admitted.message);
    }
    const auto kind = runtime_for_model(model_id);
    if (!kind) return fail(std::string(MODEL_NOT_SUPPORTED));

    const CurrentModel current =
        TRY(with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<CurrentModel> {
            if (!session_id) return CurrentModel{account, account_model(store, account).active_model_id, false};
            const SessionRecord* record = TRY(owned_session(store, *session_id, account));
            if (record->session.pending_model_id) return fail(std::string(ALREADY_SWITCHING));
            const std::string& seated = record->session.model_id;
            if (seated == model_id) return CurrentModel{account, seated, false};
            if (!session_accepts_ready_action(record->session.status)) return fail(std::string(SWITCH_AFTER_TURN));
            return CurrentModel{account, seated, true};
        }));
    if (current.model_id == model_id) return {};

    std::optional<SessionTarget> target;
    if (current.switch_session) {
        target = TRY(with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<SessionTarget> {
            const SessionRecord* record = TRY(owned_session(store, *session_id, account));
            return session_target(*record);
        }));
        TRY(validate_target_access(*target));
    }

    const RuntimeProbe probe = services.probe(*kind);
    if (!probe.installed || !probe.authenticated)
        return fail(std::string(display_name(discovery_kind(*kind))) + " is offline or not ready on this computer.");
    const std::string notice = model_switch_notice(current.model_id, model_id);

    // The second look: whatever changed while the runtime was probed wins.
    if (!current.switch_session) {
        return with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<void> {
            if (account != current.owner) return fail(std::string(AUTHORITY_CHANGED));
            const AccountModelState model = account_model(store, account);
            if (model.active_model_id != current.model_id || model.pending_model_id)
                return fail(std::string(AUTHORITY_CHANGED));
            return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<void> {
                account_model_mut(s, account).active_model_id = std::string(model_id);
                return {};
            });
        });
    }
    TRY(with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<void> {
        if (account != current.owner) return fail(std::string(AUTHORITY_CHANGED));
        const SessionRecord* record = TRY(owned_session(store, *session_id, account));
        if (record->session.model_id != current.model_id || record->session.pending_model_id)
            return fail(std::string(AUTHORITY_CHANGED));
        if (!session_accepts_ready_action(record->session.status)) return fail(std::string(SESSION_NO_LONGER_IDLE));
        return {};
    }));
    return services.start_model_switch(ModelSwitchRequest{current.owner, *session_id, *target, current.model_id,
                                                          std::string(model_id), *kind, notice});
}

}  // namespace talix::velmarr
