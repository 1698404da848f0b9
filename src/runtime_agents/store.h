// The runtime-agent store: the account's phone-run agents, the phone-agents
// switch, turns with their queue and numbered events, and thread sessions, as
// plain functions over the caller's open connection. It keeps no state, opens
// no connection and issues no DDL; every statement filters on the owner
// account. Storage failures read "runtime agent storage: " and SQLite's text.
// Submission, claiming and termination run in BEGIN IMMEDIATE, or inside the
// caller's transaction when one is open (issuing none). Any thread, one
// connection per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtime_agents/api_error.h"
#include "runtime_agents/names.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::runtime_agents::store {

inline constexpr std::string_view STORAGE_ERROR_PREFIX = "runtime agent storage: ";
inline constexpr std::string_view FINGERPRINT_DOMAIN = "talix.runtime-agents.v1";
// At most this many turns of one account wait in the queue.
inline constexpr std::int64_t QUEUED_TURN_LIMIT = 8;

inline constexpr std::string_view DEVICE_REMOVED_TURN_MESSAGE =
    "The phone that asked for this turn was removed from TALIX OS, so the turn was stopped.";
inline constexpr std::string_view AGENT_DISCONNECTED_TURN_MESSAGE =
    "This agent was disconnected, so the turn was stopped.";
inline constexpr std::string_view RESTART_TURN_MESSAGE =
    "TALIX OS restarted while this turn was running. It may have finished some work; check before asking again.";
inline constexpr std::string_view AGENT_NOT_SAVED = "Agent was not saved.";
inline constexpr std::string_view SAVE_MESSAGE_FAILED = "TALIX OS could not save this message. Try again.";
inline constexpr std::string_view QUEUE_FULL_MESSAGE =
    "TALIX OS is busy with other agent turns. Try again in a moment.";
inline constexpr std::string_view TURN_ID_CONFLICT_MESSAGE =
    "That message ID was already used for a different message. Send it again as a new message.";
inline constexpr std::string_view AGENT_NOT_FOUND_MESSAGE =
    "This agent is no longer connected to TALIX OS. Add it again from Ondova.";

// "runtime agent storage: " followed by the database's error text.
[[nodiscard]] std::string db(std::string_view database_error);

struct AgentRecord {
    std::string agent_id;
    std::string runtime_id;
    std::string display_name;
    std::string folder_name;
    std::optional<std::string> working_directory;
    std::string state;  // "connected" or "disconnected"
    std::string created_at;

    // The five members the phone sees: no folder, no working directory.
    [[nodiscard]] json::Value wire() const;
    friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

struct TurnRecord {
    std::string owner_account_ref;
    std::string turn_id;
    std::string agent_id;
    std::string conversation_id;
    std::string message_id;
    std::string fingerprint;
    std::string requesting_device_id;
    std::string state;
    std::optional<std::string> final_text;
    std::optional<std::string> summary_state;
    std::optional<std::string> detail;

    // "completed", "failed", "cancelled" or "execution_uncertain".
    [[nodiscard]] bool terminal() const;
    friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};

struct ConnectInput {
    std::string display_name;  // already validated
    std::optional<std::string> working_directory;
    std::string runtime_id;
    std::string client_connection_id;
    std::string owner_account_ref;
    std::optional<std::string> created_by_device_id;

    [[nodiscard]] std::string agent_id() const;
};

struct SubmitTurnInput {
    std::string_view agent_id;
    std::string_view conversation_id;
    std::string_view turn_id;
    std::string_view message_id;
    std::string_view text;
    std::string_view requesting_device_id;
};

struct TerminalUpdate {
    std::vector<json::Value> events;  // appended before the final status event
    std::optional<std::string> final_text;
    std::optional<std::string> detail;
    std::string state;  // "completed", "failed", "cancelled", "execution_uncertain"
    std::optional<std::string> summary_state;
};

// The fixed filters of active_turn_ids; never text from a request.
enum class TurnFilter { agent, requesting_device, all };

// ---- agents, settings and trust checks

[[nodiscard]] Result<std::optional<AgentRecord>> load_agent(storage::Connection& database,
                                                            std::string_view owner_account_ref,
                                                            std::string_view agent_id);
// By creation time, then agent id; connected agents only unless asked.
[[nodiscard]] Result<std::vector<AgentRecord>> list_agents(storage::Connection& database,
                                                           std::string_view owner_account_ref,
                                                           bool include_disconnected);
// Creates the agent, or reconnects a disconnected one keeping its first name,
// folder, working directory and creating device; (record, created).
[[nodiscard]] Result<std::pair<AgentRecord, bool>> connect_agent(storage::Connection& database,
                                                                 std::string_view owner_account_ref,
                                                                 const ConnectInput& input);
// None for an unknown agent; else the ids of the turns it cancelled.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> disconnect_agent(storage::Connection& database,
                                                                               std::string_view owner_account_ref,
                                                                               std::string_view agent_id);
