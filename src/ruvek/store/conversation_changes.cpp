// Renaming and deleting a conversation. A delete takes everything the
// conversation holds (its messages and their attachments, runs, iterations, tool calls,
// approvals, receipts and the repair notes about its messages) in one
// immediate transaction, on a connection with secure delete on, and then
// empties the write-ahead log, so no page of the database file or its log
// still carries a sealed value of it once the call returns. What the memory
// derived from the conversation is the memory's and stays.
//
// A workspace upgraded from the layout before accounts still holds the
// copies its claim imported from (the tables ending in "_legacy_v4", their
// text partly in the clear); the delete takes the conversation's rows there
// too, so nothing of it stays readable and no later pass of the claim can
// bring it back. A process stopped between the commit and the emptying of
// the log leaves a mark beside the database; the next opening of the store
// empties the log then.
#include <array>
#include <filesystem>
#include <system_error>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "ruvek/migrations/ledger.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

// The runs of the conversation, as a sub-select over ?1 (owner) and ?2
// (conversation).
constexpr std::string_view RUNS_OF_CONVERSATION =
    "(SELECT run_id FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2)";
constexpr std::string_view MESSAGES_OF_CONVERSATION =
    "(SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2)";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

struct DeleteStep {
    std::string_view count_key;  // the member of the removal it is counted under, empty when not counted
    std::string sql;
    std::string_view failpoint;
};

// Children before parents. Messages and runs name each other (a run its
// requester message, a message its run), so the foreign keys are checked at
// the commit, when both are gone, rather than after each statement.
std::array<DeleteStep, 17> delete_steps() {
    const std::string runs(RUNS_OF_CONVERSATION);
    const std::string messages(MESSAGES_OF_CONVERSATION);
    return {{
        {"approvals", "DELETE FROM ruvek_tool_approvals WHERE owner_account_ref = ?1 AND run_id IN " + runs,
         "ruvek_store.conversation_delete_approvals_removed"},
        {"receipts",
         "DELETE FROM ruvek_receipts WHERE owner_account_ref = ?1 AND (run_id IN " + runs +
             " OR tool_call_id IN (SELECT tool_call_id FROM ruvek_tool_calls WHERE owner_account_ref = ?1"
             " AND run_id IN " +
             runs + "))",
         "ruvek_store.conversation_delete_receipts_removed"},
        {"toolCalls", "DELETE FROM ruvek_tool_calls WHERE owner_account_ref = ?1 AND run_id IN " + runs, ""},
        {"", "DELETE FROM ruvek_run_iterations WHERE owner_account_ref = ?1 AND run_id IN " + runs, ""},
        {"",
         "DELETE FROM ruvek_request_id_reconciliations WHERE owner_account_ref = ?1 AND (canonical_message_id IN " +
             messages + " OR duplicate_message_id IN " + messages + ")",
         ""},
        {"",
         "DELETE FROM ruvek_provider_history_repairs WHERE owner_account_ref = ?1 AND (tool_message_id IN " +
             messages + " OR assistant_message_id IN " + messages + ")",
         ""},
        {"", "DELETE FROM ruvek_message_attachments WHERE owner_account_ref = ?1 AND conversation_id = ?2", ""},
        {"", "DELETE FROM ruvek_conversation_drafts WHERE owner_account_ref = ?1 AND conversation_id = ?2", ""},
        // The index rows are named by their rows' rowids, so they go first.
        {"",
         "DELETE FROM ruvek_search_message_words WHERE rowid IN (SELECT rowid FROM ruvek_messages"
         " WHERE owner_account_ref = ?1 AND conversation_id = ?2)",
         ""},
        {"",
         "DELETE FROM ruvek_search_title_words WHERE rowid IN (SELECT rowid FROM ruvek_conversations"
         " WHERE owner_account_ref = ?1 AND conversation_id = ?2)",
         ""},
        {"messages", "DELETE FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2",
         "ruvek_store.conversation_delete_messages_removed"},
        {"runs", "DELETE FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2", ""},
        {"",
         "DELETE FROM ruvek_search_terms WHERE doc IN (SELECT doc FROM ruvek_search_docs WHERE owner_account_ref = ?1"
         " AND conversation_id = ?2)",
         ""},
        {"",
         "DELETE FROM ruvek_search_index WHERE rowid IN (SELECT doc FROM ruvek_search_docs WHERE"
         " owner_account_ref = ?1 AND conversation_id = ?2)",
         ""},
        {"", "DELETE FROM ruvek_search_pending WHERE owner_account_ref = ?1 AND conversation_id = ?2", ""},
        {"", "DELETE FROM ruvek_search_docs WHERE owner_account_ref = ?1 AND conversation_id = ?2", ""},
        {"", "DELETE FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2",
         "ruvek_store.conversation_delete_conversation_removed"},
    }};
}

