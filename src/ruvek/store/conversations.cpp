#include "ruvek/store/conversations.h"

#include "ruvek/store/identity_settings.h"

#include <set>

#include "base/unicode.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

constexpr std::string_view TOOL_RESULT_ID_REQUIRED = "Tool messages require a providerToolCallId";
constexpr std::size_t PREVIEW_LIMIT = 240;

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (value == word) return true;
    }
    return false;
}

// The first `count` scalar values of the text.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
        std::size_t length = 0;
        unicode::decode_at(text, pos, length);
        pos += length;
    }
    return std::string(text.substr(0, pos));
}

std::string preview_of(const std::string& content) {
    if (unicode::scalar_count(content) <= PREVIEW_LIMIT) return content;
    return first_scalars(content, PREVIEW_LIMIT - 3) + "...";
}

}  // namespace

Result<types::RuvekConversationSummary> row_to_conversation_summary(const storage::Statement& row,
                                                                    const cipher::RuvekFieldCipher& cipher,
                                                                    std::string_view owner) {
    types::RuvekConversationSummary summary;
    summary.conversation_id = row.column_text(0);
    const std::string stored = TRY(required_ciphertext(row, 1));
    ConversationPayload payload = TRY(open_json(cipher, owner, "conversation", summary.conversation_id, "title",
                                                stored, read_conversation_payload));
    summary.title = std::move(payload.title);
    summary.status = row.column_text(2);
    summary.created_at = row.column_text(3);
    summary.updated_at = row.column_text(4);
    return summary;
}

Result<types::RuvekMessage> row_to_message(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                           std::string_view owner) {
    types::RuvekMessage message;
    message.message_id = row.column_text(0);
    const std::string stored = TRY(required_ciphertext(row, 5));
    MessagePayload payload =
        TRY(open_json(cipher, owner, "message", message.message_id, "payload", stored, read_message_payload));
    message.conversation_id = row.column_text(1);
    message.run_id = row.column_optional_text(2);
    message.request_id = row.column_optional_text(3);
    message.role = row.column_text(4);
    message.content = std::move(payload.content);
    message.metadata = std::move(payload.metadata);
    message.status = row.column_text(6);
    message.created_at = row.column_text(7);
    return message;
}

Result<std::string> provider_tool_result_id(const json::Value& metadata) {
    if (!metadata.is_object()) return fail(std::string(TOOL_RESULT_ID_REQUIRED));
    auto found = metadata.find("providerToolCallId");
    if (found == metadata.end()) found = metadata.find("providerCallId");
    if (found == metadata.end() || !found->is_string()) return fail(std::string(TOOL_RESULT_ID_REQUIRED));
    const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return fail(std::string(TOOL_RESULT_ID_REQUIRED));
    return std::string(trimmed);
}

Result<types::RuvekConversationSummary> RuvekStore::create_conversation(const std::optional<std::string>& title) {
    OperationScope scope(*this);
    std::string text(DEFAULT_CONVERSATION_TITLE);
    if (title) text = TRY(required_text("Conversation title", 180, *title));
    const std::string conversation_id = new_record_id("conversation");
    const std::string time = now();
    const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "conversation", conversation_id, "title",
                                             ConversationPayload{.title = text}));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    auto inserted = m_db.execute(
        "INSERT INTO ruvek_conversations (owner_account_ref, conversation_id, title, status, created_at, updated_at,"
        " title_ciphertext) VALUES (?1, ?2, '[sealed]', 'open', ?3, ?3, ?4)",
        m_owner, conversation_id, time, sealed);
    if (!inserted) return fail("Unable to create Ruvek conversation: " + inserted.error());
    TRY(take_default_knowledge(m_db, m_owner, conversation_id));
    TRY(index_search_text(conversation_id, "", 0, text));
    types::RuvekConversationSummary out = TRY(conversation_summary(conversation_id));
    TRY(transaction.commit());
    return out;
}

