#include "account_transfer/preview/inspect.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "common/account_ref.h"

namespace talix::account_transfer::preview {
namespace {

bool has_column(const std::vector<std::string>& table_columns, std::string_view name) {
    return std::find(table_columns.begin(), table_columns.end(), name) != table_columns.end();
}

// A text column read as text, NULL refused with SQLite's own type error.
Result<std::string> text_or_type_error(const storage::Statement& statement, int column) {
    if (sqlite3_column_type(statement.handle(), column) == SQLITE_NULL) return fail(sqlite3_errstr(SQLITE_MISMATCH));
    return statement.column_text(column);
}

}  // namespace

std::string quoted(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (const char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Result<std::vector<std::string>> columns(storage::Connection& db, std::string_view table) {
    auto statement = TRY(db.prepare("PRAGMA table_xinfo(" + quoted(table) + ")"));
    if (sqlite3_bind_parameter_count(statement.handle()) != 0) return fail(sqlite3_errstr(SQLITE_RANGE));
    return statement.query_all([](const storage::Statement& row) { return row.column_text(1); });
}

Result<std::vector<std::string>> table_names(storage::Connection& db) {
    return db.query_all(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
        [](const storage::Statement& row) { return row.column_text(0); });
}

bool is_binding_column(std::string_view column) {
    const std::string lower = unicode::ascii_lower(column);
    const std::string_view text(lower);
    return text.find("account_ref") != std::string_view::npos || text.starts_with("owner_account") ||
           text.ends_with("account_id");
}

Result<std::string> owner_value(std::string_view column, std::string_view account_ref) {
    if (!column.ends_with("account_id")) return std::string(account_ref);
    return std::to_string(TRY(common::validate_account_ref(account_ref)));
}

Result<RowCounts> counts(storage::Connection& db, std::string_view table, std::string_view column,
                         std::string_view source_value, std::string_view destination_value) {
    const std::string c = quoted(column);
    const std::string sql = "SELECT COALESCE(SUM(CASE WHEN " + c + " = ?1 THEN 1 ELSE 0 END),0), COALESCE(SUM(CASE WHEN " +
                            c + " = ?2 THEN 1 ELSE 0 END),0), COALESCE(SUM(CASE WHEN " + c + " IS NULL OR " + c +
                            " = '' OR " + c + " = 0 THEN 1 ELSE 0 END),0) FROM " + quoted(table);
    auto row = TRY(db.query_one(
        sql,
        [](const storage::Statement& s) {
            return RowCounts{s.column_int64(0), s.column_int64(1), s.column_int64(2)};
        },
        source_value, destination_value));
    return row.value_or(RowCounts{});
}

Result<RowCounts> scoped_count(storage::Connection& db, std::string_view table, const std::optional<std::string>& owner,
                               std::string_view from, std::string_view to) {
    auto n = TRY(db.query_one("SELECT COUNT(*) FROM " + quoted(table),
                              [](const storage::Statement& s) { return s.column_int64(0); }));
    const std::int64_t rows = n.value_or(0);
    if (!owner) return RowCounts{0, 0, rows};
    return RowCounts{*owner == from ? rows : 0, *owner == to ? rows : 0, 0};
}

Result<std::optional<std::string>> revision(storage::Connection& db, std::string_view table,
                                            const std::vector<std::string>& table_columns) {
    static constexpr std::array<std::string_view, 4> PREFERENCE{"authority_revision", "revision", "schema_version",
                                                               "updated_at"};
    for (const std::string_view column : PREFERENCE) {
        if (!has_column(table_columns, column)) continue;
        auto value = TRY(db.query_one(
            "SELECT CAST(MAX(" + quoted(column) + ") AS TEXT) FROM " + quoted(table),
            [](const storage::Statement& s) { return s.column_optional_text(0); }));
        return value.value_or(std::nullopt);
    }
    return std::optional<std::string>{};
}

std::string clean_label(std::string_view label) {
    std::string kept;
    kept.reserve(label.size());
    std::size_t characters = 0;
    std::size_t pos = 0;
    while (pos < label.size() && characters < SAFE_LABEL_CHARACTERS) {
        std::size_t length = 0;
        const char32_t scalar = unicode::decode_at(label, pos, length);
        if (!(scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F))) {
            kept.append(label.substr(pos, length));
            ++characters;
        }
        pos += length;
    }
    return kept;
}

Result<std::vector<std::string>> safe_names(storage::Connection& db, std::string_view table,
                                            const std::vector<std::string>& table_columns,
                                            std::string_view binding_column, std::string_view from) {
    if (table != "vault_entries" || !has_column(table_columns, "friendly_label")) return std::vector<std::string>{};
    const std::string owner = TRY(owner_value(binding_column, from));
    const std::string where = " FROM " + quoted(table) + " WHERE " + quoted(binding_column) + " = ?1 ";
    const std::string sql =
        has_column(table_columns, "provider_label")
            ? "SELECT DISTINCT provider_label, friendly_label" + where +
                  "ORDER BY provider_label, friendly_label LIMIT 100"
            : "SELECT DISTINCT friendly_label, friendly_label" + where + "ORDER BY friendly_label LIMIT 100";
    return db.query_all(
        sql,
        [](const storage::Statement& s) -> Result<std::string> {
            const std::string first = clean_label(TRY(text_or_type_error(s, 0)));
            const std::string second = clean_label(TRY(text_or_type_error(s, 1)));
            if (first == second) return second;
            return first + " \u00b7 " + second;
        },
        owner);
}

}  // namespace talix::account_transfer::preview