// The copies an upgrade's claim imported from, children before parents,
// over ?2 (conversation). They carry no account: the caller checks that the
// claim was this account's.
constexpr std::string_view LEGACY_RUNS =
    "(SELECT run_id FROM ruvek_runs_legacy_v4 WHERE conversation_id = ?2)";
constexpr std::string_view LEGACY_MESSAGES =
    "(SELECT message_id FROM ruvek_messages_legacy_v4 WHERE conversation_id = ?2)";

std::array<std::string, 7> legacy_delete_steps() {
    const std::string runs(LEGACY_RUNS);
    const std::string messages(LEGACY_MESSAGES);
    return {
        "DELETE FROM ruvek_receipts_legacy_v4 WHERE run_id IN " + runs +
            " OR tool_call_id IN (SELECT tool_call_id FROM ruvek_tool_calls_legacy_v4 WHERE run_id IN " + runs + ")",
        "DELETE FROM ruvek_tool_calls_legacy_v4 WHERE run_id IN " + runs,
        "DELETE FROM ruvek_request_id_reconciliations_legacy_v4 WHERE canonical_message_id IN " + messages +
            " OR duplicate_message_id IN " + messages,
        "DELETE FROM ruvek_provider_history_repairs_legacy_v4 WHERE tool_message_id IN " + messages +
            " OR assistant_message_id IN " + messages,
        "DELETE FROM ruvek_runs_legacy_v4 WHERE conversation_id = ?2",
        "DELETE FROM ruvek_messages_legacy_v4 WHERE conversation_id = ?2",
        "DELETE FROM ruvek_conversations_legacy_v4 WHERE conversation_id = ?2",
    };
}

constexpr std::array<std::string_view, 7> LEGACY_TABLES = {
    "ruvek_receipts_legacy_v4",  "ruvek_tool_calls_legacy_v4",
    "ruvek_request_id_reconciliations_legacy_v4", "ruvek_provider_history_repairs_legacy_v4",
    "ruvek_runs_legacy_v4",      "ruvek_messages_legacy_v4",
    "ruvek_conversations_legacy_v4",
};

// Whether the account holds the claim of the copies (only then can a
// conversation of theirs have come from them).
Result<bool> holds_legacy_copies(storage::Connection& db, const std::string& owner) {
    if (!TRY(migrations::table_exists(db, "ruvek_legacy_account_claims"))) return false;
    for (std::string_view table : LEGACY_TABLES)
        if (!TRY(migrations::table_exists(db, table))) return false;
    auto claimed = db.query_one("SELECT 1 FROM ruvek_legacy_account_claims WHERE claimed_account_ref = ?1",
                                [](const storage::Statement& row) { return row.column_int64(0); }, owner);
    if (!claimed) return fail("Unable to delete Ruvek conversation: " + claimed.error());
    return claimed->has_value();
}

std::filesystem::path scrub_mark(const std::string& database_path) { return database_path + "-scrub"; }

// Empties the log; true when it is empty (no reader held older frames).
bool empty_log(storage::Connection& db) {
    auto checkpoint = db.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                   [](const storage::Statement& row) { return row.column_int64(0); });
    return checkpoint && *checkpoint && **checkpoint == 0;
}

}  // namespace

void finish_interrupted_scrub(storage::Connection& db, const std::string& database_path) {
    std::error_code ec;
    const std::filesystem::path mark = scrub_mark(database_path);
    if (!std::filesystem::exists(mark, ec)) return;
    if (empty_log(db)) std::filesystem::remove(mark, ec);
}

