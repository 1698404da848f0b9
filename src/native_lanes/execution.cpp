#include "native_lanes/execution.h"

#include <array>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "native_lanes/provider_state.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime_provider/records.h"
#include "native_lanes/text.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::native_lanes {

namespace {

using dispatcher::field;
using dispatcher::Presence;




Result<bool> vault_table_exists(storage::Connection& db) {
    auto found = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vault_entries'",
                                  [](const storage::Statement&) { return true; }));
    return found.has_value();
}

// "account.7" → "7"; any other text as it is.
std::string_view account_id_text(std::string_view owner) {
    constexpr std::string_view PREFIX = "account.";
    return owner.starts_with(PREFIX) ? owner.substr(PREFIX.size()) : owner;
}

}  // namespace

const dispatcher::RecordTable& record_table(const NativeLaneExecutionCheck*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&NativeLaneExecutionCheck::succeeded>("succeeded", Presence::required),
        field<&NativeLaneExecutionCheck::checked_at>("checkedAt", Presence::required),
        field<&NativeLaneExecutionCheck::provider>("provider", Presence::required),
        field<&NativeLaneExecutionCheck::model>("model", Presence::required),
        field<&NativeLaneExecutionCheck::message>("message", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NativeLaneExecutionCheck", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const NativeLaneExecutionCheck& check) {
    out = json::Ordered::object();
    out["succeeded"] = check.succeeded;
    out["checkedAt"] = check.checked_at;
    out["provider"] = check.provider;
    out["model"] = check.model;
    out["message"] = check.message;
}

Result<NativeLaneExecutionCheck> read_execution_check(std::string_view text) {
    return dispatcher::read_text<NativeLaneExecutionCheck>(text);
}

Result<LaneExecution> resolve_lane_execution(storage::Connection& db, std::string_view owner, NativeLane lane) {
    LaneExecution out;
    out.settings = TRY(read_lane_settings(db, owner, lane));
    std::optional<std::string> provider_id;
    if (out.settings.provider_id == INHERIT) {
        out.follows_core = true;
        out.model = trimmed(out.settings.model_id);
        if (out.model.empty()) out.model = TRY(core_route_summary(db, owner)).first.model_id;
    } else {
        provider_id = out.settings.provider_id;
        out.model = out.settings.model_id;
    }
    std::optional<std::string> kind;
    if (out.settings.route_kind == ROUTE_API_KEY || out.settings.route_kind == ROUTE_OAUTH)
        kind = out.settings.route_kind;
    out.provider_state = TRY(lane_provider_state(db, owner, provider_id, kind, out.model));
    auto& state = out.provider_state;
    if (state.method == ROUTE_RUNTIME) {
        if (!state.credential_ref) return fail("Missing runtime binding");
        auto snapshot = ruvek::runtime_provider::read_snapshot(*state.credential_ref);
        if (!snapshot) return fail("Invalid runtime binding");
        snapshot->selection_required = false;
        snapshot->native_lane = std::array<std::string, 3>{std::string(lane_text(lane)), out.settings.provider_id,
                                                           out.settings.model_id};
        state.credential_ref = TRY(json::write_compact(ruvek::runtime_provider::to_json(*snapshot)));
        if (out.follows_core && blank(out.settings.model_id)) out.model = state.model;
    }
    return out;
}

Result<std::string> execution_binding_hash(storage::Connection& db, std::string_view owner, NativeLane lane) {
    const LaneExecution execution = TRY(resolve_lane_execution(db, owner, lane));
    return execution_binding_hash(db, owner, lane, execution);
}

Result<std::string> execution_binding_hash(storage::Connection& db, std::string_view owner, NativeLane lane,
                                           const LaneExecution& execution) {
    crypto::Sha256 digest;
    digest.update(owner);

    const auto stored_at = TRY(db.query_one(
        "SELECT updated_at FROM native_lane_settings WHERE owner_account_ref = ?1 AND lane = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, lane_text(lane)));
    json::Ordered settings = execution.settings;
    settings["updatedAt"] = stored_at.value_or(std::string());
    json::Ordered bound = json::Ordered::array();
    bound.push_back(std::move(settings));
    bound.push_back(json::Ordered(execution.provider_state));
    bound.push_back(execution.follows_core);
    bound.push_back(execution.model);
    digest.update(TRY(json::write_compact(bound)));

    if (execution.provider_state.credential_ref) digest.update(*execution.provider_state.credential_ref);
    if (execution.follows_core) digest.update(TRY(ruvek_model(db, owner)));

    if (TRY(vault_table_exists(db))) {
        auto rows = TRY(db.query_all(
            "SELECT entry_id, revision, updated_at FROM vault_entries WHERE owner_account_ref = ?1 ORDER BY entry_id",
            [](const storage::Statement& row) -> Result<std::string> {
                json::Ordered entry = json::Ordered::array({row.column_text(0), row.column_int64(1), row.column_text(2)});
                return json::write_compact(entry);
            },
            owner));
        for (const auto& row : rows) digest.update(row);
    }

    const auto revision = TRY(db.query_one("SELECT state_revision FROM provider_state WHERE owner_account_id = ?1 LIMIT 1",
                                           [](const storage::Statement& row) { return row.column_int64(0); },
                                           account_id_text(owner)));
    const auto value = static_cast<std::uint64_t>(revision.value_or(0));
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest.update(crypto::ByteView(bytes.data(), bytes.size()));
    const auto result = digest.finish();
    return crypto::hex_lower(crypto::ByteView(result.data(), result.size()));
}

NativeLaneExecutionCheck complete_execution_check(ruvek::provider::RuvekProviderClient& client,
                                                  std::string_view provider_id, std::string_view model_id) {
    ruvek::types::ProviderChatRequest request;
    request.model = std::string(model_id);
    request.messages.push_back({"user", std::string(CHECK_PROMPT), {}, std::nullopt});
    const auto reply = client.complete(request);

    const bool called = reply.has_value();
    const bool reported = called && reply->reported_model.has_value();
    const bool model_matches = reported && *reply->reported_model == model_id;
    const bool runtime = is_runtime_provider_id(provider_id);
    bool examined = false;
    bool unreported = false;
    if (runtime && called && (!reported || model_matches)) examined = true;
    if (!runtime && model_matches) examined = true;
    if (runtime && called && !reported) unreported = true;
    bool succeeded = false;
    if (examined) succeeded = reply->content && !blank(*reply->content) && reply->tool_calls.empty();
    if (!succeeded) unreported = false;

    NativeLaneExecutionCheck check;
    check.succeeded = succeeded;
    check.checked_at = now();
    check.provider = std::string(provider_id);
    check.model = std::string(model_id);
    if (succeeded && unreported)
        check.message =
            "The selected runtime returned a live response. Its protocol did not report the actual model identity, so "
            "model identity remains unknown.";
    else if (succeeded)
        check.message =
            "A live response was received using this lane's selected provider and model. This does not verify every "
            "Node or Zurirorer operation.";
    else if (!called || model_matches)
        check.message =
            "No usable response was received. Check the selected model, provider access, quota, and network, then "
            "retry. Provider response details are withheld to protect credentials.";
    else
        check.message =
            "The response reported a different or missing model identity. The selected model is not verified; choose "
            "an explicit model identifier and test again.";
    return check;
}

Result<NativeLaneExecutionCheck> prepare_and_complete_execution_check(std::string_view provider_id,
                                                                      std::string_view model_id,
                                                                      const ruvek::types::RuvekProviderState& state,
                                                                      const ExecutionCheckContext& context) {
    using ruvek::provider::TalixProviderClient;
    auto client = state.method == ROUTE_RUNTIME
                      ? TalixProviderClient::runtime_verification_client(state)
                      : TalixProviderClient::from_state_with_credentials(
                            state, std::make_shared<ruvek::provider::OsKeyringCredentialSource>(),
                            ruvek::provider::provider_endpoints_from_settings(state.provider, state.method));
    {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(context.root));
        TRY(assert_execution_binding_current(db, context.authority, context.lane, context.expected_hash));
    }
    if (!client) {
        return NativeLaneExecutionCheck{false, now(), std::string(provider_id), std::string(model_id),
                                        std::string(CREDENTIAL_NOT_LOADED)};
    }
    return complete_execution_check(*client, provider_id, model_id);
}

Result<void> assert_execution_binding_current(storage::Connection& db,
                                              const accounts::authority::ActiveAccountAuthority& authority,
                                              NativeLane lane, std::string_view expected_hash) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string current = TRY(execution_binding_hash(db, authority.owner_account_ref, lane));
    if (current != expected_hash) return fail(std::string(LANE_CHANGED));
    return {};
}

Result<void> store_authorized_execution_check(storage::Connection& db,
                                              const accounts::authority::ActiveAccountAuthority& authority,
                                              NativeLane lane, std::string_view binding_hash,
                                              const NativeLaneExecutionCheck& verdict) {
    TRY(assert_execution_binding_current(db, authority, lane, binding_hash));
    const std::string text = TRY(json::write_compact(json::Ordered(verdict)));
    return db.execute(
        "INSERT INTO native_lane_execution_checks(owner_account_ref, lane, binding_hash, result_json) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(owner_account_ref, lane) DO UPDATE SET "
        "binding_hash=excluded.binding_hash, result_json=excluded.result_json",
        authority.owner_account_ref, lane_text(lane), binding_hash, text);
}

}  // namespace talix::native_lanes
