#include "app_wipe/keyring_entries.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "accounts/account_session_secret.h"
#include "keyring/credential_store.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/mcp/tools.h"
#include "ruvek/store/payloads.h"
#include "storage/sqlite.h"

namespace talix::app_wipe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ACCOUNT_SESSION = "TALIX_OS_ACCOUNT_SESSION";
constexpr std::string_view SESSION_CLEANUP = "TALIX_OS_ACCOUNT_SESSION_CLEANUP";
constexpr std::string_view SESSION_CLEANUP_STAGING = "TALIX_OS_ACCOUNT_SESSION_CLEANUP_STAGING";
constexpr std::string_view SESSION_PREPARED = "TALIX_OS_ACCOUNT_SESSION_PREPARED";
constexpr std::string_view CONTINUITY_IDENTITY = "TALIX_OS_CONTINUITY_IDENTITY";
constexpr std::string_view MACHINE_SUDO = "TALIX_OS_MACHINE_SUDO";
constexpr std::string_view MEMORY_FIELD_CIPHER = "TALIX_OS_MEMORY_FIELD_CIPHER";
constexpr std::string_view NODE_AGENT_KEY = "TALIX_OS_NODE_AGENT_KEY";
constexpr std::string_view PROVIDER_OAUTH_CALLBACK = "TALIX_OS_PROVIDER_OAUTH_CALLBACK";
constexpr std::string_view PROVIDER_OAUTH_PENDING = "TALIX_OS_PROVIDER_OAUTH_PENDING";
constexpr std::string_view PROVIDER_OAUTH_TOKEN = "TALIX_OS_PROVIDER_OAUTH_TOKEN";
constexpr std::string_view PROVIDER_SECRET = "TALIX_OS_PROVIDER_SECRET";
constexpr std::string_view PROVIDER_TOKEN_CIPHER = "TALIX_OS_PROVIDER_TOKEN_CIPHER";
constexpr std::string_view RUVEK_MCP_ENV = "TALIX_OS_RUVEK_MCP_ENV";
constexpr std::string_view REFLEX_KEY = "TALIX_OS_TYPESAFE_PEL";
constexpr std::string_view UNBOUND_SESSION_CLEANUP = "TALIX_OS_UNBOUND_ACCOUNT_SESSION_CLEANUP";
constexpr std::string_view CONTINUITY_DATA = "com.corvantis.zirivuv.continuity-data";

constexpr std::string_view REFLEX_KEY_USER = "user_api_key";

// Sorted by service: is_program_keyring_service searches it.
constexpr KeyringEntryKind KINDS[] = {
    {ACCOUNT_SESSION, EntryScope::workspace,
     "the local profile's session: \"account:corvantis:session\" for \"default\" or no profile, else that, \":\" "
     "and the profile id",
     "The user's account session"},
    {SESSION_CLEANUP, EntryScope::workspace, "cleanup_ref of account_session_cleanup_status",
     "A session waiting for its sign-out at the account service"},
    {SESSION_CLEANUP_STAGING, EntryScope::in_flight,
     "\"slot:<n>\" of the coordination database; each slot is removed by the cleanup that reserved it",
     "A session on its way to its sign-out at the account service"},
    {SESSION_PREPARED, EntryScope::workspace, "cleanup_ref of account_session_cleanup_status",
     "A session prepared for its sign-out at the account service"},
    {CONTINUITY_IDENTITY, EntryScope::workspace, "keyring_account of ondova_installation_identity",
     "The key this computer proves itself with to the phone"},
    {MACHINE_SUDO, EntryScope::workspace, "sudo_credential_id of machines",
     "The administrator password of a machine"},
    {MEMORY_FIELD_CIPHER, EntryScope::workspace, "\"memory-fields-account.<id>\" for every account of the workspace",
     "The key to the protected memory of {account}"},
    {NODE_AGENT_KEY, EntryScope::workspace, "secret_ref of vault_agent_keys", "A node agent key"},
    {PROVIDER_OAUTH_CALLBACK, EntryScope::workspace, "credential_ref of the provider tables (legacy plain copies)",
     "An unfinished provider sign-in"},
    {PROVIDER_OAUTH_PENDING, EntryScope::workspace, "credential_ref of the provider tables (legacy plain copies)",
     "An unfinished provider sign-in"},
    {PROVIDER_OAUTH_TOKEN, EntryScope::workspace,
     "credential_ref of the provider tables, secret_ref of the vault rows naming this service",
     "A provider sign-in"},
    {PROVIDER_SECRET, EntryScope::workspace,
     "credential_ref of the provider tables (the setup, its quarantine, the saved model servers, the record of "
     "written keys, the clean-ups), secret_ref of the vault rows naming this service",
     "A provider key"},
    {PROVIDER_TOKEN_CIPHER, EntryScope::workspace, "\"account:<id>:provider-oauth\" for every account of the workspace",
     "The key to the provider sign-ins of {account}"},
    {RUVEK_MCP_ENV, EntryScope::workspace,
     "\"ruvek-mcp-\" and the hash of owner, server and variable name, from the sealed settings of ruvek_mcp_servers",
     "A setting of a Ruvek tool server"},
    {REFLEX_KEY, EntryScope::computer, "\"user_api_key\"", "The Pel API key of the reflex gates"},
    {UNBOUND_SESSION_CLEANUP, EntryScope::workspace, "cleanup_ref of unbound_account_session_cleanup_status",
     "A session waiting for its sign-out at the account service"},
    {CONTINUITY_DATA, EntryScope::workspace, "keyring_account of ondova_continuity_crypto_keys",
     "The key to the data synced with the phone"},
};