Result<void> remove_conversation_rows(storage::Connection& db, const std::string& owner,
                                     std::string_view conversation_id, RuvekConversationRemoval* removal) {
    for (const DeleteStep& step : delete_steps()) {
        auto removed = db.execute(step.sql, owner, conversation_id);
        if (!removed) return fail("Unable to delete Ruvek conversation: " + removed.error());
        if (removal != nullptr) {
            const std::int64_t changed = db.changes();
            if (step.count_key == "messages") removal->messages = changed;
            if (step.count_key == "runs") removal->runs = changed;
            if (step.count_key == "toolCalls") removal->tool_calls = changed;
            if (step.count_key == "approvals") removal->approvals = changed;
            if (step.count_key == "receipts") removal->receipts = changed;
        }
        if (!step.failpoint.empty()) TALIX_FAILPOINT(step.failpoint);
    }
    if (TRY(holds_legacy_copies(db, owner))) {
        for (const std::string& sql : legacy_delete_steps()) {
            auto removed = db.execute(sql, owner, conversation_id);
            if (!removed) return fail("Unable to delete Ruvek conversation: " + removed.error());
        }
    }
    return {};
}

Result<std::string> conversation_title(std::string_view input) {
    std::string title = TRY(required_text("Conversation title", CONVERSATION_TITLE_LIMIT, input));
    bool control = false;
    unicode::for_each_scalar(title,
                             [&](char32_t c, std::size_t, std::size_t) { control = control || is_control(c); });
    if (control) return fail(std::string(CONVERSATION_TITLE_CONTROL));
    return title;
}

Result<types::RuvekConversationSummary> RuvekStore::rename_conversation(std::string_view conversation_id,
                                                                        std::string_view title) {
    OperationScope scope(*this);
    const std::string text = TRY(conversation_title(title));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    // The account's own conversation only: another account's id reads as
    // unknown, as every other conversation operation answers it.
    TRY(conversation_summary(conversation_id));
    const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "conversation", std::string(conversation_id),
                                             "title", ConversationPayload{.title = text}));
    // The list keeps its order: a rename is not activity in the conversation.
    auto updated = m_db.execute(
        "UPDATE ruvek_conversations SET title = '[sealed]', title_ciphertext = ?1"
        " WHERE owner_account_ref = ?2 AND conversation_id = ?3",
        sealed, m_owner, conversation_id);
    if (!updated) return fail("Unable to rename Ruvek conversation: " + updated.error());
    TRY(index_search_text(conversation_id, "", 0, text));
    types::RuvekConversationSummary out = TRY(conversation_summary(conversation_id));
    TRY(transaction.commit());
    return out;
}

Result<RuvekConversationRemoval> RuvekStore::delete_conversation(std::string_view conversation_id) {
    OperationScope scope(*this);
    // The log is emptied after the commit, which a transaction around this
    // call would hold back.
    if (!m_db.is_autocommit()) return fail("Unable to delete Ruvek conversation: a transaction is open");
    TRY(conversation_summary(conversation_id));
    RuvekConversationRemoval removal;
    removal.conversation_id = std::string(conversation_id);
    // Written before the commit so a stop after it is known at the next
    // opening. Without room for it (a full disk) the delete still goes on:
    // the log is then emptied by the next checkpoint that can.
    const std::filesystem::path mark = scrub_mark(m_path);
    const bool marked = static_cast<bool>(files::atomic_write(mark, std::string_view{}));
    {
        auto transaction = TRY(begin_ruvek_transaction(m_db));
        TRY(conversation_summary(conversation_id));
        if (auto deferred = m_db.exec("PRAGMA defer_foreign_keys = ON"); !deferred)
            return fail("Unable to delete Ruvek conversation: " + deferred.error());
        TRY(remove_conversation_rows(m_db, m_owner, conversation_id, &removal));
        auto committed = transaction.commit();
        if (!committed) return fail("Unable to delete Ruvek conversation: " + committed.error());
    }
    TALIX_FAILPOINT("ruvek_store.conversation_delete_committed");
    // The deleted pages were zeroed in the database file as they were
    // written (secure delete); their earlier versions are still frames of
    // the log until it is copied back and cut to nothing. The connection's
    // busy time-out lets readers of older frames finish first.
    removal.log_emptied = empty_log(m_db);
    if (removal.log_emptied && marked) {
        std::error_code ec;
        std::filesystem::remove(mark, ec);
    }
    return removal;
}

}  // namespace talix::ruvek::store
