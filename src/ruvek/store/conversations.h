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
class Statement;
}

namespace talix::ruvek::store {

inline constexpr std::string_view MESSAGE_COLUMNS =
    "message_id, conversation_id, run_id, request_id, role, payload_ciphertext, status, created_at";
inline constexpr std::string_view CONVERSATION_COLUMNS =
    "conversation_id, title_ciphertext, status, created_at, updated_at";
inline constexpr std::string_view DEFAULT_CONVERSATION_TITLE = "New Ruvek conversation";
inline constexpr std::size_t MESSAGE_CHARACTER_LIMIT = 100000;
inline constexpr std::size_t CONVERSATION_TITLE_LIMIT = 180;
inline constexpr std::string_view CONVERSATION_TITLE_CONTROL = "Conversation title cannot contain control characters";

// A title the user gives a conversation: trimmed, 1 to 180 characters,
// none of them a control character (a title is one line of the list).
[[nodiscard]] Result<std::string> conversation_title(std::string_view input);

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