const KeyringEntryKind* kind_of(std::string_view service) {
    for (const KeyringEntryKind& kind : KINDS)
        if (kind.service == service) return &kind;
    return nullptr;
}

// The text values of the first column; nothing when the statement cannot
// be prepared or run, and no entry for a NULL.
std::vector<std::string> text_column(storage::Connection& db, std::string_view sql) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    if (!statement) return out;
    for (;;) {
        auto step = statement->step();
        if (!step || *step == storage::Step::Done) break;
        if (statement->is_null(0)) continue;
        out.push_back(statement->column_text(0));
    }
    return out;
}

// Pairs of text columns, as text_column.
std::vector<CredentialLocator> text_pairs(storage::Connection& db, std::string_view sql) {
    std::vector<CredentialLocator> out;
    auto statement = db.prepare(sql);
    if (!statement) return out;
    for (;;) {
        auto step = statement->step();
        if (!step || *step == storage::Step::Done) break;
        if (statement->is_null(0) || statement->is_null(1)) continue;
        out.emplace_back(statement->column_text(0), statement->column_text(1));
    }
    return out;
}

// A decimal account id greater than zero, as stored or as a folder names it.
bool is_account_id(std::string_view text) {
    if (text.empty() || text.size() > 19 || text.front() == '0') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every account the workspace has held: its account state, provider rows,
// per-account memory folders and, with `with_sign_outs`, its session
// clean-ups. A clean-up row is the trace of a sign-out, also of one queued
// there for another local user that was removed: it makes a workspace that
// goes take the account's entries, but it is no data of the account that
// would keep them for a workspace that stays.
std::set<std::string> workspace_account_ids(storage::Connection& db, const fs::path& root, bool with_sign_outs) {
    std::set<std::string> ids;
    for (std::string_view sql : {
             "SELECT CAST(account_id AS TEXT) FROM account_state WHERE account_id IS NOT NULL",
             "SELECT DISTINCT CAST(owner_account_id AS TEXT) FROM provider_state",
             "SELECT DISTINCT CAST(owner_account_id AS TEXT) FROM provider_state_quarantine",
         }) {
        for (auto& id : text_column(db, sql))
            if (is_account_id(id)) ids.insert(std::move(id));
    }
    if (with_sign_outs)
        for (auto& id : text_column(db, "SELECT DISTINCT CAST(owner_account_id AS TEXT) FROM account_session_cleanup_status"))
            if (is_account_id(id)) ids.insert(std::move(id));
    std::error_code ec;
    for (fs::directory_iterator it(root / "system" / "memory" / "accounts", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("account.") && is_account_id(std::string_view(name).substr(8))) ids.insert(name.substr(8));
    }
    return ids;
}

// The account an entry belongs to by its name, for the kinds of which one
// entry serves every local user holding that account's data: the memory
// field key and the provider token key.
std::optional<std::string> entry_account(const CredentialLocator& locator) {
    std::string_view user = locator.second;
    if (locator.first == MEMORY_FIELD_CIPHER) {
        constexpr std::string_view prefix = "memory-fields-account.";
        if (!user.starts_with(prefix)) return std::nullopt;
        user.remove_prefix(prefix.size());
    } else if (locator.first == PROVIDER_TOKEN_CIPHER) {
        constexpr std::string_view prefix = "account:";
        constexpr std::string_view suffix = ":provider-oauth";
        if (!user.starts_with(prefix) || !user.ends_with(suffix)) return std::nullopt;
        user = user.substr(prefix.size(), user.size() - prefix.size() - suffix.size());
    } else {
        return std::nullopt;
    }
    if (!is_account_id(user)) return std::nullopt;
    return std::string(user);
}

// The MCP servers' environment entries. Their variable names are sealed
// inside each server's settings, so the settings are opened with the
// workspace's own field cipher; a server whose settings cannot be opened
// names nothing (its keys can no longer be read by anyone either).
void collect_mcp_environment(storage::Connection& db, const fs::path& root, std::set<CredentialLocator>& found) {
    auto statement = db.prepare("SELECT owner_account_ref, server_id, config_ciphertext FROM ruvek_mcp_servers");
    if (!statement) return;
    const ruvek::cipher::TalixRuvekFieldCipher cipher((root / "system" / "talix.db").string());
    for (;;) {
        auto step = statement->step();
        if (!step || *step == storage::Step::Done) break;
        if (statement->is_null(0) || statement->is_null(1) || statement->is_null(2)) continue;
        const std::string owner = statement->column_text(0);
        const std::string server = statement->column_text(1);
        auto config = ruvek::store::open_json(cipher, owner, "mcpServer", server, "config", statement->column_text(2),
                                              ruvek::store::read_mcp_server_config_payload);
        if (!config) continue;
        for (const std::string& name : config->env_keys)
            found.emplace(std::string(RUVEK_MCP_ENV), ruvek::mcp::mcp_secret_reference(owner, server, name));
    }
}

// Which stay-behind local user holds data of an account, worked out once per
// user and only when a per-account entry asks.
class AccountHolders {
public:
    explicit AccountHolders(const WorkspaceKeyringOwner& owner) : m_owner(owner) {}

    // Why the account's entries stay, or none when nobody else needs them.
    std::optional<std::string> reason_to_keep(const std::string& account_id) {
        // Said beside the key's own words, which name the account: the
        // reason names only the user that stays ("account.17" is nobody's
        // name for an account).
        if (m_owner.others_unknown)
            return "The list of users of this computer could not be read, so another user may still need it.";
        for (std::size_t i = 0; i < m_owner.others.size(); ++i) {
            const OtherLocalUser& other = m_owner.others[i];
            const Holdings& holds = holdings(i);
            if (holds.unreadable)
                return "The files of the user " + quoted(other.name) +
                       " of this computer could not be read, so that user may still need it.";
            if (other.account_id && std::to_string(*other.account_id) == account_id)
                return "The user " + quoted(other.name) + " of this computer belongs to that account.";
            if (holds.ids.contains(account_id))
                return "The user " + quoted(other.name) + " of this computer still holds data of that account.";
        }
        return std::nullopt;
    }

private:
    struct Holdings {
        bool unreadable = false;
        std::set<std::string> ids;
    };

    static std::string quoted(const std::string& name) { return "\"" + name + "\""; }

    const Holdings& holdings(std::size_t index) {
        auto found = m_found.find(index);
        if (found != m_found.end()) return found->second;
        Holdings holds;
        const fs::path& root = m_owner.others[index].root;
        const fs::path database = root / "system" / "talix.db";
        std::error_code ec;
        if (fs::exists(database, ec)) {
            auto db = storage::Connection::open(database.string(), {.mode = storage::OpenMode::ReadOnly});
            if (db && db->exec("SELECT 1")) {
                holds.ids = workspace_account_ids(*db, root, false);
            } else {
                holds.unreadable = true;
            }
        } else if (ec) {
            holds.unreadable = true;
        } else {
            // No database yet: only memory folders can name an account.
            auto none = storage::Connection::open(":memory:");
            if (none) holds.ids = workspace_account_ids(*none, root, false);
        }
        return m_found.emplace(index, std::move(holds)).first->second;
    }

    const WorkspaceKeyringOwner& m_owner;
    std::map<std::size_t, Holdings> m_found;
};

}  // namespace

