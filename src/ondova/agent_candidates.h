// Which of this desktop's agents the agents bridge publishes to the phone,
// and in which form: the Ruvek persona first (while the Ruvek state is
// installed), then the agent profiles of the `agents` table, each only when
// it is newer than what the account's contact projection holds for it and
// its texts fit the phone contract. Collection only reads; it runs before
// the materialization's transaction, on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::ondova::agents_bridge {

inline constexpr std::string_view RUVEK_AGENT_ID = "ruvek";
inline constexpr std::string_view RUVEK_RUNTIME_ID = "runtime.talix-native";
inline constexpr std::size_t MAX_DISPLAY_NAME_CHARACTERS = 80;
inline constexpr std::size_t MAX_PERSONALITY_CHARACTERS = 400;
inline constexpr std::size_t MAX_AVATAR_CHARACTERS = 160;
inline constexpr std::size_t MAX_VOICE_CHARACTERS = 80;

// One agent to publish.
struct AgentContinuityCandidate {
    std::string agent_id;      // "ruvek" for the persona, else the profile id
    std::string display_name;  // trimmed, 1 to 80 characters
    std::string runtime_id;    // a runtime contract id
    std::string relationship;  // "assistant", "system", "owner" or "external"
    std::string updated_at;    // the local record's update time, unchanged
    std::string event_type;    // "agent.upserted" or "agent.customized"
    std::optional<std::string> personality;  // persona only
    std::optional<std::string> avatar;       // persona only, when it has one
    std::optional<std::string> voice;        // persona only, when it has one
    std::int64_t revision = 1;
    friend bool operator==(const AgentContinuityCandidate&, const AgentContinuityCandidate&) = default;
};

// "runtime." and the runtime name reduced to lower-case letters, digits and
// single "-" (at most 100 characters), or "runtime.external" when fewer than
// two remain. Always a contract identifier.
[[nodiscard]] std::string runtime_contract_id(std::string_view runtime_name);

// A profile role as the phone contract's relationship: "assistant" (also
// for "native"), "system", "owner", or "external" for anything else.
[[nodiscard]] std::string agent_relationship(std::string_view role);

// The trimmed text when it holds 1 to `maximum` characters; otherwise
// "agent continuity {field} must contain 1 to {maximum} characters; contract
// pack 1.3.0 cannot represent this value losslessly".
[[nodiscard]] Result<std::string> strict_agent_text(std::string_view field, std::string_view text,
                                                    std::size_t maximum);

// Creates the shared `agents` table when it is missing.
[[nodiscard]] Result<void> ensure_agents_table(storage::Connection& db);

// The candidates of the authority's account, with the installed Ruvek state.
[[nodiscard]] Result<std::vector<AgentContinuityCandidate>> local_agent_candidates(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id);
// The same with the Ruvek state given: none means no persona candidate.
[[nodiscard]] Result<std::vector<AgentContinuityCandidate>> local_agent_candidates(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id, const ruvek::integration::RuvekCommandState* ruvek);
// The same, reading the persona inside the caller's transaction with the
// data keys from `keys` (a caller that keeps them between its runs, as the
// phone's pulls do, then reads no key from the keyring per run) rather than
// with an operation scope of the state's cipher.
[[nodiscard]] Result<std::vector<AgentContinuityCandidate>> local_agent_candidates(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id, const ruvek::integration::RuvekCommandState* ruvek, crypto::ContinuityKeyStore& keys);

}  // namespace talix::ondova::agents_bridge