Result<types::RuvekConversationSummary> RuvekStore::conversation_summary(std::string_view conversation_id) {
    OperationScope scope(*this);
    auto read = m_db.query_one(
        "SELECT " + std::string(CONVERSATION_COLUMNS) +
            " FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
            std::string(NOT_BEING_IMPORTED),
        [&](const storage::Statement& row) { return row_to_conversation_summary(row, op_cipher(), m_owner); },
        m_owner, conversation_id);
    if (!read) return fail("Unable to load Ruvek conversation: " + read.error());
    if (!*read) return fail(std::string(CONVERSATION_NOT_FOUND));
    types::RuvekConversationSummary summary = std::move(**read);
    const auto own = TRY(m_db.query_one(
        "SELECT temperature, top_p, max_output_tokens, model FROM ruvek_conversation_settings"
        " WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) {
            return std::make_pair(generation_columns(row, 0), row.column_optional_text(3));
        },
        m_owner, conversation_id));
    if (own) {
        summary.generation = own->first;
        summary.model = own->second;
    }
    const auto last = TRY(m_db.query_one(
        "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND on_path = 1 ORDER BY provider_order DESC, rowid DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, conversation_id));
    if (!last) return summary;
    const types::RuvekMessage latest = TRY(message(*last));
    summary.last_message_at = latest.created_at;
    summary.last_message_preview = preview_of(latest.content);
    return summary;
}

Result<std::vector<types::RuvekConversationSummary>> RuvekStore::conversations() {
    OperationScope scope(*this);
    const std::vector<std::string> ids = TRY(m_db.query_all(
        "SELECT conversation_id FROM ruvek_conversations WHERE owner_account_ref = ?1" + std::string(NOT_BEING_IMPORTED) +
            " ORDER BY updated_at DESC, conversation_id DESC",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner));
    std::vector<types::RuvekConversationSummary> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) out.push_back(TRY(conversation_summary(id)));
    return out;
}

Result<types::RuvekMessage> RuvekStore::insert_message(std::string_view conversation_id,
                                                       const std::optional<std::string>& run_id,
                                                       const std::optional<std::string>& request_id,
                                                       std::string_view role, std::string_view content,
                                                       std::string_view status, const json::Value& metadata) {
    OperationScope scope(*this);
    if (!is_one_of(role, {"user", "assistant", "tool", "system"})) return fail("Ruvek message role is invalid");
    if (!is_one_of(status, {"submitted", "generating", "completed", "failed", "cancelled"})) {
        return fail("Ruvek message status is invalid");
    }
    if (unicode::scalar_count(content) > MESSAGE_CHARACTER_LIMIT) {
        return fail("Ruvek message exceeds 100000 characters");
    }
    const std::vector<types::ProviderToolCall> calls = TRY(provider_tool_calls(metadata));
    // Beside tool calls an answer may be empty, and a user's message that
    // carries files may be the files alone.
    const bool carries_files = role == "user" && metadata.is_object() && metadata.contains("attachments") &&
                               metadata.at("attachments").is_array() && !metadata.at("attachments").empty();
    if (unicode::trim_whitespace(content).empty() && !(role == "assistant" && !calls.empty()) && !carries_files) {
        return fail("Ruvek message is required");
    }
    if (role != "assistant" && !calls.empty()) return fail("Only assistant messages may persist provider tool calls");
    std::string answered;
    if (role == "tool") {
        answered = TRY(provider_tool_result_id(metadata));
        std::set<std::string> open_calls;
        if (m_batch_open_calls) {
            open_calls = *m_batch_open_calls;
        } else {
            open_calls = TRY(open_provider_calls(conversation_id));
        }
        if (!open_calls.contains(answered)) return fail("Ruvek refused an orphan or duplicate provider tool result");
    }
    const std::string message_id = new_record_id("message");
    const std::string time = now();
    auto order = m_db.query_one(
        "SELECT COALESCE(MAX(provider_order), 0) + 10 FROM ruvek_messages"
        " WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id);
    if (!order) return fail("Unable to allocate Ruvek message order: " + order.error());
    const std::int64_t provider_order = order->value_or(10);
    // A message follows the last one of the line the conversation shows.
    auto parent = m_db.query_one(
        "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND on_path = 1 ORDER BY provider_order DESC, rowid DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, conversation_id);
    if (!parent) return fail("Unable to place Ruvek message: " + parent.error());
    const std::string sealed =
        TRY(seal_json(op_cipher(), m_owner, "message", message_id, "payload",
                      MessagePayload{.content = std::string(content), .metadata = metadata}));
    auto inserted = m_db.execute(
        "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, role,"
        " content, status, metadata_json, created_at, payload_ciphertext, provider_order, parent_message_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, '{}', ?8, ?9, ?10, ?11)",
        m_owner, message_id, conversation_id, run_id, request_id, role, status, time, sealed, provider_order,
        *parent);
    if (!inserted) return fail("Unable to store Ruvek message: " + inserted.error());
    TRY(m_db.execute("UPDATE ruvek_conversations SET updated_at = ?1 WHERE owner_account_ref = ?2"
                     " AND conversation_id = ?3",
                     time, m_owner, conversation_id));
    if (role == "user" || role == "assistant") TRY(index_search_text(conversation_id, message_id, 1, content));
    if (m_batch_open_calls) {
        for (const types::ProviderToolCall& call : calls) m_batch_open_calls->insert(call.id);
        if (role == "tool") m_batch_open_calls->erase(answered);
    }
    return message(message_id);
}

// Walks the conversation in order: each assistant message opens the ids of
// the calls it asked for, each tool message closes the one it answers. Only
// those two roles take part, so only their payloads are opened.
Result<std::set<std::string>> RuvekStore::open_provider_calls(std::string_view conversation_id) {
    const std::vector<types::RuvekMessage> earlier = TRY(m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " AND role IN ('assistant', 'tool') ORDER BY provider_order ASC, rowid ASC",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        conversation_id));
    std::set<std::string> open_calls;
    for (const types::RuvekMessage& m : earlier) {
        if (m.role == "assistant") {
            for (const types::ProviderToolCall& call : TRY(provider_tool_calls(m.metadata))) {
                open_calls.insert(call.id);
            }
        } else {
            open_calls.erase(TRY(provider_tool_result_id(m.metadata)));
        }
    }
    return open_calls;
}

Result<types::RuvekMessage> RuvekStore::message(std::string_view message_id) {
    OperationScope scope(*this);
    auto read = m_db.query_one(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        message_id);
    if (!read) return fail("Unable to load Ruvek message: " + read.error());
    if (!*read) return fail("Unable to load Ruvek message: no rows returned");
    return std::move(**read);
}

Result<std::vector<types::RuvekMessage>> RuvekStore::messages(std::string_view conversation_id) {
    OperationScope scope(*this);
    return m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " ORDER BY provider_order ASC, rowid ASC",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        conversation_id);
}

