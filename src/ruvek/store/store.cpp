#include "ruvek/store/store.h"

#include "base/failpoint.h"
#include "ondova/crypto/operation_keys.h"
#include "ruvek/migrations/legacy_claim.h"
#include "ruvek/migrations/run.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/store/captured_account.h"
#include "ruvek/store/history_repair.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/sensitive_fields.h"
#include "ruvek/store/skills.h"
#include "ruvek/store/tool_registry.h"

namespace talix::ruvek::store {
namespace {

// The opening's steps after the connection is set up. One key cache serves
// them all, so each data key is read from the keyring at most once.
Result<void> prepare(storage::Connection& db, const cipher::TalixRuvekFieldCipher& field_cipher,
                     std::string_view owner, std::int64_t account_id) {
    TRY(verify_captured_account(db, account_id, owner));
    ondova::crypto::OperationKeyCache keys(field_cipher.key_store());
    const cipher::KeyedRuvekFieldCipher scoped(field_cipher, keys);
    const bool account_bound = field_cipher.uses_platform_account_bound_envelopes();
    TRY(migrations::apply_with_account_crypto_failpoint(db, account_bound, keys));
    TRY(migrations::stage_legacy_claim_for_account(db, keys, owner));
    TALIX_FAILPOINT("ruvek_store.opening_claim_staged");
    TRY(ensure_account_defaults(db, scoped, owner));
    TRY(migrate_sensitive_fields(db, scoped, owner));
    TALIX_FAILPOINT("ruvek_store.opening_fields_sealed");
    TRY(repair_legacy_provider_history(db, scoped, owner));
    TRY(migrations::complete_legacy_claim_for_account(db, keys, owner, account_bound));
    TALIX_FAILPOINT("ruvek_store.opening_claim_completed");
    TRY(mark_interrupted_runs(db, scoped, owner));
    return {};
}

}  // namespace

Result<RuvekStore> RuvekStore::open_for_authority(const std::string& database_path,
                                                  std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher,
                                                  const accounts::authority::ActiveAccountAuthority& authority) {
    const auto account_id = accounts::ref::validate_account_ref(authority.owner_account_ref);
    if (!account_id) return fail("Ruvek requires a canonical captured account authority");
    if (*account_id != authority.account_id) return fail("Ruvek captured account id and reference disagree");
    storage::Connection db = TRY(storage::Connection::open(database_path));
    TRY(db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}));
    TRY(db.exec("PRAGMA secure_delete = ON"));
    TRY(prepare(db, *field_cipher, authority.owner_account_ref, authority.account_id));
    return RuvekStore(authority.owner_account_ref, authority.account_id, std::move(db), std::move(field_cipher));
}

Result<types::RuvekIdentity> RuvekStore::identity() {
    const auto scope = m_cipher->operation_scope();
    return load_identity(m_db, *scope, m_owner);
}

Result<types::RuvekIdentity> RuvekStore::update_identity(const RuvekIdentityUpdate& update) {
    const auto scope = m_cipher->operation_scope();
    return store::update_identity(m_db, *scope, m_owner, update);
}

Result<types::RuvekRuntimeSettings> RuvekStore::settings() { return load_settings(m_db, m_owner); }

Result<types::RuvekRuntimeSettings> RuvekStore::update_settings(const RuvekRuntimeSettingsUpdate& update) {
    return store::update_settings(m_db, m_owner, update);
}

Result<types::RuvekProviderState> RuvekStore::provider_state() { return store::provider_state(m_db, m_owner); }

Result<std::vector<model_catalog::ProviderModel>> RuvekStore::provider_models() {
    const types::RuvekProviderState state = TRY(provider_state());
    if (!types::is_ready_for_execution(state)) return std::vector<model_catalog::ProviderModel>();
    return model_catalog::list_models_for_provider(m_db, m_owner, state);
}

// The receipt readers join the operation scope of a run operation that
// reads them (an outcome, a snapshot).
Result<std::vector<types::RuvekReceipt>> RuvekStore::recent_receipts() {
    OperationScope scope(*this);
    return store::recent_receipts(m_db, op_cipher(), m_owner);
}

Result<std::vector<types::RuvekReceipt>> RuvekStore::receipts_for_run(std::string_view run_id) {
    OperationScope scope(*this);
    return store::receipts_for_run(m_db, op_cipher(), m_owner, run_id);
}

// ---- Tool registry and permissions, skills, MCP servers -------------------

Result<types::RuvekToolSpec> RuvekStore::register_tool(const types::RuvekToolSpec& spec) {
    return store::register_tool(m_db, m_owner, spec);
}

