#include "ruvek/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/failpoint.h"
#include "ondova/crypto/operation_keys.h"
#include "ruvek/migrations/legacy_claim.h"
#include "ruvek/migrations/run.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/store/captured_account.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/history_repair.h"
#include "base/files.h"
#include "ruvek/store/interrupted_runs.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/sensitive_fields.h"
#include "ruvek/store/skills.h"
#include "ruvek/store/tool_registry.h"

namespace talix::ruvek::store {
namespace {

// What a full opening checked, remembered per SQLite connection: for whom,
// with which cipher, and the state of the database that connection saw
// afterwards. PRAGMA data_version changes when any other connection or
// process commits, and never for the connection's own commits, which are
// this process's own store writes; with the migration ledger rows it is the
// fingerprint that lets a later opening on the same connection trust the
// check instead of repeating it. The file's identity tells two connections
// to the same database file apart from connections to a file since replaced
// under the same name.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct VerifiedOpening {
    std::string owner;
    const void* cipher = nullptr;
    const void* key_store = nullptr;
    bool account_bound = false;
    FileIdentity file;
    std::int64_t data_version = 0;
    std::string ledger;
    friend bool operator==(const VerifiedOpening&, const VerifiedOpening&) = default;
};

FileIdentity file_identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
}

// Connections come and go (a closed one is never handed out again), so the
// entries are few: at most one per kept connection and a bounded tail of
// closed ones. A leaf lock guards them.
constexpr std::size_t VERIFIED_OPENINGS = 64;

struct VerifiedOpenings {
    std::mutex mutex;
    std::map<std::uint64_t, VerifiedOpening> by_connection;
};

VerifiedOpenings& verified_openings() {
    static auto* openings = new VerifiedOpenings();
    return *openings;
}

// None when the fingerprint cannot be read: then nothing is trusted.
std::optional<VerifiedOpening> fingerprint(storage::Connection& db, const cipher::TalixRuvekFieldCipher& field_cipher,
                                           std::string_view owner, FileIdentity file) {
    auto version =
        db.query_one("PRAGMA data_version", [](const storage::Statement& s) { return s.column_int64(0); });
    if (!version || !*version) return std::nullopt;
    auto rows = db.query_all("SELECT version, checksum, applied_at FROM ruvek_schema_migrations ORDER BY version",
                             [](const storage::Statement& s) {
                                 return std::to_string(s.column_int64(0)) + "\x1f" + s.column_text(1) + "\x1f" +
                                        s.column_text(2) + "\x1e";
                             });
    if (!rows) return std::nullopt;
    VerifiedOpening out{.owner = std::string(owner),
                        .cipher = &field_cipher,
                        .key_store = &field_cipher.key_store(),
                        .account_bound = field_cipher.uses_platform_account_bound_envelopes(),
                        .file = file,
                        .data_version = **version,
                        .ledger = {}};
    for (const std::string& row : *rows) out.ledger += row;
    return out;
}

bool verified_before(const storage::Connection& db, const std::optional<VerifiedOpening>& now) {
    if (!db.reused() || !now) return false;
    auto& openings = verified_openings();
    const std::lock_guard guard(openings.mutex);
    const auto found = openings.by_connection.find(db.serial());
    return found != openings.by_connection.end() && found->second == *now;
}

// Whether `held`, a store this thread holds for the same account and cipher,
// vouches for the database `now` describes: its connection's last full check
// still holds (no other connection or process has committed since; its own
// commits are this process's store writes), it reads the same file and the
// same migration ledger. Read after `now`, so nothing another connection
// committed before `now` was taken can pass unseen.
bool vouched_by(RuvekStore& held, const cipher::TalixRuvekFieldCipher& field_cipher,
                const std::optional<VerifiedOpening>& now) {
    if (!now || !now->file.known || &held.field_cipher() != &field_cipher || held.owner_account_ref() != now->owner)
        return false;
    storage::Connection& db = held.connection();
    if (sqlite3_get_autocommit(db.handle()) == 0) return false;
    std::optional<VerifiedOpening> recorded;
    {
        auto& openings = verified_openings();
        const std::lock_guard guard(openings.mutex);
        const auto found = openings.by_connection.find(db.serial());
        if (found == openings.by_connection.end()) return false;
        recorded = found->second;
    }
    if (recorded->file != now->file || recorded->ledger != now->ledger) return false;
    VerifiedOpening same_state = *now;
    same_state.data_version = recorded->data_version;
    if (!(same_state == *recorded)) return false;
    return fingerprint(db, field_cipher, held.owner_account_ref(), recorded->file) == recorded;
}

