// The assistant's conversation and run store of one account: opened for the
// account authority a caller acts under, for one operation, on its own
// connection to the workspace database. Every opening checks the authority
// is still the active one, brings the schema up to date, takes in legacy
// rows, makes sure of the account defaults and runs the repair passes; with
// nothing left to do it changes nothing. A store and its connection belong
// to the thread that opened it; the cipher is shared between stores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/mcp_servers.h"
#include "ruvek/types/records.h"
#include "ruvek/types/tool_records.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {

class RuvekStore {
public:
    [[nodiscard]] static Result<RuvekStore> open_for_authority(
        const std::string& database_path, std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher,
        const accounts::authority::ActiveAccountAuthority& authority);

    RuvekStore(RuvekStore&&) = default;
    RuvekStore& operator=(RuvekStore&&) = default;

    const std::string& owner_account_ref() const { return m_owner; }
    std::int64_t account_id() const { return m_account_id; }
    storage::Connection& connection() { return m_db; }
    const cipher::TalixRuvekFieldCipher& field_cipher() const { return *m_cipher; }

    [[nodiscard]] Result<types::RuvekIdentity> identity();
    [[nodiscard]] Result<types::RuvekIdentity> update_identity(const RuvekIdentityUpdate& update);
    [[nodiscard]] Result<types::RuvekRuntimeSettings> settings();
    [[nodiscard]] Result<types::RuvekRuntimeSettings> update_settings(const RuvekRuntimeSettingsUpdate& update);
    [[nodiscard]] Result<types::RuvekProviderState> provider_state();
    // The provider's models when it is configured, available and verified;
    // none otherwise.
    [[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> provider_models();
    [[nodiscard]] Result<std::vector<types::RuvekReceipt>> recent_receipts();
    [[nodiscard]] Result<std::vector<types::RuvekReceipt>> receipts_for_run(std::string_view run_id);

    // ---- Tool registry and permissions, skills, MCP servers ---------------
    // Operations that take their own transaction must be called outside any
    // open transaction of this store.
    [[nodiscard]] Result<types::RuvekToolSpec> register_tool(const types::RuvekToolSpec& spec);
    [[nodiscard]] Result<void> unregister_tool(std::string_view tool_id);
    [[nodiscard]] Result<types::RuvekToolSpec> tool_spec(std::string_view tool_id);
    [[nodiscard]] Result<std::vector<types::RuvekToolSpec>> tool_specs();
    [[nodiscard]] Result<types::RuvekToolPermission> tool_permission(std::string_view tool_id);
    [[nodiscard]] Result<std::vector<types::RuvekToolPermission>> tool_permissions();
    [[nodiscard]] Result<types::RuvekToolPermission> set_tool_permission(
        const types::RuvekToolPermissionUpdate& update);

    [[nodiscard]] Result<types::RuvekSkill> save_skill(const types::RuvekSkillInput& input);
    [[nodiscard]] Result<void> delete_skill(std::string_view skill_id);
    [[nodiscard]] Result<types::RuvekSkill> skill(std::string_view skill_id);
    [[nodiscard]] Result<std::vector<types::RuvekSkill>> skills();
    [[nodiscard]] Result<types::RuvekSkill> skill_for_tool(std::string_view registry_tool_id);
    [[nodiscard]] Result<std::string> export_skills();
    [[nodiscard]] Result<std::vector<types::RuvekSkill>> import_skills(std::string_view text);

    [[nodiscard]] Result<types::RuvekMcpServer> save_mcp_server(const types::RuvekMcpServerInput& input,
                                                                const std::vector<std::string>& env_keys);
    [[nodiscard]] Result<types::RuvekMcpServer> mcp_server(std::string_view server_id);
    [[nodiscard]] Result<std::vector<types::RuvekMcpServer>> mcp_servers();
    [[nodiscard]] Result<void> delete_mcp_server(std::string_view server_id);
    [[nodiscard]] Result<types::RuvekMcpServer> set_mcp_server_status(std::string_view server_id,
                                                                      std::string_view status,
                                                                      const std::optional<std::string>& last_error);
    [[nodiscard]] Result<std::vector<types::RuvekToolSpec>> sync_mcp_tools(
        std::string_view server_id, const std::vector<types::RuvekDiscoveredMcpTool>& tools);
    [[nodiscard]] Result<void> clear_mcp_tools(std::string_view server_id);
    [[nodiscard]] Result<RuvekMcpToolBinding> mcp_tool_binding(std::string_view registry_tool_id);
    // ---- end of tool registry and permissions, skills, MCP servers --------

private:
    RuvekStore(std::string owner, std::int64_t account_id, storage::Connection db,
               std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher)
        : m_owner(std::move(owner)), m_account_id(account_id), m_db(std::move(db)), m_cipher(std::move(field_cipher)) {}

    std::string m_owner;
    std::int64_t m_account_id = 0;
    storage::Connection m_db;
    std::shared_ptr<const cipher::TalixRuvekFieldCipher> m_cipher;
};

}  // namespace talix::ruvek::store
