#include "ruvek/types/command_inputs.h"

#include <map>

namespace talix::ruvek::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const RuvekRuntimeSettingsCommandInput*) {
    using R = RuvekRuntimeSettingsCommandInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::model>("model", Presence::required),
        field<&R::max_context_messages>("maxContextMessages", Presence::required),
        field<&R::iteration_limit>("iterationLimit", Presence::required),
        field<&R::tool_batch_limit>("toolBatchLimit", Presence::required),
        field<&R::tool_concurrency>("toolConcurrency", Presence::required),
        field<&R::tool_timeout_seconds>("toolTimeoutSeconds", Presence::required),
        field<&R::provider_timeout_seconds>("providerTimeoutSeconds", Presence::required),
        field<&R::run_timeout_seconds>("runTimeoutSeconds", Presence::required),
        field<&R::no_progress_repeat_limit>("noProgressRepeatLimit", Presence::required),
        field<&R::invalid_tool_retry_limit>("invalidToolRetryLimit", Presence::required),
        field<&R::malformed_args_retry_limit>("malformedArgsRetryLimit", Presence::required),
        field<&R::context_recent_iterations>("contextRecentIterations", Presence::required),
        field<&R::context_tool_output_chars>("contextToolOutputChars", Presence::required),
        field<&R::mutating_approval_mode>("mutatingApprovalMode", Presence::required),
        field<&R::allow_custom_model>("allowCustomModel", Presence::defaulted),
        field<&R::temperature>("temperature", Presence::defaulted),
        field<&R::top_p>("topP", Presence::defaulted),
        field<&R::max_output_tokens>("maxOutputTokens", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekRuntimeSettingsCommandInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekConversationGenerationInput*) {
    using R = RuvekConversationGenerationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::temperature>("temperature", Presence::defaulted),
        field<&R::top_p>("topP", Presence::defaulted),
        field<&R::max_output_tokens>("maxOutputTokens", Presence::defaulted),
        field<&R::model>("model", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekConversationGenerationInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekConversationKnowledgeInput*) {
    using R = RuvekConversationKnowledgeInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::optional),
        field<&R::notes>("notes", Presence::required),
        field<&R::folder_ids>("folderIds", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekConversationKnowledgeInput", FIELDS,
                                                   dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekCreateConversationInput*) {
    using R = RuvekCreateConversationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::title>("title", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekCreateConversationInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekRenameConversationInput*) {
    using R = RuvekRenameConversationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::title>("title", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekRenameConversationInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekDraftInput*) {
    using R = RuvekDraftInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::optional),
        field<&R::content>("content", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekDraftInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekSearchConversationsInput*) {
    using R = RuvekSearchConversationsInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::query>("query", Presence::required),
        field<&R::limit>("limit", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekSearchConversationsInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekDeleteConversationInput*) {
    using R = RuvekDeleteConversationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekDeleteConversationInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekExportConversationInput*) {
    using R = RuvekExportConversationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::required),
        field<&R::format>("format", Presence::required),
        field<&R::path>("path", Presence::required),
        field<&R::leave_out_credentials>("leaveOutCredentials", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekExportConversationInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekImportConversationInput*) {
    using R = RuvekImportConversationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::path>("path", Presence::required),
        field<&R::import_id>("importId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekImportConversationInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekToolApprovalDecisionInput*) {
    using R = RuvekToolApprovalDecisionInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::approval_id>("approvalId", Presence::required),
        field<&R::approve>("approve", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekToolApprovalDecisionInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekTurnInput*) {
    using R = RuvekTurnInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::conversation_id>("conversationId", Presence::optional),
        field<&R::content>("content", Presence::required),
        field<&R::request_id>("requestId", Presence::optional),
        field<&R::allow_memory_read>("allowMemoryRead", Presence::optional),
        field<&R::attachments>("attachments", Presence::defaulted),
        field<&R::title>("title", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekTurnInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekAttachmentSource*) {
    using R = RuvekAttachmentSource;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::path>("path", Presence::optional),
        field<&R::name>("name", Presence::optional),
        field<&R::data>("data", Presence::optional),
        field<&R::read_id>("readId", Presence::optional),
        field<&R::conversation_id>("conversationId", Presence::optional),
        field<&R::clipboard>("clipboard", Presence::optional),
        field<&R::pasted>("pasted", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekAttachmentSource", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekMcpServerInput*) {
    using R = RuvekMcpServerInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::server_id>("serverId", Presence::optional),
        field<&R::name>("name", Presence::required),
        field<&R::transport>("transport", Presence::required),
        field<&R::command>("command", Presence::optional),
        field<&R::args>("args", Presence::defaulted),
        field<&R::env>("env", Presence::defaulted),
        field<&R::preserve_env_keys>("preserveEnvKeys", Presence::defaulted),
        field<&R::url>("url", Presence::optional),
        field<&R::enabled>("enabled", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekMcpServerInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, RuvekRuntimeSettingsCommandInput& out) {
    out = dispatcher::read_or_throw<RuvekRuntimeSettingsCommandInput>(value);
}
void from_json(const json::Value& value, RuvekCreateConversationInput& out) {
    out = dispatcher::read_or_throw<RuvekCreateConversationInput>(value);
}
void from_json(const json::Value& value, RuvekConversationKnowledgeInput& out) {
    out = dispatcher::read_or_throw<RuvekConversationKnowledgeInput>(value);
}
void from_json(const json::Value& value, RuvekRenameConversationInput& out) {
    out = dispatcher::read_or_throw<RuvekRenameConversationInput>(value);
}
void from_json(const json::Value& value, RuvekSearchConversationsInput& out) {
    out = dispatcher::read_or_throw<RuvekSearchConversationsInput>(value);
}
void from_json(const json::Value& value, RuvekDeleteConversationInput& out) {
    out = dispatcher::read_or_throw<RuvekDeleteConversationInput>(value);
}
void from_json(const json::Value& value, RuvekDraftInput& out) { out = dispatcher::read_or_throw<RuvekDraftInput>(value); }
void from_json(const json::Value& value, RuvekExportConversationInput& out) {
    out = dispatcher::read_or_throw<RuvekExportConversationInput>(value);
}
void from_json(const json::Value& value, RuvekImportConversationInput& out) {
    out = dispatcher::read_or_throw<RuvekImportConversationInput>(value);
}
void from_json(const json::Value& value, RuvekToolApprovalDecisionInput& out) {
    out = dispatcher::read_or_throw<RuvekToolApprovalDecisionInput>(value);
}
void from_json(const json::Value& value, RuvekTurnInput& out) { out = dispatcher::read_or_throw<RuvekTurnInput>(value); }
void from_json(const json::Value& value, RuvekAttachmentSource& out) {
    out = dispatcher::read_or_throw<RuvekAttachmentSource>(value);
}
void from_json(const json::Value& value, RuvekMcpServerInput& out) {
    out = dispatcher::read_or_throw<RuvekMcpServerInput>(value);
}
void from_json(const json::Value& value, RuvekSkillInput& out) { out = dispatcher::read_or_throw<RuvekSkillInput>(value); }
void from_json(const json::Value& value, RuvekToolPermissionUpdate& out) {
    out = dispatcher::read_or_throw<RuvekToolPermissionUpdate>(value);
}

}  // namespace talix::ruvek::types
