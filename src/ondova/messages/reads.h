// What the messages view reads of the projected continuity tables: the
// tolerant readers of stored JSON, the opening of a sealed projection column,
// the contact and agent entries, one summary per conversation, and the proof
// that an outbound message continues a conversation of the signed-in account.
// Every query is bound to the authority's account and reads only; the
// caller's thread and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::ondova::messages {

struct OndovaOutboundMessageInput;

inline constexpr std::string_view MIGRATION_STATE_TABLE = "ondova_continuity_crypto_migration_state";

// The stored text parsed; text that is not JSON gives
// {"decodeError": "continuity projection JSON was invalid"}. Never fails.
[[nodiscard]] json::Value parse_json(std::string_view text);
// The string elements of the array the text holds, in order; anything else
// gives an empty list. Never fails.
[[nodiscard]] std::vector<std::string> parse_string_array(std::string_view text);

// Opens a projection row's data under the account, "continuity", the entity
// id, "projection." + label, "data" and the revision: the sealed text when
// there is one, else the plain text through the same opening (accepted only
// while the at-rest migration has not run).
[[nodiscard]] Result<json::Value> reveal_projection_or_legacy(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view entity_id, std::string_view label,
    std::int64_t revision, const std::optional<std::string>& sealed, std::string_view plain);

// The error of a row without a sealed column once the at-rest migration has
// run; none before it.
[[nodiscard]] Result<void> require_sealed_after_migration(storage::Connection& db);

// A projection row's sealed data opened as reveal_projection_or_legacy opens
// it; none for a row without a sealed column, which is an error once the
// at-rest migration has run.
[[nodiscard]] Result<std::optional<json::Value>> reveal_sealed_projection(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view entity_id, std::string_view label,
    std::int64_t revision, const std::optional<std::string>& sealed);

struct OndovaMessageConversationSummary {
    std::string conversation_id;
    std::string entity_id;
    std::optional<std::string> status;
    std::vector<std::string> participant_ids;
    json::Value metadata;
    std::optional<std::string> stream_id;
    std::optional<std::string> last_message_id;
    std::optional<std::string> last_message_text;
    std::optional<std::string> last_message_at;
    std::optional<std::int64_t> unread_count;
    std::string updated_at;
};
[[nodiscard]] json::Ordered summary_json(const OndovaMessageConversationSummary& summary);

// The live contact and agent entries of the account, each an object of
// eight members, sorted by display name (ASCII-folded) then entity id, stable.
// One profile that cannot be opened fails the list.
[[nodiscard]] Result<std::vector<json::Value>> load_contacts_agents(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);

// Sorts entries as load_contacts_agents does (exposed for its table test).
void sort_contacts_agents(std::vector<json::Value>& entries);

// The summary of one live conversation; none when it does not exist or its
// data cannot be opened. `degraded` grows by one for each protected row
// that cannot be shown whole.
[[nodiscard]] Result<std::optional<OndovaMessageConversationSummary>> load_conversation_summary(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view conversation_id,
    std::uint64_t& degraded);

// Every live conversation's summary, newest updated_at first, then by id.
[[nodiscard]] Result<std::vector<OndovaMessageConversationSummary>> load_conversation_summaries(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::uint64_t& degraded);

// The five membership refusals, in the order they are checked.
inline constexpr std::string_view NOT_A_CONVERSATION =
    "Outbound messages must continue an existing conversation owned by the active account.";
inline constexpr std::string_view NONCANONICAL_BINDING =
    "Outbound conversation has a noncanonical entity binding and requires repair.";
inline constexpr std::string_view NO_SOURCE_IDENTITY =
    "Outbound conversation has no authenticated source identity and requires repair.";
inline constexpr std::string_view STREAM_NOT_MEMBER =
    "Outbound message stream does not belong to the selected active-account conversation.";
inline constexpr std::string_view REPLY_NOT_MEMBER =
    "Outbound reply target does not belong to the selected active-account conversation.";

[[nodiscard]] Result<void> validate_outbound_conversation_membership(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const OndovaOutboundMessageInput& input);

// The stream an outbound message of the conversation may travel on:
// `preferred` when it passes the membership check, else the first stream
// that does (the one the conversation was announced on, then its stream
// bindings), or none when no stream of the account holds the conversation.
[[nodiscard]] Result<std::optional<std::string>> conversation_outbound_stream(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view conversation_id, std::string_view preferred);

}  // namespace talix::ondova::messages
