// The records the assistant's store hands out, as plain values, and their
// JSON forms for the interface: camelCase keys in a fixed order, every key
// written (null for an absent value), embedded JSON values in their
// canonical form (object keys in ascending byte order), and no credential
// reference in any form. Writers fail only for text that is not UTF-8.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ruvek/types/generation_settings.h"
#include "base/result.h"
#include "ruvek/types/provider_state.h"

namespace talix::ruvek::types {

struct RuvekIdentity {
    std::string id;
    std::string display_name;
    std::optional<std::string> avatar_uri;
    std::optional<std::string> voice;
    std::string personality;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const RuvekIdentity&, const RuvekIdentity&) = default;
};

struct RuvekRuntimeSettings {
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
    std::string updated_at;
    // The account's sampling defaults (in a run's frozen form: what it used).
    GenerationSettings generation;
    friend bool operator==(const RuvekRuntimeSettings&, const RuvekRuntimeSettings&) = default;
};

struct RuvekConversationSummary {
    std::string conversation_id;
    std::string title;
    std::string status;
    std::optional<std::string> last_message_at;
    std::optional<std::string> last_message_preview;
    std::string created_at;
    std::string updated_at;
    // The conversation's own sampling values; unset ones follow the account.
    GenerationSettings generation;
    // The conversation's own local model; unset follows the account's choice.
    std::optional<std::string> model;
    friend bool operator==(const RuvekConversationSummary&, const RuvekConversationSummary&) = default;
};

struct RuvekMessage {
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> run_id;
    std::optional<std::string> request_id;
    std::string role;
    std::string content;
    std::string status;
    json::Value metadata = json::Value::object();
    std::string created_at;
    friend bool operator==(const RuvekMessage&, const RuvekMessage&) = default;
};

struct RuvekRun {
    std::string run_id;
    std::string conversation_id;
    std::string requester_message_id;
    std::int64_t attempt = 0;
    std::optional<std::string> provider;
    std::string provider_method;
    std::string model;
    std::string privacy_policy;
    std::string history_cutoff_message_id;
    std::optional<std::string> retry_of_run_id;
    std::string status;
    bool cancellation_requested = false;
    bool allow_memory_read = false;
    std::optional<std::string> provider_response_id;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<std::string> exit_reason;
    std::int64_t iteration_count = 0;
    std::int64_t provider_call_count = 0;
    std::int64_t tool_call_count = 0;
    std::int64_t completed_tool_call_count = 0;
    std::int64_t invalid_tool_count = 0;
    std::int64_t malformed_args_count = 0;
    std::int64_t no_progress_count = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t total_tokens = 0;
    std::int64_t compacted_message_count = 0;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::string created_at;
    std::string updated_at;
    // The keyring reference frozen at queueing; memory only, never in JSON.
    std::optional<std::string> credential_ref;
    friend bool operator==(const RuvekRun&, const RuvekRun&) = default;
};

struct RuvekToolCall {
    std::string tool_call_id;
    std::string run_id;
    std::optional<std::string> provider_call_id;
    std::string tool_id;
    std::int64_t iteration = 0;
    json::Value arguments;
    std::string status;
    std::optional<json::Value> output;
    std::optional<std::string> error_message;
    std::string requested_at;
    std::optional<std::string> completed_at;
    friend bool operator==(const RuvekToolCall&, const RuvekToolCall&) = default;
};

struct RuvekRunIteration {
    std::string run_id;
    std::int64_t iteration = 0;
    std::string status;
    std::optional<std::string> provider_response_id;
    std::int64_t tool_call_count = 0;
    std::int64_t completed_tool_call_count = 0;
    json::Value usage = json::Value::object();
    bool compacted = false;
    std::string started_at;
    std::optional<std::string> finished_at;
    friend bool operator==(const RuvekRunIteration&, const RuvekRunIteration&) = default;
};

struct RuvekReceipt {
    std::string receipt_id;
    std::optional<std::string> run_id;
    std::optional<std::string> tool_call_id;
    std::string kind;
    std::string status;
    std::string summary;
    json::Value proof = json::Value::object();
    std::string created_at;
    friend bool operator==(const RuvekReceipt&, const RuvekReceipt&) = default;
};

struct RuvekToolPermission {
    std::string tool_id;
    bool enabled = false;
    std::string approval_mode;
    std::string updated_at;
    friend bool operator==(const RuvekToolPermission&, const RuvekToolPermission&) = default;
};

struct RuvekToolSpec {
    std::string tool_id;
    std::string display_name;
    std::string description;
    std::string source;
    std::string capability;
    std::string risk;
    bool requires_approval = false;
    bool proof_required = false;
    bool enabled = false;
    json::Value parameter_schema = json::Value::object();
    std::string registered_at;
    std::string updated_at;
    friend bool operator==(const RuvekToolSpec&, const RuvekToolSpec&) = default;
};

