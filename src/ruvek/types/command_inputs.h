// The records the Ruvek commands read from the interface's arguments, with
// their JSON readers: the object form (unknown keys skipped, a repeated key
// refused) and the array form (every field by position). The readers check
// shape and type only; lengths, ranges and allowed words are checked by the
// operations that take the records. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "ruvek/types/run_records.h"
#include "ruvek/types/tool_records.h"

namespace talix::ruvek::types {

// The settings form of the interface: the fourteen stored values and
// whether an unlisted model may be saved (absent means false; null refused).
struct RuvekRuntimeSettingsCommandInput {
    std::string model;
    std::int64_t max_context_messages = 0;
    std::int64_t iteration_limit = 0;
    std::int64_t tool_batch_limit = 0;
    std::int64_t tool_concurrency = 0;
    std::int64_t tool_timeout_seconds = 0;
    std::int64_t provider_timeout_seconds = 0;
    std::int64_t run_timeout_seconds = 0;
    std::int64_t no_progress_repeat_limit = 0;
    std::int64_t invalid_tool_retry_limit = 0;
    std::int64_t malformed_args_retry_limit = 0;
    std::int64_t context_recent_iterations = 0;
    std::int64_t context_tool_output_chars = 0;
    std::string mutating_approval_mode;
    bool allow_custom_model = false;
    // The sampling defaults as the interface sent them (null or absent for
    // unset); their ranges are checked with each field's own sentence.
    json::Value temperature;
    json::Value top_p;
    json::Value max_output_tokens;
};

// A conversation's own sampling values and local model, through the same
// command: the settings form's three keys, the model picker's key and the
// conversation they belong to. Keys left out keep their stored values.
struct RuvekConversationGenerationInput {
    std::string conversation_id;
    json::Value temperature;
    json::Value top_p;
    json::Value max_output_tokens;
    // The conversation's own local model: a text, or null for the account's.
    json::Value model;
};

// The knowledge a conversation answers from; no conversation (absent or
// null) sets the account's default for new conversations.
struct RuvekConversationKnowledgeInput {
    std::optional<std::string> conversation_id;
    bool notes = false;
    std::vector<std::string> folder_ids;
};

struct RuvekCreateConversationInput {
    std::optional<std::string> title;
};

// A conversation's new title, and the conversation a delete names.
struct RuvekRenameConversationInput {
    std::string conversation_id;
    std::string title;
};

// What a search looks for, and how many conversations it may show.
struct RuvekSearchConversationsInput {
    std::string query;
    std::optional<std::int64_t> limit;
};

struct RuvekDeleteConversationInput {
    std::string conversation_id;
};

// What the composer holds unsent: for a conversation, or (no id) for the
// one the next message starts. Empty content drops the draft.
struct RuvekDraftInput {
    std::optional<std::string> conversation_id;
    std::string content;
};

// A conversation written to `path` as "markdown" or "json", and the file an
// import reads.
struct RuvekExportConversationInput {
    std::string conversation_id;
    std::string format;
    std::string path;
    // Whether what looks like a credential is replaced in the file; yes
    // when not given.
    std::optional<bool> leave_out_credentials;
};

struct RuvekImportConversationInput {
    std::string path;
    // The page's name for this import, which its progress events carry and
    // cancel_ruvek_conversation_import stops; none: it cannot be stopped.
    std::optional<std::string> import_id;
};

struct RuvekToolApprovalDecisionInput {
    std::string approval_id;
    bool approve = false;
};

const dispatcher::RecordTable& record_table(const RuvekRuntimeSettingsCommandInput*);
const dispatcher::RecordTable& record_table(const RuvekConversationGenerationInput*);
const dispatcher::RecordTable& record_table(const RuvekConversationKnowledgeInput*);
const dispatcher::RecordTable& record_table(const RuvekCreateConversationInput*);
const dispatcher::RecordTable& record_table(const RuvekRenameConversationInput*);
const dispatcher::RecordTable& record_table(const RuvekDeleteConversationInput*);
const dispatcher::RecordTable& record_table(const RuvekDraftInput*);
const dispatcher::RecordTable& record_table(const RuvekExportConversationInput*);
const dispatcher::RecordTable& record_table(const RuvekImportConversationInput*);
const dispatcher::RecordTable& record_table(const RuvekSearchConversationsInput*);
const dispatcher::RecordTable& record_table(const RuvekToolApprovalDecisionInput*);
const dispatcher::RecordTable& record_table(const RuvekTurnInput*);
const dispatcher::RecordTable& record_table(const RuvekAttachmentSource*);
const dispatcher::RecordTable& record_table(const RuvekMcpServerInput*);

// The command arguments' readers (a mismatch throws with the reader's
// sentence, which the dispatcher turns into its argument error).
void from_json(const json::Value& value, RuvekRuntimeSettingsCommandInput& out);
void from_json(const json::Value& value, RuvekCreateConversationInput& out);
void from_json(const json::Value& value, RuvekConversationKnowledgeInput& out);
void from_json(const json::Value& value, RuvekRenameConversationInput& out);
void from_json(const json::Value& value, RuvekDeleteConversationInput& out);
void from_json(const json::Value& value, RuvekDraftInput& out);
void from_json(const json::Value& value, RuvekExportConversationInput& out);
void from_json(const json::Value& value, RuvekImportConversationInput& out);
void from_json(const json::Value& value, RuvekSearchConversationsInput& out);
void from_json(const json::Value& value, RuvekToolApprovalDecisionInput& out);
void from_json(const json::Value& value, RuvekTurnInput& out);
void from_json(const json::Value& value, RuvekAttachmentSource& out);
void from_json(const json::Value& value, RuvekMcpServerInput& out);
void from_json(const json::Value& value, RuvekSkillInput& out);
void from_json(const json::Value& value, RuvekToolPermissionUpdate& out);

}  // namespace talix::ruvek::types