std::vector<OtherLocalUser> other_local_users(const fs::path& install_root,
                                              const std::vector<user_profiles::UserProfile>& profiles,
                                              const std::optional<std::string>& leaving_id,
                                              const fs::path& leaving_root) {
    std::vector<OtherLocalUser> out;
    std::error_code ec;
    const fs::path leaving = fs::weakly_canonical(leaving_root, ec);
    for (std::size_t index = 0; index < profiles.size(); ++index) {
        const user_profiles::UserProfile& profile = profiles[index];
        if (leaving_id && profile.id == *leaving_id) continue;
        const fs::path folder = user_profiles::profile_dir(install_root, profile.id);
        std::error_code folder_ec;
        const fs::path canonical = fs::weakly_canonical(folder, folder_ec);
        if (!ec && !folder_ec && canonical == leaving) continue;
        out.push_back({.name = user_profiles::user_name(profile.label, index),
                       .root = folder,
                       .account_id = profile.account_id});
    }
    return out;
}

std::span<const KeyringEntryKind> keyring_entry_kinds() { return KINDS; }

bool is_program_keyring_service(std::string_view service) {
    return std::any_of(std::begin(KINDS), std::end(KINDS),
                       [&](const KeyringEntryKind& kind) { return kind.service == service; });
}

WorkspaceKeyringEntries sort_workspace_keyring_entries(storage::Connection& db, const WorkspaceKeyringOwner& owner) {
    std::set<CredentialLocator> found;
    auto add = [&](std::string_view service, std::string user) { found.emplace(std::string(service), std::move(user)); };

    found.emplace(std::string(ACCOUNT_SESSION),
                  accounts::session::account_session_credential_id_for(
                      owner.profile_id ? std::optional<std::string_view>(*owner.profile_id) : std::nullopt));

    // Rows that name their own service: only the program's services count.
    for (std::string_view sql : {
             "SELECT secret_service, secret_ref FROM vault_entries",
             "SELECT secret_service, secret_ref FROM vault_cleanup_queue",
             "SELECT secret_service, secret_ref FROM vault_legacy_quarantine",
             "SELECT secret_service, secret_ref FROM vault_agent_keys",
             "SELECT keyring_service, keyring_account FROM ondova_installation_identity",
             "SELECT keyring_service, keyring_account FROM ondova_continuity_crypto_keys",
         }) {
        for (auto& pair : text_pairs(db, sql))
            if (is_program_keyring_service(pair.first)) found.insert(std::move(pair));
    }

    for (auto& id : text_column(db, "SELECT sudo_credential_id FROM machines WHERE sudo_credential_id IS NOT NULL"))
        add(MACHINE_SUDO, std::move(id));

    // The setup in use names one key; the saved model servers, the record
    // of every provider key written and the clean-ups still due name the
    // others (a saved server not in use, a key whose save was cut short).
    std::vector<std::string> credential_refs;
    for (std::string_view sql : {
             "SELECT credential_ref FROM provider_state WHERE credential_ref IS NOT NULL",
             "SELECT credential_ref FROM provider_state_quarantine WHERE credential_ref IS NOT NULL",
             "SELECT credential_ref FROM openai_compatible_servers",
             "SELECT credential_ref FROM provider_secret_entries",
             "SELECT credential_ref FROM provider_cleanup_status",
         }) {
        for (auto& ref : text_column(db, sql)) credential_refs.push_back(std::move(ref));
    }
    for (const std::string& ref : credential_refs)
        for (std::string_view service : {PROVIDER_SECRET, PROVIDER_OAUTH_TOKEN, PROVIDER_OAUTH_PENDING,
                                         PROVIDER_OAUTH_CALLBACK})
            add(service, ref);

    for (const std::string& id : workspace_account_ids(db, owner.root, true)) {
        add(PROVIDER_TOKEN_CIPHER, "account:" + id + ":provider-oauth");
        add(MEMORY_FIELD_CIPHER, "memory-fields-account." + id);
    }

    for (auto& ref : text_column(db, "SELECT cleanup_ref FROM account_session_cleanup_status")) {
        add(SESSION_CLEANUP, ref);
        add(SESSION_PREPARED, std::move(ref));
    }
    for (auto& ref : text_column(db, "SELECT cleanup_ref FROM unbound_account_session_cleanup_status"))
        add(UNBOUND_SESSION_CLEANUP, std::move(ref));

    collect_mcp_environment(db, owner.root, found);
    add(REFLEX_KEY, std::string(REFLEX_KEY_USER));

    // std::set of std::string pairs orders by service, then user, byte by byte.
    WorkspaceKeyringEntries out{.owned = {found.begin(), found.end()}, .kept = {}};
    keep_what_others_need(out, owner);
    return out;
}