struct RuvekToolApproval {
    std::string approval_id;
    std::string run_id;
    std::string tool_call_id;
    std::string tool_id;
    std::string status;
    json::Value preview;
    std::string created_at;
    std::optional<std::string> resolved_at;
    friend bool operator==(const RuvekToolApproval&, const RuvekToolApproval&) = default;
};

struct RuvekSkill {
    std::string skill_id;
    std::string name;
    std::string trigger_description;
    std::string markdown;
    std::vector<std::string> tool_allowlist;
    std::string registry_tool_id;
    bool enabled = false;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const RuvekSkill&, const RuvekSkill&) = default;
};

struct RuvekMcpServer {
    std::string server_id;
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::optional<std::string> url;
    bool enabled = false;
    std::string status;
    std::optional<std::string> last_error;
    std::vector<RuvekToolSpec> tools;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const RuvekMcpServer&, const RuvekMcpServer&) = default;
};

// Where a message shown has versions (an edited question, a regenerated
// answer): its place among them, 1-based, and its neighbours to move to.
struct RuvekMessageVersions {
    std::string message_id;
    std::int64_t index = 1;
    std::int64_t count = 1;
    std::optional<std::string> previous_message_id;
    std::optional<std::string> next_message_id;
};

struct RuvekConversation {
    RuvekConversationSummary summary;
    std::vector<RuvekMessage> messages;
    std::vector<RuvekRun> runs;
    std::vector<RuvekToolCall> tool_calls;
    std::vector<RuvekReceipt> receipts;
    std::vector<RuvekRunIteration> iterations;
    std::vector<RuvekMessageVersions> versions;
};

struct RuvekRunOutcome {
    std::string conversation_id;
    RuvekMessage user_message;
    RuvekRun run;
    std::optional<RuvekMessage> assistant_message;
    std::vector<RuvekToolCall> tool_calls;
    std::vector<RuvekReceipt> receipts;
};

struct RuvekRuntimeSnapshot {
    RuvekIdentity identity;
    RuvekRuntimeSettings settings;
    RuvekProviderState provider;
    std::vector<RuvekConversationSummary> conversations;
    std::vector<RuvekRun> recent_runs;
    std::vector<RuvekToolSpec> tool_registry;
    std::vector<RuvekToolPermission> tool_permissions;
    std::vector<RuvekToolApproval> pending_approvals;
    std::vector<RuvekMcpServer> mcp_servers;
    std::vector<RuvekSkill> skills;
    std::vector<RuvekReceipt> receipts;
    std::string updated_at;
};

// A JSON value in its canonical member order, ready to embed in a record.
[[nodiscard]] Result<json::Ordered> embedded_json(const json::Value& value);

[[nodiscard]] Result<json::Ordered> to_json(const RuvekIdentity& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekRuntimeSettings& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekConversationSummary& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekMessage& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekRun& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekToolCall& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekRunIteration& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekReceipt& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekToolPermission& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekToolSpec& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekToolApproval& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekSkill& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekMcpServer& value);
// Each assistant message carries `sources`: what its run was given from the
// user's knowledge (answer_sources_by_run); an answer written after tool
// calls has them, a message that only asked for tools has none.
[[nodiscard]] Result<json::Ordered> to_json(const RuvekConversation& value);
// The sources of each run's answers, by run id, from the run's receipts: the
// passages retrieved before its request and those its knowledge.search calls
// found (knowledge_context::answer_sources). A run given none is absent.
[[nodiscard]] std::map<std::string, json::Value> answer_sources_by_run(const std::vector<RuvekReceipt>& receipts);
// Sources as answer_sources_by_run gives them, each member in the order
// kind, sourceId, title, openTarget, page, characters.
[[nodiscard]] json::Ordered sources_json(const json::Value& sources);
// Whether the message is an assistant's answer rather than a call for tools.
[[nodiscard]] bool is_answer(const RuvekMessage& message);
// Whether the message is a continuation of the answer whose last piece is
// `previous_id` (its metadata's "continues"): the window shows the two as
// one answer.
[[nodiscard]] bool continues_answer(const RuvekMessage& message, std::string_view previous_id);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekRunOutcome& value);
[[nodiscard]] Result<json::Ordered> to_json(const RuvekRuntimeSnapshot& value);
// A bare array of skills.
[[nodiscard]] Result<json::Ordered> to_json(const std::vector<RuvekSkill>& skills);

// Reads the fifteen keys of the settings form (a run's frozen settings);
// every key is required with its JSON type, a repeated key is refused and
// other keys are ignored. The sampling keys written after them may be
// missing or null (a record written before them: nothing was sent).
[[nodiscard]] Result<RuvekRuntimeSettings> runtime_settings_from_json(std::string_view text);

}  // namespace talix::ruvek::types
