#include "account_transfer/values.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "crypto/sha256.h"

namespace talix::account_transfer::migrate {

namespace {

void append_le64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

SqlValue column_value(const storage::Statement& statement, int column) {
    sqlite3_stmt* stmt = statement.handle();
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(stmt, column)};
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
            return Blob{data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>{}};
        }
        default: return std::monostate{};
    }
}

Result<void> bind_value(storage::Statement& statement, int index, const SqlValue& value) {
    switch (value.index()) {
        case 1: return statement.bind(index, std::get<std::int64_t>(value));
        case 2: return statement.bind(index, std::get<double>(value));
        case 3: return statement.bind(index, std::string_view(std::get<std::string>(value)));
        case 4: {
            // An empty blob must stay a blob (a null pointer would bind NULL).
            const auto& bytes = std::get<Blob>(value).bytes;
            static const std::uint8_t empty = 0;
            const int rc = sqlite3_bind_blob64(statement.handle(), index, bytes.empty() ? &empty : bytes.data(),
                                               bytes.size(), SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
            return {};
        }
        default: return statement.bind_null(index);
    }
}

std::string id_text(const SqlValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return {};
}

void append_value_encoding(std::string& out, const SqlValue& value) {
    switch (value.index()) {
        case 0: out.push_back('\x00'); break;
        case 1:
            out.push_back('\x01');
            append_le64(out, static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
            break;
        case 2:
            out.push_back('\x02');
            append_le64(out, std::bit_cast<std::uint64_t>(std::get<double>(value)));
            break;
        case 3: {
            const auto& text = std::get<std::string>(value);
            out.push_back('\x03');
            append_le64(out, text.size());
            out += text;
            break;
        }
        default: {
            const auto& bytes = std::get<Blob>(value).bytes;
            out.push_back('\x04');
            append_le64(out, bytes.size());
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            break;
        }
    }
}

RowDigest digest_row(const Row& row, std::span<const std::size_t> positions) {
    crypto::Sha256 hash;
    std::string buffer;
    for (std::size_t position : positions) {
        buffer.clear();
        append_value_encoding(buffer, row.at(position));
        hash.update(std::string_view(buffer));
    }
    return hash.finish();
}

std::string digest_row_hex(const Row& row, std::span<const std::size_t> positions) {
    const RowDigest digest = digest_row(row, positions);
    return crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
}

std::string group_hash(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    crypto::Sha256 hash;
    for (const auto& item : items) hash.update(std::string_view(item));
    const auto digest = hash.finish();
    return crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
}

std::string group_hash(std::vector<RowDigest> digests) {
    std::sort(digests.begin(), digests.end());
    crypto::Sha256 hash;
    for (const auto& digest : digests) hash.update(crypto::ByteView(digest.data(), digest.size()));
    const auto out = hash.finish();
    return crypto::hex_lower(crypto::ByteView(out.data(), out.size()));
}

json::Value value_to_json(const SqlValue& value) {
    switch (value.index()) {
        case 1: return std::get<std::int64_t>(value);
        case 2: {
            const double real = std::get<double>(value);
            if (!std::isfinite(real)) return nullptr;
            return real;
        }
        case 3: return std::get<std::string>(value);
        case 4: {
            const auto& bytes = std::get<Blob>(value).bytes;
            return crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        default: return nullptr;
    }
}

SqlValue json_to_value(const json::Value& value) {
    if (value.is_boolean()) return std::int64_t{value.get<bool>() ? 1 : 0};
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
        return static_cast<double>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return value.get<double>();
    if (const auto text = json::number_text_of(value)) {
        // A number literal beyond 64 bits kept as its digits.
        if (const auto real = json::number_as_double(value)) return *real;
        return std::monostate{};
    }
    if (value.is_string()) return value.get<std::string>();
    return std::monostate{};
}

bool same_value(const SqlValue& a, const SqlValue& b) {
    if (a.index() != b.index()) return false;
    if (a.index() == 2) return std::get<double>(a) == std::get<double>(b);  // NaN != NaN
    return a == b;
}

}  // namespace talix::account_transfer::migrate