void remember_verified(const storage::Connection& db, std::optional<VerifiedOpening> now) {
    auto& openings = verified_openings();
    const std::lock_guard guard(openings.mutex);
    if (!now) {
        openings.by_connection.erase(db.serial());
        return;
    }
    openings.by_connection.insert_or_assign(db.serial(), std::move(*now));
    // Serials only grow: the lowest belong to connections long closed.
    while (openings.by_connection.size() > VERIFIED_OPENINGS)
        openings.by_connection.erase(openings.by_connection.begin());
}

// Marks the runs no thread of this process executes any more as interrupted.
// On a full disk the marking cannot be written (it is rolled back whole);
// the opening goes on without it, so reading a conversation needs no space,
// and the next opening marks them.
Result<void> mark_interrupted_until_disk_full(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner) {
    auto marked = mark_interrupted_runs(db, cipher, owner);
    if (!marked && files::names_full_disk(marked.error())) return {};
    return marked;
}

// One step of taking away an import a process that ended left half
// written; like the marking, skipped on a full disk.
Result<void> remove_abandoned_until_disk_full(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner) {
    auto removed = remove_abandoned_import_step(db, cipher, std::string(owner));
    if (!removed && files::names_full_disk(removed.error())) return {};
    return removed;
}

// The steps every opening runs, verified before or not: the account check
// first, then the defaults (an own command may have removed one) and the
// runs that no thread of this process is executing any more.
Result<void> prepare_again(storage::Connection& db, const cipher::TalixRuvekFieldCipher& field_cipher,
                           std::string_view owner, std::int64_t account_id) {
    TRY(verify_captured_account(db, account_id, owner));
    ondova::crypto::OperationKeyCache keys(field_cipher.key_store());
    const cipher::KeyedRuvekFieldCipher scoped(field_cipher, keys);
    TRY(ensure_account_defaults(db, scoped, owner));
    TRY(mark_interrupted_until_disk_full(db, scoped, owner));
    TRY(remove_abandoned_until_disk_full(db, scoped, owner));
    return {};
}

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
    TRY(mark_interrupted_until_disk_full(db, scoped, owner));
    TRY(remove_abandoned_until_disk_full(db, scoped, owner));
    return {};
}

}  // namespace

Result<RuvekStore> RuvekStore::open_for_authority(const std::string& database_path,
                                                  std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher,
                                                  const accounts::authority::ActiveAccountAuthority& authority,
                                                  RuvekStore* held) {
    const auto account_id = accounts::ref::validate_account_ref(authority.owner_account_ref);
    if (!account_id) return fail("Ruvek requires a canonical captured account authority");
    if (*account_id != authority.account_id) return fail("Ruvek captured account id and reference disagree");
    // Known only when the name kept naming one file while the connection
    // was found or opened.
    const FileIdentity before = file_identity(database_path);
    storage::Connection db = TRY(storage::Connection::open_kept(
        database_path, {.open = {},
                        .options = {.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true},
                        .setup_sql = "PRAGMA secure_delete = ON"}));
    const FileIdentity after = file_identity(database_path);
    const FileIdentity file = before == after ? after : FileIdentity{};
    const auto now = fingerprint(db, *field_cipher, authority.owner_account_ref, file);
    if (verified_before(db, now)) {
        TRY(prepare_again(db, *field_cipher, authority.owner_account_ref, authority.account_id));
    } else if (held && vouched_by(*held, *field_cipher, now)) {
        remember_verified(db, now);
        TRY(prepare_again(db, *field_cipher, authority.owner_account_ref, authority.account_id));
    } else {
        // Forgotten first, so a failing check leaves nothing trusted.
        remember_verified(db, std::nullopt);
        TRY(prepare(db, *field_cipher, authority.owner_account_ref, authority.account_id));
        remember_verified(db, fingerprint(db, *field_cipher, authority.owner_account_ref, file));
    }
    finish_interrupted_scrub(db, database_path);
    return RuvekStore(authority.owner_account_ref, authority.account_id, database_path, std::move(db),
                      std::move(field_cipher));
}

RuvekStore::HeldKeys::HeldKeys(RuvekStore& store) : m_store(store), m_set(!store.m_operation_cipher) {
    if (m_set) store.m_operation_cipher = store.m_cipher->operation_scope();
}

