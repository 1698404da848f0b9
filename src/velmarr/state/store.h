// Velmarr's state document: every session of every account, each account's
// model and skill settings, and the marks older documents need to be given
// to an account. The runtime owns the one in-memory VelmarrStore behind its
// state lock (frame.h); everything here is plain values and functions that
// the lock holder calls. Maps are written in byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {

// The model id of a new session and of an account without model state.
inline constexpr std::string_view DEFAULT_MODEL_ID = "claude-fable-5";
// The layout this version reads and writes.
inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 8;

inline constexpr std::string_view SESSION_NOT_FOUND = "Velmarr session was not found.";

// The execution back-end an account chose.
struct VelmarrExecutionSelection {
    std::string runtime_id;
    std::string model_id;
    friend bool operator==(const VelmarrExecutionSelection&, const VelmarrExecutionSelection&) = default;
};

struct AccountModelState {
    std::optional<VelmarrExecutionSelection> native_selection{};
    std::string active_model_id = std::string(DEFAULT_MODEL_ID);
    std::optional<std::string> pending_model_id{};
    friend bool operator==(const AccountModelState&, const AccountModelState&) = default;
};

struct AccountSkillState {
    bool delegate_enabled = true;
    std::map<std::string, bool> enabled_skills{};
    friend bool operator==(const AccountSkillState&, const AccountSkillState&) = default;
};

// One stored session. All twelve keys are always written, absent values as
// null. `events` are JSON objects held with their keys in byte order.
struct SessionRecord {
    std::string owner_account_ref;
    std::optional<std::string> active_skill_id{};
    std::optional<std::string> continuity_conversation_id{};
    CodingSession session;
    std::vector<json::Value> events{};
    // The seq of the newest appended event (0: none yet).
    std::uint64_t next_seq = 0;
    std::map<std::string, std::string> native_sessions{};
    std::vector<QueuedTurn> pending_turns{};
    std::vector<QueuedTurn> inflight_queued_batch{};
    std::vector<std::string> accepted_request_ids{};
    std::vector<VelmarrWorkOrder> work_orders{};
    std::vector<BackgroundJob> background_jobs{};
    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct VelmarrStore {
    // A document without the key is of the first layout.
    std::uint32_t schema_version = 1;
    std::optional<std::string> legacy_sessions_owner_account_ref{};
    std::string active_model_id = std::string(DEFAULT_MODEL_ID);
    std::optional<std::string> pending_model_id{};
    std::map<std::string, AccountModelState> account_models{};
    std::map<std::string, AccountSkillState> account_skills{};
    std::map<std::string, SessionRecord> sessions{};
    friend bool operator==(const VelmarrStore&, const VelmarrStore&) = default;

    // The document of a computer without state.json: the current layout and
    // nothing in it.
    [[nodiscard]] static VelmarrStore fresh();
};

const dispatcher::RecordTable& record_table(const VelmarrExecutionSelection*);
const dispatcher::RecordTable& record_table(const AccountModelState*);
const dispatcher::RecordTable& record_table(const AccountSkillState*);
const dispatcher::RecordTable& record_table(const SessionRecord*);
const dispatcher::RecordTable& record_table(const VelmarrStore*);

// Reads one document: exactly one JSON value, only space, tab, LF and CR
// around it, every record by its table. After the read every session's
// `nextSeq` is at least its highest stored `seq`, and work-order modes use
// the current spelling. The error is the reader's, with its position.
[[nodiscard]] Result<VelmarrStore> read_store_text(std::string_view text);
// The compact document; fails only for a text that is not valid UTF-8.
[[nodiscard]] Result<std::string> write_store_text(const VelmarrStore& store);

// The account's settings, or the defaults when it has none; nothing is
// inserted. The `_mut` twins insert the defaults when missing.
[[nodiscard]] AccountModelState account_model(const VelmarrStore& store, std::string_view owner_account_ref);
[[nodiscard]] AccountSkillState account_skill(const VelmarrStore& store, std::string_view owner_account_ref);
AccountModelState& account_model_mut(VelmarrStore& store, std::string_view owner_account_ref);
AccountSkillState& account_skill_mut(VelmarrStore& store, std::string_view owner_account_ref);

// The session stored under `session_id` when `owner_account_ref` owns it;
// another account's session is reported exactly like a missing one.
[[nodiscard]] Result<const SessionRecord*> owned_session(const VelmarrStore& store, std::string_view session_id,
                                                         std::string_view owner_account_ref);
[[nodiscard]] Result<SessionRecord*> owned_session_mut(VelmarrStore& store, std::string_view session_id,
                                                       std::string_view owner_account_ref);

// An event's `seq` when it is a non-negative integer (events built in code
// hold signed integers, parsed ones unsigned); none otherwise.
[[nodiscard]] std::optional<std::uint64_t> event_seq(const json::Value& event);

// Appends one event object: raises `nextSeq` and stamps `seq`, `sessionId`
// and `at` over whatever the producer gave, then moves the session's
// `updatedAt`. Fails with "Velmarr events are objects" for anything else.
[[nodiscard]] Result<void> push_event(SessionRecord& record, json::Value event);

// Adds an accepted request id once, keeping at most 128 ids except those
// still carried by a pending or in-flight turn.
void remember_request_id(SessionRecord& record, std::string_view request_id);

// The number of the session's jobs still "running", and the same number
// stored in the session's `backgroundJobCount`.
[[nodiscard]] std::uint64_t running_background_job_count(const SessionRecord& record);
void refresh_background_job_count(SessionRecord& record);
// The number of work orders "queued" or "running".
[[nodiscard]] std::uint64_t open_work_order_count(const SessionRecord& record);

}  // namespace talix::velmarr