Result<void> RuvekStore::unregister_tool(std::string_view tool_id) {
    return store::unregister_tool(m_db, m_owner, tool_id);
}

Result<types::RuvekToolSpec> RuvekStore::tool_spec(std::string_view tool_id) {
    return store::tool_spec(m_db, m_owner, tool_id);
}

Result<std::vector<types::RuvekToolSpec>> RuvekStore::tool_specs() { return store::tool_specs(m_db, m_owner); }

Result<types::RuvekToolPermission> RuvekStore::tool_permission(std::string_view tool_id) {
    return store::tool_permission(m_db, m_owner, tool_id);
}

Result<std::vector<types::RuvekToolPermission>> RuvekStore::tool_permissions() {
    return store::tool_permissions(m_db, m_owner);
}

Result<types::RuvekToolPermission> RuvekStore::set_tool_permission(const types::RuvekToolPermissionUpdate& update) {
    const auto scope = m_cipher->operation_scope();
    return store::set_tool_permission(m_db, *scope, m_owner, update);
}

Result<types::RuvekSkill> RuvekStore::save_skill(const types::RuvekSkillInput& input) {
    const auto scope = m_cipher->operation_scope();
    return store::save_skill(m_db, *scope, m_owner, input);
}

Result<void> RuvekStore::delete_skill(std::string_view skill_id) {
    const auto scope = m_cipher->operation_scope();
    return store::delete_skill(m_db, *scope, m_owner, skill_id);
}

Result<types::RuvekSkill> RuvekStore::skill(std::string_view skill_id) {
    const auto scope = m_cipher->operation_scope();
    return store::skill(m_db, *scope, m_owner, skill_id);
}

Result<std::vector<types::RuvekSkill>> RuvekStore::skills() {
    const auto scope = m_cipher->operation_scope();
    return store::skills(m_db, *scope, m_owner);
}

Result<types::RuvekSkill> RuvekStore::skill_for_tool(std::string_view registry_tool_id) {
    const auto scope = m_cipher->operation_scope();
    return store::skill_for_tool(m_db, *scope, m_owner, registry_tool_id);
}

Result<std::string> RuvekStore::export_skills() {
    const auto scope = m_cipher->operation_scope();
    return store::export_skills(m_db, *scope, m_owner);
}

Result<std::vector<types::RuvekSkill>> RuvekStore::import_skills(std::string_view text) {
    const auto scope = m_cipher->operation_scope();
    return store::import_skills(m_db, *scope, m_owner, text);
}

Result<types::RuvekMcpServer> RuvekStore::save_mcp_server(const types::RuvekMcpServerInput& input,
                                                          const std::vector<std::string>& env_keys) {
    const auto scope = m_cipher->operation_scope();
    return store::save_mcp_server(m_db, *scope, m_owner, input, env_keys);
}

Result<types::RuvekMcpServer> RuvekStore::mcp_server(std::string_view server_id) {
    const auto scope = m_cipher->operation_scope();
    return store::mcp_server(m_db, *scope, m_owner, server_id);
}

Result<std::vector<types::RuvekMcpServer>> RuvekStore::mcp_servers() {
    const auto scope = m_cipher->operation_scope();
    return store::mcp_servers(m_db, *scope, m_owner);
}

Result<void> RuvekStore::delete_mcp_server(std::string_view server_id) {
    return store::delete_mcp_server(m_db, m_owner, server_id);
}

Result<types::RuvekMcpServer> RuvekStore::set_mcp_server_status(std::string_view server_id, std::string_view status,
                                                                const std::optional<std::string>& last_error) {
    const auto scope = m_cipher->operation_scope();
    return store::set_mcp_server_status(m_db, *scope, m_owner, server_id, status, last_error);
}

Result<std::vector<types::RuvekToolSpec>> RuvekStore::sync_mcp_tools(
    std::string_view server_id, const std::vector<types::RuvekDiscoveredMcpTool>& tools) {
    const auto scope = m_cipher->operation_scope();
    return store::sync_mcp_tools(m_db, *scope, m_owner, server_id, tools);
}

Result<void> RuvekStore::clear_mcp_tools(std::string_view server_id) {
    return store::clear_mcp_tools(m_db, m_owner, server_id);
}

Result<RuvekMcpToolBinding> RuvekStore::mcp_tool_binding(std::string_view registry_tool_id) {
    const auto scope = m_cipher->operation_scope();
    return store::mcp_tool_binding(m_db, *scope, m_owner, registry_tool_id);
}

// ---- end of tool registry and permissions, skills, MCP servers ------------

}  // namespace talix::ruvek::store
