#include "ruvek/store/payloads.h"

#include <set>

#include "base/canonical_json.h"
#include "base/unicode.h"
#include "ruvek/types/records.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

// The fields of one payload object, read by the common rules.
class Fields {
public:
    static Result<Fields> parse(std::string_view text) {
        json::Value value = TRY(json::parse_strict(text));
        if (!value.is_object()) return fail("invalid type: expected an object");
        return Fields(std::move(value));
    }

    Result<json::Value> any(const char* name) const {
        const auto found = m_value.find(name);
        if (found == m_value.end()) return missing(name);
        return *found;
    }
    Result<std::optional<json::Value>> optional_any(const char* name) const {
        const auto found = m_value.find(name);
        if (found == m_value.end() || found->is_null()) return std::nullopt;
        return std::optional<json::Value>(*found);
    }
    Result<std::string> text(const char* name) const {
        const auto found = m_value.find(name);
        if (found == m_value.end()) return missing(name);
        if (!found->is_string()) return wrong(name);
        return found->get<std::string>();
    }
    Result<std::optional<std::string>> optional_text(const char* name) const {
        const auto found = m_value.find(name);
        if (found == m_value.end() || found->is_null()) return std::nullopt;
        if (!found->is_string()) return wrong(name);
        return std::optional<std::string>(found->get<std::string>());
    }
    Result<std::vector<std::string>> texts(const char* name) const {
        const auto found = m_value.find(name);
        if (found == m_value.end()) return missing(name);
        if (!found->is_array()) return wrong(name);
        std::vector<std::string> out;
        for (const json::Value& item : *found) {
            if (!item.is_string()) return wrong(name);
            out.push_back(item.get<std::string>());
        }
        return out;
    }

private:
    explicit Fields(json::Value value) : m_value(std::move(value)) {}
    static Error missing(const char* name) { return fail(std::string("missing field `") + name + "`"); }
    static Error wrong(const char* name) { return fail(std::string("invalid type for field `") + name + "`"); }

    json::Value m_value;
};

Result<std::string> compact(const json::Ordered& out) { return json::write_compact(out); }

json::Ordered texts_json(const std::vector<std::string>& values) { return json::Ordered(values); }

}  // namespace

Result<std::string> payload_text(const ConversationPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["title"] = v.title;
    return compact(out);
}

Result<std::string> payload_text(const MessagePayload& v) {
    json::Ordered out = json::Ordered::object();
    out["content"] = v.content;
    out["metadata"] = TRY(types::embedded_json(v.metadata));
    return compact(out);
}

Result<std::string> payload_text(const ToolCallPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["arguments"] = TRY(types::embedded_json(v.arguments));
    if (v.output) {
        out["output"] = TRY(types::embedded_json(*v.output));
    } else {
        out["output"] = nullptr;
    }
    out["errorMessage"] = json::or_null(v.error_message);
    return compact(out);
}

Result<std::string> payload_text(const ReceiptPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["summary"] = v.summary;
    out["proof"] = TRY(types::embedded_json(v.proof));
    return compact(out);
}

Result<std::string> payload_text(const IdentityPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["displayName"] = v.display_name;
    out["avatarUri"] = json::or_null(v.avatar_uri);
    out["voice"] = json::or_null(v.voice);
    out["personality"] = v.personality;
    return compact(out);
}

Result<std::string> payload_text(const McpServerConfigPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["command"] = json::or_null(v.command);
    out["args"] = texts_json(v.args);
    out["envKeys"] = texts_json(v.env_keys);
    out["url"] = json::or_null(v.url);
    return compact(out);
}

Result<std::string> payload_text(const SkillContentPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["triggerDescription"] = v.trigger_description;
    out["markdown"] = v.markdown;
    out["toolAllowlist"] = texts_json(v.tool_allowlist);
    return compact(out);
}

Result<std::string> payload_text(const LegacyMemoryPayload& v) {
    json::Ordered out = json::Ordered::object();
    out["title"] = v.title;
    out["scope"] = v.scope;
    out["content"] = v.content;
    out["contentHash"] = v.content_hash;
    out["sourceRef"] = json::or_null(v.source_ref);
    return compact(out);
}

