#include "velmarr/state/commands/messages_sessions.h"

#include "velmarr/backends/models.h"
#include "velmarr/state/commands/sessions.h"
#include "velmarr/state/commands/step.h"
#include "velmarr/state/commands/text.h"

namespace talix::velmarr::commands {

Result<std::string> create_messages_session_for_active_account(VelmarrStateAccess& access) {
    const auto selection = TRY(store_step(
        access, [](StateStore&, VelmarrStore& store, const std::string& account)
                    -> Result<std::optional<VelmarrExecutionSelection>> {
            return account_model(store, account).native_selection;
        }));
    if (selection && selection->runtime_id == "provider") {
        return fail("The selected provider uses native Messages execution, not a Coding session.");
    }
    const std::string model = TRY(store_step(
        access, [](StateStore&, VelmarrStore& store, const std::string& account) -> Result<std::string> {
            return account_model(store, account).active_model_id;
        }));
    if (!runtime_for_model(model)) return fail("Choose a supported Velmarr model before sending.");
    const auto parts = TRY(access.parts());
    // The state folder is <workspace>/coding/velmarr.
    const std::filesystem::path workspace = parts.paths.state_dir.parent_path().parent_path();
    CreateSessionRequest request;
    request.project_path = utf8_repaired(workspace.string());
    request.title = std::string(MESSAGES_SESSION_TITLE);
    const CodingSession created = TRY(create_session(access, request));
    return created.id;
}

Result<void> apply_messages_selection_for_active_account(VelmarrStateAccess& access, std::string_view session_id) {
    return store_step(access, [&](StateStore& state, VelmarrStore& store, const std::string& account) -> Result<void> {
        const auto selection = account_model(store, account).native_selection;
        if (!selection) return {};
        const auto kind = runtime_from_id(selection->runtime_id);
        if (!kind) return fail("This selection needs native provider execution.");
        if (runtime_for_model(selection->model_id) != kind) {
            return fail("Refresh the selected runtime model catalog before dispatch.");
        }
        VelmarrStore backup = store;
        SessionRecord* record = TRY(owned_session_mut(store, session_id, account));
        if (record->session.status != "idle") return fail(std::string(MESSAGES_SESSION_BUSY));
        record->session.model_id = selection->model_id;
        record->session.runtime = std::string(runtime_id(*kind));
        record->session.model_policy = "fixed";
        if (auto written = persist_store(state.state_file(), store); !written) {
            store = std::move(backup);
            return written;
        }
        return {};
    });
}

}  // namespace talix::velmarr::commands
