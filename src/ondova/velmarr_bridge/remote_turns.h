// The ends of phone-started turns: blocking a queued turn the desktop will
// not start, ending a turn whose provenance is no longer current, reading
// the oldest queued turn, and the runtime's terminal result of a turn stored
// sealed in its row and exported to the phone (the answer as a signed
// message, the last milestone and status). Each operation names whether it
// runs inside its caller's transaction or owns its own; every doorbell rings
// after a commit. The caller's thread and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/velmarr_bridge/signed_events.h"

namespace talix::velmarr {
struct VelmarrTerminalResult;
}

namespace talix::ondova::velmarr_bridge {

inline constexpr std::size_t TURN_REASON_CHARS = 1000;
inline constexpr std::string_view QUEUED_SUMMARY = "Velmarr remote turn is queued for local policy selection";
inline constexpr std::string_view SEAT_MISMATCH = "Velmarr terminal provenance no longer matches its local seat";
inline constexpr std::string_view CALLBACK_SEAT_MISMATCH =
    "Velmarr terminal callback does not match the claimed local seat";
inline constexpr std::string_view CALLBACK_CHANGED = "Velmarr terminal callback changed content for the same request";
inline constexpr std::string_view FINAL_EXPORT_BLOCKED = "Final export blocked: ";

// The first `count` characters (code points) of `text`.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count = TURN_REASON_CHARS);

// Own transaction: 'queued' to 'blocked' with the reason (its first 1000
// characters), the "queued" and "blocked" statuses signed, then the doorbell.
[[nodiscard]] Result<void> block_queued_velmarr_candidate(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    std::string_view request_id, std::string_view conversation_id, std::string_view lifecycle_id,
    std::string_view reason);

// Inside the caller's transaction: ends the turn in `expected_state` whose
// generation, trust, binding or activation is no longer current. The status
// event id to ring after the commit; none when nothing was ended.
[[nodiscard]] Result<std::optional<std::string>> terminalize_invalid_velmarr_turn_in_transaction(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    std::string_view request_id, std::string_view conversation_id, std::string_view lifecycle_id,
    const std::optional<std::string>& model_id, std::string_view expected_state, std::string_view now);

// The oldest queued turn of the account (queued_at, then request_id).
struct VelmarrRemoteCandidate {
    std::string request_id;
    std::string request_event_id;
    std::int64_t request_revision = 0;
    std::string conversation_id;
    std::string message_id;
    std::string talix_session_id;
    std::string lifecycle_id;
    std::string source_device_id;
    std::string protected_request_json;
    std::optional<std::string> runtime_id;
    std::optional<std::string> model_id;
};
[[nodiscard]] Result<std::optional<VelmarrRemoteCandidate>> load_remote_candidate(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

// Own transaction: terminalizes a queued turn that is no longer valid; false
// when it was no longer queued or still valid (nothing changed).
[[nodiscard]] Result<bool> classify_invalid_velmarr_candidate(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    std::string_view request_id, std::string_view conversation_id, std::string_view lifecycle_id);

// Own transaction: 'running' to 'blocked' with the message (a stale turn is
// terminalized instead; a turn another actor moved is left alone).
[[nodiscard]] Result<void> block_running_velmarr_turn(storage::Connection& db,
                                                      const accounts::authority::ActiveAccountAuthority& authority,
                                                      const VelmarrSigner& signer, std::string_view request_id,
                                                      std::string_view conversation_id, std::string_view lifecycle_id,
                                                      const std::optional<std::string>& model_id,
                                                      std::string_view message);

// The stored terminal result of one remote turn.
struct PersistedVelmarrTerminal {
    std::string request_id;
    std::string session_id;
    std::string runtime_id;
    std::string model_id;
    std::string outcome;
    std::string summary;
    std::optional<std::string> final_text;
    friend bool operator==(const PersistedVelmarrTerminal&, const PersistedVelmarrTerminal&) = default;
};
const dispatcher::RecordTable& record_table(const PersistedVelmarrTerminal*);
[[nodiscard]] PersistedVelmarrTerminal persisted_terminal_of(const velmarr::VelmarrTerminalResult& result);
// Members in any order, unknown members skipped, a duplicate refused.
[[nodiscard]] Result<PersistedVelmarrTerminal> read_persisted_velmarr_terminal(std::string_view text);
[[nodiscard]] Result<std::string> write_persisted_velmarr_terminal(const PersistedVelmarrTerminal& record);

// "cancelled" for "cancelled" and "interrupted", "failed" otherwise.
[[nodiscard]] std::string_view velmarr_terminal_failure_classification(std::string_view outcome);

// Own transactions: exports a stored result of a running turn.
[[nodiscard]] Result<void> export_velmarr_terminal(storage::Connection& db,
                                                   const accounts::authority::ActiveAccountAuthority& authority,
                                                   const VelmarrSigner& signer,
                                                   const PersistedVelmarrTerminal& record);

// Own transactions: seals the runtime's result into its turn (once), then
// exports it. A result of no remote turn changes nothing.
[[nodiscard]] Result<void> persist_and_export_velmarr_terminal_result(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    const velmarr::VelmarrTerminalResult& result);

// Exports the oldest stored but unexported result; false when none. A
// stored result that no longer opens, reads or matches its seat ends its
// turn 'blocked' with that error, so one bad row cannot hold back the rest.
[[nodiscard]] Result<bool> recover_one_velmarr_terminal_export(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const VelmarrSigner& signer);

}  // namespace talix::ondova::velmarr_bridge
