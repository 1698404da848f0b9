// The domain projections of winning continuity events: conversations with
// their participants and messages, cards (three tables by kind), receipts,
// attachments (only once their blob is complete), contacts and agents, and
// projects. Every table but projects keeps the phone's `data` only sealed in
// protected_json, written in the same statement that creates or replaces the
// row; the plain columns hold identifiers, kinds, states and times. Each
// function runs inside the projection rule's transaction, on the caller's
// thread and connection, and returns nothing or an error sentence that makes
// the caller roll the whole event back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::communications {

inline constexpr std::string_view ATTACHMENT_BLOB_INCOMPLETE =
    "Continuity attachment cannot be projected until its blob is fully verified";

// "conversation." event types write the conversation and its participants,
// "message." event types a message; any other type is accepted unchanged.
[[nodiscard]] Result<void> project_continuity_conversation_or_message(storage::Connection& db,
                                                                      crypto::ContinuityKeyStore& store,
                                                                      const ledger::ContinuityEventEnvelope& envelope);
// By `cardKind`: "rich", "tool" or "activeThinking"; other kinds write nothing
// (the data is still sealed first, so a sealing failure fails every card).
[[nodiscard]] Result<void> project_continuity_card(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                   const ledger::ContinuityEventEnvelope& envelope);
[[nodiscard]] Result<void> project_continuity_receipt(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                      const ledger::ContinuityEventEnvelope& envelope);
// Refused with ATTACHMENT_BLOB_INCOMPLETE while a named blob has no complete
// manifest of the origin account in the artifact store.
[[nodiscard]] Result<void> project_continuity_attachment(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                         const ledger::ContinuityEventEnvelope& envelope);
// Kind "agent" exactly when the event type begins with "agent.".
[[nodiscard]] Result<void> project_continuity_contact_or_agent(storage::Connection& db,
                                                               crypto::ContinuityKeyStore& store,
                                                               const ledger::ContinuityEventEnvelope& envelope);

// The workspace's project registry row, in the clear, guarded by owner and
// revision; checks the authority itself, since the projects bridge also calls
// it outside the rule.
[[nodiscard]] Result<void> project_continuity_project(storage::Connection& db,
                                                      const ledger::ContinuityEventEnvelope& envelope);
// Creates the table `projects` when it is missing.
[[nodiscard]] Result<void> ensure_projects_table(storage::Connection& db);

// ------------------------------------------------------------ reading

struct ContinuityMessageCursor {
    std::string occurred_at;
    std::string message_id;
};

struct ContinuityConversationMessage {
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> request_id;
    std::optional<std::string> reply_to_message_id;
    std::optional<std::string> role;
    std::optional<std::string> text;
    std::int64_t stream_sequence = 0;
    std::string occurred_at;

    friend bool operator==(const ContinuityConversationMessage&, const ContinuityConversationMessage&) = default;
};

inline constexpr std::int64_t MAX_MESSAGES_AFTER = 500;

// The signed-in account's live messages strictly after the cursor (time, then
// id, as text), in that order, at most `count` clamped to 1..500, with their
// sealed text opened. The first row that cannot be opened ends the read with
// its error; no partial list.
[[nodiscard]] Result<std::vector<ContinuityConversationMessage>> load_continuity_messages_after(
    storage::Connection& db, crypto::ContinuityKeyStore& store, const ContinuityMessageCursor& cursor,
    std::int64_t count);
[[nodiscard]] Result<std::vector<ContinuityConversationMessage>> load_continuity_messages_after(
    storage::Connection& db, const ContinuityMessageCursor& cursor, std::int64_t count);

}  // namespace talix::ondova::communications