void keep_what_others_need(WorkspaceKeyringEntries& entries, const WorkspaceKeyringOwner& owner) {
    AccountHolders holders(owner);
    std::vector<CredentialLocator> owned;
    for (CredentialLocator& locator : entries.owned) {
        std::optional<std::string> reason;
        if (std::optional<std::string> account = entry_account(locator)) {
            reason = holders.reason_to_keep(*account);
        } else if (const KeyringEntryKind* kind = kind_of(locator.first);
                   kind && kind->scope == EntryScope::computer && !owner.last_local_user) {
            reason = "Other local users of this computer still use it.";
        }
        if (!reason) {
            owned.push_back(std::move(locator));
            continue;
        }
        std::string words = keyring_entry_words(locator, owner.account_labels);
        entries.kept.push_back({std::move(locator), std::move(*reason), std::move(words)});
    }
    entries.owned = std::move(owned);
    std::sort(entries.kept.begin(), entries.kept.end(),
              [](const KeptKeyringEntry& a, const KeptKeyringEntry& b) { return a.locator < b.locator; });
}

std::map<std::int64_t, std::string> account_labels(const std::vector<user_profiles::UserProfile>& profiles) {
    std::map<std::int64_t, std::string> out;
    for (const user_profiles::UserProfile& profile : profiles) {
        if (!profile.account_id || !profile.label) continue;
        const std::string& label = *profile.label;
        if (label.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        out.emplace(*profile.account_id, label);
    }
    return out;
}

std::string keyring_entry_words(const CredentialLocator& locator, const std::map<std::int64_t, std::string>& labels) {
    const KeyringEntryKind* kind = kind_of(locator.first);
    if (!kind) return "A keyring entry of another program";
    std::string words(kind->words);
    constexpr std::string_view placeholder = "{account}";
    const auto at = words.find(placeholder);
    if (at == std::string::npos) return words;
    // An account no user of this computer names is "another account", as
    // Users on this PC says it; its number is in the entry's keyring name.
    std::string name = "another account";
    if (std::optional<std::string> account = entry_account(locator)) {
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(account->data(), account->data() + account->size(), id);
        if (ec == std::errc() && end == account->data() + account->size()) {
            if (auto label = labels.find(id); label != labels.end()) name = label->second;
        }
    }
    words.replace(at, placeholder.size(), name);
    return words;
}

std::vector<CredentialLocator> collect_workspace_keyring_entries(storage::Connection& db,
                                                                 const WorkspaceKeyringOwner& owner) {
    return sort_workspace_keyring_entries(db, owner).owned;
}

KeyringDeletion delete_keyring_entries(const std::vector<CredentialLocator>& locators, bool wait_when_locked) {
    KeyringDeletion out;
    if (auto ready = keyring::initialize(); !ready) {
        for (const auto& locator : locators)
            out.failed.push_back(locator.first + ": unable to open OS credential store: " + ready.error().text());
        return out;
    }
    for (const auto& [service, user] : locators) {
        if (!out.waiting.empty()) {
            out.waiting.push_back({service, user});
            continue;
        }
        auto entry = keyring::linux::Entry::create(service, user);
        if (!entry) {
            out.failed.push_back(service + ": unable to open OS credential store: " + entry.error().text());
            continue;
        }
        auto deleted = entry->delete_credential();
        if (deleted) {
            ++out.deleted;
        } else if (deleted.error().is_no_entry()) {
            ++out.absent;
        } else if (wait_when_locked && deleted.error().kind() == keyring::CredentialErrorKind::NoStorageAccess) {
            out.waiting.push_back({service, user});
        } else {
            out.failed.push_back(service + ": " + deleted.error().text());
        }
    }
    return out;
}

}  // namespace talix::app_wipe
