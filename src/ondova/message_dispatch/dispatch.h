// The message dispatch: one row per account and request in
// ondova_message_dispatch, naming the message to run, the agent that answers
// it, the device that executes it and how far it got. This module creates the
// row beside a queued message, runs every later state change through one
// guarded update of fixed statements, and takes a dispatch for the provider
// path. The caller's thread and connection. Lock order: the guarded update and
// the claim take the account-authority transition lock themselves, so a
// caller must not hold it; the enqueue runs inside the caller's immediate
// transaction and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/state/store.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::identity {
struct OndovaInstallationIdentity;
}
namespace talix::ondova::messages {
struct OndovaMessagesOutboxItem;
}

namespace talix::ondova::message_dispatch {

// Sentences of the enqueue.
inline constexpr std::string_view REQUEST_IDENTITY_MISSING = "Message request identity is missing";
inline constexpr std::string_view REQUEST_IDENTITY_REUSED = "Dispatch request identity was reused for a different message";

// The detail texts of the transitions, by their number in the state table.
inline constexpr std::string_view DETAIL_NEW = "";                                                           // 1
inline constexpr std::string_view DETAIL_DESKTOP_ATTACHMENTS = "Open Velmarr to send these attachments.";   // 2
inline constexpr std::string_view DETAIL_PROVIDER_INTERRUPTED =
    "The provider request was interrupted. Its result is unknown; check the provider before sending another "
    "message.";                                                                                              // 3
inline constexpr std::string_view DETAIL_NO_SELECTION =
    "Choose a runtime and model in Velmarr, then retry this agent request.";                                // 4
inline constexpr std::string_view DETAIL_NO_SESSION = "Open Velmarr to connect the selected model and retry execution.";  // 5
inline constexpr std::string_view DETAIL_WAITING_FOR_VELMARR = "Waiting for Velmarr on this computer.";    // 6
inline constexpr std::string_view DETAIL_PLAN_REFUSED =
    "Open Velmarr to check the selected runtime, or wait for its current turn.";                            // 7
// 8 records the seat's runtime and model and keeps the detail.
inline constexpr std::string_view DETAIL_SUBMIT_REFUSED = "Check Velmarr for this request. Delivery will not switch devices.";  // 9
inline constexpr std::string_view DETAIL_VELMARR_ACCEPTED = "Velmarr accepted this request on this computer.";  // 10
inline constexpr std::string_view DETAIL_CONTACTING_PROVIDER = "Velmarr is contacting the selected provider.";  // 11
inline constexpr std::string_view DETAIL_VELMARR_REPLIED = "Velmarr replied.";                                    // 12
inline constexpr std::string_view DETAIL_VELMARR_FAILED =
    "Velmarr could not complete this request. Open Velmarr to inspect the turn.";                          // 13
// 14 writes the provider's own error text.
inline constexpr std::string_view DETAIL_PHONE_ATTACHMENTS = "Open this conversation in Ondova to send its attachments.";  // 15
// 16 hands the dispatch to the phone and keeps the detail.
inline constexpr std::string_view DETAIL_PHONE_BLOCKED =
    "Open this conversation in Ondova to connect its runtime, then retry execution.";                       // 17
inline constexpr std::string_view DETAIL_PHONE_REPORTED_PREFIX = "Ondova reported ";                       // 17
inline constexpr std::string_view DETAIL_RETRYING = "Retrying with the same execution owner.";           // 18

// Creates the dispatch of a freshly queued message: nothing unless the
// payload's role is "user" and the agent id is not empty; otherwise the row
// (state "pending", both times the item's createdAt) unless one exists for
// the request id, which must then name this item's event. Inside the
// caller's transaction.
[[nodiscard]] Result<void> enqueue_message_dispatch(storage::Connection& db, std::string_view owner_account_ref,
                                                    const messages::OndovaMessagesOutboxItem& item,
                                                    std::string_view target_agent_id);

// The state changes after creation, one fixed statement each; the number is
// the transition's in the state table. The retry (18) is the execution retry
// command's own statement.
enum class DispatchTransition {
    block_desktop_attachments,  // 2
    fail_interrupted_provider,  // 3
    block_no_selection,         // 4
    block_no_session,           // 5
    assign_to_desktop,          // 6
    note_plan_refused,          // 7
    record_seat,                // 8
    note_submit_refused,        // 9
    accept_on_desktop,          // 10
    complete_reply,             // 12
    fail_turn,                  // 13
    note_provider_error,        // 14
    block_phone_attachments,    // 15
    hand_to_phone,              // 16
    phone_receipt,              // 17
};

// What the statements bind; each uses the members its transition names.
struct DispatchUpdate {
    DispatchTransition transition = DispatchTransition::note_plan_refused;
    std::string request_id;
    std::string device_id;                  // 6 (desktop), 16 and 17 (phone)
    std::optional<std::string> session_id;  // 6
    std::optional<std::string> runtime_id;  // 8
    std::optional<std::string> model_id;    // 8
    std::string provider_error;             // 14
    std::string reported_state;             // 17: "accepted", "completed", "failed" or "blocked"
};

// Takes the transition lock, asserts the captured authority, runs the
// transition's statement for the account and returns the rows changed (0
// when its condition no longer held).
[[nodiscard]] Result<std::uint64_t> update_dispatch_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const DispatchUpdate& update);

// The transition's statement alone, for a caller inside its own immediate
// transaction that has asserted the authority there (the phone pull): no
// lock is taken, since the transition lock comes before SQLite's write lock.
[[nodiscard]] Result<std::uint64_t> run_dispatch_transition(storage::Connection& db,
                                                            std::string_view owner_account_ref,
                                                            const DispatchUpdate& update);

// Takes a pending or assigned dispatch without a runtime, owned by nobody or
// this desktop, for the provider path (transition 11): true when this call
// took it.
[[nodiscard]] Result<bool> claim_provider_dispatch(storage::Connection& db,
                                                   const accounts::authority::ActiveAccountAuthority& authority,
                                                   const identity::OndovaInstallationIdentity& installation,
                                                   std::string_view request_id, std::string_view session_id,
                                                   const velmarr::VelmarrExecutionSelection& selection);

// Transition 18 for the account's dispatch of `message_event_id` when it is
// "blocked": "pending" without an owner device, "assigned" with one. The
// rows changed. The caller holds the transition lock.
[[nodiscard]] Result<std::uint64_t> retry_blocked_dispatch(storage::Connection& db, std::string_view owner_account_ref,
                                                           std::string_view message_event_id);

}  // namespace talix::ondova::message_dispatch
