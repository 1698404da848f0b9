// The interface's commands on the agents' voice preferences and the phone's
// avatar images: read every winner, save one agent's edit and ask the paired
// phone to sync, and read one avatar as a data URL. Each takes the account
// authority transition lock for its database work and never rings the phone
// while holding it; the save's ring runs afterwards on a short-lived thread
// "profile-preference-sync". The commands run on the blocking pool: their
// safety comes from the lock and SQLite, and the lock may be held by a
// sign-in that waits on the network. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/command.h"
#include "ondova/profile_preferences/records.h"

namespace talix::ondova::identity {
class OndovaSigningKeyStore;
}

namespace talix::ondova::profile_preferences {

inline constexpr std::string_view ACCOUNT_CHANGED_BEFORE_SAVE =
    "The active account changed. Refresh before saving preferences.";
inline constexpr std::string_view UNKNOWN_AGENT = "unknown_agent_profile: select an existing account agent";
inline constexpr std::string_view PREFERENCE_SYNC_THREAD = "profile-preference-sync";

[[nodiscard]] Result<std::vector<AgentProfilePreferenceRecord>> read_agent_profile_preferences();

// Saves `voice_preferences` as the agent's next record. "agent.velmarr" is
// saved as "velmarr"; "velmarr" and "ruvek" need no agent row.
[[nodiscard]] Result<AgentProfilePreferenceRecord> update_agent_profile_preferences(
    std::string agent_id, AgentVoicePreferences voice_preferences, std::optional<std::string> expected_record_id,
    std::string expected_account_ref);

// The same with the signing-key store and the ring given: `ring` runs on the
// detached sync thread once the save has committed and the lock is released.
[[nodiscard]] Result<AgentProfilePreferenceRecord> update_agent_profile_preferences_with(
    std::string_view agent_id, const AgentVoicePreferences& voice_preferences,
    const std::optional<std::string>& expected_record_id, std::string_view expected_account_ref,
    identity::OndovaSigningKeyStore& key_store, std::function<void()> ring);

// Asks the paired phone to sync because a preference winner changed; its
// outcome is not reported.
void ring_phone_for_preference_sync();

dispatcher::CommandTable profile_preference_command_table();

}  // namespace talix::ondova::profile_preferences
