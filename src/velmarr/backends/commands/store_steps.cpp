#include "velmarr/backends/commands/store_steps.h"

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "memory/commands/lease.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "velmarr/backends/commands/native_selection.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/models.h"
#include "velmarr/state/frame.h"
#include "workspace/database.h"

namespace talix::velmarr {
namespace {

constexpr std::string_view INVALID_MODEL = "Choose a valid model from this runtime's catalog.";
constexpr std::string_view NOT_LISTED =
    "The selected model was not listed by this runtime. Refresh models and choose an available route.";

// 1 to 160 bytes without a C0 or C1 control character or DEL.
bool valid_model_text(std::string_view model) {
    if (model.empty() || model.size() > 160) return false;
    bool valid = true;
    unicode::for_each_scalar(model, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) valid = false;
    });
    return valid;
}

}  // namespace

std::string model_switch_notice(std::string_view old_model_id, std::string_view new_model_id) {
    const std::string seated = model_label(new_model_id);
    return "[TALIX model switch event \u2014 not typed by the user] V.E.L.M.A.R.R. is switching from " +
           model_label(old_model_id) + " to " + seated +
           ". This is a silent activation turn. You are the same V.E.L.M.A.R.R. with the same relationship, "
           "commitments, memory, and canonical transcript. Reply with exactly one short, witty, in-character line "
           "acknowledging that " +
           seated +
           " is now seated. Use no tools, perform no status checks, do not introduce yourself, and do not explain "
           "the switching machinery.";
}

Result<CodingSession> set_velmarr_model_policy(memory::commands::MemoryCommandState& memory, StateStore& state,
                                               std::string_view session_id, std::string_view policy) {
    const std::string_view id = unicode::trim_whitespace(session_id);
    const std::string_view routing = unicode::trim_whitespace(policy);
    if (routing != "fixed" && routing != "adaptive") return fail("Choose fixed or adaptive model routing.");
    return with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<CodingSession> {
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<CodingSession> {
            SessionRecord* record = TRY(owned_session_mut(s, id, account));
            CodingSession& session = record->session;
            if (session.status == "working" || session.status == "switching")
                return fail("Change model routing after the current turn is complete.");
            session.model_policy = std::string(routing);
            session.updated_at = now_ms();
            session.last_line = routing == "adaptive" ? "Adaptive model routing enabled" : "Fixed model routing enabled";
            return session;
        });
    });
}

Result<std::optional<VelmarrExecutionSelection>> native_execution_selection(memory::commands::MemoryCommandState& memory,
                                                                            StateStore& state) {
    return with_store_step(memory, state,
                           [&](VelmarrStore& store, const std::string& account)
                               -> Result<std::optional<VelmarrExecutionSelection>> {
                               return account_model(store, account).native_selection;
                           });
}

Result<std::optional<VelmarrExecutionSelection>> message_execution_selection(memory::commands::MemoryCommandState& memory,
                                                                             StateStore& state) {
    const auto model = TRY(with_store_step(
        memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<AccountModelState> {
            return account_model(store, account);
        }));
    if (model.native_selection) return model.native_selection;
    // The default model counts only when its coding tool is on this
    // computer; otherwise the user is asked to choose, rather than told
    // later that the runtime refused.
    const auto kind = runtime_for_model(model.active_model_id);
    if (!kind || !resolve_binary(*kind)) return std::optional<VelmarrExecutionSelection>();
    return std::optional<VelmarrExecutionSelection>(
        VelmarrExecutionSelection{std::string(runtime_id(*kind)), model.active_model_id});
}

Result<void> persist_native_execution_selection(memory::commands::MemoryCommandState& memory, StateStore& state,
                                                const std::filesystem::path& workspace_root,
                                                const VelmarrExecutionSelection& selection,
                                                const accounts::authority::ActiveAccountAuthority& captured) {
    return with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<void> {
        auto database = TRY(workspace::open_database(workspace_root));
        TRY(accounts::authority::assert_unchanged(database, captured));
        if (account != captured.owner_account_ref) return fail(std::string(AUTHORITY_CHANGED));
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<void> {
            AccountModelState& model = account_model_mut(s, account);
            if (selection.runtime_id != "provider") {
                model.active_model_id = selection.model_id;
                model.pending_model_id.reset();
            }
            model.native_selection = selection;
            return {};
        });
    });
}

Result<void> check_execution_selection(ruvek::integration::RuvekCommandState& ruvek,
                                       const VelmarrExecutionSelection& selection,
                                       const accounts::authority::ActiveAccountAuthority& captured) {
    if (!valid_model_text(selection.model_id)) return fail(std::string(INVALID_MODEL));
    const std::string& runtime = selection.runtime_id;
    if (runtime == "claude-code" || runtime == "grok-cli" || runtime == "codex") {
        // A Codex model listed only by the installed Codex counts while the
        // discovered catalog is recent (runtime_for_model).
        const RuntimeKind wanted = *runtime_from_id(runtime);
        if (runtime_for_model(selection.model_id) != wanted) return fail(std::string(NOT_LISTED));
        return {};
    }
    if (runtime == "provider") {
        return ruvek.with_follow_up_store(
            captured.owner_account_ref, AUTHORITY_CHANGED,
            [&](ruvek::store::RuvekStore& store, const accounts::authority::ActiveAccountAuthority& authority)
                -> Result<void> {
                if (authority.owner_account_ref != captured.owner_account_ref)
                    return fail(std::string(AUTHORITY_CHANGED));
                const auto provider = TRY(ruvek.provider_state(store));
                const auto models = TRY(store.provider_models());
                TRY(native_provider_selected_model(provider, models, selection.model_id));
                return {};
            });
    }
    return fail("This runtime has no durable Velmarr execution adapter.");
}

Result<VelmarrExecutionSelection> set_velmarr_execution_selection(ruvek::integration::RuvekCommandState& ruvek,
                                                                  memory::commands::MemoryCommandState& memory,
                                                                  StateStore& state,
                                                                  const VelmarrExecutionSelection& selection,
                                                                  std::string_view account_binding) {
    const auto captured = TRY(ruvek.with_active_store(
        [&](ruvek::store::RuvekStore&, const accounts::authority::ActiveAccountAuthority& authority)
            -> Result<accounts::authority::ActiveAccountAuthority> { return authority; }));
    if (captured.owner_account_ref != account_binding) return fail(std::string(AUTHORITY_CHANGED));
    TRY(check_execution_selection(ruvek, selection, captured));
    TRY(persist_native_execution_selection(memory, state, ruvek.workspace_root(), selection, captured));
    return selection;
}

}  // namespace talix::velmarr
