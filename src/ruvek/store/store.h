// The assistant's conversation and run store of one account: opened for the
// account authority a caller acts under, for one operation, on a connection
// to the workspace database of its own while it lives (kept for reuse
// afterwards). Every opening checks the authority is still the active one,
// makes sure of the account defaults, marks interrupted runs and takes one
// step of removing an import a process that ended left half written.
// What an opening checks of the sealed values, and when:
// - everything (the schema brought up to date with every sealed value of
//   every account verified, legacy rows taken in, every assistant and tool
//   message of the account opened by the repair passes): the first opening
//   on a connection, and any opening once the migration ledger or the
//   schema differs from its connection's last check, the file under the
//   name is another, or the sealed-changes log no longer reaches back to
//   that check's mark (more than its 20,000 newest changes since);
// - only the rows written since (each sealed value the log numbered after
//   its connection's last check verified the same way, those messages of
//   the account opened and their tool results paired): any other opening
//   once another connection or process has committed since that check;
// - nothing more: while no other connection or process has committed since
//   its connection's check (its own commits are this process's store
//   writes), or beside a held store of the thread whose check still holds.
// A check that fails is never remembered, so the next opening checks
// everything. With nothing left to do an opening changes nothing. A store
// and its connection belong to the thread that opened it;
// the cipher is shared between stores.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "base/secret.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/search/words.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/knowledge_settings.h"
#include "ruvek/store/mcp_servers.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/records.h"
#include "ruvek/types/run_records.h"
#include "ruvek/types/tool_records.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {

// conversation_summary's answer for an id the account has no conversation of.
inline constexpr std::string_view CONVERSATION_NOT_FOUND = "Unable to load Ruvek conversation: no rows returned";
// The refusals of edits, regenerates and moves between versions.
inline constexpr std::string_view RUN_STILL_GOING =
    "Ruvek is still answering in this conversation; wait for the answer to end or stop it first";
inline constexpr std::string_view EDIT_NEEDS_USER_MESSAGE = "Only a message you sent can be edited";
inline constexpr std::string_view REGENERATE_NEEDS_ANSWER = "Choose one of Ruvek's answers to regenerate";
inline constexpr std::string_view MESSAGE_NOT_SHOWN =
    "This message is not on the conversation's shown line; open the conversation again";
inline constexpr std::string_view MESSAGE_NOT_IN_CONVERSATION = "This message is not part of the conversation";
inline constexpr std::string_view MODEL_NOT_LISTED = "Choose a model the provider lists for Ruvek";
inline constexpr std::string_view RETRY_OFF_LINE = "This run belongs to an earlier version; show that version first";
inline constexpr std::string_view CONTINUE_NEEDS_PARTIAL_ANSWER =
    "Only an answer that was stopped or cut can be continued";
inline constexpr std::string_view CONTINUE_NEEDS_LAST_ANSWER =
    "Only the conversation's last answer can be continued";

// A stored message named without opening it.
struct RuvekMessageRef {
    std::string message_id;
    std::string role;
};

// A run's history split where the provider request's window can reach:
// `older` in stored order, never opened; `recent` read and opened. When
// only the oldest of the older messages were asked to be named,
// `older_unnamed` counts those between them and `recent`.
struct RuvekRunHistory {
    std::vector<RuvekMessageRef> older;
    std::vector<types::RuvekMessage> recent;
    std::uint64_t older_unnamed = 0;
};

// One page of a conversation view, newest first: the view of the newest
// turns and how many of the conversation's messages come before them.
inline constexpr std::string_view CONVERSATION_CURSOR_UNKNOWN =
    "This Ruvek conversation has no such message to read before; open the conversation again";

// What a delete took: the rows of each kind, and whether the write-ahead
// log was emptied afterwards (false only while a reader held it past the
// busy time-out; the next checkpoint that empties it takes them then).
// A draft kept for the composer, and when it was last kept.
struct RuvekDraft {
    std::string content;
    std::string updated_at;
};

// The longest draft kept, in bytes: four times what a message holds at its
// widest characters, so typing never outgrows what is kept before a send
// refuses the message.
inline constexpr std::size_t DRAFT_LIMIT = 1'600'000;
inline constexpr std::string_view DRAFT_TOO_LONG =
    "This draft is too long to keep. Attach the text as a file, or shorten it.";

// A conversation the memory has a changed line to follow in, and how many
// changes its mark counts.
struct MemoryFollowMark {
    std::string conversation_id;
    std::int64_t mark = 0;
};

