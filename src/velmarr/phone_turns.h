// Turns the paired phone asks for, in a session of the signed-in account:
// why a session cannot take one, the execution seat (runtime and model) a
// turn would run on, the binding of a phone conversation to the session, and
// the submission with that seat. The block reason and the plan write
// nothing. Each store step holds the memory account lease, then the state
// lock, for its own length; the plan probes the tool after leaving it; the
// binding holds the caller's database transaction inside the step. Any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::velmarr {

// The runtime and model one phone turn runs on.
struct VelmarrContinuitySeat {
    std::string runtime_id;  // "runtime.velmarr.<runtime key>"
    std::string model_id;
    friend auto operator<=>(const VelmarrContinuitySeat&, const VelmarrContinuitySeat&) = default;
};

// Whether `text` is a contract identifier: 3 to 128 characters, a lower-case
// letter first, then lower-case letters, digits, ".", "-", ":" or "_".
[[nodiscard]] bool is_contract_identifier(std::string_view text);
// The same as a check of the field `field`: "Continuity <field> is not a
// contract identifier" when it fails.
[[nodiscard]] Result<void> require_contract_identifier(std::string_view field, std::string_view text);
// A conversation id to bind: a contract identifier as given (untrimmed) in
// the "conversation." namespace.
[[nodiscard]] Result<void> check_continuity_conversation_id(std::string_view conversation_id);

// Why the session cannot take a phone turn (missing, another account's, or
// archived); none when it may be planned.
[[nodiscard]] Result<std::optional<std::string>> continuity_session_block_reason_for_active_account(
    VelmarrRuntime& runtime, std::string_view session_id);

// The seat the turn `text` would run on now.
[[nodiscard]] Result<VelmarrContinuitySeat> plan_continuity_turn_for_active_account(VelmarrRuntime& runtime,
                                                                                    std::string_view session_id,
                                                                                    std::string_view text);

// Connects the session to the phone conversation `conversation_id` for the
// account the caller captured in `authority`: the phone bridge's binding row,
// the state file and the commit of the caller's connection, all or nothing.
// The binding id, or the error sentence (the store is put back and written
// again when a step of the publication fails).
[[nodiscard]] Result<std::string> bind_continuity_conversation_for_active_account(
    VelmarrRuntime& runtime, storage::Connection& database,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view session_id,
    std::string_view conversation_id);

// Submits the phone turn with its planned seat; answers as turn submission.
[[nodiscard]] Result<VelmarrSubmissionResult> submit_continuity_turn_for_active_account_with_seat(
    VelmarrRuntime& runtime, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id,
    const VelmarrContinuitySeat& seat);

// The same for the owner `owner_account_ref`, already leased by the caller.
[[nodiscard]] Result<VelmarrSubmissionResult> submit_continuity_turn_with_seat(
    VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id,
    const VelmarrContinuitySeat& seat);

// The block reason and the plan for the owner, without the lease (tests and
// callers that hold it).
[[nodiscard]] Result<std::optional<std::string>> continuity_session_block_reason(VelmarrRuntime& runtime,
                                                                                 std::string_view owner_account_ref,
                                                                                 std::string_view session_id);
[[nodiscard]] Result<VelmarrContinuitySeat> plan_continuity_turn(VelmarrRuntime& runtime,
                                                                 std::string_view owner_account_ref,
                                                                 std::string_view session_id, std::string_view text);

}  // namespace talix::velmarr
