// Checksums over migration definitions and the line-ending forms a recorded
// checksum may have been computed over.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "ondova/migrations/migration.h"

namespace talix::ondova::migrations {

namespace {

// Left-to-right, non-overlapping replacement of every `from` by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(from, start);
        if (found == std::string_view::npos) break;
        out.append(text.substr(start, found - start));
        out.append(to);
        start = found + from.size();
    }
    out.append(text.substr(start));
    return out;
}

// The SQL with every "\n" written as "\r\n", pairs already present kept single.
std::string carriage_return_sql(std::string_view sql) {
    return replace_all(replace_all(sql, "\n", "\r\n"), "\r\r\n", "\r\n");
}

}  // namespace

std::string normalized_sql(std::string_view sql) { return replace_all(sql, "\r\n", "\n"); }

std::string checksum_with_sql(const Migration& migration, std::string_view sql) {
    std::array<char, 8> version_bytes{};
    const auto version = static_cast<std::uint64_t>(migration.version);
    for (std::size_t i = 0; i < version_bytes.size(); ++i)
        version_bytes[i] = static_cast<char>((version >> (8 * i)) & 0xff);

    crypto::Sha256 digest;
    digest.update(std::string_view(version_bytes.data(), version_bytes.size()));
    digest.update(migration.name);
    digest.update(sql);
    for (const EnsureColumn& column : migration.ensure_columns) {
        digest.update(column.table);
        digest.update(column.column);
        digest.update(column.statement);
    }
    const crypto::Sha256Digest bytes = digest.finish();
    return crypto::hex_lower(crypto::ByteView(bytes.data(), bytes.size()));
}

std::string current_checksum(const Migration& migration) {
    return checksum_with_sql(migration, normalized_sql(migration.sql));
}

bool checksum_matches(std::string_view recorded, const Migration& migration) {
    if (recorded == current_checksum(migration)) return true;
    return recorded == checksum_with_sql(migration, carriage_return_sql(migration.sql));
}

const Migration* find_migration(std::int64_t version) {
    for (const Migration& entry : MIGRATIONS)
        if (entry.version == version) return &entry;
    return nullptr;
}

}  // namespace talix::ondova::migrations
