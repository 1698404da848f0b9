#include "velmarr/phone_turns.h"

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "memory/commands/lease.h"
#include "memory/commands/state.h"
#include "ondova/ledger/records.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "storage/sqlite.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/probes.h"
#include "velmarr/routing.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/frame.h"
#include "velmarr/submission.h"
#include "velmarr/target.h"

namespace talix::velmarr {

namespace phone_turns_detail {

constexpr std::string_view CONVERSATION_NAMESPACE = "conversation.";
constexpr std::string_view NOT_SIGNED_IN = "Sign in to TALIX OS before using Velmarr.";

// The owner the memory account lease names now.
Result<std::string> leased_owner(VelmarrRuntime& runtime) {
    auto& inner = runtime.inner();
    if (!inner.memory) return fail(std::string(NOT_SIGNED_IN));
    return memory::commands::with_account_lease(*inner.memory, [](memory::commands::MemoryAccountLease& lease)
                                                    -> Result<std::string> { return lease.session().account_ref; });
}

Result<std::optional<std::string>> block_reason(const VelmarrStore& store, std::string_view owner,
                                                std::string_view session_id) {
    const auto found = store.sessions.find(std::string(session_id));
    if (found == store.sessions.end() || found->second.owner_account_ref != owner) {
        return std::optional<std::string>("Velmarr local session is missing or was deleted; provider was not called");
    }
    if (found->second.session.archived_at) {
        return std::optional<std::string>("Velmarr local session is archived; provider was not called");
    }
    return std::optional<std::string>();
}

Result<CodingSession> plannable_session(const VelmarrStore& store, std::string_view owner,
                                        std::string_view session_id) {
    const SessionRecord* record = TRY(owned_session(store, session_id, owner));
    if (!session_accepts_ready_action(record->session.status)) {
        return fail("Velmarr session is not idle for a remote continuity turn.");
    }
    TRY(session_target(*record));
    return record->session;
}

Result<VelmarrContinuitySeat> seat_for(VelmarrRuntime& runtime, const CodingSession& session, std::string_view text);

}  // namespace phone_turns_detail

bool is_contract_identifier(std::string_view text) { return ondova::ledger::is_contract_identifier(text); }

Result<void> require_contract_identifier(std::string_view field, std::string_view text) {
    if (!is_contract_identifier(text)) return fail("Continuity " + std::string(field) + " is not a contract identifier");
    return {};
}

Result<void> check_continuity_conversation_id(std::string_view conversation_id) {
    TRY(require_contract_identifier("conversationId", conversation_id));
    if (!conversation_id.starts_with(phone_turns_detail::CONVERSATION_NAMESPACE)) {
        return fail("Velmarr continuity conversationId must use the conversation namespace");
    }
    return {};
}

Result<std::optional<std::string>> continuity_session_block_reason(VelmarrRuntime& runtime,
                                                                   std::string_view owner_account_ref,
                                                                   std::string_view session_id) {
    auto& inner = runtime.inner();
    return inner.state->with_locked([&](VelmarrStore& store) -> Result<std::optional<std::string>> {
        TRY(ensure_velmarr_store_account_ownership(inner.state->state_file(), store, owner_account_ref));
        return phone_turns_detail::block_reason(store, owner_account_ref, session_id);
    });
}

Result<VelmarrContinuitySeat> plan_continuity_turn(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                   std::string_view session_id, std::string_view text) {
    auto& inner = runtime.inner();
    const CodingSession session = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<CodingSession> {
        TRY(ensure_velmarr_store_account_ownership(inner.state->state_file(), store, owner_account_ref));
        return phone_turns_detail::plannable_session(store, owner_account_ref, session_id);
    }));
    return phone_turns_detail::seat_for(runtime, session, text);
}

namespace phone_turns_detail {

Result<VelmarrContinuitySeat> seat_for(VelmarrRuntime& runtime, const CodingSession& session, std::string_view text) {
    const std::string model = TRY(selected_model_for_session(runtime, session, text));
    const auto kind = runtime_for_model(model);
    if (!kind) return fail("The selected Velmarr model is not supported.");
    const RuntimeProbe probe = runtime_probe(runtime, *kind);
    if (!probe.installed || !probe.authenticated) {
        return fail(std::string(display_name(discovery_kind(*kind))) + " is offline or not ready on this computer.");
    }
    return VelmarrContinuitySeat{"runtime.velmarr." + std::string(runtime_id(*kind)), model};
}

}  // namespace phone_turns_detail