RuvekStore::HeldKeys::HeldKeys(RuvekStore& store, RuvekStore& holder)
    : m_store(store), m_set(!store.m_operation_cipher && holder.m_operation_cipher && store.m_cipher == holder.m_cipher) {
    if (m_set) store.m_operation_cipher = holder.m_operation_cipher;
}

RuvekStore::HeldKeys::~HeldKeys() {
    if (m_set) m_store.m_operation_cipher.reset();
}

std::shared_ptr<const cipher::RuvekFieldCipher> RuvekStore::scoped_cipher() const {
    if (m_operation_cipher) return m_operation_cipher;
    return m_cipher->operation_scope();
}

Result<types::RuvekIdentity> RuvekStore::identity() {
    const auto scope = scoped_cipher();
    return load_identity(m_db, *scope, m_owner);
}

Result<types::RuvekIdentity> RuvekStore::update_identity(const RuvekIdentityUpdate& update) {
    const auto scope = scoped_cipher();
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
    const auto scope = scoped_cipher();
    return store::set_tool_permission(m_db, *scope, m_owner, update);
}

Result<types::RuvekSkill> RuvekStore::save_skill(const types::RuvekSkillInput& input) {
    const auto scope = scoped_cipher();
    return store::save_skill(m_db, *scope, m_owner, input);
}

Result<void> RuvekStore::delete_skill(std::string_view skill_id) {
    const auto scope = scoped_cipher();
    return store::delete_skill(m_db, *scope, m_owner, skill_id);
}

Result<types::RuvekSkill> RuvekStore::skill(std::string_view skill_id) {
    const auto scope = scoped_cipher();
    return store::skill(m_db, *scope, m_owner, skill_id);
}

Result<std::vector<types::RuvekSkill>> RuvekStore::skills() {
    const auto scope = scoped_cipher();
    return store::skills(m_db, *scope, m_owner);
}

Result<types::RuvekSkill> RuvekStore::skill_for_tool(std::string_view registry_tool_id) {
    const auto scope = scoped_cipher();
    return store::skill_for_tool(m_db, *scope, m_owner, registry_tool_id);
}

Result<std::string> RuvekStore::export_skills() {
    const auto scope = scoped_cipher();
    return store::export_skills(m_db, *scope, m_owner);
}

Result<std::vector<types::RuvekSkill>> RuvekStore::import_skills(std::string_view text) {
    const auto scope = scoped_cipher();
    return store::import_skills(m_db, *scope, m_owner, text);
}

Result<types::RuvekMcpServer> RuvekStore::save_mcp_server(const types::RuvekMcpServerInput& input,
                                                          const std::vector<std::string>& env_keys) {
    const auto scope = scoped_cipher();
    return store::save_mcp_server(m_db, *scope, m_owner, input, env_keys);
}

Result<types::RuvekMcpServer> RuvekStore::mcp_server(std::string_view server_id) {
    const auto scope = scoped_cipher();
    return store::mcp_server(m_db, *scope, m_owner, server_id);
}

Result<std::vector<types::RuvekMcpServer>> RuvekStore::mcp_servers() {
    const auto scope = scoped_cipher();
    return store::mcp_servers(m_db, *scope, m_owner);
}

Result<void> RuvekStore::delete_mcp_server(std::string_view server_id) {
    return store::delete_mcp_server(m_db, m_owner, server_id);
}

Result<types::RuvekMcpServer> RuvekStore::set_mcp_server_status(std::string_view server_id, std::string_view status,
                                                                const std::optional<std::string>& last_error) {
    const auto scope = scoped_cipher();
    return store::set_mcp_server_status(m_db, *scope, m_owner, server_id, status, last_error);
}

Result<std::vector<types::RuvekToolSpec>> RuvekStore::sync_mcp_tools(
    std::string_view server_id, const std::vector<types::RuvekDiscoveredMcpTool>& tools) {
    const auto scope = scoped_cipher();
    return store::sync_mcp_tools(m_db, *scope, m_owner, server_id, tools);
}

Result<void> RuvekStore::clear_mcp_tools(std::string_view server_id) {
    return store::clear_mcp_tools(m_db, m_owner, server_id);
}

Result<RuvekMcpToolBinding> RuvekStore::mcp_tool_binding(std::string_view registry_tool_id) {
    const auto scope = scoped_cipher();
    return store::mcp_tool_binding(m_db, *scope, m_owner, registry_tool_id);
}

// ---- end of tool registry and permissions, skills, MCP servers ------------

}  // namespace talix::ruvek::store
