#include "velmarr/state/store.h"

#include <algorithm>

namespace talix::velmarr {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

VelmarrStore VelmarrStore::fresh() {
    VelmarrStore store;
    store.schema_version = CURRENT_SCHEMA_VERSION;
    return store;
}

const RecordTable& record_table(const VelmarrExecutionSelection*) {
    using S = VelmarrExecutionSelection;
    static constexpr FieldRow FIELDS[] = {
        field<&S::runtime_id>("runtimeId", Presence::required),
        field<&S::model_id>("modelId", Presence::required),
    };
    static constexpr RecordTable TABLE{"VelmarrExecutionSelection", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const AccountModelState*) {
    using M = AccountModelState;
    static constexpr FieldRow FIELDS[] = {
        field<&M::native_selection>("nativeSelection", Presence::optional),
        field<&M::active_model_id>("activeModelId", Presence::defaulted),
        field<&M::pending_model_id>("pendingModelId", Presence::optional),
    };
    static constexpr RecordTable TABLE{"AccountModelState", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const AccountSkillState*) {
    using K = AccountSkillState;
    static constexpr FieldRow FIELDS[] = {
        field<&K::delegate_enabled>("delegateEnabled", Presence::defaulted),
        field<&K::enabled_skills>("enabledSkills", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"AccountSkillState", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const SessionRecord*) {
    using R = SessionRecord;
    static constexpr FieldRow FIELDS[] = {
        field<&R::owner_account_ref>("ownerAccountRef", Presence::defaulted),
        field<&R::active_skill_id>("activeSkillId", Presence::optional),
        field<&R::continuity_conversation_id>("continuityConversationId", Presence::optional),
        field<&R::session>("session", Presence::required),
        field<&R::events>("events", Presence::defaulted),
        field<&R::next_seq>("nextSeq", Presence::defaulted),
        field<&R::native_sessions>("nativeSessions", Presence::defaulted),
        field<&R::pending_turns>("pendingTurns", Presence::defaulted),
        field<&R::inflight_queued_batch>("inflightQueuedBatch", Presence::defaulted),
        field<&R::accepted_request_ids>("acceptedRequestIds", Presence::defaulted),
        field<&R::work_orders>("workOrders", Presence::defaulted),
        field<&R::background_jobs>("backgroundJobs", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"SessionRecord", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VelmarrStore*) {
    using S = VelmarrStore;
    static constexpr FieldRow FIELDS[] = {
        field<&S::schema_version>("schemaVersion", Presence::defaulted),
        field<&S::legacy_sessions_owner_account_ref>("legacySessionsOwnerAccountRef", Presence::optional),
        field<&S::active_model_id>("activeModelId", Presence::defaulted),
        field<&S::pending_model_id>("pendingModelId", Presence::optional),
        field<&S::account_models>("accountModels", Presence::defaulted),
        field<&S::account_skills>("accountSkills", Presence::defaulted),
        field<&S::sessions>("sessions", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"VelmarrStore", FIELDS, UnknownKeys::skip};
    return TABLE;
}

std::optional<std::uint64_t> event_seq(const json::Value& event) {
    if (!event.is_object()) return std::nullopt;
    const auto found = event.find("seq");
    if (found == event.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

namespace {

// A record written without `nextSeq` (or with one below its events) would
// number its next event again from the bottom, breaking the ascending `seq`
// order that pollers and journal recovery rely on.
void raise_next_seq(SessionRecord& record) {
    for (const auto& event : record.events) {
        if (const auto seq = event_seq(event)) record.next_seq = std::max(record.next_seq, *seq);
    }
}

void normalize_modes(SessionRecord& record) {
    for (auto& order : record.work_orders) order.mode = normalized_work_order_mode(std::move(order.mode));
    for (auto* turns : {&record.pending_turns, &record.inflight_queued_batch}) {
        for (auto& turn : *turns) {
            if (turn.work_order_mode) turn.work_order_mode = normalized_work_order_mode(std::move(*turn.work_order_mode));
        }
    }
}

}  // namespace

Result<VelmarrStore> read_store_text(std::string_view text) {
    auto store = dispatcher::read_text<VelmarrStore>(text);
    if (!store) return store;
    for (auto& [id, record] : store->sessions) {
        raise_next_seq(record);
        normalize_modes(record);
    }
    return store;
}

Result<std::string> write_store_text(const VelmarrStore& store) { return dispatcher::write_text(store); }

AccountModelState account_model(const VelmarrStore& store, std::string_view owner_account_ref) {
    const auto found = store.account_models.find(std::string(owner_account_ref));
    return found == store.account_models.end() ? AccountModelState{} : found->second;
}

AccountSkillState account_skill(const VelmarrStore& store, std::string_view owner_account_ref) {
    const auto found = store.account_skills.find(std::string(owner_account_ref));
    return found == store.account_skills.end() ? AccountSkillState{} : found->second;
}

AccountModelState& account_model_mut(VelmarrStore& store, std::string_view owner_account_ref) {
    return store.account_models.try_emplace(std::string(owner_account_ref)).first->second;
}

AccountSkillState& account_skill_mut(VelmarrStore& store, std::string_view owner_account_ref) {
    return store.account_skills.try_emplace(std::string(owner_account_ref)).first->second;
}

Result<const SessionRecord*> owned_session(const VelmarrStore& store, std::string_view session_id,
                                           std::string_view owner_account_ref) {
    const auto found = store.sessions.find(std::string(session_id));
    if (found == store.sessions.end() || found->second.owner_account_ref != owner_account_ref) {
        return fail(std::string(SESSION_NOT_FOUND));
    }
    return &found->second;
}

Result<SessionRecord*> owned_session_mut(VelmarrStore& store, std::string_view session_id,
                                         std::string_view owner_account_ref) {
    const auto found = store.sessions.find(std::string(session_id));
    if (found == store.sessions.end() || found->second.owner_account_ref != owner_account_ref) {
        return fail(std::string(SESSION_NOT_FOUND));
    }
    return &found->second;
}

Result<void> push_event(SessionRecord& record, json::Value event) {
    if (!event.is_object()) return fail("Velmarr events are objects");
    record.next_seq += 1;
    event["seq"] = record.next_seq;
    event["sessionId"] = record.session.id;
    event["at"] = now_ms();
    record.session.updated_at = now_ms();
    record.events.push_back(std::move(event));
    return {};
}

void remember_request_id(SessionRecord& record, std::string_view request_id) {
    constexpr std::size_t LIMIT = 128;
    auto& ids = record.accepted_request_ids;
    if (std::find(ids.begin(), ids.end(), request_id) != ids.end()) return;
    ids.emplace_back(request_id);
    const auto carried = [&](const std::string& id) {
        const auto in = [&](const std::vector<QueuedTurn>& turns) {
            return std::any_of(turns.begin(), turns.end(), [&](const QueuedTurn& t) { return t.request_id == id; });
        };
        return in(record.pending_turns) || in(record.inflight_queued_batch);
    };
    // The newest id always stays, or a retry of the request just accepted
    // would run twice; so do the ids a queued turn still carries (the queue
    // holds at most 64, so the list stays near its bound). The oldest of the
    // others go.
    while (ids.size() > LIMIT) {
        const auto older_end = std::prev(ids.end());
        const auto oldest = std::find_if(ids.begin(), older_end, [&](const std::string& id) { return !carried(id); });
        if (oldest == older_end) break;
        ids.erase(oldest);
    }
}

std::uint64_t running_background_job_count(const SessionRecord& record) {
    return static_cast<std::uint64_t>(std::count_if(record.background_jobs.begin(), record.background_jobs.end(),
                                                    [](const BackgroundJob& job) { return job.status == "running"; }));
}

void refresh_background_job_count(SessionRecord& record) {
    record.session.background_job_count = running_background_job_count(record);
}

std::uint64_t open_work_order_count(const SessionRecord& record) {
    return static_cast<std::uint64_t>(
        std::count_if(record.work_orders.begin(), record.work_orders.end(), [](const VelmarrWorkOrder& order) {
            return order.status == "running" || order.status == "queued";
        }));
}

}  // namespace talix::velmarr
