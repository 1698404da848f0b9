#include "ondova/profile_preferences/commands.h"

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "ondova/communications/avatars.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/outbound.h"
#include "ondova/profile_preferences/store.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::profile_preferences {

namespace {

Result<storage::Connection> open_workspace_database() {
    const auto root = TRY(workspace::workspace_root());
    return workspace::open_database(root);
}

Result<accounts::authority::ActiveAccountAuthority> active_authority(storage::Connection& db) {
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return std::move(*current);
}

// One statement: a live profile row, an imported agent the phone has not
// deleted, or a live projected agent contact.
Result<bool> agent_exists(storage::Connection& db, std::string_view agent_id, std::string_view account_ref) {
    const auto found = TRY(db.query_one(
        "SELECT EXISTS (SELECT 1 FROM agents WHERE id = ?1 AND status <> 'continuity-deleted') "
        "OR EXISTS (SELECT 1 FROM ondova_imported_agents i WHERE i.owner_account_ref = ?2 AND i.id = ?1 "
        "  AND NOT EXISTS (SELECT 1 FROM ondova_continuity_contacts_agents c WHERE c.owner_account_ref = ?2 "
        "  AND c.kind = 'agent' AND c.agent_id = ?1 AND c.tombstone = 1)) "
        "OR EXISTS (SELECT 1 FROM ondova_continuity_contacts_agents c WHERE c.owner_account_ref = ?2 "
        "  AND c.kind = 'agent' AND c.agent_id = ?1 AND c.tombstone = 0)",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, agent_id, account_ref));
    return found.value_or(false);
}

// Starts the detached sync thread; a thread that cannot start is ignored.
void start_sync_thread(std::function<void()> ring) {
    try {
        start_named_thread(std::string(PREFERENCE_SYNC_THREAD), [ring = std::move(ring)] {
            try {
                ring();
            } catch (...) {
                // The ring's outcome is not reported.
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

void ring_phone_for_preference_sync() {
    // Asks the phone to exchange now ("sync_requested"); what the ring
    // finds is not the save's concern.
    (void)outbound::trigger_peer_sync(outbound::PeerSyncTrigger::SyncNow, std::nullopt);
}

Result<std::vector<AgentProfilePreferenceRecord>> read_agent_profile_preferences() {
    auto db = TRY(open_workspace_database());
    const auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(active_authority(db));
    return profile_preference_records(db, authority.owner_account_ref);
}

Result<AgentProfilePreferenceRecord> update_agent_profile_preferences_with(
    std::string_view agent_id, const AgentVoicePreferences& voice_preferences,
    const std::optional<std::string>& expected_record_id, std::string_view expected_account_ref,
    identity::OndovaSigningKeyStore& key_store, std::function<void()> ring) {
    auto db = TRY(open_workspace_database());
    AgentProfilePreferenceRecord saved;
    {
        const auto guard = TRY(accounts::authority::transition());
        const auto authority = TRY(active_authority(db));
        if (expected_account_ref != authority.owner_account_ref) {
            return fail(std::string(ACCOUNT_CHANGED_BEFORE_SAVE));
        }
        const std::string_view agent = agent_id == "agent.velmarr" ? std::string_view("velmarr") : agent_id;
        TRY(ledger::validate_continuity_id(agent, "agentId"));
        if (agent != "velmarr" && agent != "ruvek" && !TRY(agent_exists(db, agent, authority.owner_account_ref))) {
            return fail(std::string(UNKNOWN_AGENT));
        }
        const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, key_store));
        // BEGIN IMMEDIATE around the save: its read and its write then see
        // one snapshot, so a phone's exchange committing in between makes the
        // save wait instead of failing with a stale snapshot.
        auto transaction = TRY(storage::Transaction::begin(db));
        saved = TRY(save_local_preferences(db, authority.owner_account_ref, installation.device_id, agent,
                                           voice_preferences, expected_record_id));
        TRY(transaction.commit());
        TRY(accounts::authority::assert_unchanged(db, authority));
    }
    start_sync_thread(std::move(ring));
    return saved;
}

Result<AgentProfilePreferenceRecord> update_agent_profile_preferences(std::string agent_id,
                                                                      AgentVoicePreferences voice_preferences,
                                                                      std::optional<std::string> expected_record_id,
                                                                      std::string expected_account_ref) {
    identity::OsOndovaSigningKeyStore key_store;
    return update_agent_profile_preferences_with(agent_id, voice_preferences, expected_record_id,
                                                 expected_account_ref, key_store, &ring_phone_for_preference_sync);
}

dispatcher::CommandTable profile_preference_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    table.push_back(command<&read_agent_profile_preferences>("read_agent_profile_preferences", on_blocking_pool));
    table.push_back(command<&update_agent_profile_preferences>(
        "update_agent_profile_preferences", on_blocking_pool, arg<std::string>("agentId"),
        arg<AgentVoicePreferences>("voicePreferences"), optional_arg<std::string>("expectedRecordId"),
        arg<std::string>("expectedAccountRef")));
    table.push_back(command<&communications::read_continuity_avatar_asset>(
        "read_continuity_avatar_asset", on_blocking_pool, arg<std::string>("reference")));
    return table;
}

}  // namespace talix::ondova::profile_preferences