struct RuvekConversationRemoval {
    std::string conversation_id;
    std::int64_t messages = 0;
    std::int64_t runs = 0;
    std::int64_t tool_calls = 0;
    std::int64_t approvals = 0;
    std::int64_t receipts = 0;
    bool log_emptied = false;
};

// A conversation a search found: the newest of its messages whose words
// hold every query word (no message when only its title does), its title,
// and the passage that matched with the words to mark.
struct RuvekSearchResult {
    std::string conversation_id;
    std::optional<std::string> message_id;
    std::string title;
    std::vector<search::Segment> excerpt;
};

// Forgets the search keys opened so far, as a new start of the program
// has none (for measuring a first search).
void forget_opened_search_keys();

// Whether a slice found the account's search index whole since the start
// (the scheduler then gives it none); forgotten when work is added.
bool search_index_known_whole(const std::string& database, std::string_view owner);
void forget_search_index_whole(const std::string& database, std::string_view owner);

// The bounds of one background step of the search index: rows written before
// the index existed (or held only in an earlier form of it), and characters
// of an imported conversation's messages (one message at least).
inline constexpr std::size_t SEARCH_INDEX_STEP = 200;
inline constexpr std::size_t SEARCH_STEP_CHARACTERS = 400000;

// The tokens of the folded words the background steps of one slice have
// computed (each word's first characters, as far as they are indexed),
// under the key they were computed with (a key made anew meanwhile starts
// them over).
struct SearchTokenMemo {
    std::optional<SecretBuffer> key;
    // Whether the account had rows of the earlier index when the step began.
    bool earlier_rows = true;
    // Found by the word's view, so a lookup copies nothing.
    struct WordHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
    };
    // A word's tokens as the digests they are written from (the first
    // TOKEN_BYTES of each prefix's keyed digest, read as one number), so
    // the tokens of a document are told apart as numbers.
    struct WordTokens {
        std::array<std::uint64_t, search::INDEXED_PREFIX_LENGTHS.size()> digests{};
        std::size_t count = 0;
    };
    std::unordered_map<std::string, WordTokens, WordHash, std::equal_to<>> tokens;
};

struct RuvekConversationPage {
    types::RuvekConversation view;
    std::int64_t older_messages = 0;
};

// What an opening checked of the sealed values (see the top of this file).
struct RuvekOpeningCheck {
    enum class Kind { trusted, changed_rows, everything };
    Kind kind = Kind::everything;
    // Sealed rows the verification looked at, over all accounts.
    std::int64_t sealed_values = 0;
    friend bool operator==(const RuvekOpeningCheck&, const RuvekOpeningCheck&) = default;
};

class RuvekStore {
public:
    // `held`, when given, is a store of the same account and cipher that
    // the calling thread holds open meanwhile (a second handle opened beside
    // it): while the full check of its connection still holds, this opening
    // trusts it too instead of checking again.
    [[nodiscard]] static Result<RuvekStore> open_for_authority(
        const std::string& database_path, std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher,
        const accounts::authority::ActiveAccountAuthority& authority, RuvekStore* held = nullptr);

    RuvekStore(RuvekStore&&) = default;
    RuvekStore& operator=(RuvekStore&&) = default;

    // Holds one operation of the cipher across every call made on `store`
    // while it lives (a run, or a command's work on its handles), so each
    // data key is read from the keyring at most once for all of them and
    // wiped when the last holder ends; a store already holding one keeps it.
    // The second form makes `store` share the scope `holder` holds (two
    // handles of one command, same cipher, one thread).
    class HeldKeys {
    public:
        explicit HeldKeys(RuvekStore& store);
        HeldKeys(RuvekStore& store, RuvekStore& holder);
        ~HeldKeys();
        HeldKeys(const HeldKeys&) = delete;
        HeldKeys& operator=(const HeldKeys&) = delete;

    private:
        RuvekStore& m_store;
        bool m_set = false;
    };

    const std::string& owner_account_ref() const { return m_owner; }
    const RuvekOpeningCheck& opening_check() const { return m_opening_check; }
    std::int64_t account_id() const { return m_account_id; }
    storage::Connection& connection() { return m_db; }
    const cipher::TalixRuvekFieldCipher& field_cipher() const { return *m_cipher; }