Result<std::optional<std::string>> continuity_session_block_reason_for_active_account(VelmarrRuntime& runtime,
                                                                                       std::string_view session_id) {
    auto& inner = runtime.inner();
    if (!inner.memory) return fail(std::string(phone_turns_detail::NOT_SIGNED_IN));
    return with_store_step(*inner.memory, *inner.state, [&](VelmarrStore& store, const std::string& owner) {
        return phone_turns_detail::block_reason(store, owner, session_id);
    });
}

Result<VelmarrContinuitySeat> plan_continuity_turn_for_active_account(VelmarrRuntime& runtime,
                                                                      std::string_view session_id,
                                                                      std::string_view text) {
    auto& inner = runtime.inner();
    if (!inner.memory) return fail(std::string(phone_turns_detail::NOT_SIGNED_IN));
    const CodingSession session =
        TRY(with_store_step(*inner.memory, *inner.state, [&](VelmarrStore& store, const std::string& owner) {
            return phone_turns_detail::plannable_session(store, owner, session_id);
        }));
    return phone_turns_detail::seat_for(runtime, session, text);
}

namespace phone_turns_detail {

// The publication of a binding inside the open transaction: the bridge's
// row, the state file, the authority once more, the commit.
Result<std::string> publish_binding(storage::Connection& database, storage::Transaction& transaction,
                                    const accounts::authority::ActiveAccountAuthority& authority,
                                    const std::filesystem::path& state_file, const VelmarrStore& store,
                                    std::string_view session_id, std::string_view conversation_id,
                                    std::string_view title) {
    std::string binding_id = TRY(ondova::velmarr_bridge::bind_velmarr_thread_session_for_authority(
        database, authority, conversation_id, session_id, title));
    TRY(persist_store(state_file, store));
    TALIX_FAILPOINT("velmarr.binding.state_written");
    TRY(accounts::authority::assert_unchanged(database, authority));
    if (auto committed = transaction.commit(); !committed) {
        return fail("Unable to commit Velmarr continuity binding: " + committed.error());
    }
    return binding_id;
}

}  // namespace phone_turns_detail

Result<std::string> bind_continuity_conversation_for_active_account(
    VelmarrRuntime& runtime, storage::Connection& database,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view session_id,
    std::string_view conversation_id) {
    TRY(accounts::authority::assert_unchanged(database, authority));
    TRY(check_continuity_conversation_id(conversation_id));
    auto& inner = runtime.inner();
    if (!inner.memory) return fail(std::string(phone_turns_detail::NOT_SIGNED_IN));
    const std::filesystem::path state_file = inner.state->state_file();
    return with_store_step(
        *inner.memory, *inner.state, [&](VelmarrStore& store, const std::string& owner) -> Result<std::string> {
            if (owner != authority.owner_account_ref) {
                return fail("Velmarr continuity binder account authority changed");
            }
            for (const auto& [id, record] : store.sessions) {
                if (id != session_id && record.owner_account_ref == owner &&
                    record.continuity_conversation_id == std::optional<std::string>(conversation_id)) {
                    return fail("Velmarr continuity conversation is already bound to another session");
                }
            }
            VelmarrStore backup = store;
            auto transaction = storage::Transaction::begin(database);
            if (!transaction) return fail("Unable to begin Velmarr continuity binding: " + transaction.error());
            SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
            if (record->continuity_conversation_id && *record->continuity_conversation_id != conversation_id) {
                return fail("Velmarr session cannot be reassigned to another continuity conversation");
            }
            record->continuity_conversation_id = std::string(conversation_id);
            const std::string title = record->session.title;
            auto published = phone_turns_detail::publish_binding(database, *transaction, authority, state_file, store,
                                                                 session_id, conversation_id, title);
            if (published) return published;
            if (transaction->is_open()) (void)transaction->rollback();
            store = std::move(backup);
            TRY(persist_store(state_file, store));
            return published;
        });
}

Result<VelmarrSubmissionResult> submit_continuity_turn_with_seat(
    VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id,
    const VelmarrContinuitySeat& seat) {
    TRY(require_contract_identifier("requestId", trim_ascii(request_id)));
    return submit_turn_with_validated_request_id(runtime, owner_account_ref, session_id, text, attachments,
                                                 disposition, request_id,
                                                 VelmarrExecutionSelection{seat.runtime_id, seat.model_id});
}

Result<VelmarrSubmissionResult> submit_continuity_turn_for_active_account_with_seat(
    VelmarrRuntime& runtime, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id,
    const VelmarrContinuitySeat& seat) {
    TRY(require_contract_identifier("requestId", trim_ascii(request_id)));
    const std::string owner = TRY(phone_turns_detail::leased_owner(runtime));
    return submit_continuity_turn_with_seat(runtime, owner, session_id, text, attachments, disposition, request_id,
                                            seat);
}

}  // namespace talix::velmarr
