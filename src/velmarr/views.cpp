#include "velmarr/views.h"

#include <algorithm>

#include "velmarr/runtime_inner.h"

namespace talix::velmarr {

Result<CodingSession> session_view(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                   std::string_view session_id) {
    return runtime.inner().state->with_locked([&](VelmarrStore& store) -> Result<CodingSession> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner_account_ref));
        return record->session;
    });
}

Result<std::vector<CodingSession>> list_sessions(VelmarrRuntime& runtime, std::string_view owner_account_ref) {
    return runtime.inner().state->with_locked([&](VelmarrStore& store) {
        std::vector<CodingSession> views;
        for (const auto& [id, record] : store.sessions) {
            if (record.owner_account_ref != owner_account_ref) continue;
            CodingSession view = record.session;
            view.background_job_count = running_background_job_count(record);
            views.push_back(std::move(view));
        }
        std::stable_sort(views.begin(), views.end(),
                         [](const CodingSession& a, const CodingSession& b) { return a.updated_at > b.updated_at; });
        return views;
    });
}

}  // namespace talix::velmarr
