#include "ruvek/store/sensitive_fields.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "ruvek/store/payloads.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

// A stored JSON column: whatever value it holds, an empty object when it does
// not parse.
json::Value json_column(const std::string& text) {
    auto parsed = json::parse_strict(text);
    return parsed ? std::move(*parsed) : json::Value::object();
}

struct PlainTable {
    std::string_view table;
    std::string_view key;
    std::string_view kind;
    std::string_view field;
    std::string_view sealed_column;
    std::string_view plain_columns;  // selected after the key, in this order
    std::string_view placeholders;   // the SET list that replaces them
    // The payload text of one selected row (columns 1.. after the key).
    std::function<Result<std::string>(const storage::Statement&)> payload;
};

const std::vector<PlainTable>& plain_tables() {
    static const auto* tables = new std::vector<PlainTable>{
        {"ruvek_identity", "id", "identity", "presentation", "presentation_ciphertext",
         "display_name, avatar_uri, voice, personality",
         "display_name = '[sealed]', avatar_uri = NULL, voice = NULL, personality = '[sealed]'",
         [](const storage::Statement& row) {
             return payload_text(IdentityPayload{.display_name = row.column_text(1),
                                                 .avatar_uri = row.column_optional_text(2),
                                                 .voice = row.column_optional_text(3),
                                                 .personality = row.column_text(4)});
         }},
        {"ruvek_conversations", "conversation_id", "conversation", "title", "title_ciphertext", "title",
         "title = '[sealed]'",
         [](const storage::Statement& row) { return payload_text(ConversationPayload{.title = row.column_text(1)}); }},
        {"ruvek_messages", "message_id", "message", "payload", "payload_ciphertext", "content, metadata_json",
         "content = '', metadata_json = '{}'",
         [](const storage::Statement& row) {
             return payload_text(
                 MessagePayload{.content = row.column_text(1), .metadata = json_column(row.column_text(2))});
         }},
        {"ruvek_runs", "run_id", "run", "errorMessage", "error_message_ciphertext", "error_message",
         "error_message = NULL",
         [](const storage::Statement& row) { return payload_text(row.column_optional_text(1)); }},
        {"ruvek_tool_calls", "tool_call_id", "toolCall", "payload", "payload_ciphertext",
         "arguments_json, output_json, error_message", "arguments_json = '{}', output_json = NULL, error_message = NULL",
         [](const storage::Statement& row) {
             std::optional<json::Value> output;
             if (!row.is_null(2)) output = json_column(row.column_text(2));
             return payload_text(ToolCallPayload{.arguments = json_column(row.column_text(1)),
                                                 .output = std::move(output),
                                                 .error_message = row.column_optional_text(3)});
         }},
        {"ruvek_receipts", "receipt_id", "receipt", "payload", "payload_ciphertext", "summary, proof_json",
         "summary = '[sealed]', proof_json = '{}'",
         [](const storage::Statement& row) {
             return payload_text(
                 ReceiptPayload{.summary = row.column_text(1), .proof = json_column(row.column_text(2))});
         }},
        {"ruvek_legacy_memory_documents", "document_id", "legacyMemory", "payload", "payload_ciphertext",
         "title, scope, content, content_hash, source_ref", "title = '[sealed]', content = '', source_ref = NULL",
         [](const storage::Statement& row) {
             return payload_text(LegacyMemoryPayload{.title = row.column_text(1),
                                                     .scope = row.column_text(2),
                                                     .content = row.column_text(3),
                                                     .content_hash = row.column_text(4),
                                                     .source_ref = row.column_optional_text(5)});
         }},
    };
    return *tables;
}

struct SealedRow {
    std::string key;
    std::string payload;
};

struct Pending {
    const PlainTable* table;
    std::vector<std::pair<std::string, std::string>> sealed;  // (key, envelope)
};

Result<void> write_sealed(storage::Connection& db, const std::vector<Pending>& pending, std::string_view owner) {
    for (const Pending& p : pending) {
        // Only a row still plain is written: a value another opening sealed
        // (and maybe changed since) is never replaced.
        const std::string sql = "UPDATE " + std::string(p.table->table) + " SET " +
                                std::string(p.table->sealed_column) + " = ?1, " + std::string(p.table->placeholders) +
                                " WHERE owner_account_ref = ?2 AND " + std::string(p.table->key) + " = ?3 AND " +
                                std::string(p.table->sealed_column) + " IS NULL";
        auto stmt = TRY(db.prepare(sql));
        for (const auto& [key, envelope] : p.sealed) {
            stmt.reset();
            TRY(stmt.bind_all(envelope, owner, key));
            TRY(stmt.run());
        }
    }
    return {};
}

}  // namespace

Result<void> migrate_sensitive_fields(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                      std::string_view owner) {
    std::vector<Pending> pending;
    for (const PlainTable& table : plain_tables()) {
        const std::string sql = "SELECT " + std::string(table.key) + ", " + std::string(table.plain_columns) +
                                " FROM " + std::string(table.table) + " WHERE owner_account_ref = ?1 AND " +
                                std::string(table.sealed_column) + " IS NULL";
        const std::vector<SealedRow> rows = TRY(db.query_all(
            sql,
            [&](const storage::Statement& row) -> Result<SealedRow> {
                std::string payload = TRY(table.payload(row));
                return SealedRow{row.column_text(0), std::move(payload)};
            },
            owner));
        if (rows.empty()) continue;
        Pending p{&table, {}};
        for (const SealedRow& row : rows) {
            std::string envelope = TRY(cipher::seal_field(
                cipher,
                cipher::RuvekCipherContext::make(std::string(owner), std::string(table.kind), row.key,
                                                 std::string(table.field)),
                row.payload));
            p.sealed.emplace_back(row.key, std::move(envelope));
        }
        pending.push_back(std::move(p));
    }
    // Nothing plain: no transaction, so an opening with nothing to do never
    // takes the write lock.
    if (pending.empty()) return {};
    TRY(db.exec("BEGIN IMMEDIATE"));
    if (auto written = write_sealed(db, pending, owner); !written) {
        static_cast<void>(db.exec("ROLLBACK"));
        return written;
    }
    TALIX_FAILPOINT("ruvek_store.sensitive_fields_written");
    if (auto committed = db.exec("COMMIT"); !committed) {
        if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
        return committed;
    }
    return {};
}

}  // namespace talix::ruvek::store
