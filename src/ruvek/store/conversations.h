// Conversations and their messages: the row readers every message and
// summary query maps with, and the provider call id a tool message answers.
// The operations themselves are RuvekStore methods (store.h). Row readers
// open the sealed columns, so content and metadata never come from the
// plain columns. On the store's thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"

namespace talix::storage {
class Connection;
class Statement;
}

namespace talix::ruvek::store {

struct RuvekConversationRemoval;

inline constexpr std::string_view MESSAGE_COLUMNS =
    "message_id, conversation_id, run_id, request_id, role, payload_ciphertext, status, created_at";
inline constexpr std::string_view CONVERSATION_COLUMNS =
    "conversation_id, title_ciphertext, status, created_at, updated_at";
// A condition on a row of ruvek_conversations: no import is still writing
// it. A conversation being imported is not listed, opened or searched until
// the import's last step shows it whole.
inline constexpr std::string_view NOT_BEING_IMPORTED =
    " AND NOT EXISTS (SELECT 1 FROM ruvek_conversation_imports AS hidden_import"
    " WHERE hidden_import.owner_account_ref = ruvek_conversations.owner_account_ref"
    " AND hidden_import.conversation_id = ruvek_conversations.conversation_id)";
inline constexpr std::string_view DEFAULT_CONVERSATION_TITLE = "New Ruvek conversation";
inline constexpr std::size_t MESSAGE_CHARACTER_LIMIT = 100000;
inline constexpr std::size_t CONVERSATION_TITLE_LIMIT = 180;
inline constexpr std::string_view CONVERSATION_TITLE_CONTROL = "Conversation title cannot contain control characters";

// A title the user gives a conversation: trimmed, 1 to 180 characters,
// none of them a control character (a title is one line of the list).
[[nodiscard]] Result<std::string> conversation_title(std::string_view input);

// Empties the write-ahead log of the database at `database_path` when a
// conversation's delete was stopped before it could (its mark is beside the
// database), and then removes the mark; a log a reader still holds waits
// for the next opening.
void finish_interrupted_scrub(storage::Connection& db, const std::string& database_path);

// Inside the caller's transaction, with foreign keys deferred: every row the
// conversation holds, children before parents, counted into `removal` when
// given. No check that the conversation is shown: a delete checks first.
[[nodiscard]] Result<void> remove_conversation_rows(storage::Connection& db, const std::string& owner,
                                                   std::string_view conversation_id,
                                                   RuvekConversationRemoval* removal = nullptr);

// A row of CONVERSATION_COLUMNS; the last message's time and preview are
// left absent.
[[nodiscard]] Result<types::RuvekConversationSummary> row_to_conversation_summary(
    const storage::Statement& row, const cipher::RuvekFieldCipher& cipher, std::string_view owner_account_ref);

// A row of MESSAGE_COLUMNS.
[[nodiscard]] Result<types::RuvekMessage> row_to_message(const storage::Statement& row,
                                                         const cipher::RuvekFieldCipher& cipher,
                                                         std::string_view owner_account_ref);

// The provider call id a tool message's metadata answers: a non-blank
// "providerToolCallId", else "providerCallId", trimmed.
[[nodiscard]] Result<std::string> provider_tool_result_id(const json::Value& metadata);

}  // namespace talix::ruvek::store