Result<std::string> payload_text(const std::optional<std::string>& run_error_message) {
    return compact(json::or_null(run_error_message));
}

Result<std::string> payload_text(const json::Value& preview) { return json::canonical_json(preview); }

Result<ConversationPayload> read_conversation_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    ConversationPayload out;
    out.title = TRY(f.text("title"));
    return out;
}

Result<MessagePayload> read_message_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    MessagePayload out;
    out.content = TRY(f.text("content"));
    out.metadata = TRY(f.any("metadata"));
    return out;
}

Result<ToolCallPayload> read_tool_call_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    ToolCallPayload out;
    out.arguments = TRY(f.any("arguments"));
    out.output = TRY(f.optional_any("output"));
    out.error_message = TRY(f.optional_text("errorMessage"));
    return out;
}

Result<ReceiptPayload> read_receipt_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    ReceiptPayload out;
    out.summary = TRY(f.text("summary"));
    out.proof = TRY(f.any("proof"));
    return out;
}

Result<IdentityPayload> read_identity_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    IdentityPayload out;
    out.display_name = TRY(f.text("displayName"));
    out.avatar_uri = TRY(f.optional_text("avatarUri"));
    out.voice = TRY(f.optional_text("voice"));
    out.personality = TRY(f.text("personality"));
    return out;
}

Result<McpServerConfigPayload> read_mcp_server_config_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    McpServerConfigPayload out;
    out.command = TRY(f.optional_text("command"));
    out.args = TRY(f.texts("args"));
    out.env_keys = TRY(f.texts("envKeys"));
    out.url = TRY(f.optional_text("url"));
    return out;
}

Result<SkillContentPayload> read_skill_content_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    SkillContentPayload out;
    out.trigger_description = TRY(f.text("triggerDescription"));
    out.markdown = TRY(f.text("markdown"));
    out.tool_allowlist = TRY(f.texts("toolAllowlist"));
    return out;
}

Result<LegacyMemoryPayload> read_legacy_memory_payload(std::string_view text) {
    const Fields f = TRY(Fields::parse(text));
    LegacyMemoryPayload out;
    out.title = TRY(f.text("title"));
    out.scope = TRY(f.text("scope"));
    out.content = TRY(f.text("content"));
    out.content_hash = TRY(f.text("contentHash"));
    out.source_ref = TRY(f.optional_text("sourceRef"));
    return out;
}

Result<std::optional<std::string>> read_run_error_payload(std::string_view text) {
    const json::Value value = TRY(json::parse_strict(text));
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return fail("invalid type: expected a string or null");
    return std::optional<std::string>(value.get<std::string>());
}

Result<std::vector<types::ProviderToolCall>> provider_tool_calls(const json::Value& metadata) {
    std::vector<types::ProviderToolCall> calls;
    if (!metadata.is_object()) return calls;
    const auto found = metadata.find("providerToolCalls");
    if (found == metadata.end()) return calls;
    if (!found->is_array()) return fail(std::string(PROVIDER_TOOL_CALLS_INVALID));
    std::set<std::string> ids;
    for (const json::Value& element : *found) {
        auto call = types::provider_tool_call_from_json(element);
        if (!call) return fail(std::string(PROVIDER_TOOL_CALLS_INVALID));
        calls.push_back(std::move(*call));
    }
    for (const types::ProviderToolCall& call : calls) {
        if (unicode::trim_whitespace(call.id).empty() || unicode::trim_whitespace(call.name).empty() ||
            !ids.insert(call.id).second) {
            return fail(std::string(PROVIDER_TOOL_CALL_IDS_INVALID));
        }
    }
    return calls;
}

Result<std::string> required_ciphertext(const storage::Statement& row, int column) {
    if (row.is_null(column)) return fail(std::string(NO_SEALED_REPRESENTATION));
    return row.column_text(column);
}

}  // namespace talix::ruvek::store
