#include <algorithm>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/projection/domains.h"
#include "storage/sqlite.h"

namespace talix::ondova::communications {

namespace {

struct MessageRow {
    ContinuityConversationMessage message;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};

}  // namespace

Result<std::vector<ContinuityConversationMessage>> load_continuity_messages_after(storage::Connection& db,
                                                                                 crypto::ContinuityKeyStore& store,
                                                                                 const ContinuityMessageCursor& cursor,
                                                                                 std::int64_t count) {
    const auto authority = TRY(accounts::authority::active(db));
    const std::int64_t limit = std::clamp<std::int64_t>(count, 1, MAX_MESSAGES_AFTER);
    auto rows = TRY(db.query_all(
        "SELECT message_id, conversation_id, request_id, reply_to_message_id, role, text, stream_sequence, "
        "occurred_at, revision, protected_json FROM ondova_continuity_messages WHERE owner_account_ref = ?1 AND "
        "tombstone = 0 AND (occurred_at > ?2 OR (occurred_at = ?2 AND message_id > ?3)) "
        "ORDER BY occurred_at, message_id LIMIT ?4",
        [](const storage::Statement& row) {
            MessageRow out;
            out.message.message_id = row.column_text(0);
            out.message.conversation_id = row.column_text(1);
            out.message.request_id = row.column_optional_text(2);
            out.message.reply_to_message_id = row.column_optional_text(3);
            out.message.role = row.column_optional_text(4);
            out.message.text = row.column_optional_text(5);
            out.message.stream_sequence = row.column_int64(6);
            out.message.occurred_at = row.column_text(7);
            out.revision = row.column_int64(8);
            out.protected_json = row.column_optional_text(9);
            return out;
        },
        authority.owner_account_ref, cursor.occurred_at, cursor.message_id, limit));

    crypto::TalixSensitiveFieldCipher cipher(store);
    std::vector<ContinuityConversationMessage> messages;
    messages.reserve(rows.size());
    for (MessageRow& row : rows) {
        if (row.protected_json) {
            crypto::ContinuityFieldBinding binding;
            binding.account_ref = authority.owner_account_ref;
            binding.entity_id = row.message.message_id;
            binding.entity_type = "projection.message";
            binding.field = "data";
            binding.revision = row.revision;
            const json::Value opened = TRY(cipher.reveal_json(db, binding, *row.protected_json));
            row.message.text.reset();
            if (opened.is_object()) {
                const auto text = opened.find("text");
                if (text != opened.end() && text->is_string()) row.message.text = text->get<std::string>();
            }
        } else if (TRY(crypto::table_exists(db, "ondova_continuity_crypto_migration_state"))) {
            return fail(std::string(crypto::VERIFICATION_FAILED));
        }
        messages.push_back(std::move(row.message));
    }
    return messages;
}

Result<std::vector<ContinuityConversationMessage>> load_continuity_messages_after(storage::Connection& db,
                                                                                 const ContinuityMessageCursor& cursor,
                                                                                 std::int64_t count) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache store(keyring);
    return load_continuity_messages_after(db, store, cursor, count);
}

}  // namespace talix::ondova::communications
