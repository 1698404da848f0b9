// What the composer holds unsent: one draft per conversation of the
// account, and one for the conversation its next message starts, each
// sealed under its own conversation so no word of it is kept in clear. The
// chat keeps a draft as the user types, drops it once its message is sent,
// and a conversation's delete takes its draft along.
#include "base/unicode.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/store.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

constexpr std::string_view DRAFT_RECORD_KIND = "conversation_draft";
constexpr std::string_view DRAFT_FIELD = "content";
// The record the draft of a conversation not started yet is sealed under.
constexpr std::string_view NEW_CONVERSATION_RECORD = "new-conversation";

cipher::RuvekCipherContext draft_context(std::string_view owner, std::string_view conversation_id) {
    return cipher::RuvekCipherContext::make(
        std::string(owner), std::string(DRAFT_RECORD_KIND),
        std::string(conversation_id.empty() ? NEW_CONVERSATION_RECORD : conversation_id), std::string(DRAFT_FIELD));
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::optional<RuvekDraft>> RuvekStore::draft(std::string_view conversation_id) {
    OperationScope scope(*this);
    struct Row {
        std::string sealed;
        std::string updated_at;
    };
    auto stored = m_db.query_one(
        "SELECT content_ciphertext, updated_at FROM ruvek_conversation_drafts"
        " WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) { return Row{row.column_text(0), row.column_text(1)}; }, m_owner,
        conversation_id);
    if (!stored) return fail("Unable to read the Ruvek draft: " + stored.error());
    if (!*stored) return std::optional<RuvekDraft>{};
    std::string content = TRY(cipher::open_field(op_cipher(), draft_context(m_owner, conversation_id), (*stored)->sealed));
    return std::optional<RuvekDraft>{RuvekDraft{std::move(content), std::move((*stored)->updated_at)}};
}

Result<std::optional<RuvekDraft>> RuvekStore::keep_draft(std::string_view conversation_id, std::string_view content) {
    if (content.size() > DRAFT_LIMIT) return fail(std::string(DRAFT_TOO_LONG));
    OperationScope scope(*this);
    // Sealed before the transaction: the cipher runs on a connection of its own.
    const bool drop = blank(content);
    std::string sealed;
    if (!drop) sealed = TRY(cipher::seal_field(op_cipher(), draft_context(m_owner, conversation_id), content));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    if (!conversation_id.empty()) {
        // The account's own conversation only: another account's id reads as unknown.
        const auto known = TRY(m_db.query_one(
            "SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
                std::string(NOT_BEING_IMPORTED),
            [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id));
        if (!known) return fail(std::string(CONVERSATION_NOT_FOUND));
    }
    std::optional<RuvekDraft> kept;
    if (drop) {
        auto removed = m_db.execute(
            "DELETE FROM ruvek_conversation_drafts WHERE owner_account_ref = ?1 AND conversation_id = ?2", m_owner,
            conversation_id);
        if (!removed) return fail("Unable to drop the Ruvek draft: " + removed.error());
    } else {
        const std::string time = now();
        auto written = m_db.execute(
            "INSERT INTO ruvek_conversation_drafts (owner_account_ref, conversation_id, content_ciphertext, updated_at)"
            " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (owner_account_ref, conversation_id)"
            " DO UPDATE SET content_ciphertext = excluded.content_ciphertext, updated_at = excluded.updated_at",
            m_owner, conversation_id, sealed, time);
        if (!written) return fail("Unable to keep the Ruvek draft: " + written.error());
        kept = RuvekDraft{std::string(content), time};
    }
    TRY(transaction.commit());
    return kept;
}

Result<std::optional<std::string>> RuvekStore::draft_sent_with(std::string_view conversation_id,
                                                             std::string_view sent) {
    struct Row {
        std::string sealed;
    };
    auto stored = m_db.query_one(
        "SELECT content_ciphertext FROM ruvek_conversation_drafts WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) { return Row{row.column_text(0)}; }, m_owner, conversation_id);
    if (!stored) return fail("Unable to read the Ruvek draft: " + stored.error());
    if (!*stored) return std::optional<std::string>{};
    // A draft that does not open is no reason to refuse a message: it stays.
    const auto content = cipher::open_field(op_cipher(), draft_context(m_owner, conversation_id), (*stored)->sealed);
    if (!content) return std::optional<std::string>{};
    // A draft lags the composer by its keep delay: what it held is the
    // beginning of the message then, never more than the message.
    const std::string_view kept = unicode::trim_whitespace(*content);
    if (kept.empty() || !sent.starts_with(kept)) return std::optional<std::string>{};
    return std::optional<std::string>{std::move((*stored)->sealed)};
}

Result<void> RuvekStore::drop_sent_draft(std::string_view conversation_id, std::string_view sealed) {
    auto removed = m_db.execute(
        "DELETE FROM ruvek_conversation_drafts WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND content_ciphertext = ?3",
        m_owner, conversation_id, sealed);
    if (!removed) return fail("Unable to drop the Ruvek draft: " + removed.error());
    return {};
}

}  // namespace talix::ruvek::store