// No settings row reads as enabled.
[[nodiscard]] Result<bool> phone_agents_enabled(storage::Connection& database, std::string_view owner_account_ref);
[[nodiscard]] Result<void> set_phone_agents_enabled(storage::Connection& database,
                                                    std::string_view owner_account_ref, bool enabled);
[[nodiscard]] Result<bool> has_trusted_device(storage::Connection& database, std::string_view owner_account_ref);
// The session exists, its device is trusted, neither is revoked and it
// expires strictly after now.
[[nodiscard]] Result<bool> session_still_trusted(storage::Connection& database, std::string_view owner_account_ref,
                                                 std::string_view session_id);
// Whether the runtime-agent tables exist yet.
[[nodiscard]] Result<bool> tables_exist(storage::Connection& database);

// ---- turn queue, events and thread sessions

// Queues the turn idempotently under the captured authority; (record, newly
// queued). Refusals are ApiErrors; storage text never reaches the phone.
[[nodiscard]] ApiResult<std::pair<TurnRecord, bool>> submit_turn_for_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    const SubmitTurnInput& input);
// Moves queued turns to running in queue order while fewer than `limit`
// (agent, conversation) pairs run, one running turn per pair.
[[nodiscard]] Result<std::vector<TurnRecord>> claim_runnable_turns(storage::Connection& database,
                                                                   std::string_view owner_account_ref,
                                                                   std::uint64_t limit);
// Records the process group of a running turn and drops its prompt.
[[nodiscard]] Result<bool> mark_started(storage::Connection& database, std::string_view owner_account_ref,
                                        std::string_view turn_id, std::optional<std::int64_t> process_group);
[[nodiscard]] Result<std::optional<std::string>> turn_prompt(storage::Connection& database,
                                                             std::string_view owner_account_ref,
                                                             std::string_view turn_id);
[[nodiscard]] Result<std::optional<std::string>> turn_state(storage::Connection& database,
                                                            std::string_view owner_account_ref,
                                                            std::string_view turn_id);
[[nodiscard]] Result<std::optional<TurnRecord>> load_turn(storage::Connection& database,
                                                          std::string_view owner_account_ref,
                                                          std::string_view turn_id);
// Appends the event with the next sequence, computed in the same statement.
[[nodiscard]] Result<void> append_event_unchecked(storage::Connection& database, std::string_view owner_account_ref,
                                                  std::string_view turn_id, const json::Value& event);
// The same, only while the turn runs (the check is part of the statement).
[[nodiscard]] Result<bool> append_event_if_running(storage::Connection& database,
                                                   std::string_view owner_account_ref, std::string_view turn_id,
                                                   const json::Value& event);
// Events with a sequence above `after`, at most `limit`, each with "eventId",
// "sequence" and "at" and then the stored object's own members. A stored row
// that is not JSON fails the call with the reader's sentence (no prefix).
[[nodiscard]] Result<std::vector<json::Value>> events_after(storage::Connection& database,
                                                            std::string_view owner_account_ref,
                                                            std::string_view turn_id, std::int64_t after,
                                                            std::int64_t limit);
[[nodiscard]] Result<std::optional<std::string>> thread_session(storage::Connection& database,
                                                                std::string_view owner_account_ref,
                                                                std::string_view agent_id,
                                                                std::string_view conversation_id);
[[nodiscard]] Result<void> store_thread_session(storage::Connection& database, std::string_view owner_account_ref,
                                                std::string_view agent_id, std::string_view conversation_id,
                                                std::string_view native_session_id);

// ---- termination, cancellation and restart recovery

// Ends a queued or running turn with its events and then its final status
// event, all or nothing; false when the turn was absent or already ended.
[[nodiscard]] Result<bool> terminate_turn(storage::Connection& database, std::string_view owner_account_ref,
                                          std::string_view turn_id, const TerminalUpdate& update);
// Ids of the matching queued and running turns, oldest first. `value` is the
// agent id or device id for those filters and ignored for `all`.
[[nodiscard]] Result<std::vector<std::string>> active_turn_ids(storage::Connection& database,
                                                               std::string_view owner_account_ref, TurnFilter filter,
                                                               std::string_view value);
// Cancels every unfinished turn the phone `device_id` asked for, recording
// DEVICE_REMOVED_TURN_MESSAGE; the ids it cancelled. The revocation of the
// phone calls it inside its own transaction.
[[nodiscard]] Result<std::vector<std::string>> cancel_turns_for_device(storage::Connection& database,
                                                                       std::string_view owner_account_ref,
                                                                       std::string_view device_id);
[[nodiscard]] Result<std::vector<std::string>> cancel_turns_for_account(storage::Connection& database,
                                                                        std::string_view owner_account_ref,
                                                                        std::string_view detail);
// Ends every account's running turn as "execution_uncertain" after stopping
// any process group of it that outlived the previous run; the count ended.
[[nodiscard]] Result<std::int64_t> recover_after_restart(storage::Connection& database);

// ---- pairing status

// Where pairing stands for the account: its latest bootstrap and its trusted
// phones.
[[nodiscard]] Result<json::Value> pairing_status(storage::Connection& database, std::string_view owner_account_ref);

}  // namespace talix::runtime_agents::store
