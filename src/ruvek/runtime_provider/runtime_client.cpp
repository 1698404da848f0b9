#include "ruvek/runtime_provider/runtime_client.h"

#include "accounts/account_authority.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/inference.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/runtime_models.h"

namespace talix::ruvek::runtime_provider {

namespace {

Result<std::optional<std::string>> chosen_runtime(storage::Connection& db, std::string_view account_ref) {
    return db.query_one("SELECT runtime_id FROM core_runtime_selection WHERE account_ref=?1",
                        [](const storage::Statement& row) { return row.column_text(0); }, account_ref);
}

class SnapshotClient final : public RuntimeProviderClient {
public:
    explicit SnapshotClient(RuntimeSnapshot snapshot) : m_snapshot(std::move(snapshot)) {}

    Result<void> check() override {
        const auto root = TRY(workspace::workspace_root());
        auto db = TRY(workspace::open_database(root));
        const auto authority = TRY(accounts::authority::active_read_only(db));
        if (authority.owner_account_ref != m_snapshot.account_ref ||
            authority.authority_revision != m_snapshot.authority_revision)
            return fail("Runtime request cancelled because the active account changed");
        if (m_snapshot.selection_required) {
            auto chosen = TRY(chosen_runtime(db, m_snapshot.account_ref));
            if (!chosen || *chosen != m_snapshot.runtime_id) return fail("Core runtime selection changed; request cancelled");
        }
        if (m_snapshot.native_lane) {
            const auto& [lane, lane_provider, lane_model] = *m_snapshot.native_lane;
            auto setting = TRY(db.query_one(
                "SELECT provider_id,model_id FROM native_lane_settings WHERE owner_account_ref=?1 AND lane=?2",
                [](const storage::Statement& row) { return std::pair(row.column_text(0), row.column_text(1)); },
                m_snapshot.account_ref, lane));
            const auto pair = setting.value_or(std::pair<std::string, std::string>("inherit", ""));
            if (pair.first != lane_provider || pair.second != lane_model)
                return fail("Native lane selection changed; request cancelled");
            if (lane_provider == "inherit") {
                auto chosen = TRY(chosen_runtime(db, m_snapshot.account_ref));
                if (!chosen || *chosen != m_snapshot.runtime_id)
                    return fail("Inherited Core runtime selection changed; request cancelled");
            }
        }
        auto stored = TRY(db.query_one(
            "SELECT principal,binding_revision FROM core_runtime_providers WHERE account_ref=?1 AND runtime_id=?2",
            [](const storage::Statement& row) { return std::pair(row.column_text(0), row.column_text(1)); },
            authority.owner_account_ref, m_snapshot.runtime_id));
        if (!stored || stored->first != m_snapshot.principal || stored->second != m_snapshot.binding_revision)
            return fail("Runtime request cancelled because its binding changed");
        return {};
    }

    Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request,
                                                 std::chrono::milliseconds time_limit,
                                                 const CallerCheck& caller_check) override {
        TRY(check());
        const Guard request_guard = [this, &caller_check]() -> Result<void> {
            TRY(check());
            if (caller_check) TRY(caller_check());
            return {};
        };
        const auto before = TRY(discover_checked(m_snapshot.runtime_id, request_guard));
        if (before.principal != m_snapshot.principal)
            return fail("The runtime account changed. Verify this runtime again in TALIX Core.");
        bool listed = false;
        for (const auto& model : before.models) listed = listed || model.model_id == request.model;
        if (!listed) return fail("The requested model is no longer in the runtime catalog");
        auto answer = TRY(infer(m_snapshot.runtime_id, request, time_limit, request_guard));
        const auto after = TRY(discover_checked(m_snapshot.runtime_id, request_guard));
        if (after.principal != m_snapshot.principal)
            return fail("Runtime account changed during inference; response was discarded");
        TRY(check());
        if (caller_check) TRY(caller_check());
        return answer;
    }

private:
    RuntimeSnapshot m_snapshot;
};

}  // namespace

Result<std::shared_ptr<RuntimeProviderClient>> RuntimeProviderClient::from_snapshot(
    std::string_view provider_id, const std::optional<std::string>& binding) {
    if (!binding) return fail("Runtime account binding is missing");
    auto snapshot = read_snapshot(*binding);
    if (!snapshot) return fail("Runtime account binding is malformed");
    const bool matches = (provider_id == CODEX_RUNTIME && snapshot->runtime_id == CODEX) ||
                         (provider_id == CLAUDE_CODE_RUNTIME && snapshot->runtime_id == CLAUDE_CODE);
    if (!matches) return fail("Runtime provider binding does not match");
    auto client = std::make_shared<SnapshotClient>(std::move(*snapshot));
    TRY(client->check());
    return std::shared_ptr<RuntimeProviderClient>(std::move(client));
}

}  // namespace talix::ruvek::runtime_provider
