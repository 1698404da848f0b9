#include "lib/database.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace talix {
namespace {

// SQLite reads a file name that begins with "file:" as a URI when URI names
// are allowed, so a relative workspace root named "file:…" would open some
// other file (or an in-memory database, given "?mode=memory"). "./" in front
// names the same file and keeps it a plain path. Absolute paths begin with
// "/" and are never affected.
std::string sqlite_file_name(const std::filesystem::path& file) {
    std::string name = file.string();
    if (name.starts_with("file:")) name.insert(0, "./");
    return name;
}

bool is_identifier_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<void> initialize_workspace_at(const std::filesystem::path&) { return {}; }

std::filesystem::path database_path(const std::filesystem::path& root) { return root / "system" / "talix.db"; }

Result<storage::Connection> open_database(const std::filesystem::path& root) {
    storage::Connection db = TRY(storage::Connection::open(
        sqlite_file_name(database_path(root)),
        storage::OpenOptions{.mode = storage::OpenMode::ReadWriteCreate, .uri = true}));
    // foreign_keys, then the busy time-out, then journal_mode, each on its
    // own; on failure `db` closes as it goes out of scope.
    if (auto recipe = db.apply_recipe(storage::ConnectionOptions{
            .foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true});
        !recipe)
        return fail(std::move(recipe).error());
    return db;
}

bool is_plain_identifier(std::string_view name) {
    return !name.empty() && is_identifier_start(name.front()) && std::ranges::all_of(name, is_identifier_char);
}

Result<void> ensure_column(storage::Connection& db, std::string_view table, std::string_view column,
                           std::string_view add_statement) {
    // The table name is spliced into the pragma's text, so it must be a plain
    // identifier; the error names neither value.
    if (!is_plain_identifier(table) || !is_plain_identifier(column))
        return fail("Unable to add a column: the table and column names must be plain SQL identifiers");

    const std::string pragma = "PRAGMA table_info(" + std::string(table) + ")";
    const std::vector<std::string> names =
        TRY(db.query_all(pragma, [](const storage::Statement& row) { return row.column_text(1); }));
    if (std::ranges::find(names, column) != names.end()) return {};

    if (auto added = db.execute(add_statement); !added)
        return fail("Unable to add " + std::string(table) + "." + std::string(column) + ": " +
                    std::move(added).error());
    return {};
}

}  // namespace talix
