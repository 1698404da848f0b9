#include "account_transfer/preview/fingerprint.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "account_transfer/preview/inspect.h"
#include "keyring/credential_store.h"

namespace talix::account_transfer::preview {
namespace {

void append_le64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool is_vault_secret_table(std::string_view table) {
    return table == "vault_entries" || table == "vault_agent_keys" || table == "vault_cleanup_queue";
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void append_null_form(std::string& out) {
    out.push_back('\x00');
    append_le64(out, 0);
}

void append_integer_form(std::string& out, std::int64_t value) {
    out.push_back('\x01');
    append_le64(out, static_cast<std::uint64_t>(value));
}

void append_real_form(std::string& out, double value) {
    out.push_back('\x02');
    append_le64(out, std::bit_cast<std::uint64_t>(value));
}

void append_text_form(std::string& out, std::string_view text) {
    out.push_back('\x03');
    append_le64(out, text.size());
    out.append(text);
}

void append_blob_form(std::string& out, std::string_view bytes) {
    out.push_back('\x04');
    append_le64(out, bytes.size());
    out.append(bytes);
}

Result<std::string> payload_hash(storage::Connection& db, std::string_view table) {
    auto statement = TRY(db.prepare("SELECT * FROM " + quoted(table)));
    sqlite3_stmt* handle = statement.handle();
    if (sqlite3_bind_parameter_count(handle) != 0) return fail(sqlite3_errstr(SQLITE_RANGE));
    // The columns the query returns, not the table's column listing: that
    // listing names a virtual table's hidden columns, which "SELECT *" leaves
    // out (their data lives in the virtual table's own real tables, which are
    // fingerprinted themselves). For an ordinary table, generated columns
    // included, the two are the same columns in the same order.
    const auto column_count = static_cast<std::size_t>(sqlite3_column_count(handle));
    std::vector<crypto::Sha256Digest> digests;
    std::uint64_t bytes = 0;
    crypto::Sha256 row_digest;
    std::string form;
    while (TRY(statement.step()) == storage::Step::Row) {
        if (digests.size() >= FINGERPRINT_ROW_LIMIT) return fail(std::string(ROW_LIMIT_EXCEEDED) + std::string(table));
        for (std::size_t i = 0; i < column_count; ++i) {
            const int column = static_cast<int>(i);
            form.clear();
            switch (sqlite3_column_type(handle, column)) {
                case SQLITE_NULL: append_null_form(form); break;
                case SQLITE_INTEGER: append_integer_form(form, sqlite3_column_int64(handle, column)); break;
                case SQLITE_FLOAT: append_real_form(form, sqlite3_column_double(handle, column)); break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
                    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle, column));
                    bytes += size;
                    if (bytes > FINGERPRINT_BYTE_LIMIT)
                        return fail(std::string(BYTE_LIMIT_EXCEEDED) + std::string(table));
                    append_text_form(form, std::string_view(text == nullptr ? "" : text, size));
                    break;
                }
                default: {
                    const void* blob = sqlite3_column_blob(handle, column);
                    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle, column));
                    bytes += size;
                    if (bytes > FINGERPRINT_BYTE_LIMIT)
                        return fail(std::string(BYTE_LIMIT_EXCEEDED) + std::string(table));
                    append_blob_form(form,
                                     std::string_view(blob == nullptr ? "" : static_cast<const char*>(blob), size));
                }
            }
            row_digest.update(form);
        }
        digests.push_back(row_digest.finish());
    }
    std::sort(digests.begin(), digests.end());
    crypto::Sha256 total;
    for (const auto& digest : digests) total.update(crypto::ByteView(digest.data(), digest.size()));
    const auto fingerprint = total.finish();
    return crypto::hex_lower(crypto::ByteView(fingerprint.data(), fingerprint.size()));
}

std::string preview_hash_input(const TransferPreview& preview) {
    std::string out = "[";
    append_json_string(out, preview.from);
    out.push_back(',');
    append_json_string(out, preview.to);
    out.push_back(',');
    append_compact(out, preview.rows);
    out.push_back(',');
    append_compact(out, preview.unknown_bindings);
    out.push_back(',');
    append_compact(out, preview.keyring_presence);
    out.push_back(']');
    return out;
}

Result<std::string> hash_preview(const TransferPreview& preview) {
    return crypto::sha256_hex(preview_hash_input(preview));
}

Result<bool> OsSecretPresence::exists(std::string_view service, std::string_view reference) {
    auto present = keyring::presence_read_only(service, reference);
    if (!present) return fail(std::string(SECURE_STORAGE_UNAVAILABLE));
    return *present;
}

Result<std::vector<KeyringPresence>> keyring_presence(storage::Connection& db, std::string_view label,
                                                      std::string_view table,
                                                      const std::vector<std::string>& table_columns,
                                                      std::string_view binding_column, std::string_view from) {
    OsSecretPresence secrets;
    return keyring_presence(db, label, table, table_columns, binding_column, from, secrets);
}

Result<std::vector<KeyringPresence>> keyring_presence(storage::Connection& db, std::string_view label,
                                                      std::string_view table,
                                                      const std::vector<std::string>& table_columns,
                                                      std::string_view binding_column, std::string_view from,
                                                      SecretPresence& secrets) {
    if (!is_vault_secret_table(table) || !lists(table_columns, "secret_service") || !lists(table_columns, "secret_ref"))
        return std::vector<KeyringPresence>{};
    const std::string sql = "SELECT secret_service, secret_ref FROM " + quoted(table) + " WHERE " +
                            quoted(binding_column) + " = ?1 ORDER BY secret_service, secret_ref";
    // Every pair is read before the store is asked, so no read transaction
    // waits on D-Bus with a statement open.
    auto pairs = TRY(db.query_all(
        sql,
        [](const storage::Statement& s) -> Result<std::pair<std::string, std::string>> {
            if (sqlite3_column_type(s.handle(), 0) == SQLITE_NULL || sqlite3_column_type(s.handle(), 1) == SQLITE_NULL)
                return fail(sqlite3_errstr(SQLITE_MISMATCH));
            return std::pair{s.column_text(0), s.column_text(1)};
        },
        from));
    std::vector<KeyringPresence> entries;
    entries.reserve(pairs.size());
    for (const auto& [service, reference] : pairs) {
        const bool present = TRY(secrets.exists(service, reference));
        entries.push_back({std::string(label), std::string(table), present});
    }
    return entries;
}

}  // namespace talix::account_transfer::preview
