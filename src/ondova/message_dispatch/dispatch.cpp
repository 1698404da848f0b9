#include "ondova/message_dispatch/dispatch.h"

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/identity.h"
#include "ondova/messages/records.h"
#include "storage/sqlite.h"

#include <algorithm>

namespace talix::ondova::message_dispatch {

namespace {

// One statement per transition, never built from input: ?1 the account, ?2
// the request id, ?3 the time now, ?4 to ?7 the transition's own values.
struct FixedStatement {
    DispatchTransition transition;
    std::string_view sql;
};

// The highest parameter a statement names (SQLite refuses a binding past it).
int highest_parameter(std::string_view sql) {
    int highest = 0;
    for (std::size_t at = sql.find('?'); at != std::string_view::npos; at = sql.find('?', at + 1))
        if (at + 1 < sql.size() && sql[at + 1] >= '1' && sql[at + 1] <= '9') highest = std::max(highest, sql[at + 1] - '0');
    return highest;
}

constexpr FixedStatement DISPATCH_STATEMENTS[] = {
    {DispatchTransition::block_desktop_attachments,
     "UPDATE ondova_message_dispatch SET state = 'blocked', detail = ?4 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2"},
    {DispatchTransition::fail_interrupted_provider,
     "UPDATE ondova_message_dispatch SET state = 'failed', detail = ?4, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND runtime_id = 'provider' AND state = 'accepted'"},
    {DispatchTransition::block_no_selection,
     "UPDATE ondova_message_dispatch SET state = 'blocked', detail = ?4 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2"},
    {DispatchTransition::block_no_session,
     "UPDATE ondova_message_dispatch SET state = 'blocked', detail = ?4 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2"},
    {DispatchTransition::assign_to_desktop,
     "UPDATE ondova_message_dispatch SET state = 'assigned', owner_device_id = ?5, session_id = ?6, detail = ?4, "
     "updated_at = ?3 WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'pending'"},
    {DispatchTransition::note_plan_refused,
     "UPDATE ondova_message_dispatch SET detail = ?4 WHERE owner_account_ref = ?1 AND request_id = ?2"},
    {DispatchTransition::record_seat,
     "UPDATE ondova_message_dispatch SET runtime_id = ?6, model_id = ?7 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2"},
    {DispatchTransition::note_submit_refused,
     "UPDATE ondova_message_dispatch SET detail = ?4 WHERE owner_account_ref = ?1 AND request_id = ?2"},
    {DispatchTransition::accept_on_desktop,
     "UPDATE ondova_message_dispatch SET state = 'accepted', detail = ?4, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'assigned'"},
    {DispatchTransition::complete_reply,
     "UPDATE ondova_message_dispatch SET state = 'completed', detail = ?4, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state IN ('assigned', 'accepted')"},
    {DispatchTransition::fail_turn,
     "UPDATE ondova_message_dispatch SET state = 'failed', detail = ?4, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state IN ('assigned', 'accepted')"},
    {DispatchTransition::note_provider_error,
     "UPDATE ondova_message_dispatch SET detail = ?4 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'failed'"},
    {DispatchTransition::block_phone_attachments,
     "UPDATE ondova_message_dispatch SET state = 'blocked', detail = ?4, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'pending'"},
    {DispatchTransition::hand_to_phone,
     "UPDATE ondova_message_dispatch SET state = CASE WHEN state = 'pending' THEN 'assigned' ELSE state END, "
     "owner_device_id = ?5, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state IN ('pending', 'assigned', 'accepted')"},
    {DispatchTransition::phone_receipt,
     "UPDATE ondova_message_dispatch SET state = ?7, detail = ?4, updated_at = ?3 "
     "WHERE owner_account_ref = ?1 AND request_id = ?2 AND owner_device_id = ?5 "
     "AND state IN ('assigned', 'accepted')"},
};

const FixedStatement& statement_of(DispatchTransition transition) {
    for (const FixedStatement& statement : DISPATCH_STATEMENTS)
        if (statement.transition == transition) return statement;
    return DISPATCH_STATEMENTS[0];  // every enumerator has its row
}

Result<std::string> detail_of(const DispatchUpdate& update) {
    switch (update.transition) {
        case DispatchTransition::block_desktop_attachments: return std::string(DETAIL_DESKTOP_ATTACHMENTS);
        case DispatchTransition::fail_interrupted_provider: return std::string(DETAIL_PROVIDER_INTERRUPTED);
        case DispatchTransition::block_no_selection: return std::string(DETAIL_NO_SELECTION);
        case DispatchTransition::block_no_session: return std::string(DETAIL_NO_SESSION);
        case DispatchTransition::assign_to_desktop: return std::string(DETAIL_WAITING_FOR_VELMARR);
        case DispatchTransition::note_plan_refused: return std::string(DETAIL_PLAN_REFUSED);
        case DispatchTransition::record_seat: return std::string();
        case DispatchTransition::note_submit_refused: return std::string(DETAIL_SUBMIT_REFUSED);
        case DispatchTransition::accept_on_desktop: return std::string(DETAIL_VELMARR_ACCEPTED);
        case DispatchTransition::complete_reply: return std::string(DETAIL_VELMARR_REPLIED);
        case DispatchTransition::fail_turn: return std::string(DETAIL_VELMARR_FAILED);
        case DispatchTransition::note_provider_error: return update.provider_error;
        case DispatchTransition::block_phone_attachments: return std::string(DETAIL_PHONE_ATTACHMENTS);
        case DispatchTransition::hand_to_phone: return std::string();
        case DispatchTransition::phone_receipt:
            if (update.reported_state == "blocked") return std::string(DETAIL_PHONE_BLOCKED);
            if (update.reported_state == "accepted" || update.reported_state == "completed" ||
                update.reported_state == "failed")
                return std::string(DETAIL_PHONE_REPORTED_PREFIX) + update.reported_state;
            return fail("Dispatch receipt state is not one the phone may report.");
    }
    return std::string();
}

}  // namespace

Result<void> enqueue_message_dispatch(storage::Connection& db, std::string_view owner_account_ref,
                                      const messages::OndovaMessagesOutboxItem& item,
                                      std::string_view target_agent_id) {
    const json::Value& data = item.event.payload.data;
    const bool is_object = data.is_object();
    const auto role = is_object ? data.find("role") : data.end();
    const bool user = is_object && role != data.end() && role->is_string() && role->get<std::string>() == "user";
    if (!user || target_agent_id.empty()) return {};
    const auto request = data.find("requestId");
    if (request == data.end() || !request->is_string()) return fail(std::string(REQUEST_IDENTITY_MISSING));
    const std::string request_id = request->get<std::string>();
    TRY(db.execute_cached(
        "INSERT INTO ondova_message_dispatch (owner_account_ref, request_id, message_event_id, target_agent_id, "
        "state, detail, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', '', ?5, ?5) "
        "ON CONFLICT(owner_account_ref, request_id) DO NOTHING",
        owner_account_ref, request_id, item.event.event_id, target_agent_id, item.created_at));
    const auto stored = TRY(db.query_one_cached(
        "SELECT message_event_id FROM ondova_message_dispatch WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, owner_account_ref, request_id));
    if (!stored || *stored != item.event.event_id) return fail(std::string(REQUEST_IDENTITY_REUSED));
    return {};
}

Result<std::uint64_t> run_dispatch_transition(storage::Connection& db, std::string_view owner_account_ref,
                                              const DispatchUpdate& update) {
    const std::string detail = TRY(detail_of(update));
    const FixedStatement& statement = statement_of(update.transition);
    auto prepared = TRY(db.prepare(statement.sql));
    const int parameters = highest_parameter(statement.sql);
    TRY(prepared.bind(1, owner_account_ref));
    TRY(prepared.bind(2, update.request_id));
    if (parameters >= 3) TRY(prepared.bind(3, now_rfc3339()));
    if (parameters >= 4) TRY(prepared.bind(4, detail));
    if (parameters >= 5) TRY(prepared.bind(5, update.device_id));
    if (parameters >= 6) {
        if (update.transition == DispatchTransition::record_seat) {
            TRY(update.runtime_id ? prepared.bind(6, *update.runtime_id) : prepared.bind_null(6));
        } else {
            TRY(update.session_id ? prepared.bind(6, *update.session_id) : prepared.bind_null(6));
        }
    }
    if (parameters >= 7) {
        if (update.transition == DispatchTransition::phone_receipt) {
            TRY(prepared.bind(7, update.reported_state));
        } else {
            TRY(update.model_id ? prepared.bind(7, *update.model_id) : prepared.bind_null(7));
        }
    }
    TRY(prepared.run());
    return static_cast<std::uint64_t>(db.changes());
}

Result<std::uint64_t> update_dispatch_under_authority(storage::Connection& db,
                                                      const accounts::authority::ActiveAccountAuthority& authority,
                                                      const DispatchUpdate& update) {
    const auto guard = TRY(accounts::authority::transition());
    TRY(accounts::authority::assert_unchanged(db, authority));
    return run_dispatch_transition(db, authority.owner_account_ref, update);
}

Result<bool> claim_provider_dispatch(storage::Connection& db,
                                     const accounts::authority::ActiveAccountAuthority& authority,
                                     const identity::OndovaInstallationIdentity& installation,
                                     std::string_view request_id, std::string_view session_id,
                                     const velmarr::VelmarrExecutionSelection& selection) {
    const auto guard = TRY(accounts::authority::transition());
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(db.execute(
        "UPDATE ondova_message_dispatch SET owner_device_id = ?3, session_id = ?4, runtime_id = 'provider', "
        "model_id = ?5, state = 'accepted', detail = ?6, updated_at = ?7 "
        "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state IN ('pending', 'assigned') "
        "AND runtime_id IS NULL AND (owner_device_id IS NULL OR owner_device_id = ?3)",
        authority.owner_account_ref, request_id, installation.device_id, session_id, selection.model_id,
        DETAIL_CONTACTING_PROVIDER, now_rfc3339()));
    return db.changes() == 1;
}

Result<std::uint64_t> retry_blocked_dispatch(storage::Connection& db, std::string_view owner_account_ref,
                                             std::string_view message_event_id) {
    TRY(db.execute(
        "UPDATE ondova_message_dispatch SET state = CASE WHEN owner_device_id IS NULL THEN 'pending' "
        "ELSE 'assigned' END, detail = ?3, updated_at = ?4 "
        "WHERE owner_account_ref = ?1 AND message_event_id = ?2 AND state = 'blocked'",
        owner_account_ref, message_event_id, DETAIL_RETRYING, now_rfc3339()));
    return static_cast<std::uint64_t>(db.changes());
}

}  // namespace talix::ondova::message_dispatch