    [[nodiscard]] Result<types::RuvekIdentity> identity();
    [[nodiscard]] Result<types::RuvekIdentity> update_identity(const RuvekIdentityUpdate& update);
    [[nodiscard]] Result<types::RuvekRuntimeSettings> settings();
    [[nodiscard]] Result<types::RuvekRuntimeSettings> update_settings(const RuvekRuntimeSettingsUpdate& update);
    [[nodiscard]] Result<types::RuvekProviderState> provider_state();
    // The provider's models when it is configured, available and verified;
    // none otherwise.
    [[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> provider_models();
    [[nodiscard]] Result<std::vector<types::RuvekReceipt>> recent_receipts();
    [[nodiscard]] Result<std::vector<types::RuvekReceipt>> receipts_for_run(std::string_view run_id);

    // ---- Conversations, turns, runs, tool calls and approvals ----
    // Operations that write several rows take one immediate transaction when
    // they are the outermost operation; those marked "inside the caller's
    // transaction" take none of their own.

    [[nodiscard]] Result<types::RuvekConversationSummary> create_conversation(
        const std::optional<std::string>& title);
    [[nodiscard]] Result<types::RuvekConversationSummary> conversation_summary(std::string_view conversation_id);
    // The model a run of the conversation would be sent to now (nullopt: a
    // new conversation's), and the answer length it would keep: what a
    // run's request is measured against before it exists.
    struct SendTarget {
        std::string model;
        std::optional<std::int64_t> answer_tokens;
    };
    [[nodiscard]] Result<SendTarget> send_target(const std::optional<std::string>& conversation_id);
    // The conversation's own sampling values (each unset one follows the
    // account's), already checked by the caller against the model's context.
    [[nodiscard]] Result<types::RuvekConversationSummary> set_conversation_generation(
        std::string_view conversation_id, const types::GenerationSettings& values);
    // The conversation's own local model, or none to follow the account's
    // choice. Only while the built-in model answers, and only a model the
    // local list offers now (a moved or removed file is refused).
    [[nodiscard]] Result<types::RuvekConversationSummary> set_conversation_model(
        std::string_view conversation_id, const std::optional<std::string>& model);
    [[nodiscard]] Result<std::vector<types::RuvekConversationSummary>> conversations();
    // A new title (conversation_title's rules), sealed as at creation; the
    // conversation keeps its place in the list. Inside the caller's
    // transaction when there is one.
    [[nodiscard]] Result<types::RuvekConversationSummary> rename_conversation(std::string_view conversation_id,
                                                                              std::string_view title);
    // The conversation the chat last had open in this account, none when
    // none was kept; it may name one deleted since.
    [[nodiscard]] Result<std::optional<std::string>> open_conversation();
    // Keeps `conversation_id` (one of the account's own) as the one open, in
    // one immediate transaction; an unknown id is refused with nothing kept.
    [[nodiscard]] Result<void> remember_open_conversation(std::string_view conversation_id);
    // The knowledge the conversation answers from; none (off) until the
    // user turns it on, or the account's default at its creation.
    [[nodiscard]] Result<KnowledgeSettings> conversation_knowledge(std::string_view conversation_id);
    // The conversation's knowledge replaced, in one immediate transaction;
    // an unknown id is refused as conversation_summary refuses it. The
    // folder ids are checked by the caller against the account's folders.
    [[nodiscard]] Result<KnowledgeSettings> set_conversation_knowledge(std::string_view conversation_id,
                                                                       const KnowledgeSettings& settings);
    // The account's default for new conversations, and its change.
    [[nodiscard]] Result<KnowledgeSettings> default_knowledge();
    [[nodiscard]] Result<KnowledgeSettings> set_default_knowledge(const KnowledgeSettings& settings);
    // A folder the user removed leaves every conversation's list and the
    // default; the count of conversations it left.
    [[nodiscard]] Result<std::int64_t> forget_knowledge_folder(std::string_view folder_id);
    // What the composer held unsent for `conversation_id` (empty: the
    // conversation the next message starts), none when nothing is kept.
    [[nodiscard]] Result<std::optional<RuvekDraft>> draft(std::string_view conversation_id);
    // Keeps `content` as that draft, sealed, in one immediate transaction;
    // content of white space only drops it. A conversation id must name one
    // of the account's own; longer content than DRAFT_LIMIT is refused with
    // nothing kept.
    [[nodiscard]] Result<std::optional<RuvekDraft>> keep_draft(std::string_view conversation_id,
                                                               std::string_view content);
    // Removes the conversation and every row that hangs off it in one
    // immediate transaction, then empties the write-ahead log. Never inside
    // a transaction. Runs of it still going must be stopped first: a run
    // thread that writes afterwards is refused by the foreign keys, so it
    // brings no row back.
    [[nodiscard]] Result<RuvekConversationRemoval> delete_conversation(std::string_view conversation_id);
    // The conversations whose titles or user and assistant messages hold
    // every word of `query` (each as a word or the start of one), titles
    // first, then by their newest such message; at most `limit` (1 to 50,
    // 20 when absent). Answers from what is indexed, taking no step of the
    // background indexing (search_index_complete says whether any is left).
    // Only the rows the index names are read and opened.
    [[nodiscard]] Result<std::vector<RuvekSearchResult>> search_conversations(
        std::string_view query, std::optional<std::int64_t> limit = std::nullopt);
    // The background steps, each in one immediate transaction that also
    // records how far it came, so a step cut short is taken again from
    // there; each true when nothing of its kind is left. Never inside a
    // transaction. Indexes at most `batch` of the account's rows written
    // before the index existed or held only in its earlier form (whose rows
    // of them go in the same step):
    [[nodiscard]] Result<bool> index_older_rows(std::size_t batch);
    // indexes the messages of one imported conversation of the account
    // until `characters` of text:
    [[nodiscard]] Result<bool> index_imported_rows(std::size_t characters);
    // Steps of both in that order until nothing is left (true) or
    // `budget` has passed after a step (false).
    [[nodiscard]] Result<bool> search_index_slice(std::chrono::milliseconds budget);
    // False while anything of the account is still to be indexed (or none
    // of the account's rows are indexed yet).
    [[nodiscard]] Result<bool> search_index_complete();
    // Inside the caller's transaction.
    [[nodiscard]] Result<types::RuvekMessage> insert_message(std::string_view conversation_id,
                                                             const std::optional<std::string>& run_id,
                                                             const std::optional<std::string>& request_id,
                                                             std::string_view role, std::string_view content,
                                                             std::string_view status, const json::Value& metadata);
    [[nodiscard]] Result<types::RuvekMessage> message(std::string_view message_id);
    [[nodiscard]] Result<std::vector<types::RuvekMessage>> messages(std::string_view conversation_id);
    [[nodiscard]] Result<std::optional<types::RuvekMessage>> message_by_request(std::string_view request_id);
    // Inside the caller's transaction.
    [[nodiscard]] Result<void> replace_tool_result_message(const types::RuvekMessage& message,
                                                           std::string_view content);

    [[nodiscard]] Result<types::RuvekRun> run(std::string_view run_id);

    [[nodiscard]] Result<void> begin_iteration(std::string_view run_id, std::int64_t iteration);
    [[nodiscard]] Result<void> finish_iteration(std::string_view run_id, std::int64_t iteration,
                                                const types::ProviderChatResponse& reply,
                                                std::int64_t completed_tool_calls, std::int64_t compacted_messages);
    // Inside the caller's transaction.
    [[nodiscard]] Result<types::RuvekToolCall> create_tool_call_at_iteration(
        std::string_view run_id, std::string_view provider_call_id, std::string_view tool_id,
        const json::Value& arguments, std::int64_t iteration);
    // Inside the caller's transaction.
    [[nodiscard]] Result<types::RuvekToolCall> complete_tool_call(std::string_view tool_call_id,
                                                                  std::string_view status,
                                                                  const std::optional<json::Value>& output,
                                                                  const std::optional<std::string>& error_message);
    [[nodiscard]] Result<types::RuvekToolCall> tool_call(std::string_view tool_call_id);
    [[nodiscard]] Result<std::vector<types::RuvekToolCall>> tool_calls_for_run(std::string_view run_id);
    [[nodiscard]] Result<std::vector<types::RuvekRunIteration>> iterations_for_run(std::string_view run_id);
    [[nodiscard]] Result<std::optional<std::string>> completed_tool_source_run_id(const types::RuvekRun& run);
    [[nodiscard]] Result<std::vector<types::RuvekToolCall>> completed_tool_calls_for_retry(
        const types::RuvekRun& run);

    [[nodiscard]] Result<types::RuvekTurnPreparation> prepare_turn(const types::RuvekTurnInput& input);
    // The same with the files the user attached, read by the caller: they
    // are stored with the user message in the same transaction, and an image
    // the run's model cannot read refuses the whole turn.
    // With `sent_from_composer`, the conversation's draft goes in the same
    // transaction when it holds what was sent or its beginning (the last
    // keys not kept yet), so a crash never shows a sent message's words as
    // unsent again; a draft typed on beyond it stays.
    [[nodiscard]] Result<types::RuvekTurnPreparation> prepare_turn(
        const types::RuvekTurnInput& input, const std::vector<attachments::ReadAttachment>& attached,
        bool sent_from_composer = false);
    // An attachment of the account, opened (attachments.cpp).
    [[nodiscard]] Result<attachments::ReadAttachment> attachment(std::string_view attachment_id);
    // A retry goes where the chat goes now (`now`, the provider state the
    // run's gate checks), with the conversation's current model, not the
    // failed run's; without `now` (it could not be read) it keeps the failed
    // run's, and the run's gate says what stops it.
    [[nodiscard]] Result<types::RuvekTurnPreparation> prepare_retry(
        std::string_view run_id, const std::optional<types::RuvekProviderState>& now = std::nullopt);
    // Inside the caller's transaction.
    [[nodiscard]] Result<types::RuvekRun> insert_run_snapshot(
        std::string_view conversation_id, std::string_view requester_message_id,
        const std::optional<std::string>& provider, std::string_view provider_method,
        const std::optional<std::string>& credential_ref, std::string_view model, std::string_view privacy_policy,
        std::string_view history_cutoff_message_id, const std::optional<std::string>& retry_of_run_id,
        bool allow_memory_read);
    [[nodiscard]] Result<std::optional<types::RuvekRunOutcome>> outcome_for_request(std::string_view request_id);
    [[nodiscard]] Result<types::RuvekRunOutcome> outcome(std::string_view run_id);
    [[nodiscard]] Result<std::vector<types::RuvekMessage>> messages_for_run_history(const types::RuvekRun& run);
    // The run's history as `messages_for_run_history` gives it, with only the
    // newest `recent_groups` groups (at least one; a group is a message that
    // is not a tool result and the tool results after it) read and opened;
    // the messages before them are named by id and role alone: the oldest
    // whole groups holding at least `named_older` messages, the rest only
    // counted. Only the rows named, read or counted are visited.
    [[nodiscard]] Result<RuvekRunHistory> run_history(
        const types::RuvekRun& run, std::int64_t recent_groups,
        std::size_t named_older = std::numeric_limits<std::size_t>::max());
    [[nodiscard]] Result<types::RuvekRuntimeSettings> settings_for_run(std::string_view run_id);

    [[nodiscard]] Result<types::RuvekRun> claim_run(std::string_view run_id);
    // Inside the caller's transaction when there is one. The update holds
    // only while the run still has the status it was read with.
    [[nodiscard]] Result<types::RuvekRun> transition_run(std::string_view run_id, std::string_view status,
                                                         const std::optional<std::string>& provider_response_id,
                                                         const std::optional<std::string>& error_code,
                                                         const std::optional<std::string>& error_message);
    [[nodiscard]] Result<types::RuvekRun> cancel_run(std::string_view run_id);
    [[nodiscard]] Result<std::vector<types::RuvekRun>> cancel_active_runs();
    [[nodiscard]] Result<types::RuvekRunOutcome> fail_run(std::string_view run_id, std::string_view code,
                                                          std::string_view message);
    [[nodiscard]] Result<types::RuvekRunOutcome> complete_assistant_run(std::string_view run_id,
                                                                        const types::ProviderChatResponse& response,
                                                                        std::string_view content);
    [[nodiscard]] Result<types::RuvekRun> set_run_exit_reason(std::string_view run_id, std::string_view reason);
    [[nodiscard]] Result<void> record_finalization_usage(std::string_view run_id,
                                                         const types::ProviderChatResponse& response);
    [[nodiscard]] Result<types::RuvekRun> increment_guard_counter(std::string_view run_id, std::string_view name);
    // Writes one receipt of the run (summary and proof sealed) and returns it.
    [[nodiscard]] Result<types::RuvekReceipt> receipt(std::string_view run_id,
                                                      const std::optional<std::string>& tool_call_id,
                                                      std::string_view kind, std::string_view status,
                                                      std::string_view summary, const json::Value& proof);
    // Ends the run in `status` with its error, its exit reason and a run
    // receipt (`summary`, `proof`), in one immediate transaction, so a crash
    // never leaves an ended run without the other two; returns the outcome.
    // A non-empty `partial_answer` (the text a stopped reply had streamed) is
    // kept in the same transaction as the run's assistant message, with the
    // run's status and the metadata member "partial" true.
    [[nodiscard]] Result<types::RuvekRunOutcome> end_run(std::string_view run_id, std::string_view status,
                                                         std::string_view error_code, std::string_view error_message,
                                                         std::string_view exit_reason, std::string_view summary,
                                                         const json::Value& proof,
                                                         std::string_view partial_answer = {});
    [[nodiscard]] Result<bool> cancellation_requested(std::string_view run_id);
    [[nodiscard]] Result<std::vector<types::RuvekRun>> recent_runs();
    [[nodiscard]] Result<std::vector<types::RuvekRun>> runs_for_conversation(std::string_view conversation_id);

    // Inside the caller's transaction.
    [[nodiscard]] Result<types::RuvekToolApproval> create_tool_approval(std::string_view run_id,
                                                                        std::string_view tool_call_id,
                                                                        std::string_view tool_id,
                                                                        const json::Value& preview);
    [[nodiscard]] Result<types::RuvekToolApproval> tool_approval(std::string_view approval_id);
    [[nodiscard]] Result<std::vector<types::RuvekToolApproval>> pending_tool_approvals();
    [[nodiscard]] Result<types::RuvekRunOutcome> reject_tool_approval(std::string_view approval_id);
    // Takes the approval for execution before its effect runs; only the one
    // caller that claimed it may then record the effect.
    [[nodiscard]] Result<types::RuvekToolApproval> claim_tool_approval(std::string_view approval_id);
    // Gives a claim back (executing -> pending) when its effect never
    // started, as when no thread could be had to carry it out.
    [[nodiscard]] Result<types::RuvekToolApproval> release_tool_approval(std::string_view approval_id);
    // The claimed effect did not complete: the run (still active) fails with
    // `code` and `message`, and approvals left waiting beside it expire. An
    // effect that never started gives its claim back first (so it expires
    // with the others, never committed); one that may have happened ends
    // "failed" with a receipt saying so and is never carried out again.
    [[nodiscard]] Result<types::RuvekRunOutcome> fail_claimed_approval(std::string_view approval_id,
                                                                       bool effect_may_have_run,
                                                                       std::string_view code,
                                                                       std::string_view message);
    [[nodiscard]] Result<types::RuvekRun> commit_approved_tool(std::string_view approval_id,
                                                               const tool_runtime::RuvekToolExecution& execution);
    // Inside the caller's transaction.
    [[nodiscard]] Result<types::RuvekRun> resume_or_finish_approval_run(std::string_view run_id,
                                                                        std::string_view target,
                                                                        const std::optional<std::string>& error_code,
                                                                        const std::optional<std::string>& error_message);

    // The calls of one provider reply with their results, receipts and the
    // run's next status; with `messages` stored, the reply and each result as
    // messages too (the provider's tool-call linkage). A reply that only
    // asked for tools that do not exist has nothing to show: its calls and
    // receipts say what happened, and the run engine keeps the linkage for
    // its own next requests (ToolBatchMessages::run_only).
    enum class ToolBatchMessages { stored, run_only };
    [[nodiscard]] Result<std::vector<types::RuvekToolCall>> record_tool_batch(
        std::string_view run_id, const types::ProviderChatResponse& reply,
        const std::vector<types::RuvekToolExchangeRecord>& records, std::int64_t iteration,
        std::string_view next_status, const std::optional<std::string>& stop_code,
        const std::optional<std::string>& stop_message, ToolBatchMessages messages = ToolBatchMessages::stored);

    [[nodiscard]] Result<types::RuvekConversation> conversation(std::string_view conversation_id);
    // The newest `turns` turns of the conversation (at least one; a turn
    // starts at a user message): their messages, the runs those messages
    // asked for, and those runs' tool calls, receipts and iterations, in the
    // orders of `conversation`; what is older is neither read nor opened,
    // only counted. With `before`, a message id of the conversation, the
    // `turns` turns that end just before that message instead: nothing at
    // or after it is read.
    [[nodiscard]] Result<RuvekConversationPage> conversation_page(
        std::string_view conversation_id, std::int64_t turns, std::optional<std::string_view> before = std::nullopt);
    // The persona's whole state for the account, read without a transaction.
    [[nodiscard]] Result<types::RuvekRuntimeSnapshot> snapshot();

    // ---- Versions of messages ----
    // A conversation shows one line of its messages; an edit or a
    // regenerate adds a version beside a message and moves the line onto
    // it, keeping what the line held before as the earlier version. Each is
    // refused while a run of the conversation is going (RUN_STILL_GOING),
    // and takes one immediate transaction.

    // `content` as a new version of the shown user message `message_id`,
    // with a run queued for it; a repeated `request_id` gives that run.
    [[nodiscard]] Result<types::RuvekTurnPreparation> prepare_edit(std::string_view conversation_id,
                                                                   std::string_view message_id,
                                                                   std::string_view content,
                                                                   std::string_view request_id);
    // A new run for the user message a shown answer `message_id` answers
    // (or for that user message itself), with the model given or the
    // account's; the earlier answer stays as a version.
    [[nodiscard]] Result<types::RuvekTurnPreparation> prepare_regenerate(std::string_view conversation_id,
                                                                         std::string_view message_id,
                                                                         std::string_view request_id,
                                                                         const std::optional<std::string>& model);
    // A new run that goes on with the shown answer `message_id`, stopped or
    // cut at the message limit and the last message of the line: it asks
    // the same question, its history ends with that answer, and its own
    // answer follows it as its continuation (the message's metadata says
    // "continues"). A repeated `request_id` gives that run.
    [[nodiscard]] Result<types::RuvekTurnPreparation> prepare_continue(std::string_view conversation_id,
                                                                       std::string_view message_id,
                                                                       std::string_view request_id);
    // The answer `run` goes on with (its history ends with that answer
    // rather than with its question); none for any other run.
    [[nodiscard]] Result<std::optional<std::string>> continued_answer(const types::RuvekRun& run);
    // The ids of the user messages the conversation shows on its line; none
    // when the account has no such conversation, or it is still being
    // imported (shown_line.cpp).
    [[nodiscard]] Result<std::optional<std::set<std::string>>> shown_user_message_ids(
        std::string_view conversation_id);
    // Those messages, opened, in the line's order.
    [[nodiscard]] Result<std::vector<types::RuvekMessage>> shown_user_messages(std::string_view conversation_id);
    // The conversations whose line changed since the memory last followed
    // it (the mark the change left commits with the line), and one's mark.
    [[nodiscard]] Result<std::vector<MemoryFollowMark>> memory_follow_marks();
    [[nodiscard]] Result<std::optional<std::int64_t>> memory_follow_mark(std::string_view conversation_id);
    // The memory followed the line as `followed` marked it; a change made
    // since keeps its mark.
    [[nodiscard]] Result<void> memory_followed(const MemoryFollowMark& followed);
    // Shows the version `message_id` in place of its shown sibling, with
    // the line below it as it was last shown.
    [[nodiscard]] Result<void> show_message_version(std::string_view conversation_id, std::string_view message_id);
    // For each of `shown` (message ids on the line) that has versions, its
    // place among them.
    [[nodiscard]] Result<std::vector<types::RuvekMessageVersions>> message_versions(
        std::string_view conversation_id, const std::vector<types::RuvekMessage>& shown);

    // ---- end of conversations, turns, runs, tool calls and approvals ----

    // ---- Tool registry and permissions, skills, MCP servers ---------------
    // Operations that take their own transaction must be called outside any
    // open transaction of this store.
    [[nodiscard]] Result<types::RuvekToolSpec> register_tool(const types::RuvekToolSpec& spec);
    [[nodiscard]] Result<void> unregister_tool(std::string_view tool_id);
    [[nodiscard]] Result<types::RuvekToolSpec> tool_spec(std::string_view tool_id);
    [[nodiscard]] Result<std::vector<types::RuvekToolSpec>> tool_specs();
    [[nodiscard]] Result<types::RuvekToolPermission> tool_permission(std::string_view tool_id);
    [[nodiscard]] Result<std::vector<types::RuvekToolPermission>> tool_permissions();
    [[nodiscard]] Result<types::RuvekToolPermission> set_tool_permission(
        const types::RuvekToolPermissionUpdate& update);

    [[nodiscard]] Result<types::RuvekSkill> save_skill(const types::RuvekSkillInput& input);
    [[nodiscard]] Result<void> delete_skill(std::string_view skill_id);
    [[nodiscard]] Result<types::RuvekSkill> skill(std::string_view skill_id);
    [[nodiscard]] Result<std::vector<types::RuvekSkill>> skills();
    [[nodiscard]] Result<types::RuvekSkill> skill_for_tool(std::string_view registry_tool_id);
    [[nodiscard]] Result<std::string> export_skills();
    [[nodiscard]] Result<std::vector<types::RuvekSkill>> import_skills(std::string_view text);

    [[nodiscard]] Result<types::RuvekMcpServer> save_mcp_server(const types::RuvekMcpServerInput& input,
                                                                const std::vector<std::string>& env_keys);
    [[nodiscard]] Result<types::RuvekMcpServer> mcp_server(std::string_view server_id);
    [[nodiscard]] Result<std::vector<types::RuvekMcpServer>> mcp_servers();
    [[nodiscard]] Result<void> delete_mcp_server(std::string_view server_id);
    [[nodiscard]] Result<types::RuvekMcpServer> set_mcp_server_status(std::string_view server_id,
                                                                      std::string_view status,
                                                                      const std::optional<std::string>& last_error);
    [[nodiscard]] Result<std::vector<types::RuvekToolSpec>> sync_mcp_tools(
        std::string_view server_id, const std::vector<types::RuvekDiscoveredMcpTool>& tools);
    [[nodiscard]] Result<void> clear_mcp_tools(std::string_view server_id);
    [[nodiscard]] Result<RuvekMcpToolBinding> mcp_tool_binding(std::string_view registry_tool_id);
    // ---- end of tool registry and permissions, skills, MCP servers --------

private:
    RuvekStore(std::string owner, std::int64_t account_id, std::string path, storage::Connection db,
               std::shared_ptr<const cipher::TalixRuvekFieldCipher> field_cipher)
        : m_owner(std::move(owner)), m_account_id(account_id), m_path(std::move(path)), m_db(std::move(db)),
          m_cipher(std::move(field_cipher)) {}

    std::string m_owner;
    std::int64_t m_account_id = 0;
    std::string m_path;
    storage::Connection m_db;
    std::shared_ptr<const cipher::TalixRuvekFieldCipher> m_cipher;
    RuvekOpeningCheck m_opening_check;

    // The conversation and run operations share one operation scope of the
    // cipher, taken by the outermost of them, so each data key is read from
    // the keyring at most once per operation.
    class OperationScope;
    const cipher::RuvekFieldCipher& op_cipher() const;
    // The held operation's cipher, or a new operation scope for one call.
    std::shared_ptr<const cipher::RuvekFieldCipher> scoped_cipher() const;
    Result<void> expire_sibling_approvals(std::string_view run_id, const std::string& time);
    Result<types::RuvekRun> finish_cancelled_approval_run(std::string_view run_id);
    // The outcome as `outcome` reads it; given the final assistant message
    // the caller has just stored for a completed run, that message, without
    // searching the account's messages for it (they have no index by run).
    Result<types::RuvekRunOutcome> assemble_outcome(std::string_view run_id,
                                                    std::optional<types::RuvekMessage> final_assistant);
    std::shared_ptr<const cipher::RuvekFieldCipher> m_operation_cipher;
    // The sealed draft of `conversation_id` when it is what `sent` begins
    // with; read and opened before the send's transaction (drafts.cpp).
    Result<std::optional<std::string>> draft_sent_with(std::string_view conversation_id, std::string_view sent);
    // Inside the send's transaction: that draft dropped, unless it was kept
    // again since it was read.
    Result<void> drop_sent_draft(std::string_view conversation_id, std::string_view sealed);
    // Inside prepare_turn's transaction: the rows of a user message's
    // attachments under the ids its metadata lists.
    Result<void> store_attachments(std::string_view conversation_id, std::string_view message_id,
                                   const std::vector<std::string>& ids,
                                   const std::vector<attachments::ReadAttachment>& attached);
    // While a tool batch is recorded: the provider calls its assistant
    // message opened that no result answered yet, so its result messages are
    // paired without reading the whole conversation.
    std::optional<std::set<std::string>> m_batch_open_calls;
    Result<std::set<std::string>> open_provider_calls(std::string_view conversation_id);
    Result<std::vector<RuvekMessageRef>> run_history_refs(const types::RuvekRun& run);
    // A conversation imported from a file writes its attachments and search
    // rows through the same steps, in its own transaction.
    friend struct ImportedConversationWriter;
    SearchTokenMemo m_search_tokens;
    // The search index's rows of one title (kind 0, no message) or message
    // (kind 1), replacing what it held; inside the caller's transaction.
    // With `memo`, tokens computed before in the same slice are taken from it;
    // `own_rowid` is the rowid of the title's or message's row when the
    // caller read it (0: looked up).
    Result<void> index_search_text(std::string_view conversation_id, std::string_view message_id, int kind,
                                   std::string_view text, SearchTokenMemo* memo = nullptr,
                                   std::int64_t own_rowid = 0);
};

}  // namespace talix::ruvek::store