Result<std::optional<types::RuvekMessage>> RuvekStore::message_by_request(std::string_view request_id) {
    OperationScope scope(*this);
    auto read = m_db.query_one(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND request_id = ?2",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        request_id);
    if (!read) return fail("Unable to load Ruvek idempotency record: " + read.error());
    return std::move(*read);
}

Result<void> RuvekStore::replace_tool_result_message(const types::RuvekMessage& message, std::string_view content) {
    OperationScope scope(*this);
    const std::string provider_call_id = TRY(provider_tool_result_id(message.metadata));
    const auto local = message.metadata.is_object() ? message.metadata.find("toolCallId") : message.metadata.end();
    if (!message.metadata.is_object() || local == message.metadata.end() || !local->is_string()) {
        return fail("Ruvek provider tool result has no local tool call id");
    }
    json::Value metadata = json::Value::object();
    metadata["providerToolCallId"] = provider_call_id;
    metadata["resultStatus"] = "completed";
    metadata["toolCallId"] = *local;
    const std::string sealed =
        TRY(seal_json(op_cipher(), m_owner, "message", message.message_id, "payload",
                      MessagePayload{.content = std::string(content), .metadata = std::move(metadata)}));
    auto updated = m_db.execute(
        "UPDATE ruvek_messages SET content = '', metadata_json = '{}', payload_ciphertext = ?1"
        " WHERE owner_account_ref = ?2 AND message_id = ?3",
        sealed, m_owner, message.message_id);
    if (!updated) return fail("Unable to replace approved tool result: " + updated.error());
    return {};
}

const cipher::RuvekFieldCipher& RuvekStore::op_cipher() const {
    if (m_operation_cipher) return *m_operation_cipher;
    return *m_cipher;
}

}  // namespace talix::ruvek::store
