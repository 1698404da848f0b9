// Writing into phone conversations from the desktop: the outbound message
// queue (a signed, hash-chained message event appended to the account's
// ledger, projected at once, recorded as an outbox item and, for a user's
// message to an agent, given its dispatch row, all in one immediate
// transaction) and the creation of a new conversation on a stream of its
// own. Both are idempotent per key. The caller's thread and connection; the
// command bodies open their own workspace, hold the account-authority
// transition lock for their database work and ring the phone only after
// releasing it and closing the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/messages/conversation.h"
#include "ondova/messages/records.h"

namespace talix::ondova::identity {
struct OndovaInstallationIdentity;
struct OndovaSigningKey;
}

namespace talix::ondova::messages {

inline constexpr std::size_t MAX_OUTBOUND_TEXT_BYTES = 131072;
inline constexpr std::size_t MAX_TRANSFER_TEXT_BYTES = 20000;
inline constexpr std::size_t MAX_CONVERSATION_TITLE_SCALARS = 120;

inline constexpr std::string_view STATUS_INVALID = "Outbound message projection status is invalid.";
inline constexpr std::string_view TRANSFER_AS_AGENT = "Transfer messages cannot be authored or routed as an agent.";
inline constexpr std::string_view KEY_REUSED = "Message idempotency key was reused with different outbound content.";
inline constexpr std::string_view ACCOUNT_CHANGED_START_AGAIN = "The active account changed. Start the conversation again.";
inline constexpr std::string_view AGENT_UNAVAILABLE = "Choose an agent available in this account.";
inline constexpr std::string_view TITLE_INVALID = "Conversation title must be at most 120 readable characters.";
inline constexpr std::string_view CREATION_REUSED = "Conversation creation identity was reused with different details.";

// "Outbound message text must contain between 1 and {limit} bytes."
[[nodiscard]] std::string text_limit_sentence(std::size_t limit);

// The SHA-256 (lower-case hex) of the canonical JSON of the request's twelve
// members with `status`; the idempotency key is not part of it.
[[nodiscard]] Result<std::string> outbound_request_fingerprint(const OndovaOutboundMessageInput& input,
                                                               std::string_view status);

// Checks the request (status, authority, identifiers, text bounds, transfer
// rule), returns the earlier item of the same key and content, else checks
// the membership and appends. With `own_transaction` the call runs BEGIN
// IMMEDIATE .. COMMIT itself (ROLLBACK on failure); otherwise it runs inside
// the caller's immediate transaction and leaves the outcome to it.
[[nodiscard]] Result<OndovaMessagesOutboxItem> queue_ondova_messages_outbound_under_authority_with_status(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, OndovaOutboundMessageInput input,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& key,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view status, bool own_transaction);
[[nodiscard]] Result<OndovaMessagesOutboxItem> queue_ondova_messages_outbound_under_authority_with_status(
    storage::Connection& db, OndovaOutboundMessageInput input, const identity::OndovaInstallationIdentity& installation,
    const identity::OndovaSigningKey& key, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view status, bool own_transaction);

// The three ids of a new conversation: the first 32 hex digits of the
// SHA-256 of "{account}:{key}" after "conversation.talix.",
// "stream.talix.messages." and "event.talix.conversation.".
struct NewConversationIds {
    std::string conversation_id, stream_id, event_id;
};
[[nodiscard]] NewConversationIds new_conversation_ids(std::string_view account_ref, std::string_view idempotency_key);

// The title to use: the given one trimmed when not blank, else the agent
// entry's display name, else "Velmarr" or "Ruvek"; at most 120 scalars and
// no control character.
[[nodiscard]] Result<std::string> choose_conversation_title(const std::optional<std::string>& title,
                                                            const json::Value* entry, std::string_view agent_id);

// Creates (or finds, for a repeated key) the conversation inside an
// immediate transaction of its own; the caller holds none on `db`.
[[nodiscard]] Result<OndovaMessageConversation> create_messages_conversation_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& key,
    std::string_view agent_id, const std::optional<std::string>& title, std::string_view idempotency_key);

// The commands.
[[nodiscard]] Result<json::Ordered> queue_ondova_messages_outbound(OndovaOutboundMessageInput input);
[[nodiscard]] Result<json::Ordered> create_ondova_messages_conversation(std::string agent_id,
                                                                        std::optional<std::string> title,
                                                                        std::string idempotency_key,
                                                                        std::string expected_account_ref);

}  // namespace talix::ondova::messages
