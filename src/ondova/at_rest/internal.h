// Helpers shared by the at-rest sources of this folder only: the current time
// in the stored form, the failure sentences, the row readers, JSON text, the
// binding of an unowned value, and the fixed
// lists of projection tables. Pure functions and constants; any thread.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/protected_field.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto::at_rest_detail {

// UTC now as RFC 3339 with whole seconds and a trailing "Z".
inline std::string now_rfc3339() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

inline Error storage_error() { return fail(std::string(STORAGE_UNAVAILABLE)); }
inline Error key_missing_error() { return fail(std::string(KEY_MISSING)); }
inline Error verification_error() { return fail(std::string(VERIFICATION_FAILED)); }

// Row readers: a NULL in a required column is a storage failure.
inline Result<std::string> required_text(const storage::Statement& row, int column) {
    if (row.is_null(column)) return storage_error();
    return row.column_text(column);
}
inline Result<std::int64_t> required_int(const storage::Statement& row, int column) {
    if (row.is_null(column)) return storage_error();
    return row.column_int64(column);
}

// Every row of `sql` through `map_row`; any failure is the storage sentence.
template <class Row, class F>
Result<std::vector<Row>> read_rows(storage::Connection& db, std::string_view sql, F&& map_row) {
    auto statement = db.prepare(sql);
    if (!statement) return storage_error();
    auto rows = statement->query_all(std::forward<F>(map_row));
    if (!rows) return storage_error();
    return std::move(*rows);
}

// Compact JSON text; a value the writer refuses is a storage failure.
inline Result<std::string> dump_json(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const std::exception&) {
        return storage_error();
    }
}

// The binding of a legacy value that names no owner account.
inline ContinuityFieldBinding unbound_binding(std::int64_t revision, std::string entity_id, std::string entity_type,
                                              std::string_view field, std::string source_device_id) {
    ContinuityFieldBinding binding;
    binding.revision = revision;
    binding.entity_id = std::move(entity_id);
    binding.entity_type = std::move(entity_type);
    binding.field = std::string(field);
    binding.source_device_id = std::move(source_device_id);
    return binding;
}

struct ProjectionTable {
    std::string_view table;
    std::string_view id_column;
    std::string_view kind;
};

// The eight projection tables with a row id column of their own, in the
// order they are backfilled and verified; the conversation participants
// follow them with statements of their own.
inline constexpr std::array<ProjectionTable, 8> PROJECTION_TABLES = {{
    {"ondova_continuity_contacts_agents", "entity_id", "contact-agent"},
    {"ondova_continuity_conversations", "conversation_id", "conversation"},
    {"ondova_continuity_messages", "message_id", "message"},
    {"ondova_continuity_rich_message_blocks", "card_id", "card"},
    {"ondova_continuity_tool_cards", "card_id", "card"},
    {"ondova_continuity_active_thinking_cards", "card_id", "card"},
    {"ondova_continuity_attachments", "attachment_id", "attachment"},
    {"ondova_continuity_receipt_projection", "receipt_id", "receipt"},
}};

// The tables whose rows the verification pass reads: every sealed column and
// every column of a value's binding lives in one of them. The change log
// (verification_mark.h) follows each of their writes.
inline constexpr std::array<std::string_view, 15> VERIFIED_TABLES = {
    "ondova_continuity_ledger",
    "ondova_continuity_entities",
    "ondova_continuity_receipts",
    "ondova_continuity_idempotency",
    "ondova_continuity_conflicts",
    "ondova_continuity_blob_manifests",
    "ondova_continuity_contacts_agents",
    "ondova_continuity_conversations",
    "ondova_continuity_messages",
    "ondova_continuity_rich_message_blocks",
    "ondova_continuity_tool_cards",
    "ondova_continuity_active_thinking_cards",
    "ondova_continuity_attachments",
    "ondova_continuity_receipt_projection",
    "ondova_continuity_conversation_participants",
};

inline constexpr std::string_view CHANGE_LOG_TABLE = "ondova_continuity_verification_changes";

// A condition on `rowid` naming the rows of `table` that the change log lists
// up to entry `through`. Both come from this folder's own constants and
// counters, never from outside text.
inline std::string changed_rows(std::string_view table, std::int64_t through) {
    return fmt::format("rowid IN (SELECT row_id FROM {} WHERE table_name = '{}' AND seq <= {})", CHANGE_LOG_TABLE,
                       table, through);
}

// The per-table checks read every row (none) or the changed rows up to a
// change log entry.
using RowScope = std::optional<std::int64_t>;

inline std::string scoped(std::string_view table, const RowScope& scope) {
    return scope ? fmt::format(" WHERE {}", changed_rows(table, *scope)) : std::string();
}

// How many sealed values a pass over `scope` looks at: one for each sealed
// column of each row it reads (account_binding.cpp).
[[nodiscard]] Result<std::uint64_t> count_sealed_values(storage::Connection& db, const RowScope& scope);

}  // namespace talix::ondova::crypto::at_rest_detail
