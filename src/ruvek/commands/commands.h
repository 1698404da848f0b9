// The Ruvek commands the interface calls by name, as plain functions of the
// managed command state and their decoded arguments; `command_table` wires
// them to the dispatcher. Each command's store work runs inside the account
// fence of the command state; the MCP commands split theirs into short
// fences so that keyring work and server discovery never hold the account
// transition lock. Replies are the records' JSON forms, members in their
// declared order. Called in the dispatcher's Ruvek lanes (writes and run
// starts; MCP server changes and refreshes in their own) or on its blocking
// pool (reads and the cancel); any thread that does not hold the transition lock may call
// them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command.h"
#include "knowledge/folder_catalog.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/integration.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/runtime_provider/core_selection.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/knowledge_settings.h"
#include "ruvek/tools/memory_provider.h"
#include "ruvek/types/command_inputs.h"
#include "ruvek/types/version_inputs.h"

namespace talix::ruvek::store {
const dispatcher::RecordTable& record_table(const RuvekIdentityUpdate*);
void from_json(const json::Value& value, RuvekIdentityUpdate& out);
}  // namespace talix::ruvek::store

namespace talix::ruvek::tools {
const dispatcher::RecordTable& record_table(const CanonicalMemoryReadInput*);
void from_json(const json::Value& value, CanonicalMemoryReadInput& out);
}  // namespace talix::ruvek::tools

namespace talix::ruvek::run_stream {
class RuvekRunEventSink;
}

