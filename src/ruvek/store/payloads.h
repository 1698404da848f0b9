// The sealed payloads of the store's *_ciphertext columns: each a record
// written as compact JSON (keys in a fixed order, every key written, null
// for an absent value, embedded JSON in canonical member order) and sealed
// under the owner, record kind, row id and field. Reading: a key whose
// value may be null may also be missing, every other key is required, a
// repeated key is refused, other keys are ignored. Pure apart from the
// cipher's own short connections; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/provider_chat.h"

namespace talix::storage {
class Statement;
}

namespace talix::ruvek::store {

inline constexpr std::string_view PAYLOAD_INVALID = "Ruvek decrypted field payload is invalid";
inline constexpr std::string_view NO_SEALED_REPRESENTATION = "Ruvek sensitive field has no sealed representation";
// Plain columns beside a sealed column hold only this (or "", "{}", NULL).
inline constexpr std::string_view SEALED_PLACEHOLDER = "[sealed]";
inline constexpr std::string_view PROVIDER_TOOL_CALLS_INVALID = "Persisted provider tool-call metadata is invalid";
inline constexpr std::string_view PROVIDER_TOOL_CALL_IDS_INVALID =
    "Persisted provider tool calls require unique non-empty ids";

struct ConversationPayload {
    std::string title;
    friend bool operator==(const ConversationPayload&, const ConversationPayload&) = default;
};

struct MessagePayload {
    std::string content;
    json::Value metadata;
    friend bool operator==(const MessagePayload&, const MessagePayload&) = default;
};

struct ToolCallPayload {
    json::Value arguments;
    std::optional<json::Value> output;
    std::optional<std::string> error_message;
    friend bool operator==(const ToolCallPayload&, const ToolCallPayload&) = default;
};

struct ReceiptPayload {
    std::string summary;
    json::Value proof;
    friend bool operator==(const ReceiptPayload&, const ReceiptPayload&) = default;
};

struct IdentityPayload {
    std::string display_name;
    std::optional<std::string> avatar_uri;
    std::optional<std::string> voice;
    std::string personality;
    friend bool operator==(const IdentityPayload&, const IdentityPayload&) = default;
};

struct McpServerConfigPayload {
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::optional<std::string> url;
    friend bool operator==(const McpServerConfigPayload&, const McpServerConfigPayload&) = default;
};

struct SkillContentPayload {
    std::string trigger_description;
    std::string markdown;
    std::vector<std::string> tool_allowlist;
    friend bool operator==(const SkillContentPayload&, const SkillContentPayload&) = default;
};

struct LegacyMemoryPayload {
    std::string title;
    std::string scope;
    std::string content;
    std::string content_hash;
    std::optional<std::string> source_ref;
    friend bool operator==(const LegacyMemoryPayload&, const LegacyMemoryPayload&) = default;
};

// The compact JSON text of a payload.
[[nodiscard]] Result<std::string> payload_text(const ConversationPayload& value);
[[nodiscard]] Result<std::string> payload_text(const MessagePayload& value);
[[nodiscard]] Result<std::string> payload_text(const ToolCallPayload& value);
[[nodiscard]] Result<std::string> payload_text(const ReceiptPayload& value);
[[nodiscard]] Result<std::string> payload_text(const IdentityPayload& value);
[[nodiscard]] Result<std::string> payload_text(const McpServerConfigPayload& value);
[[nodiscard]] Result<std::string> payload_text(const SkillContentPayload& value);
[[nodiscard]] Result<std::string> payload_text(const LegacyMemoryPayload& value);
// A run's error message: its JSON string, or "null" when it has none.
[[nodiscard]] Result<std::string> payload_text(const std::optional<std::string>& run_error_message);
// An approval preview: the value itself.
[[nodiscard]] Result<std::string> payload_text(const json::Value& preview);

// The readers of the opened text; the error names the refused key, never a
// value.
[[nodiscard]] Result<ConversationPayload> read_conversation_payload(std::string_view text);
[[nodiscard]] Result<MessagePayload> read_message_payload(std::string_view text);
[[nodiscard]] Result<ToolCallPayload> read_tool_call_payload(std::string_view text);
[[nodiscard]] Result<ReceiptPayload> read_receipt_payload(std::string_view text);
[[nodiscard]] Result<IdentityPayload> read_identity_payload(std::string_view text);
[[nodiscard]] Result<McpServerConfigPayload> read_mcp_server_config_payload(std::string_view text);
[[nodiscard]] Result<SkillContentPayload> read_skill_content_payload(std::string_view text);
[[nodiscard]] Result<LegacyMemoryPayload> read_legacy_memory_payload(std::string_view text);
[[nodiscard]] Result<std::optional<std::string>> read_run_error_payload(std::string_view text);

// Serialises and seals a payload: the sealed-field text for the column.
template <class Payload>
[[nodiscard]] Result<std::string> seal_json(const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                                            std::string_view record_kind, std::string_view record_id,
                                            std::string_view field_name, const Payload& value) {
    const std::string text = TRY(payload_text(value));
    return cipher::seal_field(cipher,
                              cipher::RuvekCipherContext::make(std::string(owner), std::string(record_kind),
                                                               std::string(record_id), std::string(field_name)),
                              text);
}

// Opens a sealed column and reads its payload with `reader`; a payload that
// does not read gives PAYLOAD_INVALID, a cipher failure its own sentence.
template <class Reader>
[[nodiscard]] auto open_json(const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                             std::string_view record_kind, std::string_view record_id, std::string_view field_name,
                             std::string_view stored, Reader&& reader)
    -> Result<typename std::invoke_result_t<Reader, std::string_view>::value_type> {
    const std::string opened = TRY(cipher::open_field(
        cipher,
        cipher::RuvekCipherContext::make(std::string(owner), std::string(record_kind), std::string(record_id),
                                         std::string(field_name)),
        stored));
    auto read = reader(std::string_view(opened));
    if (!read) return fail(std::string(PAYLOAD_INVALID));
    return std::move(*read);
}

// The provider tool calls an assistant message's metadata lists under
// "providerToolCalls", in order: none when the key (or an object) is absent;
// every id and name must hold a non-blank character and ids must be unique.
[[nodiscard]] Result<std::vector<types::ProviderToolCall>> provider_tool_calls(const json::Value& metadata);

// The text of a sealed column of a row being read; NO_SEALED_REPRESENTATION
// for NULL.
[[nodiscard]] Result<std::string> required_ciphertext(const storage::Statement& row, int column);

}  // namespace talix::ruvek::store
