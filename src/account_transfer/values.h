// SQLite values as the transfer carries them (storage type kept exactly),
// their row digests and group hashes, and their JSON forms in the journal.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::migrate {

struct Blob {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// NULL, INTEGER, REAL, TEXT, BLOB: the index is SQLite's storage class.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<SqlValue>;
using RowDigest = std::array<std::uint8_t, 32>;

// The value of column `column` of the statement's current row.
[[nodiscard]] SqlValue column_value(const storage::Statement& statement, int column);
[[nodiscard]] Result<void> bind_value(storage::Statement& statement, int index, const SqlValue& value);

// The id text of a value: decimal digits of an integer, a text itself, and
// the empty text for anything else.
[[nodiscard]] std::string id_text(const SqlValue& value);

// SHA-256 over the values at `positions`, each as a type byte and its body
// (integers and reals 8 bytes little-endian, texts and blobs with an 8-byte
// little-endian length first).
[[nodiscard]] RowDigest digest_row(const Row& row, std::span<const std::size_t> positions);
[[nodiscard]] std::string digest_row_hex(const Row& row, std::span<const std::size_t> positions);
// Feeds one value's encoding into `out` (shared with the snapshot's table
// fingerprint).
void append_value_encoding(std::string& out, const SqlValue& value);

// Sorted bytewise, concatenated, SHA-256, lower-case hex.
[[nodiscard]] std::string group_hash(std::vector<std::string> items);
[[nodiscard]] std::string group_hash(std::vector<RowDigest> digests);

// NULL → null, integer → integer, finite real → number (else null), text →
// string, blob → the hex SHA-256 of its bytes.
[[nodiscard]] json::Value value_to_json(const SqlValue& value);
// true/false → 1/0, integers that fit 64 signed bits → integer, larger ones
// and fractions → real, string → text, anything else → NULL.
[[nodiscard]] SqlValue json_to_value(const json::Value& value);

// Whether two values are the same: equal storage type and equal value or
// bytes; a NaN real equals nothing.
[[nodiscard]] bool same_value(const SqlValue& a, const SqlValue& b);

}  // namespace talix::account_transfer::migrate