namespace talix::ruvek::commands {

using integration::ActiveAccountAuthority;
using integration::RuvekCommandState;

inline constexpr std::string_view RUNTIME_MODEL_LOCKED =
    "Change the runtime model in Core provider setup so it can be verified before activation.";
inline constexpr std::string_view CONVERSATION_TURNS_INVALID = "Ruvek conversation page needs at least one turn";
inline constexpr std::string_view MCP_NOT_ENABLED = "Enable the MCP server before connecting";
inline constexpr std::string_view CHANGED_SAVING_SECRETS = "Account authority changed while saving MCP secrets";
inline constexpr std::string_view CHANGED_SAVING_SERVER = "Account authority changed while saving MCP server";
inline constexpr std::string_view CHANGED_CONNECTING = "Account authority changed while connecting MCP server";
inline constexpr std::string_view CHANGED_DELETING = "Account authority changed while deleting MCP server";
inline constexpr std::string_view SELECTION_TASK_FAILED = "Runtime verification task failed";
inline constexpr std::string_view CATALOG_TASK_FAILED = "Runtime discovery task failed";
inline constexpr std::string_view SELECTION_CHANGED_EVENT = "provider://selection-changed";
// Sent to every window once a conversation was created, renamed or deleted:
// {"conversationId", "change": "created" | "renamed" | "deleted" | "versions"};
// "versions": the line the conversation shows changed (an edit, a
// regenerate, another version shown).
inline constexpr std::string_view CONVERSATIONS_EVENT = "ruvek://conversations";
// {"conversationId", "written", "total"} while an export writes its file.
inline constexpr std::string_view EXPORT_PROGRESS_EVENT = "ruvek://export-progress";
// {"importId", "written", "total"} while an import given an importId writes
// its messages, from 0 written once the file passed its checks and after
// each of its steps.
inline constexpr std::string_view IMPORT_PROGRESS_EVENT = "ruvek://import-progress";
inline constexpr std::string_view CHANGED_IMPORTING_CONVERSATION =
    "The account changed while the conversation was imported, so nothing was kept";
inline constexpr std::string_view CHANGED_DELETING_CONVERSATION =
    "Account authority changed while deleting Ruvek conversation";
// Sends CONVERSATIONS_EVENT; nothing without an application.
void announce_conversation_change(dispatcher::AppHandle* app, std::string_view conversation_id,
                                  std::string_view change);
// How long a delete lets the conversation's stopped runs end on their own:
// a run that looks at Stop ends within moments, even on a loaded machine;
// only a tool that ignores it makes the delete wait this long.
inline constexpr std::chrono::milliseconds DELETE_STOP_GRACE{10000};

using store::RouteModelChange;

// The page's and a run's correction of the route model
// (store::correct_route_model on the store's connection); the provider
// check makes it when it verifies, so these find it made.
[[nodiscard]] Result<std::optional<RouteModelChange>> correct_route_model(store::RuvekStore& store);

// The room a run's model leaves (knowledge_context/given.h): the built-in
// engine's context where the account runs on it (`model`: the run's, or a
// conversation's own), else the assumed context of a model the program does
// not know; the answer's room from the account's maximum answer length.
[[nodiscard]] knowledge_context::ModelRoom model_room(RuvekCommandState& state,
                                                      const types::RuvekProviderState& provider,
                                                      std::string_view model,
                                                      std::optional<std::int64_t> answer_tokens);

// Attachments. A file the dialog chose, or a name and the base64 bytes a
// drop or paste handed the window, read as its chip shows it: name, kind,
// mediaType, size, redactions, delivery ("whole", or "retrieved" for a text
// too long for the model's context, which the request is given excerpts
// of), deliveryText (the chip's words for it) and error (the sentence of a
// refusal, or an image the current model cannot read; null when it may be
// sent). With `clipboard` the desktop's clipboard is read here instead: its
// text comes back as "text" when it fits a message (none: ""), and more is
// read as "pasted.txt", its chip carrying "pasted", the key the read is
// kept under and the send names it by.
[[nodiscard]] Result<json::Ordered> inspect_ruvek_attachment(RuvekCommandState& state,
                                                             types::RuvekAttachmentSource input);
// A sent attachment opened again: its summary and its text, or its picture
// as base64 "data". With `max_side` (the pixels the window draws it in) a
// larger picture comes as a PNG preview that fits, with "dataMediaType",
// "dataWidth" and "dataHeight".
[[nodiscard]] Result<json::Ordered> read_ruvek_attachment(RuvekCommandState& state, std::string attachment_id,
                                                          std::optional<std::int64_t> max_side);
// The sources of a turn, each refusal named by its file: what their chips
// read while the file is unchanged; otherwise read again, but a PDF (whose
// read can take long) only from its chip's read.
[[nodiscard]] Result<std::vector<attachments::ReadAttachment>> read_turn_attachments(
    const std::vector<types::RuvekAttachmentSource>& sources);
// Stops the read of the chip `readId` (its inspect_ruvek_attachment's), now
// or when it begins: the chip was removed. Memory only.
[[nodiscard]] Result<void> cancel_ruvek_attachment_read(std::string read_id);
// Memory only: tells the import named `import_id` to stop at its next step,
// also when it is still waiting for its lane.
[[nodiscard]] Result<void> cancel_ruvek_conversation_import(std::string import_id);

// Conversations, snapshot, identity, settings, permissions, models, cancel.
// The whole conversation, or with `turns` only its newest turns (a turn
// starts at a user message) and the key "olderMessages": how many of its
// messages come before them. With `before` (a message id, and `turns`),
// the page of the turns just before that message, in the same form, so a
// chat that goes back reads one page at a time.
[[nodiscard]] Result<json::Ordered> read_ruvek_conversation(RuvekCommandState& state, std::string conversation_id,
                                                            std::optional<std::int64_t> turns,
                                                            std::optional<std::string> before = std::nullopt);
[[nodiscard]] Result<json::Ordered> create_ruvek_conversation(RuvekCommandState& state,
                                                              std::shared_ptr<dispatcher::AppHandle> app,
                                                              types::RuvekCreateConversationInput input);
// Keeps the conversation the chat has open, for the account signed in; the
// snapshot names it (also once deleted, so the chat opens the newest then).
// Answers null.
[[nodiscard]] Result<json::Ordered> remember_ruvek_open_conversation(RuvekCommandState& state,
                                                                     std::string conversation_id);
// The composer's unsent text for a conversation (none: the conversation the
// next message starts) of the account signed in, as {"conversationId",
// "content", "updatedAt"}; an empty content and a null time when none is
// kept. The save keeps it sealed and answers the same form; blank content
// drops it.
[[nodiscard]] Result<json::Ordered> read_ruvek_draft(RuvekCommandState& state,
                                                     std::optional<std::string> conversation_id);
[[nodiscard]] Result<json::Ordered> save_ruvek_draft(RuvekCommandState& state, types::RuvekDraftInput input);
// The conversation's summary under its new title.
[[nodiscard]] Result<json::Ordered> rename_ruvek_conversation(RuvekCommandState& state,
                                                              std::shared_ptr<dispatcher::AppHandle> app,
                                                              types::RuvekRenameConversationInput input);
// Stops the conversation's runs, then removes it with everything it holds;
// answers the conversation id and how many messages, runs, tool calls,
// approvals and receipts went.
[[nodiscard]] Result<json::Ordered> delete_ruvek_conversation(RuvekCommandState& state,
                                                              std::shared_ptr<dispatcher::AppHandle> app,
                                                              types::RuvekDeleteConversationInput input);
// Writes the conversation to the chosen file, telling every window on
// EXPORT_PROGRESS_EVENT how far it is; answers the path, the messages
// written and the file's size.
[[nodiscard]] Result<json::Ordered> export_ruvek_conversation(RuvekCommandState& state,
                                                              std::shared_ptr<dispatcher::AppHandle> app,
                                                              types::RuvekExportConversationInput input);
// The new conversation's summary; with an importId, told on
// IMPORT_PROGRESS_EVENT and stopped by cancel_ruvek_conversation_import
// (then it fails with store::IMPORT_STOPPED and keeps nothing).
[[nodiscard]] Result<json::Ordered> import_ruvek_conversation(RuvekCommandState& state,
                                                              std::shared_ptr<dispatcher::AppHandle> app,
                                                              types::RuvekImportConversationInput input);
// The conversations whose title or messages hold every word of the query,
// as {"results": [{"conversationId", "messageId" (null for a title match),
// "title", "excerpt": [{"text", "marked"}]}]}: the passage as pieces, the
// matching words marked, for the page to show as text.
[[nodiscard]] Result<json::Ordered> search_ruvek_conversations(RuvekCommandState& state,
                                                               types::RuvekSearchConversationsInput input);
[[nodiscard]] Result<json::Ordered> read_ruvek_runtime_snapshot(RuvekCommandState& state);
[[nodiscard]] Result<json::Ordered> update_ruvek_identity(RuvekCommandState& state, store::RuvekIdentityUpdate input);
// The account's settings (the settings form), or with "conversationId" in
// the input a conversation's own sampling values (answers its summary).
[[nodiscard]] Result<json::Ordered> update_ruvek_runtime_settings(RuvekCommandState& state, json::Value input);
// A folder id that is not one of the account's knowledge folders.
inline constexpr std::string_view KNOWLEDGE_FOLDER_NOT_OWN =
    "This folder is not one of your knowledge folders; add it in Knowledge first.";
// Knowledge settings as the window reads them: {"notes", "folderIds"}.
[[nodiscard]] json::Ordered knowledge_settings_json(const store::KnowledgeSettings& settings);
// The knowledge of a conversation, or with no conversation the account's
// default for new ones: {"conversationId" (or null), "notes", "folderIds"}.
inline constexpr std::string_view KNOWLEDGE_ACCOUNT_CHANGED = "The signed-in account changed; open Knowledge again.";
inline constexpr std::string_view CHANGED_REMOVING_KNOWLEDGE_FOLDER =
    "The signed-in account changed while the folder was being removed; nothing was removed.";
// Whether "My notes" is on in the default for new conversations of
// `account_ref`, which must be the signed-in account. A status read: never
// behind an account change.
[[nodiscard]] Result<bool> default_notes_knowledge(RuvekCommandState& state, std::string_view account_ref);
// In one account fence of `account_ref`: the folder leaves every
// conversation's knowledge and the default, then `remove` runs; a refused
// `remove` leaves the folder out of the lists, which asks nothing of it.
[[nodiscard]] Result<void> remove_folder_from_knowledge(RuvekCommandState& state, std::string_view account_ref,
                                                        std::string_view folder_id,
                                                        const std::function<Result<void>()>& remove);
[[nodiscard]] Result<json::Ordered> set_ruvek_conversation_knowledge(RuvekCommandState& state,
                                                                     const knowledge::FolderCatalog& folders,
                                                                     types::RuvekConversationKnowledgeInput input);
[[nodiscard]] Result<json::Ordered> set_ruvek_tool_permission(RuvekCommandState& state,
                                                              types::RuvekToolPermissionUpdate input);
[[nodiscard]] Result<json::Ordered> list_ruvek_models(RuvekCommandState& state);
[[nodiscard]] Result<json::Ordered> cancel_ruvek_run(RuvekCommandState& state, std::string run_id);

// Runs a prepared (queued) run of `store` to its end on the calling thread,
// through the same provider gates, memory context and run loop as a turn's
// run thread, for callers that own a thread of their own (the scheduler's
// worker). `app` and `sink` may be absent: the run then sends no events. The
// run's outcome, or the sentence that kept it from running.
[[nodiscard]] Result<types::RuvekRunOutcome> execute_prepared_run_inner(
    RuvekCommandState& state, store::RuvekStore& store, const types::RuvekRun& run,
    std::shared_ptr<dispatcher::AppHandle> app = nullptr, run_stream::RuvekRunEventSink* sink = nullptr);

// Runs. A turn, a retry or an approval is stored inside the fence and then
// carried on its own named, detached run thread; the command answers with
// the run as it was accepted, and the thread reports on "ruvek://run". A run
// has at most one live thread in this process: a repeated request for a run
// whose thread is still alive starts none.
[[nodiscard]] Result<json::Ordered> execute_ruvek_turn(RuvekCommandState& state,
                                                       std::shared_ptr<dispatcher::AppHandle> app,
                                                       types::RuvekTurnInput input);
[[nodiscard]] Result<json::Ordered> retry_ruvek_run(RuvekCommandState& state,
                                                    std::shared_ptr<dispatcher::AppHandle> app, std::string run_id);
// A new version of a sent message, or a new answer to one, carried as a
// turn is (the queued run's outcome, its run thread reporting on
// "ruvek://run"); both refused while a run of the conversation is going.
[[nodiscard]] Result<json::Ordered> edit_ruvek_message(RuvekCommandState& state,
                                                       std::shared_ptr<dispatcher::AppHandle> app,
                                                       types::RuvekEditMessageInput input);
[[nodiscard]] Result<json::Ordered> regenerate_ruvek_answer(RuvekCommandState& state,
                                                            std::shared_ptr<dispatcher::AppHandle> app,
                                                            types::RuvekRegenerateAnswerInput input);
// A new run that goes on with a stopped or cut answer, the conversation's
// last, as regenerate starts one; its text follows that answer as its
// continuation.
[[nodiscard]] Result<json::Ordered> continue_ruvek_answer(RuvekCommandState& state,
                                                          std::shared_ptr<dispatcher::AppHandle> app,
                                                          types::RuvekContinueAnswerInput input);
// Shows another version of a message; the next turn continues from it.
[[nodiscard]] Result<void> show_ruvek_message_version(RuvekCommandState& state,
                                                     std::shared_ptr<dispatcher::AppHandle> app,
                                                     types::RuvekShowVersionInput input);
// A rejection settles at once; an approval answers with the waiting run and
// its thread claims the approval before anything else, so one call takes
// effect at most once.
[[nodiscard]] Result<json::Ordered> resolve_ruvek_tool_approval(RuvekCommandState& state,
                                                                std::shared_ptr<dispatcher::AppHandle> app,
                                                                types::RuvekToolApprovalDecisionInput input);
// The governed memory read of the memory.read tool, inside the fence.
[[nodiscard]] Result<json::Ordered> read_ruvek_memory(RuvekCommandState& state, tools::CanonicalMemoryReadInput input);

inline constexpr std::string_view CHOOSE_APPROVAL = "Choose a pending Ruvek tool approval";
inline constexpr std::string_view APPROVAL_NOT_PENDING = "Ruvek tool approval is no longer pending";

// "<prefix>" and the first 12 characters of the run id's last "."-separated part.
[[nodiscard]] std::string run_thread_name(std::string_view prefix, std::string_view run_id);

// Skills.
[[nodiscard]] Result<json::Ordered> save_ruvek_skill(RuvekCommandState& state, types::RuvekSkillInput input);
[[nodiscard]] Result<void> delete_ruvek_skill(RuvekCommandState& state, std::string skill_id);
[[nodiscard]] Result<json::Ordered> export_ruvek_skills(RuvekCommandState& state);
[[nodiscard]] Result<json::Ordered> import_ruvek_skills(RuvekCommandState& state, std::string payload);

// MCP servers.
[[nodiscard]] Result<json::Ordered> save_ruvek_mcp_server(RuvekCommandState& state, types::RuvekMcpServerInput input);
[[nodiscard]] Result<json::Ordered> refresh_ruvek_mcp_server(RuvekCommandState& state, std::string server_id);
[[nodiscard]] Result<void> delete_ruvek_mcp_server(RuvekCommandState& state, std::string server_id);

// The core runtime provider: the selection emits SELECTION_CHANGED_EVENT
// only after both the selection and the catalog read succeeded.
[[nodiscard]] Result<json::Ordered> set_core_runtime_provider(dispatcher::AppHandle& app,
                                                              runtime_provider::SetCoreRuntimeProviderInput input);
[[nodiscard]] Result<json::Ordered> core_runtime_provider_catalog();

dispatcher::CommandTable command_table();

}  // namespace talix::ruvek::commands
